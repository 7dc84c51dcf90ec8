/*
 * Checks how saveAnatomicalStructure turns one anatomical structure into a tree of nested
 * Properties blocks and a flat data list. Keypoints, planes, splines and deformations are written
 * into the block itself, while images, meshes, point clouds and graphs go into the list and are
 * referenced from the block by position. Each test fills a structure, saves it and reads the
 * result back by section and parameter name. Because positions depend on what the list already
 * holds, the order of saves within a test matters. The collection passed along supplies the
 * display options from which a mesh without a colour of its own gets one.
 */
#include "PersistenceTestSupport.h"

#include "persistence/ASCTalvenorFileUtils.h"

using namespace PersistenceTest;
using namespace Talvenor::ASCTalvenorFileUtils;

namespace {


// Sections that carry a Names list and must exist even when the structure has nothing to put in
// them. The "attributes" and "parameters" blocks are also written, but are not held to that rule
// here.
const Strings kSections = {"keypoints", "planes", "splines", "images", "meshes", "pointclouds", "graphs"};

// Keeps the order in which the block yields its children. Callers compare the complete list, so a
// missing, additional or reordered sub-block fails the test.
Strings subBlockNames(const Properties& block)
{
	Strings names;
	for (const Properties* sub : block.subProperties())
		names.push_back(sub->name());
	return names;
}

// GoogleTest builds a new fixture for each test, so list and block start out empty every time.
// Within one test the list keeps growing from save to save; tests that save twice therefore use a
// second Properties for the other result.
class StructureBlockWriter : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }

	GenericASC collection{false};
	DataList list;
	Properties block;
};

TEST_F(StructureBlockWriter, EmptyStructureHasEverySectionAndNoDeformation)
{
	GenericAnatomicalStructure structure("Talvenor.Liver");
	const Eigen::Matrix4d frame = rigid(0.5, {1, 0, 0}, {1, 2, 3});
	structure.setMatrixToWorld(frame, true);
	saveAnatomicalStructure(list, structure, &block, collection);

	// The exact list also rules out any block with the "deformation_" prefix.
	EXPECT_EQ(subBlockNames(block), (Strings{"attributes", "graphs", "images", "keypoints", "meshes", "parameters", "planes", "pointclouds", "splines"}));
	for (const std::string& name : kSections)
	{
		SCOPED_TRACE(name);
		const Properties& section = *block.subProperties(name);
		// The result of param can be without a value, and such a result does not equal an empty
		// list. The check thus demands that Names is present and empty, not merely absent.
		EXPECT_EQ(section.param<Strings>("Names"), Strings{});
		EXPECT_EQ(section.numSubProperties(), 0u);
	}
	EXPECT_EQ(block.subProperties("keypoints")->param<std::vector<Eigen::Vector3d>>("Values")->size(), 0u);
	EXPECT_EQ(block.subProperties("planes")->param<std::vector<Eigen::Vector4d>>("Values")->size(), 0u);
	// Splines have no common Values list: the points of each spline go into a parameter named
	// after its key with a leading underscore, such as "_s" for the key "s".
	EXPECT_FALSE(block.subProperties("splines")->hasParam("Values"));
	for (const char* name : {"images", "meshes", "pointclouds", "graphs"})
		EXPECT_EQ(block.subProperties(name)->param<std::vector<int>>("Indexes"), std::vector<int>{}) << name;
	EXPECT_EQ(block.param<std::string>("serializationID"), "talvenor.GenericAnatomicalStructure");
	EXPECT_EQ(block.subProperties("parameters")->param<std::string>("identifier"), "Talvenor.Liver");
	EXPECT_EQ(block.param<Eigen::Matrix4d>("Matrix"), frame);
	EXPECT_TRUE(list.empty());
}

