/*
 * Tests DependentKeypoint, a point computed as a weighted sum of mesh vertices, point cloud points
 * and stored keypoints, plus an offset turned by the frame of the evaluated object. The evaluation
 * tests work out the expected position separately through the matrices and check that a reference
 * which cannot be resolved gives no value. Further groups cover editing the nested reference map,
 * writing it to and reading it from Properties blocks, and its use as a value in a KeyValueStore.
 * Log messages are spelled out in the tests, so rewording one in the code means changing it here
 * too.
 */
#include "collections/DependentKeypoint.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/KeyValueStore.h"
#include "model/TransformHelpers.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;
using Type = DependentKeypoint::DataType;

namespace {

const char* const dependentKeypointCategory = "AnatomyPlugin.DependentKeypoint";

// Scales first, then turns about z, then translates, so the translation itself is not scaled. With
// 90 degrees and scale 2, (1, 0, 0) goes to (0, 2, 0) plus the translation.
Eigen::Matrix4d similarityAboutZ(double angleZ, const Eigen::Vector3d& translation, double scale = 1.0)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = scale * Eigen::AngleAxisd(angleZ, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

// Vertices are given in the mesh's own coordinates and added in list order, so the point index of
// a reference is the position in this list.
std::unique_ptr<Mesh> makeMesh(const std::vector<Eigen::Vector3d>& vertices, const Eigen::Matrix4d& toWorld = Eigen::Matrix4d::Identity())
{
	auto mesh = std::make_unique<Mesh>();
	for (const Eigen::Vector3d& v : vertices)
		mesh->addVertex(v);
	mesh->setMatrixToWorld(toWorld);
	return mesh;
}

// The ASSERT leaves this helper alone, not the calling test: a missing value is recorded and not
// dereferenced, and the caller goes on with its next check.
void expectNear(const std::optional<Eigen::Vector3d>& actual, const Eigen::Vector3d& expected)
{
	ASSERT_TRUE(actual.has_value());
	// isApprox scales its tolerance by the length of the vectors, so it is of no use when the
	// expected point is the origin; the absolute distance covers that case.
	EXPECT_TRUE(actual->isApprox(expected, 1e-12) || (*actual - expected).norm() < 1e-12)
		<< "got (" << actual->transpose() << "), expected (" << expected.transpose() << ")";
}

// A structure "A" whose frame turns by 90 degrees about z, scales by 2 and translates; its mesh
// "M" has its own world matrix, so vertex positions pass through it.
class DependentKeypointEvaluation : public ::testing::Test
{
protected:
	void SetUp() override
	{
		structure.setMatrixToWorld(frame, false);
		structure.meshes().set("M", makeMesh({{0, 0, 0}, {2, 0, 0}, {0, 4, 0}}, meshMatrix));
	}

	// Works out the expected position without the evaluation code: the vertex goes through the
	// mesh's matrix but not through the structure's frame. Vertex 1, stored as (2, 0, 0), ends at
	// (3, 1, 1).
	Eigen::Vector3d meshVertex(int i) const
	{
		const Eigen::Vector3d local = structure.meshes()["M"].value()->vertex(i);
		return (meshMatrix * local.homogeneous()).head<3>();
	}

	// Holds the rotation together with the scale of 2 but no translation, which is how an offset
	// is expected to be mapped: (1, 0, 0) becomes (0, 2, 0).
	Eigen::Matrix3d linear() const { return frame.topLeftCorner<3, 3>(); }

	const Eigen::Matrix4d frame = similarityAboutZ(M_PI / 2, {10, 20, 30}, 2.0);
	// Differs from the frame, so using one matrix in place of the other changes the result.
	const Eigen::Matrix4d meshMatrix = similarityAboutZ(0.0, {1, 1, 1});
	GenericAnatomicalStructure structure{"A"};
	// As the last member it is built after the structure and destroyed before it.
	Log::CaptureSink log;
};

TEST_F(DependentKeypointEvaluation, EmptyKeypointGivesTheOffsetTurnedByTheFrameWithoutItsTranslation)
{
	// This structure keeps its default frame, so the offset comes back as it was set. The other
	// one turns (1, 0, 0) into (0, 1, 0), and its translation (5, 6, 7) must not show up in the
	// result.
	const GenericAnatomicalStructure turned("T");
	GenericAnatomicalStructure rotated("R");
	rotated.setMatrixToWorld(similarityAboutZ(M_PI / 2, {5, 6, 7}), false);

	DependentKeypoint keypoint;
	keypoint.setOffset({1, 0, 0});
	expectNear(keypoint.evaluate(rotated), {0, 1, 0});
	expectNear(keypoint.evaluate(turned), {1, 0, 0});
	expectNear(DependentKeypoint().evaluate(rotated), {0, 0, 0});
	EXPECT_EQ(log.count(), 0);
}

TEST_F(DependentKeypointEvaluation, WeightsTwoAndTwoGiveTheMidpointAndAQuarterOfTheTurnedOffset)
{
	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("", Type::Mesh, "M", 1, 2.0);
	keypoint.addOrSetPoint("", Type::Mesh, "M", 2, 2.0);
	// Weights 2 and 2 over their sum 4 count one half each, so the vertices at (3, 1, 1) and (1,
	// 5, 1) give (2, 3, 1).
	const Eigen::Vector3d midpoint = 0.5 * (meshVertex(1) + meshVertex(2));
	expectNear(keypoint.evaluate(structure), midpoint);

	// The offset is divided by the weight sum together with the points.
	const Eigen::Vector3d offset(1, -2, 3);
	// The frame maps (1, -2, 3) to (4, 2, 6). A quarter of that, (1, 0.5, 1.5), moves the result
	// from (2, 3, 1) to (3, 3.5, 2.5).
	keypoint.setOffset(offset);
	expectNear(keypoint.evaluate(structure), midpoint + linear() * offset / 4.0);
}

TEST_F(DependentKeypointEvaluation, WeightSumRule)
{
	const Eigen::Vector3d offset(0.5, 1.5, -1);
	struct Case
	{
		const char* name;
		double w1;
		double w2;
		// Receives positions already in world coordinates and the offset already turned. The
		// lambdas below name Eigen::Vector3d as their return type because a returned Eigen
		// expression would still refer to their by-value parameters after these are gone.
		std::function<Eigen::Vector3d(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2, const Eigen::Vector3d& turnedOffset)> expected;
	};
	// The weights 3 and 1 divide points and offset alike by 4. For 1 and -1 the sum is 0, the
	// division is skipped and x1 - x2 + o remains. For -1 and -1 the points keep their sign, since
	// -(x1 + x2) / -2 equals (x1 + x2) / 2, while the offset changes its sign.
	const std::vector<Case> cases = {
		{"normalised weights add the offset unchanged", 0.25, 0.75, [](auto x1, auto x2, auto o) -> Eigen::Vector3d { return 0.25 * x1 + 0.75 * x2 + o; }},
		{"unnormalised weights shrink the offset", 3.0, 1.0, [](auto x1, auto x2, auto o) -> Eigen::Vector3d { return (3.0 * x1 + x2 + o) / 4.0; }},
		{"weights cancelling to zero skip the division", 1.0, -1.0, [](auto x1, auto x2, auto o) -> Eigen::Vector3d { return x1 - x2 + o; }},
		{"negative sum divides", -1.0, -1.0, [](auto x1, auto x2, auto o) -> Eigen::Vector3d { return (x1 + x2 - o) / 2.0; }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DependentKeypoint keypoint;
		keypoint.setOffset(offset);
		keypoint.addOrSetPoint("", Type::Mesh, "M", 0, c.w1);
		keypoint.addOrSetPoint("", Type::Mesh, "M", 2, c.w2);
		expectNear(keypoint.evaluate(structure), c.expected(meshVertex(0), meshVertex(2), linear() * offset));
	}
}

TEST_F(DependentKeypointEvaluation, NanWeightSumDividesToNan)
{
	DependentKeypoint keypoint;
	// NaN does not compare equal to zero, so the rule that skips the division does not catch it.
	// The result is present yet not a number: a caller can't take has_value() as proof of a finite
	// position.
	keypoint.addOrSetPoint("", Type::Mesh, "M", 0, std::nan(""));
	const std::optional<Eigen::Vector3d> result = keypoint.evaluate(structure);
	ASSERT_TRUE(result.has_value());
	EXPECT_TRUE(result->hasNaN());
}

TEST_F(DependentKeypointEvaluation, PointCloudPointsPassThroughTheCloudMatrixAndKeypointsAreTakenAsStored)
{
	auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 0, 0}, {0, 1, 0}});
	const Eigen::Matrix4d cloudMatrix = similarityAboutZ(M_PI, {0, 0, 5});
	cloud->setMatrixToWorld(cloudMatrix);
	structure.pointClouds().set("P", std::move(cloud));
	// The structure's frame must not be applied to this value; it would move (7, 8, 9) to (-6, 34,
	// 48).
	const Eigen::Vector3d storedKeypoint(7, 8, 9);
	structure.keypoints()["K"] = storedKeypoint;

	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("A", Type::PointCloud, "P", 1, 1.0);
	// The index of a keypoint reference is not used; only its weight counts.
	keypoint.addOrSetPoint("A", Type::Keypoint, "K", 42, 3.0);
	// A half turn and a lift by 5 take the cloud point (0, 1, 0) to (0, -1, 5). With the keypoint
	// weighted by 3 the sum is (21, 23, 32), and a quarter of it is (5.25, 5.75, 8).
	const Eigen::Vector3d cloudPoint = (cloudMatrix * Eigen::Vector3d(0, 1, 0).homogeneous()).head<3>();
	expectNear(keypoint.evaluate(structure), (cloudPoint + 3.0 * storedKeypoint) / 4.0);
	EXPECT_EQ(log.count(), 0);
}

