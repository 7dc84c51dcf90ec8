/*
 * Exercises a structure that owns keyed stores of geometry, images and deformations, all tied to
 * one frame, its matrix to world. A synchronized entry has a world value and a local value with
 * world = frame * local; the tests change the frame, or copy, clone, clear and destroy the
 * structure, and check what happens to both sides. Small hand-made contents keep the expected
 * numbers exact where possible. A listener turns signals into a text log, so their order is
 * compared along with their number. Deformations are compared by where they send points.
 */
#include "model/AnatomicalStructure.h"

#include "model/AnatomicalStructureDeformation.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"
#include "model/TransformHelpers.h"
#include "tests/model/ModelTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ModelTest;
using AnatomyPlugin::ContentType;

namespace {

// The smallest concrete structure: one parameter, a fixed identifier.
class TestStructure : public AnatomicalStructure
{
public:
	explicit TestStructure(bool is2D = false)
		: AnatomicalStructure(is2D)
	{
	}
	// The signature takes a non-const source, so a const structure cannot be copied this way.
	// Neither this constructor nor the next passes the parameter on, so it starts from its default
	// in the new object.
	TestStructure(TestStructure& other)
		: AnatomicalStructure(other)
	{
	}
	TestStructure(TestStructure&& other)
		: AnatomicalStructure(std::move(other))
	{
	}

	std::string identifier() const override { return "Test.Structure"; }
	std::string serializationID() const override { return "test.TestStructure"; }
	// Supplies an object of the concrete type to code that knows only the base class. The new
	// object is empty and not 2-D, whatever this one's flag says.
	std::unique_ptr<AnatomicalStructure> construct() const override { return std::make_unique<TestStructure>(); }

	// Passing this ties the parameter to the structure, which is how configuration and clearing
	// reach it. The default 3 is the value expected after a clear or a copy.
	Parameter<int> level{"level", 3, this};
};

// Two faces over the corners of a tetrahedron with edges of 1, 2 and 3 along x, y and z. The
// unequal lengths make a swapped axis visible: before the matrix the box is (0,0,0) to (1,2,3).
// Vertices stay local to the mesh; the matrix places them in the world.
std::unique_ptr<Mesh> makeMesh(const Eigen::Matrix4d& matrix = Eigen::Matrix4d::Identity())
{
	auto mesh = std::make_unique<Mesh>();
	for (const Eigen::Vector3d& v : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, 0, 3)})
		mesh->addVertex(v);
	mesh->addFace({0, 1, 2});
	mesh->addFace({0, 1, 3});
	mesh->setMatrixToWorld(matrix);
	return mesh;
}

// The matrix is put on the image before the set is built around it, and the set then reports it as
// its own pose.
std::unique_ptr<SharedImageSet> makeImageSet(const Eigen::Vector3i& dimensions, const Eigen::Matrix4d& matrix = Eigen::Matrix4d::Identity())
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, dimensions), true);
	image->setMatrixToWorld(matrix);
	return std::make_unique<SharedImageSet>(image);
}

// Records the keypoint store's signals and the structure's frame signal.
struct Listener : SignalReceiver
{
	// Logs only what happens after construction, so tests fill the structure first and create the
	// listener just before the step they examine. The handlers capture this, so they keep writing
	// to this very object.
	explicit Listener(AnatomicalStructure& s)
	{
		s.keypoints().signalEntryAdded.connect(this, [this](const std::string& key, KeyValueStore<Eigen::Vector3d>::Entry& e) { log.push_back("added " + key + " " + text(e.value())); });
		s.keypoints().signalEntryRemoved.connect(this, [this](const std::string& key, const Eigen::Vector3d& v) { log.push_back("removed " + key + " " + text(v)); });
		s.keypoints().signalEntryChanged.connect(this, [this](const std::string& key, const Eigen::Vector3d& v, KeyValueStore<Eigen::Vector3d>::Entry&) { log.push_back("changed " + key + " " + text(v)); });
		// No expected log holds this line: meshes that move with the structure are not announced
		// by their store, and a store that began to do so would fail the log comparisons.
		s.meshes().signalEntryChanged.connect(this, [this](const std::string& key, Mesh&, KeyValueStore<std::unique_ptr<Mesh>>::Entry&) { log.push_back("mesh changed " + key); });
		s.signalMatrixChanged.connect(this, [this] { log.push_back("frame"); });
	}
	// One list for all signals, so the order between store signals and the frame signal is part of
	// every comparison.
	Strings log;
};

