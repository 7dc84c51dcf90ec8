/*
 * Exercises loadSingleAnatomicalStructure(), which turns the stored property block of one
 * anatomical structure back into a live structure. A test writes a block by hand, puts the meshes,
 * images, clouds and graphs it refers to into a data list, loads, and then inspects the structure,
 * what is left in the list and the captured log. Sections refer to objects by their position in
 * that list, so an object has to be added before its index can be written. Loading moves objects
 * out of the list, so a second load needs fresh ones. Working on blocks in memory lets a test
 * write damaged input directly.
 */
#include "PersistenceTestSupport.h"

#include "persistence/ASCTalvenorFileUtils.h"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using namespace PersistenceTest;
using namespace Talvenor::ASCTalvenorFileUtils;

namespace {

using Points = std::vector<Eigen::Vector3d>;

// A structure block with an empty keypoint section, to which a test adds what it reads.
Properties emptyBlock()
{
	// The reader refuses a block without a keypoint section when one is required. Two empty lists
	// satisfy it and add no entries, so tests of other sections start from here.
	Properties block;
	Properties* keypoints = block.addSubProperties("keypoints");
	keypoints->setParam("Names", Strings{});
	keypoints->setParam("Values", Points{});
	return block;
}

// The second argument makes a missing section, so tests can write to "planes" or "meshes" without
// adding them first. The reference points into the block and must not outlive it.
Properties& section(Properties& block, const std::string& name)
{
	return *block.subProperties(name, true);
}

// Names and indexes pair up by place: the object at position indexes[i] of the data list gets the
// key names[i]. The lists are written as given, even with unequal lengths, so that tests can store
// broken pairs.
void setData(Properties& block, const std::string& name, const Strings& names, const std::vector<int>& indexes)
{
	section(block, name).setParam("Names", names);
	section(block, name).setParam("Indexes", indexes);
}

// The 49 legacy keys and their current keys, as the stored format defines them.
const std::vector<std::pair<std::string, std::string>> kLegacyKeys = {
	{"talvenor.spine", "Talvenor.Spine"},
	{"talvenor.vertebra", "Talvenor.Spine.Vertebra"},
	{"talvenor.sacrum", "Talvenor.Spine.Sacrum"},
	{"talvenor.ilium", "Talvenor.Ilium"},
	{"talvenor.position", "Talvenor.Position"},
	{"talvenor.leftPedicleCenter", "Talvenor.Spine.Vertebra.LeftPedicle.Center"},
	{"talvenor.rightPedicleCenter", "Talvenor.Spine.Vertebra.RightPedicle.Center"},
	{"talvenor.bodyCenter", "Talvenor.Spine.Vertebra.Body.Center"},
	{"talvenor.posteriorCenter", "Talvenor.Spine.Vertebra.PosteriorCenter"},
	{"talvenor.nerveChannelCenter", "Talvenor.Spine.Vertebra.NerveChannel.Center"},
	{"talvenor.foramen", "Talvenor.Spine.Sacrum.Foramen"},
	{"talvenor.leftSuperiorArticularProcess", "Talvenor.Spine.Vertebra.LeftSuperiorArticularProcess"},
	{"talvenor.rightSuperiorArticularProcess", "Talvenor.Spine.Vertebra.RightSuperiorArticularProcess"},
	{"talvenor.leftInferiorArticularProcess", "Talvenor.Spine.Vertebra.LeftInferiorArticularProcess"},
	{"talvenor.rightInferiorArticularProcess", "Talvenor.Spine.Vertebra.RightInferiorArticularProcess"},
	{"talvenor.leftTransverseProcess", "Talvenor.Spine.Vertebra.LeftTransverseProcess"},
	{"talvenor.rightTransverseProcess", "Talvenor.Spine.Vertebra.RightTransverseProcess"},
	{"talvenor.spinousProcess", "Talvenor.Spine.Vertebra.SpinousProcess"},
	{"talvenor.leftSuperiorArticularFacet", "Talvenor.Spine.Vertebra.LeftSuperiorArticularFacet"},
	{"talvenor.rightSuperiorArticularFacet", "Talvenor.Spine.Vertebra.RightSuperiorArticularFacet"},
	{"talvenor.leftInferiorArticularFacet", "Talvenor.Spine.Vertebra.LeftInferiorArticularFacet"},
	{"talvenor.rightInferiorArticularFacet", "Talvenor.Spine.Vertebra.RightInferiorArticularFacet"},
	{"talvenor.leftPedicleCrossSection", "Talvenor.Spine.Vertebra.LeftPedicle.CrossSection"},
	{"talvenor.rightPedicleCrossSection", "Talvenor.Spine.Vertebra.RightPedicle.CrossSection"},
	{"talvenor.superiorDisc", "Talvenor.Spine.Vertebra.SuperiorDisc"},
	{"talvenor.inferiorDisc", "Talvenor.Spine.Vertebra.InferiorDisc"},
	{"talvenor.superiorEndPlate", "Talvenor.Spine.Vertebra.SuperiorEndPlate"},
	{"talvenor.inferiorEndPlate", "Talvenor.Spine.Vertebra.InferiorEndPlate"},
	{"talvenor.segmentation", "Talvenor.Segmentation"},
	{"talvenor.prediction", "Talvenor.Prediction"},
	{"talvenor.liver", "Talvenor.Liver"},
	{"talvenor.leftKidney", "Talvenor.LeftKidney"},
	{"talvenor.rightKidney", "Talvenor.RightKidney"},
	{"talvenor.gallbladder", "Talvenor.Gallbladder"},
	{"talvenor.spleen", "Talvenor.Spleen"},
	{"talvenor.ribs", "Talvenor.Ribs"},
	{"talvenor.heart", "Talvenor.Heart"},
	{"talvenor.myocardium", "Talvenor.Heart.LeftVentricle.Myocardium"},
	{"talvenor.leftAtrium", "Talvenor.Heart.LeftAtrium.Cavity"},
	{"talvenor.rightAtrium", "Talvenor.Heart.RightAtrium.Cavity"},
	{"talvenor.heartLeftVentricle", "Talvenor.Heart.LeftVentricle.Cavity"},
	{"talvenor.heartRightVentricle", "Talvenor.Heart.RightVentricle.Cavity"},
	{"talvenor.pulmonaryArtery", "Talvenor.PulmonaryArtery.Lumen"},
	{"talvenor.aorta", "Talvenor.Aorta.Lumen"},
	{"talvenor.inferiorVenaCava", "Talvenor.InferiorVenaCava.Lumen"},
	{"talvenor.EP.TopLeft", "Talvenor.BoundingBox.UpperLeft"},
	{"talvenor.EP.TopRight", "Talvenor.BoundingBox.UpperRight"},
	{"talvenor.EP.BottomLeft", "Talvenor.BoundingBox.LowerLeft"},
	{"talvenor.EP.BottomRight", "Talvenor.BoundingBox.LowerRight"},
};

// GoogleTest builds a new fixture for each test, so the list, the structure and the log start
// empty. A test that loads several times has to clear them itself or use a structure of its own.
class StructureBlockReader : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }

	// The "7" is the name under which the reader reports this structure, and the expected messages
	// repeat it.
	bool load(const Properties& block, bool requireKeypoints = true)
	{
		return loadSingleAnatomicalStructure(list, &structure, &block, "7", requireKeypoints);
	}

	// Appends an object to the data list and returns its position.
	int add(std::unique_ptr<Data> data)
	{
		list.add(std::move(data));
		return list.size() - 1;
	}

	// Taking an object out leaves a null slot, so the positions of the others stay valid while
	// sections are read one after another.
	OwningDataList list;
	GenericAnatomicalStructure structure;
	Log::CaptureSink sink;
};

