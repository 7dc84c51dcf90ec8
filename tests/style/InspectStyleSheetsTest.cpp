/*
 * Exercises the style sheet inspector layer by layer: the algorithm that reads and writes the
 * sheet blocks of a collection, the list model over those blocks, the panel that joins list and
 * rule editors, and the generic property editor beneath them. The fixtures fill a collection or a
 * block with known values, act through model calls, key presses or widget signals, and then
 * compare stored properties, signal counts and redraw counts. Model faults surface as Qt warnings,
 * collected in one static list that the tests share. No event loop runs here, so widgets scheduled
 * for deletion stay alive until a test or fixture flushes them.
 */
#include "tests/support/Pictures.h"
#include "style/InspectStyleSheetsAlgorithm.h"
#include "style/InspectStyleSheetsController.h"
#include "style/StyleSheetListModel.h"
#include "style/StyleSheetsWidget.h"

#include "DisplayOptionsTestSupport.h"

#include "collections/GenericASC.h"
#include "style/ASCDisplayOptions.h"
#include "style/BuiltInStyleSheets.h"

#include "host/core/Configurable.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/SharedImageSet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Lets a std::string travel inside a QVariant. The property editor test needs it to read the
// parameter path back out of the arguments a QSignalSpy recorded.
Q_DECLARE_METATYPE(std::string)

using namespace Talvenor;
using namespace Talvenor::DisplayOptionsTest;
using AnatomyPlugin::InspectStyleSheetsAlgorithm;
using AnatomyPlugin::InspectStyleSheetsController;
using AnatomyPlugin::detail::StyleSheetListModel;
using AnatomyPlugin::detail::StyleSheetsWidget;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Widgets need an application object; the platform is offscreen unless the caller chose one.
class QtEnvironment : public testing::Environment
{
public:
	void SetUp() override
	{
		// The platform plugin is chosen while QApplication is constructed, so the variable has to
		// be set before the lines below.
		if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
			qputenv("QT_QPA_PLATFORM", "offscreen");
		// The declaration above covers compile time; registering at run time as well lets
		// QSignalSpy store signal arguments of this type.
		qRegisterMetaType<std::string>();
		// If an application object already exists it is used as it is, and m_application stays
		// null, which makes TearDown() a no-op.
		if (!QApplication::instance())
			m_application = std::make_unique<QApplication>(m_argc, m_argv);
	}
	void TearDown() override { m_application.reset(); }

private:
	// QApplication takes argc by reference and goes on using argv, so both must outlive it.
	// Declaring them before m_application gives that order on destruction.
	int m_argc = 1;
	char m_name[16] = "test_style";
	char* m_argv[2] = {m_name, nullptr};
	std::unique_ptr<QApplication> m_application;
};

// The initialiser runs before main(), which registers the environment ahead of the test run.
// GoogleTest takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const qtEnvironment = testing::AddGlobalTestEnvironment(new QtEnvironment);

// Records Qt's warnings (QAbstractItemModelTester reports its failures as warnings) while it lives.
class QtWarnings
{
public:
	// Starting a recording empties the shared list, so a test sees messages from its own lifetime.
	// Two overlapping instances would share that list, and the later one would wipe what the
	// earlier had gathered.
	QtWarnings()
	{
		messages().clear();
		m_previous = qInstallMessageHandler(&QtWarnings::record);
	}
	// Puts back whichever handler was active before, so instances have to end in the reverse order
	// of their creation.
	~QtWarnings() { qInstallMessageHandler(m_previous); }
	QtWarnings(const QtWarnings&) = delete;
	QtWarnings& operator=(const QtWarnings&) = delete;

	// A Qt message handler is a plain function pointer without an object, so record() can reach
	// the list only through static storage.
	static std::vector<std::string>& messages()
	{
		static std::vector<std::string> recorded;
		return recorded;
	}

private:
	// Debug and info messages are dropped. Everything else is stored and not passed on to the
	// previous handler, so it does not show up in the console while an instance lives.
	static void record(QtMsgType type, const QMessageLogContext&, const QString& text)
	{
		if (type != QtDebugMsg && type != QtInfoMsg)
			messages().push_back(text.toStdString());
	}

	QtMessageHandler m_previous = nullptr;
};

void deleteScheduledObjects()
{
	// deleteLater() posts an event that is normally handled once control returns to the event
	// loop. Sending these events by hand, for all receivers, makes the deletion happen at a known
	// point.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The editor widget of the parameter at that path among the shown ones (replaced forms linger
// hidden until they are deleted).
template <class W>
W* fieldEditor(const QWidget* editor, const QString& path)
{
	// Editors carry their parameter path as object name, for instance "Declarations/alpha".
	// isVisibleTo() asks whether the widget would show if the editor did, which works although
	// most tests never show a window; isVisible() would be false there.
	for (W* w : editor->findChildren<W*>(path))
		if (w->isVisibleTo(editor))
			return w;
	return nullptr;
}

// Gives the first row with that name, or -1 when there is none.
int rowOf(const StyleSheetListModel& model, const QString& name)
{
	for (int row = 0; row < model.rowCount(); ++row)
		if (model.data(model.index(row), Qt::DisplayRole).toString() == name)
			return row;
	return -1;
}

// The stored form of the display parameters alone.
Properties displayParameters(const ASCDisplayOptions& options)
{
	Properties block;
	options.configuration(&block);
	// The options write parameters and sheets into the same block. With the sheets taken out, two
	// results can be compared to prove that a sheet edit left the parameters alone.
	block.removeSubProperties("StyleSheets");
	return block;
}

// A configurable whose configuration is a given set of sheet blocks; it records what it is
// configured with.
class SheetBlocks : public Configurable
{
public:
	// A null block changes neither the stored blocks nor the counter; any other block replaces the
	// stored content entirely.
	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		stored = *properties;
		++configured;
	}
	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		// Hands out copies, so a model working on them cannot alter the stored blocks except
		// through configure(). That is what lets the tests count write-backs.
		for (const Properties* sheet : stored.subProperties())
			properties->addSubProperties(std::make_unique<Properties>(*sheet));
	}

	// The returned block belongs to stored. Fill it in before configure() is called, since that
	// assigns over stored.
	Properties* addSheet() { return stored.addSubProperties("StyleSheets"); }

	Properties stored;
	int configured = 0;
};