// Covers the different shapes a deformation can take: an overall mapping, a mesh entry with
// displacements, a graph entry without and a keypoint pair. The count must match the vertices of
// the mesh it is applied to, which is 4 for the mesh built above.
AnatomicalStructureDeformation sampleMeshAndGraphDeformation(std::size_t vertices)
{
	AnatomicalStructureDeformation d(ScaledIso3(Eigen::Vector3d(1, 2, 3), rotationAbout({0, 0, 1}, 0.3), Eigen::Vector3d(0.5, 0, -0.5), 1.2));
	std::vector<Eigen::Vector3d> displacements;
	// Each vertex gets its own displacement, such as (0.3, -0.05, 0.2) for vertex 3, so mixed-up
	// indices would show.
	for (std::size_t i = 0; i < vertices; ++i)
		displacements.emplace_back(0.1 * double(i), -0.05, 0.2);
	d.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(Eigen::Vector3d(0, 1, 0), rotationAbout({1, 0, 0}, -0.5), Eigen::Vector3d(1, 0, 0), 0.9), displacements));
	ScaledIso3 shift(std::nullopt);
	shift.translation = {0, 0, 2};
	// The displacements stay empty here, so moving and comparing also meet an entry that is a
	// mapping alone.
	d.graphDeformations.insert_or_assign("graph", AnatomicalStructurePointwiseDeformation(shift, std::nullopt));
	d.keypointDeformations.insert_or_assign("a", std::make_pair(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0.5, 0)));
	return d;
}

void expectSameMeshAndGraphDeformation(const AnatomicalStructureDeformation& a, const AnatomicalStructureDeformation& b, double tolerance)
{
	// Two mappings can have different members and still be the same, for instance with another
	// centre and a translation that makes up for it. Comparing the images of probe points accepts
	// such pairs. The test is "less or equal", so a tolerance of 0.0 asks for exact agreement.
	const auto sameMapping = [&](const ScaledIso3& x, const ScaledIso3& y) {
		for (const Eigen::Vector3d& p : probes)
			EXPECT_LE(((x * p) - (y * p)).norm(), tolerance);
	};
	sameMapping(a.linearPart, b.linearPart);
	// Equal sizes together with the lookups below prove equal key sets, since at() throws for a
	// key that is absent on the other side.
	ASSERT_EQ(a.meshDeformations.size(), b.meshDeformations.size());
	ASSERT_EQ(a.graphDeformations.size(), b.graphDeformations.size());
	for (const auto* maps : {&a.meshDeformations, &a.graphDeformations})
		for (const auto& [key, pa] : *maps)
		{
			// The loop runs over the maps of the first deformation only; comparing addresses finds
			// the matching map of the second.
			const auto& other = maps == &a.meshDeformations ? b.meshDeformations : b.graphDeformations;
			const auto& pb = other.at(key);
			sameMapping(pa.linearPart, pb.linearPart);
			// Stops before the dereference below, which needs displacements on both sides.
			ASSERT_EQ(pa.displacements.has_value(), pb.displacements.has_value());
			if (pa.displacements)
			{
				for (std::size_t i = 0; i < pa.displacements->size(); ++i)
					EXPECT_LE(((*pa.displacements)[i] - (*pb.displacements)[i]).norm(), tolerance);
			}
		}
	ASSERT_EQ(a.keypointDeformations.size(), b.keypointDeformations.size());
	for (const auto& [key, pair] : a.keypointDeformations)
	{
		EXPECT_LE((pair.first - b.keypointDeformations.at(key).first).norm(), tolerance);
		EXPECT_LE((pair.second - b.keypointDeformations.at(key).second).norm(), tolerance);
	}
}