TEST_F(StructureBlockReader, MapsEveryLegacyKeyExactly)
{
	// Fixes the size of the table, so a row that is removed by accident does not pass unnoticed.
	ASSERT_EQ(kLegacyKeys.size(), 49u);
	Properties block = emptyBlock();
	Strings names;
	Points values;
	for (std::size_t i = 0; i < kLegacyKeys.size(); ++i)
	{
		names.push_back(kLegacyKeys[i].first);
		// The x coordinate records the row a value came from. For instance, "talvenor.position" is
		// row 4, so "Talvenor.Position" must end up with x equal to 4.
		values.emplace_back(static_cast<double>(i), 0, 0);
	}
	section(block, "keypoints").setParam("Names", names);
	section(block, "keypoints").setParam("Values", values);

	ASSERT_TRUE(load(block));
	// Equal sizes also show that no two legacy keys share a current key, since the later one would
	// have replaced the earlier.
	ASSERT_EQ(structure.keypoints().size(), kLegacyKeys.size());
	for (std::size_t i = 0; i < kLegacyKeys.size(); ++i)
	{
		SCOPED_TRACE(kLegacyKeys[i].first);
		ASSERT_TRUE(structure.keypoints().has(kLegacyKeys[i].second));
		EXPECT_EQ(structure.keypoints()[kLegacyKeys[i].second].value().x(), static_cast<double>(i));
	}
	EXPECT_EQ(sink.count(3), 0);
}

TEST_F(StructureBlockReader, KeysThatOnlyResembleLegacyKeysStayUnchanged)
{
	// The mapping has to match the whole key, including its case. These differ from a legacy key
	// in case, by a longer tail, by a letter in front or by a space at the end, so a prefix or
	// case-insensitive match would change at least one of them.
	const Strings names = {"Talvenor.spine", "TALVENOR.SPINE", "talvenor.spine.extra", "xtalvenor.spine", "talvenor.spine ", "talvenor.Spine"};
	Properties block = emptyBlock();
	section(block, "keypoints").setParam("Names", names);
	section(block, "keypoints").setParam("Values", Points(names.size(), Eigen::Vector3d(1, 1, 1)));

	ASSERT_TRUE(load(block));
	// The store lists its keys in sorted order, not in the order of the block.
	Strings sorted = names;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(keysOf(structure.keypoints()), sorted);
}

TEST_F(StructureBlockReader, LegacyAndCurrentKeyGiveOneEntryWithTheLaterValue)
{
	// Both names end up as the same key, so the second value overwrites the first. The place in
	// the list decides and not the spelling: whichever comes later wins.
	Properties block = emptyBlock();
	section(block, "keypoints").setParam("Names", Strings{"talvenor.spine", "Talvenor.Spine"});
	section(block, "keypoints").setParam("Values", Points{{1, 0, 0}, {2, 0, 0}});
	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.keypoints()), Strings{"Talvenor.Spine"});
	EXPECT_EQ(structure.keypoints()["Talvenor.Spine"].value(), Eigen::Vector3d(2, 0, 0));
}

