/*
 * Tests a component that describes one display state twice, as plain parameters and as an ordered
 * list of style sheets. Setting a parameter writes into the sheets, and editing a sheet reads
 * parameters back, so the tests check both directions and count the signals sent on the way. They
 * then follow the pair through storage as Properties and JSON, through copies and clones, and into
 * a collection that carries the component. A new standalone component starts with showImages and
 * graphRenderMode out of step with its sheets until the first sheet change, which is why several
 * tests make such a change before they compare or count.
 */
#include "style/ASCDisplayOptions.h"

#include "DisplayOptionsTestSupport.h"

#include "collections/AnatomiesInfo.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/BuiltInStyleSheets.h"

#include "host/core/DataComponent.h"
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/geometry/Mesh.h"

#include "../support/TestMeshes.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::DisplayOptionsTest;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::StyleSheet;
namespace BuiltIn = AnatomyPlugin::BuiltInStyleSheets;

namespace {

// The order matters as much as the names: the tests address sheets by these positions, so index 2
// is the hidden-attributes sheet and index 3 the projective one.
const std::vector<std::string> builtInNames = {BuiltIn::defaultValues, BuiltIn::selectionBehavior, BuiltIn::hiddenAttributes,
	BuiltIn::projectiveVisualization, BuiltIn::defaultAnatomyColors};

using TestSupport::triangle;

// Collects the addresses of the rules inside the given sheets, in the order of the indices.
// Comparing them with allStyles() therefore checks identity and order, not just equal content. The
// enabled flag is not looked at, so the caller names the sheets it expects to take part. The
// pointers refer into options and are meant for use before its sheets change again.
std::vector<const StyleRule*> rulesOf(const ASCDisplayOptions& options, const std::vector<std::size_t>& sheets)
{
	std::vector<const StyleRule*> rules;
	for (std::size_t i : sheets)
		for (const StyleRule& rule : options.styleSheets[i].styleRules)
			rules.push_back(&rule);
	return rules;
}

// A sheet block as the inspector or a data file would store it.
Properties* addSheetBlock(Properties& block, const std::string& name, const std::string& selector, const std::string& declaration,
	const std::string& value)
{
	// Adds another block under the same key rather than replacing the last one, so repeated calls
	// build up an ordered list of stored sheets, even with equal names.
	Properties* sheet = block.addSubProperties("StyleSheets");
	sheet->setParam("enabled", true);
	sheet->setParam("name", name);
	Properties* rule = sheet->addSubProperties("styleRules");
	rule->setParam("selector", selector);
	rule->addSubProperties("Declarations")->setParam(declaration, value);
	// Handing back the block lets a caller add further rules to the same sheet.
	return sheet;
}

// A component whose parameters agree with its sheets and which differs from a new one everywhere.
void customise(ASCDisplayOptions& options)
{
	options.meshRenderMode = GlMesh::RenderMode3d::Wireframe;
	options.meshMaterialMode = GlMesh::MaterialMode::FaceLabel;
	options.drawMeshCrossSections = true;
	options.meshAlpha = 0.25;
	options.showLabels = true;
	options.showDebugLabels = true;
	options.showImages = ASCDisplayOptions::ImageDisplayMode::All;
	options.showSplines = false;
	options.showPointclouds = false;
	options.pointcloudMaterialMode = GlPointCloud::MaterialMode::Label;
	options.showPlanes = true;
	options.graphRenderMode = ASCDisplayOptions::GraphRenderMode::None;
	// Comes after the parameters on purpose. A sheet change reads showImages and graphRenderMode
	// back from the sheets; by now both have written their values there, so the read gives All and
	// None again instead of the built-in state.
	options.getOrAppendStyleSheet("Custom").appendOrModify(selectorOf("Meshes#Talvenor.Liver/surface:focus"),
		[](Properties& d) { d.setParam("color", "#FF000080"); });
	// One disabled sheet makes the enabled flag part of what a round trip has to preserve.
	options.styleSheets[2].enabled = false;
}

// Compares all twelve parameters, including showLabels and showDebugLabels, which operator==
// leaves out. Sheets are not compared here; callers that need them equal compare sheetsBlock() as
// well.
void expectSameParameters(const ASCDisplayOptions& a, const ASCDisplayOptions& b)
{
	EXPECT_EQ(a.meshRenderMode.value(), b.meshRenderMode.value());
	EXPECT_EQ(a.meshMaterialMode.value(), b.meshMaterialMode.value());
	EXPECT_EQ(a.drawMeshCrossSections.value(), b.drawMeshCrossSections.value());
	EXPECT_EQ(a.meshAlpha.value(), b.meshAlpha.value());
	EXPECT_EQ(a.showLabels.value(), b.showLabels.value());
	EXPECT_EQ(a.showDebugLabels.value(), b.showDebugLabels.value());
	EXPECT_EQ(a.showImages.value(), b.showImages.value());
	EXPECT_EQ(a.showSplines.value(), b.showSplines.value());
	EXPECT_EQ(a.showPointclouds.value(), b.showPointclouds.value());
	EXPECT_EQ(a.pointcloudMaterialMode.value(), b.pointcloudMaterialMode.value());
	EXPECT_EQ(a.showPlanes.value(), b.showPlanes.value());
	EXPECT_EQ(a.graphRenderMode.value(), b.graphRenderMode.value());
}

// A collection with a liver (one mesh, one hidden mesh) and a vertebra with a keypoint.
class DisplayOptionsCollection : public ::testing::Test
{
protected:
	void SetUp() override
	{
		auto liver = std::make_unique<GenericAnatomicalStructure>();
		liver->meshes()["surface"] = triangle();
		liver->meshes()["hidden"] = triangle();
		liver->meshes()["hidden"].modify([](Properties& a) { a.setParam("hidden", "true"); });
		collection.addAnatomicalStructure("Talvenor.Liver", std::move(liver));
		auto vertebra = std::make_unique<GenericAnatomicalStructure>();
		vertebra->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
		collection.addAnatomicalStructure("L1", std::move(vertebra));
	}

