// The similarity alignment before the mesh registration's demons, on shapes where what the
// surfaces fix is easy to get wrong: a long bone whose turn about its axis only a small knob fixes,
// shapes alike under a half turn but for a small bump, surfaces meshed with a few large triangles
// or many small ones, and shapes that match themselves after a turn, whose registration must name
// what it cannot tell apart. Motions are drawn from a seeded generator.
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "tests/support/AlignmentShapes.h"
#include "tests/support/Similarity.h"
#include "tests/support/TestMeshes.h"

#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

// Named, not anonymous: the folder's files are compiled together, and their helpers must not meet.
namespace SurfaceAlignmentCases {

using namespace Talvenor;
using TestSupport::turn;
using Shape = std::function<std::unique_ptr<Mesh>(const Eigen::Matrix4d&)>;

Eigen::Matrix3Xd worldVertexColumns(const Mesh& mesh)
{
	Eigen::Matrix3Xd out(3, mesh.numberOfVertices());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		out.col(i) = TestSupport::placed(mesh.matrixToWorld(), mesh.vertex(i));
	return out;
}

double degreesOf(const Eigen::Matrix3d& rotation)
{
	return Eigen::AngleAxisd(Eigen::Quaterniond(rotation).normalized()).angle() * 180.0 / M_PI;
}

struct Outcome
{
	double worstVertex = 0.0;  // mm from where the fixed copy holds the vertex
	double turnLeft = 0.0;     // degrees between the fitted motion and the inverse of the one applied
	double scale = 1.0;        // of the fitted motion times the one applied
	std::optional<double> apart;
	std::optional<VolumeBasedMeshRegistrationAlgorithm::EquallyFittingPoses> equallyNear;
};

// The shape placed by `place` as the fixed surface, and moved on by `motion` (a similarity) as the
// moving one, aligned onto it; with `demons`, registered to the end (the demons then have nothing
// left to do), on a grid coarser than the deformable-mesh registration's (a fortieth of the fixed
// surface's extent, not a hundredth), which the alignment does not depend on.
Outcome registerMoved(const Shape& shape, const Eigen::Matrix4d& place, const Eigen::Matrix4d& motion, bool demons = false)
{
	const auto fixed = shape(place);
	auto moving = shape(Eigen::Matrix4d(motion * place));
	const Eigen::Matrix3Xd target = worldVertexColumns(*fixed);
	const Eigen::Matrix3Xd before = worldVertexColumns(*moving);
	const double spacing = (target.rowwise().maxCoeff() - target.rowwise().minCoeff()).maxCoeff() / 40.0;
	VolumeBasedMeshRegistrationAlgorithm registration;
	registration.p_spacing = spacing;
	registration.p_distCutoff = 10.0 * spacing;
	registration.p_diffeomorphic = true;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(*fixed);
	registration.setMoving(*moving);
	Outcome out;
	EXPECT_EQ(registration.initialize(), 0);
	Eigen::Matrix3Xd after = (registration.alignment().topLeftCorner<3, 3>() * before).colwise() + registration.alignment().topRightCorner<3, 1>();
	if (demons)
	{
		registration.compute();
		EXPECT_EQ(registration.status(), 0);
		after = worldVertexColumns(*moving);
	}
	out.worstVertex = (after - target).colwise().norm().maxCoeff();
	const Eigen::Matrix4d fitted = Eigen::umeyama(before, after, true);
	const Eigen::Matrix3d left = fitted.topLeftCorner<3, 3>() * motion.topLeftCorner<3, 3>();
	out.scale = std::cbrt(left.determinant());
	out.turnLeft = degreesOf(left / out.scale);
	out.apart = registration.alignedDistance();
	out.equallyNear = registration.equallyFittingPoses();
	return out;
}

std::string describe(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift, double scale = 1.0)
{
	std::ostringstream text;
	text << degrees << " degrees about (" << axis.transpose() << "), shifted (" << shift.transpose() << "), scaled " << scale;
	return text.str();
}

// A turn about `axis` through `centre`, scaled about it, then shifted.
Eigen::Matrix4d similarity(const Eigen::Vector3d& axis, double degrees, double scale, const Eigen::Vector3d& centre, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = turn(axis, degrees, centre, shift);
	m.topLeftCorner<3, 3>() *= scale;
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

// Back at its own pose. A shape that matches itself after a turn fits as well in another pose, which
// is named, the one kept being the nearer; any other shape names nothing.
void expectBack(const Outcome& outcome, bool matchesItself = false)
{
	EXPECT_LT(outcome.worstVertex, 0.05);
	EXPECT_LT(outcome.turnLeft, 0.1);
	EXPECT_NEAR(outcome.scale, 1.0, 0.002);
	if (matchesItself)
	{
		ASSERT_TRUE(outcome.equallyNear);
		EXPECT_LE(outcome.equallyNear->keptDegrees, outcome.equallyNear->otherDegrees + 0.1);
	}
	else
	{
		EXPECT_FALSE(outcome.equallyNear) << outcome.equallyNear->keptDegrees << " / " << outcome.equallyNear->otherDegrees;
	}
}

Eigen::Vector3d randomAxis(std::mt19937& random)
{
	std::normal_distribution<double> normal;
	return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

// Whether a turn by `degrees` about `axis` leaves a shape alike under the half turns about its
// axes (x, y, z) 10 degrees nearer its own pose than any of those: the other turns are not the
// shape's to bring back.
bool nearerItsOwnPose(const Eigen::Vector3d& axis, double degrees)
{
	const Eigen::Matrix3d r = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	for (const Eigen::Vector3d& signs : {Eigen::Vector3d(1, -1, -1), Eigen::Vector3d(-1, 1, -1), Eigen::Vector3d(-1, -1, 1)})
		if (!(degreesOf(r.transpose() * signs.asDiagonal()) > degrees + 10.0))
			return false;
	return true;
}

Eigen::Vector3d randomShift(std::mt19937& random, double reach)
{
	std::uniform_real_distribution<double> within(-reach, reach);
	return {within(random), within(random), within(random)};
}

}

// A long bone (an ellipsoid of 60 x 8 x 8 mm semi-axes) with a knob of 3 to 8 mm on its side,
// turned by 10 to 45 degrees about its long axis or about an axis near it, or by a half turn about
// it, and shifted: the knob alone fixes the turn about the long axis, and it comes back whole.
TEST(SurfaceAlignment, AKnobFixesTheTurnAboutALongAxis)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(20261214);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(5, -3, 40);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	for (int c = 0; c < 5; ++c)
	{
		const double height = 3.0 + 5.0 * unit(random);
		const double around = 2.0 * M_PI * unit(random);
		const Eigen::Vector3d towards(0.6 * (unit(random) - 0.5), std::cos(around), std::sin(around));
		const Shape bone = [&](const Eigen::Matrix4d& pose) { return TestSupport::knobbedEllipsoid({60, 8, 8}, towards, height, height, pose, 4); };
		const Eigen::Vector3d axis = c < 3 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d(1.0, 0.2 * (unit(random) - 0.5), 0.2 * (unit(random) - 0.5)).normalized();
		const double degrees = (unit(random) < 0.5 ? -1.0 : 1.0) * (10.0 + 35.0 * unit(random));
		const Eigen::Vector3d shift = randomShift(random, 3.0);
		SCOPED_TRACE("knob of " + std::to_string(height) + " mm, " + describe(axis, degrees, shift));
		expectBack(registerMoved(bone, place, turn(axis, degrees, centre, shift), c == 0));
	}
	// Turned a half turn about its axis, the smallest knob is far from where the first start looks
	// for it: the turns about the axis find it.
	const Shape bone = [](const Eigen::Matrix4d& pose) { return TestSupport::knobbedEllipsoid({60, 8, 8}, {0.1, 1, 0.3}, 3.0, 3.0, pose, 4); };
	SCOPED_TRACE("knob of 3 mm, a half turn about x");
	expectBack(registerMoved(bone, place, turn(Eigen::Vector3d::UnitX(), 180.0, centre, {1, -2, 1})));
}

// An ellipsoid of about 20 x 15 x 12 mm with a bump of 1 to 2 mm near one tip (off its long axis,
// so that no turn maps the shape onto itself), turned by a half turn about z or by 90 to 180
// degrees about other axes: the bump tells the ends apart, and the shape comes back the right
// way round, though the first start ends on the surface with the bump at the wrong end.
TEST(SurfaceAlignment, ASmallBumpTellsTheEndsApart)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(1412);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	for (int c = 0; c < 5; ++c)
	{
		const Eigen::Vector3d axes(20.0 + 2.0 * unit(random), 15.0 + unit(random), 12.0 + unit(random));
		const double height = 1.0 + unit(random);
		const Eigen::Vector3d towards(1.0, 0.2 + 0.2 * unit(random), 0.1 * unit(random));
		const Shape shape = [&](const Eigen::Matrix4d& pose) { return TestSupport::knobbedEllipsoid(axes, towards, height, 3.0, pose, 4); };
		const Eigen::Vector3d axis = c < 2 ? Eigen::Vector3d::UnitZ() : randomAxis(random);
		const double degrees = c < 2 ? 180.0 : 90.0 + 90.0 * unit(random);
		const Eigen::Vector3d shift = randomShift(random, 2.0);
		SCOPED_TRACE("bump of " + std::to_string(height) + " mm, " + describe(axis, degrees, shift));
		expectBack(registerMoved(shape, place, turn(axis, degrees, centre, shift), c == 0));
	}
}