TEST_F(StructureBlockReader, MapsLegacyKeysInEveryStoreSectionButNotInDeformations)
{
	Properties block = emptyBlock();
	section(block, "planes").setParam("Names", Strings{"talvenor.superiorEndPlate"});
	section(block, "planes").setParam("Values", std::vector<Eigen::Vector4d>{{0, 0, 1, 2}});
	section(block, "splines").setParam("Names", Strings{"talvenor.bodyCenter"});
	// The points are stored under an underscore and the name as written in the block. The reader
	// has to look them up by the legacy name and translate the key only for the entry.
	section(block, "splines").setParam("_talvenor.bodyCenter", Points{{1, 2, 3}, {4, 5, 6}});
	setData(block, "images", {"talvenor.segmentation"}, {add(imageSet(Eigen::Matrix4d::Identity()))});
	setData(block, "meshes", {"talvenor.liver"}, {add(plainMesh())});
	setData(block, "pointclouds", {"talvenor.heart"}, {add(pointCloud(Eigen::Matrix4d::Identity()))});
	setData(block, "graphs", {"talvenor.aorta"}, {add(graph(Eigen::Matrix4d::Identity()))});
	// Deformation names are taken as they stand after the prefix, so this one keeps its legacy
	// spelling.
	block.addSubProperties("deformation_talvenor.spine")->setParam("scale", 2.0);

	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.planes()), Strings{"Talvenor.Spine.Vertebra.SuperiorEndPlate"});
	EXPECT_EQ(keysOf(structure.splines()), Strings{"Talvenor.Spine.Vertebra.Body.Center"});
	EXPECT_EQ(structure.splines()["Talvenor.Spine.Vertebra.Body.Center"].value()->points(), (Points{{1, 2, 3}, {4, 5, 6}}));
	EXPECT_EQ(keysOf(structure.images()), Strings{"Talvenor.Segmentation"});
	EXPECT_EQ(keysOf(structure.meshes()), Strings{"Talvenor.Liver"});
	EXPECT_EQ(keysOf(structure.pointClouds()), Strings{"Talvenor.Heart"});
	EXPECT_EQ(keysOf(structure.graphs()), Strings{"Talvenor.Aorta.Lumen"});
	EXPECT_EQ(keysOf(structure.deformations()), Strings{"talvenor.spine"});
	// All four objects have moved from the list into the structure, and only empty slots remain.
	EXPECT_EQ(list.count(), 0);
}

// Lists that do not pair up are refused as a whole, loudly; the other sections still load.
TEST_F(StructureBlockReader, RefusesListsOfUnequalLength)
{
	// Keypoints have 3 names for 2 values, planes 1 for 2, meshes 2 for 1 and point clouds 1 for
	// 2. That makes the four errors expected below. Only the graphs pair up, and they load.
	// Reading up to the shorter length could attach a value to the wrong name, so nothing of such
	// a section is kept.
	Properties block = emptyBlock();
	section(block, "keypoints").setParam("Names", Strings{"a", "b", "c"});
	section(block, "keypoints").setParam("Values", Points{{1, 0, 0}, {2, 0, 0}});
	section(block, "planes").setParam("Names", Strings{"p"});
	section(block, "planes").setParam("Values", std::vector<Eigen::Vector4d>{{0, 0, 1, 0}, {0, 1, 0, 0}});
	const int mesh = add(plainMesh());
	setData(block, "meshes", {"m", "n"}, {mesh});
	setData(block, "pointclouds", {"c"}, {add(pointCloud(Eigen::Matrix4d::Identity())), mesh});
	setData(block, "graphs", {"g"}, {add(graph(Eigen::Matrix4d::Identity()))});

	// A refused section does not fail the structure: the load still returns true.
	ASSERT_TRUE(load(block));
	EXPECT_EQ(structure.keypoints().size(), 0u);
	EXPECT_EQ(structure.planes().size(), 0u);
	EXPECT_EQ(structure.meshes().size(), 0u);
	EXPECT_EQ(structure.pointClouds().size(), 0u);
	EXPECT_EQ(keysOf(structure.graphs()), Strings{"g"});
	EXPECT_EQ(messages(sink, Log::Error, "").size(), 4u);
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed loading anatomical structure 7: section \"keypoints\" holds 3 names but 2 values; the section is not read"));
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed loading anatomical structure 7: section \"meshes\" holds 2 names but 1 indexes; the section is not read"));
}

TEST_F(StructureBlockReader, MissingOrEmptyListsContributeNothingSilently)
{
	// Planes have names but no values, meshes have indexes but no names, and the graph lists are
	// both empty. A missing list counts as nothing stored, not as a list of length zero, so the
	// error for unequal lengths must not appear.
	Properties block = emptyBlock();
	section(block, "planes").setParam("Names", Strings{"p"});
	section(block, "meshes").setParam("Indexes", std::vector<int>{add(plainMesh())});
	setData(block, "graphs", {}, {});
	ASSERT_TRUE(load(block));
	EXPECT_TRUE(structure.empty());
	EXPECT_EQ(sink.count(3), 0);
}