// World positions of the mesh stored under "mesh" after the structure's deformation "D".
std::vector<Eigen::Vector3d> deformedMesh(const AnatomicalStructure& s)
{
	const Mesh& mesh = *s.meshes()["mesh"].value();
	const AnatomicalStructureDeformation& d = s.deformations()["D"].value();
	// The deformation is written into a copy, so the stored mesh stays as it was and the function
	// can be called again after the structure has moved.
	Mesh target(mesh);
	EXPECT_TRUE(applyDeformation(mesh, d.linearPart, d.meshDeformations.at("mesh"), target));
	std::vector<Eigen::Vector3d> result;
	// Vertices are local to the mesh, so the target's own matrix is needed to get world positions.
	// Comparing vertices alone would miss a change that went into the matrix.
	for (int i = 0; i < target.numberOfVertices(); ++i)
		result.push_back(affine(target.matrixToWorld(), target.vertex(i)));
	return result;
}

}

TEST(AnatomicalStructure, FreshStructure)
{
	TestStructure s;
	EXPECT_EQ(s.matrixToWorld(), Eigen::Matrix4d::Identity());
	EXPECT_TRUE(s.empty());
	EXPECT_TRUE(s.attributes().empty());
	EXPECT_EQ(s.describe(), "Unnamed Anatomical Structure");
	EXPECT_FALSE(s.is2D());
	EXPECT_TRUE(TestStructure(true).is2D());
	// The stores hold the address of the structure's matrix and not a copy, so they see a new
	// frame without being told.
	for (const auto* frame : {s.keypoints().ownerFrame(), s.planes().ownerFrame(), s.meshes().ownerFrame(), s.deformations().ownerFrame()})
		EXPECT_EQ(frame, &s.matrixToWorld());

	// An empty entry counts as content.
	s.images()["I"];
	EXPECT_FALSE(s.empty());
}

TEST(AnatomicalStructure, SetMatrixToWorldWithAndWithoutContent)
{
	struct Case
	{
		bool moveContents;
		Eigen::Vector3d world;
		Eigen::Vector3d local;
		Eigen::Matrix4d meshWorld;
		Eigen::Matrix4d meshLocal;
		Strings log;
	};
	const Eigen::Matrix4d meshPose = translation({0, 1, 0});
	// The frame moves from the identity to z = 5. With the content moving, local values stay and
	// world values follow: K goes from (1,0,0) to (1,0,5). Without it, world values stay and local
	// ones absorb the inverse: K becomes (1,0,-5) locally.
	const std::vector<Case> cases = {
		{true, {1, 0, 5}, {1, 0, 0}, translation({0, 1, 5}), meshPose, {"changed K (1,0,5)", "frame"}},
		{false, {1, 0, 0}, {1, 0, -5}, meshPose, translation({0, 1, -5}), {"frame"}},
	};
	for (const Case& c : cases)
	{
		TestStructure s;
		s.keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
		s.meshes().set("M", makeMesh(meshPose));
		int meshMoves = 0;
		// Connected to the mesh itself, because the mesh announces its own move while its store
		// stays silent. When the content is left in place the mesh must not be touched at all, so
		// the count is 0.
		s.meshes()["M"].value()->signalMatrixToWorldChanged.connect([&](const Data*) { ++meshMoves; });
		Listener listener(s);

		s.setMatrixToWorld(translation({0, 0, 5}), c.moveContents);
		EXPECT_EQ(s.matrixToWorld(), translation({0, 0, 5}));
		EXPECT_EQ(s.keypoints()["K"].value(), c.world) << c.moveContents;
		EXPECT_EQ(s.keypoints()["K"].local(), c.local) << c.moveContents;
		EXPECT_EQ(s.meshes()["M"].value()->matrixToWorld(), c.meshWorld) << c.moveContents;
		EXPECT_EQ(s.meshes()["M"].local(), c.meshLocal) << c.moveContents;
		EXPECT_EQ(meshMoves, c.moveContents ? 1 : 0);
		EXPECT_EQ(listener.log, c.log) << c.moveContents;
	}
}

TEST(AnatomicalStructure, SettingTheSameFrameAgainRunsEveryStep)
{
	TestStructure s;
	s.keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
	Listener listener(s);
	// An unchanged frame is no shortcut. The first call announces K with its old value and then
	// the frame; the second, which leaves the content alone, announces the frame only.
	s.setMatrixToWorld(Eigen::Matrix4d::Identity(), true);
	s.setMatrixToWorld(Eigen::Matrix4d::Identity(), false);
	EXPECT_EQ(listener.log, (Strings{"changed K (1,0,0)", "frame", "frame"}));
}

