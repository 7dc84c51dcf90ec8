/*
 * Saves meshes, point clouds, graphs and image sets as data files, loads them back and compares
 * each copy with its original. The round trips go through reloadSingle, which hands back the one
 * loaded object or null. Values are chosen so that a detour through a narrower type or a default
 * would show: negative zeros, subnormal numbers, NaNs and attributes set on some elements only.
 * Image sets are also tested with masks and displacement fields, including a deformation that
 * saving must refuse.
 */
#include "IoTestSupport.h"

#include "host/core/Data.h"
#include "host/core/Filesystem.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/Deformation.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFilePlugin.h"

#include "tests/support/Files.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

using namespace Talvenor;
using namespace IoTest;

namespace {

// Scales by 1.5, then rotates about a slanted axis, then translates. The pose is not rigid, so a
// format that kept only rotation and translation would fail the comparisons.
Eigen::Matrix4d somePose(double angle, const Eigen::Vector3d& translation)
{
	Eigen::Affine3d pose = Eigen::Translation3d(translation) * Eigen::AngleAxisd(angle, Eigen::Vector3d(1, 2, 3).normalized()) *
						   Eigen::Scaling(1.5);
	return pose.matrix();
}

// The caller owns the returned copy. The result is null when the round trip fails or does not give
// exactly one object, so tests assert on it before use.
template <class T>
std::unique_ptr<T> reloadSingle(Data& object)
{
	auto loaded = roundTrip(DataList{&object});
	if (!loaded || loaded->data.size() != 1)
		return nullptr;
	return std::unique_ptr<T>(dynamic_cast<T*>(loaded->data.take(0).release()));
}

}

TEST(HostFilePlugins, AreRegisteredUnderTheirTypeIds)
{
	registerHostFilePlugins();
	const auto ids = TalvenorFile::pluginTypeIds();
	for (unsigned id : {HostFileTypeIds::SharedImageSet, HostFileTypeIds::Mesh, HostFileTypeIds::PointCloud, HostFileTypeIds::Graph})
		EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
	Mesh mesh;
	PointCloud cloud;
	// Starting at 0 and keeping the largest answer finds the type id without knowing which plug-in
	// handles the object; a plug-in that answers 0 changes nothing.
	unsigned meshType = 0, cloudType = 0;
	for (TalvenorFilePlugin* plugin : TalvenorFile::plugins())
	{
		meshType = std::max(meshType, plugin->saveType(&mesh));
		cloudType = std::max(cloudType, plugin->saveType(&cloud));
		EXPECT_EQ(plugin->saveType(nullptr), 0u);
	}
	EXPECT_EQ(meshType, HostFileTypeIds::Mesh);
	EXPECT_EQ(cloudType, HostFileTypeIds::PointCloud);
}

TEST(HostFilePlugins, MeshKeepsEveryAttribute)
{
	Mesh mesh;
	mesh.setName("femur surface");
	mesh.setModality(Data::CT);
	// 1e-300 would become 0 in single precision, and the sign of -0.0 is easily lost.
	const std::vector<Eigen::Vector3d> vertices = {{0, 0, 0}, {1, 0, -0.0}, {0, 1e-300, 0}, {0.1, 0.2, 0.3}, {-5, 7, 1e12}};
	for (const auto& v : vertices)
		mesh.addVertex(v);
	mesh.addFace({0, 1, 2});
	mesh.addFace({0, 2, 3});
	mesh.addFace({4, 3, 2});
	// Only vertices 1 and 4 get a colour. The loop further down compares all five, so the values
	// of the untouched ones must survive as well.
	mesh.setVertexColor(1, {0.25f, 0.5f, 0.75f, 1.0f});
	mesh.setVertexColor(4, {1.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 0.5f});
	mesh.setFaceLabel(0, 7);
	// The largest unsigned value would not survive storage as a signed or floating-point number of
	// the same size.
	mesh.setFaceLabel(2, std::numeric_limits<unsigned>::max());
	// The arguments are a vertex and a face that contains it: here corner 2 of face 0, below
	// corner 4 of face 2.
	mesh.setHalfedgeColor(2, 0, {0.1f, 0.2f, 0.3f, 0.4f});
	mesh.setHalfedgeColor(4, 2, {1, 1, 0, 1});
	mesh.setMatrix(somePose(0.3, {10, -20, 30}));

	auto loaded = reloadSingle<Mesh>(mesh);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->name(), "femur surface");
	EXPECT_EQ(loaded->modality(), Data::CT);
	EXPECT_EQ(loaded->matrix(), mesh.matrix());
	ASSERT_EQ(loaded->vertices().size(), vertices.size());
	// Bytes are compared because -0.0 == 0.0 is true, so an ordinary comparison would miss a lost
	// sign.
	for (std::size_t i = 0; i < vertices.size(); ++i)
		EXPECT_EQ(std::memcmp(loaded->vertices()[i].data(), vertices[i].data(), sizeof(Eigen::Vector3d)), 0) << i;
	EXPECT_EQ(loaded->faces(), mesh.faces());
	ASSERT_TRUE(loaded->hasVertexColors() && loaded->hasFaceLabels() && loaded->hasHalfedgeColors());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		EXPECT_EQ(loaded->vertexColor(i), mesh.vertexColor(i)) << i;
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		EXPECT_EQ(loaded->faceLabel(f), mesh.faceLabel(f)) << f;
		for (int k = 0; k < 3; ++k)
		{
			const int v = mesh.faceVertices(f)[k];
			EXPECT_EQ(loaded->halfedgeColor(v, f), mesh.halfedgeColor(v, f)) << f << " " << k;
		}
	}
}

