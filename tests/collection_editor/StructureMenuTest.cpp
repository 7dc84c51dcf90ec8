// The structure context menu's entries: their order around entries of other plug-ins, and what
// each built-in entry shows and does when triggered.
#include "EditorTestSupport.h"
#include "tests/support/TestMeshes.h"

#include "collection_editor/ASCAlgorithmController.h"
#include "collection_editor/ASPropertiesBox.h"

#include "host/core/ApplicationController.h"
#include "host/core/DataGroup.h"
#include "host/geometry/Mesh.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

using namespace Talvenor;
using namespace EditorTest;

namespace {

using Registry = ASCAlgorithmController::AdditionalFeatures;

// The structure menu as the panel opens it: its own "Remove", then the registry's entries.
std::unique_ptr<QMenu> openMenu(AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
								MainWindowBase* mainWindow = nullptr)
{
	// "Remove" is added first, so the tests can see that the registry appends its entries after
	// those already in the menu. The main window may be null.
	auto menu = std::make_unique<QMenu>();
	menu->addAction("Remove");
	Registry::instance().appendEntries(menu.get(), structure, collection, mainWindow);
	return menu;
}

// An entry of another plug-in; it adds its action only to the menu of a structure "plugin".
StructureMenuEntry pluginEntry(const QString& text)
{
	// The text is captured by value because the registry keeps the entry long after this call has
	// returned. No test takes the entry out again, so the check of the identifier keeps its action
	// out of the menus of other tests.
	return [text](QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection&, MainWindowBase*) {
		if (structure.identifier() == "plugin")
			menu->addAction(text);
	};
}

}

// The built-in entries join the registry when the first menu opens. An entry registered before
// that comes ahead of them, a later one behind them.
TEST(StructureMenu, PluginEntriesComeBeforeOrAfterTheBuiltInsByWhenTheyRegister)
{
	application();
	auto collection = collectionOf({"plugin"});
	AnatomicalStructure& structure = *collection->anatomicalStructure(0);
	// With exactly one mesh the structure also gets "Mask structure", so all four built-in entries
	// are shown.
	structure.meshes().set("m", std::make_unique<Mesh>());
	Registry& registry = Registry::instance();
	// ctest runs this test in a process of its own (tests/CMakeLists.txt), where no menu has
	// opened yet.
	const bool fresh = registry.propertiesBox() == nullptr;
	if (fresh)
		registry.addMenuEntry(pluginEntry("Early"));
	// An entry with nothing to call must add no action and must not keep the others from running.
	registry.addMenuEntry({});
	auto first = openMenu(structure, *collection);
	// Counted after the first menu has opened, so that the built-ins are included. A difference of
	// exactly one further down then shows that the second opening did not register them again.
	const std::size_t populated = registry.menuEntries().size();
	registry.addMenuEntry(pluginEntry("Late"));
	auto second = openMenu(structure, *collection);
	EXPECT_EQ(registry.menuEntries().size(), populated + 1);

	QStringList builtIns{"Copy to clipboard", "Mask structure", "Inspect properties", "Set identifier"};
	// The complete order can be checked just in a fresh process. The two checks after this block
	// hold in either case.
	if (fresh)
	{
		EXPECT_EQ(texts(*first), (QStringList{"Remove", "Early"} + builtIns));
		EXPECT_EQ(texts(*second), (QStringList{"Remove", "Early"} + builtIns + QStringList{"Late"}));
	}
	EXPECT_TRUE(texts(*second).endsWith("Late"));
	EXPECT_EQ(texts(*second).mid(texts(*second).indexOf("Copy to clipboard"), 4), builtIns);
}

