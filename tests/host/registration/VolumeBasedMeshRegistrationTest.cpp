// The volume-based mesh registration with its similarity initialisation: a copy of a smooth
// surface moved and scaled comes back exactly, with the additional points carried along; a
// surface of another tessellation and shape is still turned back and then laid onto the fixed
// one; turns the surfaces leave open are not made up, and quarter and half turns come back.
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/Similarity.h"
#include "tests/support/TestMeshes.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;

namespace {

using TestSupport::turn;

Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

Eigen::Matrix3Xd worldVertexColumns(const Mesh& mesh)
{
	Eigen::Matrix3Xd out(3, mesh.numberOfVertices());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		out.col(i) = apply(mesh.matrixToWorld(), mesh.vertex(i));
	return out;
}

void configure(VolumeBasedMeshRegistrationAlgorithm& registration, double spacing)
{
	registration.p_spacing = spacing;
	registration.p_distCutoff = 10.0 * spacing;
	registration.p_diffeomorphic = true;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
}

}

// Turns of up to 15 degrees about any axis, with shifts of up to 5 mm, of an ellipsoid whose
// shortest axes differ by a fifth: every vertex and every additional point returns to where it
// was, though demons alone would answer a turn by sliding the surface along itself.
TEST(VolumeBasedMeshRegistration, InitialisationUndoesATurnExactly)
{
	const Eigen::Vector3d centre(5, -2, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, place);
	const std::vector<Eigen::Vector3d> points = {centre, centre + Eigen::Vector3d(0, 0, 12), centre + Eigen::Vector3d(14, 6, -3)};
	struct Case
	{
		const char* what;
		Eigen::Matrix4d move;
		bool byMatrix;  // moved by the mesh's matrix to world rather than its vertices
	};
	const Case cases[] = {
		{"15 degrees about y, shifted", turn(Eigen::Vector3d::UnitY(), 15, centre, {4, -3, 2}), false},
		{"10 degrees about x", turn(Eigen::Vector3d::UnitX(), 10, centre, Eigen::Vector3d::Zero()), false},
		{"15 degrees about (1, 2, -1) off the centre, shifted 5 mm", turn(Eigen::Vector3d(1, 2, -1), 15, centre + Eigen::Vector3d(10, 0, 5), {0, 3, 4}), true},
		{"-12 degrees about z, shifted", turn(Eigen::Vector3d::UnitZ(), -12, centre, {-2, 1, 0}), true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto moving = TestSupport::ellipsoid({20, 15, 12}, c.byMatrix ? place : Eigen::Matrix4d(c.move * place));
		if (c.byMatrix)
			moving->setMatrixToWorld(c.move);
		std::vector<Eigen::Vector3d> moved;
		for (const Eigen::Vector3d& p : points)
			moved.push_back(apply(c.move, p));
		PointCloud cloud(moved);
		VolumeBasedMeshRegistrationAlgorithm registration;
		configure(registration, 1.0);
		registration.additionalPointCloud = &cloud;
		registration.setFixed(*fixed);
		registration.setMoving(*moving);
		ASSERT_EQ(registration.initialize(), 0);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		EXPECT_LT((worldVertexColumns(*moving) - worldVertexColumns(*fixed)).colwise().norm().maxCoeff(), 1e-3);
		ASSERT_EQ(cloud.points().size(), points.size());
		for (std::size_t i = 0; i < points.size(); ++i)
			EXPECT_LT((apply(cloud.matrixToWorld(), cloud.points()[i]) - points[i]).norm(), 1e-3) << "point " << i;
	}
}

// A moving surface of another tessellation (latitude rings) and another shape (4 % longer along
// its long axis), turned by 12 degrees and shifted: the fit from its vertices before to after the
// registration holds the inverse turn, and the surface lies on the fixed one.
TEST(VolumeBasedMeshRegistration, ADifferentSurfaceIsTurnedBackBeforeItIsDeformed)
{
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, Eigen::Matrix4d::Identity());
	const Eigen::Matrix4d move = turn(Eigen::Vector3d(0, 1, 1), 12, Eigen::Vector3d::Zero(), {2, -3, 1});
	auto moving = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 30, 60);
	moving->beginUpdate();
	for (int i = 0; i < moving->numberOfVertices(); ++i)
		moving->setVertex(i, apply(move, Eigen::Vector3d(20.8, 15, 12).cwiseProduct(moving->vertex(i))));
	moving->endUpdate();
	const Eigen::Matrix3Xd before = worldVertexColumns(*moving);

	VolumeBasedMeshRegistrationAlgorithm registration;
	const double spacing = 0.5;
	configure(registration, spacing);
	registration.setFixed(*fixed);
	registration.setMoving(*moving);
	ASSERT_EQ(registration.initialize(), 0);
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	const Eigen::Matrix3Xd after = worldVertexColumns(*moving);

	const Eigen::Matrix4d fitted = Eigen::umeyama(before, after, false);
	const Eigen::Matrix3d error = fitted.topLeftCorner<3, 3>() * move.topLeftCorner<3, 3>();
	EXPECT_LT(Eigen::AngleAxisd(error).angle() * 180.0 / M_PI, 0.5);
	const Processing::TriangleDistance surface(fixed->vertices(), fixed->faces());
	double sum = 0.0;
	int hint = -1;
	for (Eigen::Index i = 0; i < after.cols(); ++i)
		sum += std::sqrt(surface.squaredDistance(after.col(i), hint));
	EXPECT_LT(sum / static_cast<double>(after.cols()), 0.5 * spacing);
}