// Positions come from the file: those outside the data list are refused without being read.
TEST_F(StructureBlockReader, RefusesIndexesOutsideTheDataList)
{
	const int mesh = add(plainMesh());
	// The list holds one object, so 1 is the first position past the end. The extreme values would
	// expose a check that overflows or handles the sign wrongly.
	for (int bad : {-1, 1, 1000000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
	{
		SCOPED_TRACE(bad);
		GenericAnatomicalStructure target;
		Properties block = emptyBlock();
		// The bad index ends the section: "first" is kept and "after" is not tried. That is why
		// exactly one error is expected.
		setData(block, "meshes", {"first", "bad", "after"}, {mesh, bad, mesh});
		sink.clear();
		ASSERT_TRUE(loadSingleAnatomicalStructure(list, &target, &block, "7", true));
		EXPECT_EQ(keysOf(target.meshes()), Strings{"first"});
		EXPECT_EQ(messages(sink, Log::Error, "").size(), 1u);
		// Give the mesh back for the next case.
		list = OwningDataList();
		// In the new list the mesh is at position 0 again, the value that the variable mesh still
		// holds, so each bad index meets a list of one.
		list.add(target.meshes().take("first"));
	}
}

TEST_F(StructureBlockReader, ObjectOfAnotherTypeEndsTheSectionAndStaysForItsOwnSection)
{
	// The positions are 0, 1 and 2. The name "b" points at the cloud, which ends the mesh section,
	// so "c" is not read and its mesh stays in the list.
	const int mesh = add(plainMesh());
	const int cloud = add(pointCloud(Eigen::Matrix4d::Identity()));
	const int second = add(plainMesh());
	Properties block = emptyBlock();
	setData(block, "meshes", {"a", "b", "c"}, {mesh, cloud, second});
	setData(block, "pointclouds", {"cloud"}, {cloud});
	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.meshes()), Strings{"a"});
	// The failed attempt to read the cloud as a mesh must leave it in its slot, or the point cloud
	// section could no longer find it.
	EXPECT_EQ(keysOf(structure.pointClouds()), Strings{"cloud"});
	EXPECT_NE(list[second], nullptr);
}

TEST_F(StructureBlockReader, AnObjectIsTakenOnlyOnce)
{
	// The first name takes the mesh and leaves a null slot, so the second name finds nothing and
	// gets no entry. Two entries can therefore not end up owning the same object.
	const int mesh = add(plainMesh());
	Properties block = emptyBlock();
	setData(block, "meshes", {"a", "b"}, {mesh, mesh});
	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.meshes()), Strings{"a"});
	EXPECT_EQ(list[mesh], nullptr);
}

TEST_F(StructureBlockReader, AttributeBlocksOfDataSectionsAreNamedByPosition)
{
	// The unused first mesh pushes the second to position 1, while its name is still the first in
	// the section. Only then do the two ways of counting differ: the attributes must come from
	// "Attributes_1", the position in the data list.
	add(plainMesh());
	const int mesh = add(plainMesh());
	Properties block = emptyBlock();
	setData(block, "meshes", {"m"}, {mesh});
	section(block, "meshes").addSubProperties("Attributes_0")->setParam("wrong", true);
	section(block, "meshes").addSubProperties("Attributes_1")->setParam("right", true);
	ASSERT_TRUE(load(block));
	const Properties& attributes = structure.meshes()["m"].attributes();
	EXPECT_TRUE(attributes.hasParam("right"));
	EXPECT_FALSE(attributes.hasParam("wrong"));
}

TEST_F(StructureBlockReader, AttributeBlocksReplaceTheEntrysAttributes)
{
	// The entry exists before the load and has an attribute that the block does not mention. The
	// stored attributes replace the old set and are not merged into it, so only "new" may remain.
	structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	structure.keypoints()["a"].modify([](Properties& a) { a.setParam("old", 1); });
	Properties block = emptyBlock();
	section(block, "keypoints").setParam("Names", Strings{"a"});
	section(block, "keypoints").setParam("Values", Points{{1, 1, 1}});
	section(block, "keypoints").addSubProperties("Attributes_0")->setParam("new", 2);
	ASSERT_TRUE(load(block));
	EXPECT_EQ(structure.keypoints()["a"].attributes().paramNames(), Strings{"new"});
}

TEST_F(StructureBlockReader, RequiredKeypointSection)
{
	// Without any section the result depends on the flag: refused when keypoints are required,
	// accepted when they are not. A section with empty lists is enough to meet the requirement.
	Properties empty;
	EXPECT_FALSE(load(empty, true));
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed loading anatomical structure 7, no keypoints provided"));
	EXPECT_TRUE(load(empty, false));
	EXPECT_TRUE(load(emptyBlock(), true));

	sink.clear();
	// A null block is refused even though keypoints are not required here, and with a message of
	// its own.
	EXPECT_FALSE(loadSingleAnatomicalStructure(list, &structure, nullptr, "3", false));
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed loading anatomical structure 3"));
}

TEST_F(StructureBlockReader, WarnsAboutAnotherStoredType)
{
	// A different stored type only causes a warning, and the load still succeeds.
	Properties block = emptyBlock();
	block.setParam("serializationID", std::string("talvenor.Other"));
	ASSERT_TRUE(load(block));
	EXPECT_TRUE(logged(sink, Log::Warning, "",
		"Type of structure does not match expected type! expected:talvenor.GenericAnatomicalStructure found:talvenor.Other"));
}