// A collection whose display options hold, after the five built-in sheets, a sheet of five rules
// and one of three.
class InspectorTest : public testing::Test
{
protected:
	InspectorTest()
	{
		StyleSheet& five = options.getOrAppendStyleSheet("Five rules");
		// The values are given as text, although some stand for numbers, a colour or a truth
		// value. The panel tests rely on each one still getting a fitting editor.
		five.appendOrModify(selectorOf("Meshes"), [](Properties& d) {
			d.setParam("color", "1 0 0 1");
			d.setParam("alpha", "0.4");
			d.setParam("material_mode", "uniform");
			d.setParam("visibility", "true");
		});
		// One rule each, which together with "Meshes" makes five. The order matters: the panel
		// tests expect "Images" as the last editor.
		for (const char* type : {"Keypoints", "Splines", "Planes", "Images"})
			five.appendOrModify(selectorOf(type), [](Properties& d) { d.setParam("line_width", "2"); });
		StyleSheet& three = options.getOrAppendStyleSheet("Three rules");
		for (const char* selector : {"Meshes#a", "Meshes#b", "Meshes#c"})
			three.appendOrModify(selectorOf(selector), [](Properties& d) { d.setParam("color", "green"); });
	}

	using StyleSheet = AnatomyPlugin::StyleSheet;

	// The order of these members is needed: options refers to a component living in the
	// collection, and the algorithm is built on the collection, so it is destroyed before it.
	GenericASC collection;
	ASCDisplayOptions& options = collection.components().getOrCreate<ASCDisplayOptions>();
	InspectStyleSheetsAlgorithm algorithm{collection};
};

// The whole panel, as the host opens it, on the collection of InspectorTest.
class PanelTest : public InspectorTest
{
protected:
	PanelTest()
	{
		// The display is set before init() so that the panel has its redraw target from the start.
		controller.setDisplay(&display);
		controller.init();
		// Both pointers are borrowed from the controller and are null if init() did not build the
		// child. The first panel test asserts on them.
		widget = controller.findChild<StyleSheetsWidget*>();
		model = controller.findChild<StyleSheetListModel*>();
		if (model)
			tester = std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Warning);
	}

	void TearDown() override
	{
		// Runs while the tester is still alive. Its failures contain "FAIL"; other warnings are
		// tolerated here.
		for (const std::string& message : QtWarnings::messages())
			EXPECT_EQ(message.find("FAIL"), std::string::npos) << message;
	}

	// The destructor body runs before any member is destroyed, so boxes dropped during the test
	// are deleted while the controller and its panel still exist.
	~PanelTest() override { deleteScheduledObjects(); }

	void select(const QString& sheet)
	{
		const int row = rowOf(*model, sheet);
		ASSERT_GE(row, 0) << sheet.toStdString();
		// Goes through the view's own current index, so the selection reaches the panel along the
		// same route as a choice in the list.
		widget->listView()->setCurrentIndex(model->index(row));
	}

	// Declared first, so the handler is installed before the model tester starts and restored
	// after it is gone. The display likewise precedes the controller that draws on it and outlives
	// it.
	QtWarnings warnings;
	DisplayWidget display;
	InspectStyleSheetsController controller{&algorithm};
	StyleSheetsWidget* widget = nullptr;
	StyleSheetListModel* model = nullptr;
	std::unique_ptr<QAbstractItemModelTester> tester;
};

// --- Algorithm ----------------------------------------------------------------------------------

