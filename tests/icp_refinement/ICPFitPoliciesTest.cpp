// The per-object fit policy: coupling through "outsideInfluence", the robust scale over all
// classes, hypothesis sizes and inverses, refusals, and the pointwise deformations that
// fitDeformation builds per class key and content type.
#include "icp_refinement/ICPFitPolicies.h"

#include "tests/deformation/DeformationTestSupport.h"
#include "tests/icp_refinement/ICPTestData.h"

#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "toolbox/StructurePoints.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

namespace Talvenor::ICPTest {
namespace {

using namespace ASCRegistrationMethods::ICPUtils;
using Fit = PerObjectAffineLinearFit<DeformationModel::FullAffine>;

// Two classes whose targets move by different rigid motions, all weights 1.
struct TwoObjects
{
	// The default initialisers of first and second run before this body, although they are
	// declared further down, so both poses are ready for use here. Correspondences are (class,
	// point index) pairs, the 40 of class 0 before the 30 of class 1; the robust scale test cuts
	// the list to 40 and relies on that order.
	TwoObjects()
	{
		const std::vector<Eigen::Vector3d> a = surfaceSample(40, 1);
		std::vector<Eigen::Vector3d> b = surfaceSample(30, 2);
		for (Eigen::Vector3d& p : b)
			p += Eigen::Vector3d(80, 0, 0);
		source = {makeClass(a, "a"), makeClass(b, "b")};
		target = {makeClass(transformed(first, a), "a"), makeClass(transformed(second, b), "b")};
		weights = {std::vector<double>(40, 1.0), std::vector<double>(30, 1.0)};
		for (int k = 0; k < 2; ++k)
			for (int j = 0; j < static_cast<int>(source[static_cast<std::size_t>(k)].points.size()); ++j)
				correspondences.emplace_back(k, j);
	}

	// Passes h both as the current hypothesis and as the result, which is why it may start empty;
	// a separate current needs one matrix per class. The check is EXPECT_TRUE because the ASSERT
	// macros cannot be used in a function that returns a value.
	PerObjectAffineHypothesis fit(double outsideInfluence, bool robust) const
	{
		Fit policy(2);
		policy.p_outsideInfluence = outsideInfluence;
		policy.p_robust = robust;
		const PairedPointsWithMetadataVector pairs(source, target, weights);
		PerObjectAffineHypothesis h;
		EXPECT_TRUE(policy.fit(pairs, h, correspondences, h));
		return h;
	}

