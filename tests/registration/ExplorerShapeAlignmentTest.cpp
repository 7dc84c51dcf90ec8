// The surface alignment of the deformable mesh registration on shapes drawn as the explorer builds
// them (a base, its features cut or added, meshed and subdivided where the features need it),
// seeded: each is moved by a turn, a shift and a scale, and aligned onto its unmoved copy.
#include "tests/support/RegistrationExplorer.h"

#include "host/geometry/Mesh.h"
#include "host/processing/TriangleDistance.h"
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ExplorerShapeAlignmentCases {

using namespace Talvenor;

Eigen::Vector3d randomAxis(std::mt19937& random)
{
	std::normal_distribution<double> normal;
	return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

// A dent `height` deep at `direction`, `width` and `width2` across it.
Explore::Feature dentAt(const Eigen::Vector3d& direction, double height, double width, double width2)
{
	Explore::Feature dent;
	dent.kind = Explore::Feature::Dent;
	dent.direction = direction;
	dent.height = height;
	dent.width = width;
	dent.width2 = width2;
	dent.across = direction.unitOrthogonal();
	return dent;
}

// The similarity about `centre`: scaled by `scale`, turned by `degrees` about `axis`, shifted.
Eigen::Matrix4d motion(const Eigen::Vector3d& axis, double degrees, double scale, const Eigen::Vector3d& shift, const Eigen::Vector3d& centre)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = scale * Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

Mesh meshOf(const Explore::SurfaceOfBuild& surface, const Eigen::Matrix4d& pose)
{
	std::vector<Eigen::Vector3d> vertices;
	for (const Eigen::Vector3d& v : surface.vertices)
		vertices.push_back(pose.topLeftCorner<3, 3>() * v + pose.topRightCorner<3, 1>());
	Mesh mesh;
	mesh.setGeometry(vertices, surface.faces);
	return mesh;
}

struct Aligned
{
	// The farthest a moving vertex lands from the place it came from, and from the fixed surface.
	double fromItsPlace = 0.0;
	double offTheSurface = 0.0;
	// The alignment found after the motion: the identity where it undoes the motion.
	Eigen::Matrix4d undone = Eigen::Matrix4d::Identity();
};

Aligned alignMoved(const Explore::Build& build, const Eigen::Matrix4d& moved)
{
	const Eigen::Vector3d centre(3, -2, 25);
	Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	place.topRightCorner<3, 1>() = centre;
	const Explore::SurfaceOfBuild surface = Explore::surfaceOf(build);
	const Mesh fixed = meshOf(surface, place);
	Mesh moving = meshOf(surface, moved * place);
	VolumeBasedMeshRegistrationAlgorithm registration;
	registration.p_spacing = build.reach() / 20.0;
	registration.p_distCutoff = build.reach() / 2.0;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(fixed);
	registration.setMoving(moving);
	Aligned out;
	EXPECT_EQ(registration.initialize(), 0);
	const Eigen::Matrix4d alignment = registration.alignment();
	out.undone = alignment * moved;
	const Processing::TriangleDistance triangles(fixed.vertices(), fixed.faces());
	int hint = -1;
	for (int i = 0; i < moving.numberOfVertices(); ++i)
	{
		const Eigen::Vector3d p = alignment.topLeftCorner<3, 3>() * moving.vertex(i) + alignment.topRightCorner<3, 1>();
		out.fromItsPlace = std::max(out.fromItsPlace, (p - fixed.vertex(i)).norm());
		out.offTheSurface = std::max(out.offTheSurface, std::sqrt(triangles.squaredDistance(p, hint)));
	}
	return out;
}

std::string describe(const Explore::Build& build, const Eigen::Vector3d& axis, double degrees, double scale)
{
	std::ostringstream text;
	text << build.text() << ", turned " << degrees << " degrees about (" << axis.transpose() << "), scaled " << scale;
	return text.str();
}

// A moved copy registered onto its fixed mesh in full (alignment and the demons' field): the
// similarity that best carries its vertices from before to after, and how far each lands off it.
struct Carried
{
	Eigen::Matrix4d fitted = Eigen::Matrix4d::Identity();
	Eigen::VectorXd left = Eigen::VectorXd::Constant(1, std::numeric_limits<double>::infinity());
};

Carried registeredInFull(const Mesh& fixed, Mesh& moving, double spacing, double cutoff)
{
	Carried out;
	Eigen::Matrix3Xd before(3, moving.numberOfVertices());
	for (int i = 0; i < moving.numberOfVertices(); ++i)
		before.col(i) = moving.vertex(i);
	VolumeBasedMeshRegistrationAlgorithm registration;
	registration.p_spacing = spacing;
	registration.p_distCutoff = cutoff;
	registration.p_diffeomorphic = true;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(fixed);
	registration.setMoving(moving);
	const int initialized = registration.initialize();
	EXPECT_EQ(initialized, 0);
	if (initialized != 0)
		return out;  // left at infinity: the checks on it fail
	registration.compute();
	EXPECT_EQ(registration.status(), 0);
	Eigen::Matrix3Xd after(3, moving.numberOfVertices());
	for (int i = 0; i < moving.numberOfVertices(); ++i)
		after.col(i) = moving.vertex(i);
	out.fitted = Eigen::umeyama(before, after, true);
	out.left = ((out.fitted.topLeftCorner<3, 3>() * before).colwise() + Eigen::Vector3d(out.fitted.topRightCorner<3, 1>()) - after).colwise().norm();
	return out;
}

}

// Cubes of 8 to 12 mm with one dent of 1.5 to 2.5 mm, 2.5 to 5 mm wide, off the lines about which a
// cube turns onto itself, turned by 60 to 180 degrees about seeded axes, scaled and shifted: each
// comes back with every vertex on its place. A dent that size sets a cube's principal axes
// anywhere, and the turns that permute them are no turns of the cube: every start had ended with
// the faces on the other's and the dent elsewhere, a cube of 10 mm turned 151 degrees 35 degrees
// off, without a word.
TEST(ExplorerShapeAlignment, ALargeDentFixesTheTurnOfACube)
{
	using namespace ExplorerShapeAlignmentCases;
	std::mt19937 random(8401);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 5; ++c)
	{
		Explore::Build build;
		build.base = Explore::Base::Box;
		build.size = Eigen::Vector3d::Constant(c == 0 ? 10.0 : 8.0 + 4.0 * unit(random));
		build.cuts = 10;
		const Eigen::Vector3d direction = c == 0 ? Eigen::Vector3d(-0.15, 0.98, -0.16).normalized() : randomAxis(random);
		const double height = c == 0 ? 2.1 : 1.5 + unit(random);
		const double width = c == 0 ? 4.3 : 3.0 + 2.0 * unit(random);
		const double width2 = c == 0 ? 2.8 : 2.5 + 1.5 * unit(random);
		build.features = {dentAt(direction, height, width, width2)};
		const Eigen::Vector3d axis = c == 0 ? Eigen::Vector3d(0.94, -0.24, 0.25) : randomAxis(random);
		const double degrees = c == 0 ? 151.0 : 60.0 + 120.0 * unit(random);
		const double scale = c == 0 ? 1.0 : 0.8 + 0.4 * unit(random);
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		const Aligned aligned = alignMoved(build, motion(axis, degrees, scale, {-1.0, 0.3, -0.3}, Eigen::Vector3d(3, -2, 25)));
		EXPECT_LT(aligned.fromItsPlace, 0.05);
	}
}