// One surface meshed with a few large triangles or with many small ones gives one answer: a cube
// of 8 vertices and its finely meshed copy, boxes of 8 vertices with unequal sides, and a coarse
// ellipsoid of 42 vertices, turned (within the turns that keep them nearer their own pose than any
// pose they match themselves in), shifted and scaled, all come back exactly, each named as
// fitting as well in another pose.
TEST(SurfaceAlignment, CoarseAndFineMeshesOfOneSurfaceComeBackAlike)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(8);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(2, -1, 20);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	struct Case
	{
		std::string what;
		Shape shape;
		double mostDegrees;  // the turns drawn keep within this
	};
	const Eigen::Vector3d box(8.0 + 6.0 * unit(random), 6.0 + 3.0 * unit(random), 3.0 + 2.0 * unit(random));
	const Eigen::Vector3d ellipsoid(18.0 + 4.0 * unit(random), 13.0 + 3.0 * unit(random), 9.0 + 2.0 * unit(random));
	const Case cases[] = {
		{"a cube of 8 vertices", [](const Eigen::Matrix4d& pose) { return TestSupport::box({10, 10, 10}, pose); }, 30.0},
		{"a cube of 6 x 6 squares a face", [](const Eigen::Matrix4d& pose) { return TestSupport::box({10, 10, 10}, pose, 6); }, 30.0},
		{"a box of 8 vertices", [&](const Eigen::Matrix4d& pose) { return TestSupport::box(box, pose); }, 60.0},
		{"an ellipsoid of 42 vertices", [&](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid(ellipsoid, pose, 1); }, 60.0},
	};
	for (const Case& c : cases)
		for (int draw = 0; draw < 2; ++draw)
		{
			const Eigen::Vector3d axis = randomAxis(random);
			const double degrees = 10.0 + (c.mostDegrees - 10.0) * unit(random);
			const double scale = 0.9 + 0.2 * unit(random);
			const Eigen::Vector3d shift = randomShift(random, 3.0);
			SCOPED_TRACE(c.what + ", " + describe(axis, degrees, shift, scale));
			expectBack(registerMoved(c.shape, place, similarity(axis, degrees, scale, centre, shift)), true);
		}
	// The case that was measured 4.3 degrees off, at a scale of 0.963.
	SCOPED_TRACE("a cube of 8 vertices, 20 degrees about x, shifted (3, -2, 1)");
	expectBack(registerMoved(cases[0].shape, place, turn(Eigen::Vector3d::UnitX(), 20.0, centre, {3, -2, 1}), true), true);
}