	Eigen::Matrix4d first = DeformationTest::pose(0.2, {0, 0, 1}, {1, 2, 3});
	Eigen::Matrix4d second = DeformationTest::pose(-0.3, {1, 0, 0}, {-4, 0, 2});
	std::vector<PointsWithMetadata> source, target;
	std::vector<std::vector<double>> weights;
	Correspondences correspondences;
};

TEST(ICPFitPolicies, OutsideInfluenceCouplesTheObjects)
{
	TwoObjects objects;
	const PerObjectAffineHypothesis separate = objects.fit(0.0, false);
	ASSERT_EQ(separate.matrices.size(), 2u);
	// The pairs are free of noise and a rigid pose is also an affine map, so with influence 0 each
	// class should give back its own pose to rounding.
	EXPECT_LT((separate.matrices[0] - objects.first).norm(), 1e-9);
	EXPECT_LT((separate.matrices[1] - objects.second).norm(), 1e-9);

	// Moving one class's targets changes only that class's matrix.
	TwoObjects changed;
	// The new pose is applied on top of targets that have already moved, so the second class now
	// follows pose(0.5) times second, while the first class keeps its data.
	changed.target[1].points = transformed(DeformationTest::pose(0.5, {0, 1, 0}, {0, 0, 0}), changed.target[1].points);
	const PerObjectAffineHypothesis after = changed.fit(0.0, false);
	// Compared exactly, not within a tolerance: at influence 0 the other class must not enter the
	// sums at all, not even as a rounding difference.
	EXPECT_EQ(after.matrices[0], separate.matrices[0]);
	EXPECT_GT((after.matrices[1] - separate.matrices[1]).norm(), 0.1);

	// At influence 1 both classes count fully in both fits, so the two matrices solve the same
	// problem and agree. The result is a compromise between two different motions and so lies away
	// from either one.
	const PerObjectAffineHypothesis shared = objects.fit(1.0, false);
	EXPECT_LT((shared.matrices[0] - shared.matrices[1]).norm(), 1e-9);
	EXPECT_GT((shared.matrices[0] - objects.first).norm(), 0.1);
}

TEST(ICPFitPolicies, RobustScaleCountsClassesOfWeightZero)
{
	// Noise on the first class, large residuals on the second: the second class, weight 0 under
	// outsideInfluence 0, still raises sigma and so flattens the first class's robust weights.
	TwoObjects objects;
	Random::Generator generator(9);
	for (Eigen::Vector3d& p : objects.target[0].points)
		p += Eigen::Vector3d(generator.normal(0, 0.4), generator.normal(0, 0.4), generator.normal(0, 0.4));
	const Eigen::Matrix4d withSecond = objects.fit(0.0, true).matrices[0];

	// Copied after the noise was added, so the first class has identical data in both fits and the
	// presence of the second class is what differs.
	TwoObjects alone = objects;
	alone.source.pop_back();
	alone.target.pop_back();
	alone.weights.resize(1);
	// Keeps just the pairs of class 0, which the constructor appended first. A remaining pair with
	// class index 1 would point past the single class left.
	alone.correspondences.resize(40);
	Fit policy(1);
	policy.p_outsideInfluence = 0.0;
	const PairedPointsWithMetadataVector pairs(alone.source, alone.target, alone.weights);
	PerObjectAffineHypothesis h;
	ASSERT_TRUE(policy.fit(pairs, h, alone.correspondences, h));
	// The first bound shows that the second class had an effect through the scale. The second
	// shows that the effect stays mild: the fit is still near the true pose.
	EXPECT_GT((h.matrices[0] - withSecond).norm(), 1e-6);
	EXPECT_LT((withSecond - objects.first).norm(), 0.5);
}

TEST(ICPFitPolicies, HypothesisSizesAndRefusals)
{
	TwoObjects objects;
	const PairedPointsWithMetadataVector pairs(objects.source, objects.target, objects.weights);
	Fit policy(2);
	policy.p_robust = false;
	policy.p_outsideInfluence = 0.0;
	// A current that is distinct from the result must hold a matrix for each class, hence two
	// identities.
	PerObjectAffineHypothesis current = Fit::identity(2);
	// Results that arrive empty, too short and too long must all leave with two matrices. They are
	// filled with zeros so that an entry left over from before would fail the comparison, and the
	// second matrix is checked because sizes 0 and 1 did not have one.
	for (std::size_t size : {0u, 1u, 5u})
	{
		PerObjectAffineHypothesis out;
		out.matrices.assign(size, Eigen::Matrix4d::Zero());
		ASSERT_TRUE(policy.fit(pairs, current, objects.correspondences, out));
		ASSERT_EQ(out.matrices.size(), 2u);
		EXPECT_LT((out.matrices[1] - objects.second).norm(), 1e-9);
	}

	// Too few weights, too few objects, or a distinct current without a matrix per class.
	PerObjectAffineHypothesis untouched;
	// Serves twice: as the preset result that a refusal must leave alone, and, having one matrix
	// for two classes, as the current that is too short.
	untouched.matrices = {objects.first};
	// A refusal means both that fit returns false and that the result keeps its old contents, so a
	// caller can go on using its last hypothesis.
	const auto refused = [&](Fit& p, const PerObjectAffineHypothesis& c) {
		PerObjectAffineHypothesis out = untouched;
		return !p.fit(pairs, c, objects.correspondences, out) && out.matrices == untouched.matrices;
	};
	Fit shortWeights(2);
	shortWeights.p_weights = std::vector<double>{1.0};
	EXPECT_TRUE(refused(shortWeights, current));
	Fit oneObject(1);
	// Two weights are given here so that the object count is the one thing that falls short of the
	// two classes.
	oneObject.p_weights = std::vector<double>{1.0, 1.0};
	EXPECT_TRUE(refused(oneObject, current));
	EXPECT_TRUE(refused(policy, untouched));
	// A negative count is taken as 0, with no weights, rather than being turned into a huge size.
	Fit negative(-3);
	EXPECT_EQ(negative.objectCount(), 0);
	EXPECT_TRUE(negative.p_weights->empty());
}

TEST(ICPFitPolicies, InverseHasOneMatrixPerMatrixOrNone)
{
	PerObjectAffineHypothesis h;
	h.matrices = {DeformationTest::pose(0.4, {1, 1, 0}, {1, 2, 3}), Eigen::Matrix4d::Identity(), modelTransform(DeformationModel::FullAffine)};
	const std::optional<PerObjectAffineHypothesis> inverse = h.inverse();
	ASSERT_TRUE(inverse);
	ASSERT_EQ(inverse->matrices.size(), 3u);
	for (std::size_t k = 0; k < 3; ++k)
		EXPECT_LT((inverse->matrices[k] * h.matrices[k] - Eigen::Matrix4d::Identity()).norm(), 1e-12);
	// No matrices is not a failure: the returned optional holds a value, an empty hypothesis, and
	// is not itself empty.
	EXPECT_TRUE(PerObjectAffineHypothesis{}.inverse());

	// Two ways to have no usable inverse. The first matrix squashes z to 0 and is singular; the
	// second has its NaN in the translation, so its 3x3 part alone would still look invertible.
	Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
	flat(2, 2) = 0.0;
	Eigen::Matrix4d nan = Eigen::Matrix4d::Identity();
	nan(0, 3) = std::numeric_limits<double>::quiet_NaN();
	for (const Eigen::Matrix4d& bad : {flat, nan})
	{
		// The bad matrix sits between two invertible ones, and the whole inverse must be refused,
		// not just that entry. Each pass overwrites the bad matrix of the pass before.
		h.matrices[1] = bad;
		EXPECT_FALSE(h.inverse());
		EXPECT_FALSE(AffineLinearFit<DeformationModel::Rigid>::inverse(bad));
	}
}

// Structure "One" holds a point cloud, a keypoint and a mesh under "surface"; "Two" holds a point
// cloud "left" and a mesh "right" and a point cloud "right" that no class names.
struct Anatomy
{
	Anatomy()
	{
		auto one = std::make_unique<GenericAnatomicalStructure>("One");
		one->pointClouds()["surface"] = std::make_unique<PointCloud>(surfaceSample(20, 3));
		one->keypoints()["surface"] = Eigen::Vector3d(1, 2, 3);
		one->meshes()["surface"] = DeformationTest::sphereMesh(4, 6, 10.0, Eigen::Vector3d(5, 5, 5));
		auto two = std::make_unique<GenericAnatomicalStructure>("Two");
		two->pointClouds()["left"] = std::make_unique<PointCloud>(surfaceSample(25, 4));
		two->meshes()["right"] = DeformationTest::sphereMesh(3, 5, 8.0, Eigen::Vector3d(60, 0, 0));
		// Shares its key with the mesh above, so a deformation that went by key alone and ignored
		// the content type would show up in the key sets.
		two->pointClouds()["right"] = std::make_unique<PointCloud>(surfaceSample(10, 5));
		collection.addAnatomicalStructure(std::move(one));
		collection.addAnatomicalStructure(std::move(two));
	}

