/*
 * Checks how a structure deformation is constructed and how applyDeformation re-expresses a stored
 * one under a transform g. The form with four arguments takes the stored deformation, g, a second
 * deformation that contributes its linear part alone, and a result that may be one of the inputs.
 * The rule underneath is conjugation: the re-expressed deformation must take g * p to the place
 * where g carries the original's image of p. The tests draw on one sample deformation and a few
 * frames, and the expectSame helpers judge linear parts by where they send points, so centres are
 * compared separately where they matter.
 */
#include "model/AnatomicalStructureDeformation.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Log.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace DeformationTest;

namespace {

// Five points, to match the five displacements that the sample gives its "cloud" entry, one for
// each point; change the two lists together.
const std::vector<Eigen::Vector3d> cloudPoints = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {-1, 1, 1}};

// A deformation with every kind of entry: centred and centre-less linear parts, with and
// without displacements, and keypoint pairs.
AnatomicalStructureDeformation sampleStructureDeformation()
{
	AnatomicalStructureDeformation d(ScaledIso3(Eigen::Vector3d(1, 2, 3), rotationAbout({0, 0, 1}, 0.3), Eigen::Vector3d(0.5, 0, -0.5), 1.2));
	const std::vector<Eigen::Vector3d> displacements = {{0.1, 0, 0}, {0, -0.2, 0}, {0, 0, 0.3}, {0.05, 0.05, 0.05}, {-0.1, 0, 0.2}};
	d.pointCloudDeformations.insert_or_assign("cloud", Pointwise(ScaledIso3(Eigen::Vector3d(0, 1, 0), rotationAbout({1, 0, 0}, -0.5), Eigen::Vector3d(1, 0, 0), 0.9), displacements));
	d.meshDeformations.insert_or_assign("mesh", Pointwise(centreless({0, 0, 2}), std::nullopt));
	d.graphDeformations.insert_or_assign("graph", Pointwise(Eigen::Vector3d(3, 3, 3)));
	d.splineDeformations.insert_or_assign("spline", Pointwise(ScaledIso3(Eigen::Vector3d(-1, 0, 0), rotationAbout({1, 1, 1}, 1.1), Eigen::Vector3d(0, 0, 0), 2.0), displacements));
	// The first vector is the source position and the second the offset to its image: "a" goes
	// from (1, 0, 0) to (1, 0.5, 0) before the structure's linear part acts.
	d.keypointDeformations.insert_or_assign("a", std::make_pair(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0.5, 0)));
	d.keypointDeformations.insert_or_assign("b", std::make_pair(Eigen::Vector3d(-2, 4, 1), Eigen::Vector3d(0.25, 0, -1)));
	return d;
}

// Frames as the structure model uses them: similarities about the origin.
ScaledIso3 sampleFrame()
{
	return ScaledIso3(Eigen::Vector3d::Zero(), rotationAbout({1, -1, 2}, 0.8), Eigen::Vector3d(10, -4, 7), 1.0);
}

ScaledIso3 scaledFrame()
{
	return ScaledIso3(Eigen::Vector3d(2, 2, 0), rotationAbout({0, 1, 0}, -1.2), Eigen::Vector3d(-3, 1, 5), 2.5);
}

// Compares where the two transforms send the probe points, not their fields, because different
// pairs of centre and translation can describe the same mapping. A NaN distance fails too, since
// it is not less than or equal to any tolerance.
void expectSameMapping(const ScaledIso3& a, const ScaledIso3& b, double tol)
{
	for (const auto& p : probes)
		EXPECT_LE(((a * p) - (b * p)).norm(), tol) << (a * p).transpose() << " vs " << (b * p).transpose();
}

// A failed ASSERT here leaves this helper only; the caller goes on to the next map, so one run can
// report differences in several kinds of entry.
void expectSameMaps(const AnatomicalStructureDeformation::PointwiseDeformations& a, const AnatomicalStructureDeformation::PointwiseDeformations& b, double tol)
{
	// Equal sizes, together with each key of a being found in b, make the key sets equal; without
	// this check an extra entry in b would go unnoticed.
	ASSERT_EQ(a.size(), b.size());
	for (const auto& [key, d] : a)
	{
		ASSERT_TRUE(b.count(key)) << key;
		const Pointwise& other = b.at(key);
		expectSameMapping(d.linearPart, other.linearPart, tol);
		ASSERT_EQ(d.displacements.has_value(), other.displacements.has_value()) << key;
		if (d.displacements)
		{
			for (std::size_t i = 0; i < d.displacements->size(); ++i)
				EXPECT_LE(((*d.displacements)[i] - (*other.displacements)[i]).norm(), tol) << key << " " << i;
		}
	}
}

