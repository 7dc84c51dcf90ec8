/*
 * Converts points, planes, splines, object poses and deformations between world and a frame, and
 * checks the results against hand-worked values or a second route. A frame is a 4x4 matrix that
 * maps local to world, passed by pointer; a null pointer means that local and world coincide. The
 * helpers at the top supply frames, a deformation with several kinds of content, and comparisons
 * that go through mapped points. Several tests feed the result of worldToLocal back into
 * localToWorld, which has to restore the input.
 */
#include "model/TransformHelpers.h"

#include "model/AnatomicalStructureDeformation.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"
#include "model/ScaledIso3.h"
#include "tests/model/ModelTestSupport.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/Spline.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ModelTest;

namespace {

Eigen::Matrix4d scaling(double s)
{
	// Only the 3x3 block is multiplied, so the last row stays (0, 0, 0, 1) and points keep a
	// fourth coordinate of 1.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() *= s;
	return m;
}

// Frames a structure may have: rigid, scaled, reflected.
std::vector<Eigen::Matrix4d> sampleFrames()
{
	Eigen::Matrix4d reflected = similarity({1, 2, -1}, 0.9, 1.5, {-2, 3, 1});
	// Flipping one column makes the determinant negative: 1.5^3 = 3.375 becomes -3.375. The frame
	// is still a similarity, but only with a negative scale of -1.5 times a proper rotation.
	reflected.col(2).head<3>() *= -1.0;
	// The reflected frame has to stay last: the frameSimilarity test picks it by index 3.
	return {
		translation({1, 2, 3}),
		similarity({0, 0, 1}, 0.6, 1.0, {10, -4, 7}),
		similarity({1, -1, 2}, -1.3, 2.5, {0.5, 0, -3}),
		reflected,
	};
}

// Mixes the cases a conversion has to handle: a full linear part, a mesh with its own linear part
// and two displacements, a spline without displacements, and a keypoint stored as position and
// displacement. Point clouds and graphs stay empty, so for them a comparison only checks that
// nothing appears.
AnatomicalStructureDeformation sampleDeformation()
{
	AnatomicalStructureDeformation d(ScaledIso3(Eigen::Vector3d(1, 2, 3), rotationAbout({0, 0, 1}, 0.3), Eigen::Vector3d(0.5, 0, -0.5), 1.2));
	d.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(Eigen::Vector3d(0, 1, 0), rotationAbout({1, 0, 0}, -0.5), Eigen::Vector3d(1, 0, 0), 0.9), std::vector<Eigen::Vector3d>{{0.1, 0, 0}, {0, -0.2, 0.3}}));
	// Has no center, unlike the other linear parts here, so the conversion also meets an absent
	// optional.
	ScaledIso3 shift(std::nullopt);
	shift.translation = {0, 0, 2};
	d.splineDeformations.insert_or_assign("spline", AnatomicalStructurePointwiseDeformation(shift, std::nullopt));
	d.keypointDeformations.insert_or_assign("a", std::make_pair(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0.5, 0)));
	return d;
}

// Compares what both transforms do to the probe points, not their fields, so two that split the
// same mapping differently between center and translation count as equal. The bound is inclusive,
// which lets a tolerance of 0.0 demand identical results.
void expectSameMapping(const ScaledIso3& a, const ScaledIso3& b, double tolerance)
{
	for (const Eigen::Vector3d& p : probes)
		EXPECT_LE(((a * p) - (b * p)).norm(), tolerance) << p.transpose();
}

void expectSameDeformation(const AnatomicalStructureDeformation& a, const AnatomicalStructureDeformation& b, double tolerance)
{
	expectSameMapping(a.linearPart, b.linearPart, tolerance);
	// A failed ASSERT leaves only this lambda, so the remaining kinds of content are still
	// compared and reported.
	const auto samePointwise = [&](const AnatomicalStructureDeformation::PointwiseDeformations& x, const AnatomicalStructureDeformation::PointwiseDeformations& y) {
		// Equal sizes, together with each key of x being found in y, mean that both maps have the
		// same keys.
		ASSERT_EQ(x.size(), y.size());
		for (const auto& [key, px] : x)
		{
			ASSERT_TRUE(y.count(key)) << key;
			const auto& py = y.at(key);
			expectSameMapping(px.linearPart, py.linearPart, tolerance);
			// Absent displacements differ from present ones, so this is settled before either
			// optional is dereferenced.
			ASSERT_EQ(px.displacements.has_value(), py.displacements.has_value()) << key;
			if (px.displacements)
			{
				for (std::size_t i = 0; i < px.displacements->size(); ++i)
					EXPECT_LE(((*px.displacements)[i] - (*py.displacements)[i]).norm(), tolerance) << key << " " << i;
			}
		}
	};
	samePointwise(a.meshDeformations, b.meshDeformations);
	samePointwise(a.pointCloudDeformations, b.pointCloudDeformations);
	samePointwise(a.graphDeformations, b.graphDeformations);
	samePointwise(a.splineDeformations, b.splineDeformations);
	ASSERT_EQ(a.keypointDeformations.size(), b.keypointDeformations.size());
	for (const auto& [key, pair] : a.keypointDeformations)
	{
		ASSERT_TRUE(b.keypointDeformations.count(key)) << key;
		EXPECT_LE((pair.first - b.keypointDeformations.at(key).first).norm(), tolerance) << key;
		EXPECT_LE((pair.second - b.keypointDeformations.at(key).second).norm(), tolerance) << key;
	}
}

}