TEST_F(DependentKeypointEvaluation, EmptyAndOwnIdentifierBothReadTheEvaluatedStructure)
{
	DependentKeypoint byEmpty;
	byEmpty.addOrSetPoint("", Type::Mesh, "M", 1, 1.0);
	DependentKeypoint byOwn;
	byOwn.addOrSetPoint("A", Type::Mesh, "M", 1, 1.0);
	expectNear(byEmpty.evaluate(structure), meshVertex(1));
	expectNear(byOwn.evaluate(structure), meshVertex(1));

	// A plain structure resolves the empty identifier and its own. The mesh key and the index are
	// valid here, so the failure comes from the identifier alone.
	DependentKeypoint byOther;
	byOther.addOrSetPoint("B", Type::Mesh, "M", 1, 1.0);
	EXPECT_FALSE(byOther.evaluate(structure).has_value());
	EXPECT_TRUE(log.contains(4, dependentKeypointCategory, "evaluate(): No anatomical structure 'B' in 'A'."));
}

TEST(DependentKeypointCollection, ReferencesResolveInTheCollectionAndTheOffsetUsesTheCollectionFrame)
{
	GenericASC collection;
	const Eigen::Matrix4d collectionFrame = similarityAboutZ(M_PI / 2, {100, 0, 0});
	collection.setMatrix(collectionFrame, false);

	auto a = std::make_unique<GenericAnatomicalStructure>();
	a->meshes().set("M", makeMesh({{1, 2, 3}}));
	auto b = std::make_unique<GenericAnatomicalStructure>();
	// The shift by 50 along z must not reach the keypoint of this structure, which enters the sum
	// as stored.
	b->setMatrixToWorld(similarityAboutZ(0.0, {0, 0, 50}), false);
	b->keypoints()["K"] = Eigen::Vector3d(3, 2, 1);
	collection.addAnatomicalStructure("A", std::move(a));
	collection.addAnatomicalStructure("B", std::move(b));
	collection.meshes().set("Own", makeMesh({{-1, -1, -1}}));

	DependentKeypoint keypoint;
	// Half of (1, 2, 3) and half of (3, 2, 1) give (2, 2, 2). The offset turns to (0, 1, 0), so
	// the expected point is (2, 3, 2); the collection's translation by 100 along x does not enter.
	keypoint.addOrSetPoint("A", Type::Mesh, "M", 0, 0.5);
	keypoint.addOrSetPoint("B", Type::Keypoint, "K", 0, 0.5);
	keypoint.setOffset({1, 0, 0});
	// Points come from other structures; the offset still turns with the collection's frame.
	expectNear(keypoint.evaluate(collection), Eigen::Vector3d(2, 2, 2) + Eigen::Vector3d(0, 1, 0));

	// The empty identifier and the collection's own identifier both lead to data held by the
	// collection itself rather than by one of its structures.
	DependentKeypoint own;
	own.addOrSetPoint("", Type::Mesh, "Own", 0, 1.0);
	expectNear(own.evaluate(collection), {-1, -1, -1});
	DependentKeypoint ownByName;
	ownByName.addOrSetPoint(collection.identifier(), Type::Mesh, "Own", 0, 1.0);
	expectNear(ownByName.evaluate(collection), {-1, -1, -1});

	Log::CaptureSink log;
	DependentKeypoint missing;
	missing.addOrSetPoint("C", Type::Mesh, "M", 0, 1.0);
	EXPECT_FALSE(missing.evaluate(collection).has_value());
	EXPECT_TRUE(log.contains(4, dependentKeypointCategory, "evaluate(): No anatomical structure 'C' in 'GenericASC'."));
}