void expectSameDeformation(const AnatomicalStructureDeformation& a, const AnatomicalStructureDeformation& b, double tol)
{
	expectSameMapping(a.linearPart, b.linearPart, tol);
	expectSameMaps(a.meshDeformations, b.meshDeformations, tol);
	expectSameMaps(a.pointCloudDeformations, b.pointCloudDeformations, tol);
	expectSameMaps(a.graphDeformations, b.graphDeformations, tol);
	expectSameMaps(a.splineDeformations, b.splineDeformations, tol);
	ASSERT_EQ(a.keypointDeformations.size(), b.keypointDeformations.size());
	for (const auto& [key, pair] : a.keypointDeformations)
	{
		ASSERT_TRUE(b.keypointDeformations.count(key)) << key;
		EXPECT_LE((pair.first - b.keypointDeformations.at(key).first).norm(), tol) << key;
		EXPECT_LE((pair.second - b.keypointDeformations.at(key).second).norm(), tol) << key;
	}
}

// World points of the cloud after the structure deformation's entry for `key` and its linear part.
std::vector<Eigen::Vector3d> deformCloud(const AnatomicalStructureDeformation& d, const std::string& key, const std::vector<Eigen::Vector3d>& points)
{
	const PointCloud source(points);
	PointCloud target(source);
	// The entry acts first and the structure's linear part on its outcome. EXPECT is used because
	// GoogleTest's ASSERT macros return without a value and so cannot stand in a function that
	// returns one.
	EXPECT_TRUE(applyDeformation(source, d.linearPart * d.pointCloudDeformations.at(key), target));
	return worldPoints(target);
}

}

TEST(StructureDeformation, ConstructionHoldsTheLinearPartAndNoEntries)
{
	const ScaledIso3 linear(Eigen::Vector3d(1, 2, 3), rotationAbout({0, 0, 1}, 0.3), Eigen::Vector3d(4, 5, 6), 2.0);
	const AnatomicalStructureDeformation d(linear);
	EXPECT_EQ(d.linearPart.toMatrix(), linear.toMatrix());
	// The matrix does not reveal the centre, as another centre with a matching translation gives
	// the same matrix, so the centre is checked by itself.
	EXPECT_EQ(*d.linearPart.center, *linear.center);
	EXPECT_TRUE(d.meshDeformations.empty() && d.pointCloudDeformations.empty() && d.graphDeformations.empty() && d.splineDeformations.empty() && d.keypointDeformations.empty());

	const AnatomicalStructureDeformation identity;
	EXPECT_EQ(identity.linearPart.toMatrix(), Eigen::Matrix4d::Identity());
	EXPECT_TRUE(identity.keypointDeformations.empty());
}

TEST(StructureDeformationReexpression, IdentityGivesACopy)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	// One identity written three ways: built by default, without a centre, and about (5, 5, 5).
	// Each serves both as the transform and as the applied linear part, so neither may leave a
	// trace in the result.
	for (const ScaledIso3& identity : {ScaledIso3(), ScaledIso3(std::nullopt), ScaledIso3(Eigen::Vector3d(5, 5, 5))})
	{
		AnatomicalStructureDeformation result;
		ASSERT_TRUE(applyDeformation(stored, identity, AnatomicalStructureDeformation(identity), result));
		expectSameDeformation(result, stored, 1e-12);
		// The stored centre has to survive, not be replaced by the identity's own, such as (5, 5,
		// 5); the comparison of mappings above cannot see that.
		EXPECT_LT((*result.linearPart.center - *stored.linearPart.center).norm(), 1e-12);
	}
}

