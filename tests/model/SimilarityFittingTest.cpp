/*
 * Checks the least-squares fits between point sets: fitScaledIso3 in space and fitScaleAndRotation
 * in the plane. Most tests build targets from known parts with mapped() or by hand, fit them, and
 * compare the rotation, scale, centre and translation found, or the distance left after apply().
 * Degenerate sets are checked for finite results, a proper rotation and the right warning. A
 * Log::CaptureSink collects the messages and has to be cleared between cases for the counts to
 * hold. Where the points leave a turn undetermined, the tests also check what OpenRotation
 * reports.
 */
#include "model/SimilarityFitting.h"
#include "tests/support/LinearAlgebra.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Talvenor;
using AnatomyPluginUtils::fitScaleAndRotation;
using AnatomyPluginUtils::fitScaledIso3;
using AnatomyPluginUtils::fitScaledIso3UnlessOverflowing;

namespace {

// Eight non-coplanar source points, one per column.
Eigen::Matrix3Xd sourcePoints()
{
	Eigen::Matrix3Xd p(3, 8);
	// The comma initializer fills row by row, so the first line holds every x, the second every y
	// and the third every z. The fifth point is therefore (2, 1, 3).
	p << 0, 1, 0, 0, 2, -1, 3, 0.5,
		0, 0, 1, 0, 1, 2, -2, 0.25,
		0, 0, 0, 1, 3, 1, 0.5, -4;
	return p;
}

// Rotation and scale act about the origin here, whereas a fit with centroids acts about the source
// centroid. The t passed in is therefore not the translation such a fit returns.
Eigen::Matrix3Xd mapped(const Eigen::Matrix3Xd& p, const Eigen::Matrix3d& r, double s, const Eigen::Vector3d& t)
{
	Eigen::Matrix3Xd q = s * r * p;
	q.colwise() += t;
	return q;
}

Eigen::Matrix3Xd apply(const ScaledIso3& x, const Eigen::Matrix3Xd& p)
{
	Eigen::Matrix3Xd q(3, p.cols());
	// Each column is copied into a Vector3d, so the transform's own point operator does the
	// mapping and not a matrix product.
	for (Eigen::Index i = 0; i < p.cols(); ++i)
		q.col(i) = x * Eigen::Vector3d(p.col(i));
	return q;
}

bool isFinite(const ScaledIso3& x)
{
	// The matrix alone is not enough: a transform without a centre leaves its rotation and scale
	// out of the mapping, so a bad value there would stay hidden. The centre is looked at only
	// when present.
	return x.toMatrix().allFinite() && std::isfinite(x.scale) && x.rotation.allFinite() && (!x.center || x.center->allFinite());
}

const Eigen::Matrix3d someRotation = Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();

}

TEST(FitScaledIso3, RecoversAKnownSimilarity)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	const Eigen::Vector3d t(5, -3, 12);
	const Eigen::Matrix3Xd target = mapped(source, someRotation, 2.5, t);

	const ScaledIso3 fit = fitScaledIso3(source, target, true, true);
	EXPECT_TRUE(fit.rotation.isApprox(someRotation, 1e-10));
	EXPECT_NEAR(fit.scale, 2.5, 1e-10);
	ASSERT_TRUE(fit.center.has_value());
	const Eigen::Vector3d cs = source.rowwise().mean();
	const Eigen::Vector3d cd = target.rowwise().mean();
	EXPECT_TRUE(fit.center->isApprox(cs, 1e-12));
	// Centre plus translation has to reach the target centroid, since q = cd + s·R·(p − cs). The
	// translation is thus cd − cs, not the t used to build the targets.
	EXPECT_TRUE(fit.translation.isApprox(cd - cs, 1e-12));
	EXPECT_LT((apply(fit, source) - target).norm(), 1e-9);
}

TEST(FitScaledIso3, PairFormAgreesWithTheMatrixForm)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	const Eigen::Matrix3Xd target = mapped(source, someRotation, 0.5, {1, 2, 3});
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	for (Eigen::Index i = 0; i < source.cols(); ++i)
		pairs.emplace_back(source.col(i), target.col(i));
	for (bool estimateScale : {false, true})
		for (bool useCentroids : {false, true})
		{
			const ScaledIso3 a = fitScaledIso3(source, target, estimateScale, useCentroids);
			const ScaledIso3 b = fitScaledIso3(pairs, estimateScale, useCentroids);
			// Compared exactly, so the two forms may not differ even by rounding.
			EXPECT_EQ(a.toMatrix(), b.toMatrix());
		}
}