namespace {

// Registers `moving` onto `fixed` with the alignment and the given spacing; the fit (with scale)
// from the moving vertices before to after, as a frame.
Eigen::Matrix4d registerAndFit(const Mesh& fixed, Mesh& moving, double spacing, VolumeBasedMeshRegistrationAlgorithm* used = nullptr)
{
	const Eigen::Matrix3Xd before = worldVertexColumns(moving);
	VolumeBasedMeshRegistrationAlgorithm local;
	VolumeBasedMeshRegistrationAlgorithm& registration = used ? *used : local;
	configure(registration, spacing);
	registration.setFixed(fixed);
	registration.setMoving(moving);
	EXPECT_EQ(registration.initialize(), 0);
	registration.compute();
	EXPECT_EQ(registration.status(), 0);
	return Eigen::umeyama(before, worldVertexColumns(moving), true);
}

double turnInDegrees(const Eigen::Matrix3d& linear)
{
	const double scale = std::cbrt(linear.determinant());
	return Eigen::AngleAxisd(Eigen::Quaterniond(linear / scale).normalized()).angle() * 180.0 / M_PI;
}

}

// Copies moved by a similarity (scaled 0.85 to 1.1, turned up to 15 degrees, shifted up to 5 mm)
// come back exactly: the alignment before the demons carries the scale, which the demons alone
// would bring back only in part.
TEST(VolumeBasedMeshRegistration, ScaledAndTurnedCopiesComeBackExactly)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, place, 3);
	const auto scaled = [&](double s, const Eigen::Matrix4d& motion) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() *= s;
		m.topRightCorner<3, 1>() = centre - s * centre;
		return Eigen::Matrix4d(motion * m);
	};
	struct Case
	{
		const char* what;
		Eigen::Matrix4d move;
	};
	const Case cases[] = {
		{"scaled 0.9, turned 10 degrees about x", scaled(0.9, turn(Eigen::Vector3d::UnitX(), 10, centre))},
		{"scaled 1.1, turned 10 degrees about z, shifted", scaled(1.1, turn(Eigen::Vector3d::UnitZ(), 10, centre, {3, -2, 1}))},
		{"scaled 0.85", scaled(0.85, Eigen::Matrix4d::Identity())},
		{"scaled 1.1, turned 15 degrees about (1, 2, -1), shifted 5 mm", scaled(1.1, turn(Eigen::Vector3d(1, 2, -1), 15, centre, {0, 3, 4}))},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto moving = TestSupport::ellipsoid({20, 15, 12}, Eigen::Matrix4d(c.move * place), 3);
		const Eigen::Matrix4d fitted = registerAndFit(*fixed, *moving, 0.4);
		EXPECT_LT((worldVertexColumns(*moving) - worldVertexColumns(*fixed)).colwise().norm().maxCoeff(), 1e-3);
		const Eigen::Matrix3d error = fitted.topLeftCorner<3, 3>() * c.move.topLeftCorner<3, 3>();
		EXPECT_LT(turnInDegrees(error), 0.01);
		EXPECT_NEAR(std::cbrt(error.determinant()), 1.0, 1e-4);
	}
}