// Data-section attribute blocks are named by data-list position, the others by ordinal, and
// positions continue across structures written into the same list.
TEST_F(StructureBlockWriter, PositionsCountAcrossTheWholeList)
{
	// Saved first to occupy positions 0 to 2 with one mesh, one image set and one graph, so that a
	// position can be told from an ordinal in the second save.
	auto earlier = std::make_unique<GenericAnatomicalStructure>();
	earlier->meshes()["a"] = plainMesh();
	earlier->images()["b"] = imageSet(Eigen::Matrix4d::Identity());
	earlier->graphs()["c"] = graph(Eigen::Matrix4d::Identity());
	Properties earlierBlock;
	saveAnatomicalStructure(list, *earlier, &earlierBlock, collection);
	ASSERT_EQ(list.size(), 3);

	GenericAnatomicalStructure structure;
	structure.keypoints()["k1"] = Eigen::Vector3d(1, 0, 0);
	structure.keypoints()["k2"] = Eigen::Vector3d(2, 0, 0);
	structure.meshes()["m1"] = plainMesh();
	structure.meshes()["m2"] = plainMesh();
	structure.splines()["s"] = std::make_unique<Spline>(Spline::Points{{0, 0, 0}});
	saveAnatomicalStructure(list, structure, &block, collection);

	EXPECT_EQ(subBlockNames(*block.subProperties("keypoints")), (Strings{"Attributes_0", "Attributes_1"}));
	// Three entries were there before, so m1 and m2 get 3 and 4, both in the block names and in
	// Indexes. The keypoints above do not enter the list and count from 0.
	EXPECT_EQ(subBlockNames(*block.subProperties("meshes")), (Strings{"Attributes_3", "Attributes_4"}));
	EXPECT_EQ(subBlockNames(*block.subProperties("splines")), Strings{"Attributes_0"});
	EXPECT_EQ(block.subProperties("meshes")->param<std::vector<int>>("Indexes"), (std::vector<int>{3, 4}));
	EXPECT_EQ(block.subProperties("meshes")->param<Strings>("Names"), (Strings{"m1", "m2"}));
	ASSERT_EQ(list.size(), 5);
	// The list refers to the very mesh object held by the structure, not to a copy.
	EXPECT_EQ(list[3], structure.meshes()["m1"].value().get());
	EXPECT_EQ(list[4], structure.meshes()["m2"].value().get());
	EXPECT_EQ(block.subProperties("splines")->param<std::vector<Eigen::Vector3d>>("_s")->size(), 1u);
}

TEST_F(StructureBlockWriter, WritesValuesInKeyOrderInWorldCoordinates)
{
	GenericAnatomicalStructure structure;
	// With an identity frame the test could not tell whether the writer applies the matrix. Here
	// the keypoint (1, 0, 0) has to come out unchanged despite the frame.
	structure.setMatrixToWorld(rigid(0.3, {0, 0, 1}, {10, 0, 0}), true);
	// Inserted as b, a but expected as a, b. The attribute x set on "a" must follow it to
	// Attributes_0.
	structure.keypoints()["b"] = Eigen::Vector3d(2, 0, 0);
	structure.keypoints()["a"] = Eigen::Vector3d(1, 0, 0);
	structure.keypoints()["a"].modify([](Properties& p) { p.setParam("x", 1); });
	structure.planes()["p"].replace(Eigen::Vector4d(0, 0, 1, 5));
	saveAnatomicalStructure(list, structure, &block, collection);

	const Properties& keypoints = *block.subProperties("keypoints");
	EXPECT_EQ(keypoints.param<Strings>("Names"), (Strings{"a", "b"}));
	EXPECT_EQ(keypoints.param<std::vector<Eigen::Vector3d>>("Values"), (std::vector<Eigen::Vector3d>{{1, 0, 0}, {2, 0, 0}}));
	EXPECT_EQ(keypoints.subProperties("Attributes_0")->param<int>("x"), 1);
	EXPECT_EQ(block.subProperties("planes")->param<std::vector<Eigen::Vector4d>>("Values"), (std::vector<Eigen::Vector4d>{{0, 0, 1, 5}}));
}