// Near-round ellipsoids of revolution (the axis 3 to 13 % longer or shorter than the rest) with a
// shallow dent on one pole, turned by 165 to 180 degrees about a line across the axis or near one,
// scaled and shifted: each comes back with its axis on its place and the dent on its pole. Alike
// but for the dent after a half turn across the axis, with second moments too alike to show where
// the axis lies: a third of them had come back with the dent on the other pole, without a word.
TEST(ExplorerShapeAlignment, ANearRoundSurfaceOfRevolutionComesBackAlongItsAxis)
{
	using namespace ExplorerShapeAlignmentCases;
	std::mt19937 random(8402);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(3, -2, 25);
	for (int c = 0; c < 16; ++c)
	{
		Explore::Build build;
		const double radius = 12.0 + 10.0 * unit(random);
		const int along = static_cast<int>(3.0 * unit(random)) % 3;
		build.size = Eigen::Vector3d::Constant(radius);
		build.size[along] *= 1.0 + (unit(random) < 0.5 ? 1.0 : -1.0) * (0.03 + 0.1 * unit(random));
		const Eigen::Vector3d axis = (unit(random) < 0.5 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(along);
		const double width = std::max(1.5, 0.1 * build.reach());
		build.features = {dentAt(axis, 0.2 + 0.2 * unit(random), width, width)};
		// About a line across the axis (every fourth case), or near one: the axis ends about reversed.
		const Eigen::Vector3d across = randomAxis(random).cross(axis).normalized();
		const Eigen::Vector3d turnAxis = (across + (c % 4 == 0 ? 0.0 : 0.35 * unit(random)) * axis).normalized();
		const double degrees = c % 4 == 0 ? 180.0 : 165.0 + 15.0 * unit(random);
		const double scale = 0.6 + 1.4 * unit(random);
		SCOPED_TRACE(describe(build, turnAxis, degrees, scale));
		const Aligned aligned = alignMoved(build, motion(turnAxis, degrees, scale, {-1.0, 0.3, -0.3}, centre));
		// The turn about the axis is open; the rest of the motion is undone.
		const Eigen::Matrix3d linear = aligned.undone.topLeftCorner<3, 3>();
		const Eigen::Vector3d centreLands = linear * centre + aligned.undone.topRightCorner<3, 1>();
		EXPECT_LT((centreLands - centre).norm(), 0.05);
		EXPECT_NEAR(std::cbrt(linear.determinant()), 1.0, 2e-3);
		EXPECT_GT((linear * axis).normalized().dot(axis), std::cos(M_PI / 180.0));
		EXPECT_LT(aligned.offTheSurface, 0.1);
	}
}

namespace ExplorerShapeAlignmentCases {

// Whether a turn by `degrees` about `axis` leaves a box whose y and z sides are alike (`square`:
// equal) 10 degrees nearer its own pose than any other it matches itself in: the half turns about
// its axes and, for a square one, the quarter turns about x and the half turns about the diagonals
// across x.
bool nearerItsOwnPose(const Eigen::Vector3d& axis, double degrees, bool square)
{
	const Eigen::Matrix3d r = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	std::vector<Eigen::Matrix3d> turns;
	for (const Eigen::Vector3d& about : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1)})
		turns.push_back(Eigen::AngleAxisd(M_PI, about).toRotationMatrix());
	if (square)
	{
		for (const Eigen::Vector3d& about : {Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(0, 1, -1)})
			turns.push_back(Eigen::AngleAxisd(M_PI, about.normalized()).toRotationMatrix());
		for (const double quarter : {0.5 * M_PI, -0.5 * M_PI})
			turns.push_back(Eigen::AngleAxisd(quarter, Eigen::Vector3d::UnitX()).toRotationMatrix());
	}
	const double own = Eigen::AngleAxisd(r).angle() * 180.0 / M_PI;
	for (const Eigen::Matrix3d& t : turns)
		if (!(Eigen::AngleAxisd(Eigen::Matrix3d(r * t)).angle() * 180.0 / M_PI > own + 10.0))
			return false;
	return true;
}

}