// Surfaces that leave a turn open (spheres, an ellipsoid of revolution about its axis) of another
// size and tessellation: the alignment scales them but invents no turn.
TEST(VolumeBasedMeshRegistration, TurnsTheSurfacesLeaveOpenAreNotMadeUp)
{
	struct Case
	{
		const char* what;
		Eigen::Vector3d fixedAxes, movingAxes;
		int fixedRings, fixedSegments, movingRings, movingSegments;
	};
	const Case cases[] = {
		{"spheres of radius 10 and 6", {10, 10, 10}, {6, 6, 6}, 24, 48, 17, 31},
		{"ellipsoids of revolution about x, 0.85 apart", {20, 12, 12}, {17, 10.2, 10.2}, 24, 48, 24, 48},
		{"ellipsoids of revolution about z, 0.85 apart, another tessellation", {12, 12, 20}, {10.2, 10.2, 17}, 24, 48, 17, 31},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const auto shaped = [](const Eigen::Vector3d& axes, int rings, int segments) {
			auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
			mesh->beginUpdate();
			for (int i = 0; i < mesh->numberOfVertices(); ++i)
				mesh->setVertex(i, Eigen::Vector3d(0, 0, 30) + axes.cwiseProduct(mesh->vertex(i)));
			mesh->endUpdate();
			return mesh;
		};
		const auto fixed = shaped(c.fixedAxes, c.fixedRings, c.fixedSegments);
		auto moving = shaped(c.movingAxes, c.movingRings, c.movingSegments);
		const Eigen::Matrix4d fitted = registerAndFit(*fixed, *moving, c.fixedAxes.maxCoeff() / 50.0);
		EXPECT_LT(turnInDegrees(fitted.topLeftCorner<3, 3>()), 0.1);
		EXPECT_NEAR(std::cbrt(fitted.topLeftCorner<3, 3>().determinant()), c.fixedAxes.x() / c.movingAxes.x(), 0.002);
	}
}

// A surface without symmetry turned a quarter or half turn, beyond the reach of a start without a
// turn, is brought back through its principal axes; smaller turns come back as before.
TEST(VolumeBasedMeshRegistration, QuarterAndHalfTurnsComeBack)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
	const auto fixed = TestSupport::lopsidedEllipsoid(place);
	struct Case
	{
		const char* what;
		Eigen::Matrix4d move;
	};
	const Case cases[] = {
		{"90 degrees about x", turn(Eigen::Vector3d::UnitX(), 90, centre)},
		{"180 degrees about z, shifted", turn(Eigen::Vector3d::UnitZ(), 180, centre, {2, 1, -3})},
		{"30 degrees about z", turn(Eigen::Vector3d::UnitZ(), 30, centre)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto moving = TestSupport::lopsidedEllipsoid(Eigen::Matrix4d(c.move * place));
		VolumeBasedMeshRegistrationAlgorithm registration;
		registerAndFit(*fixed, *moving, 0.8, &registration);
		EXPECT_LT((worldVertexColumns(*moving) - worldVertexColumns(*fixed)).colwise().norm().maxCoeff(), 1e-3);
		ASSERT_TRUE(registration.alignedDistance());
		EXPECT_LT(*registration.alignedDistance(), 1e-3);
		EXPECT_GT(*registration.fixedRadius(), 10.0);
	}
}

// Round surfaces (balls, ellipsoids of revolution, hemispheres) of 6 to 15 mm, their copies turned
// about drawn axes so that the two tessellations do not line up, and shifted: the vertices, which
// lie on the smooth surface, come back onto it rather than onto the fixed mesh's flat triangles,
// which cut inside a curved surface. The fit of the vertices keeps a scale of 1 and the vertices
// stand on the smooth surface on average, to two ten-thousandths of its size (they came to at most
// 0.8); pulled towards the triangles, balls and ellipsoids came back drawn in by 9 to 14.
TEST(VolumeBasedMeshRegistration, TurnedRoundSurfacesComeBackOntoTheSmoothSurface)
{
	enum class Kind
	{
		Ball,
		Revolution,
		Hemisphere
	};
	std::mt19937 random(20271215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int draw = 0; draw < 6; ++draw)
	{
		const Kind kind = static_cast<Kind>(draw % 3);
		const double radius = 6.0 + 4.5 * (1.0 + unit(random));
		const Eigen::Vector3d centre(unit(random) * 10.0, unit(random) * 10.0, 30.0);
		Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		if (kind != Kind::Ball)
			// A turn off the axis of revolution too, as the surfaces' own turn about it is left open.
			axis.head<2>() += Eigen::Vector2d(0.5, 0.5);
		const double degrees = 10.0 + 35.0 * (1.0 + unit(random));
		const Eigen::Vector3d shift(unit(random) * 5.0, unit(random) * 5.0, unit(random) * 5.0);
		SCOPED_TRACE("draw " + std::to_string(draw) + ": kind " + std::to_string(draw % 3) + ", radius " + std::to_string(radius) + ", turned " + std::to_string(degrees));
		const Eigen::Vector3d axes = kind == Kind::Revolution ? Eigen::Vector3d(radius, radius, 1.5 * radius) : Eigen::Vector3d::Constant(radius);
		const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
		const Eigen::Matrix4d move = turn(axis, degrees, centre, shift);
		const auto shaped = [&](const Eigen::Matrix4d& pose) {
			return kind == Kind::Hemisphere ? TestSupport::revolved(TestSupport::hemisphereProfile(radius, 16), 64, pose) : TestSupport::ellipsoid(axes, pose, 3);
		};
		const auto fixed = shaped(place);
		auto moving = shaped(Eigen::Matrix4d(move * place));
		const Eigen::Matrix4d fitted = registerAndFit(*fixed, *moving, radius / 50.0);
		const Eigen::Matrix3d error = fitted.topLeftCorner<3, 3>() * move.topLeftCorner<3, 3>();
		EXPECT_NEAR(std::cbrt(error.determinant()), 1.0, 2e-4);
		// How far each vertex stands off the smooth surface, out positive, along its level's
		// gradient; a hemisphere's flat face and rim are left out.
		double off = 0.0;
		int counted = 0;
		const Eigen::Matrix3Xd landed = worldVertexColumns(*moving);
		for (Eigen::Index i = 0; i < landed.cols(); ++i)
		{
			const Eigen::Vector3d p = landed.col(i) - centre;
			if (kind == Kind::Hemisphere && p.z() < 0.05 * radius)
				continue;
			const Eigen::Vector3d scaled = p.cwiseQuotient(axes);
			off += (scaled.norm() - 1.0) / scaled.cwiseQuotient(axes).norm() * scaled.norm();
			++counted;
		}
		ASSERT_GT(counted, 0);
		EXPECT_LT(std::abs(off / counted), 2e-4 * radius);
	}
}