TEST(HostFilePlugins, MeshWithoutOptionalAttributesGainsNone)
{
	Mesh mesh;
	mesh.addVertex({0, 0, 0});
	mesh.addVertex({1, 0, 0});
	mesh.addVertex({0, 1, 0});
	mesh.addFace({2, 1, 0});
	auto loaded = reloadSingle<Mesh>(mesh);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->faces(), mesh.faces());
	// The flags are checked, not the values: a loader that filled in default colours or labels
	// would turn an absent attribute into a present one.
	EXPECT_FALSE(loaded->hasVertexColors());
	EXPECT_FALSE(loaded->hasFaceLabels());
	EXPECT_FALSE(loaded->hasHalfedgeColors());

	// A mesh without vertices must come back as an empty object, which differs from the null of a
	// failed load.
	Mesh empty;
	auto loadedEmpty = reloadSingle<Mesh>(empty);
	ASSERT_TRUE(loadedEmpty);
	EXPECT_EQ(loadedEmpty->numberOfVertices(), 0);
	EXPECT_EQ(loadedEmpty->numberOfFaces(), 0);
}

TEST(HostFilePlugins, PointCloudKeepsPointsNormalsAndColours)
{
	PointCloud cloud({{1, 2, 3}, {-4, 5.5, 6e-7}, {0, 0, 0}});
	cloud.setName("landmarks");
	cloud.setNormal(0, {0, 0, 1});
	// A NaN is unequal even to itself, so the normals are compared by their bytes below.
	cloud.setNormal(2, {std::nan(""), 1, 0});
	cloud.setColor(1, {0.5f, 0.25f, 0.125f, 1});
	cloud.setMatrix(somePose(-1.2, {1, 2, 3}));

	auto loaded = reloadSingle<PointCloud>(cloud);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->name(), "landmarks");
	EXPECT_EQ(loaded->points(), cloud.points());
	EXPECT_EQ(loaded->matrix(), cloud.matrix());
	ASSERT_TRUE(loaded->hasNormals() && loaded->hasColors());
	for (int i = 0; i < cloud.size(); ++i)
	{
		EXPECT_EQ(std::memcmp(loaded->normal(i).data(), cloud.normal(i).data(), sizeof(Eigen::Vector3d)), 0) << i;
		EXPECT_EQ(loaded->color(i), cloud.color(i)) << i;
	}

	PointCloud bare({{1, 1, 1}});
	auto loadedBare = reloadSingle<PointCloud>(bare);
	ASSERT_TRUE(loadedBare);
	EXPECT_EQ(loadedBare->points(), bare.points());
	EXPECT_FALSE(loadedBare->hasNormals());
	EXPECT_FALSE(loadedBare->hasColors());
}