// Thin plates, a hair from square or square (half sides t x w x w (1 - e), t 0.3 to 0.8 mm, w 12 to
// 18 mm, e 0.1 to 0.6 %), meshed as the explorer meshes boxes, turned by 20 to 160 degrees about seeded
// axes, nearer their own pose than the poses they match themselves in, scaled and shifted: each
// comes back to its own pose. The plate's wide moments are alike, and the axes in their plane the
// moments give lie off the plate's own, by what the sampling of its thin rim leaves: its half
// turns across its normal were never tried, and a plate of 0.5 x 15.1 x 15.1 mm turned 55 degrees
// came back turned 164 degrees, a half turn across its normal away, named as the nearest pose.
TEST(ExplorerShapeAlignment, ThinPlatesNearlySquareComeBackToTheirOwnPose)
{
	using namespace ExplorerShapeAlignmentCases;
	std::mt19937 random(8403);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 4; ++c)
	{
		Explore::Build build;
		build.base = Explore::Base::Box;
		build.name = "plate";
		const bool square = c == 3;
		const double w = c == 0 ? 15.1 : 12.0 + 6.0 * unit(random);
		build.size = Eigen::Vector3d(c == 0 ? 0.5 : 0.3 + 0.5 * unit(random), w, square ? w : (c == 0 ? 0.997 : 0.999 - 0.005 * unit(random)) * w);
		Eigen::Vector3d axis = Eigen::Vector3d(-0.91, 0.3, 0.3).normalized();
		double degrees = 55.0;
		while (c > 0 && (axis = randomAxis(random), degrees = 20.0 + 140.0 * unit(random), !nearerItsOwnPose(axis, degrees, square)))
			;
		const double scale = c == 0 ? 1.0 : 0.8 + 0.4 * unit(random);
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		const Aligned aligned = alignMoved(build, motion(axis, degrees, scale, {-1.0, 0.3, -0.3}, Eigen::Vector3d(3, -2, 25)));
		EXPECT_LT(aligned.fromItsPlace, 0.05);
	}
}

