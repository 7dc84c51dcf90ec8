/*
 * Checks the point-and-plane fit by building a fixed and a moving structure whose relation is
 * known, running computeRegistration on the pair and comparing the returned transform with that
 * relation. The table-driven tests use makePair, which writes the moving side as given and the
 * fixed side as its image, so the expected result maps moving onto fixed. The other tests write
 * small pairs by hand for input that leaves a rotation or a scale undetermined, or that has to be
 * refused.
 */
#include "registration/PointsAndPlanes.h"
#include "tests/support/LinearAlgebra.h"
#include "tests/support/Similarity.h"

#include "RegistrationTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace RegistrationTest;
using AnatomicalStructureRegistrations::PointsAndPlanes;

namespace {

using TestSupport::Similarity;

// The four points do not lie in one plane and the first three not on one line, so three of them
// already fix a rotation. makePair indexes this table directly: nPoints must not exceed 4.
const std::vector<Eigen::Vector3d> kPoints = {{0, 0, 0}, {10, 1, 2}, {3, 12, -1}, {4, 5, 9}};
// Normal in the first three numbers, offset in the fourth. The second normal has length sqrt(2),
// so the fit is also tried with a normal that is not of unit length. The two normals are
// perpendicular and together fix a rotation.
const std::vector<Eigen::Vector4d> kPlanes = {{0, 0, 1, -2}, {1, 1, 0, 3}};

// The moving structure holds the points and planes; the fixed one their images under s.
void makePair(GenericASC& fixedC, GenericASC& movingC, const Similarity& s, int nPoints, int nPlanes)
{
	// Both sides use the same structure name and the same keys, because keypoints and planes are
	// paired by key.
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	for (int i = 0; i < nPoints; ++i)
	{
		m.keypoints()["k" + std::to_string(i)] = kPoints[static_cast<std::size_t>(i)];
		f.keypoints()["k" + std::to_string(i)] = s(kPoints[static_cast<std::size_t>(i)]);
	}
	// A plane does not map as a point does: its normal only turns, while its offset takes up the
	// shift and the scale. Hence s.plane rather than s.
	for (int i = 0; i < nPlanes; ++i)
	{
		m.planes()["p" + std::to_string(i)] = kPlanes[static_cast<std::size_t>(i)];
		f.planes()["p" + std::to_string(i)] = s.plane(kPlanes[static_cast<std::size_t>(i)]);
	}
}

// Rotation and shift are the same for every scale, so two calls with one scale give the same
// mapping. The axis is normalized because AngleAxisd expects a unit axis.
Similarity someSimilarity(double scale)
{
	return {Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(), scale, Eigen::Vector3d(4, -6, 2)};
}

}

TEST(PointsAndPlanes, RecoversTheSimilarityInEveryModeThatCan)
{
	struct Case
	{
		PointsAndPlanes::Mode mode;
		int points, planes;
		bool rigid;
		double scale;           // of the applied similarity
		bool exact;             // the result reproduces it
		double expectedScale;   // of the result
	};
	// With one keypoint there is no distance between points to compare, so in the fourth row the
	// scale of 1.05 can only come from the planes. The last two rows apply 1.1 but ask for a rigid
	// result: the scale must come back as 1.0, and the points cannot be met.
	const std::vector<Case> cases = {
		{PointsAndPlanes::RotationWithoutPlanes, 4, 0, false, 1.1, true, 1.1},
		{PointsAndPlanes::RotationWithPlanes, 4, 0, false, 1.1, true, 1.1},
		{PointsAndPlanes::RotationWithPlanes, 3, 2, false, 0.9, true, 0.9},
		{PointsAndPlanes::RotationWithPlanes, 1, 2, false, 1.05, true, 1.05},
		{PointsAndPlanes::RotationWithPlanes, 3, 2, true, 1.0, true, 1.0},
		{PointsAndPlanes::RotationWithoutPlanes, 4, 0, true, 1.1, false, 1.0},
		{PointsAndPlanes::RotationWithPlanes, 3, 2, true, 1.1, false, 1.0},
	};
	for (const Case& c : cases)
	{
		GenericASC fixedC, movingC;
		const Similarity s = someSimilarity(c.scale);
		makePair(fixedC, movingC, s, c.points, c.planes);
		const PointsAndPlanes method(c.mode);
		auto d = method.computeRegistration(*fixedC.anatomicalStructure(0), *movingC.anatomicalStructure(0), c.rigid, nullptr);
		ASSERT_TRUE(d);
		EXPECT_TRUE(d->isLinear());
		// Compared exactly, since a rigid result has its scale set to 1 and not merely estimated
		// close to it.
		if (c.rigid)
		{
			EXPECT_EQ(d->linearPart.scale, 1.0);
		}
		EXPECT_NEAR(d->linearPart.scale, c.expectedScale, 1e-12) << c.mode << " " << c.points;
		for (int i = 0; c.exact && i < c.points; ++i)
			EXPECT_LT((d->linearPart * kPoints[static_cast<std::size_t>(i)] - s(kPoints[static_cast<std::size_t>(i)])).norm(), 1e-9) << c.mode;
		// The residual of the points does not prove the rotation here: in the row with one
		// keypoint, k0 is the origin and would land correctly under any rotation.
		if (c.exact && c.planes > 0)
		{
			EXPECT_LT((d->linearPart.rotation - s.r).norm(), 1e-12);
		}
	}
}