TEST(FitScaledIso3, WithoutScaleEstimationTheScaleIsExactlyOne)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	// The targets are three times as large. A uniform scale does not change which rotation fits
	// best, so the rotation is still recovered while the scale stays at 1.
	const Eigen::Matrix3Xd target = mapped(source, someRotation, 3.0, Eigen::Vector3d::Zero());
	for (bool useCentroids : {false, true})
	{
		const ScaledIso3 fit = fitScaledIso3(source, target, false, useCentroids);
		EXPECT_EQ(fit.scale, 1.0);
		EXPECT_TRUE(fit.rotation.isApprox(someRotation, 1e-10));
	}
}

TEST(FitScaledIso3, WithoutCentroidsRotationAndScaleActAboutTheOrigin)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	const ScaledIso3 fit = fitScaledIso3(source, mapped(source, someRotation, 2.0, Eigen::Vector3d::Zero()), true, false);
	EXPECT_TRUE(fit.rotation.isApprox(someRotation, 1e-10));
	EXPECT_NEAR(fit.scale, 2.0, 1e-10);
	// Without centroids nothing is left to shift: both translation and centre are exactly zero.
	EXPECT_EQ(fit.translation, Eigen::Vector3d::Zero());
	EXPECT_EQ(*fit.center, Eigen::Vector3d::Zero());

	// The targets are moved by 10 along x, yet the fit may not take up that shift; the origin has
	// to stay where it is.
	const ScaledIso3 shifted = fitScaledIso3(source, mapped(source, Eigen::Matrix3d::Identity(), 1.0, {10, 0, 0}), false, false);
	EXPECT_EQ(shifted.translation, Eigen::Vector3d::Zero());
	EXPECT_LT((shifted * Eigen::Vector3d::Zero()).norm(), 1e-12);
}

TEST(FitScaledIso3, MirroredTargetGivesAProperRotation)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	// This mirror has determinant −1 and would match the targets perfectly. The fit has to settle
	// for the best true rotation instead, which leaves a residual, so nothing is asserted about
	// the distance.
	const Eigen::Matrix3d mirror = Eigen::Vector3d(1, 1, -1).asDiagonal();
	for (bool useCentroids : {false, true})
	{
		const ScaledIso3 fit = fitScaledIso3(source, mirror * source, true, useCentroids);
		EXPECT_NEAR(fit.rotation.determinant(), 1.0, 1e-12);
		EXPECT_TRUE((fit.rotation.transpose() * fit.rotation).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
	}
}

TEST(FitScaledIso3, NoPointsGivesTheIdentityAboutTheOrigin)
{
	Log::CaptureSink capture;
	for (bool estimateScale : {false, true})
		for (bool useCentroids : {false, true})
		{
			// Cleared for every combination of flags, since each of the four calls has to warn by
			// itself.
			capture.clear();
			const ScaledIso3 fit = fitScaledIso3(Eigen::Matrix3Xd(3, 0), Eigen::Matrix3Xd(3, 0), estimateScale, useCentroids);
			EXPECT_TRUE(capture.contains(Log::Warning, "", "Called fitScaledE3 with no data"));
			// The result has a centre, at the origin, rather than none; the assertion guards the
			// dereference below.
			ASSERT_TRUE(fit.center.has_value());
			EXPECT_EQ(*fit.center, Eigen::Vector3d::Zero());
			EXPECT_EQ(fit.toMatrix(), Eigen::Matrix4d::Identity());
		}
}