TEST(TransformHelpers, PointConversionsTable)
{
	Eigen::Matrix4d projective = translation({1, 0, 0});
	projective(3, 0) = 0.5;  // the fourth coordinate is dropped, never divided by
	struct Case
	{
		std::string name;
		std::optional<Eigen::Matrix4d> frame;
		Eigen::Vector3d world;
		Eigen::Vector3d local;
	};
	// For the rotation, a quarter turn about z takes local (1, 0, 0) to (0, 1, 0), and adding the
	// translation (1, 0, 0) gives world (1, 1, 0).
	const std::vector<Case> cases = {
		{"no frame", std::nullopt, {1, 2, 3}, {1, 2, 3}},
		{"translation", translation({1, 2, 3}), {1, 2, 3}, {0, 0, 0}},
		{"rotation and translation", similarity({0, 0, 1}, M_PI / 2, 1.0, {1, 0, 0}), {1, 1, 0}, {1, 0, 0}},
		{"scaling", scaling(2), {2, 4, -6}, {1, 2, -3}},
	};
	for (const Case& c : cases)
	{
		// The pointer refers to the matrix inside the table entry, which outlives both calls.
		const Eigen::Matrix4d* frame = c.frame ? &*c.frame : nullptr;
		Eigen::Vector3d local, world;
		TransformHelpers::worldToLocal(c.world, frame, local);
		TransformHelpers::localToWorld(c.local, frame, world);
		EXPECT_LT((local - c.local).norm(), tol) << c.name;
		EXPECT_LT((world - c.world).norm(), tol) << c.name;
	}
	// Without division: F * (2, 0, 0, 1) = (3, 0, 0, 2) gives (3, 0, 0), and
	// F^-1 * (3, 0, 0, 1) = (4, 0, 0, -1) gives (4, 0, 0), not (-4, 0, 0).
	Eigen::Vector3d world, local;
	TransformHelpers::localToWorld(Eigen::Vector3d(2, 0, 0), &projective, world);
	// Exact equality works here because 2 + 1 has no rounding; the way back goes through an
	// inverse and gets a tolerance.
	EXPECT_EQ(world, Eigen::Vector3d(3, 0, 0));
	TransformHelpers::worldToLocal(Eigen::Vector3d(3, 0, 0), &projective, local);
	EXPECT_LT((local - Eigen::Vector3d(4, 0, 0)).norm(), tol);
}

TEST(TransformHelpers, PlanesConvertAsCovectorsWithoutRenormalising)
{
	struct Case
	{
		std::string name;
		std::optional<Eigen::Matrix4d> frame;
		Eigen::Vector4d world;
		Eigen::Vector4d local;
	};
	// A plane (n, d) holds the points with n.x + d = 0. Putting x = F p into this gives local =
	// F^T * world, so a shift by 2 along z turns -5 into -5 + 2 * 1 = -3.
	const std::vector<Case> cases = {
		{"no frame", std::nullopt, {0, 0, 1, -5}, {0, 0, 1, -5}},
		{"translation", translation({0, 0, 2}), {0, 0, 1, -5}, {0, 0, 1, -3}},
		// The local plane z = 2.5 keeps the length of its normal scaled by 2.
		{"uniform scaling", scaling(2), {0, 0, 1, -5}, {0, 0, 2, -5}},
		{"NaN passes through", translation({0, 0, 2}), Eigen::Vector4d::Constant(std::numeric_limits<double>::quiet_NaN()), Eigen::Vector4d::Constant(std::numeric_limits<double>::quiet_NaN())},
	};
	for (const Case& c : cases)
	{
		const Eigen::Matrix4d* frame = c.frame ? &*c.frame : nullptr;
		Eigen::Vector4d local, world;
		TransformHelpers::worldToLocal(c.world, frame, local);
		TransformHelpers::localToWorld(c.local, frame, world);
		// A norm over NaN is NaN and fails any less-than check, so this case is tested for NaN
		// directly and skips the distance checks.
		if (c.world.hasNaN())
		{
			EXPECT_TRUE(local.hasNaN()) << c.name;
			continue;
		}
		EXPECT_LT((local - c.local).norm(), tol) << c.name;
		EXPECT_LT((world - c.world).norm(), tol) << c.name;
	}
}