TEST(HostFilePlugins, GraphKeepsNodesFeaturesAndEdges)
{
	Graph graph;
	graph.setName("vessels");
	// The nodes carry 0, 3, 1 and again 0 features, so the count has to be stored for each node.
	graph.addNode(Graph::NodeInfo{{0, 0, 0}, {}});
	graph.addNode(Graph::NodeInfo{{1, 2, 3}, {0.5, -1, 1e300}});
	graph.addNode(Graph::NodeInfo{{-1, 0, 4}, {42}});
	graph.addNode({9, 9, 9});
	graph.addEdge(0, 1);
	graph.addEdge(1, 2);
	graph.addEdge(3, 0);
	graph.setMatrix(somePose(2.0, {0, 0, -100}));

	auto loaded = reloadSingle<Graph>(graph);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->name(), "vessels");
	EXPECT_EQ(loaded->matrix(), graph.matrix());
	ASSERT_EQ(loaded->numberOfNodes(), graph.numberOfNodes());
	for (int i = 0; i < graph.numberOfNodes(); ++i)
	{
		EXPECT_EQ(loaded->nodes()[i].position, graph.nodes()[i].position) << i;
		EXPECT_EQ(loaded->nodes()[i].features, graph.nodes()[i].features) << i;
	}
	EXPECT_EQ(loaded->edges(), graph.edges());
}

// Runs the round trip once for each pixel type, as the size and meaning of the raw bytes depend on
// it.
class ImageSetRoundTrip : public ::testing::TestWithParam<PixelType>
{
};

TEST_P(ImageSetRoundTrip, KeepsDescriptorsPosesAndRawMemory)
{
	const PixelType type = GetParam();
	SharedImageSet set;
	set.setName("scan");
	set.setModality(Data::LabelMap);

	// A multi-channel volume, a 2-D image and an image without memory.
	ImageDescriptor volume(type, 5, 4, 3, 2);
	volume.setSpacing({0.5, 0.25, 2.0}, true);
	volume.shift = -10.5;
	volume.scale = 0.125;
	ImageDescriptor slice(type, 7, 1, 1, 1);
	slice.setSpacing({3, 3, 1}, false);
	// The descriptor promises 64 x 64 x 64 pixels, but the image made from it below holds none. It
	// must come back with its size and scale and still without memory.
	ImageDescriptor memoryless(type, 64, 64, 64, 1);
	memoryless.scale = 4;

	auto first = std::make_shared<SharedImage>(volume);
	auto second = std::make_shared<SharedImage>(slice);
	auto third = std::make_shared<SharedImage>(memoryless, false);
	ASSERT_TRUE(first->hasMem() && second->hasMem());
	ASSERT_FALSE(third->hasMem());
	// Byte patterns that make every bit pattern of the element type appear, NaNs included.
	for (MemImage* mem : {first->mem(), second->mem()})
	{
		// Since 37 is odd, the pattern repeats only after 256 bytes, so shifted or swapped bytes
		// are noticed. Leaving the type's number aside, byte 7 is 7 * 37 + 11 = 270, stored as 14.
		auto* bytes = static_cast<unsigned char*>(mem->data());
		for (std::int64_t i = 0; i < mem->byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(i * 37 + 11 + static_cast<int>(type));
	}
	first->setMatrixToWorld(somePose(0.7, {1, 2, 3}));
	second->setMatrixToWorld(somePose(-0.2, {-4, 0, 8}));
	third->setMatrixToWorld(somePose(1.1, {0, 5, 0}));
	set.add(first);
	set.add(second);
	set.add(third);

	auto loaded = reloadSingle<SharedImageSet>(set);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->name(), "scan");
	EXPECT_EQ(loaded->modality(), Data::LabelMap);
	EXPECT_EQ(loaded->kind(), set.kind());
	ASSERT_EQ(loaded->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const SharedImage* original = set.get(i);
		const SharedImage* copy = loaded->get(i);
		EXPECT_TRUE(copy->descriptor() == original->descriptor()) << i;
		// Shift, scale, spacing and the metric flag are compared one by one, so the test does not
		// depend on what the descriptor's operator== takes in.
		EXPECT_EQ(copy->descriptor().shift, original->descriptor().shift) << i;
		EXPECT_EQ(copy->descriptor().scale, original->descriptor().scale) << i;
		EXPECT_EQ(copy->descriptor().spacing, original->descriptor().spacing) << i;
		EXPECT_EQ(copy->descriptor().isMetric, original->descriptor().isMetric) << i;
		EXPECT_EQ(copy->matrixToWorld(), original->matrixToWorld()) << i;
		ASSERT_EQ(copy->hasMem(), original->hasMem()) << i;
		// An image without memory has no bytes to compare; that both lack it was asserted just
		// before.
		if (original->hasMem())
		{
			ASSERT_EQ(copy->mem()->byteSize(), original->mem()->byteSize());
			EXPECT_EQ(std::memcmp(copy->mem()->data(), original->mem()->data(), static_cast<std::size_t>(original->mem()->byteSize())), 0) << i;
		}
	}
	EXPECT_EQ(loaded->matrix(), set.matrix());
}