TEST(InspectStyleSheetsAlgorithm, IsCompatibleWithExactlyOneCollection)
{
	GenericASC first;
	GenericASC second;
	SharedImageSet images;
	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const std::vector<Case> cases = {
		{"nothing", {}, false},
		{"one collection", {&first}, true},
		{"one image set", {&images}, false},
		{"a collection and an image set", {&first, &images}, false},
		{"two collections", {&first, &second}, false},
	};
	for (const Case& c : cases)
	{
		// A null output pointer asks for the answer alone, without an algorithm being created.
		EXPECT_EQ(InspectStyleSheetsAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.name;
		// A marker address that is never dereferenced. Unlike nullptr, it also reveals an
		// incompatible case that resets the output instead of leaving it alone.
		Algorithm* const untouched = reinterpret_cast<Algorithm*>(0x1);
		Algorithm* created = untouched;
		EXPECT_EQ(InspectStyleSheetsAlgorithm::createCompatible(c.data, &created), c.compatible) << c.name;
		if (!c.compatible)
		{
			EXPECT_EQ(created, untouched) << c.name;
			continue;
		}
		// The caller owns the created algorithm.
		std::unique_ptr<Algorithm> owned(created);
		auto* inspector = dynamic_cast<InspectStyleSheetsAlgorithm*>(owned.get());
		ASSERT_NE(inspector, nullptr) << c.name;
		EXPECT_EQ(inspector->collection(), &first);
	}
}

TEST_F(InspectorTest, ConfigurationHoldsOnlyTheSheetBlocksInListOrder)
{
	Properties block;
	algorithm.configuration(&block);
	EXPECT_THAT(block.params(), IsEmpty());
	std::vector<std::string> names;
	for (const Properties* sheet : block.subProperties())
	{
		EXPECT_EQ(sheet->name(), "StyleSheets");
		names.push_back(sheet->param<std::string>("name").value_or("?"));
	}
	EXPECT_EQ(names, sheetNames(options));
	// Five built-in sheets plus the two of the fixture.
	EXPECT_EQ(names.size(), 7u);

	// A null block is ignored.
	algorithm.configuration(nullptr);
}

TEST_F(InspectorTest, ConfiguringReplacesTheSheetsAndKeepsTheDisplayParameters)
{
	options.meshAlpha.setValue(0.3);
	options.showPlanes.setValue(true);
	const Properties parameters = displayParameters(options);

	Properties block;
	algorithm.configuration(&block);
	std::vector<Properties*> sheets = block.subPropertiesAll("StyleSheets");
	// Drops all but the last two sheets: with seven, i runs from 0 to 4. The pointers were
	// gathered beforehand, so deleting blocks does not shift the positions being walked.
	for (std::size_t i = 0; i + 2 < sheets.size(); ++i)
		block.deleteSubProperty(sheets[i]);
	// Connected after the parameters were set, so it counts what configure() itself announces: one
	// signal for the whole replacement, not one per sheet.
	Counter announced(options.signalParametersChanged);
	algorithm.configure(&block);

	EXPECT_THAT(sheetNames(options), ElementsAre("Five rules", "Three rules"));
	EXPECT_EQ(announced.count, 1);
	EXPECT_EQ(displayParameters(options), parameters);
}

TEST_F(InspectorTest, ComputeDoesNothing)
{
	const Properties before = sheetsBlock(options);
	// A status that a working compute() would be expected to overwrite, so finding it unchanged
	// shows that nothing was done.
	algorithm.setStatus(Algorithm::Canceled);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Canceled);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_EQ(sheetsBlock(options), before);
}

TEST(InspectStyleSheetsAlgorithm, ADeletedCollectionIsNoLongerTouched)
{
	// Held by pointer so that it can be destroyed while the algorithm lives on.
	auto collection = std::make_unique<GenericASC>();
	InspectStyleSheetsAlgorithm algorithm(*collection);
	// Taken while the collection exists, to have a filled block for the configure() call at the
	// end.
	Properties sheets;
	algorithm.configuration(&sheets);
	ASSERT_FALSE(sheets.subProperties().empty());

	collection.reset();
	EXPECT_EQ(algorithm.collection(), nullptr);
	EXPECT_EQ(algorithm.displayOptions(), nullptr);
	Properties after;
	algorithm.configuration(&after);
	EXPECT_TRUE(after.empty());
	// There is no result to compare. The step passes by returning without reaching for the
	// destroyed component.
	algorithm.configure(&sheets);
}

// --- List model ---------------------------------------------------------------------------------

class ListModelTest : public testing::Test
{
protected:
	ListModelTest()
	{
		Properties* a = sheets.addSheet();
		a->setParam("enabled", true);
		a->setParam("name", "A");
		Properties* b = sheets.addSheet();
		b->setParam("enabled", false);
		b->setParam("name", "B");
		// A block with neither name nor "enabled": it is listed as "MISSING NAME" and unchecked.
		sheets.addSheet();
		Properties* d = sheets.addSheet();
		// Text that is no truth value counts as not enabled. The name below is present but empty,
		// and so is shown empty instead of being reported as missing.
		d->setParam("enabled", "perhaps");
		d->setParam("name", "");
	}

	SheetBlocks sheets;
};

TEST_F(ListModelTest, ShowsNamesAndCheckStatesOfTheSheetBlocks)
{
	QtWarnings warnings;
	StyleSheetListModel model(sheets);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);

	struct Row
	{
		QString name;
		int checkState;
	};
	// The numbers are Qt's check states: 2 is checked, 0 is unchecked.
	const std::vector<Row> expected = {{"A", 2}, {"B", 0}, {"MISSING NAME", 0}, {"", 0}};
	ASSERT_EQ(model.rowCount(), 4);
	for (int row = 0; row < 4; ++row)
	{
		const QModelIndex index = model.index(row);
		const Row& e = expected[static_cast<std::size_t>(row)];
		EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), e.name) << row;
		const QVariant check = model.data(index, Qt::CheckStateRole);
		// The type is compared as well, because toInt() would also accept a bool and turn true
		// into 1, which is Qt's partially checked state.
		EXPECT_EQ(check.userType(), QMetaType::Int) << row;
		EXPECT_EQ(check.toInt(), e.checkState) << row;
		EXPECT_FALSE(model.data(index, Qt::EditRole).isValid()) << row;
		EXPECT_FALSE(model.data(index, Qt::ToolTipRole).isValid()) << row;
		// 49 is 1 + 16 + 32: selectable, user-checkable and enabled. The editable flag, 2, is
		// absent, so sheets cannot be renamed in the list.
		EXPECT_EQ(int(model.flags(index)), 49) << row;
		EXPECT_EQ(model.rowCount(index), 0) << row;
	}
	EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
	EXPECT_EQ(int(model.flags(QModelIndex())), 0);
	EXPECT_FALSE(model.index(4).isValid());
	EXPECT_EQ(model.getEntry(-1), nullptr);
	EXPECT_EQ(model.getEntry(4), nullptr);
	EXPECT_EQ(model.getEntry(1)->param<std::string>("name"), "B");
	EXPECT_EQ(model.currentRow(), -1);
	EXPECT_THAT(QtWarnings::messages(), IsEmpty());
}