// The sample's vertebral bodies (octahedra of 20, 15 and 12 mm) match themselves after a half turn
// about each axis. Turned by up to 80 degrees about any axis, nearer their own pose than any of
// those, they come back to it, named as fitting as well after a half turn.
TEST(SurfaceAlignment, ABodyAlikeUnderHalfTurnsComesBackToItsOwnPose)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(30);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	const Shape body = [](const Eigen::Matrix4d& pose) { return TestSupport::octahedron({20, 15, 12}, pose); };
	int drawn = 0;
	while (drawn < 6)
	{
		const Eigen::Vector3d axis = randomAxis(random);
		const double degrees = 80.0 * unit(random);
		if (!nearerItsOwnPose(axis, degrees))
			continue;
		++drawn;
		const Eigen::Vector3d shift = randomShift(random, 2.0);
		SCOPED_TRACE(describe(axis, degrees, shift));
		expectBack(registerMoved(body, place, turn(axis, degrees, centre, shift)), true);
	}
	for (const Eigen::Vector3d& axis : {Eigen::Vector3d(Eigen::Vector3d::UnitX()), Eigen::Vector3d(Eigen::Vector3d::UnitY()), Eigen::Vector3d(Eigen::Vector3d::UnitZ())})
	{
		SCOPED_TRACE(describe(axis, -60.0, {1, -1, 1}));
		expectBack(registerMoved(body, place, turn(axis, -60.0, centre, {1, -1, 1})), true);
	}
}