	// Returns the component the collection already carries, so a change made through one call is
	// seen by the next.
	ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	GenericASC collection;
};

// A component of a second type whose operator== accepts anything, so when equals() says false the
// reason is the type and not the content.
class OtherComponent : public DataComponent<OtherComponent>
{
public:
	std::string id() const override { return "OtherComponent"; }
	bool operator==(const OtherComponent&) const { return true; }
};

}

TEST(ASCDisplayOptions, NewComponentListsTheBuiltInSheetsAndTheirRulesInOrder)
{
	ASCDisplayOptions options;
	EXPECT_EQ(options.id(), "ASCDisplayOptions");
	EXPECT_EQ(sheetNames(options), builtInNames);
	for (const StyleSheet& sheet : options.styleSheets)
		EXPECT_TRUE(sheet.enabled.value()) << sheet.name.value();
	// Both sides hold addresses, so this also shows that allStyles() points at the rules in the
	// list and not at copies.
	EXPECT_EQ(options.allStyles(), rulesOf(options, {0, 1, 2, 3, 4}));
}

TEST(ASCDisplayOptions, DisabledSheetsTakeNoPartAndComeBackInPlace)
{
	ASCDisplayOptions options;
	options.styleSheets[1].enabled = false;
	options.styleSheets[4].enabled = false;
	// A disabled sheet keeps its place in the list and only its rules drop out. That is why
	// enabling sheets 1 and 4 again gives the old order, not one with their rules at the end.
	EXPECT_EQ(options.allStyles(), rulesOf(options, {0, 2, 3}));
	options.styleSheets[1].enabled = true;
	options.styleSheets[4].enabled = true;
	EXPECT_EQ(options.allStyles(), rulesOf(options, {0, 1, 2, 3, 4}));
}

TEST(ASCDisplayOptions, ConfigurationHoldsTheSheetsTheParametersAndAHiddenVersion)
{
	ASCDisplayOptions options;
	options.getOrAppendStyleSheet("Custom");
	Properties block;
	options.configuration(&block);

	const auto sheets = block.subPropertiesAll("StyleSheets");
	std::vector<std::string> names;
	// A sheet without a name still adds an entry, so it shows up as a mismatch at its own position
	// instead of shifting the names after it.
	for (const Properties* sheet : sheets)
		names.push_back(sheet->param<std::string>("name").value_or("?"));
	std::vector<std::string> expected = builtInNames;
	expected.push_back("Custom");
	EXPECT_EQ(names, expected);

	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"meshRenderMode", "meshMaterialMode", "drawMeshCrossSections", "meshAlpha",
		"showLabels", "showDebugLabels", "showImages", "showSplines", "showPointclouds", "pointcloudMaterialMode", "showPlanes",
		"graphRenderMode", "version"}));
	EXPECT_EQ(block.param<std::string>("version"), "1.0");
	EXPECT_EQ(block.paramAttributes("version"), (std::vector<PropertiesDetail::Attribute>{{"hidden", "true"}}));
	// Enumerations by number, each with its default recorded. Appending the sheet read the graph
	// circles of "Default Values" back as DiameterEdges.
	EXPECT_EQ(block.findParam("graphRenderMode")->value.kind, PropertiesDetail::ValueKind::Int);
	EXPECT_EQ(block.param<int>("graphRenderMode"), 2);
	// Starts at a value that is not the expected default, so a call that leaves the variable
	// untouched cannot pass. The current value is 2 (DiameterEdges) while the recorded default
	// stays 1 (CurveEdges).
	int recorded = -1;
	EXPECT_TRUE(block.paramDefault("graphRenderMode", recorded));
	EXPECT_EQ(recorded, 1);
	EXPECT_EQ(block.param<double>("meshAlpha"), 1.0);
	EXPECT_EQ(block.param<bool>("showSplines"), true);

	// A null block is accepted and nothing is written.
	options.configuration(nullptr);
}