TEST_F(ListModelTest, SetDataStoresEnabledOnlyForTheCheckStateOfAnExistingRow)
{
	QtWarnings warnings;
	StyleSheetListModel model(sheets);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
	QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

	struct Case
	{
		const char* name;
		int row;
		QVariant value;
		int role;
		bool accepted;
		bool announced;
		std::optional<bool> enabled;  // "enabled" of the row afterwards
	};
	// The cases share one model and build on each other. The fourth repeats the third to show that
	// an unchanged value is still written, and the sixth turns row 1 off again after the fifth
	// turned it on, since partially checked does not count as enabled.
	const std::vector<Case> cases = {
		{"display role", 0, QStringLiteral("Renamed"), Qt::DisplayRole, false, false, true},
		{"edit role", 0, int(Qt::Unchecked), Qt::EditRole, false, false, true},
		{"unchecked", 0, int(Qt::Unchecked), Qt::CheckStateRole, true, true, false},
		{"unchanged, still announced and written back", 0, int(Qt::Unchecked), Qt::CheckStateRole, true, true, false},
		{"checked", 1, int(Qt::Checked), Qt::CheckStateRole, true, true, true},
		{"partially checked", 1, int(Qt::PartiallyChecked), Qt::CheckStateRole, true, true, false},
		{"checked without enabled", 2, int(Qt::Checked), Qt::CheckStateRole, true, true, true},
		{"unchecked over a non-truth value", 3, int(Qt::Unchecked), Qt::CheckStateRole, true, true, false},
	};
	for (const Case& c : cases)
	{
		changed.clear();
		const int configured = sheets.configured;
		const QModelIndex index = model.index(c.row);
		EXPECT_EQ(model.setData(index, c.value, c.role), c.accepted) << c.name;
		EXPECT_EQ(changed.count(), c.announced ? 1 : 0) << c.name;
		if (c.announced)
		{
			// Argument 0 of dataChanged is the top left index and argument 2 the list of changed
			// roles.
			EXPECT_EQ(changed.first().at(0).toModelIndex(), index) << c.name;
			EXPECT_EQ(changed.first().at(2).value<QVector<int>>(), QVector<int>{Qt::CheckStateRole}) << c.name;
		}
		// Each accepted change is written back exactly once; a refused role leaves the source
		// alone.
		EXPECT_EQ(sheets.configured, configured + (c.announced ? 1 : 0)) << c.name;
		EXPECT_EQ(model.getEntry(c.row)->param<bool>("enabled"), c.enabled) << c.name;
	}
	EXPECT_EQ(model.getEntry(0)->param<std::string>("name"), "A");

	// The write-back carries the whole working copy.
	EXPECT_EQ(sheets.stored.subProperties().size(), 4u);
	// Row 1 ended with the partially checked case, which stores false.
	EXPECT_EQ(sheets.stored.subProperties()[1]->param<bool>("enabled"), false);

	EXPECT_FALSE(model.setData(QModelIndex(), int(Qt::Checked), Qt::CheckStateRole));
	// Row 0 exists in both models over the same source, yet an index belongs to the model that
	// made it and is refused by the other.
	StyleSheetListModel other(sheets);
	EXPECT_FALSE(model.setData(other.index(0), int(Qt::Checked), Qt::CheckStateRole));
	EXPECT_THAT(QtWarnings::messages(), IsEmpty());
}

TEST_F(InspectorTest, ModelFollowsChangesOfTheSheetListMadeElsewhere)
{
	QtWarnings warnings;
	StyleSheetListModel model(algorithm);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
	QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
	Counter reloaded(model.signalReloaded);
	ASSERT_EQ(model.rowCount(), 7);

	options.getOrAppendStyleSheet("Eighth");
	EXPECT_EQ(model.rowCount(), 8);
	EXPECT_EQ(model.data(model.index(7)).toString(), "Eighth");

	options.removeStyleSheetsByName("Five rules");
	EXPECT_EQ(model.rowCount(), 7);
	EXPECT_EQ(rowOf(model, "Five rules"), -1);

	// Changing a value inside an existing sheet has to reach the model too, not just adding and
	// removing sheets.
	options.getOrAppendStyleSheet("Three rules").enabled.setValue(false);
	EXPECT_EQ(model.data(model.index(rowOf(model, "Three rules")), Qt::CheckStateRole).toInt(), 0);

	EXPECT_EQ(resets.count(), reloaded.count);
	// One reset and one reload signal for each of the three edits above.
	EXPECT_EQ(reloaded.count, 3);
	EXPECT_THAT(QtWarnings::messages(), IsEmpty());
}