// Test names must be unique within a suite, so each is built from the number of its pixel type.
INSTANTIATE_TEST_SUITE_P(EveryPixelType, ImageSetRoundTrip,
						 ::testing::Values(PixelByte, PixelUByte, PixelShort, PixelUShort, PixelInt, PixelUInt, PixelFloat, PixelDouble,
										   PixelHalfFloat),
						 [](const auto& info) { return "Type" + std::to_string(static_cast<int>(info.param)); });

TEST(HostFilePlugins, EmptyImageSetKeepsItsMatrix)
{
	SharedImageSet set;
	const Eigen::Matrix4d pose = somePose(0.4, {7, 8, 9});
	// With no image to carry a pose, the matrix has to be stored for the set itself.
	set.setMatrix(pose);
	auto loaded = reloadSingle<SharedImageSet>(set);
	ASSERT_TRUE(loaded);
	EXPECT_TRUE(loaded->empty());
	EXPECT_EQ(loaded->matrix(), pose);
}

namespace {

// A label map of two boxes and a field over it whose floats use every bit: values of all
// magnitudes, subnormal ones and a negative zero among them.
std::unique_ptr<SharedImageSet> warpedLabels()
{
	ImageDescriptor d(PixelUByte, 12, 10, 8);
	d.setSpacing({1.0, 1.0, 1.5}, true);
	auto image = std::make_shared<SharedImage>(d);
	// The factor 1 / 1.5 cancels the scaling in somePose, which leaves a rotation and a
	// translation.
	image->setMatrixToWorld(somePose(0.3, {2, -1, 4}) * Eigen::Affine3d(Eigen::Scaling(1.0 / 1.5)).matrix());
	// The boxes share y 3 to 9 and z 2 to 5; label 1 fills x 3 to 5 and label 2 fills x 6 to 8.
	// The rest is background, 0.
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 12; ++x)
				image->mem()->setElement(d.index(x, y, z), (x > 2 && x < 9 && y > 2 && z > 1 && z < 6) ? (x < 6 ? 1 : 2) : 0);
	auto set = std::make_unique<SharedImageSet>(image);
	set->setModality(Data::LabelMap);
	set->setName("labels");

	// The field has a size, spacing and pose that all differ from the image's, so mixing up the
	// two grids would show.
	ImageDescriptor grid(PixelFloat, 9, 8, 7, 3);
	grid.setSpacing({2.0, 2.25, 2.5}, true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	field->displacementField().setMatrixToWorld(somePose(-0.4, {1.5, 0.5, 3.0}));
	auto* u = static_cast<float*>(field->displacementField().mem()->data());
	for (std::int64_t i = 0; i < grid.numberOfElements(); ++i)
		u[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)) * 1.9) + static_cast<float>(i % 7) * 1e-7f;
	u[0] = -0.0f;
	u[1] = std::numeric_limits<float>::denorm_min();
	// Lies below the smallest normal float, about 1.18e-38, so it turns to 0 wherever subnormal
	// numbers are flushed.
	u[2] = 3.0e-39f;
	field->displacementField().setDirtyMem();
	set->setDeformation(field);
	return set;
}

}

