// The similarity alignment on shapes whose own turns are few and known from how they are built: a
// surface of revolution with a bump on its side (alike only under the half turn about the bump's
// axis, where the bump stands on its equator, else under no turn at all), and solids of a few flat
// sides (pyramids and prisms of n sides, alike under their n turns about the axis, a prism also
// under its half turns across it). Each is moved by a seeded turn and shift and must come back onto
// its own surface, turned the least of the turns that place it alike, and name another pose only
// where the shape truly matches itself in it.
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "tests/support/AlignmentShapes.h"
#include "tests/support/Similarity.h"

#include "host/geometry/Mesh.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Named, not anonymous: the folder's files are compiled together, and their helpers must not meet.
namespace SurfaceFeatureTurnCases {

using namespace Talvenor;

// A shape about the origin, placed by a pose, with the turns (about the origin) that carry it onto
// itself, the identity first.
struct Shape
{
	std::string what;
	std::function<std::unique_ptr<Mesh>(const Eigen::Matrix4d&)> build;
	std::vector<Eigen::Matrix3d> own;
};

double degreesOf(const Eigen::Matrix3d& rotation)
{
	return Eigen::AngleAxisd(Eigen::Quaterniond(rotation).normalized()).angle() * 180.0 / M_PI;
}

Eigen::Matrix3d halfTurn(const Eigen::Vector3d& axis)
{
	return Eigen::AngleAxisd(M_PI, axis.normalized()).toRotationMatrix();
}

// A mesh whose vertices are given in the shape's own frame, placed by `pose`.
std::unique_ptr<Mesh> placedMesh(std::vector<Eigen::Vector3d> vertices, const std::vector<Eigen::Vector3i>& faces, const Eigen::Matrix4d& pose)
{
	for (Eigen::Vector3d& v : vertices)
		v = TestSupport::placed(pose, v);
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// An ellipsoid of revolution about x (semi-axes `along`, `across`, `across`; icosphere(3), as the
// explorer meshes it) with a bump of `height` mm pushed out along the normal about the point where
// the direction `towards` leaves it, falling off over a fifth of the unit sphere.
Shape bumpedRevolution(double along, double across, const Eigen::Vector3d& towards, double height)
{
	const Eigen::Vector3d d = towards.normalized();
	Shape s;
	std::ostringstream what;
	what << "an ellipsoid of revolution (" << along << ", " << across << ", " << across << ") with a bump of " << height << " mm towards (" << d.transpose() << ")";
	s.what = what.str();
	s.build = [=](const Eigen::Matrix4d& pose) {
		auto sphere = TestSupport::icosphere(3);
		std::vector<Eigen::Vector3d> vertices;
		const Eigen::Vector3d axes(along, across, across);
		for (int i = 0; i < sphere->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = sphere->vertex(i);
			const Eigen::Vector3d p = axes.cwiseProduct(v);
			const Eigen::Vector3d normal = p.cwiseQuotient(axes.cwiseProduct(axes)).normalized();
			vertices.push_back(p + height * std::exp(-(v - d).squaredNorm() / (2 * 0.2 * 0.2)) * normal);
		}
		return placedMesh(vertices, sphere->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity()};
	// On the equator the bump's axis is across the axis of revolution: a half turn about it carries
	// the shape onto itself.
	if (std::abs(d.x()) < 1e-12)
		s.own.push_back(halfTurn(d));
	return s;
}

// A pyramid of `sides` on a regular base of circumradius `radius` at z = -height / 4 (its centroid
// at the origin), its apex at 3 height / 4: as many vertices as sides and one, alike under the
// turns by whole sides about z.
Shape pyramid(int sides, double radius, double height)
{
	Shape s;
	s.what = "a pyramid of " + std::to_string(sides) + " sides, radius " + std::to_string(radius) + ", height " + std::to_string(height);
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (int k = 0; k < sides; ++k)
	{
		const double phi = 2.0 * M_PI * k / sides;
		vertices.emplace_back(radius * std::cos(phi), radius * std::sin(phi), -height / 4);
	}
	vertices.emplace_back(0, 0, 3 * height / 4);
	const int apex = sides;
	for (int k = 0; k < sides; ++k)
		faces.emplace_back(k, (k + 1) % sides, apex);
	// The base, fanned from its first corner, facing down.
	for (int k = 1; k + 1 < sides; ++k)
		faces.emplace_back(0, k + 1, k);
	s.build = [=](const Eigen::Matrix4d& pose) { return placedMesh(vertices, faces, pose); };
	for (int k = 0; k < sides; ++k)
		s.own.push_back(Eigen::AngleAxisd(2.0 * M_PI * k / sides, Eigen::Vector3d::UnitZ()).toRotationMatrix());
	return s;
}

// A prism of `sides` on a regular base of circumradius `radius`, `height` tall about z = 0: twice as
// many vertices as sides, alike under its turns by whole sides about z and the half turns across
// z through its corners and through the middles of its sides.
Shape prism(int sides, double radius, double height)
{
	Shape s;
	s.what = "a prism of " + std::to_string(sides) + " sides, radius " + std::to_string(radius) + ", height " + std::to_string(height);
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (const double z : {-height / 2, height / 2})
		for (int k = 0; k < sides; ++k)
		{
			const double phi = 2.0 * M_PI * k / sides;
			vertices.emplace_back(radius * std::cos(phi), radius * std::sin(phi), z);
		}
	for (int k = 0; k < sides; ++k)
	{
		const int a = k, b = (k + 1) % sides;
		faces.emplace_back(a, b, b + sides);
		faces.emplace_back(a, b + sides, a + sides);
	}
	for (int k = 1; k + 1 < sides; ++k)
	{
		faces.emplace_back(0, k + 1, k);
		faces.emplace_back(sides, sides + k, sides + k + 1);
	}
	s.build = [=](const Eigen::Matrix4d& pose) { return placedMesh(vertices, faces, pose); };
	for (int k = 0; k < sides; ++k)
	{
		const double phi = M_PI * k / sides;
		s.own.push_back(Eigen::AngleAxisd(2.0 * phi, Eigen::Vector3d::UnitZ()).toRotationMatrix());
		s.own.push_back(halfTurn({std::cos(phi), std::sin(phi), 0.0}));
	}
	return s;
}

// A cube of half side `half` (each face cut into `cells` x `cells` squares) with a knob of `height`
// mm: the vertices about the point where the direction `towards` leaves it pushed out from the
// centre, falling off over `width` mm. Off the cube's axes, its diagonals and the middles of its
// edges, the knob leaves it alike under no turn.
Shape knobbedCube(double half, int cells, const Eigen::Vector3d& towards, double height, double width)
{
	const Eigen::Vector3d d = towards.normalized();
	const Eigen::Vector3d at = d * (half / d.cwiseAbs().maxCoeff());
	Shape s;
	std::ostringstream what;
	what << "a cube of half side " << half << " with a knob of " << height << " mm towards (" << d.transpose() << ")";
	s.what = what.str();
	s.build = [=](const Eigen::Matrix4d& pose) {
		const auto cube = TestSupport::box(Eigen::Vector3d::Constant(half), Eigen::Matrix4d::Identity(), cells);
		std::vector<Eigen::Vector3d> vertices;
		for (int i = 0; i < cube->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = cube->vertex(i);
			vertices.push_back(v + height * std::exp(-(v - at).squaredNorm() / (2 * width * width)) * v.normalized());
		}
		return placedMesh(vertices, cube->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity()};
	return s;
}

// The angle in degrees between a direction and the nearest line about which a cube turns onto
// itself (its axes, its diagonals and the lines through the middles of opposite edges).
double offTurnLines(const Eigen::Vector3d& direction)
{
	const Eigen::Vector3d d = direction.normalized().cwiseAbs();
	double nearest = 90.0;
	for (const Eigen::Vector3d& line : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 1, 0),
			 Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(0, 1, 1)})
		nearest = std::min(nearest, std::acos(std::min(1.0, d.dot(line.normalized()))) * 180.0 / M_PI);
	return nearest;
}

struct Outcome
{
	// How far the alignment leaves the vertices from the place of the pose they came nearest, mm.
	double worstVertex = 0.0;
	// The turn of the alignment kept and the least of the turns that place the shape alike, degrees.
	double kept = 0.0;
	double least = 0.0;
	// The turns of the other poses that place it alike, degrees.
	std::vector<double> others;
	std::optional<VolumeBasedMeshRegistrationAlgorithm::EquallyFittingPoses> named;
};

// The shape placed by `place` as the fixed surface, and moved on by `motion` as the moving one,
// aligned onto it.
Outcome alignMoved(const Shape& shape, const Eigen::Matrix4d& place, const Eigen::Matrix4d& motion)
{
	const auto fixed = shape.build(place);
	auto moving = shape.build(Eigen::Matrix4d(motion * place));
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
	for (int i = 0; i < fixed->numberOfVertices(); ++i)
	{
		lo = lo.cwiseMin(fixed->vertex(i));
		hi = hi.cwiseMax(fixed->vertex(i));
	}
	const double spacing = (hi - lo).maxCoeff() / 40.0;
	VolumeBasedMeshRegistrationAlgorithm registration;
	registration.p_spacing = spacing;
	registration.p_distCutoff = 10.0 * spacing;
	registration.p_diffeomorphic = true;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(*fixed);
	registration.setMoving(*moving);
	Outcome out;
	EXPECT_EQ(registration.initialize(), 0);
	const Eigen::Matrix4d alignment = registration.alignment();
	out.kept = degreesOf(alignment.topLeftCorner<3, 3>() / std::cbrt(alignment.topLeftCorner<3, 3>().determinant()));
	out.worstVertex = std::numeric_limits<double>::infinity();
	out.least = 180.0;
	std::vector<double> degrees;
	std::size_t landed = 0;
	for (const Eigen::Matrix3d& own : shape.own)
	{
		Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
		turned.topLeftCorner<3, 3>() = own;
		// The pose that places the moved shape as this turn of the fixed one.
		const Eigen::Matrix4d alike = place * turned * place.inverse() * motion.inverse();
		degrees.push_back(degreesOf(alike.topLeftCorner<3, 3>()));
		out.least = std::min(out.least, degrees.back());
		double worst = 0.0;
		for (int i = 0; i < moving->numberOfVertices(); ++i)
			worst = std::max(worst, (TestSupport::placed(alignment, moving->vertex(i)) - TestSupport::placed(alike, moving->vertex(i))).norm());
		if (worst < out.worstVertex)
		{
			out.worstVertex = worst;
			landed = degrees.size() - 1;
		}
	}
	for (std::size_t k = 0; k < degrees.size(); ++k)
		if (k != landed)
			out.others.push_back(degrees[k]);
	out.named = registration.equallyFittingPoses();
	return out;
}

// Back on its own surface, turned the least of the turns that place it alike; a shape with other
// such turns names the nearest of them, and any other names nothing.
void expectBackLeastTurned(const Shape& shape, const Outcome& outcome)
{
	EXPECT_LT(outcome.worstVertex, 0.05);
	EXPECT_LT(outcome.kept, outcome.least + 0.1) << "turned " << outcome.kept << " degrees where " << outcome.least << " place it alike";
	if (shape.own.size() == 1)
	{
		EXPECT_FALSE(outcome.named) << "named " << outcome.named->otherDegrees << " degrees as fitting as well";
		return;
	}
	ASSERT_TRUE(outcome.named) << "no other pose named";
	EXPECT_NEAR(outcome.named->keptDegrees, outcome.kept, 0.1);
	double nearest = 180.0;
	for (const double other : outcome.others)
		nearest = std::min(nearest, other);
	EXPECT_NEAR(outcome.named->otherDegrees, nearest, 0.1) << "named " << outcome.named->otherDegrees << " degrees";
}

Eigen::Vector3d randomAxis(std::mt19937& random)
{
	std::normal_distribution<double> normal;
	return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

std::string describe(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift)
{
	std::ostringstream text;
	text << degrees << " degrees about (" << axis.transpose() << "), shifted (" << shift.transpose() << ")";
	return text.str();
}

// The shape turned by `placed` (degrees about x, then about z) and centred at (3, -2, 25) as the
// fixed surface, its copy moved on by the turn and shift as the moving one.
void runMoved(const Shape& shape, const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift, const Eigen::Vector2d& placed = Eigen::Vector2d::Zero())
{
	const Eigen::Vector3d centre(3, -2, 25);
	const Eigen::Matrix4d place = TestSupport::turn(Eigen::Vector3d::UnitZ(), placed.y(), Eigen::Vector3d::Zero(), centre) *
		TestSupport::turn(Eigen::Vector3d::UnitX(), placed.x(), Eigen::Vector3d::Zero());
	SCOPED_TRACE(shape.what + ", " + describe(axis, degrees, shift));
	expectBackLeastTurned(shape, alignMoved(shape, place, TestSupport::turn(axis, degrees, centre, shift)));
}

}

// An ellipsoid of revolution with a bump of 0.5 to 2 mm on its side: on its equator (alike under
// the half turn about the bump's axis, which the mesh keeps) or off it (alike under no turn), of
// several proportions, placed turned about its axis and about another, turned by 30 to 170 degrees
// about seeded axes and shifted. The case that came back in its twin pose (160.8 degrees where 60
// place it alike), silently, is the first.
TEST(SurfaceFeatureTurn, ABumpOnASurfaceOfRevolutionComesBackTurnedLeast)
{
	using namespace SurfaceFeatureTurnCases;
	runMoved(bumpedRevolution(20, 12, Eigen::Vector3d::UnitZ(), 1.5), Eigen::Vector3d(1, -1, 0.5).normalized(), 60.0, {30, -10, 5});
	std::mt19937 random(8101);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto shifted = [&] { return Eigen::Vector3d(20.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5)); };
	const auto placed = [&] { return Eigen::Vector2d(360.0 * unit(random), 360.0 * unit(random)); };
	for (int c = 0; c < 16; ++c)
	{
		const double along = 15.0 + 10.0 * unit(random), across = 0.45 * along + 0.2 * along * unit(random);
		const double off = c % 2 == 0 ? 0.0 : (unit(random) < 0.5 ? -1.0 : 1.0) * (0.3 + 0.4 * unit(random));
		const double height = 0.5 + 1.5 * unit(random);
		const double degrees = 30.0 + 140.0 * unit(random);
		runMoved(bumpedRevolution(along, across, {off, 0.0, 1.0}, height), randomAxis(random), degrees, shifted(), placed());
	}
	// A bump of half a millimetre, turned by 135 degrees: one in three had ended with the bump far
	// from its place, named as fitting as well.
	for (int c = 0; c < 12; ++c)
		runMoved(bumpedRevolution(20, 12, Eigen::Vector3d::UnitZ(), 0.5), randomAxis(random), 135.0, shifted(), placed());
}

// Pyramids of 3 to 6 sides and prisms of 3 to 6 sides, of their fewest vertices, turned by up to 180
// degrees about seeded axes: each comes back onto itself by the least of its turns that place it
// alike, and names the nearest other. The square pyramid turned by 135 degrees, kept at 135 where
// 121.5 place it alike, is the first.
TEST(SurfaceFeatureTurn, FewSidedSolidsComeBackTurnedLeast)
{
	using namespace SurfaceFeatureTurnCases;
	runMoved(pyramid(4, 10, 12), Eigen::Vector3d(1, -1, 0.5).normalized(), 135.0, {4, -2, 1});
	std::mt19937 random(8102);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 12; ++c)
	{
		const int sides = 3 + c % 4;
		const double radius = 6.0 + 8.0 * unit(random);
		// Heights kept off those of a regular solid with further turns (a cube, a tetrahedron).
		const double height = radius * (c / 4 % 2 == 0 ? 0.6 + 0.3 * unit(random) : 1.8 + 0.6 * unit(random));
		const Shape shape = c < 8 ? pyramid(sides, radius, height) : prism(sides, radius, height);
		const double degrees = 20.0 + 160.0 * unit(random);
		const Eigen::Vector3d shift = 10.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		runMoved(shape, randomAxis(random), degrees, shift, {360.0 * unit(random), 360.0 * unit(random)});
	}
}