TEST(DependentKeypointCollection, DuplicateIdentifiersResolveToTheFirstStructure)
{
	GenericASC collection;
	auto first = std::make_unique<GenericAnatomicalStructure>();
	first->keypoints()["K"] = Eigen::Vector3d(1, 0, 0);
	auto second = std::make_unique<GenericAnatomicalStructure>();
	second->keypoints()["K"] = Eigen::Vector3d(2, 0, 0);
	// Both structures go in under one identifier. The lookup takes the one added first, so the
	// keypoint (2, 0, 0) can't be reached through a reference.
	collection.addAnatomicalStructure("A", std::move(first));
	collection.addAnatomicalStructure("A", std::move(second));

	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("A", Type::Keypoint, "K", 0, 1.0);
	expectNear(keypoint.evaluate(collection), {1, 0, 0});
}

TEST_F(DependentKeypointEvaluation, EveryFailureGivesNoValueAndItsMessage)
{
	// Three points, like the three vertices of mesh "M", make 3 the first index past the end in
	// both kinds of data.
	auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
	structure.pointClouds().set("P", std::move(cloud));
	structure.keypoints()["K"] = Eigen::Vector3d(1, 1, 1);
	// An entry that never received a value holds no keypoint.
	(void)structure.keypoints()["Empty"];
	(void)structure.meshes()["EmptyMesh"];

	struct Case
	{
		const char* name;
		std::function<void(DependentKeypoint&)> fill;
		// The message repeats the identifier as the reference holds it, so an empty one appears as
		// '' and not as 'A'. The message about a missing structure names the evaluated structure
		// as well.
		std::string message;
	};
	const std::vector<Case> cases = {
		{"missing mesh", [](auto& k) { k.addOrSetPoint("A", Type::Mesh, "X", 0, 1.0); }, "evaluate(): No mesh 'X' in 'A'."},
		{"mesh entry without a value", [](auto& k) { k.addOrSetPoint("", Type::Mesh, "EmptyMesh", 0, 1.0); }, "evaluate(): No mesh 'EmptyMesh' in ''."},
		{"negative vertex index", [](auto& k) { k.addOrSetPoint("", Type::Mesh, "M", -1, 1.0); }, "evaluate(): Invalid point id '-1' for mesh 'M' in ''."},
		{"vertex index equal to the count", [](auto& k) { k.addOrSetPoint("A", Type::Mesh, "M", 3, 1.0); },
			"evaluate(): Invalid point id '3' for mesh 'M' in 'A'."},
		{"missing point cloud", [](auto& k) { k.addOrSetPoint("", Type::PointCloud, "Q", 0, 1.0); }, "evaluate(): No point cloud 'Q' in ''."},
		{"negative point index", [](auto& k) { k.addOrSetPoint("", Type::PointCloud, "P", -5, 1.0); },
			"evaluate(): Invalid point id '-5' for point cloud 'P' in ''."},
		{"point index equal to the count", [](auto& k) { k.addOrSetPoint("A", Type::PointCloud, "P", 3, 1.0); },
			"evaluate(): Invalid point id '3' for point cloud 'P' in 'A'."},
		{"missing keypoint", [](auto& k) { k.addOrSetPoint("", Type::Keypoint, "Z", 0, 1.0); }, "evaluate(): No keypoint 'Z' in ''."},
		{"keypoint entry without a value", [](auto& k) { k.addOrSetPoint("", Type::Keypoint, "Empty", 0, 1.0); }, "evaluate(): No keypoint 'Empty' in ''."},
		{"keypoint reference with two indices",
			[](auto& k) {
				// The entry "K" exists and has a value. It is the second index that makes the
				// reference invalid, and this is reported with the same message as an absent
				// keypoint.
				k.addOrSetPoint("A", Type::Keypoint, "K", 0, 1.0);
				k.addOrSetPoint("A", Type::Keypoint, "K", 1, 1.0);
			},
			"evaluate(): No keypoint 'K' in 'A'."},
		{"other structure on a plain structure", [](auto& k) { k.addOrSetPoint("B", Type::Mesh, "M", 0, 1.0); },
			"evaluate(): No anatomical structure 'B' in 'A'."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The sink belongs to the fixture and collects across the cases; without clearing it, the
		// count of 1 would fail from the second case on.
		log.clear();
		DependentKeypoint keypoint;
		// Each case also holds a valid reference and an offset, so the failure has to discard what
		// could be computed instead of returning a partial sum.
		keypoint.addOrSetPoint("", Type::Mesh, "M", 0, 1.0);
		keypoint.setOffset({1, 2, 3});
		c.fill(keypoint);
		// Compared after the call to show that a failed evaluation leaves the references as they
		// were.
		const DependentKeypoint::PointMap before = keypoint.map();
		EXPECT_FALSE(keypoint.evaluate(structure).has_value());
		EXPECT_TRUE(log.contains(4, dependentKeypointCategory, c.message));
		// The first failure ends the evaluation.
		EXPECT_EQ(log.count(), 1);
		EXPECT_EQ(keypoint.map(), before);
	}
}

// A type no file can bring (configure refuses it) was set by the caller: no value, and no message.
TEST_F(DependentKeypointEvaluation, UnknownTypeGivesNoValueSilently)
{
	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("", Type::Mesh, "M", 0, 1.0);
	// The cast yields a value that matches none of the three types. It can be stored like the
	// others, and the evaluation is what turns it down, despite the valid reference beside it.
	keypoint.addOrSetPoint("", static_cast<Type>(7), "M", 0, 1.0);
	EXPECT_FALSE(keypoint.evaluate(structure).has_value());
	EXPECT_EQ(log.count(), 0);
}

TEST(DependentKeypointEditing, PointWeightAddAndOverwrite)
{
	DependentKeypoint keypoint;
	EXPECT_FALSE(keypoint.pointWeight("A", Type::Mesh, "M", 0).has_value());
	// Identifier, type, key and index together select a weight. Repeating all four overwrites 1.5
	// with 2.5, while the same key under another type is a separate reference, so "A" ends with
	// two.
	keypoint.addOrSetPoint("A", Type::Mesh, "M", 0, 1.5);
	keypoint.addOrSetPoint("A", Type::Mesh, "M", 0, 2.5);
	keypoint.addOrSetPoint("A", Type::PointCloud, "M", 0, 4.0);
	EXPECT_EQ(keypoint.pointWeight("A", Type::Mesh, "M", 0), 2.5);
	EXPECT_EQ(keypoint.pointWeight("A", Type::PointCloud, "M", 0), 4.0);
	EXPECT_FALSE(keypoint.pointWeight("B", Type::Mesh, "M", 0).has_value());
	EXPECT_FALSE(keypoint.pointWeight("A", Type::Keypoint, "M", 0).has_value());
	EXPECT_FALSE(keypoint.pointWeight("A", Type::Mesh, "M", 1).has_value());
	ASSERT_EQ(keypoint.map().size(), 1u);
	EXPECT_EQ(keypoint.map().at("A").size(), 2u);

	// Set so that clear() has to reset the offset along with the references.
	keypoint.setOffset({1, 2, 3});
	keypoint.clear();
	EXPECT_TRUE(keypoint.map().empty());
	EXPECT_EQ(keypoint.offset(), Eigen::Vector3d::Zero());
}

TEST(DependentKeypointEditing, MapOrdersReferencesByTypeThenKey)
{
	DependentKeypoint keypoint;
	// Inserted out of order on purpose. The type decides before the key, so mesh "z" comes before
	// point cloud "a". Written blocks are numbered in this order too, so changing it would
	// renumber them.
	keypoint.addOrSetPoint("A", Type::Keypoint, "a", 0, 1.0);
	keypoint.addOrSetPoint("A", Type::Mesh, "z", 0, 1.0);
	keypoint.addOrSetPoint("A", Type::Mesh, "b", 0, 1.0);
	keypoint.addOrSetPoint("A", Type::PointCloud, "a", 0, 1.0);
	std::vector<DependentKeypoint::Reference> order;
	for (const auto& element : keypoint.map().at("A"))
		order.push_back(element.first);
	const std::vector<DependentKeypoint::Reference> expected = {{Type::Mesh, "b"}, {Type::Mesh, "z"}, {Type::PointCloud, "a"}, {Type::Keypoint, "a"}};
	EXPECT_EQ(order, expected);
}

TEST(DependentKeypointEditing, RemovePointDropsEmptiedLevels)
{
	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("A", Type::Mesh, "M", 0, 1.0);
	keypoint.addOrSetPoint("A", Type::Mesh, "M", 1, 1.0);
	keypoint.addOrSetPoint("A", Type::Keypoint, "K", 5, 1.0);
	keypoint.addOrSetPoint("B", Type::Mesh, "M", 0, 1.0);

	// Absent levels and an absent index change nothing.
	const DependentKeypoint::PointMap full = keypoint.map();
	keypoint.removePoint("C", Type::Mesh, "M", 0);
	keypoint.removePoint("A", Type::PointCloud, "M", 0);
	keypoint.removePoint("A", Type::Mesh, "M", 7);
	EXPECT_EQ(keypoint.map(), full);

	// Index 1 is still there, so the reference to "M" and the entry of "A" must both survive this
	// removal.
	keypoint.removePoint("A", Type::Mesh, "M", 0);
	EXPECT_FALSE(keypoint.pointWeight("A", Type::Mesh, "M", 0).has_value());
	EXPECT_EQ(keypoint.pointWeight("A", Type::Mesh, "M", 1), 1.0);

	// Any index removes a keypoint reference as a whole.
	keypoint.removePoint("A", Type::Keypoint, "K", 99);
	EXPECT_EQ(keypoint.map().at("A").count({Type::Keypoint, "K"}), 0u);

	// With the keypoint reference gone, this is the last point under "A". Removing it empties the
	// reference, and the emptied reference takes the structure entry with it.
	keypoint.removePoint("A", Type::Mesh, "M", 1);
	EXPECT_EQ(keypoint.map().count("A"), 0u);

	// Removing the only point of the last reference removes the structure entry.
	keypoint.removePoint("B", Type::Mesh, "M", 0);
	EXPECT_TRUE(keypoint.map().empty());
}

// The sample shared by the tests of writing, reading and refusing blocks. Identifiers are written
// in sorted order: the empty one becomes anatStruct0, "L1" anatStruct1 with two data blocks, and
// "L2" anatStruct2. Expected counts, block names and messages further down depend on this content,
// so a change here must be carried over to them.
DependentKeypoint sampleKeypoint()
{
	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("", Type::Mesh, "Talvenor.Spine.Vertebra.Body", 12, 0.25);
	keypoint.addOrSetPoint("", Type::Mesh, "Talvenor.Spine.Vertebra.Body", 3, 0.5);
	// One third has no exact decimal or binary form and 1e-300 lies near the lower end of the
	// double range, so a loss of precision in storage would show. The comma and the backslash in
	// the key below do the same for text handling.
	keypoint.addOrSetPoint("L1", Type::PointCloud, "cloud", 0, -1.0 / 3.0);
	keypoint.addOrSetPoint("L1", Type::Keypoint, "Talvenor.Spine.Vertebra.Body.Center", 0, 1e-300);
	keypoint.addOrSetPoint("L2", Type::Mesh, "m,with\\odd chars", 7, 2.0);
	keypoint.setOffset({0.1, -2.5, 1e10});
	return keypoint;
}

TEST(DependentKeypointConfiguration, WritesTheStoredLayout)
{
	Properties block;
	sampleKeypoint().configuration(&block);

	EXPECT_EQ(block.param<int>("nAnatStructs"), 3);
	const Properties* first = block.subProperties("anatStruct0");
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->param<std::string>("id"), "");
	EXPECT_EQ(first->param<int>("nData"), 1);
	const Properties* data = first->subProperties("data0");
	ASSERT_NE(data, nullptr);
	// Types are stored as plain numbers: 0 for a mesh, 1 for a point cloud and 2 for a keypoint.
	// Renumbering the enumeration would change the meaning of blocks already written.
	EXPECT_EQ(data->param<int>("type"), 0);
	EXPECT_EQ(data->param<std::string>("key"), "Talvenor.Spine.Vertebra.Body");
	// The indices come out ascending although 12 was added first, and each weight stays in step
	// with its index: 0.5 belongs to 3 and 0.25 to 12.
	EXPECT_EQ(data->param<std::vector<int>>("pointIds"), (std::vector<int>{3, 12}));
	EXPECT_EQ(data->param<std::vector<double>>("weights"), (std::vector<double>{0.5, 0.25}));

	const Properties* second = block.subProperties("anatStruct1");
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->param<std::string>("id"), "L1");
	EXPECT_EQ(second->param<int>("nData"), 2);
	ASSERT_NE(second->subProperties("data1"), nullptr);
	EXPECT_EQ(second->subProperties("data1")->param<int>("type"), 2);
	EXPECT_NE(block.subProperties("anatStruct2"), nullptr);
	EXPECT_EQ(block.param<Eigen::Vector3d>("offset"), Eigen::Vector3d(0.1, -2.5, 1e10));

	// Writing again into the same block leaves one copy of each sub-block.
	sampleKeypoint().configuration(&block);
	EXPECT_EQ(block.subPropertiesAll("anatStruct0").size(), 1u);

	// A null block is accepted and nothing is written; the check is that the call returns.
	sampleKeypoint().configuration(nullptr);
}