TEST_F(InspectorTest, ModelTogglesOneSheetWithoutReloadingItself)
{
	options.meshAlpha.setValue(0.5);
	options.showPlanes.setValue(true);
	const Properties parameters = displayParameters(options);
	const Properties before = sheetsBlock(options);

	QtWarnings warnings;
	StyleSheetListModel model(algorithm);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
	QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
	Counter optionsChanged(options.signalParametersChanged);
	Counter algorithmChanged(algorithm.signalParametersChanged);

	const int row = rowOf(model, "Five rules");
	ASSERT_TRUE(model.setData(model.index(row), int(Qt::Unchecked), Qt::CheckStateRole));

	EXPECT_FALSE(options.styleSheet("Five rules")->enabled.value());
	// The write-back makes the options announce a change, but the model must not answer its own
	// change with a reset, which would lose the view's selection.
	EXPECT_EQ(resets.count(), 0);
	EXPECT_EQ(optionsChanged.count, 1);
	EXPECT_EQ(algorithmChanged.count, 0);
	EXPECT_EQ(displayParameters(options), parameters);

	// Nothing but that one "enabled" differs.
	Properties expected = before;
	// Rows and sheet blocks have the same order, so the row number also picks the block to patch
	// in the expected copy.
	expected.subPropertiesAll("StyleSheets")[static_cast<std::size_t>(row)]->setParam("enabled", false);
	EXPECT_EQ(sheetsBlock(options), expected);
	EXPECT_THAT(QtWarnings::messages(), IsEmpty());
}

// --- Panel --------------------------------------------------------------------------------------

TEST_F(PanelTest, BuildsTheListAndNoEditorsUntilASheetIsSelected)
{
	ASSERT_NE(widget, nullptr);
	ASSERT_NE(model, nullptr);
	EXPECT_EQ(model->parent(), &controller);
	EXPECT_EQ(widget->parent(), &controller);
	EXPECT_EQ(widget->listView()->model(), model);
	EXPECT_EQ(widget->listView()->selectionMode(), QAbstractItemView::SingleSelection);
	EXPECT_EQ(model->rowCount(), 7);
	EXPECT_THAT(widget->ruleEditors(), IsEmpty());

	// A second init() must not build a second panel.
	controller.init();
	EXPECT_EQ(controller.findChildren<StyleSheetsWidget*>().size(), 1);
}

TEST(InspectStyleSheetsController, WithoutAnAlgorithmShowsNothing)
{
	// Has to exist before init(), whose message it captures.
	Log::CaptureSink log;
	InspectStyleSheetsController controller(nullptr);
	controller.init();
	EXPECT_EQ(controller.findChild<StyleSheetsWidget*>(), nullptr);
	EXPECT_EQ(log.count(4), 1);
}

TEST_F(PanelTest, SelectingASheetShowsOneEditorPerRule)
{
	select("Five rules");
	ASSERT_EQ(widget->ruleEditors().size(), 5);
	// The model keeps track of the selected row, which the panel needs to know which sheet an edit
	// belongs to.
	EXPECT_EQ(model->currentRow(), rowOf(*model, "Five rules"));

	PropertiesWidget* first = widget->ruleEditors()[0];
	auto* selector = fieldEditor<QLineEdit>(first, "selector");
	ASSERT_NE(selector, nullptr);
	EXPECT_EQ(selector->text(), "Meshes");
	auto* alpha = fieldEditor<QDoubleSpinBox>(first, "Declarations/alpha");
	ASSERT_NE(alpha, nullptr);
	EXPECT_DOUBLE_EQ(alpha->value(), 0.4);
	// The sheet holds the plain text "0.4" without attributes, so the upper limit comes from how
	// the panel prepares the rule.
	EXPECT_DOUBLE_EQ(alpha->maximum(), 1.0);
	// A colour gets one spin box per component, named by appending the component to the path.
	EXPECT_NE(fieldEditor<QDoubleSpinBox>(first, "Declarations/color/a"), nullptr);
	EXPECT_NE(fieldEditor<QCheckBox>(first, "Declarations/visibility"), nullptr);
	EXPECT_NE(fieldEditor<QLineEdit>(first, "Declarations/material_mode"), nullptr);
	EXPECT_EQ(fieldEditor<QLineEdit>(widget->ruleEditors()[4], "selector")->text(), "Images");

	// Names are shown as written.
	EXPECT_FALSE(first->splitCamelCase());
	// Each editor sits in a group box of its own. When rules go away it is this box that is
	// removed, as the next test checks.
	for (PropertiesWidget* editor : widget->ruleEditors())
		EXPECT_TRUE(qobject_cast<QGroupBox*>(editor->parentWidget()));
}

TEST_F(PanelTest, FewerRulesKeepTheFirstEditorsAndDeleteTheRest)
{
	select("Five rules");
	const QList<PropertiesWidget*> five = widget->ruleEditors();
	ASSERT_EQ(five.size(), 5);
	// A QPointer turns null when its object is destroyed, which makes the deletion visible.
	QPointer<QWidget> fourthBox = five[3]->parentWidget();
	QPointer<QWidget> fifthBox = five[4]->parentWidget();

	select("Three rules");
	ASSERT_EQ(widget->ruleEditors().size(), 3);
	// Compares the widget pointers: the first three editors are reused with new content, not
	// rebuilt.
	EXPECT_EQ(widget->ruleEditors(), five.mid(0, 3));
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(fieldEditor<QLineEdit>(widget->ruleEditors()[i], "selector")->text(), QString("Meshes#") + QChar('a' + i));
	ASSERT_TRUE(fourthBox && fifthBox);
	// Surplus boxes leave the layout's parent at once but are destroyed later, so a signal handler
	// still running inside one of them does not lose its object.
	EXPECT_EQ(fourthBox->parent(), nullptr);
	EXPECT_EQ(fifthBox->parent(), nullptr);
	deleteScheduledObjects();
	EXPECT_TRUE(fourthBox.isNull());
	EXPECT_TRUE(fifthBox.isNull());

	select("Five rules");
	ASSERT_EQ(widget->ruleEditors().size(), 5);
	// Going from three back to five keeps the three survivors and adds two new editors behind
	// them.
	EXPECT_EQ(widget->ruleEditors().mid(0, 3), five.mid(0, 3));
}