TEST(StructureMenu, MaskStructureOnlyForExactlyOneMesh)
{
	application();
	// From here on the name means this object and hides the function application(), so the
	// function has to be called first.
	ApplicationController application;
	DataGroup* group = static_cast<DataGroup*>(application.dataModel().add(std::make_unique<DataGroup>(), "group"));
	// The collection, "CT" and the empty set "flat" share a group, while "elsewhere" lies outside
	// it. The submenu is expected to list "CT" alone, so it leaves out both the empty set and the
	// volume outside the group.
	auto* collection = static_cast<GenericASC*>(application.dataModel().add(collectionOf({"femur", "tibia", "patella"}), "", group));
	application.dataModel().add(volume("CT"), "", group);
	application.dataModel().add(std::make_unique<SharedImageSet>(), "flat", group);
	application.dataModel().add(volume("elsewhere"));
	AnatomicalStructure& femur = *collection->anatomicalStructure(0);
	AnatomicalStructure& tibia = *collection->anatomicalStructure(1);
	// The femur gets a real surface because its mask is computed below; the tibia's meshes are
	// just counted and can be empty.
	femur.meshes().set("m", TestSupport::sphere(Eigen::Vector3d(0.5, 0.5, 0.5), 5.0, 8, 12));
	tibia.meshes().set("m", std::make_unique<Mesh>());
	tibia.meshes().set("n", std::make_unique<Mesh>());

	// The femur has one mesh, the tibia two and the patella none, so both sides of "exactly one"
	// are covered.
	const std::vector<std::pair<AnatomicalStructure*, bool>> cases{{&femur, true}, {&tibia, false}, {collection->anatomicalStructure(2), false}};
	for (auto [structure, offered] : cases)
	{
		auto menu = openMenu(*structure, *collection, &application);
		EXPECT_EQ(texts(*menu).contains("Mask structure"), offered) << structure->identifier();
		EXPECT_EQ(texts(*menu).mid(0, 2), (QStringList{"Remove", "Copy to clipboard"}));
	}

	auto menu = openMenu(femur, *collection, &application);
	QMenu* mask = action(*menu, "Mask structure")->menu();
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(texts(*mask), QStringList{"CT"});
	auto* ct = dynamic_cast<SharedImageSet*>(group->children().getImages(Data::KindVolume, Data::NoModality).front());
	ASSERT_NE(ct, nullptr);
	// The set has no mask before the action runs, so the one found afterwards must come from it.
	EXPECT_EQ(ct->mask(0), nullptr);
	mask->actions().front()->trigger();
	// The femur is masked into the set beside the collection.
	ASSERT_NE(ct->mask(0), nullptr);

	// Without an image set beside the collection the submenu stays empty.
	auto alone = collectionOf({"femur"});
	alone->anatomicalStructure(0)->meshes().set("m", std::make_unique<Mesh>());
	auto lonely = openMenu(*alone->anatomicalStructure(0), *alone, &application);
	ASSERT_NE(action(*lonely, "Mask structure"), nullptr);
	// The entry depends on the mesh count alone and so is still offered, even with nothing to
	// list.
	EXPECT_TRUE(action(*lonely, "Mask structure")->menu()->actions().isEmpty());
}

TEST(StructureMenu, CopyToClipboardCopiesTheDisplayText)
{
	application();
	auto collection = collectionOf({"Talvenor.LeftKidney"});
	auto menu = openMenu(*collection->anatomicalStructure(0), *collection);
	QAction* copy = action(*menu, "Copy to clipboard");
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->shortcut(), QKeySequence("Ctrl+C"));
	EXPECT_EQ(copy->statusTip(), "Copy to clipboard");
	// Cleared first, so that text left by an earlier copy cannot make the test pass.
	QGuiApplication::clipboard()->clear();
	copy->trigger();
	EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), collection->anatomicalStructure(0)->describe());
	// The copied text is what describe() returns, which differs from the raw identifier.
	EXPECT_NE(QGuiApplication::clipboard()->text(), "Talvenor.LeftKidney");

	// A structure destroyed while its menu is open is not read.
	QGuiApplication::clipboard()->setText("untouched");
	// Taking the structure hands over its ownership, and reset() destroys it at once while the
	// menu and its action live on. The action must notice this before it reads the structure.
	collection->takeAnatomicalStructure(collection->anatomicalStructure(0)).reset();
	copy->trigger();
	EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
}