// A keypoint with a component that is not finite is skipped: no entry without a usable value is
// left behind. Planes keep what they hold.
TEST_F(StructureBlockReader, SkipsKeypointsThatAreNotFinite)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	Properties block = emptyBlock();
	section(block, "keypoints").setParam("Names", Strings{"nan", "good", "plus infinity", "minus infinity", "largest"});
	// Each bad value has a single component that is not finite, in varying places, so all three
	// must be checked. The entry "largest" is finite, but its squares overflow, so a test based on
	// the length of the vector would wrongly drop it.
	section(block, "keypoints").setParam("Values", Points{{1, nan, 3}, {1, 2, 3}, {inf, 2, 3}, {1, 2, -inf}, {1e308, -1e308, 1e308}});
	// Attributes stored for the skipped first keypoint must not bring its entry back.
	section(block, "keypoints").addSubProperties("Attributes_0")->setParam("x", 1);
	section(block, "planes").setParam("Names", Strings{"nan plane", "infinite plane"});
	section(block, "planes").setParam("Values", std::vector<Eigen::Vector4d>{{nan, 0, 0, 0}, {0, 0, 1, inf}});

	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.keypoints()), (Strings{"good", "largest"}));
	EXPECT_TRUE(structure.planes().has("nan plane"));
	EXPECT_TRUE(structure.planes().has("infinite plane"));
	const std::string prefix = "Anatomical structure 7: the value of \"";
	// The whole list is compared, so the errors have to follow the order of the names and there
	// may be no others.
	EXPECT_EQ(messages(sink, Log::Error, ""), (Strings{prefix + "nan\" in section \"keypoints\" is not finite; the entry is skipped",
		prefix + "plus infinity\" in section \"keypoints\" is not finite; the entry is skipped",
		prefix + "minus infinity\" in section \"keypoints\" is not finite; the entry is skipped"}));
	// The store logs nothing under its own category: the reader has to turn the values away before
	// they get there.
	EXPECT_TRUE(messages(sink, Log::Error, "AnatomyPlugin.KeyValueStore").empty());
}

TEST_F(StructureBlockReader, SplineSections)
{
	// The points of "b" are missing, which ends the section. "c" is therefore not read, although
	// its points are stored.
	Properties block = emptyBlock();
	section(block, "splines").setParam("Names", Strings{"a", "b", "c"});
	section(block, "splines").setParam("_a", Points{{1, 0, 0}});
	section(block, "splines").setParam("_c", Points{{3, 0, 0}});
	section(block, "splines").addSubProperties("Attributes_0")->setParam("first", true);
	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.splines()), Strings{"a"});
	EXPECT_TRUE(structure.splines()["a"].attributes().hasParam("first"));
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed to load Spline points"));

	sink.clear();
	GenericAnatomicalStructure other;
	// Points without a name list are an error here, whereas the plane and mesh sections pass over
	// a missing list in silence.
	Properties noNames = emptyBlock();
	section(noNames, "splines").setParam("_a", Points{{1, 0, 0}});
	ASSERT_TRUE(loadSingleAnatomicalStructure(list, &other, &noNames, "8", true));
	EXPECT_EQ(other.splines().size(), 0u);
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed to load Spline points"));
}

TEST_F(StructureBlockReader, RemovesOnlyTheCompatibilityColour)
{
	// The flag has three states: absent, true and false. Its presence decides and not its value,
	// so a colour is removed even next to a false flag. A flag without a colour stays as it is.
	struct Case
	{
		const char* name;
		bool color;
		std::optional<bool> flag;
		Strings remaining;
	};
	const std::vector<Case> cases = {
		{"colour alone", true, std::nullopt, {"color", "other"}},
		{"colour and flag", true, true, {"other"}},
		{"colour and false flag", true, false, {"other"}},
		{"flag alone", false, true, {"color_is_from_deprecation_layer", "other"}},
	};
	Properties block = emptyBlock();
	Strings names;
	std::vector<int> indexes;
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		names.push_back(cases[i].name);
		indexes.push_back(add(plainMesh()));
		// Attribute blocks of meshes are named by position in the data list, so the index returned
		// by add() goes into the name.
		Properties* attributes = section(block, "meshes").addSubProperties("Attributes_" + std::to_string(indexes.back()));
		if (cases[i].color)
			attributes->setParam("color", Eigen::Vector4d(1, 0, 0, 1));
		if (cases[i].flag)
			attributes->setParam("color_is_from_deprecation_layer", *cases[i].flag);
		attributes->setParam("other", 1);
	}
	setData(block, "meshes", names, indexes);
	ASSERT_TRUE(load(block));
	for (const Case& c : cases)
	{
		// The names are sorted before the comparison, so the test does not depend on the order in
		// which attributes are kept.
		Strings params = structure.meshes()[c.name].attributes().paramNames();
		std::sort(params.begin(), params.end());
		EXPECT_EQ(params, c.remaining) << c.name;
	}
}