TEST_F(PanelTest, TogglingASheetChangesTheComponentAndRedrawsWithoutReloading)
{
	options.meshAlpha.setValue(0.5);
	const Properties parameters = displayParameters(options);
	select("Five rules");
	const QList<PropertiesWidget*> editors = widget->ruleEditors();
	const QModelIndex selected = widget->listView()->currentIndex();
	QSignalSpy resets(model, &QAbstractItemModel::modelReset);
	const int updates = display.updateCount();

	// The space key toggles the check box of the current row, as a user would.
	QTest::keyClick(widget->listView(), Qt::Key_Space);

	EXPECT_FALSE(options.styleSheet("Five rules")->enabled.value());
	for (const char* other : {"Three rules", "Default Values"})
		EXPECT_TRUE(options.styleSheet(other)->enabled.value()) << other;
	EXPECT_EQ(displayParameters(options), parameters);
	EXPECT_EQ(display.updateCount(), updates + 1);
	EXPECT_EQ(resets.count(), 0);
	// Same editors and same selection: toggling a sheet must not rebuild what the user is looking
	// at.
	EXPECT_EQ(widget->ruleEditors(), editors);
	EXPECT_EQ(widget->listView()->selectionModel()->selectedIndexes(), QModelIndexList{selected});

	QTest::keyClick(widget->listView(), Qt::Key_Space);
	EXPECT_TRUE(options.styleSheet("Five rules")->enabled.value());
	EXPECT_EQ(display.updateCount(), updates + 2);
}

TEST_F(PanelTest, EditingARuleWritesItIntoTheComponent)
{
	Log::CaptureSink log;
	select("Five rules");
	PropertiesWidget* first = widget->ruleEditors()[0];
	const int updates = display.updateCount();
	QSignalSpy resets(model, &QAbstractItemModel::modelReset);
	// Looks the rule up afresh on every call, because a write-back may replace the blocks an
	// earlier pointer led to. It also yields null once no rule has that selector.
	const auto meshes = [this] { return declarations(options, "Five rules", "Meshes"); };

	fieldEditor<QDoubleSpinBox>(first, "Declarations/alpha")->setValue(0.25);
	ASSERT_NE(meshes(), nullptr);
	EXPECT_EQ(meshes()->param<std::string>("alpha"), "0.25");
	EXPECT_EQ(display.updateCount(), updates + 1);

	fieldEditor<QDoubleSpinBox>(first, "Declarations/color/g")->setValue(0.5);
	// Only green was edited. The rest of "1 0 0 1" has to survive, since the four components are
	// stored as one value.
	EXPECT_EQ(meshes()->param<Eigen::Vector4d>("color"), Eigen::Vector4d(1, 0.5, 0, 1));

	fieldEditor<QCheckBox>(first, "Declarations/visibility")->setChecked(false);
	EXPECT_EQ(meshes()->param<bool>("visibility"), false);

	QLineEdit* mode = fieldEditor<QLineEdit>(first, "Declarations/material_mode");
	mode->setText("texture");
	// A line edit hands over its text when editing finishes, which Return triggers; setText()
	// alone is not enough.
	QTest::keyClick(mode, Qt::Key_Return);
	EXPECT_EQ(meshes()->param<std::string>("material_mode"), "texture");
	// One redraw for each of the four edits so far: alpha, colour, visibility and mode.
	EXPECT_EQ(display.updateCount(), updates + 4);

	// The selector is edited like any value: the rule now answers to its new text.
	QLineEdit* selector = fieldEditor<QLineEdit>(first, "selector");
	selector->setText("Meshes#liver");
	QTest::keyClick(selector, Qt::Key_Return);
	EXPECT_EQ(meshes(), nullptr);
	const Properties* liver = declarations(options, "Five rules", "Meshes#liver");
	ASSERT_NE(liver, nullptr);
	EXPECT_EQ(liver->param<std::string>("material_mode"), "texture");

	// The other rules and sheets are as they were; the panel was never reset.
	EXPECT_EQ(options.styleSheet("Five rules")->styleRules.size(), 5u);
	EXPECT_EQ(selectorTexts(*options.styleSheet("Three rules")), (std::vector<std::string>{"Meshes#a", "Meshes#b", "Meshes#c"}));
	EXPECT_EQ(resets.count(), 0);
	EXPECT_EQ(log.count(3), 0);
}

TEST_F(PanelTest, AChangeElsewhereReloadsTheEditorsAndRedraws)
{
	select("Five rules");
	const QList<PropertiesWidget*> editors = widget->ruleEditors();
	Counter reloaded(widget->signalReloaded);
	const int updates = display.updateCount();

	options.getOrAppendStyleSheet("Five rules").appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("alpha", "0.9"); });

	EXPECT_EQ(reloaded.count, 1);
	// A lower bound, because the exact number of redraws after a reload is not part of the
	// requirement.
	EXPECT_GE(display.updateCount(), updates + 1);
	// The editors are refilled in place, so their pointers stay the same while the value below has
	// changed.
	EXPECT_EQ(widget->ruleEditors(), editors);
	EXPECT_DOUBLE_EQ(fieldEditor<QDoubleSpinBox>(editors[0], "Declarations/alpha")->value(), 0.9);
	EXPECT_EQ(model->currentRow(), rowOf(*model, "Five rules"));
}