TEST(StructureMenu, InspectPropertiesEditsTheStructureItShows)
{
	application();
	auto collection = collectionOf({"femur", "tibia"});
	AnatomicalStructure& femur = *collection->anatomicalStructure(0);
	AnatomicalStructure& tibia = *collection->anatomicalStructure(1);
	// Both structures get the attribute with the same value, so an edit that reached the wrong one
	// would show.
	femur.attributes().setParam("hidden", false);
	tibia.attributes().setParam("hidden", false);
	std::vector<std::string> heard;
	collection->signalChanged.connect([&] { heard.push_back("changed"); });
	collection->signalSelectionChanged.connect([&] { heard.push_back("selection"); });

	auto menu = openMenu(femur, *collection);
	// Fetched after the menu has opened, since there is no box before the first one.
	internal::ASPropertiesBox* inspector = Registry::instance().propertiesBox();
	ASSERT_NE(inspector, nullptr);
	EXPECT_FALSE(inspector->box()->isVisible());
	menu->popup(QPoint(40, 30));
	QAction* inspect = action(*menu, "Inspect properties");
	ASSERT_NE(inspect, nullptr);
	EXPECT_EQ(inspect->statusTip(), "Inspect properties");
	inspect->trigger();
	const QRect geometry = menu->geometry();
	EXPECT_TRUE(inspector->box()->isVisible());
	EXPECT_EQ(inspector->box()->title(), "Inspect Properties of \"Femur\"");
	// The box goes to the middle of the menu's width, ten pixels below its top edge. A menu at
	// (40, 30) that is 200 wide would put it at (140, 40).
	EXPECT_EQ(inspector->box()->pos(), QPoint(geometry.x() + geometry.width() / 2, geometry.y() + 10));
	menu->close();

	// Opening another structure's menu does not redirect the box.
	auto other = openMenu(tibia, *collection);
	other.reset();
	// Sends pending deletions, so that the search below cannot find the checkbox of a replaced
	// form.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	auto* check = inspector->widget()->findChild<QCheckBox*>("hidden");
	ASSERT_NE(check, nullptr);
	check->click();
	EXPECT_EQ(femur.attributes().param<bool>("hidden"), std::optional<bool>(true));
	EXPECT_EQ(tibia.attributes().param<bool>("hidden"), std::optional<bool>(false));
	// One click sends both signals of the collection, once each and in this order.
	EXPECT_EQ(heard, (std::vector<std::string>{"changed", "selection"}));

	// Once the structure leaves the collection the box closes and edits reach nobody.
	auto taken = collection->takeAnatomicalStructure(&femur);
	EXPECT_FALSE(inspector->box()->isVisible());
	EXPECT_EQ(inspector->inspected(), nullptr);
	heard.clear();
	check->click();
	EXPECT_TRUE(heard.empty());
	// The click toggled the checkbox but not the attribute, which keeps the value from the first
	// click.
	EXPECT_EQ(taken->attributes().param<bool>("hidden"), std::optional<bool>(true));
}

// The submenus follow the parts of the identifiers: a name with further parts below it opens a
// submenu, and a leaf is an action that sets the whole identifier.
TEST(StructureMenu, SetIdentifierOffersOnlyLeaves)
{
	application();
	auto collection = collectionOf({"femur"});
	auto* structure = collection->anatomicalStructure(0);
	auto menu = openMenu(*structure, *collection);
	QAction* set = action(*menu, "Set identifier");
	ASSERT_NE(set, nullptr);
	ASSERT_NE(set->menu(), nullptr);
	EXPECT_EQ(texts(*set->menu()), QStringList{"Talvenor"});
	QMenu* talvenor = set->menu()->actions().front()->menu();
	ASSERT_NE(talvenor, nullptr);

	QAction* spine = action(*talvenor, "Spine");
	ASSERT_NE(spine, nullptr);
	EXPECT_NE(spine->menu(), nullptr);
	ASSERT_NE(action(*spine->menu(), "Vertebra"), nullptr);
	QAction* position = action(*talvenor, "Position");
	ASSERT_NE(position, nullptr);
	// Having no submenu marks this as a leaf that can be triggered.
	EXPECT_EQ(position->menu(), nullptr);

	int changes = 0;
	structure->parameter("identifier")->signalValueChanged.connect([&] { ++changes; });
	int collectionChanges = 0;
	collection->signalChanged.connect([&] { ++collectionChanges; });
	position->trigger();
	// The parts on the way down are joined with a dot, "Talvenor" and "Position" here.
	EXPECT_EQ(structure->identifier(), "Talvenor.Position");
	EXPECT_EQ(changes, 1);
	position->trigger();
	// Choosing the identifier the structure already has is no change, so the parameter stays
	// silent.
	EXPECT_EQ(changes, 1);
	// The collection does not pass a change of identifier on as its own change signal.
	EXPECT_EQ(collectionChanges, 0);
}