TEST(AnatomicalStructure, UnsynchronizedEntriesStayWhereTheyAre)
{
	for (const bool moveContents : {true, false})
	{
		TestStructure s;
		// Starting at z = 1 makes world and local values differ, (1,0,1) and (1,0,0) for K, so the
		// checks can tell which of the two was kept.
		s.setMatrixToWorld(translation({0, 0, 1}), true);
		s.keypoints()["K"] = Eigen::Vector3d(1, 0, 1);
		s.meshes().set("M", makeMesh(translation({0, 0, 1})));
		// Switching synchronization off freezes both values. After the next frame change they no
		// longer satisfy world = frame * local, and that is the expected result. The listener is
		// created later, so these edits stay out of its log.
		s.keypoints()["K"].modify([](Properties& p) { p.setParam("synchronization", false); });
		s.meshes()["M"].modify([](Properties& p) { p.setParam("synchronization", false); });
		Listener listener(s);

		s.setMatrixToWorld(similarity({0, 1, 0}, 0.5, 1.0, {3, 0, 0}), moveContents);
		EXPECT_EQ(s.keypoints()["K"].value(), Eigen::Vector3d(1, 0, 1));
		EXPECT_EQ(s.keypoints()["K"].local(), Eigen::Vector3d(1, 0, 0));
		EXPECT_EQ(s.meshes()["M"].value()->matrixToWorld(), translation({0, 0, 1}));
		EXPECT_EQ(s.meshes()["M"].local(), Eigen::Matrix4d::Identity());
		// Keypoints are still announced when the content moves.
		EXPECT_EQ(listener.log, moveContents ? (Strings{"changed K (1,0,1)", "frame"}) : (Strings{"frame"}));
	}
}