TEST(TransformHelpers, PlaneAndPointConversionsAgreeForAnyFrame)
{
	// Two routes: a world point on the world plane, converted to local, lies on the local plane.
	const Eigen::Vector4d plane(0.3, -1.2, 2.0, 4.5);
	// The z values solve the plane equation for the chosen x and y: for (1, 1) it is 0.3 - 1.2 + 2
	// * z + 4.5 = 0, hence z = -1.8.
	const std::vector<Eigen::Vector3d> onPlane = {{0, 0, -2.25}, {1, 1, -1.8}, {-3, 2, -0.6}};
	for (const Eigen::Matrix4d& frame : sampleFrames())
	{
		Eigen::Vector4d local, back;
		TransformHelpers::worldToLocal(plane, &frame, local);
		TransformHelpers::localToWorld(local, &frame, back);
		EXPECT_LT((back - plane).norm(), tol);
		for (const Eigen::Vector3d& x : onPlane)
		{
			// Guards the test data: a point off the world plane would make the local check below
			// meaningless.
			ASSERT_NEAR(plane.dot(x.homogeneous()), 0.0, tol);
			Eigen::Vector3d p;
			TransformHelpers::worldToLocal(x, &frame, p);
			EXPECT_NEAR(local.dot(p.homogeneous()), 0.0, 1e-11);
		}
	}
}

TEST(TransformHelpers, SplinesConvertTheirPointsOnly)
{
	const Eigen::Matrix4d frame = translation({1, 2, 3});
	const Spline world({{1, 2, 3}, {2, 2, 3}}, true);
	// Starts open while the source is closed, so a copied flag would show.
	Spline local;
	TransformHelpers::worldToLocal(world, &frame, local);
	EXPECT_EQ(local.points(), (Spline::Points{{0, 0, 0}, {1, 0, 0}}));
	EXPECT_FALSE(local.isClosed());

	// The stale point has to be replaced, not appended to, while the closed flag of the target
	// survives although the source is open.
	Spline back({{9, 9, 9}}, true);
	TransformHelpers::localToWorld(local, &frame, back);
	EXPECT_EQ(back.points(), world.points());
	EXPECT_TRUE(back.isClosed());

	Spline copy;
	TransformHelpers::worldToLocal(world, nullptr, copy);
	EXPECT_EQ(copy.points(), world.points());

	// Converting an empty spline has to clear the old point as well.
	Spline empty({{5, 5, 5}});
	TransformHelpers::localToWorld(Spline(), &frame, empty);
	EXPECT_TRUE(empty.points().empty());
}

TEST(TransformHelpers, DataObjectsConvertTheirPose)
{
	const Eigen::Matrix4d frame = similarity({0, 1, 0}, 0.4, 1.0, {3, 0, -1});
	const Eigen::Matrix4d pose = similarity({1, 0, 0}, -0.2, 1.0, {0, 5, 0});
	Mesh mesh;
	// With the pose to world set to F * P, the local pose is F^-1 * F * P = P.
	mesh.setMatrixToWorld(frame * pose);

	Eigen::Matrix4d local;
	TransformHelpers::worldToLocal(mesh, &frame, local);
	EXPECT_LT((local - pose).norm(), tol);
	TransformHelpers::worldToLocal(mesh, nullptr, local);
	EXPECT_EQ(local, mesh.matrixToWorld());

	int announced = 0;
	// Connected after the first setMatrixToWorld, so the count covers just the two localToWorld
	// calls below.
	mesh.signalMatrixToWorldChanged.connect([&](const Data* data) {
		EXPECT_EQ(data, &mesh);
		++announced;
	});
	// Identity() yields an Eigen expression; wrapping it passes a real Matrix4d. A local identity
	// puts the mesh exactly at the frame.
	TransformHelpers::localToWorld(Eigen::Matrix4d(Eigen::Matrix4d::Identity()), &frame, mesh);
	EXPECT_LT((mesh.matrixToWorld() - frame).norm(), tol);
	TransformHelpers::localToWorld(pose, nullptr, mesh);
	EXPECT_EQ(mesh.matrixToWorld(), pose);
	EXPECT_EQ(announced, 2);
}