TEST(ASCDisplayOptions, ConfigurationRoundTripsThroughPropertiesAndJson)
{
	ASCDisplayOptions source;
	customise(source);
	Properties block;
	source.configuration(&block);

	ASCDisplayOptions direct;
	direct.configure(&block);
	expectSameParameters(direct, source);
	EXPECT_EQ(sheetsBlock(direct), sheetsBlock(source));
	// Writing the loaded component out again has to give an equal block, so repeated loading and
	// saving does not drift.
	Properties again;
	direct.configuration(&again);
	EXPECT_EQ(again, block);

	const std::string json = PropertiesIO::toJSONString(block);
	ASSERT_FALSE(json.empty());
	const auto loaded = PropertiesIO::loadFromString(json);
	ASSERT_TRUE(loaded);
	ASCDisplayOptions viaJson;
	viaJson.configure(loaded.get());
	expectSameParameters(viaJson, source);
	EXPECT_EQ(sheetNames(viaJson), sheetNames(source));
	EXPECT_FALSE(viaJson.styleSheets[2].enabled.value());
	// Has to be an ASSERT, since the loop below indexes both lists by the size of the source's.
	// Rule addresses differ between two components, so selector text and declaration names are
	// compared instead.
	ASSERT_EQ(viaJson.allStyles().size(), source.allStyles().size());
	for (std::size_t i = 0; i < source.allStyles().size(); ++i)
	{
		EXPECT_EQ(viaJson.allStyles()[i]->selector.str(), source.allStyles()[i]->selector.str());
		EXPECT_EQ(viaJson.allStyles()[i]->declarations.paramNames(), source.allStyles()[i]->declarations.paramNames());
	}
	Properties viaJsonBlock;
	viaJson.configuration(&viaJsonBlock);
	EXPECT_EQ(PropertiesIO::toJSONString(viaJsonBlock), json);

	// What the views see is unchanged, for a mesh of a standard anatomy with its own attributes.
	GenericAnatomicalStructure liver("Talvenor.Liver");
	liver.meshes()["surface"] = triangle();
	liver.meshes()["surface"].modify([](Properties& a) { a.setParam("alpha", 0.5); });
	const std::set<std::string> focus{"focus"};
	EXPECT_EQ(viaJson.combinedStyles(liver, ContentType::Meshes, "surface", focus), source.combinedStyles(liver, ContentType::Meshes, "surface", focus));
}

TEST(ASCDisplayOptions, StoredSheetsReplaceAllSheetsAndAbsentOnesKeepThem)
{
	ASCDisplayOptions options;
	Properties twoSheets;
	addSheetBlock(twoSheets, "First", "Meshes", "color", "red");
	addSheetBlock(twoSheets, "Second", "*", "alpha", "0.5");
	// The stored list replaces the five built-in sheets outright; it is not merged with them.
	options.configure(&twoSheets);
	EXPECT_EQ(sheetNames(options), (std::vector<std::string>{"First", "Second"}));
	ASSERT_EQ(options.allStyles().size(), 2u);
	EXPECT_EQ(options.allStyles()[0]->declarations.param<std::string>("color"), "red");

	Properties noSheets;
	noSheets.setParam("showPlanes", true);
	options.configure(&noSheets);
	// Setting showPlanes writes into the default-values sheet. The two stored sheets had displaced
	// that one, so it is created again at the end, behind First and Second. In the fresh component
	// below the sheet is still there, and the list of names stays as it was.
	EXPECT_EQ(sheetNames(options), (std::vector<std::string>{"First", "Second", BuiltIn::defaultValues}));
	EXPECT_TRUE(options.showPlanes.value());

	// Only the parameters named change; unknown names and "version" are ignored.
	ASCDisplayOptions fresh;
	Properties some;
	some.setParam("meshAlpha", 0.5);
	some.setParam("version", "9.9");
	some.setParam("unknown", 3);
	fresh.configure(&some);
	EXPECT_EQ(fresh.meshAlpha.value(), 0.5);
	EXPECT_EQ(sheetNames(fresh), builtInNames);
	EXPECT_EQ(fresh.meshRenderMode.value(), GlMesh::RenderMode3d::Surface);
	EXPECT_TRUE(fresh.showSplines.value());
}