TEST(StructureDeformationReexpression, TranslationMovesKeypointsAndKeepsDisplacements)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	const Eigen::Vector3d t(3, -1, 2);
	// The same shift without a centre and with one. Keypoint "a" moves from (1, 0, 0) to (4, -1,
	// 2) and keeps its offset (0, 0.5, 0), because a translation changes positions but not
	// differences between them.
	for (const ScaledIso3& shift : {centreless(t), ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), t, 1.0)})
	{
		AnatomicalStructureDeformation result;
		ASSERT_TRUE(applyDeformation(stored, shift, AnatomicalStructureDeformation(), result));
		for (const auto& [key, pair] : stored.keypointDeformations)
		{
			EXPECT_LT((result.keypointDeformations.at(key).first - (pair.first + t)).norm(), 1e-12);
			EXPECT_LT((result.keypointDeformations.at(key).second - pair.second).norm(), 1e-12);
		}
		EXPECT_EQ(*result.pointCloudDeformations.at("cloud").displacements, *stored.pointCloudDeformations.at("cloud").displacements);
		EXPECT_EQ(*result.splineDeformations.at("spline").displacements, *stored.splineDeformations.at("spline").displacements);
	}
}

TEST(StructureDeformationReexpression, OnlyTheAppliedLinearPartCounts)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	AnatomicalStructureDeformation applied(scaledFrame());
	// The keys "a" and "mesh" also exist in the stored deformation, so entries merged or
	// overwritten from the applied one would show up in the comparison.
	applied.keypointDeformations.insert_or_assign("a", std::make_pair(Eigen::Vector3d(9, 9, 9), Eigen::Vector3d(1, 1, 1)));
	applied.meshDeformations.insert_or_assign("mesh", Pointwise(centreless({5, 5, 5}), std::nullopt));
	const ScaledIso3 outer = sampleFrame();

	AnatomicalStructureDeformation viaApplied, viaOuter;
	ASSERT_TRUE(applyDeformation(stored, outer, applied, viaApplied));
	// Folds the applied linear part into the transform by hand, with the applied part acting
	// first. The two frames turn about different axes and do not commute, so composing them in the
	// wrong order would fail.
	ASSERT_TRUE(applyDeformation(stored, outer * scaledFrame(), AnatomicalStructureDeformation(ScaledIso3(std::nullopt)), viaOuter));
	expectSameDeformation(viaApplied, viaOuter, 1e-10);
}

TEST(StructureDeformationReexpression, FrameAndBackIsExact)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	for (const ScaledIso3& frame : {sampleFrame(), scaledFrame(), centreless({1, 2, 3})})
	{
		AnatomicalStructureDeformation there, back;
		ASSERT_TRUE(applyDeformation(stored, frame, AnatomicalStructureDeformation(), there));
		// Conjugating by the frame and then by its inverse cancels out, so only rounding may
		// separate the outcome from the stored deformation.
		ASSERT_TRUE(applyDeformation(there, frame.inverse(), AnatomicalStructureDeformation(), back));
		expectSameDeformation(back, stored, 1e-12);
		for (const auto& [key, entry] : back.pointCloudDeformations)
		{
			if (entry.linearPart.center)
			{
				EXPECT_LT((*entry.linearPart.center - *stored.pointCloudDeformations.at(key).linearPart.center).norm(), 1e-12);
			}
		}
	}
}

TEST(StructureDeformationReexpression, DeformingThenMovingEqualsMovingThenDeformingTheReexpression)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	for (const ScaledIso3& g : {sampleFrame(), scaledFrame()})
	{
		AnatomicalStructureDeformation moved;
		ASSERT_TRUE(applyDeformation(stored, g, AnatomicalStructureDeformation(), moved));

		// Route 1: deform the cloud, then move the result by g.
		std::vector<Eigen::Vector3d> route1;
		for (const auto& p : deformCloud(stored, "cloud", cloudPoints))
			route1.push_back(g * p);
		// Route 2: move the cloud by g, then apply the re-expressed deformation.
		std::vector<Eigen::Vector3d> movedPoints;
		for (const auto& p : cloudPoints)
			movedPoints.push_back(g * p);
		const std::vector<Eigen::Vector3d> route2 = deformCloud(moved, "cloud", movedPoints);
		ASSERT_EQ(route1.size(), route2.size());
		for (std::size_t i = 0; i < route1.size(); ++i)
			EXPECT_LT((route1[i] - route2[i]).norm(), 1e-10) << i;

		// Keypoints: the moved source position goes where the moved image of the original goes.
		for (const auto& [key, pair] : stored.keypointDeformations)
		{
			const auto& [a, e] = moved.keypointDeformations.at(key);
			// The moved linear part amounts to undoing g, applying the stored linear part and
			// applying g again. The two sides therefore agree when a + e is g applied to the
			// original image, which for key "a" is g * (1, 0.5, 0).
			EXPECT_LT(((moved.linearPart * Eigen::Vector3d(a + e)) - (g * (stored.linearPart * Eigen::Vector3d(pair.first + pair.second)))).norm(), 1e-10) << key;
		}
		// Entries without displacements: the mapping of a point conjugates.
		for (const auto& p : probes)
			EXPECT_LT(((moved.meshDeformations.at("mesh").linearPart * (g * p)) - (g * (stored.meshDeformations.at("mesh").linearPart * p))).norm(), 1e-10);
	}
}