// A box and a flat ellipsoid of revolution with one dent (on the ellipsoid oval and near the rim,
// where a half turn about the line across the axis through it carries all else onto itself), as
// the explorer drew them, and boxes of 8 to 16 mm a side with a dent of 1.2 to 2.5 mm, turned by 40
// to 180 degrees about seeded axes, scaled and shifted: each comes back with every vertex on its
// place. The first two had been kept a half turn of the base away, the dent out of its place,
// without a word: the search measured the pose that puts the dent in place where the turn between
// the two left it, short of its fit, and took it for the worse, or, after a few steps on a fifth of
// the samples, left it further from its fit than the twin and never aligned it to the end.
TEST(ExplorerShapeAlignment, ADentFixesTheTurnOfABoxOrAFlatRoundShape)
{
	using namespace ExplorerShapeAlignmentCases;
	const auto run = [](const Explore::Build& build, const Eigen::Vector3d& axis, double degrees, double scale, const Eigen::Vector3d& shift) {
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		const Aligned aligned = alignMoved(build, motion(axis, degrees, scale, shift, Eigen::Vector3d(3, -2, 25)));
		EXPECT_LT(aligned.fromItsPlace, 0.05);
	};
	for (const auto& [seed, index] : {std::pair<std::uint64_t, std::uint64_t>{29989, 734}, {11213, 964}})
	{
		const Explore::Case c = Explore::makeCase(seed, index);
		const Explore::Motion& m = c.motions.at(0);
		run(c.build, m.axis, m.degrees, m.scale, m.shift);
	}
	std::mt19937 random(8404);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 2; ++c)
	{
		Explore::Build build;
		build.base = Explore::Base::Box;
		build.size = Eigen::Vector3d(8.0 + 8.0 * unit(random), 8.0 + 8.0 * unit(random), 8.0 + 8.0 * unit(random));
		build.cuts = 10;
		const double height = 1.2 + 1.3 * unit(random);
		const Eigen::Vector3d direction = randomAxis(random);
		const double width = 2.0 + 2.0 * unit(random);
		build.features = {dentAt(direction, height, width, width)};
		run(build, randomAxis(random), 40.0 + 140.0 * unit(random), 0.6 + 0.8 * unit(random), {-1.0, 0.3, -0.3});
	}
}