TEST_F(StructureBlockReader, HalfedgeColoursBecomeClampedFaceLabels)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// The label is red times 255, rounded and clamped: 0.5 gives 127.5 and so 128. Negative values
	// and NaN give 0, while infinity and 1e12 give the largest unsigned value. Converting a float
	// outside the range of unsigned is undefined in C++, so the clamp has to come before the
	// conversion.
	const std::vector<std::pair<float, unsigned>> cases = {
		{3.0f / 255.0f, 3u},
		{0.5f, 128u},
		{0.0f, 0u},
		{1.0f, 255u},
		{-0.5f, 0u},
		{nan, 0u},
		{std::numeric_limits<float>::infinity(), std::numeric_limits<unsigned>::max()},
		{1e12f, std::numeric_limits<unsigned>::max()},
	};
	auto mesh = std::make_unique<Mesh>();
	for (std::size_t f = 0; f < cases.size(); ++f)
	{
		// Each case has a triangle of its own with unshared vertices, so a colour cannot reach
		// another face. The next two vertices get the indexes v + 1 and v + 2.
		const int v = mesh->addVertex({static_cast<double>(f), 0, 0});
		mesh->addVertex({static_cast<double>(f), 1, 0});
		mesh->addVertex({static_cast<double>(f), 0, 1});
		const int face = mesh->addFace({v, v + 1, v + 2});
		// Only the face's first corner counts.
		mesh->setHalfedgeColor(v, face, Eigen::Vector4f(cases[f].first, 0, 0, 1));
		// Red 0.9 would give a label near 230, so reading the second corner instead of the first
		// shows in every case.
		mesh->setHalfedgeColor(v + 1, face, Eigen::Vector4f(0.9f, 0, 0, 1));
	}
	// The mesh is about to be moved into the list, so the plain pointer is kept for the checks. It
	// stays valid because loading hands over the object itself and does not copy it, as the ASSERT
	// after the load confirms.
	Mesh* raw = mesh.get();
	int changes = 0;
	// Connected after the mesh is built, so only changes made by the load are counted. Setting
	// eight labels has to end in a single signal, not one per face.
	raw->signalMeshChanged.connect([&] { ++changes; });
	Properties block = emptyBlock();
	setData(block, "meshes", {"labels"}, {add(std::move(mesh))});

	ASSERT_TRUE(load(block));
	ASSERT_EQ(structure.meshes()["labels"].value().get(), raw);
	for (std::size_t f = 0; f < cases.size(); ++f)
		EXPECT_EQ(raw->faceLabel(static_cast<int>(f)), cases[f].second) << "red " << cases[f].first;
	EXPECT_EQ(changes, 1);
	// The labels are added beside the halfedge colours, which must not be dropped.
	EXPECT_TRUE(raw->hasHalfedgeColors());
}