TEST_F(StructureBlockWriter, MeshCompatibilityColour)
{
	GenericAnatomicalStructure structure("Talvenor.Liver");
	structure.meshes()["plain"] = plainMesh();
	structure.meshes()["own"] = plainMesh();
	structure.meshes()["own"].modify([](Properties& a) { a.setParam("color", Eigen::Vector4d(0.1, 0.2, 0.3, 0.4)); });
	structure.pointClouds()["cloud"] = pointCloud(Eigen::Matrix4d::Identity());
	structure.images()["image"] = imageSet(Eigen::Matrix4d::Identity());
	structure.graphs()["graph"] = graph(Eigen::Matrix4d::Identity());
	saveAnatomicalStructure(list, structure, &block, collection);

	const Properties& meshes = *block.subProperties("meshes");
	// The image set took position 0; meshes follow in key order.
	const Properties& plain = *meshes.subProperties("Attributes_2");
	// Asks the display options for the same style the writer should use, so the test does not
	// depend on a fixed colour.
	const Properties expected = collection.components().get<ASCDisplayOptions>()->combinedStyles(structure, AnatomyPlugin::ContentType::Meshes, "plain", std::nullopt);
	// Without this check, two missing colours would compare equal below and prove nothing.
	ASSERT_TRUE(expected.param<Eigen::Vector4d>("color").has_value());
	EXPECT_EQ(plain.param<Eigen::Vector4d>("color"), expected.param<Eigen::Vector4d>("color"));
	EXPECT_EQ(plain.param<bool>("color_is_from_deprecation_layer"), true);
	// The derived colour goes into the saved block only; saving leaves the structure's own
	// attributes as they were.
	EXPECT_FALSE(structure.meshes()["plain"].attributes().hasParam("color"));

	// A colour set on the mesh itself wins and is written without the marker. "own" sorts before
	// "plain", hence position 1.
	const Properties& own = *meshes.subProperties("Attributes_1");
	EXPECT_EQ(own.param<Eigen::Vector4d>("color"), Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
	EXPECT_FALSE(own.hasParam("color_is_from_deprecation_layer"));

	for (const char* name : {"images", "pointclouds", "graphs"})
		for (const Properties* attributes : block.subProperties(name)->subProperties())
			EXPECT_FALSE(attributes->hasParam("color")) << name;
}

TEST_F(StructureBlockWriter, NoCompatibilityColourWithoutDisplayOptionsOrStyleColour)
{
	GenericAnatomicalStructure structure;
	structure.meshes()["m"] = plainMesh();

	GenericASC bare(false);
	bare.components().remove<ASCDisplayOptions>();
	ASSERT_EQ(bare.components().get<ASCDisplayOptions>(), nullptr);
	saveAnatomicalStructure(list, structure, &block, bare);
	// Empty means that the marker is missing as well as the colour.
	EXPECT_TRUE(block.subProperties("meshes")->subProperties("Attributes_0")->empty());

	GenericASC unstyled(false);
	unstyled.components().get<ASCDisplayOptions>()->styleSheets.clear();
	Properties second;
	saveAnatomicalStructure(list, structure, &second, unstyled);
	// The second save appends the same mesh again instead of reusing position 0, so its attributes
	// are found under Attributes_1.
	EXPECT_TRUE(second.subProperties("meshes")->subProperties("Attributes_1")->empty());
}

// Entries without an object or value are left out, keeping the lists of a section parallel.
TEST_F(StructureBlockWriter, LeavesOutEntriesWithoutObject)
{
	GenericAnatomicalStructure structure;
	structure.meshes()["a"] = plainMesh();
	// Access by key alone creates the entry, but leaves it without a mesh.
	structure.meshes()["b"];
	structure.meshes()["c"] = plainMesh();
	structure.splines()["empty"];
	structure.splines()["s"] = std::make_unique<Spline>(Spline::Points{{1, 1, 1}});
	// Sorts before "k", so a writer that counted skipped entries would name the block of "k"
	// Attributes_1 instead of Attributes_0. The spline "empty" does the same for "s".
	structure.keypoints()["a empty"];
	structure.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	Log::CaptureSink sink;
	saveAnatomicalStructure(list, structure, &block, collection);
	// Skipping such entries is normal and must stay silent.
	EXPECT_EQ(sink.count(Log::Warning), 0);

	const Properties& meshes = *block.subProperties("meshes");
	EXPECT_EQ(meshes.param<Strings>("Names"), (Strings{"a", "c"}));
	// "c" moves up to position 1 because "b" takes neither a name nor a position.
	EXPECT_EQ(meshes.param<std::vector<int>>("Indexes"), (std::vector<int>{0, 1}));
	EXPECT_EQ(list.size(), 2);
	const Properties& splines = *block.subProperties("splines");
	EXPECT_EQ(splines.param<Strings>("Names"), Strings{"s"});
	EXPECT_EQ(subBlockNames(splines), Strings{"Attributes_0"});
	EXPECT_FALSE(splines.hasParam("_empty"));
	const Properties& keypoints = *block.subProperties("keypoints");
	EXPECT_EQ(keypoints.param<Strings>("Names"), Strings{"k"});
	EXPECT_EQ(subBlockNames(keypoints), Strings{"Attributes_0"});
}

TEST_F(StructureBlockWriter, DeformationBlocks)
{
	GenericAnatomicalStructure structure;
	structure.deformations()["registration"].replace(centredDeformation());
	structure.deformations()["registration"].modify([](Properties& a) { a.setParam("method", std::string("icp")); });
	// The slash and the space must reach the block name unchanged.
	structure.deformations()["a/b c"].replace(translationDeformation());
	AnatomicalStructureDeformation pointsOnly = translationDeformation();
	// A default linear part without displacements: it is written with scale 1 and a zero center,
	// but no "nonlinear" parameter.
	pointsOnly.pointCloudDeformations.emplace("cloud", AnatomicalStructurePointwiseDeformation(ScaledIso3(), std::nullopt));
	pointsOnly.keypointDeformations["k"] = {Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 0, 1)};
	structure.deformations()["points"].replace(std::move(pointsOnly));
	saveAnatomicalStructure(list, structure, &block, collection);

	const Properties& registration = *block.subProperties("deformation_registration");
	const AnatomicalStructureDeformation expected = centredDeformation();
	EXPECT_EQ(registration.param<double>("scale"), expected.linearPart.scale);
	EXPECT_EQ(registration.param<Eigen::Vector3d>("translation"), expected.linearPart.translation);
	EXPECT_EQ(registration.param<Eigen::Matrix3d>("orthogonal"), expected.linearPart.rotation);
	EXPECT_EQ(registration.param<Eigen::Vector3d>("center"), *expected.linearPart.center);
	EXPECT_EQ(subBlockNames(registration), (Strings{"attributes", "mesh_deformation_Other", "mesh_deformation_Talvenor.Spine.Vertebra"}));
	EXPECT_EQ(registration.subProperties("attributes")->param<std::string>("method"), "icp");
	const Properties& displaced = *registration.subProperties("mesh_deformation_Talvenor.Spine.Vertebra");
	EXPECT_EQ(displaced.param<std::vector<Eigen::Vector3d>>("nonlinear"), *expected.meshDeformations.at("Talvenor.Spine.Vertebra").displacements);
	const Properties& plain = *registration.subProperties("mesh_deformation_Other");
	EXPECT_FALSE(plain.hasParam("nonlinear"));
	// A linear part without a center leaves the parameter out, which differs from writing a zero
	// center as for the cloud below.
	EXPECT_FALSE(plain.hasParam("center"));

	const Properties& odd = *block.subProperties("deformation_a/b c");
	EXPECT_FALSE(odd.hasParam("center"));
	// The "attributes" block is written even though no attribute was set on this deformation.
	EXPECT_EQ(subBlockNames(odd), Strings{"attributes"});

	// The other kinds of part go into blocks of their own beside the mesh blocks.
	const Properties& points = *block.subProperties("deformation_points");
	EXPECT_EQ(subBlockNames(points), (Strings{"attributes", "keypoint_deformations", "pointcloud_deformation_cloud"}));
	const Properties& cloud = *points.subProperties("pointcloud_deformation_cloud");
	EXPECT_EQ(cloud.param<double>("scale"), 1.0);
	EXPECT_EQ(cloud.param<Eigen::Vector3d>("center"), Eigen::Vector3d::Zero());
	EXPECT_FALSE(cloud.hasParam("nonlinear"));
	// Keypoints share one block with parallel lists, unlike meshes and clouds, which get a block
	// each. The pair for "k" is split into its position (1, 1, 1) and its displacement (0, 0, 1).
	const Properties& pairs = *points.subProperties("keypoint_deformations");
	EXPECT_EQ(pairs.param<Strings>("Names"), Strings{"k"});
	EXPECT_EQ(pairs.param<std::vector<Eigen::Vector3d>>("Positions"), std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 1, 1)});
	EXPECT_EQ(pairs.param<std::vector<Eigen::Vector3d>>("Displacements"), std::vector<Eigen::Vector3d>{Eigen::Vector3d(0, 0, 1)});

	GenericAnatomicalStructure every;
	every.deformations()["d"].replace(everyPartDeformation());
	Properties everyBlock;
	saveAnatomicalStructure(list, every, &everyBlock, collection);
	EXPECT_EQ(subBlockNames(*everyBlock.subProperties("deformation_d")),
		(Strings{"attributes", "graph_deformation_vessels", "keypoint_deformations", "mesh_deformation_Other", "mesh_deformation_Talvenor.Spine.Vertebra",
			"pointcloud_deformation_cloud", "pointcloud_deformation_plain", "spline_deformation_curve"}));
}

TEST_F(StructureBlockWriter, RefusesANullBlock)
{
	GenericAnatomicalStructure structure;
	// Gives the writer something it could append, so the empty list below shows that it refuses
	// before touching the list.
	structure.meshes()["m"] = plainMesh();
	Log::CaptureSink sink;
	saveAnatomicalStructure(list, structure, nullptr, collection);
	EXPECT_TRUE(list.empty());
	EXPECT_EQ(sink.count(Log::Error), 1);
}

}