// Cubes of 6 to 10 mm with a knob of 0.5 to 1.5 mm at a seeded place, turned by 30 to 180 degrees
// about seeded axes and shifted: alike under none of the cube's turns, each comes back with the
// knob in its place. The starts the cube's axes give all ended with the knob elsewhere, each pose
// fitting as well as the others, and of the turns between them only those turned less were tried;
// a cube of 7.9 mm turned by 176 degrees came back turned 42 with the knob 0.9 mm off its place.
TEST(SurfaceFeatureTurn, AKnobFixesTheTurnOfACube)
{
	using namespace SurfaceFeatureTurnCases;
	runMoved(knobbedCube(7.9, 10, {-0.63, 0.16, 0.76}, 0.8, 0.8), Eigen::Vector3d(-0.79, -0.53, 0.31).normalized(), 176.0, {3.1, -0.7, 0.2});
	std::mt19937 random(8104);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 3; ++c)
	{
		const double half = 6.0 + 4.0 * unit(random), height = 0.5 + unit(random);
		// Kept 15 degrees off the lines about which a cube turns onto itself, where a turn would
		// carry the knob near its place.
		Eigen::Vector3d towards = randomAxis(random);
		while (offTurnLines(towards) < 15.0)
			towards = randomAxis(random);
		const double degrees = 30.0 + 150.0 * unit(random);
		const Eigen::Vector3d shift = 10.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		// As wide as a cell of the mesh, or as high where that is more, so that the mesh draws it.
		runMoved(knobbedCube(half, 8, towards, height, std::max(height, half / 4.0)), randomAxis(random), degrees, shift, {360.0 * unit(random), 360.0 * unit(random)});
	}
}