// A warped set keeps its displacement field in the data file: grid, placement and every float
// bit for bit, beside the images and masks; written to NIfTI after the round trip it gives the
// file written before it.
TEST(HostFilePlugins, ImageSetKeepsItsDisplacementFieldExactly)
{
	const auto set = warpedLabels();
	// The order matters: both rounds use the same set, and the mask added in the second is not
	// taken off again.
	for (bool masked : {false, true})
	{
		SCOPED_TRACE(masked ? "with a mask" : "without a mask");
		if (masked)
			set->setMask(std::make_shared<ExplicitIntensityMask>(*set->get(0), set->get(0)->clone()), 0);
		auto loaded = reloadSingle<SharedImageSet>(*set);
		ASSERT_TRUE(loaded);
		// Checks both directions: a mask is kept, and none appears where there was none.
		EXPECT_EQ(static_cast<bool>(loaded->mask(0)), masked);
		const auto original = std::dynamic_pointer_cast<GlDenseDeformation>(set->deformation());
		const auto field = std::dynamic_pointer_cast<GlDenseDeformation>(loaded->deformation());
		ASSERT_TRUE(field);
		ASSERT_TRUE(field->hasField());
		const SharedImage& a = original->displacementField();
		const SharedImage& b = field->displacementField();
		EXPECT_TRUE(b.descriptor() == a.descriptor());
		EXPECT_EQ(b.descriptor().spacing, a.descriptor().spacing);
		EXPECT_EQ(b.matrixToWorld(), a.matrixToWorld());
		ASSERT_EQ(b.mem()->byteSize(), a.mem()->byteSize());
		EXPECT_EQ(std::memcmp(b.mem()->data(), a.mem()->data(), static_cast<std::size_t>(a.mem()->byteSize())), 0);
		// The byte comparison only shows that both fields agree; this shows that the negative zero
		// was still there to be compared.
		EXPECT_TRUE(std::signbit(static_cast<const float*>(b.mem()->data())[0]));

		Filesystem::TemporaryDirectory folder;
		const std::string direct = (folder.path() / "direct.nii").string(), reloaded = (folder.path() / "reloaded.nii").string();
		for (const auto& [source, path] : {std::pair{set.get(), direct}, std::pair{loaded.get(), reloaded}})
		{
			NiftiIoAlgorithm writer(source);
			writer.setLocation(path);
			writer.compute();
			ASSERT_EQ(writer.status(), Algorithm::Success);
		}
		const std::string bytes = TestSupport::fileBytes(direct);
		// A single-file NIfTI-1 image has its data from byte 352, and the labels take 12 * 10 * 8
		// = 960 bytes, so at least 1312 bytes are expected.
		EXPECT_GT(bytes.size(), 352u + 12 * 10 * 8 - 1);
		// EXPECT_TRUE keeps a failure from printing both binary files into the test log.
		EXPECT_TRUE(bytes == TestSupport::fileBytes(reloaded));
	}
}

// What a data file cannot store whole is refused, not stored without its deformation; a field
// that holds no values displaces nothing and is stored as no field.
TEST(HostFilePlugins, ImageSetDeformationsADataFileCannotHoldAreRefused)
{
	// Computes its displacement by formula, for example (-0.02, 0.01, 0) at (1, 2, 0), and so has
	// no grid of values to store.
	class Swirl : public Deformation
	{
	public:
		Eigen::Vector3d displacement(const Eigen::Vector3d& p) const override { return Eigen::Vector3d(-p.y(), p.x(), 0.0) * 0.01; }
	};
	auto set = warpedLabels();
	set->setDeformation(std::make_shared<Swirl>());
	{
		Log::CaptureSink sink;
		std::vector<char> bytes;
		TalvenorFile writer(bytes);
		EXPECT_FALSE(writer.save(DataList{set.get()}));
		// A refused save must leave no partial output behind.
		EXPECT_TRUE(bytes.empty());
		bool named = false;
		for (const auto& entry : sink.entries())
			named = named || (entry.level == Log::Error && entry.message == "Cannot store an image set: its deformation is not a dense displacement field, the only kind a data file stores");
		EXPECT_TRUE(named);
	}

	auto empty = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, 2, 2, 2, 3));
	// Takes the values away but leaves the deformation object, so the set still has a non-null
	// deformation when it is saved.
	empty->displacementField().setMem(nullptr);
	set->setDeformation(empty);
	auto loaded = reloadSingle<SharedImageSet>(*set);
	ASSERT_TRUE(loaded);
	// The loaded set has no deformation object at all, not one with an empty field.
	EXPECT_FALSE(loaded->deformation());
}