// The alignment, the distance volumes and the offset to the smooth surface spread their work over
// threads: each sample and voxel is measured on its own and the sums are taken in the samples'
// order, so one thread and several give the same pose and the same deformed vertices to the last
// bit. Seeded ellipsoids (some with two axes alike, whose turns about the third are tried
// as starts, some lopsided), moving copies of another tessellation scaled, turned about drawn axes
// and shifted.
TEST(VolumeBasedMeshRegistration, TheSameOnAnyNumberOfThreads)
{
	std::mt19937 random(9103);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int k = 0; k < 6; ++k)
	{
		SCOPED_TRACE("case " + std::to_string(k));
		const Eigen::Vector3d centre(10.0 * unit(random), 10.0 * unit(random), 30.0 + 10.0 * unit(random));
		const Eigen::Matrix4d place = turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
		const double a = 14.0 + 6.0 * unit(random);
		const Eigen::Vector3d semiAxes = k % 3 == 1 ? Eigen::Vector3d(a, a, 0.7 * a) : Eigen::Vector3d(a, 0.8 * a, 0.6 * a);
		const auto fixed = k % 3 == 2 ? TestSupport::lopsidedEllipsoid(place) : TestSupport::ellipsoid(semiAxes, place, 3);
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		Eigen::Matrix4d move = turn(axis, 40.0 * unit(random), centre, {3.0 * unit(random), 3.0 * unit(random), 3.0 * unit(random)});
		move.topLeftCorner<3, 3>() *= 1.0 + 0.1 * unit(random);
		std::unique_ptr<Mesh> moving;
		if (k % 3 == 2)
			moving = TestSupport::lopsidedEllipsoid(Eigen::Matrix4d(move * place));
		else
		{
			moving = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 30, 60);
			moving->beginUpdate();
			for (int i = 0; i < moving->numberOfVertices(); ++i)
				moving->setVertex(i, apply(move, centre + semiAxes.cwiseProduct(moving->vertex(i))));
			moving->endUpdate();
		}
		struct Outcome
		{
			Eigen::Matrix4d alignment;
			std::optional<double> distance;
			Eigen::Matrix3Xd vertices;
		};
		const auto align = [&](int threads) {
			omp_set_num_threads(threads);
			Mesh copy(*moving);
			VolumeBasedMeshRegistrationAlgorithm registration;
			configure(registration, 1.5);
			registration.setFixed(*fixed);
			registration.setMoving(copy);
			EXPECT_EQ(registration.initialize(), 0);
			registration.compute();
			EXPECT_EQ(registration.status(), 0);
			return Outcome{registration.alignment(), registration.alignedDistance(), worldVertexColumns(copy)};
		};
		const int before = omp_get_max_threads();
		const Outcome one = align(1);
		const Outcome several = align(4);
		omp_set_num_threads(before);
		for (int i = 0; i < 16; ++i)
			EXPECT_EQ(one.alignment(i), several.alignment(i)) << "entry " << i;
		ASSERT_TRUE(one.distance && several.distance);
		EXPECT_EQ(*one.distance, *several.distance);
		ASSERT_EQ(one.vertices.cols(), several.vertices.cols());
		EXPECT_EQ((one.vertices - several.vertices).cwiseAbs().maxCoeff(), 0.0);
	}
}