// Sheets stored again alike are read once, at the place of the last: sheets apply in order, so
// the last decides all that the earlier ones would. Sheets of one name that differ all stay, as
// sheet names need not be unique.
TEST(ASCDisplayOptions, SheetsStoredAgainAlikeAreReadOnce)
{
	Log::CaptureSink log;
	ASCDisplayOptions options;
	Properties stored;
	addSheetBlock(stored, "First", "Meshes", "color", "red");
	addSheetBlock(stored, "Second", "*", "alpha", "0.5");
	addSheetBlock(stored, "First", "Meshes", "color", "red");
	addSheetBlock(stored, "Second", "*", "alpha", "0.25");
	addSheetBlock(stored, "First", "Meshes", "color", "red");
	addSheetBlock(stored, "Third", "*", "alpha", "1");
	options.configure(&stored);
	// Traced by position: the equal First blocks are at 0, 2 and 4, and only the one at 4 stays.
	// The Second blocks at 1 and 3 differ in alpha, 0.5 against 0.25, so both stay. Third follows
	// from 5.
	EXPECT_EQ(sheetNames(options), (std::vector<std::string>{"Second", "Second", "First", "Third"}));
	ASSERT_EQ(options.allStyles().size(), 4u);
	EXPECT_EQ(options.allStyles()[0]->declarations.param<std::string>("alpha"), "0.5");
	EXPECT_EQ(options.allStyles()[1]->declarations.param<std::string>("alpha"), "0.25");
	EXPECT_EQ(options.allStyles()[2]->declarations.param<std::string>("color"), "red");
	std::vector<std::string> warnings;
	for (const auto& entry : log.entries())
		if (entry.level == Log::Warning)
			warnings.push_back(entry.message);
	EXPECT_EQ(warnings, (std::vector<std::string>{"Reading the style sheet \"First\" once: it is stored 3 times alike, the last is kept"}));
}

// Stored sheets that repeat a fault ten thousand times, sheets stored again alike and rules whose
// selector cannot be read, give one message per kind, naming the first few and counting them.
TEST(ASCDisplayOptions, AFaultTheSheetsRepeatIsSaidOnce)
{
	constexpr int times = 10000;
	Properties stored;
	// Each name is stored twice in a row with equal content, which gives 20000 blocks that reduce
	// to 10000 sheets.
	for (int i = 0; i < times; ++i)
		for (int copy = 0; copy < 2; ++copy)
			addSheetBlock(stored, "S" + std::to_string(i), "Meshes", "color", "red");
	Properties* unreadable = addSheetBlock(stored, "Unreadable", "*", "alpha", "1");
	// These rules go into a sheet that also has a readable one. The sheet itself survives, which
	// accounts for the extra 1 in the size checked below.
	for (int i = 0; i < times; ++i)
		unreadable->addSubProperties("styleRules")->setParam("selector", "no selector " + std::to_string(i));
	Log::CaptureSink log;
	ASCDisplayOptions options;
	options.configure(&stored);
	EXPECT_EQ(options.styleSheets.size(), static_cast<std::size_t>(times) + 1);
	std::vector<std::string> said;
	for (const auto& entry : log.entries())
		said.push_back(entry.message);
	// Messages of every level are compared, so nothing else may be logged. The counts add up to
	// 10000: one fault is told in full and 9999 follow, of which four are named and 9995 only
	// counted.
	EXPECT_EQ(said, (std::vector<std::string>{"Reading the style sheet \"S0\" once: it is stored 2 times alike, the last is kept; the same for 9999 more: "
											  "\"S1\" (2 times), \"S2\" (2 times), \"S3\" (2 times), \"S4\" (2 times) and 9995 others",
						"Selector \"no selector 0\" could not be parsed.; the same for 9999 more: \"no selector 1\", \"no selector 2\", \"no selector 3\", "
						"\"no selector 4\" and 9995 others"}));
}

TEST(ASCDisplayOptions, ConfigureAnnouncesTheComponentsChangeExactlyOnce)
{
	ASCDisplayOptions options;
	Properties full;
	ASCDisplayOptions source;
	customise(source);
	source.configuration(&full);
	Properties partial;
	partial.setParam("meshRenderMode", 3);
	const Properties empty;

	// The same component takes the blocks in turn, and a new counter in each pass keeps the counts
	// apart. A block that changes nothing, and even a null one, still announces once, while the
	// full block with its many parameters does not announce more often.
	for (const Properties* block : std::vector<const Properties*>{&full, &partial, &empty, nullptr})
	{
		Counter component(options.signalParametersChanged);
		options.configure(block);
		EXPECT_EQ(component.count, 1);
	}
	// The parameters' signals stay live during configure: the loaded mode reached the sheet.
	const Properties* meshes = declarations(options, BuiltIn::defaultValues, "Meshes");
	// The empty and the null block came after the partial one and left the mode alone, so the
	// sheet still shows render mode 3, which has neither surface nor wireframe visible.
	ASSERT_TRUE(meshes);
	EXPECT_EQ(meshes->param<bool>("visibility_surface"), false);
	EXPECT_EQ(meshes->param<bool>("visibility_wireframe"), false);
}