	GenericASC collection;
};

TEST(ICPFitPolicies, FitDeformationMovesEachClassByItsOwnMatrix)
{
	Anatomy anatomy;
	using AnatomyPlugin::ContentType;
	// Three different matrices, so an object moved by another class's matrix cannot land in the
	// right place. The one for "left" is a general affine map, which the FullAffine policy can
	// represent.
	const Eigen::Matrix4d mOne = DeformationTest::pose(0.3, {0, 1, 1}, {2, -1, 0});
	const Eigen::Matrix4d mLeft = modelTransform(DeformationModel::FullAffine);
	const Eigen::Matrix4d mRight = DeformationTest::pose(-0.2, {1, 0, 0}, {0, 3, 1});
	// Reads the points from the collection itself, so each class has as many points as its object
	// and in the same order. With moved set, the same points come back under the class's matrix,
	// which makes the pairs exact.
	const auto classOf = [&](const std::string& id, const std::string& key, ContentType type, const Eigen::Matrix4d& m, bool moved) {
		const std::vector<Eigen::Vector3d> p = AnatomyPluginUtils::getObjectAsVector(*anatomy.collection.anatomicalStructureByIdentifier(id), key, type);
		return PointsWithMetadata(type, id, key, moved ? transformed(m, p) : p);
	};
	const std::vector<PointsWithMetadata> source{classOf("One", "surface", ContentType::PointClouds, mOne, false),
												 classOf("Two", "left", ContentType::PointClouds, mLeft, false),
												 classOf("Two", "right", ContentType::Meshes, mRight, false),
												 PointsWithMetadata(ContentType::PointClouds, "Missing", "x", surfaceSample(8, 6))};
	// The class "Missing" is paired with itself. It takes part in the fit like any other but has
	// no structure in the collection to deform.
	const std::vector<PointsWithMetadata> target{classOf("One", "surface", ContentType::PointClouds, mOne, true),
												 classOf("Two", "left", ContentType::PointClouds, mLeft, true),
												 classOf("Two", "right", ContentType::Meshes, mRight, true), source[3]};
	std::vector<std::vector<double>> weights;
	for (const PointsWithMetadata& c : source)
		weights.emplace_back(c.points.size(), 1.0);
	const PairedPointsWithMetadataVector pairs(source, target, weights);

	// One object per class, so "Missing" is counted too: four, although the collection has two
	// structures.
	Fit policy(4);
	policy.p_robust = false;
	policy.p_outsideInfluence = 0.0;
	const std::optional<ASCDeformation> d = fitDeformation(policy, anatomy.collection, pairs);
	ASSERT_TRUE(d);
	EXPECT_EQ(d->structureDeformations.count("Missing"), 0u);
	ASSERT_EQ(d->structureDeformations.count("One"), 1u);
	ASSERT_EQ(d->structureDeformations.count("Two"), 1u);
	const auto oneKeys = d->structureDeformations.at("One").getDeformationKeys();
	// The class of "One" is a point cloud class, yet the keypoint and the mesh under the same key
	// are expected to get a deformation as well.
	EXPECT_EQ(oneKeys.pointCloudKeys, std::set<std::string>{"surface"});
	EXPECT_EQ(oneKeys.meshKeys, std::set<std::string>{"surface"});
	EXPECT_EQ(oneKeys.keypointKeys, std::set<std::string>{"surface"});
	const auto twoKeys = d->structureDeformations.at("Two").getDeformationKeys();
	// Here the mesh class "right" must not give a key to the point cloud of the same name.
	EXPECT_EQ(twoKeys.pointCloudKeys, std::set<std::string>{"left"});
	EXPECT_EQ(twoKeys.meshKeys, std::set<std::string>{"right"});

	// Applied, every object lands where its class's matrix takes it; the unnamed cloud "right" of
	// "Two" follows only the structure's common part, so it is not checked.
	Anatomy expected;
	// The collection is deformed in place, so the positions before the move come from the second
	// Anatomy, which is built from the same seeds.
	ASSERT_TRUE(applyDeformation(anatomy.collection, *d, anatomy.collection, false, false));
	const struct
	{
		const char* id;
		const char* key;
		ContentType type;
		Eigen::Matrix4d m;
	} objects[] = {{"One", "surface", ContentType::PointClouds, mOne}, {"One", "surface", ContentType::Keypoints, mOne},
				   {"One", "surface", ContentType::Meshes, mOne},		{"Two", "left", ContentType::PointClouds, mLeft},
				   {"Two", "right", ContentType::Meshes, mRight}};
	for (const auto& o : objects)
	{
		SCOPED_TRACE(std::string(o.id) + " " + o.key);
		const auto before = AnatomyPluginUtils::getObjectAsVector(*expected.collection.anatomicalStructureByIdentifier(o.id), o.key, o.type);
		const auto after = AnatomyPluginUtils::getObjectAsVector(*anatomy.collection.anatomicalStructureByIdentifier(o.id), o.key, o.type);
		ASSERT_EQ(before.size(), after.size());
		// Without this, an object with no points would skip the loop below and pass unchecked.
		ASSERT_FALSE(before.empty());
		const std::vector<Eigen::Vector3d> want = transformed(o.m, before);
		for (std::size_t i = 0; i < after.size(); ++i)
			EXPECT_LT((after[i] - want[i]).norm(), 1e-6) << i;
	}
}

}
}