TEST(StructureDeformationReexpression, ResultMayAliasTheInputs)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	AnatomicalStructureDeformation expected;
	ASSERT_TRUE(applyDeformation(stored, sampleFrame(), AnatomicalStructureDeformation(scaledFrame()), expected));

	AnatomicalStructureDeformation inPlace = stored;
	// Here the result is also the stored input, so anything still needed from it must be read
	// before it is overwritten. The tolerance of 0.0 asks for the very same numbers as with a
	// separate result.
	ASSERT_TRUE(applyDeformation(inPlace, sampleFrame(), AnatomicalStructureDeformation(scaledFrame()), inPlace));
	expectSameDeformation(inPlace, expected, 0.0);

	AnatomicalStructureDeformation appliedInPlace(scaledFrame());
	// Now the result is also the applied deformation, whose linear part has to be taken into the
	// transform before the result replaces it.
	ASSERT_TRUE(applyDeformation(stored, sampleFrame(), appliedInPlace, appliedInPlace));
	expectSameDeformation(appliedInPlace, expected, 0.0);
}

TEST(StructureDeformationReexpression, CentrelessTransformDoesNotTurnDisplacements)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	ScaledIso3 shift = centreless({1, 1, 1});
	// Rotation and scale are set on a transform that has no centre, and the displacements must
	// still come through exactly equal. With a centre, the scale of 3 would stretch (0.1, 0, 0) to
	// a length of 0.3.
	shift.rotation = rotationAbout({0, 0, 1}, 1.0);
	shift.scale = 3.0;
	AnatomicalStructureDeformation result;
	ASSERT_TRUE(applyDeformation(stored, shift, AnatomicalStructureDeformation(ScaledIso3(std::nullopt)), result));
	EXPECT_EQ(*result.pointCloudDeformations.at("cloud").displacements, *stored.pointCloudDeformations.at("cloud").displacements);
}

TEST(StructureDeformationReexpression, RefusesATransformWithoutInverse)
{
	const AnatomicalStructureDeformation stored = sampleStructureDeformation();
	const double inf = std::numeric_limits<double>::infinity();
	// A scale of zero sends all points to one place, which nothing can undo; the others hold an
	// infinite scale, an infinite shift and a NaN shift, the last without a centre.
	const ScaledIso3 refused[] = {
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0),
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), inf),
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, inf, 0), 1.0),
		centreless({std::numeric_limits<double>::quiet_NaN(), 0, 0}),
	};
	Log::CaptureSink capture;
	for (const ScaledIso3& g : refused)
	{
		// One capture serves all the cases, so it is emptied before each; otherwise the second
		// case would already count two errors where exactly one is expected.
		capture.clear();
		// The result starts from a frame that is not the identity and holds no keypoints, so the
		// checks below can tell an untouched result from one that was reset or partly filled
		// before the refusal.
		AnatomicalStructureDeformation result(sampleFrame());
		EXPECT_FALSE(applyDeformation(stored, g, AnatomicalStructureDeformation(), result));
		EXPECT_EQ(capture.count(Log::Error), 1);
		EXPECT_EQ(result.linearPart.toMatrix(), sampleFrame().toMatrix());
		EXPECT_TRUE(result.keypointDeformations.empty());
	}
}