TEST(AnatomicalStructure, RefusesFramesWithoutInverse)
{
	Log::CaptureSink capture;
	TestStructure s;
	s.keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
	Listener listener(s);
	// Each of the three frames breaks a different condition: a zero y scale has no inverse, a NaN
	// in the translation is not finite although the 3x3 part looks normal, and a last row of (0.5,
	// 0, 0, 1) is invertible but not affine.
	Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
	flat(1, 1) = 0.0;
	Eigen::Matrix4d notFinite = Eigen::Matrix4d::Identity();
	notFinite(0, 3) = std::numeric_limits<double>::quiet_NaN();
	Eigen::Matrix4d projective = Eigen::Matrix4d::Identity();
	projective(3, 0) = 0.5;
	for (const Eigen::Matrix4d& frame : {flat, notFinite, projective})
		for (const bool moveContents : {true, false})
			s.setMatrixToWorld(frame, moveContents);
	// A refusal comes before any change: the matrix, the local values and the signals all show
	// nothing of the attempts.
	EXPECT_EQ(s.matrixToWorld(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(s.keypoints()["K"].local(), Eigen::Vector3d(1, 0, 0));
	EXPECT_TRUE(listener.log.empty());
	// Three frames with two flags each make six calls, and each call logs one message.
	EXPECT_EQ(capture.count(4), 6);
	EXPECT_TRUE(capture.contains(4, "AnatomyPlugin.AnatomicalStructure", "Refusing a frame that is not finite, not affine (last row 0, 0, 0, 1) or has no inverse"));
}

TEST(AnatomicalStructure, BoundsOfSelectedContent)
{
	TestStructure s;
	// Every kind of content lies in a place of its own, so a box that took in a kind not asked for
	// would be visibly too large.
	s.meshes().set("M", makeMesh(translation({10, 0, 0})));
	s.keypoints()["K"] = Eigen::Vector3d(-1, -1, -1);
	// An entry without a value adds no point; the keypoint box below is still the single point K.
	s.keypoints()["Empty"];
	s.planes()["P"] = Eigen::Vector4d(0, 0, 1, -100);
	s.pointClouds().set("C", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{0, 0, 20}}));
	auto graph = std::make_unique<Graph>();
	graph->addNode(Eigen::Vector3d(0, -30, 0));
	// The node is local to the graph, so its world position is (0,-30,1), which is what the box
	// must contain.
	graph->setMatrixToWorld(translation({0, 0, 1}));
	s.graphs().set("G", std::move(graph));
	s.splines().set("S", std::make_unique<Spline>(Spline::Points{{40, 0, 0}}));
	const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();

	EXPECT_TRUE(s.bounds(I, {}).isEmpty());
	// Planes have no finite extent and deformations no points of their own, so selecting them
	// gives the same empty box as selecting nothing.
	EXPECT_TRUE(s.bounds(I, {ContentType::Planes, ContentType::Deformations, ContentType::Final}).isEmpty());

	const Geometry::AlignedBox meshes = s.bounds(I, {ContentType::Meshes});
	EXPECT_EQ(meshes, Geometry::AlignedBox({10, 0, 0}, {11, 2, 3}));
	// Naming a kind twice changes nothing.
	EXPECT_EQ(s.bounds(I, {ContentType::Meshes, ContentType::Meshes}), meshes);

	struct Case
	{
		ContentType type;
		Geometry::AlignedBox box;
	};
	const std::vector<Case> cases = {
		{ContentType::Keypoints, {{-1, -1, -1}, {-1, -1, -1}}},
		{ContentType::PointClouds, {{0, 0, 20}, {0, 0, 20}}},
		{ContentType::Graphs, {{0, -30, 1}, {0, -30, 1}}},
		{ContentType::Splines, {{40, 0, 0}, {40, 0, 0}}},
	};
	for (const Case& c : cases)
		EXPECT_EQ(s.bounds(I, {c.type}), c.box) << c.type;

	// In another frame every point is mapped by its inverse.
	const Eigen::Matrix4d frame = similarity({0, 0, 1}, M_PI / 2, 2.0, {0, 0, 5});
	const Geometry::AlignedBox inFrame = s.bounds(frame, {ContentType::Keypoints, ContentType::Splines});
	Geometry::AlignedBox expected;
	expected.addPoint(affine(frame.inverse(), {-1, -1, -1}));
	expected.addPoint(affine(frame.inverse(), {40, 0, 0}));
	// A tolerance is needed because the inverse is computed and a quarter turn built from M_PI is
	// not exact in floating point.
	EXPECT_LT((inFrame.min() - expected.min()).norm(), 1e-12);
	EXPECT_LT((inFrame.max() - expected.max()).norm(), 1e-12);
}

TEST(AnatomicalStructure, ImageBoundsStayInTheRequestedFrame)
{
	TestStructure s;
	// A 2-D image of extent (10, 20, 1): corners (+-5, +-10, 0).
	s.images().set("I", makeImageSet({10, 20, 1}));
	const Geometry::AlignedBox box = s.bounds(Eigen::Matrix4d::Identity(), {ContentType::Images});
	EXPECT_EQ(box, Geometry::AlignedBox({-5, -10, 0}, {5, 10, 0}));

	// In a distant frame the box holds the image's corners only, not its world box.
	const Geometry::AlignedBox far = s.bounds(translation({100, 0, 0}), {ContentType::Images});
	// Mapping by the inverse subtracts 100 from x, so -5 and 5 become -105 and -95.
	EXPECT_EQ(far, Geometry::AlignedBox({-105, -10, 0}, {-95, 10, 0}));

	TestStructure volume;
	// Half the size is (1,2,3) around the centre (1,1,1), which gives the corners (0,-1,-2) and
	// (2,3,4). With more than one slice the depth counts too.
	volume.images().set("V", makeImageSet({2, 4, 6}, translation({1, 1, 1})));
	EXPECT_EQ(volume.bounds(Eigen::Matrix4d::Identity(), {ContentType::Images}), Geometry::AlignedBox({0, -1, -2}, {2, 3, 4}));
}