TEST_F(PanelTest, AfterTheShownSheetWasRemovedElsewhereEditsAreRefused)
{
	select("Three rules");
	const QList<PropertiesWidget*> editors = widget->ruleEditors();
	// The sheet must be the last one. After its removal the remembered row lies past the end;
	// otherwise the next sheet would move up into that row and the edit would find properties
	// there.
	ASSERT_EQ(model->currentRow(), model->rowCount() - 1);

	options.removeStyleSheetsByName("Three rules");
	// The editors keep showing the removed sheet, so it is the write that has to be refused.
	EXPECT_EQ(widget->ruleEditors(), editors);
	EXPECT_EQ(fieldEditor<QLineEdit>(editors[0], "selector")->text(), "Meshes#a");

	const Properties before = sheetsBlock(options);
	Log::CaptureSink log;
	QLineEdit* selector = fieldEditor<QLineEdit>(editors[0], "selector");
	selector->setText("Meshes#z");
	QTest::keyClick(selector, Qt::Key_Return);
	EXPECT_TRUE(log.contains(4, "", "No properties"));
	EXPECT_EQ(sheetsBlock(options), before);
}

TEST_F(PanelTest, AnEditorThatIsNoLongerListedIsRefused)
{
	select("Five rules");
	PropertiesWidget* fifth = widget->ruleEditors()[4];
	QLineEdit* selector = fieldEditor<QLineEdit>(fifth, "selector");
	// Shrinks the panel to three rules and drops the fifth editor. Deferred deletions are not
	// flushed here, so the selector pointer remains usable.
	select("Three rules");

	const Properties before = sheetsBlock(options);
	Log::CaptureSink log;
	selector->setText("Images#z");
	QTest::keyClick(selector, Qt::Key_Return);
	// The position is searched among the listed editors; a dropped one gives -1 and nothing is
	// written.
	EXPECT_TRUE(log.contains(4, "", "Invalid index for current entry: -1"));
	EXPECT_EQ(sheetsBlock(options), before);
}

TEST_F(PanelTest, ScreenshotForAPerson)
{
	select(QString::fromStdString(AnatomyPlugin::BuiltInStyleSheets::defaultValues));
	// One sheet is switched off so that the picture shows both check states.
	options.getOrAppendStyleSheet("Three rules").enabled.setValue(false);
	controller.resize(560, controller.sizeHint().height());
	controller.show();
	QCoreApplication::processEvents();

	const QString path = QString::fromStdString(TestSupport::picturePath("inspect-style-sheets.png"));
	ASSERT_TRUE(controller.grab().save(path));
	// Read back from disk, which proves that a decodable picture was written and not merely that
	// save() returned true.
	const QImage saved(path);
	EXPECT_GE(saved.width(), 500);
	EXPECT_GE(saved.height(), 300);
}

// --- Property editor ----------------------------------------------------------------------------

class PropertiesWidgetTest : public testing::Test
{
protected:
	PropertiesWidgetTest()
	{
		block.setParam("title", "abc");
		block.setParam("flag", true);
		block.setParam("count", 7);
		// The third argument is recorded as the default. It differs from the value so that the
		// tests can tell the two apart.
		block.setParam("ratio", 0.25, 0.5);
		block.setParamType("ratio", 4);
		block.setParamAttributes("ratio", {{"min", "0.0"}, {"max", "1.0"}, {"step", "0.01"}});
		block.setParam("tint", Eigen::Vector4d(1, 0.5, 0, 1));
		block.setParam("meshRenderMode", "surface");
		block.setParam("secret", "x");
		// Hidden parameters get no editor but must survive a write into a block that has them.
		block.setParamAttributes("secret", {{"hidden", "true"}});
		Properties* inner = block.addSubProperties("Inner");
		inner->setAttributes({{"label", "Inside"}});
		inner->setParam("text", " keep blanks ");
		inner->setParam("labelled", "y");
		inner->setParamAttributes("labelled", {{"label", "Labelled value"}});
	}

	QString label(const PropertiesWidget& editor, const QString& path) const
	{
		QWidget* field = fieldEditor<QWidget>(&editor, path);
		auto* form = field ? qobject_cast<QFormLayout*>(field->parentWidget()->layout()) : nullptr;
		const auto* text = form ? qobject_cast<const QLabel*>(form->labelForField(field)) : nullptr;
		return text ? text->text() : QString("<none>");
	}

	Properties block;
};