// Shapes turned halfway between two poses they match themselves in: the cube by 45 degrees, the
// body by 90 degrees about an axis, the ellipsoid with a bump on its long axis (alike under a half
// turn about that axis) by a half turn about another. The surfaces are laid onto each other, and
// the two poses, about as near, are named; an unmoved cube stays, named with the pose a quarter
// turn away.
TEST(SurfaceAlignment, PosesTheShapeCannotTellApartAreNamed)
{
	using namespace SurfaceAlignmentCases;
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	struct Case
	{
		const char* what;
		Shape shape;
		Eigen::Matrix4d motion;
		double degrees;  // of both poses
	};
	const Shape cube = [](const Eigen::Matrix4d& pose) { return TestSupport::box({10, 10, 10}, pose); };
	const Shape body = [](const Eigen::Matrix4d& pose) { return TestSupport::octahedron({20, 15, 12}, pose); };
	const Shape bumped = [](const Eigen::Matrix4d& pose) { return TestSupport::knobbedEllipsoid({20, 15, 12}, Eigen::Vector3d::UnitX(), 1.5, 3.0, pose, 4); };
	const Case cases[] = {
		{"a cube of 8 vertices, 45 degrees about x", cube, turn(Eigen::Vector3d::UnitX(), 45, centre, {3, -2, 1}), 45.0},
		{"a body, 90 degrees about x", body, turn(Eigen::Vector3d::UnitX(), 90, centre, {1, -1, 1}), 90.0},
		{"a body, 90 degrees about z", body, turn(Eigen::Vector3d::UnitZ(), 90, centre), 90.0},
		{"an ellipsoid with a bump on its axis, a half turn about z", bumped, turn(Eigen::Vector3d::UnitZ(), 180, centre, {1, 2, 0}), 180.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const Outcome outcome = registerMoved(c.shape, place, c.motion);
		ASSERT_TRUE(outcome.apart);
		EXPECT_LT(*outcome.apart, 1e-4);
		ASSERT_TRUE(outcome.equallyNear);
		EXPECT_NEAR(outcome.equallyNear->keptDegrees, c.degrees, 0.1);
		EXPECT_NEAR(outcome.equallyNear->otherDegrees, c.degrees, 0.1);
	}
	SCOPED_TRACE("an unmoved cube");
	expectBack(registerMoved(cube, place, Eigen::Matrix4d::Identity()), true);
}

namespace SurfaceAlignmentCases {

// An ellipsoid of the given semi-axes meshed in latitude rings and longitude segments.
Shape ringed(const Eigen::Vector3d& axes, int rings, int segments)
{
	return [=](const Eigen::Matrix4d& pose) {
		auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
		mesh->beginUpdate();
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			mesh->setVertex(i, TestSupport::placed(pose, axes.cwiseProduct(mesh->vertex(i))));
		mesh->endUpdate();
		return mesh;
	};
}

// Turned by a seeded angle about a seeded axis and placed at `centre`.
Eigen::Matrix4d randomPlace(std::mt19937& random, const Eigen::Vector3d& centre)
{
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	return turn(randomAxis(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), centre);
}

// Composed with a turn by any angle about the unit `axis` (before it, in the coordinates it turns
// from), how little `rotation` can turn, in degrees.
double leastAbout(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& axis)
{
	const Eigen::Quaterniond q(rotation);
	return 2.0 * std::acos(std::min(1.0, std::hypot(q.w(), q.vec().dot(axis)))) * 180.0 / M_PI;
}

// The turns a surface of revolution matches itself after: any about its axis (its local z through
// its local origin), with `mirrored` a half turn across it as well, and for a sphere every turn.
struct Revolution
{
	const char* what;
	Shape shape;
	bool mirrored = false;
	bool sphere = false;
};

// Of the turns that place the surface alike (composed before it with those it matches itself
// after, `axis` being its axis in the coordinates `rotation` turns from), how little one turns.
double leastAlike(const Eigen::Matrix3d& rotation, const Revolution& shape, const Eigen::Vector3d& axis)
{
	if (shape.sphere)
		return 0.0;
	double least = leastAbout(rotation, axis);
	if (shape.mirrored)
	{
		const Eigen::Vector3d across = axis.unitOrthogonal();
		least = std::min(least, leastAbout(rotation * Eigen::Matrix3d(2.0 * across * across.transpose() - Eigen::Matrix3d::Identity()), axis));
	}
	return least;
}

// How far, in mm, `residual` (a similarity that should carry the surface placed by `place` onto
// itself) moves the surface's vertices from where the nearest of the turns it matches itself after
// puts them: what is left once what the shape leaves open is left out.
double offItsSymmetry(const Mesh& placedSurface, const Eigen::Matrix4d& place, const Eigen::Matrix4d& residual, const Revolution& shape)
{
	const Eigen::Matrix3d linear = residual.topLeftCorner<3, 3>();
	const Eigen::Matrix3d rotation = linear / std::cbrt(linear.determinant());
	Eigen::Matrix3d nearest = rotation;
	if (!shape.sphere)
	{
		const Eigen::Vector3d axis = place.topLeftCorner<3, 3>().col(2);
		const Eigen::Quaterniond q(rotation);
		const double along = q.vec().dot(axis);
		Eigen::Quaterniond twist(q.w(), along * axis.x(), along * axis.y(), along * axis.z());
		// A half turn across the axis has no part about it.
		twist = twist.norm() > 1e-12 ? twist.normalized() : Eigen::Quaterniond::Identity();
		const Eigen::AngleAxisd swing(q * twist.inverse());
		nearest = twist.toRotationMatrix();
		if (shape.mirrored && swing.angle() > M_PI / 2.0)
			nearest = Eigen::AngleAxisd(M_PI, swing.axis()).toRotationMatrix() * nearest;
	}
	const Eigen::Matrix4d symmetry = turn(Eigen::AngleAxisd(nearest).axis(), Eigen::AngleAxisd(nearest).angle() * 180.0 / M_PI, place.topRightCorner<3, 1>());
	double most = 0.0;
	for (int i = 0; i < placedSurface.numberOfVertices(); ++i)
		most = std::max(most, (TestSupport::placed(residual, placedSurface.vertex(i)) - TestSupport::placed(symmetry, placedSurface.vertex(i))).norm());
	return most;
}

}

// What a closed surface leaves open of its turn is judged at its meshing's own resolution: a sphere
// (meshed in rings or from an icosahedron) leaves every turn open, a surface of revolution the turn
// about its axis, whatever its pose; ellipsoids 2 to 5 % from one of revolution about their short
// axis, meshed finely enough to show it, leave nothing open, though such a turn moves them by a few
// tenths of a millimetre only; neither do a cube, the sample's body nor a long bone with a small
// knob. A sphere of 42 vertices, whose flat triangles any turn moves off themselves by up to their
// depth under the sphere, is as open as a fine one.
TEST(SurfaceAlignment, WhatASurfaceLeavesOpenIsJudgedAtItsMeshingsResolution)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(6607);
	const auto ico = [](const Eigen::Vector3d& axes, int subdivisions) {
		return Shape([=](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid(axes, pose, subdivisions); });
	};
	struct Case
	{
		const char* what;
		Shape shape;
		std::size_t openAxes;  // 0, 1 (about the local z axis) or 3
	};
	const Case cases[] = {
		{"a sphere of 17 rings and 31 segments", ringed({6, 6, 6}, 17, 31), 3},
		{"a sphere of 42 vertices", ico({10, 10, 10}, 1), 3},
		{"a sphere of 642 vertices", ico({10, 10, 10}, 3), 3},
		{"a sphere of 2,562 vertices", ico({10, 10, 10}, 4), 3},
		{"a hemisphere", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::hemisphereProfile(15, 12), 40, pose); }, 1},
		{"a cone", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::coneProfile(10, 20, 10), 36, pose); }, 1},
		{"a torus", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::torusProfile(15, 5, 20), 48, pose); }, 1},
		{"an ellipsoid of revolution in rings", ringed({12, 12, 20}, 24, 48), 1},
		{"an ellipsoid of revolution of 2,562 vertices", ico({12, 12, 20}, 4), 1},
		{"an ellipsoid of 10 x 9.6 x 6 mm of 2,562 vertices", ico({10, 9.6, 6}, 4), 0},
		{"an ellipsoid of 10 x 9.8 x 6 mm of 2,562 vertices", ico({10, 9.8, 6}, 4), 0},
		{"an ellipsoid of 20 x 19 x 12 mm in rings", ringed({20, 19, 12}, 24, 48), 0},
		{"a cube of 8 vertices", [](const Eigen::Matrix4d& pose) { return TestSupport::box({10, 10, 10}, pose); }, 0},
		{"a cube of 6 x 6 squares a face", [](const Eigen::Matrix4d& pose) { return TestSupport::box({10, 10, 10}, pose, 6); }, 0},
		{"the sample's body", [](const Eigen::Matrix4d& pose) { return TestSupport::octahedron({20, 15, 12}, pose); }, 0},
		{"a long bone with a knob of 3 mm", [](const Eigen::Matrix4d& pose) { return TestSupport::knobbedEllipsoid({8, 8, 60}, {1, 0.2, 0.1}, 3.0, 3.0, pose, 4); }, 0},
	};
	for (const Case& c : cases)
		for (int draw = 0; draw < 2; ++draw)
		{
			const Eigen::Matrix4d place = randomPlace(random, randomShift(random, 30.0));
			SCOPED_TRACE(std::string(c.what) + (draw ? ", turned" : ""));
			const auto mesh = c.shape(draw ? place : Eigen::Matrix4d::Identity());
			const TurnsOntoItself turns = turnsOntoItself(mesh->vertices(), mesh->faces());
			ASSERT_EQ(turns.axes.size(), c.openAxes);
			if (c.openAxes == 1)
			{
				const Eigen::Vector3d axis = draw ? Eigen::Vector3d(place.topLeftCorner<3, 3>().col(2)) : Eigen::Vector3d::UnitZ();
				EXPECT_LT(turns.axes.front().cross(axis).norm(), 1e-6);
			}
		}
}