TEST(AnatomicalStructure, ConfigurationWritesAndReadsBothBlocks)
{
	TestStructure s;
	Properties empty;
	// Both blocks are written even when there is nothing to store, so a reader can rely on finding
	// them.
	s.configuration(&empty);
	ASSERT_NE(empty.subProperties("attributes"), nullptr);
	ASSERT_NE(empty.subProperties("parameters"), nullptr);
	EXPECT_TRUE(empty.subProperties("attributes")->empty());

	s.attributes().setParam("hidden", true);
	s.level = 7;
	Properties written;
	s.configuration(&written);

	TestStructure read;
	read.attributes().setParam("kept", 1);
	Properties neither;
	// The value sits at the top level instead of inside the parameters block, so reading ignores
	// it and the parameter keeps its default. A null source is accepted and changes nothing
	// either.
	neither.setParam("level", 9);
	read.configure(&neither);
	read.configure(nullptr);
	EXPECT_EQ(read.level.value(), 3);
	EXPECT_EQ(read.attributes().paramNames(), (Strings{"kept"}));

	// Attributes are merged: the one that was read joins the one already there instead of
	// replacing the whole set.
	read.configure(&written);
	EXPECT_EQ(read.level.value(), 7);
	EXPECT_EQ(read.attributes().param<bool>("hidden"), true);
	EXPECT_EQ(read.attributes().param<int>("kept"), 1);
}

TEST(AnatomicalStructure, ClearEmptiesStoresAttributesAndParameters)
{
	TestStructure s;
	s.setMatrixToWorld(translation({1, 2, 3}), true);
	s.keypoints()["A"] = Eigen::Vector3d(1, 0, 0);
	s.keypoints()["B"] = Eigen::Vector3d(2, 0, 0);
	s.meshes().set("M", makeMesh());
	s.attributes().setParam("hidden", true);
	s.level = 8;
	int meshRemovals = 0;
	// The listener does not record mesh removals, so they are counted separately.
	s.meshes().signalEntryRemoved.connect([&](const std::string&, Mesh&) { ++meshRemovals; });
	Listener listener(s);

	s.clear();
	// The removal signals carry world values: A is reported as (1,0,0), while its local value
	// under this frame would be (0,-2,-3). No frame entry appears, because clearing leaves the
	// frame in place.
	EXPECT_EQ(listener.log, (Strings{"removed A (1,0,0)", "removed B (2,0,0)"}));
	EXPECT_EQ(meshRemovals, 1);
	EXPECT_TRUE(s.empty());
	EXPECT_TRUE(s.attributes().empty());
	EXPECT_EQ(s.level.value(), 3);
	EXPECT_EQ(s.matrixToWorld(), translation({1, 2, 3}));
}

TEST(AnatomicalStructure, CopyAndMoveConstructorsCopyTheContentOnly)
{
	TestStructure source(true);
	source.setMatrixToWorld(translation({0, 0, 5}), true);
	source.keypoints()["K"] = Eigen::Vector3d(1, 2, 3);
	source.meshes().set("M", makeMesh(translation({0, 0, 5})));
	source.images().set("I", makeImageSet({4, 4, 1}));
	source.attributes().setParam("hidden", true);
	source.level = 5;
	Listener listener(source);

	TestStructure copy(source);
	// The move constructor copies as well, so the source is still complete afterwards and the
	// checks below may read it.
	TestStructure moved(std::move(source));
	for (TestStructure* s : {&copy, &moved})
	{
		// The new structures start at the identity and keep the world values, so their local
		// values equal the world ones. K becomes (1,2,3) locally, against (1,2,-2) in the source,
		// whose frame lies at z = 5.
		EXPECT_EQ(s->matrixToWorld(), Eigen::Matrix4d::Identity());
		EXPECT_TRUE(s->is2D());
		EXPECT_TRUE(s->attributes().empty());
		EXPECT_EQ(s->level.value(), 3);
		EXPECT_EQ(s->keypoints()["K"].value(), Eigen::Vector3d(1, 2, 3));
		EXPECT_EQ(s->keypoints()["K"].local(), Eigen::Vector3d(1, 2, 3));
		EXPECT_EQ(s->meshes()["M"].value()->matrixToWorld(), translation({0, 0, 5}));
		EXPECT_EQ(s->meshes()["M"].local(), translation({0, 0, 5}));
		// Meshes are duplicated, so each structure owns its own.
		EXPECT_NE(s->meshes()["M"].value().get(), source.meshes()["M"].value().get());
		// Image sets copied without a cloner share their images.
		EXPECT_EQ(s->images()["I"].value()->images()[0], source.images()["I"].value()->images()[0]);
		// Connections belong to the source object; a listener has to connect to a copy itself.
		EXPECT_FALSE(s->signalMatrixChanged.isConnectedTo(&listener));
	}
	EXPECT_TRUE(listener.log.empty());
	EXPECT_EQ(source.keypoints()["K"].local(), Eigen::Vector3d(1, 2, -2));
	EXPECT_EQ(source.attributes().param<bool>("hidden"), true);
	EXPECT_EQ(source.level.value(), 5);
}