TEST(DependentKeypointConfiguration, RoundTripReproducesMapAndOffset)
{
	// The default keypoint covers the empty map. Both are compared for exact equality, without a
	// tolerance, so the weights must survive storage bit for bit.
	for (const DependentKeypoint& original : {DependentKeypoint(), sampleKeypoint()})
	{
		Properties block;
		original.configuration(&block);
		DependentKeypoint copy;
		copy.configure(&block);
		EXPECT_EQ(copy.map(), original.map());
		EXPECT_EQ(copy.offset(), original.offset());
	}
}

TEST(DependentKeypointConfiguration, ReadingAddsToWhatIsHeldAndResetsTheOffset)
{
	DependentKeypoint keypoint;
	keypoint.addOrSetPoint("Kept", Type::Mesh, "M", 1, 9.0);
	// The sample holds this same point with weight 2, so reading must overwrite the 100. "Kept"
	// does not occur in the block and has to stay.
	keypoint.addOrSetPoint("L2", Type::Mesh, "m,with\\odd chars", 7, 100.0);
	keypoint.setOffset({5, 5, 5});

	Properties block;
	sampleKeypoint().configuration(&block);
	// A block without an offset is valid and resets it to zero instead of keeping (5, 5, 5). An
	// offset that is present but unreadable makes configure() refuse the whole block.
	block.removeParam("offset");
	keypoint.configure(&block);

	EXPECT_EQ(keypoint.pointWeight("Kept", Type::Mesh, "M", 1), 9.0);
	EXPECT_EQ(keypoint.pointWeight("L2", Type::Mesh, "m,with\\odd chars", 7), 2.0);
	EXPECT_EQ(keypoint.pointWeight("", Type::Mesh, "Talvenor.Spine.Vertebra.Body", 12), 0.25);
	EXPECT_EQ(keypoint.offset(), Eigen::Vector3d::Zero());
}