namespace SurfaceFeatureTurnCases {

// A thin shape about the origin: an ellipsoid disc, a plate (a box of 8 x 8 squares a face) or a
// flat cylinder, `across` wide and `thick` thick along z.
std::unique_ptr<Mesh> thinShape(int kind, double across, double thick, const Eigen::Matrix4d& pose)
{
	if (kind == 0)
		return TestSupport::ellipsoid({across / 2, across / 2, thick / 2}, pose, 3);
	if (kind == 1)
		return TestSupport::box({across / 2, across / 2, thick / 2}, pose, 8);
	std::vector<Eigen::Vector2d> profile{{0.0, thick / 2}};
	for (int k = 1; k <= 8; ++k)
		profile.emplace_back(across / 2 * k / 8, thick / 2);
	for (int k = 8; k >= 0; --k)
		profile.emplace_back(across / 2 * k / 8, -thick / 2);
	return TestSupport::revolved(profile, 64, pose);
}

}

// Thin shapes (discs, plates and flat cylinders 10 to 50 times as wide as thick) turned and shifted
// as they are, registered to the end with the deformable mesh registration's grid (a hundredth of
// their width): they keep their size and land on their surface. A disc of 20 x 20 x 0.5 mm had come
// back scaled by 0.983, 0.2 mm off its surface.
TEST(SurfaceFeatureTurn, ThinShapesKeepTheirSize)
{
	using namespace SurfaceFeatureTurnCases;
	std::mt19937 random(8103);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(3, -2, 25);
	for (int c = 0; c < 9; ++c)
	{
		const int kind = c % 3;
		const double across = c == 0 ? 40.0 : 15.0 + 25.0 * unit(random);
		const double thick = c == 0 ? 1.0 : across / (10.0 + 40.0 * unit(random));
		const Eigen::Vector3d axis = c == 0 ? Eigen::Vector3d(1, 2, 3).normalized() : randomAxis(random);
		const double degrees = c == 0 ? 30.0 : 10.0 + 50.0 * unit(random);
		const Eigen::Vector3d shift = c == 0 ? Eigen::Vector3d(2, -1, 1) : Eigen::Vector3d(5.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5));
		const Eigen::Matrix4d place = TestSupport::turn(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d::Zero(), centre);
		const Eigen::Matrix4d motion = TestSupport::turn(axis, degrees, centre, shift);
		std::ostringstream what;
		what << (kind == 0 ? "a disc " : kind == 1 ? "a plate " : "a flat cylinder ") << across << " wide, " << thick << " thick, " << describe(axis, degrees, shift);
		SCOPED_TRACE(what.str());
		const auto fixed = thinShape(kind, across, thick, place);
		auto moving = thinShape(kind, across, thick, Eigen::Matrix4d(motion * place));
		Eigen::Matrix3Xd before(3, moving->numberOfVertices()), target(3, fixed->numberOfVertices());
		for (int i = 0; i < moving->numberOfVertices(); ++i)
		{
			before.col(i) = moving->vertex(i);
			target.col(i) = fixed->vertex(i);
		}
		const double spacing = (target.rowwise().maxCoeff() - target.rowwise().minCoeff()).maxCoeff() / 100.0;
		VolumeBasedMeshRegistrationAlgorithm registration;
		registration.p_spacing = spacing;
		registration.p_distCutoff = 10.0 * spacing;
		registration.p_diffeomorphic = true;
		registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
		registration.setFixed(*fixed);
		registration.setMoving(*moving);
		ASSERT_EQ(registration.initialize(), 0);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		Eigen::Matrix3Xd after(3, moving->numberOfVertices());
		for (int i = 0; i < moving->numberOfVertices(); ++i)
			after.col(i) = moving->vertex(i);
		const Eigen::Matrix4d fitted = Eigen::umeyama(before, after, true);
		EXPECT_NEAR(std::cbrt(fitted.topLeftCorner<3, 3>().determinant()), 1.0, 0.002);
		// Each vertex on the fixed surface, whichever of the shape's own turns places it: the disc's
		// vertices, which its turn about its axis leaves anywhere about it, on the smooth surface they
		// stand for (to first order), the others on the fixed mesh.
		const Processing::TriangleDistance surface(fixed->vertices(), fixed->faces());
		const Eigen::Vector3d semiAxes(across / 2, across / 2, thick / 2);
		double worst = 0.0;
		int hint = -1;
		for (int i = 0; i < after.cols(); ++i)
		{
			const Eigen::Vector3d local = TestSupport::placed(place.inverse(), after.col(i));
			const double off = kind == 0 ? std::abs(local.cwiseQuotient(semiAxes).squaredNorm() - 1.0) /
					(2.0 * local.cwiseQuotient(semiAxes.cwiseProduct(semiAxes)).norm())
										 : std::sqrt(surface.squaredDistance(after.col(i), hint));
			worst = std::max(worst, off);
		}
		EXPECT_LT(worst, 0.02);
	}
}