TEST(AnatomicalStructure, CloneImplIsADeepCopy)
{
	const Eigen::Matrix4d frame = similarity({1, 1, 0}, 0.7, 1.0, {3, -2, 1});
	TestStructure source;
	// The structure is still empty, so the flag makes no difference here.
	source.setMatrixToWorld(frame, false);
	source.keypoints()["K"] = Eigen::Vector3d(1, 2, 3);
	source.planes()["P"] = Eigen::Vector4d(0, 0, 1, -2);
	source.splines().set("S", std::make_unique<Spline>(Spline::Points{{1, 1, 1}, {2, 2, 2}}));
	source.meshes().set("M", makeMesh(translation({0, 4, 0})));
	source.pointClouds().set("C", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 0, 0}}));
	source.graphs().set("G", std::make_unique<Graph>());
	source.images().set("I", makeImageSet({4, 4, 1}, translation({7, 0, 0})));
	source.deformations()["D"] = sampleMeshAndGraphDeformation(4);
	source.keypoints()["K"].modify([](Properties& p) { p.setParam("hidden", true); });
	source.attributes().setParam("label", 12);

	// Unlike the copy constructors, a clone also takes over the frame and the attributes, both of
	// the structure and of its entries.
	const std::unique_ptr<AnatomicalStructure> clone = source.cloneImpl();
	ASSERT_NE(clone, nullptr);
	// The clone is returned as the base type, so the cast proves that the concrete type survived.
	ASSERT_NE(dynamic_cast<TestStructure*>(clone.get()), nullptr);
	EXPECT_EQ(clone->matrixToWorld(), frame);
	EXPECT_EQ(clone->attributes(), source.attributes());
	EXPECT_EQ(clone->keypoints()["K"].value(), Eigen::Vector3d(1, 2, 3));
	// The world value above must match exactly, while the local one may differ by rounding if it
	// is derived again through the inverse frame.
	EXPECT_LT((clone->keypoints()["K"].local() - source.keypoints()["K"].local()).norm(), 1e-12);
	EXPECT_EQ(clone->keypoints()["K"].attributes().param<bool>("hidden"), true);
	EXPECT_EQ(clone->planes()["P"].value(), Eigen::Vector4d(0, 0, 1, -2));
	EXPECT_EQ(clone->splines()["S"].value()->points(), source.splines()["S"].value()->points());
	EXPECT_EQ(clone->meshes()["M"].value()->matrixToWorld(), translation({0, 4, 0}));
	EXPECT_LT((clone->meshes()["M"].local() - source.meshes()["M"].local()).norm(), 1e-12);
	EXPECT_EQ(clone->pointClouds().size(), 1u);
	EXPECT_EQ(clone->graphs().size(), 1u);
	expectSameMeshAndGraphDeformation(clone->deformations()["D"].value(), source.deformations()["D"].value(), 1e-12);

	const SharedImageSet& images = *clone->images()["I"].value();
	// A clone gets images of its own, where the copy constructor would share them.
	EXPECT_NE(images.images()[0], source.images()["I"].value()->images()[0]);
	EXPECT_EQ(images.matrixToWorld(), translation({7, 0, 0}));

	// The clone owns its values: changing one leaves the source alone.
	clone->meshes()["M"].value()->setMatrixToWorld(Eigen::Matrix4d::Identity());
	EXPECT_EQ(source.meshes()["M"].value()->matrixToWorld(), translation({0, 4, 0}));
}