TEST_F(StructureBlockReader, DeformationBlocks)
{
	// The text after "deformation_" is the name of the entry, and parts are nested blocks with
	// prefixes of their own. The bare prefix gives an entry with an empty name.
	Properties block = emptyBlock();
	block.addSubProperties("deformation_scaled")->setParam("scale", 2.0);
	Properties* centred = block.addSubProperties("deformation_centred");
	centred->setParam("center", Eigen::Vector3d(1, 2, 3));
	centred->setParam("translation", Eigen::Vector3d(4, 5, 6));
	Properties* linearOnly = centred->addSubProperties("mesh_deformation_linear");
	linearOnly->setParam("scale", 3.0);
	Properties* displaced = centred->addSubProperties("mesh_deformation_displaced");
	displaced->setParam("nonlinear", Points{{1, 1, 1}, {2, 2, 2}});
	// This nested block belongs to the entry's attributes and must not be taken for a part of the
	// deformation.
	centred->addSubProperties("attributes")->setParam("kept", std::string("yes"));
	block.addSubProperties("deformation_");
	// Only the first block of a name counts.
	block.addSubProperties("deformation_scaled")->setParam("scale", 5.0);
	// The prefix is matched with its case, so this block is ignored.
	block.addSubProperties("Deformation_upper")->setParam("scale", 5.0);

	ASSERT_TRUE(load(block));
	EXPECT_EQ(keysOf(structure.deformations()), (Strings{"", "centred", "scaled"}));

	const AnatomicalStructureDeformation& scaled = structure.deformations()["scaled"].value();
	// Only the scale is stored, so the rest has to be the identity: no rotation, no translation
	// and no centre.
	EXPECT_EQ(scaled.linearPart.scale, 2.0);
	EXPECT_EQ(scaled.linearPart.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(scaled.linearPart.translation, Eigen::Vector3d::Zero());
	EXPECT_FALSE(scaled.linearPart.center.has_value());
	EXPECT_TRUE(scaled.meshDeformations.empty());

	const AnatomicalStructureDeformation& c = structure.deformations()["centred"].value();
	ASSERT_TRUE(c.linearPart.center.has_value());
	EXPECT_EQ(*c.linearPart.center, Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(c.linearPart.translation, Eigen::Vector3d(4, 5, 6));
	ASSERT_EQ(c.meshDeformations.size(), 2u);
	EXPECT_EQ(c.meshDeformations.at("linear").linearPart.scale, 3.0);
	// Without a "nonlinear" list the part has no displacements at all, as opposed to an empty
	// list.
	EXPECT_FALSE(c.meshDeformations.at("linear").displacements.has_value());
	EXPECT_EQ(c.meshDeformations.at("displaced").displacements, (Points{{1, 1, 1}, {2, 2, 2}}));
	EXPECT_EQ(structure.deformations()["centred"].attributes().param<std::string>("kept"), "yes");
	EXPECT_TRUE(structure.deformations()["scaled"].attributes().empty());
}

TEST_F(StructureBlockReader, PointCloudGraphSplineAndKeypointParts)
{
	Properties block = emptyBlock();
	Properties* deformation = block.addSubProperties("deformation_d");
	// Each kind of part sets different values, and those left out stay at their defaults. A part
	// sorted into the wrong container shows up in the size checks.
	deformation->addSubProperties("pointcloud_deformation_cloud")->setParam("nonlinear", Points{{1, 2, 3}});
	Properties* graphPart = deformation->addSubProperties("graph_deformation_vessels");
	graphPart->setParam("center", Eigen::Vector3d(1, 1, 1));
	graphPart->setParam("scale", 0.5);
	deformation->addSubProperties("spline_deformation_curve")->setParam("translation", Eigen::Vector3d(0, 0, 2));
	Properties* pairs = deformation->addSubProperties("keypoint_deformations");
	// The names are deliberately not sorted. The pairs belong together by place, so "a" has to get
	// the second position and the second displacement.
	pairs->setParam("Names", Strings{"b", "a"});
	pairs->setParam("Positions", Points{{1, 0, 0}, {2, 0, 0}});
	pairs->setParam("Displacements", Points{{0, 1, 0}, {0, 2, 0}});
	// Parts of a kind this reader does not know are skipped.
	deformation->addSubProperties("surface_deformation_x")->setParam("scale", 9.0);

	ASSERT_TRUE(load(block));
	const AnatomicalStructureDeformation& d = structure.deformations()["d"].value();
	EXPECT_TRUE(d.meshDeformations.empty());
	ASSERT_EQ(d.pointCloudDeformations.size(), 1u);
	EXPECT_EQ(d.pointCloudDeformations.at("cloud").displacements, (Points{{1, 2, 3}}));
	EXPECT_FALSE(d.pointCloudDeformations.at("cloud").linearPart.center.has_value());
	ASSERT_EQ(d.graphDeformations.size(), 1u);
	EXPECT_EQ(d.graphDeformations.at("vessels").linearPart.scale, 0.5);
	EXPECT_EQ(d.graphDeformations.at("vessels").linearPart.center, Eigen::Vector3d(1, 1, 1));
	EXPECT_FALSE(d.graphDeformations.at("vessels").displacements.has_value());
	ASSERT_EQ(d.splineDeformations.size(), 1u);
	EXPECT_EQ(d.splineDeformations.at("curve").linearPart.translation, Eigen::Vector3d(0, 0, 2));
	const AnatomicalStructureDeformation::KeypointDeformations expected = {
		{"a", {Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(0, 2, 0)}}, {"b", {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}}};
	EXPECT_EQ(d.keypointDeformations, expected);
	// The unknown part is passed over without a warning.
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

// Keypoint pairs that do not pair up are refused whole, loudly; the rest of the deformation loads.
TEST_F(StructureBlockReader, RefusesKeypointPairsThatDoNotPairUp)
{
	// Each case spoils one list of a valid set. Lists of unequal length and lists that are missing
	// or unreadable give different messages, so both kinds are covered.
	struct Case
	{
		const char* what;
		std::function<void(Properties&)> edit;
		std::string message;
	};
	const std::string prefix = "Failed loading anatomical structure 7: the keypoint deformations of \"d\" ";
	const std::vector<Case> cases = {
		{"fewer positions", [](Properties& p) { p.setParam("Positions", Points{{1, 0, 0}}); },
			prefix + "hold 2 names, 1 positions and 2 displacements; they are not read"},
		{"more displacements", [](Properties& p) { p.setParam("Displacements", Points{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}); },
			prefix + "hold 2 names, 2 positions and 3 displacements; they are not read"},
		{"no names", [](Properties& p) { p.removeParam("Names"); },
			prefix + "lack or cannot read \"Names\", \"Positions\" or \"Displacements\"; they are not read"},
		{"unreadable displacements", [](Properties& p) { p.setParam("Displacements", std::string("1 2")); },
			prefix + "lack or cannot read \"Names\", \"Positions\" or \"Displacements\"; they are not read"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		sink.clear();
		// All cases load into the fixture's structure, so a "d" left over from the case before
		// could satisfy the checks.
		structure.deformations().clear();
		Properties block = emptyBlock();
		Properties* deformation = block.addSubProperties("deformation_d");
		deformation->setParam("scale", 2.0);
		deformation->addSubProperties("mesh_deformation_m")->setParam("nonlinear", Points{{1, 2, 3}});
		Properties* pairs = deformation->addSubProperties("keypoint_deformations");
		pairs->setParam("Names", Strings{"a", "b"});
		pairs->setParam("Positions", Points{{1, 0, 0}, {2, 0, 0}});
		pairs->setParam("Displacements", Points{{0, 1, 0}, {0, 2, 0}});
		// The edit comes after the valid pairs have been written, so each case differs from good
		// input in one list only.
		c.edit(*pairs);

		ASSERT_TRUE(load(block));
		ASSERT_TRUE(structure.deformations().has("d"));
		const AnatomicalStructureDeformation& d = structure.deformations()["d"].value();
		EXPECT_TRUE(d.keypointDeformations.empty());
		// The scale and the mesh part come from the same deformation block, which shows that only
		// the pairs were dropped.
		EXPECT_EQ(d.linearPart.scale, 2.0);
		EXPECT_EQ(d.meshDeformations.size(), 1u);
		EXPECT_EQ(messages(sink, Log::Error, ""), Strings{c.message});
	}
}

TEST_F(StructureBlockReader, MatrixSetsTheFrameAndKeepsWorldPoses)
{
	const Eigen::Matrix4d meshPose = rigid(0.3, {0, 0, 1}, {1, 2, 3});
	auto mesh = plainMesh();
	mesh->setMatrixToWorld(meshPose);
	Properties block = emptyBlock();
	setData(block, "meshes", {"m"}, {add(std::move(mesh))});
	section(block, "keypoints").setParam("Names", Strings{"k"});
	section(block, "keypoints").setParam("Values", Points{{1, 2, 3}});

	// Without a "Matrix" in the block the structure keeps the frame it had before the load.
	const Eigen::Matrix4d before = rigid(0.1, {1, 0, 0}, {0, 0, 1});
	structure.setMatrixToWorld(before, true);
	ASSERT_TRUE(load(block));
	EXPECT_EQ(structure.matrixToWorld(), before);

	const Eigen::Matrix4d frame = rigid(-0.4, {0, 1, 0}, {5, 5, 5});
	GenericAnatomicalStructure other;
	Properties withMatrix = emptyBlock();
	withMatrix.setParam("Matrix", frame);
	// The first mesh has already moved into structure, so the second load needs an object of its
	// own.
	const int second = add(plainMesh());
	list[second]->setMatrixToWorld(meshPose);
	setData(withMatrix, "meshes", {"m"}, {second});
	section(withMatrix, "keypoints").setParam("Names", Strings{"k"});
	section(withMatrix, "keypoints").setParam("Values", Points{{1, 2, 3}});
	ASSERT_TRUE(loadSingleAnatomicalStructure(list, &other, &withMatrix, "8", true));
	EXPECT_EQ(other.matrixToWorld(), frame);
	// The stored poses and positions are world values and must not move with the new frame. They
	// are compared with a tolerance because going through local coordinates rounds them.
	EXPECT_TRUE(other.meshes()["m"].value()->matrixToWorld().isApprox(meshPose, 1e-12));
	EXPECT_TRUE(other.keypoints()["k"].value().isApprox(Eigen::Vector3d(1, 2, 3), 1e-12));
	// The local position is the world position seen from the new frame, that is, multiplied by its
	// inverse.
	EXPECT_TRUE(other.keypoints()["k"].local().isApprox((frame.inverse() * Eigen::Vector4d(1, 2, 3, 1)).head<3>(), 1e-12));
}

TEST_F(StructureBlockReader, FrameThatCannotBeAppliedRefusesTheStructure)
{
	// The 15 numbers complete the first element to a 4x4 matrix. NaN, infinity and 1e309, which is
	// beyond the range of a double, are not finite, and "x" is not a number. With "0" the matrix
	// is singular, and the empty text has no elements. The last case can be inverted, but its
	// corner element is 2 where an affine matrix has 1.
	const std::string rest = " 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
	const Eigen::Matrix4d before = rigid(0.1, {1, 0, 0}, {0, 0, 1});
	for (const std::string& text : {"nan" + rest, "-inf" + rest, "1e309" + rest, "x" + rest, "0" + rest, std::string(), std::string("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2")})
	{
		SCOPED_TRACE(text);
		GenericAnatomicalStructure other;
		// A frame set beforehand shows that the refusal leaves the structure as it was.
		other.setMatrixToWorld(before, true);
		Properties block = emptyBlock();
		// The matrix is stored as text, since a typed matrix could not express an element such as
		// "x".
		block.setParam("Matrix", text);
		section(block, "keypoints").setParam("Names", Strings{"k"});
		section(block, "keypoints").setParam("Values", Points{{1, 2, 3}});
		sink.clear();
		EXPECT_FALSE(loadSingleAnatomicalStructure(list, &other, &block, "8", true));
		EXPECT_EQ(messages(sink, Log::Error, ""), Strings{"Failed loading anatomical structure 8: its frame \"Matrix\" is not a finite, invertible affine 4x4 matrix (last row 0, 0, 0, 1)"});
		EXPECT_EQ(other.matrixToWorld(), before);
		// The frame has to be checked before any section is read, or a refused structure would be
		// left half filled.
		EXPECT_EQ(other.keypoints().size(), 0u) << "nothing of the block is read";
	}
}

TEST_F(StructureBlockReader, AppliesAttributesAndParametersOfTheStructure)
{
	// The two nested blocks have different targets: "attributes" fills the structure's free
	// attributes, while "parameters" sets its own settings, such as the identifier.
	Properties block = emptyBlock();
	block.addSubProperties("attributes")->setParam("level", std::string("T12"));
	block.addSubProperties("parameters")->setParam("identifier", std::string("Talvenor.Spine"));
	ASSERT_TRUE(load(block));
	EXPECT_EQ(structure.identifier(), "Talvenor.Spine");
	EXPECT_EQ(structure.attributes().param<std::string>("level"), "T12");
}

}