namespace SurfaceFeatureTurnCases {

// A ball of `radius` (icosphere(4)) with spots on it: each pushes the surface out (a knob or a bump,
// `height` > 0) or in (a dent) along its rays, falling off over `width` radians about `towards`.
struct Spot
{
	Eigen::Vector3d towards;
	double height;
	double width;
};

Shape spottedBall(double radius, const std::vector<Spot>& spots)
{
	Shape s;
	std::ostringstream what;
	what << "a ball of radius " << radius << " with";
	for (const Spot& spot : spots)
		what << " a spot of " << spot.height << " mm, " << spot.width << " rad wide, towards (" << spot.towards.normalized().transpose() << ");";
	s.what = what.str();
	s.build = [=](const Eigen::Matrix4d& pose) {
		auto sphere = TestSupport::icosphere(4);
		std::vector<Eigen::Vector3d> vertices;
		for (int i = 0; i < sphere->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = Eigen::Vector3d(sphere->vertex(i)).normalized();
			double r = radius;
			for (const Spot& spot : spots)
			{
				const double angle = std::acos(std::clamp(v.dot(spot.towards.normalized()), -1.0, 1.0));
				r += spot.height * std::exp(-angle * angle / (2.0 * spot.width * spot.width));
			}
			vertices.push_back(r * v);
		}
		return placedMesh(vertices, sphere->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity()};
	return s;
}

}

// Balls of 6 to 16 mm with two or three spots of 0.3 to 3 mm (knobs, bumps and dents), of unlike
// heights, so that no turn but none at all carries the ball onto itself, turned by 20 to 180 degrees
// about seeded axes and shifted: each comes back with its spots on their places and names nothing.
// Their principal axes are any, and the search's starts from them had left the spots where they
// fell, named as fitting as well or not at all.
TEST(SurfaceFeatureTurn, SpotsOnABallPlaceItsTurn)
{
	using namespace SurfaceFeatureTurnCases;
	std::mt19937 random(8104);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 10; ++c)
	{
		const double radius = 6.0 + 10.0 * unit(random);
		std::vector<Spot> spots;
		const int count = 2 + c % 2;
		for (int k = 0; k < count; ++k)
		{
			// Heights of 0.3 to 3 mm, each a third larger than the one before, a dent in three.
			const double height = (0.3 + 0.6 * unit(random)) * std::pow(1.8, k) * (unit(random) < 0.33 ? -1.0 : 1.0);
			spots.push_back({randomAxis(random), height, 0.12 + 0.1 * unit(random)});
		}
		const double degrees = 20.0 + 160.0 * unit(random);
		const Eigen::Vector3d shift = 10.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		runMoved(spottedBall(radius, spots), randomAxis(random), degrees, shift, {360.0 * unit(random), 360.0 * unit(random)});
	}
}