// Surfaces of revolution (a hemisphere, a cone, a torus, an ellipsoid of revolution) and a sphere,
// of seeded poses, turned by up to 180 degrees about seeded axes, shifted and scaled: the moving
// surface is laid onto the fixed one and scaled back, up to the turns the shape matches itself
// after, and of the turns that place it alike the alignment keeps the least (it kept whatever turn
// about its axis a start left, a half turn among them). A pose that fits as well after a turn is
// named only for shapes alike under a half turn across their axis, the one kept being the nearer.
TEST(SurfaceAlignment, ASurfaceOfRevolutionKeepsTheLeastTurn)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(1966);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Revolution shapes[] = {
		{"a hemisphere", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::hemisphereProfile(15, 12), 64, pose); }},
		{"a cone", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::coneProfile(10, 20, 10), 64, pose); }},
		{"a torus", [](const Eigen::Matrix4d& pose) { return TestSupport::revolved(TestSupport::torusProfile(15, 5, 20), 64, pose); }, true},
		{"an ellipsoid of revolution", [](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid({12, 12, 20}, pose); }, true},
		{"a sphere", [](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid({10, 10, 10}, pose, 3); }, true, true},
	};
	for (int c = 0; c < 10; ++c)
	{
		const Revolution& shape = shapes[c % 5];
		const Eigen::Matrix4d place = randomPlace(random, {0, 0, 30});
		const Eigen::Vector3d axis = randomAxis(random);
		const double degrees = 180.0 * unit(random);
		const double scale = 0.8 + 0.45 * unit(random);
		const Eigen::Vector3d shift = randomShift(random, 3.0);
		SCOPED_TRACE(std::string(shape.what) + ", " + describe(axis, degrees, shift, scale));
		const Eigen::Matrix4d motion = similarity(axis, degrees, scale, place.topRightCorner<3, 1>(), shift);
		const auto fixed = shape.shape(place);
		auto moving = shape.shape(Eigen::Matrix4d(motion * place));
		VolumeBasedMeshRegistrationAlgorithm registration;
		registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
		registration.setFixed(*fixed);
		registration.setMoving(*moving);
		ASSERT_EQ(registration.initialize(), 0);
		const Eigen::Matrix4d residual = registration.alignment() * motion;
		EXPECT_NEAR(std::cbrt(residual.topLeftCorner<3, 3>().determinant()), 1.0, 0.002);
		EXPECT_LT(offItsSymmetry(*fixed, place, residual, shape), 0.05);
		// The turn kept, against the least of those that place the surface alike.
		const Eigen::Matrix3d kept = Eigen::Matrix3d(registration.alignment().topLeftCorner<3, 3>()) / std::cbrt(registration.alignment().topLeftCorner<3, 3>().determinant());
		const Eigen::Vector3d movingAxis = (motion * place).topLeftCorner<3, 3>().col(2).normalized();
		const double least = leastAlike(kept, shape, movingAxis);
		EXPECT_LT(degreesOf(kept), least + 0.1);
		// The check tells a surface turned a further half turn about its own axis.
		if (!shape.sphere)
		{
			const Eigen::Matrix3d over = kept * Eigen::AngleAxisd(M_PI, movingAxis).toRotationMatrix();
			EXPECT_GT(degreesOf(over), leastAlike(over, shape, movingAxis) + 1.0);
		}
		const auto named = registration.equallyFittingPoses();
		if (shape.mirrored && !shape.sphere)
		{
			ASSERT_TRUE(named);
			EXPECT_NEAR(named->keptDegrees, degreesOf(kept), 0.1);
			EXPECT_LE(named->keptDegrees, named->otherDegrees + 0.1);
		}
		else
		{
			EXPECT_FALSE(named) << named->keptDegrees << " / " << named->otherDegrees;
		}
	}
}