TEST(ASCDisplayOptions, AnEditInsideASheetReachesTheListAndTheComponent)
{
	ASCDisplayOptions options;
	// The first sheet change also reads showImages and graphRenderMode back from the sheets.
	options.styleSheets[3].enabled = false;
	options.styleSheets[3].enabled = true;
	// The counters start only now, because the read-back in the first toggle could change
	// parameters and add announcements of its own. From here one edit inside a sheet gives one
	// signal from the list and one from the component.
	Counter list(options.styleSheets.signalValueChanged);
	Counter component(options.signalParametersChanged);
	options.styleSheets[3].appendOrModify(selectorOf("*:projective"), [](Properties& d) { d.setParam("color", "red"); });
	EXPECT_EQ(list.count, 1);
	EXPECT_EQ(component.count, 1);
	options.styleSheets[3].enabled = false;
	EXPECT_EQ(list.count, 2);
	EXPECT_EQ(component.count, 2);
}

TEST(ASCDisplayOptions, GetOrAppendFindsTheFirstSheetOrAppendsOne)
{
	ASCDisplayOptions options;
	Counter list(options.styleSheets.signalValueChanged);
	StyleSheet& existing = options.getOrAppendStyleSheet(BuiltIn::hiddenAttributes);
	// Compares addresses: the caller gets the sheet in the list, so edits through the reference
	// take effect and are announced. Finding an existing sheet does not count as a change of the
	// list.
	EXPECT_EQ(&existing, &options.styleSheets[2]);
	EXPECT_EQ(list.count, 0);

	StyleSheet& added = options.getOrAppendStyleSheet("Projection");
	EXPECT_EQ(list.count, 1);
	EXPECT_EQ(options.styleSheets.size(), 6u);
	EXPECT_EQ(&added, &options.styleSheets[5]);
	EXPECT_EQ(added.name.value(), "Projection");
	EXPECT_TRUE(added.enabled.value());
	EXPECT_TRUE(added.styleRules.empty());
	// Names are compared byte for byte.
	options.getOrAppendStyleSheet("projection");
	EXPECT_EQ(options.styleSheets.size(), 7u);
	EXPECT_EQ(options.styleSheet("Projection"), &options.styleSheets[5]);
	EXPECT_EQ(options.styleSheet("Nothing"), nullptr);
}

TEST(ASCDisplayOptions, RemoveByNameTakesOutEverySheetOfThatName)
{
	ASCDisplayOptions options;
	options.styleSheets.append(StyleSheet("Twice"));
	options.styleSheets.append(StyleSheet("Keep"));
	options.styleSheets.append(StyleSheet("Twice"));
	options.styleSheets.append(StyleSheet("Twice"));
	Counter list(options.styleSheets.signalValueChanged);
	options.removeStyleSheetsByName("Twice");
	// One announcement for each sheet removed. The matches sit at 5, 7 and 8, so the two
	// neighbours at the end also show that removing one does not make the search skip the next.
	EXPECT_EQ(list.count, 3);
	std::vector<std::string> expected = builtInNames;
	expected.push_back("Keep");
	EXPECT_EQ(sheetNames(options), expected);

	options.removeStyleSheetsByName("Twice");
	// Without a match the list is not touched and stays silent.
	EXPECT_EQ(list.count, 3);

	// The remaining sheets still announce their edits.
	options.styleSheets[5].appendOrModify(selectorOf("*"), [](Properties& d) { d.setParam("alpha", 0.5); });
	// Index 5 is now Keep, which moved up from 6 when the first Twice went. Its edits have to
	// reach the list from the new position too.
	EXPECT_EQ(list.count, 4);

	ASCDisplayOptions emptied;
	for (const std::string& name : builtInNames)
		emptied.removeStyleSheetsByName(name);
	EXPECT_TRUE(emptied.styleSheets.empty());
	// Removing from a list that is already empty has to return normally.
	emptied.removeStyleSheetsByName(BuiltIn::defaultValues);
}