TEST(DependentKeypointConfiguration, RepeatedIndexKeepsTheLaterWeightAndZeroCountsReadNothing)
{
	Properties block;
	block.setParam("nAnatStructs", 2);
	Properties* s0 = block.addSubProperties("anatStruct0");
	s0->setParam("id", "A");
	s0->setParam("nData", 1);
	Properties* d0 = s0->addSubProperties("data0");
	d0->setParam("type", 1);
	d0->setParam("key", "P");
	// Index 4 occurs twice. The pairs apply in list order, so the weight ends as 2 and not as the
	// sum 3.
	d0->setParam("pointIds", std::vector<int>{4, 4});
	d0->setParam("weights", std::vector<double>{1.0, 2.0});
	// Blocks beyond the count are ignored.
	s0->addSubProperties("data1");
	Properties* s1 = block.addSubProperties("anatStruct1");
	s1->setParam("id", "B");
	s1->setParam("nData", 0);

	Log::CaptureSink log;
	DependentKeypoint keypoint;
	keypoint.configure(&block);
	EXPECT_EQ(log.count(), 0);
	EXPECT_EQ(keypoint.pointWeight("A", Type::PointCloud, "P", 4), 2.0);
	EXPECT_EQ(keypoint.map().at("A").size(), 1u);
	// A structure block without data leaves an empty structure entry.
	ASSERT_EQ(keypoint.map().count("B"), 1u);
	EXPECT_TRUE(keypoint.map().at("B").empty());
}