TEST(TransformHelpers, FrameSimilarityReproducesSimilarityFrames)
{
	for (const Eigen::Matrix4d& frame : sampleFrames())
	{
		const ScaledIso3 g = TransformHelpers::frameSimilarity(frame);
		ASSERT_TRUE(g.center.has_value());
		EXPECT_EQ(*g.center, Eigen::Vector3d::Zero());
		// The rotation has to be proper even for the reflected frame, which forces the reflection
		// into the sign of the scale.
		EXPECT_NEAR(g.rotation.determinant(), 1.0, tol);
		EXPECT_LT((g.scale * g.rotation - frame.topLeftCorner<3, 3>()).norm(), tol);
		for (const Eigen::Vector3d& p : probes)
			EXPECT_LT((g * p - affine(frame, p)).norm(), 1e-11);
	}
	EXPECT_LT(TransformHelpers::frameSimilarity(sampleFrames()[3]).scale, 0.0);
}

TEST(TransformHelpers, DeformationsAreReexpressedByTheWholeFrame)
{
	const AnatomicalStructureDeformation world = sampleDeformation();
	for (const Eigen::Matrix4d& frame : sampleFrames())
	{
		const Eigen::Matrix4d inverse = frame.inverse();
		AnatomicalStructureDeformation local;
		TransformHelpers::worldToLocal(world, &frame, local);
		// In the frame the deformation maps F^-1 x to F^-1 d(x), rotation and scale included.
		for (const Eigen::Vector3d& x : probes)
			EXPECT_LT((local.linearPart * affine(inverse, x) - affine(inverse, world.linearPart * x)).norm(), 1e-10);
		// The position converts as a point. Its displaced end, (1, 0, 0) + (0, 0.5, 0) = (1, 0.5,
		// 0), does too, so the displacement must follow as their difference.
		const auto& [position, displacement] = local.keypointDeformations.at("a");
		EXPECT_LT((position - affine(inverse, {1, 0, 0})).norm(), tol);
		EXPECT_LT((position + displacement - affine(inverse, {1, 0.5, 0})).norm(), tol);
		// Displacements are directions, so only the linear part applies and the frame's
		// translation drops out. A frame with scale 2.5 shortens them by that factor.
		const Eigen::Matrix3d linear = inverse.topLeftCorner<3, 3>();
		EXPECT_LT(((*local.meshDeformations.at("mesh").displacements)[1] - linear * Eigen::Vector3d(0, -0.2, 0.3)).norm(), tol);

		AnatomicalStructureDeformation back;
		TransformHelpers::localToWorld(local, &frame, back);
		expectSameDeformation(back, world, 1e-12);
	}
}

TEST(TransformHelpers, DeformationsWithoutFrameAreCopied)
{
	const AnatomicalStructureDeformation world = sampleDeformation();
	AnatomicalStructureDeformation local, back;
	TransformHelpers::worldToLocal(world, nullptr, local);
	TransformHelpers::localToWorld(world, nullptr, back);
	// Tolerance 0.0 asks for exact copies; even a conversion through an identity matrix that
	// rounds would fail.
	expectSameDeformation(local, world, 0.0);
	expectSameDeformation(back, world, 0.0);
}

TEST(TransformHelpers, DeformationsRefuseFramesWithoutInverse)
{
	Log::CaptureSink capture;
	const AnatomicalStructureDeformation world = sampleDeformation();
	Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
	flat(2, 2) = 0.0;
	Eigen::Matrix4d notFinite = translation({std::numeric_limits<double>::infinity(), 0, 0});
	// NaN makes the determinant NaN, which a plain comparison with zero would not catch, unlike
	// the flat frame's determinant of 0.
	notFinite(0, 0) = std::numeric_limits<double>::quiet_NaN();
	for (const Eigen::Matrix4d& frame : {flat, notFinite})
	{
		// Without this, the message from the first frame could satisfy the check for the second.
		capture.clear();
		// The translation of 7 and the empty mesh map act as markers: a refused conversion has to
		// leave the output untouched, while a partial one would bring in the "mesh" entry.
		AnatomicalStructureDeformation out(ScaledIso3(Eigen::Vector3d(0, 0, 0), Eigen::Matrix3d::Identity(), Eigen::Vector3d(7, 7, 7), 1.0));
		TransformHelpers::worldToLocal(world, &frame, out);
		EXPECT_EQ(out.linearPart.translation, Eigen::Vector3d(7, 7, 7));
		EXPECT_TRUE(out.meshDeformations.empty());
		EXPECT_TRUE(capture.contains(4, "AnatomyPlugin.TransformHelpers", "Cannot convert a deformation with a frame that has no inverse"));
	}
}