// Ellipsoids 2 to 5 % from one of revolution about their short axis (coarse and fine meshes, in
// rings and from an icosahedron) are not taken for round: turned by up to 80 degrees about their
// short axis or about others, nearer their own pose than the half turns they match themselves
// after, they come back exactly (one of 10 x 9.6 x 6 mm turned by 60 degrees about its short axis
// was left where it was, 10 mm off).
TEST(SurfaceAlignment, NearlyRoundEllipsoidsComeBack)
{
	using namespace SurfaceAlignmentCases;
	std::mt19937 random(9606);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	SCOPED_TRACE("10 x 9.6 x 6 mm, 60 degrees about its short axis");
	expectBack(registerMoved([](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid({10, 9.6, 6}, pose); }, place, turn(Eigen::Vector3d::UnitZ(), 60.0, centre)), true);
	for (int c = 0; c < 4; ++c)
	{
		const double size = 8.0 + 8.0 * unit(random);
		const double off = 0.02 + 0.03 * unit(random);
		const Eigen::Vector3d axes(size, (1.0 - off) * size, 0.6 * size);
		const Shape shape = c % 3 == 2 ? ringed(axes, 24, 48) : Shape([=](const Eigen::Matrix4d& pose) { return TestSupport::ellipsoid(axes, pose, 3 + c % 3); });
		Eigen::Vector3d axis;
		double degrees;
		do
		{
			axis = c % 2 ? randomAxis(random) : Eigen::Vector3d::UnitZ();
			degrees = 20.0 + 60.0 * unit(random);
		} while (!nearerItsOwnPose(axis, degrees));
		const Eigen::Vector3d shift = randomShift(random, 2.0);
		SCOPED_TRACE(std::to_string(axes.x()) + " x " + std::to_string(axes.y()) + " x " + std::to_string(axes.z()) + " mm, " + describe(axis, degrees, shift));
		expectBack(registerMoved(shape, place, turn(axis, degrees, centre, shift)), true);
	}
}