TEST(DependentKeypointConfiguration, NullBlockClearsSilently)
{
	DependentKeypoint keypoint = sampleKeypoint();
	Log::CaptureSink log;
	// Null empties the keypoint, whereas a readable block adds to what is held. Unlike a garbled
	// block it leaves no message.
	keypoint.configure(nullptr);
	EXPECT_TRUE(keypoint.map().empty());
	EXPECT_EQ(keypoint.offset(), Eigen::Vector3d::Zero());
	EXPECT_EQ(log.count(), 0);
}

// Every garbled block is refused as a whole: the keypoint ends empty, including what it held
// before, nothing is read beyond the blocks present, and the refusal is logged at level 4.
TEST(DependentKeypointConfiguration, GarbledBlocksAreRefused)
{
	struct Case
	{
		const char* name;
		std::function<void(Properties&)> garble;
		std::string message;
	};
	// Gives the mesh reference under the empty identifier. It holds two ids and two weights, which
	// is where the lengths 1 and 2 in the messages below come from.
	const auto data0 = [](Properties& b) { return b.subProperties("anatStruct0")->subProperties("data0"); };
	// Cases that damage a later block, such as anatStruct2, also show that nothing taken from the
	// intact blocks before it remains after the refusal.
	const std::vector<Case> cases = {
		{"no structure count", [](Properties& b) { b.removeParam("nAnatStructs"); }, "configure(): Missing 'nAnatStructs'."},
		{"structure count not a number", [](Properties& b) { b.setParam("nAnatStructs", "three"); }, "configure(): Missing 'nAnatStructs'."},
		{"negative structure count", [](Properties& b) { b.setParam("nAnatStructs", -1); }, "configure(): Invalid count -1 of 'nAnatStructs'."},
		{"huge structure count", [](Properties& b) { b.setParam("nAnatStructs", INT_MAX); },
			"configure(): Invalid count " + std::to_string(INT_MAX) + " of 'nAnatStructs'."},
		{"structure count one beyond the blocks",
			[](Properties& b) {
				// The sample writes three blocks, so a count of 4 asks for the absent anatStruct3.
				// The unrelated block brings the number of sub-blocks to four, so the count alone
				// looks plausible and the gap shows when the block is looked up by name.
				b.setParam("nAnatStructs", 4);
				b.addSubProperties("unrelated");
			},
			"configure(): Missing or incomplete block 'anatStruct3'."},
		{"structure block without id", [](Properties& b) { b.subProperties("anatStruct1")->removeParam("id"); },
			"configure(): Missing or incomplete block 'anatStruct1'."},
		{"structure block without data count", [](Properties& b) { b.subProperties("anatStruct2")->removeParam("nData"); },
			"configure(): Missing or incomplete block 'anatStruct2'."},
		{"negative data count", [](Properties& b) { b.subProperties("anatStruct0")->setParam("nData", -3); },
			"configure(): Invalid count -3 of 'nData' in 'anatStruct0'."},
		{"huge data count", [](Properties& b) { b.subProperties("anatStruct1")->setParam("nData", INT_MAX); },
			"configure(): Invalid count " + std::to_string(INT_MAX) + " of 'nData' in 'anatStruct1'."},
		{"data block missing",
			[](Properties& b) {
				// Swapping "data1" for "data7" keeps the number of sub-blocks at two, which still
				// agrees with nData; again the lookup by name finds the gap.
				Properties* s = b.subProperties("anatStruct1");
				s->removeSubProperties("data1");
				s->addSubProperties("data7");
			},
			"configure(): Missing block 'data1' in 'anatStruct1'."},
		{"no type", [&](Properties& b) { data0(b)->removeParam("type"); }, "configure(): Incomplete block 'data0' in 'anatStruct0'."},
		{"no key", [&](Properties& b) { data0(b)->removeParam("key"); }, "configure(): Incomplete block 'data0' in 'anatStruct0'."},
		{"no point ids", [&](Properties& b) { data0(b)->removeParam("pointIds"); }, "configure(): Incomplete block 'data0' in 'anatStruct0'."},
		{"no weights", [&](Properties& b) { data0(b)->removeParam("weights"); }, "configure(): Incomplete block 'data0' in 'anatStruct0'."},
		{"point ids not integers", [&](Properties& b) { data0(b)->setParam("pointIds", "3 1.5"); },
			"configure(): Incomplete block 'data0' in 'anatStruct0'."},
		{"weights one shorter", [&](Properties& b) { data0(b)->setParam("weights", std::vector<double>{0.5}); },
			"configure(): Lists 'pointIds' (2) and 'weights' (1) differ in length in block 'data0' in 'anatStruct0'."},
		{"point ids one shorter", [&](Properties& b) { data0(b)->setParam("pointIds", std::vector<int>{3}); },
			"configure(): Lists 'pointIds' (1) and 'weights' (2) differ in length in block 'data0' in 'anatStruct0'."},
		{"unknown type", [&](Properties& b) { data0(b)->setParam("type", 3); }, "configure(): Unknown data type 3 in block 'data0' in 'anatStruct0'."},
		{"negative type", [&](Properties& b) { data0(b)->setParam("type", -1); }, "configure(): Unknown data type -1 in block 'data0' in 'anatStruct0'."},
		{"offset of two numbers", [](Properties& b) { b.setParam("offset", "1 2"); }, "configure(): Unreadable 'offset'."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties block;
		sampleKeypoint().configuration(&block);
		c.garble(block);

		DependentKeypoint keypoint;
		keypoint.addOrSetPoint("Held", Type::Mesh, "M", 0, 1.0);
		keypoint.setOffset({1, 1, 1});
		// Opened after the block was written and damaged, so the count of one message covers
		// configure() alone.
		Log::CaptureSink log;
		keypoint.configure(&block);
		EXPECT_TRUE(keypoint.map().empty());
		EXPECT_EQ(keypoint.offset(), Eigen::Vector3d::Zero());
		EXPECT_TRUE(log.contains(4, dependentKeypointCategory, c.message));
		EXPECT_EQ(log.count(), 1);
	}
}

TEST(DependentKeypointStore, EntryReplaceAnnouncesAddedThenChanged)
{
	KeyValueStore<DependentKeypoint> store;
	std::vector<std::string> events;
	std::vector<Eigen::Vector3d> announcedOffsets;
	// The entry must already hold its new value when the signal fires, since the offset is read
	// from it here.
	store.signalEntryAdded.connect([&](const std::string& key, KeyValueStore<DependentKeypoint>::Entry& entry) {
		events.push_back("added " + key);
		announcedOffsets.push_back(entry.value().offset());
	});
	// Listeners get the old value as a separate argument, while the entry already holds the new
	// one.
	store.signalEntryChanged.connect([&](const std::string& key, const DependentKeypoint& previous, KeyValueStore<DependentKeypoint>::Entry& entry) {
		events.push_back("changed " + key);
		announcedOffsets.push_back(previous.offset());
		announcedOffsets.push_back(entry.value().offset());
	});
	store.signalEntryRemoved.connect([&](const std::string& key, const DependentKeypoint&) { events.push_back("removed " + key); });

	// The offsets 1 and 2 along x mark which of the two keypoints a signal saw.
	DependentKeypoint first = sampleKeypoint();
	first.setOffset({1, 0, 0});
	DependentKeypoint second;
	second.setOffset({2, 0, 0});

	// The persistence reader inserts an empty entry silently, then replaces its value.
	KeyValueStore<DependentKeypoint>::Entry& entry = store["k"];
	EXPECT_TRUE(events.empty());
	EXPECT_FALSE(entry.isValid());
	// The first value given to an empty entry counts as added, not changed, and the value handed
	// back is an empty keypoint.
	const DependentKeypoint previousOfEmpty = entry.replace(std::move(first));
	EXPECT_TRUE(previousOfEmpty.map().empty());
	const DependentKeypoint previous = entry.replace(std::move(second));

	EXPECT_EQ(events, (std::vector<std::string>{"added k", "changed k"}));
	// The first offset comes from the added signal; the other two are the previous and the new
	// value of the changed signal.
	EXPECT_EQ(announcedOffsets, (std::vector<Eigen::Vector3d>{{1, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
	EXPECT_EQ(previous.map(), sampleKeypoint().map());
	EXPECT_EQ(store["k"].value().offset(), Eigen::Vector3d(2, 0, 0));
	EXPECT_TRUE(store["k"].isValid());
}

TEST(DependentKeypointStore, FrameConversionsLeaveTheOutputAlone)
{
	const Eigen::Matrix4d frame = similarityAboutZ(0.3, {1, 2, 3}, 2.0);
	// The conversions must behave alike with and without a frame. The cast gives both list
	// elements one type, as the loop could not deduce a common one from nullptr and &frame.
	for (const Eigen::Matrix4d* f : {static_cast<const Eigen::Matrix4d*>(nullptr), &frame})
	{
		DependentKeypoint output;
		// Serves as a marker: the source has references and another offset, so a conversion that
		// wrote anything to the output would be noticed.
		output.setOffset({4, 5, 6});
		TransformHelpers::worldToLocal(sampleKeypoint(), f, output);
		EXPECT_TRUE(output.map().empty());
		EXPECT_EQ(output.offset(), Eigen::Vector3d(4, 5, 6));
		TransformHelpers::localToWorld(sampleKeypoint(), f, output);
		EXPECT_TRUE(output.map().empty());
		EXPECT_EQ(output.offset(), Eigen::Vector3d(4, 5, 6));
	}

	// A store bound to a frame keeps its values as they are.
	KeyValueStore<DependentKeypoint> store(&frame);
	store["k"].replace(sampleKeypoint());
	// Since the conversions write nothing to their output, this step must not replace the stored
	// keypoint with an empty one.
	store.synchronizeWorld();
	EXPECT_EQ(store["k"].value().map(), sampleKeypoint().map());
	EXPECT_EQ(store["k"].value().offset(), sampleKeypoint().offset());
}

}