namespace SurfaceFeatureTurnCases {

// An ellipsoid of semi-axes `axes` (icosphere(4), as the explorer meshes a long one) with a dent of `depth` mm pressed in along the
// normal about the point where the direction `towards` leaves it, falling off over `width` of the
// unit sphere. Off the ellipsoid's axes, the dent leaves it alike under no turn.
Shape dentedEllipsoid(const Eigen::Vector3d& axes, const Eigen::Vector3d& towards, double depth, double width)
{
	const Eigen::Vector3d d = towards.normalized();
	Shape s;
	std::ostringstream what;
	what << "an ellipsoid (" << axes.transpose() << ") with a dent of " << depth << " mm towards (" << d.transpose() << ")";
	s.what = what.str();
	s.build = [=](const Eigen::Matrix4d& pose) {
		auto sphere = TestSupport::icosphere(4);
		std::vector<Eigen::Vector3d> vertices;
		for (int i = 0; i < sphere->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = sphere->vertex(i);
			const Eigen::Vector3d p = axes.cwiseProduct(v);
			const Eigen::Vector3d normal = p.cwiseQuotient(axes.cwiseProduct(axes)).normalized();
			vertices.push_back(p - depth * std::exp(-(v - d).squaredNorm() / (2 * width * width)) * normal);
		}
		return placedMesh(vertices, sphere->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity()};
	return s;
}

// A plate of half sides `half` (each face cut into 8 x 8 squares) with a dent of `depth` mm pressed
// in towards its centre about the point where the direction `towards` leaves it, falling off over
// `width` mm. Off the plate's axes, it leaves the plate alike under no turn.
Shape dentedPlate(const Eigen::Vector3d& half, const Eigen::Vector3d& towards, double depth, double width)
{
	const Eigen::Vector3d d = towards.normalized();
	const Eigen::Vector3d at = d / d.cwiseAbs().cwiseQuotient(half).maxCoeff();
	Shape s;
	std::ostringstream what;
	what << "a plate of half sides (" << half.transpose() << ") with a dent of " << depth << " mm towards (" << d.transpose() << ")";
	s.what = what.str();
	s.build = [=](const Eigen::Matrix4d& pose) {
		const auto plate = TestSupport::box(half, Eigen::Matrix4d::Identity(), 8);
		std::vector<Eigen::Vector3d> vertices;
		for (int i = 0; i < plate->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = plate->vertex(i);
			vertices.push_back(v - depth * std::exp(-(v - at).squaredNorm() / (2 * width * width)) * v.normalized());
		}
		return placedMesh(vertices, plate->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity()};
	return s;
}

// A direction kept `degrees` off the coordinate axes, about whose half turns a box or an ellipsoid
// turns onto itself.
Eigen::Vector3d offTheAxes(std::mt19937& random, double degrees)
{
	Eigen::Vector3d d = randomAxis(random);
	while (d.cwiseAbs().maxCoeff() > std::cos(degrees * M_PI / 180.0))
		d = randomAxis(random);
	return d;
}

}

// Long ellipsoids (a bone's proportions, 5 to 9 times as long as wide) and plates with a dent of 0.3
// to 0.6 mm off their axes, turned by 20 to 180 degrees about seeded axes and shifted: alike under
// none of their base's turns, each comes back with the dent in its place and names nothing. The
// search had named the pose that turns the dent to the far end as fitting as well (its farthest
// sample a few tenths of a millimetre off, within a hundredth of the shape's radius), and, where it
// lay nearer the start, kept it.
TEST(SurfaceFeatureTurn, ASmallDentFixesTheTurnOfALongShape)
{
	using namespace SurfaceFeatureTurnCases;
	runMoved(dentedEllipsoid({8.5, 64, 7.9}, {0.21, -0.38, -0.9}, 0.4, 0.08), Eigen::Vector3d(0.32, -0.91, -0.28).normalized(), 124.0, {-1.2, -0.4, 0.8});
	std::mt19937 random(8201);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 8; ++c)
	{
		const double depth = 0.3 + 0.3 * unit(random);
		const double degrees = 20.0 + 160.0 * unit(random);
		const Eigen::Vector3d shift = 10.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		const Eigen::Vector2d placed(360.0 * unit(random), 360.0 * unit(random));
		if (c % 2 == 0)
		{
			const double across = 5.0 + 6.0 * unit(random);
			const Eigen::Vector3d axes(across * (5.0 + 4.0 * unit(random)), across, across * (0.8 + 0.15 * unit(random)));
			runMoved(dentedEllipsoid(axes, offTheAxes(random, 15.0), depth, 0.06 + 0.04 * unit(random)), randomAxis(random), degrees, shift, placed);
		}
		else
		{
			const double wide = 8.0 + 6.0 * unit(random);
			const Eigen::Vector3d half(wide, wide * (0.7 + 0.25 * unit(random)), 0.5 + unit(random));
			runMoved(dentedPlate(half, offTheAxes(random, 15.0), depth, wide / 5.0), randomAxis(random), degrees, shift, placed);
		}
	}
}

namespace SurfaceFeatureTurnCases {

// A ball of `radius` (icosphere(4)) with one oval bump of `height` mm about the point where x leaves
// it, falling off over `wide` radians along the direction `spin` about x turns y to, and over
// `narrow` across it. The icosphere turns onto itself by the half turn about x, and so does the
// oval: alike under that turn and no other.
Shape ovalBumpedBall(double radius, double height, double wide, double narrow, double spin)
{
	Shape s;
	std::ostringstream what;
	what << "a ball of radius " << radius << " with an oval bump of " << height << " mm, " << wide << " x " << narrow << " rad, turned " << spin << " degrees about x";
	s.what = what.str();
	const Eigen::Matrix3d frame = Eigen::AngleAxisd(spin * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	s.build = [=](const Eigen::Matrix4d& pose) {
		auto sphere = TestSupport::icosphere(4);
		std::vector<Eigen::Vector3d> vertices;
		for (int i = 0; i < sphere->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = Eigen::Vector3d(sphere->vertex(i)).normalized();
			const Eigen::Vector3d local = frame.transpose() * v;
			double r = radius;
			if (local.x() > 0.0)
				r += height * std::exp(-0.5 * (local.y() * local.y() / (wide * wide) + local.z() * local.z() / (narrow * narrow)));
			vertices.push_back(r * v);
		}
		return placedMesh(vertices, sphere->faces(), pose);
	};
	s.own = {Eigen::Matrix3d::Identity(), halfTurn(Eigen::Vector3d::UnitX())};
	return s;
}

}

// Balls of 8 to 16 mm with one oval bump of 0.6 to 1.5 mm, which alone fixes the turn about its
// axis, turned by 16 to 50 degrees about that axis or near it (either way) and shifted: each comes
// back with the bump in its place, turned the least of the two turns that place it alike, and names
// the other. Starts turned about the bump's axis by 15 degrees apart had all been held by the ball's
// facets a few degrees off, and the pose found, 22 degrees off about that axis with the bump a
// tenth of a millimetre out of its place, was kept as fitting as well as the right one (within a
// thousandth of the radius).
TEST(SurfaceFeatureTurn, AnOvalBumpFixesTheTurnOfABall)
{
	using namespace SurfaceFeatureTurnCases;
	runMoved(ovalBumpedBall(15.6, 0.9, 0.14, 0.1, 0.0), Eigen::Vector3d::UnitX(), 24.0, {-11.6, -7.2, -6.8});
	std::mt19937 random(8301);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 2; ++c)
	{
		const double radius = 8.0 + 8.0 * unit(random), height = 0.6 + 0.9 * unit(random);
		const double narrow = 0.08 + 0.03 * unit(random), wide = narrow * (1.3 + 0.5 * unit(random));
		const double degrees = (c % 2 == 0 ? 1.0 : -1.0) * (16.0 + 34.0 * unit(random));
		const Eigen::Vector3d shift = 10.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		const Eigen::Vector2d placed(360.0 * unit(random), 360.0 * unit(random));
		// The bump's axis as placed, tilted by up to 5 degrees.
		const Eigen::Vector3d along = Eigen::AngleAxisd(placed.y() * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d::UnitX();
		const Eigen::Vector3d axis = (along + std::tan(5.0 * M_PI / 180.0) * unit(random) * along.cross(randomAxis(random)).normalized()).normalized();
		runMoved(ovalBumpedBall(radius, height, wide, narrow, 180.0 * unit(random)), axis, degrees, shift, placed);
	}
}