TEST(FitScaledIso3, OnePointWithCentroidsIsATranslationAboutThatPoint)
{
	Log::CaptureSink capture;
	const Eigen::Vector3d p(1, 2, 3), q(-4, 0, 9);
	// Measured from its own centroid a single point has no spread, so rotation and scale are
	// undetermined and come back as identity and 1. That is an exact fit, so nothing is logged.
	// The translation is q − p = (−5, −2, 6).
	const ScaledIso3 fit = fitScaledIso3(Eigen::Matrix3Xd(p), Eigen::Matrix3Xd(q), true, true);
	EXPECT_EQ(capture.count(), 0);
	EXPECT_EQ(*fit.center, p);
	EXPECT_EQ(fit.translation, q - p);
	EXPECT_EQ(fit.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(fit.scale, 1.0);
}

TEST(FitScaledIso3, OnePointWithoutCentroidsScalesAboutTheOrigin)
{
	// The origin acts as a second, fixed point. Taking (1,0,0) to (0,3,0) needs a scale of 3 and a
	// quarter turn about z. The turn about the point's own direction stays free, so the
	// determinant is checked separately.
	const Eigen::Vector3d p(1, 0, 0), q(0, 3, 0);
	const ScaledIso3 fit = fitScaledIso3(Eigen::Matrix3Xd(p), Eigen::Matrix3Xd(q), true, false);
	EXPECT_NEAR(fit.scale, 3.0, 1e-12);
	EXPECT_LT(((fit * p) - q).norm(), 1e-12);
	EXPECT_NEAR(fit.rotation.determinant(), 1.0, 1e-12);
}

TEST(FitScaledIso3, DegenerateSpreadsWithCentroidsGiveTheCentroidTranslation)
{
	Eigen::Matrix3Xd spread = sourcePoints();
	Eigen::Matrix3Xd collapsed(3, spread.cols());
	collapsed.colwise() = Eigen::Vector3d(4, 4, 4);
	Eigen::Matrix3Xd nearlyCollapsed = collapsed;
	// One point moves by a ten-thousandth while the targets spread over several units. A scale
	// fitted to that would be huge, so this set has to count as collapsed.
	nearlyCollapsed(0, 0) += 1e-4;

	// Coinciding points onto coinciding points: the translation is exact, nothing is singular.
	struct Case
	{
		const char* name;
		Eigen::Matrix3Xd source, target;
		const char* message;
	};
	// The two messages differ in the punctuation after "Warning", a colon for collapsed sources
	// and a comma for collapsed targets, so each row also shows which cause was found. A null
	// message means that nothing may be logged.
	const Case cases[] = {
		{"source collapsed", collapsed, spread, "Warning: singular transformation"},
		{"source nearly collapsed", nearlyCollapsed, spread, "Warning: singular transformation"},
		{"target collapsed", spread, collapsed, "Warning, singular transformation"},
		{"both collapsed", collapsed, collapsed, nullptr},
	};
	Log::CaptureSink capture;
	for (const Case& c : cases)
	{
		capture.clear();
		const ScaledIso3 fit = fitScaledIso3(c.source, c.target, true, true);
		EXPECT_EQ(capture.count(), c.message ? 1 : 0) << c.name;
		if (c.message)
		{
			EXPECT_TRUE(capture.contains(Log::Warning, "", c.message)) << c.name;
		}
		const Eigen::Vector3d cs = c.source.rowwise().mean();
		const Eigen::Vector3d cd = c.target.rowwise().mean();
		// Whichever side collapses, the answer is the same: centre on the source centroid, shift
		// to the target centroid, no turn and unit scale.
		EXPECT_TRUE(fit.center->isApprox(cs, 1e-12)) << c.name;
		EXPECT_LT((fit.translation - (cd - cs)).norm(), 1e-12) << c.name;
		EXPECT_EQ(fit.rotation, Eigen::Matrix3d::Identity()) << c.name;
		EXPECT_EQ(fit.scale, 1.0) << c.name;
	}
}

TEST(FitScaledIso3, DegenerateSpreadsWithoutCentroidsStayFinite)
{
	const Eigen::Matrix3Xd spread = sourcePoints();
	// Without centroids spread is measured from the origin, so a set is collapsed here when all
	// its points lie on the origin.
	const Eigen::Matrix3Xd origin = Eigen::Matrix3Xd::Zero(3, spread.cols());
	Log::CaptureSink capture;

	const ScaledIso3 fromOrigin = fitScaledIso3(origin, spread, true, false);
	EXPECT_TRUE(capture.contains(Log::Warning, "", "Warning: singular transformation"));
	EXPECT_TRUE(isFinite(fromOrigin));
	EXPECT_EQ(fromOrigin.scale, 1.0);

	capture.clear();
	const ScaledIso3 both = fitScaledIso3(origin, origin, true, false);
	EXPECT_EQ(capture.count(), 0);
	EXPECT_TRUE(isFinite(both));

	capture.clear();
	const ScaledIso3 toOrigin = fitScaledIso3(spread, origin, true, false);
	EXPECT_TRUE(capture.contains(Log::Warning, "", "Warning, singular transformation"));
	// Only finiteness is asked for in this direction; the scale and the rotation are left
	// unchecked.
	EXPECT_TRUE(isFinite(toOrigin));
}

// The warnings name what the fit concerns, each cause once while a registration's scope is open;
// a caller that only splits a transform into parts accepts degenerate sets without a word.
TEST(FitScaledIso3, SingularFitWarningsNameTheirSubjectOncePerCause)
{
	using AnatomyPluginUtils::DegenerateSets;
	using AnatomyPluginUtils::FitSubject;
	const Eigen::Matrix3Xd spread = sourcePoints();
	Eigen::Matrix3Xd collapsed(3, spread.cols());
	collapsed.colwise() = Eigen::Vector3d(4, 4, 4);
	const std::string mesh = "Warning, singular transformation of mesh 'Body' of 'L1': its points collapse onto one point";
	const std::string keypoints = "Warning: singular transformation of the keypoints of 'L2': its points coincide while their targets do not";
	Log::CaptureSink capture;

	// Accept silences both causes: targets that collapse, then sources that do.
	fitScaledIso3(spread, collapsed, true, true, DegenerateSets::Accept);
	fitScaledIso3(collapsed, spread, true, true, DegenerateSets::Accept);
	EXPECT_EQ(capture.count(), 0);

	{
		// The subject applies for as long as this object lives. It needs a name, since an unnamed
		// temporary would be gone by the end of the statement.
		const FitSubject subject("mesh 'Body' of 'L1'");
		fitScaledIso3(spread, collapsed, true, true);
		fitScaledIso3(spread, collapsed, true, true);
	}
	EXPECT_EQ(capture.count(), 2) << "without a scope every fit warns";
	EXPECT_TRUE(capture.contains(Log::Warning, "", mesh));

	capture.clear();
	{
		// Opening a second scope inside the first must not start the bookkeeping afresh. The loop
		// makes eight singular fits, and two entries are expected in all.
		const AnatomyPluginUtils::SingularFitWarningsOnce once;
		const AnatomyPluginUtils::SingularFitWarningsOnce nested;
		for (int step = 0; step < 4; ++step)
		{
			const FitSubject outer("the keypoints of 'L2'");
			fitScaledIso3(collapsed, spread, true, true);
			// Declared after the first fit of the step, so that fit is reported under the outer
			// subject and the next one under the inner.
			const FitSubject inner("mesh 'Body' of 'L1'");
			fitScaledIso3(spread, collapsed, true, true);
		}
	}
	const std::vector<Log::Entry> entries = capture.entries();
	// Asserted, since the entries are indexed next. The order follows the loop, where the
	// keypoints are fitted first.
	ASSERT_EQ(entries.size(), 2u);
	EXPECT_EQ(entries[0].message, keypoints);
	EXPECT_EQ(entries[1].message, mesh);

	capture.clear();
	// Both scopes have closed, so a cause that was already reported inside them warns again.
	fitScaledIso3(spread, collapsed, true, true);
	EXPECT_TRUE(capture.contains(Log::Warning, "", "Warning, singular transformation")) << "the scope and the subject have ended";
}

TEST(FitScaledIso3, CoincidentPointsWithoutScaleEstimationStayFinite)
{
	Eigen::Matrix3Xd collapsed(3, 5);
	collapsed.colwise() = Eigen::Vector3d(1, 2, 3);
	// The sources have no direction to turn while the targets do, and no scale is estimated. The
	// rotation must still be a proper one.
	const ScaledIso3 fit = fitScaledIso3(collapsed, sourcePoints().leftCols(5), false, true);
	EXPECT_TRUE(isFinite(fit));
	EXPECT_NEAR(fit.rotation.determinant(), 1.0, 1e-12);
}

// Columns given as a list of points.
Eigen::Matrix3Xd columns(const std::vector<Eigen::Vector3d>& points)
{
	// An empty list gives a matrix of three rows and no columns.
	Eigen::Matrix3Xd m(3, Eigen::Index(points.size()));
	for (std::size_t i = 0; i < points.size(); ++i)
		m.col(Eigen::Index(i)) = points[i];
	return m;
}

double degrees(double radians)
{
	return radians * 180.0 / M_PI;
}

// Points that leave part of the rotation open get, among the equally good fits, the rotation
// closest to the identity: no turn about the open axis. The sample spine's centres (three
// vertebrae on one line, the top one moved a little aside) were fitted with a turn of 53 degrees
// about that line. Points that determine the rotation, however nearly on a line, keep their fit.
TEST(FitScaledIso3, PointsThatLeaveTheRotationOpenGetTheOneClosestToTheIdentity)
{
	using V = Eigen::Vector3d;
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, V(1, -2, 0.5).normalized()).toRotationMatrix();
	const Eigen::Matrix3d aboutZ = Eigen::AngleAxisd(0.5, V::UnitZ()).toRotationMatrix();
	// About 1700 from the origin, while the line is 30 long. Subtracting the centroid cancels most
	// digits, and the rounding left over must not pass for an offset from the line.
	const V far(1000, -700, 1200);
	const V along = V(1, 2, 2) / 3.0;
	std::vector<V> farLine, farLineTurned, thin, thinTurned;
	for (int k = 0; k < 4; ++k)
	{
		farLine.push_back(far + 10.0 * k * along);
		// Turned by the full `turn` and doubled. Of that turn the fit can recover just the part
		// that carries `along` onto its image; any spin about the line is lost.
		farLineTurned.push_back(2.0 * turn * farLine.back() + V(3, 1, -2));
	}
	// An offset of 0.1 mm from a 60 mm line is little, but it is there: the turn about the line
	// is determined.
	for (const V& p : {V(0, 0, 0), V(0, 0, 30), V(0.1, 0, 60)})
	{
		thin.push_back(p);
		thinTurned.push_back(aboutZ * p + V(1, 2, 3));
	}
	using Open = AnatomyPluginUtils::OpenRotation::Kind;
	struct Case
	{
		const char* name;
		std::vector<V> source, target;
		bool estimateScale, useCentroids;
		Eigen::Matrix3d rotation;
		double scale;
		Open open;
		// The allowed deviation in degrees. It stands last so that rows may leave it out; the row
		// with targets slightly off their line widens it.
		double degreesOff = 1e-5;
	};
	// In the spine rows the middle target sits on the target centroid and so carries no weight.
	// The fit depends on the outer sources alone, (0,0,60) − (2,−1.5,1) = (−2,1.5,59), and turns
	// that direction onto z. "targets on a line" works alike: (20,5) is turned back by atan2(1,4),
	// about 14 degrees. In "two points" the length grows from 10 to 20, so the scale is 2, and 1
	// in the rigid row.
	const Case cases[] = {
		{"one point", {V(1, 2, 3)}, {V(4, -1, 7)}, true, true, Eigen::Matrix3d::Identity(), 1.0, Open::Whole},
		{"one point about the origin", {V(10, 0, 0)}, {V(0, 20, 0)}, true, false, Eigen::AngleAxisd(M_PI / 2, V::UnitZ()).toRotationMatrix(), 2.0, Open::AboutAxis},
		{"two points", {V(0, 0, 0), V(0, 0, 10)}, {V(1, 1, 1), V(1, 1, 1) + 20.0 * V(0, std::sin(0.5), std::cos(0.5))}, true, true,
		 Eigen::AngleAxisd(-0.5, V::UnitX()).toRotationMatrix(), 2.0, Open::AboutAxis},
		{"two points, rigid", {V(0, 0, 0), V(0, 0, 10)}, {V(1, 1, 1), V(1, 1, 1) + 20.0 * V(0, std::sin(0.5), std::cos(0.5))}, false, true,
		 Eigen::AngleAxisd(-0.5, V::UnitX()).toRotationMatrix(), 1.0, Open::AboutAxis},
		{"spine centres, one aside", {V(2, -1.5, 1), V(0, 0, 30), V(0, 0, 60)}, {V(0, 0, 0), V(0, 0, 30), V(0, 0, 60)}, false, true,
		 TestSupport::rotationBetween(V(-2, 1.5, 59), V::UnitZ()), 1.0, Open::AboutAxis},
		// Registered centres stand on their line only to a few micrometres.
		{"targets 2 micrometres off their line", {V(2, -1.5, 1), V(0, 0, 30), V(0, 0, 60)}, {V(0.002, -0.001, 0), V(0, 0, 30), V(0, 0.001, 60)}, false, true,
		 TestSupport::rotationBetween(V(-2, 1.5, 59), V::UnitZ()), 1.0, Open::AboutAxis, 0.01},
		{"on a line far from the origin", farLine, farLineTurned, true, true, TestSupport::rotationBetween(along, turn * along), 2.0, Open::AboutAxis},
		{"on a line, reversed", {V(0, 0, 0), V(0, 0, 10), V(0, 0, 20)}, {V(0, 0, 20), V(0, 0, 10), V(0, 0, 0)}, true, true,
		 Eigen::AngleAxisd(M_PI, V::UnitX()).toRotationMatrix(), 1.0, Open::AboutAxis},
		{"targets on a line", {V(0, 0, 0), V(10, 0, 0), V(20, 5, 0)}, {V(0, 0, 0), V(10, 0, 0), V(20, 0, 0)}, false, true,
		 Eigen::AngleAxisd(-std::atan2(1.0, 4.0), V::UnitZ()).toRotationMatrix(), 1.0, Open::AboutAxis},
		{"coinciding sources", {V(1, 1, 1), V(1, 1, 1), V(1, 1, 1)}, {V(0, 0, 0), V(5, 0, 0), V(0, 5, 0)}, false, true, Eigen::Matrix3d::Identity(), 1.0, Open::Whole},
		{"coinciding targets", {V(0, 0, 0), V(5, 0, 0), V(0, 5, 0)}, {V(2, 2, 2), V(2, 2, 2), V(2, 2, 2)}, false, true, Eigen::Matrix3d::Identity(), 1.0, Open::Whole},
		{"coinciding targets about the origin", {V(0, 0, 0), V(5, 0, 0), V(0, 5, 0)}, {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0)}, false, false, Eigen::Matrix3d::Identity(), 1.0,
		 Open::Whole},
		{"nearly on a line", thin, thinTurned, false, true, aboutZ, 1.0, Open::None},
		{"general", {V(0, 0, 0), V(1, 0, 0), V(0, 2, 0), V(0, 0, 3)}, {V(0, 0, 0), turn * V(1, 0, 0), turn * V(0, 2, 0), turn * V(0, 0, 3)}, true, true, turn, 1.0, Open::None},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Eigen::Matrix3Xd source = columns(c.source);
		const Eigen::Matrix3Xd target = columns(c.target);
		const ScaledIso3 fit = fitScaledIso3(source, target, c.estimateScale, c.useCentroids);
		EXPECT_TRUE(isFinite(fit));
		EXPECT_NEAR(fit.rotation.determinant(), 1.0, 1e-12);
		// The expected rotation undone after the found one leaves the difference between them,
		// whose angle is 0 when they agree.
		EXPECT_LT(degrees(Eigen::AngleAxisd(c.rotation.transpose() * fit.rotation).angle()), c.degreesOff)
			<< "found a turn of " << degrees(Eigen::AngleAxisd(fit.rotation).angle()) << " degrees";
		EXPECT_NEAR(fit.scale, c.scale, 1e-9);
		// Every fit reaches what it can: with centroids the centroid lands on the centroid.
		if (c.useCentroids)
		{
			EXPECT_LT((fit * Eigen::Vector3d(source.rowwise().mean()) - target.rowwise().mean()).norm(), 1e-9);
		}

		// The pair form says what was left open; a turn about an open axis, taken before the fit's
		// rotation, fits exactly as well where the points lie exactly on their line.
		std::vector<std::pair<V, V>> pairs;
		for (std::size_t i = 0; i < c.source.size(); ++i)
			pairs.emplace_back(c.source[i], c.target[i]);
		AnatomyPluginUtils::OpenRotation open;
		// This overload also fills `open`. Its transform has to match the matrix form's, so asking
		// for the report may not change the fit.
		const ScaledIso3 same = fitScaledIso3(pairs, c.estimateScale, c.useCentroids, AnatomyPluginUtils::DegenerateSets::Accept, open);
		EXPECT_LT((same.toMatrix() - fit.toMatrix()).norm(), 1e-12);
		EXPECT_EQ(open.kind, c.open);
		// The row with the wider tolerance is skipped: its targets are not exactly on a line, so a
		// turn about the axis does change its residual.
		if (open.kind == Open::AboutAxis && c.degreesOff <= 1e-5)
		{
			EXPECT_NEAR(open.axis.norm(), 1.0, 1e-12);
			ScaledIso3 twisted = fit;
			// Multiplied on the right, the extra turn acts before the fit's rotation, so the axis
			// is a direction among the source points.
			twisted.rotation = fit.rotation * Eigen::AngleAxisd(1.0, open.axis).toRotationMatrix();
			const auto residual = [&](const ScaledIso3& x) { return (apply(x, source) - target).squaredNorm(); };
			// Residuals are sums of squares, so the tolerance grows with the squared size of the
			// targets; the far line would otherwise fail on rounding alone.
			EXPECT_NEAR(residual(twisted), residual(fit), 1e-9 * (1.0 + target.squaredNorm()));
		}
	}

	// The one determined direction maps exactly: two points land on their targets.
	const ScaledIso3 two = fitScaledIso3(columns({V(3, 0, 0), V(3, 4, 12)}), columns({V(-1, 2, 0), V(-1, 2, 26)}), true, true);
	EXPECT_LT((two * V(3, 0, 0) - V(-1, 2, 0)).norm(), 1e-9);
	EXPECT_LT((two * V(3, 4, 12) - V(-1, 2, 26)).norm(), 1e-9);
}