// The pair is also turned, scaled by 1.2 and given planes, and this mode must ignore all of that.
TEST(PointsAndPlanes, OnlyTranslationMovesTheCentroid)
{
	GenericASC fixedC, movingC;
	makePair(fixedC, movingC, someSimilarity(1.2), 4, 2);
	const PointsAndPlanes method(PointsAndPlanes::OnlyTranslation);
	auto d = method.computeRegistration(*fixedC.anatomicalStructure(0), *movingC.anatomicalStructure(0), false, nullptr);
	ASSERT_TRUE(d);
	Eigen::Vector3d cm = Eigen::Vector3d::Zero(), cf = Eigen::Vector3d::Zero();
	for (const auto& p : kPoints)
	{
		cm += p / 4.0;
		cf += someSimilarity(1.2)(p) / 4.0;
	}
	EXPECT_EQ(d->linearPart.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(d->linearPart.scale, 1.0);
	EXPECT_LT((d->linearPart * cm - cf).norm(), 1e-12);
}

// One pair of normals leaves the twist about the normal open. Turning z onto y takes 90 degrees
// about the x axis, and nothing may be added to it. The moving normal has length 2, so its length
// must not matter.
TEST(PointsAndPlanes, OnePlaneGivesTheSmallestRotationBetweenNormals)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addKeypoints(fixedC, "A", {{"k", Eigen::Vector3d(1, 1, 1)}});
	AnatomicalStructure& m = addKeypoints(movingC, "A", {{"k", Eigen::Vector3d(0, 0, 0)}});
	f.planes()["p"] = Eigen::Vector4d(0, 1, 0, -1);
	m.planes()["p"] = Eigen::Vector4d(0, 0, 2, 0);
	auto d = PointsAndPlanes().computeRegistration(f, m, true, nullptr);
	ASSERT_TRUE(d);
	const Eigen::Matrix3d expected = TestSupport::rotationBetween(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY());
	EXPECT_LT((d->linearPart.rotation - expected).norm(), 1e-12);
	EXPECT_LT((d->linearPart * Eigen::Vector3d::Zero() - Eigen::Vector3d(1, 1, 1)).norm(), 1e-12);
}

// Both structures have the plane "p", but the keypoints "a" and "b" do not pair: a common plane
// alone is not enough.
TEST(PointsAndPlanes, NeedsACommonKeypointAndAKnownMode)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addKeypoints(fixedC, "A", {{"a", Eigen::Vector3d(1, 1, 1)}});
	AnatomicalStructure& m = addKeypoints(movingC, "A", {{"b", Eigen::Vector3d(0, 0, 0)}});
	f.planes()["p"] = Eigen::Vector4d(0, 1, 0, -1);
	m.planes()["p"] = Eigen::Vector4d(0, 1, 0, 0);
	PointsAndPlanes method;
	EXPECT_FALSE(method.canRegister(f, m, false, nullptr));
	EXPECT_FALSE(method.computeRegistration(f, m, false, nullptr));
	EXPECT_EQ(method.registrationType(), 2);

	// Now a keypoint is shared, so the refusal below can only come from the unknown mode 5.
	m.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	Properties stored;
	stored.setParam<int>("mode", 5);
	method.configure(&stored);
	Log::CaptureSink log;
	EXPECT_FALSE(method.computeRegistration(f, m, false, nullptr));
	EXPECT_EQ(log.count(4), 1);

	Properties written;
	PointsAndPlanes().configuration(&written);
	// Starts at a value that is not expected, so a read that leaves it alone cannot pass.
	int mode = -1;
	EXPECT_TRUE(written.param("mode", mode));
	EXPECT_EQ(mode, 2);
}