TEST_F(DisplayOptionsCollection, CombinedStylesOfStoredItems)
{
	const ASCDisplayOptions& o = options();
	const Eigen::Vector4f liverColor = AnatomiesInfo::instance().anatomies().at("Talvenor.Liver").color;

	const Properties surface = o.combinedStyles(collection, "Talvenor.Liver", ContentType::Meshes, "surface", std::nullopt);
	const auto color = surface.param<Eigen::Vector4d>("color_surface");
	ASSERT_TRUE(color);
	// The anatomy table holds floats and the style gives doubles, so the colour is widened and
	// compared with a tolerance rather than exactly.
	EXPECT_TRUE(color->isApprox(liverColor.cast<double>(), 1e-6)) << color->transpose();
	EXPECT_EQ(surface.param<bool>("visibility_surface"), true);

	// The item attribute hidden="true" matches the double-bracket rule.
	EXPECT_EQ(o.combinedStyles(collection, "Talvenor.Liver", ContentType::Meshes, "hidden", std::nullopt).param<bool>("visibility"), false);

	// The structure overload agrees with the collection overload.
	const AnatomicalStructure& liver = *collection.anatomicalStructureByIdentifier("Talvenor.Liver");
	// The collection overload finds the structure by its identifier, whereas this one is given it.
	// The hidden item is used because its result depends on attributes that both have to look up.
	EXPECT_EQ(o.combinedStyles(liver, ContentType::Meshes, "hidden", std::set<std::string>{"focus"}),
		o.combinedStyles(collection, "Talvenor.Liver", ContentType::Meshes, "hidden", std::set<std::string>{"focus"}));
}

TEST_F(DisplayOptionsCollection, ItemsWithoutStructureEntryOrStoreMatchWithoutAttributes)
{
	ASCDisplayOptions& o = options();
	// A rule that tests an item attribute, and one that only needs the identifier.
	o.getOrAppendStyleSheet("Test").appendOrModify(selectorOf("*[[tag=\"x\"]]"), [](Properties& d) { d.setParam("line_width", 7.0); });
	// Finds the Test sheet made by the line above, so both rules live in one sheet.
	o.getOrAppendStyleSheet("Test").appendOrModify(selectorOf("Meshes#Talvenor.Liver"), [](Properties& d) { d.setParam("tube_thickness", 2.0); });
	// Only this one item gets the tag, which makes line_width the sign that the item's own
	// attributes were found.
	collection.anatomicalStructureByIdentifier("Talvenor.Liver")->meshes()["surface"].modify([](Properties& a) { a.setParam("tag", "x"); });

	struct Case
	{
		const char* identifier;
		ContentType type;
		const char* key;
		bool itemRule;
		bool identifierRule;
	};
	// The two flags say whether the tag rule and the identifier rule should apply. A missing key
	// or structure loses only the attributes: Talvenor.Liver.Part has no entry, yet the selector
	// for Talvenor.Liver still takes it in. With a type other than Meshes the identifier rule
	// fails as well, since its selector names that type.
	const Case cases[] = {
		{"Talvenor.Liver", ContentType::Meshes, "surface", true, true},
		{"Talvenor.Liver", ContentType::Meshes, "missing", false, true},
		{"Talvenor.Liver.Part", ContentType::Meshes, "surface", false, true},  // no such structure
		{"Talvenor.Liver", ContentType::Final, "surface", false, false},
		{"Talvenor.Liver", ContentType::PointClouds, "surface", false, false},
	};
	for (const Case& c : cases)
	{
		const Properties style = o.combinedStyles(collection, c.identifier, c.type, c.key, std::nullopt);
		// The value is checked along with the presence, so a line_width set by some other rule
		// would not be taken for this one.
		EXPECT_EQ(style.hasParam("line_width") && style.param<double>("line_width") == 7.0, c.itemRule) << c.identifier << " " << c.key;
		EXPECT_EQ(style.hasParam("tube_thickness"), c.identifierRule) << c.identifier << " " << c.key;
		// General rules still apply when an item cannot be found, so the style is never left
		// without a visibility in these cases.
		EXPECT_EQ(style.param<bool>("visibility"), true) << c.identifier << " " << c.key;
	}
}