// Long ellipsoids of revolution (half axes r, r and 2.5 r to 3.5 r, r of 6 to 12 mm; the first the
// explorer's 9.2 x 28.8 mm, turned 60 degrees and scaled 1.62), meshed as the explorer meshes them,
// turned by 30 to 150 degrees about seeded axes, scaled by 0.6 to 1.7 and shifted, then registered
// through the demons at the spacing the plug-in gives them (a hundredth of their length): each
// lands on the fixed surface with its tessellation turned about the axis, which the surfaces leave
// open, and the demons' field has nothing to take up there but the difference of the two
// tessellations, across the surface. A similarity fitted from the vertices before to after leaves
// them within a ten-thousandth of the length on average and undoes the motion's scale to two
// ten-thousandths. Moved by the whole field, the first one's vertices slid along its flanks
// towards the middle by 0.046 mm on average, which drew it in by 0.2 %.
TEST(ExplorerShapeAlignment, LongEllipsoidsAreNotSlidAlongTheirSurfaceByTheDemons)
{
	using namespace ExplorerShapeAlignmentCases;
	std::mt19937 random(8405);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(3, -2, 25);
	for (int c = 0; c < 3; ++c)
	{
		Explore::Build build;
		build.base = Explore::Base::Ellipsoid;
		const double radius = c == 0 ? 9.2 : 6.0 + 6.0 * unit(random);
		build.size = Eigen::Vector3d(radius, radius, c == 0 ? 28.8 : (2.5 + unit(random)) * radius);
		const Eigen::Vector3d axis = c == 0 ? Eigen::Vector3d(-0.92, -0.35, 0.18).normalized() : randomAxis(random);
		const double degrees = c == 0 ? 60.0 : 30.0 + 120.0 * unit(random);
		const double scale = c == 0 ? 1.62 : 0.6 + 1.1 * unit(random);
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
		place.topRightCorner<3, 1>() = centre;
		const Explore::SurfaceOfBuild surface = Explore::surfaceOf(build);
		const Mesh fixed = meshOf(surface, place);
		Mesh moving = meshOf(surface, motion(axis, degrees, scale, {-1.0, 0.3, -0.3}, centre) * place);
		const double length = 2.0 * build.size.z();
		const Carried carried = registeredInFull(fixed, moving, length / 100.0, length / 10.0);
		EXPECT_LT(carried.left.mean(), 1e-4 * length);
		EXPECT_NEAR(std::cbrt(carried.fitted.topLeftCorner<3, 3>().determinant()) * scale, 1.0, 2e-4);
	}
}

// Cubes of 6 to 10 mm with an oval dent in the middle of a face (a shape that matches itself after
// a half turn about the dent's axis alone), placed at seeded centres, turned by 60 to 170 degrees
// about seeded axes, scaled by 0.6 to 1.7 and shifted: the alignment knows the half turn, keeps
// the pose turned least and names the other. The cube's moments are nearly alike, and the axes
// they give lie a few degrees off the dent's wherever rounding tips them; the half turn about such
// an axis lands too far off the surface to be aligned onto it, and the explorer's cube of 7.5 mm,
// turned 124 degrees, had kept the twin pose turned 164 degrees without naming it.
TEST(ExplorerShapeAlignment, TheHalfTurnOfADentedCubeIsFoundThoughItsMomentsAreAlike)
{
	using namespace ExplorerShapeAlignmentCases;
	const Explore::Case named = Explore::makeCase(10453, 414);
	std::mt19937 random(8406);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int c = 0; c < 4; ++c)
	{
		Explore::Build build;
		build.base = Explore::Base::Box;
		build.size = Eigen::Vector3d::Constant(6.0 + 4.0 * unit(random));
		build.cuts = named.build.cuts;
		const double width = 3.0 + unit(random);
		build.features = {dentAt(Eigen::Vector3d::UnitZ(), 1.0 + 0.4 * unit(random), width, 0.6 * width)};
		const Eigen::Vector3d centre(40.0 * unit(random) - 20.0, 40.0 * unit(random) - 20.0, 40.0 * unit(random) - 20.0);
		const Eigen::Vector3d axis = randomAxis(random);
		const double degrees = 60.0 + 110.0 * unit(random);
		const double scale = 0.6 + 1.1 * unit(random);
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
		place.topRightCorner<3, 1>() = centre;
		const Explore::SurfaceOfBuild surface = Explore::surfaceOf(build);
		const Mesh fixed = meshOf(surface, place);
		const Eigen::Matrix4d moved = motion(axis, degrees, scale, {-1.0, 0.3, -0.3}, centre);
		Mesh moving = meshOf(surface, moved * place);
		VolumeBasedMeshRegistrationAlgorithm registration;
		registration.p_spacing = build.reach() / 20.0;
		registration.p_distCutoff = build.reach() / 2.0;
		registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
		registration.setFixed(fixed);
		registration.setMoving(moving);
		ASSERT_EQ(registration.initialize(), 0);
		const auto poses = registration.equallyFittingPoses();
		ASSERT_TRUE(poses.has_value());
		// The pose turned least of the motion's undoing and its twin is kept.
		const Eigen::Matrix3d undo = (moved.topLeftCorner<3, 3>() / scale).transpose();
		const Eigen::Matrix3d twin = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix() * undo;
		const double least = std::min(Eigen::AngleAxisd(undo).angle(), Eigen::AngleAxisd(twin).angle()) * 180.0 / M_PI;
		EXPECT_NEAR(poses->keptDegrees, least, 0.05);
		EXPECT_LE(poses->keptDegrees, poses->otherDegrees + 1e-9);
	}
}