// The fixed points have no spread and the moving ones lie 4 apart. The plain ratio 0/4 would
// shrink the structure to a point, so the scale has to stay 1.
TEST(PointsAndPlanes, CoincidentFixedKeypointsGiveNoScale)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addKeypoints(fixedC, "A", {{"a", Eigen::Vector3d(1, 1, 1)}, {"b", Eigen::Vector3d(1, 1, 1)}});
	AnatomicalStructure& m = addKeypoints(movingC, "A", {{"a", Eigen::Vector3d(0, 0, 0)}, {"b", Eigen::Vector3d(4, 0, 0)}});
	auto d = PointsAndPlanes(PointsAndPlanes::RotationWithoutPlanes).computeRegistration(f, m, false, nullptr);
	ASSERT_TRUE(d);
	EXPECT_EQ(d->linearPart.scale, 1.0);
}

// Two common keypoints fix every turn but the one about their line: the structure gets the
// smallest rotation that carries the moving line onto the fixed one, never a turn about it. A
// vertebra whose third keypoint was missing was turned over by 178 degrees here.
TEST(PointsAndPlanes, TwoKeypointsGiveTheSmallestRotationBetweenTheirLines)
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	const Eigen::Vector3d shift(6, -4, 2);
	const Eigen::Vector3d right(10, 0, 0), front(0, 12, 3);
	for (const PointsAndPlanes::Mode mode : {PointsAndPlanes::RotationWithoutPlanes, PointsAndPlanes::RotationWithPlanes})
		for (const bool rigid : {false, true})
		{
			SCOPED_TRACE(std::to_string(mode) + (rigid ? " rigid" : ""));
			GenericASC fixedC, movingC;
			// "left" exists on the fixed side only, which leaves two common keypoints.
			AnatomicalStructure& f = addKeypoints(fixedC, "L1", {{"right", right}, {"front", front}, {"left", Eigen::Vector3d(-10, 0, 0)}});
			AnatomicalStructure& m = addKeypoints(movingC, "L1", {{"right", turn * right + shift}, {"front", turn * front + shift}});
			Log::CaptureSink log;
			auto d = PointsAndPlanes(mode).computeRegistration(f, m, rigid, nullptr);
			ASSERT_TRUE(d);
			EXPECT_EQ(log.count(), 0);
			// Not the inverse of the whole turn: the line (-10, 12, 3) is not perpendicular to z,
			// so a turn of 10 degrees about z swings it by only about 9.8 degrees.
			const Eigen::Matrix3d expected = TestSupport::rotationBetween(turn * (front - right), front - right);
			EXPECT_LT(Eigen::AngleAxisd(expected.transpose() * d->linearPart.rotation).angle(), 1e-9);
			EXPECT_NEAR(d->linearPart.scale, 1.0, 1e-12);
			EXPECT_LT((d->linearPart * m.keypoints()["right"].value() - right).norm(), 1e-9);
			EXPECT_LT((d->linearPart * m.keypoints()["front"].value() - front).norm(), 1e-9);
		}
}

// Moving planes with parallel normals fix no twist about them, even when the fixed normals are not
// quite parallel: the rotation is the smallest one onto their mean direction.
TEST(PointsAndPlanes, ParallelMovingNormalsGiveNoTwistAboutThem)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addKeypoints(fixedC, "A", {{"k", Eigen::Vector3d(1, 1, 1)}});
	AnatomicalStructure& m = addKeypoints(movingC, "A", {{"k", Eigen::Vector3d(0, 0, 0)}});
	const Eigen::Vector3d first(0, 1, 0);
	// Tilted by about 11.3 degrees from the first normal, since atan(0.2) is 11.3 degrees.
	const Eigen::Vector3d second = Eigen::Vector3d(0, 1, 0.2).normalized();
	f.planes()["p"] = Eigen::Vector4d(first.x(), first.y(), first.z(), -1);
	f.planes()["q"] = Eigen::Vector4d(second.x(), second.y(), second.z(), -3);
	m.planes()["p"] = Eigen::Vector4d(0, 0, 1, 0);
	m.planes()["q"] = Eigen::Vector4d(0, 0, 1, -2);
	auto d = PointsAndPlanes().computeRegistration(f, m, true, nullptr);
	ASSERT_TRUE(d);
	// The sum of two unit vectors points along their bisector, about 5.7 degrees from each.
	const Eigen::Matrix3d expected = TestSupport::rotationBetween(Eigen::Vector3d::UnitZ(), first + second);
	EXPECT_LT(Eigen::AngleAxisd(expected.transpose() * d->linearPart.rotation).angle(), 1e-9);
}