TEST(AnatomicalStructure, DestructionAnnouncesItselfFirst)
{
	Strings log;
	SignalReceiver receiver;
	{
		auto s = std::make_unique<TestStructure>();
		s->keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
		s->keypoints().signalEntryRemoved.connect(&receiver, [&](const std::string& key, const Eigen::Vector3d&) { log.push_back("removed " + key); });
		// reset() empties the owning pointer before it deletes the object, so the handler has to
		// read through this raw pointer.
		const AnatomicalStructure* raw = s.get();
		s->signalAboutToBeDeleted.connect(&receiver, [&log, raw] { log.push_back(fmt::format("about to be deleted, keypoints {}", raw->keypoints().size())); });
		s.reset();
	}
	// The signal arrives while the stores are still filled, so a handler can read the content one
	// last time. The stores are then destroyed without removal signals, in contrast to clear().
	EXPECT_EQ(log, (Strings{"about to be deleted, keypoints 1"}));
}

TEST(AnatomicalStructure, MovingWithContentAndBackKeepsDeformations)
{
	TestStructure s;
	s.deformations()["D"] = sampleMeshAndGraphDeformation(4);
	// Taken by value, because the stored entry changes with each move below.
	const AnatomicalStructureDeformation original = s.deformations()["D"].value();

	const Eigen::Matrix4d rotation = similarity({1, 2, 3}, 1.1, 1.0, {4, -5, 6});
	s.setMatrixToWorld(rotation, true);
	const AnatomicalStructureDeformation moved = s.deformations()["D"].value();
	s.setMatrixToWorld(rotation, true);
	// Setting the same frame twice changes nothing.
	expectSameMeshAndGraphDeformation(s.deformations()["D"].value(), moved, 0.0);

	// The way back undoes the rotation and translation numerically, so the original is reached
	// only up to rounding.
	s.setMatrixToWorld(Eigen::Matrix4d::Identity(), true);
	expectSameMeshAndGraphDeformation(s.deformations()["D"].value(), original, 1e-12);
}

TEST(AnatomicalStructure, MovedDeformationMovesItsResult)
{
	// Two routes to the same points: deform and then move, or move and then deform.
	for (const Eigen::Matrix4d& g : {similarity({1, 2, 3}, 1.1, 1.0, {4, -5, 6}), similarity({0, 1, -1}, -0.4, 1.7, {1, 0, 2})})
	{
		TestStructure s;
		// Has four vertices, one for each displacement requested on the next line.
		s.meshes().set("mesh", makeMesh(translation({0, 0, 1})));
		s.deformations()["D"] = sampleMeshAndGraphDeformation(4);
		const std::vector<Eigen::Vector3d> before = deformedMesh(s);

		// Must carry the linear parts and the displacements along with the mesh. Displacements
		// left unturned or unscaled would put the vertices off, above all for the second transform
		// with its factor of 1.7.
		s.setMatrixToWorld(g, true);
		const std::vector<Eigen::Vector3d> after = deformedMesh(s);
		ASSERT_EQ(after.size(), before.size());
		for (std::size_t i = 0; i < before.size(); ++i)
			EXPECT_LT((after[i] - affine(g, before[i])).norm(), 1e-10) << i;
	}
}

TEST(AnatomicalStructure, TransformHelpersPlaceAStructureWithItsContent)
{
	TestStructure s;
	s.keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
	const Eigen::Matrix4d frame = translation({0, 0, 2});
	// The frame is applied after the local placement, giving (1,0,2), and K moves along from
	// (1,0,0) to (2,0,2).
	TransformHelpers::localToWorld(translation({1, 0, 0}), &frame, s);
	EXPECT_EQ(s.matrixToWorld(), translation({1, 0, 2}));
	EXPECT_EQ(s.keypoints()["K"].value(), Eigen::Vector3d(2, 0, 2));
	// A null frame counts as the identity. The placement is absolute and does not add to the
	// previous one: the structure ends at (1,0,0) and K at (2,0,0).
	TransformHelpers::localToWorld(translation({1, 0, 0}), nullptr, s);
	EXPECT_EQ(s.matrixToWorld(), translation({1, 0, 0}));
	EXPECT_EQ(s.keypoints()["K"].value(), Eigen::Vector3d(2, 0, 0));
}