TEST(ASCDisplayOptions, CopiesAreExactAndAnnouncedOnce)
{
	// A new component's showImages (None) and graphRenderMode (CurveEdges) disagree with its sheets
	// (focused images and graph circles shown); a copy must not write either into its sheets.
	ASCDisplayOptions source;
	source.meshAlpha = 0.25;
	source.showPlanes = true;

	ASCDisplayOptions copy(source);
	expectSameParameters(copy, source);
	EXPECT_EQ(sheetsBlock(copy), sheetsBlock(source));
	EXPECT_EQ(copy.showImages.value(), ASCDisplayOptions::ImageDisplayMode::None);
	// The sheet still shows focused images although showImages says None. Had the copy assigned
	// parameter by parameter with the mirroring active, this declaration would have turned false.
	EXPECT_EQ(declarations(copy, BuiltIn::selectionBehavior, "Images:focus")->param<bool>("visibility"), true);
	EXPECT_EQ(declarations(copy, BuiltIn::defaultValues, "Graphs")->param<bool>("visibility_circle_visualization"), true);

	ASCDisplayOptions assigned;
	Counter component(assigned.signalParametersChanged);
	assigned = source;
	// Sheets and parameters change together, but listeners hear of the assignment once.
	EXPECT_EQ(component.count, 1);
	expectSameParameters(assigned, source);
	EXPECT_EQ(sheetsBlock(assigned), sheetsBlock(source));

	const auto clone = source.clone();
	ASSERT_TRUE(clone);
	const auto* cloned = dynamic_cast<const ASCDisplayOptions*>(clone.get());
	ASSERT_TRUE(cloned);
	expectSameParameters(*cloned, source);
	EXPECT_EQ(sheetsBlock(*cloned), sheetsBlock(source));

	// The copy mirrors on its own and leaves the source alone.
	copy.meshRenderMode = GlMesh::RenderMode3d::Wireframe;
	// The copy's parameters have to be wired to its own sheets. If they still wrote to the
	// source's, the next check would fail.
	EXPECT_EQ(declarations(copy, BuiltIn::defaultValues, "Meshes")->param<bool>("visibility_surface"), false);
	EXPECT_EQ(declarations(source, BuiltIn::defaultValues, "Meshes")->param<bool>("visibility_surface"), true);
	copy.styleSheets[0].appendOrModify(selectorOf("Planes"), [](Properties& d) { d.setParam("visibility", false); });
	// The other direction: hiding Planes in the copy's sheet is read back into the copy's
	// showPlanes and not into the source's.
	EXPECT_FALSE(copy.showPlanes.value());
	EXPECT_TRUE(source.showPlanes.value());
}

TEST(ASCDisplayOptions, CopyingAnEmptySheetListEmptiesTheTarget)
{
	ASCDisplayOptions empty;
	for (const std::string& name : builtInNames)
		empty.removeStyleSheetsByName(name);
	ASSERT_TRUE(empty.styleSheets.empty());

	ASCDisplayOptions copy(empty);
	// An empty list is a valid state and is copied as such; the copy must not fall back to the
	// built-in sheets. The assigned component below starts with those five and has to lose them.
	EXPECT_TRUE(copy.styleSheets.empty());
	ASCDisplayOptions assigned;
	EXPECT_TRUE(assigned.assign(empty));
	EXPECT_TRUE(assigned.styleSheets.empty());
	EXPECT_TRUE(dynamic_cast<ASCDisplayOptions&>(*empty.clone()).styleSheets.empty());
}

TEST(ASCDisplayOptions, AssignAndEqualsRefuseAnotherComponentType)
{
	ASCDisplayOptions options;
	options.meshAlpha = 0.5;
	OtherComponent other;
	Log::CaptureSink log;
	EXPECT_FALSE(options.assign(other));
	// The refusal is reported once, at level 4, and the checks at the end show that neither the
	// parameters nor the sheets were touched.
	EXPECT_EQ(log.count(4), 1);
	EXPECT_FALSE(options.equals(other));
	EXPECT_FALSE(other.equals(options));
	EXPECT_EQ(options.meshAlpha.value(), 0.5);
	EXPECT_EQ(sheetNames(options), builtInNames);
}

TEST(ASCDisplayOptions, EqualityComparesTenParameters)
{
	// Both have read showImages and graphRenderMode back from their sheets once.
	ASCDisplayOptions a;
	// Adding a sheet triggers the read-back, which moves showImages from None to Focus. Without it
	// a would differ from b, whose own sheet changes have the same effect, and the comparison
	// would fail for a reason unrelated to the labels and sheets.
	a.getOrAppendStyleSheet("Other");
	ASCDisplayOptions b;
	b.showLabels = true;
	b.showDebugLabels = true;
	b.getOrAppendStyleSheet("Extra");
	b.styleSheets[0].enabled = false;
	// The two differ in both label switches, in a sheet name and in an enabled flag, and none of
	// these count for equality.
	EXPECT_TRUE(a == b);
	EXPECT_TRUE(a.equals(b));

	// One change for each compared parameter. A parameter added to operator== needs an entry here,
	// or its comparison goes untested.
	const std::vector<void (*)(ASCDisplayOptions&)> changes = {
		[](ASCDisplayOptions& o) { o.meshRenderMode = GlMesh::RenderMode3d::Wireframe; },
		[](ASCDisplayOptions& o) { o.meshMaterialMode = GlMesh::MaterialMode::Shader; },
		[](ASCDisplayOptions& o) { o.drawMeshCrossSections = true; },
		[](ASCDisplayOptions& o) { o.meshAlpha = 0.5; },
		[](ASCDisplayOptions& o) { o.showImages = ASCDisplayOptions::ImageDisplayMode::All; },
		[](ASCDisplayOptions& o) { o.showSplines = false; },
		[](ASCDisplayOptions& o) { o.showPointclouds = false; },
		[](ASCDisplayOptions& o) { o.pointcloudMaterialMode = GlPointCloud::MaterialMode::Color; },
		[](ASCDisplayOptions& o) { o.showPlanes = true; },
		[](ASCDisplayOptions& o) { o.graphRenderMode = ASCDisplayOptions::GraphRenderMode::None; },
	};
	const ASCDisplayOptions fresh;
	for (std::size_t i = 0; i < changes.size(); ++i)
	{
		ASCDisplayOptions changed;
		changes[i](changed);
		EXPECT_FALSE(fresh == changed) << i;
		EXPECT_FALSE(changed.equals(fresh)) << i;
	}

	ASCDisplayOptions nan;
	nan.meshAlpha = std::numeric_limits<double>::quiet_NaN();
	// NaN is unequal to itself, so the comparison has to go through the values and may not take a
	// shortcut for the same object.
	EXPECT_FALSE(nan == nan);
}