// Points on a line whose targets stand on it reversed end for end, by a half turn across it: the
// fit carries the line onto its targets' whatever direction it runs, though its direction and its
// targets' are opposite but for rounding, and the half turn it takes is the one about the
// coordinate axis least aligned with the line, as for exactly opposite directions, not whichever
// way rounding turned their cross product. Seeded lines, half turns, spacings and shifts.
TEST(FitScaledIso3, ALineReversedEndForEndLandsOnItsTargets)
{
	using V = Eigen::Vector3d;
	// A fixed seed repeats the same trials on each run, so the traced trial number is enough to
	// find a failing one again.
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 300; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const V line = TestSupport::randomDirection(random);
		// The cross product is perpendicular to the line, and a half turn about such an axis sends
		// the line's direction to its opposite.
		const V across = line.cross(TestSupport::randomDirection(random)).normalized();
		const Eigen::Matrix3d half = Eigen::AngleAxisd(M_PI, across).toRotationMatrix();
		const V start(30 * unit(random), 30 * unit(random), 30 * unit(random)), shift(10 * unit(random), 10 * unit(random), 10 * unit(random));
		std::vector<std::pair<V, V>> pairs;
		for (int i = 0; i < 3 + trial % 3; ++i)
		{
			// Steps of 25 with up to 3 of jitter either way keep neighbours between 19 and 31
			// apart, so points cannot coincide or change order.
			const V p = start + (25.0 * i + 3.0 * unit(random)) * line;
			pairs.emplace_back(p, half * p + shift);
		}
		AnatomyPluginUtils::OpenRotation open;
		// Scale estimation alternates between trials. The true scale is 1, so the points have to
		// land either way.
		const ScaledIso3 fit = fitScaledIso3(pairs, trial % 2 == 0, true, AnatomyPluginUtils::DegenerateSets::Accept, open);
		// Asserted, because the axis read below has a meaning only when the turn about it is what
		// was left open.
		ASSERT_EQ(open.kind, AnatomyPluginUtils::OpenRotation::Kind::AboutAxis);
		for (const auto& [p, q] : pairs)
			EXPECT_LT((fit * p - q).norm(), 1e-9);
		// The half turn about the coordinate axis least aligned with the line, made perpendicular.
		Eigen::Index least = 0;
		open.axis.cwiseAbs().minCoeff(&least);
		const V e = V::Unit(least);
		// Taking away the part of e along the axis leaves a perpendicular vector. Its length
		// cannot vanish: the smallest component of a unit vector is at most about 0.58, so e is
		// well away from parallel.
		const V expected = (e - e.dot(open.axis) * open.axis).normalized();
		// An axis and its opposite describe the same half turn, so the sign of the dot product is
		// dropped.
		EXPECT_LT(std::abs(std::abs(Eigen::AngleAxisd(fit.rotation).axis().dot(expected)) - 1.0), 1e-9);
	}
}