// Copies laid onto their fixed shape to rounding by the alignment come back as a similarity: the
// demons, which see the two meshes rasterised a voxel centre apart (and, where the pose kept is
// turned about an open axis, the copy's triangles across the fixed mesh's), are not left to move
// the vertices. Prisms and boxes of their corners alone, turned by up to 180 degrees (the
// explorer's square prism among them), and balls with a small round knob, one turned about the
// knob's axis, which is open and kept least, drawn from a seed and scaled and shifted: the fit from
// each copy's vertices before to after the registration leaves none of them a millionth of the
// shape's reach off. The ball's knob had come back with a vertex 0.0009 of its reach off, and the
// explorer's ball of 8.9 mm with a knob of 0.3 mm with one 0.11 mm off.
TEST(ExplorerShapeAlignment, CopiesLaidOnByTheAlignmentComeBackAsASimilarity)
{
	using namespace ExplorerShapeAlignmentCases;
	std::mt19937 random(8423);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d centre(3, -2, 25);
	for (int c = 0; c < 4; ++c)
	{
		Explore::Build build;
		if (c % 3 == 2)
		{
			build.base = Explore::Base::Sphere;
			build.size = Eigen::Vector3d::Constant(6.0 + 4.0 * unit(random));
			Explore::Feature knob;
			knob.kind = Explore::Feature::Knob;
			knob.direction = randomAxis(random);
			knob.height = 0.2 + 0.2 * unit(random);
			knob.width = knob.width2 = 1.5;
			knob.across = knob.direction.unitOrthogonal();
			build.features = {knob};
		}
		else
		{
			build.base = c % 3 == 0 ? Explore::Base::Prism : Explore::Base::Box;
			build.sides = 4 + c;
			const double across = 5.0 + 8.0 * unit(random);
			build.size = Eigen::Vector3d(across, c % 3 == 0 ? across : across * (0.6 + 0.4 * unit(random)), across * (0.5 + 0.5 * unit(random)));
			build.cuts = 1;
		}
		// The explorer's square prism first.
		if (c == 0)
			build.size = Eigen::Vector3d(6.2, 6.2, 5.1);
		const Eigen::Vector3d axis = c == 0 ? Eigen::Vector3d(0.19, 0.15, -0.97) : c == 2 ? build.features[0].direction : randomAxis(random);
		const double degrees = c == 0 ? 125.0 : 180.0 * unit(random);
		const double scale = c == 0 ? 1.0 : 0.6 + 1.0 * unit(random);
		SCOPED_TRACE(describe(build, axis, degrees, scale));
		Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
		place.topRightCorner<3, 1>() = centre;
		const Explore::SurfaceOfBuild surface = Explore::surfaceOf(build);
		const Mesh fixed = meshOf(surface, place);
		Mesh moving = meshOf(surface, motion(axis, degrees, scale, {1.0, -0.4, 0.7}, centre) * place);
		// As the plug-in sets them: a hundredth of the extent, and ten voxels.
		const Carried carried = registeredInFull(fixed, moving, build.reach() / 50.0, build.reach() / 5.0);
		EXPECT_LT(carried.left.maxCoeff(), 1e-6 * build.reach());
		EXPECT_NEAR(std::cbrt(carried.fitted.topLeftCorner<3, 3>().determinant()) * scale, 1.0, 1e-5);
	}
}