TEST(ASCDisplayOptions, ComponentListHoldsOneDisplayOptions)
{
	DataComponentList list;
	ASCDisplayOptions& first = list.getOrCreate<ASCDisplayOptions>();
	EXPECT_EQ(&list.getOrCreate<ASCDisplayOptions>(), &first);

	auto second = std::make_unique<ASCDisplayOptions>();
	second->meshAlpha = 0.5;
	second->getOrAppendStyleSheet("Second");
	// Adding a second component of the type does not replace the first object. Its content is
	// assigned to the one already held, whose address is returned, so the reference taken above
	// stays usable and the size stays 1.
	EXPECT_EQ(list.add(std::move(second)), &first);
	EXPECT_EQ(list.size(), 1);
	EXPECT_EQ(first.meshAlpha.value(), 0.5);
	EXPECT_EQ(first.styleSheets.back().name.value(), "Second");

	// A null pointer adds nothing and gives null back.
	EXPECT_EQ(list.add(std::unique_ptr<ASCDisplayOptions>()), nullptr);
}

TEST_F(DisplayOptionsCollection, CollectionCarriesOneDisplayOptionsAndItsClonesCopyThem)
{
	// Checked before options() is first called, because getOrCreate would otherwise hide a
	// collection that starts without the component.
	ASSERT_EQ(collection.components().size(), 1);
	ASSERT_TRUE(collection.components().get<ASCDisplayOptions>());
	options().meshAlpha = 0.5;
	options().getOrAppendStyleSheet("Projection");

	const auto clone = collection.cloneImpl();
	const auto* copy = dynamic_cast<const GenericASC*>(clone.get());
	ASSERT_TRUE(copy);
	ASSERT_EQ(copy->components().size(), 1);
	const ASCDisplayOptions* copied = copy->components().get<ASCDisplayOptions>();
	ASSERT_TRUE(copied);
	EXPECT_EQ(copied->meshAlpha.value(), 0.5);
	EXPECT_EQ(sheetsBlock(*copied), sheetsBlock(options()));
}

// A new component keeps every parameter at its default, though the built-in sheets show focused
// images and graph circles; a new collection's parameters say what its sheets show, so that its
// first save already holds what a load of that save reads back, and its sheets stay as built.
TEST_F(DisplayOptionsCollection, ANewCollectionsParametersSayWhatItsSheetsShow)
{
	const ASCDisplayOptions standalone;
	EXPECT_EQ(standalone.showImages.value(), ASCDisplayOptions::ImageDisplayMode::None);
	EXPECT_EQ(standalone.graphRenderMode.value(), ASCDisplayOptions::GraphRenderMode::CurveEdges);

	EXPECT_EQ(options().showImages.value(), ASCDisplayOptions::ImageDisplayMode::Focus);
	EXPECT_EQ(options().graphRenderMode.value(), ASCDisplayOptions::GraphRenderMode::DiameterEdges);
	// Shows the direction of the adjustment: the parameters were taken from the sheets. Writing
	// the defaults None and CurveEdges into the sheets would also have made the two agree, but
	// would have changed what is displayed.
	EXPECT_EQ(sheetsBlock(options()), sheetsBlock(standalone));

	ASCDisplayOptions reloaded;
	Properties saved;
	options().configuration(&saved);
	reloaded.configure(&saved);
	// Loading reads parameters back from the sheets, so a save that still said None would come
	// back as Focus and differ from the collection that wrote it.
	expectSameParameters(reloaded, options());
	EXPECT_EQ(sheetsBlock(reloaded), sheetsBlock(options()));
}