TEST_F(PropertiesWidgetTest, ShowsEachParameterByItsTypeAndWritesItBackUnchanged)
{
	PropertiesWidget editor;
	editor.setProperties(block);
	// Six shown parameters at the top level and two in "Inner". The hidden one is left out, and
	// the colour counts once despite its four spin boxes.
	EXPECT_EQ(editor.numShownParameters(), 8);
	EXPECT_EQ(fieldEditor<QLineEdit>(&editor, "title")->text(), "abc");
	EXPECT_TRUE(fieldEditor<QCheckBox>(&editor, "flag")->isChecked());
	EXPECT_EQ(fieldEditor<QSpinBox>(&editor, "count")->value(), 7);
	EXPECT_DOUBLE_EQ(fieldEditor<QDoubleSpinBox>(&editor, "ratio")->value(), 0.25);
	EXPECT_DOUBLE_EQ(fieldEditor<QDoubleSpinBox>(&editor, "tint/g")->value(), 0.5);
	EXPECT_EQ(fieldEditor<QLineEdit>(&editor, "Inner/text")->text(), " keep blanks ");
	EXPECT_EQ(fieldEditor<QWidget>(&editor, "secret"), nullptr);

	Properties same = block;
	editor.writeProperties(same);
	EXPECT_EQ(same, block);

	// Into an empty block: every shown parameter whole, with the sub-block; nothing hidden.
	Properties fresh;
	editor.writeProperties(fresh);
	Properties expected = block;
	expected.removeParam("secret");
	// Attributes of a parameter are written along with it, but those of a sub-block are not, so
	// "Inner" loses its label here.
	expected.subProperties("Inner")->setAttributes({});
	EXPECT_EQ(fresh, expected);
}

TEST_F(PropertiesWidgetTest, AUsersChangeIsAnnouncedOnceAndWrittenWithItsType)
{
	PropertiesWidget editor;
	Counter changed(editor.signalChanged);
	editor.setProperties(block);
	// Loading raises this signal once, although no parameter was edited.
	EXPECT_EQ(changed.count, 1);
	QSignalSpy edited(&editor, &PropertiesWidget::parameterChanged);

	fieldEditor<QDoubleSpinBox>(&editor, "ratio")->setValue(0.5);
	// Setting the same number again is no change and must not be reported a second time; the
	// repeated editingFinished below checks the same for text.
	fieldEditor<QDoubleSpinBox>(&editor, "ratio")->setValue(0.5);
	fieldEditor<QCheckBox>(&editor, "flag")->setChecked(false);
	fieldEditor<QSpinBox>(&editor, "count")->setValue(9);
	fieldEditor<QDoubleSpinBox>(&editor, "tint/r")->setValue(0.0);
	QLineEdit* text = fieldEditor<QLineEdit>(&editor, "Inner/text");
	text->setText("new");
	emit text->editingFinished();
	emit text->editingFinished();

	ASSERT_EQ(edited.count(), 5);
	std::vector<std::string> names;
	for (const QList<QVariant>& call : edited)
		names.push_back(call.at(0).value<std::string>());
	// A colour component is reported under the path of its parameter, "tint", and not as "tint/r".
	EXPECT_THAT(names, ElementsAre("ratio", "flag", "count", "tint", "Inner/text"));
	// One from loading plus five edits.
	EXPECT_EQ(changed.count, 6);

	Properties written = block;
	editor.writeProperties(written);
	EXPECT_EQ(written.param<double>("ratio"), 0.5);
	EXPECT_EQ(written.findParam("ratio")->value.kind, PropertiesDetail::ValueKind::Double);
	EXPECT_EQ(written.paramType("ratio"), 4);
	double recordedDefault = 0.0;
	EXPECT_TRUE(written.paramDefault("ratio", recordedDefault));
	EXPECT_EQ(recordedDefault, 0.5);
	EXPECT_EQ(written.param<bool>("flag"), false);
	EXPECT_EQ(written.param<int>("count"), 9);
	EXPECT_EQ(written.param<Eigen::Vector4d>("tint"), Eigen::Vector4d(0, 0.5, 0, 1));
	EXPECT_EQ(written.param<std::string>("Inner/text"), "new");
	EXPECT_EQ(written.param<std::string>("title"), "abc");
	// A hidden value is neither shown nor overwritten.
	EXPECT_EQ(written.param<std::string>("secret"), "x");
}

TEST_F(PropertiesWidgetTest, LoadingAnnouncesNoEditAndReplacesTheForm)
{
	PropertiesWidget editor;
	QSignalSpy edited(&editor, &PropertiesWidget::parameterChanged);
	editor.setProperties(block);
	// Still usable after the form is replaced, because old widgets are deleted with a delay.
	QLineEdit* old = fieldEditor<QLineEdit>(&editor, "title");
	editor.setProperties(Properties());
	EXPECT_EQ(editor.numShownParameters(), 0);
	EXPECT_EQ(fieldEditor<QLineEdit>(&editor, "title"), nullptr);

	// A lingering editor of the old form no longer reports anything.
	old->setText("changed");
	emit old->editingFinished();
	EXPECT_EQ(edited.count(), 0);
	deleteScheduledObjects();
}

TEST_F(PropertiesWidgetTest, LabelsAreTheLabelAttributeOrTheNameSplitAtHumps)
{
	PropertiesWidget editor;
	editor.setProperties(block);
	EXPECT_EQ(label(editor, "meshRenderMode"), "Mesh Render Mode");
	EXPECT_EQ(label(editor, "Inner/labelled"), "Labelled value");
	EXPECT_EQ(editor.findChild<QGroupBox*>()->title(), "Inside");

	// Applies to a form that is already built, without loading the block again. A label attribute
	// takes precedence under either setting.
	editor.setSplitCamelCase(false);
	EXPECT_EQ(label(editor, "meshRenderMode"), "meshRenderMode");
	EXPECT_EQ(label(editor, "title"), "title");
	EXPECT_EQ(label(editor, "Inner/labelled"), "Labelled value");
}

TEST(DisplayWidget, CountsRedrawRequests)
{
	DisplayWidget display;
	display.update();
	display.update();
	EXPECT_EQ(display.updateCount(), 2);
}

}