TEST(FitScaledIso3, RefusesInputItCannotFit)
{
	const Eigen::Matrix3Xd source = sourcePoints();
	Eigen::Matrix3Xd withNaN = source;
	withNaN(1, 3) = std::numeric_limits<double>::quiet_NaN();
	Eigen::Matrix3Xd withInf = source;
	withInf(2, 0) = std::numeric_limits<double>::infinity();
	// Finite numbers whose squares, around 1e400, exceed the range of a double. A check of the
	// input values alone would let them pass.
	const Eigen::Matrix3Xd huge = 1e200 * source;

	struct Case
	{
		const char* name;
		Eigen::Matrix3Xd source, target;
	};
	const Case cases[] = {
		{"fewer targets", source, source.leftCols(5)},
		{"more targets", source.leftCols(2), source},
		{"NaN in source", withNaN, source},
		{"infinity in target", source, withInf},
		{"overflowing coordinates", huge, huge},
	};
	Log::CaptureSink capture;
	for (const Case& c : cases)
		for (bool estimateScale : {false, true})
			for (bool useCentroids : {false, true})
			{
				capture.clear();
				const ScaledIso3 fit = fitScaledIso3(c.source, c.target, estimateScale, useCentroids);
				// The flags are printed after the name, as 0 or 1, to tell the four runs of a row
				// apart.
				EXPECT_EQ(capture.count(Log::Error), 1) << c.name << estimateScale << useCentroids;
				EXPECT_EQ(fit.toMatrix(), Eigen::Matrix4d::Identity()) << c.name;
			}

	// The checked form tells an overflow apart from a fit that found the identity.
	const auto pairs = [](const Eigen::Matrix3Xd& from, const Eigen::Matrix3Xd& to) {
		std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> out;
		for (Eigen::Index i = 0; i < from.cols(); ++i)
			out.emplace_back(from.col(i), to.col(i));
		return out;
	};
	capture.clear();
	// An overflow gives an empty optional here, where the plain form above returns the identity.
	EXPECT_FALSE(fitScaledIso3UnlessOverflowing(pairs(huge, huge), true, true));
	EXPECT_TRUE(capture.contains(Log::Error, "", "fitScaledIso3: the fit overflowed; coordinates are too large"));
	const std::optional<ScaledIso3> same = fitScaledIso3UnlessOverflowing(pairs(source, source), true, true);
	ASSERT_TRUE(same);
	// Fitting points onto themselves really does give the identity, and it arrives as a value.
	EXPECT_TRUE(same->toMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
}

TEST(FitScaleAndRotation, RecoversAKnownSimilarity)
{
	const double angle = 0.6;
	const Eigen::Matrix2d r = Eigen::Rotation2Dd(angle).toRotationMatrix();
	const Eigen::Vector2d t(3, -1);
	// One third has no exact float. The returned scale is off by about 1e-8, and with the source
	// centroid at (0, 1.6) a translation built from it would miss the tolerance below.
	const double s = 1.0 / 3.0;
	std::vector<Eigen::Vector2d> source = {{0, 0}, {1, 0}, {0, 2}, {-3, 1}, {2, 5}};
	std::vector<Eigen::Vector2d> target;
	for (const auto& p : source)
		target.push_back(s * r * p + t);

	const auto fit = fitScaleAndRotation(source, target);
	EXPECT_TRUE(fit.rotation.isApprox(r, 1e-12));
	EXPECT_EQ(fit.scale, static_cast<float>(s));
	// The translation is computed with the unrounded scale.
	EXPECT_LT((fit.translation - t).norm(), 1e-12);
}

TEST(FitScaleAndRotation, ReflectionIsReturnedAsIs)
{
	std::vector<Eigen::Vector2d> source = {{0, 0}, {1, 0}, {0, 2}, {-3, 1}};
	std::vector<Eigen::Vector2d> target;
	// Flipping y makes the best orthogonal matrix a reflection. Unlike the fit in space, this one
	// returns it with determinant −1, so a caller cannot take the result for a pure turn.
	for (const auto& p : source)
		target.emplace_back(p.x(), -p.y());
	const auto fit = fitScaleAndRotation(source, target);
	EXPECT_TRUE(fit.rotation.isApprox(Eigen::Vector2d(1, -1).asDiagonal().toDenseMatrix(), 1e-12));
	EXPECT_NEAR(fit.scale, 1.0f, 1e-6f);
}

TEST(FitScaleAndRotation, DegenerateInputsGiveFiniteResults)
{
	const std::vector<Eigen::Vector2d> spread = {{0, 0}, {1, 0}, {0, 2}};
	const std::vector<Eigen::Vector2d> coincident = {{4, 4}, {4, 4}, {4, 4}};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	Log::CaptureSink capture;

	// Sources without spread give a plain shift between the centroids, (1/3, 2/3) − (4, 4), and no
	// message, where the fit in space warns.
	const auto translated = fitScaleAndRotation(coincident, spread);
	EXPECT_EQ(translated.rotation, Eigen::Matrix2d::Identity());
	EXPECT_EQ(translated.scale, 1.0f);
	EXPECT_LT((translated.translation - (Eigen::Vector2d(1.0 / 3.0, 2.0 / 3.0) - Eigen::Vector2d(4, 4))).norm(), 1e-12);
	EXPECT_EQ(capture.count(), 0);

	// A scale of 0 sends each source onto the translation, here (4,4), whatever the rotation is.
	// The rotation therefore only has to be finite.
	const auto toPoint = fitScaleAndRotation(spread, coincident);
	EXPECT_EQ(toPoint.scale, 0.0f);
	EXPECT_TRUE(toPoint.rotation.allFinite());
	EXPECT_LT((toPoint.translation - Eigen::Vector2d(4, 4)).norm(), 1e-12);

	struct Case
	{
		const char* name;
		std::vector<Eigen::Vector2d> source, target;
		int level;
	};
	// Empty input is a warning and the rest are errors. The last row needs a scale of 1e30 / 1e-20
	// = 1e50, which a double holds but a float, ending near 3.4e38, does not.
	const Case refused[] = {
		{"empty", {}, {}, Log::Warning},
		{"different lengths", spread, {{0, 0}}, Log::Error},
		{"NaN", {{0, 0}, {nan, 1}}, {{0, 0}, {1, 1}}, Log::Error},
		{"scale beyond float", {{0, 0}, {1e-20, 0}}, {{0, 0}, {1e30, 0}}, Log::Error},
	};
	for (const Case& c : refused)
	{
		capture.clear();
		const auto fit = fitScaleAndRotation(c.source, c.target);
		EXPECT_EQ(capture.count(), 1) << c.name;
		EXPECT_EQ(capture.entries().front().level, c.level) << c.name;
		// Each refusal returns the same neutral result: no turn, unit scale and no shift.
		EXPECT_EQ(fit.rotation, Eigen::Matrix2d::Identity()) << c.name;
		EXPECT_EQ(fit.scale, 1.0f) << c.name;
		EXPECT_EQ(fit.translation, Eigen::Vector2d::Zero()) << c.name;
	}
}
