// What the per-structure registrations say they leave open of a structure's own turn.
#include "registration/DeformableMesh.h"
#include "registration/ImageRegistration.h"
#include "registration/PointsAndPlanes.h"

#include "RegistrationTestSupport.h"
#include "../support/AlignmentShapes.h"
#include "../support/Icosphere.h"
#include "../support/LabelImages.h"
#include "../support/TestMeshes.h"

#include "collections/GenericAnatomicalStructure.h"
#include "model/OpenTurns.h"

#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using namespace Talvenor;

namespace {

using Open = AnatomyPluginUtils::OpenRotation;

// The mesh with every vertex moved by the frame.
std::unique_ptr<Mesh> moved(const Mesh& mesh, const Eigen::Matrix4d& frame)
{
	auto copy = std::make_unique<Mesh>(mesh);
	copy->beginUpdate();
	for (int i = 0; i < copy->numberOfVertices(); ++i)
		copy->setVertex(i, frame.topLeftCorner<3, 3>() * copy->vertex(i) + frame.topRightCorner<3, 1>());
	copy->endUpdate();
	return copy;
}

// A frame turned up to 3 degrees about a seeded axis and shifted up to 30 mm each way.
Eigen::Matrix4d seededFrame(std::mt19937& random, std::uniform_real_distribution<double>& unit)
{
	Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
	frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
	frame.topRightCorner<3, 1>() = 30.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
	return frame;
}

// A turn of `degrees` about a seeded axis through `centre`, then a shift of up to 8 mm each way.
Eigen::Matrix4d seededTurnAbout(const Eigen::Vector3d& centre, double degrees, std::mt19937& random, std::uniform_real_distribution<double>& unit)
{
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, randomDirection(random)).toRotationMatrix();
	motion.topRightCorner<3, 1>() = centre - motion.topLeftCorner<3, 3>() * centre + 8.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
	return motion;
}

// `fixed` holds `label` under "label", `moving` the same voxels moved by `motion`.
void holdLabelAndMovedCopy(GenericAnatomicalStructure& fixed, GenericAnatomicalStructure& moving, const std::shared_ptr<SharedImage>& label, const Eigen::Matrix4d& motion)
{
	fixed.images()["label"] = std::make_unique<SharedImageSet>(label);
	auto movedLabel = std::make_shared<SharedImage>(label->sharedMem());
	movedLabel->setMatrixToWorld(motion * label->matrixToWorld());
	moving.images()["label"] = std::make_unique<SharedImageSet>(movedLabel);
}

// The rigid placement that undoes `motion`.
ScaledIso3 undoing(const Eigen::Matrix4d& motion)
{
	const Eigen::Matrix4d back = motion.inverse();
	return ScaledIso3(Eigen::Vector3d::Zero(), back.topLeftCorner<3, 3>(), back.topRightCorner<3, 1>(), 1.0);
}

// Aligns `moving` onto `fixed` (two meshes of spheres of `radius` with their features) from their
// centroids; the alignment's status.
int alignSpheres(VolumeBasedMeshRegistrationAlgorithm& registration, double radius, const Mesh& fixed, Mesh& moving)
{
	registration.p_spacing = radius / 10.0;
	registration.p_distCutoff = radius;
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(fixed);
	registration.setMoving(moving);
	return registration.initialize();
}

}

// Surfaces of seeded shapes, sizes, tessellations and placements, the moving one the fixed one
// turned and shifted: a sphere leaves its whole turn open, an ellipsoid of revolution the turn
// about its axis (named where the fixed one has it), and ellipsoids of three different axes and the
// lopsided one nothing. Every registered surface must leave a turn open for the structure to.
TEST(OpenTurn, DeformableMeshSaysWhatTheSurfacesLeaveOpen)
{
	std::mt19937 random(7301);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto placement = [&] {
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		frame.topRightCorner<3, 1>() = 40.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
		return frame;
	};
	enum Shape { UvSphere, IcoSphere, Revolution, ThreeAxes, Lopsided };
	const AnatomicalStructureRegistrations::DeformableMesh method;
	for (int trial = 0; trial < 60; ++trial)
	{
		const Shape shape = Shape(trial % 5);
		const Eigen::Matrix4d frame = placement();
		const double size = 4.0 + 20.0 * (0.5 + 0.5 * unit(random));
		std::unique_ptr<Mesh> surface;
		Eigen::Vector3d axis = Eigen::Vector3d::Zero();
		switch (shape)
		{
		case UvSphere:
			surface = moved(*TestSupport::sphere(Eigen::Vector3d::Zero(), size, 12 + int(random() % 13), 20 + int(random() % 29)), frame);
			break;
		case IcoSphere: surface = TestSupport::ellipsoid(Eigen::Vector3d::Constant(size), frame, 3 + int(random() % 2)); break;
		case Revolution:
		{
			// Longer or flatter along x by a fifth to a half.
			const double along = size * (random() % 2 ? 1.2 + 0.3 * (1 + unit(random)) : 0.8 - 0.15 * (1 + unit(random)));
			surface = TestSupport::ellipsoid(Eigen::Vector3d(along, size, size), frame, 3 + int(random() % 2));
			axis = frame.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX();
			break;
		}
		case ThreeAxes: surface = TestSupport::ellipsoid(Eigen::Vector3d(size, 0.8 * size, 0.62 * size), frame, 3); break;
		case Lopsided:
		{
			Eigen::Matrix4d scaled = frame;
			scaled.topLeftCorner<3, 3>() *= size / 20.0;
			surface = TestSupport::lopsidedEllipsoid(scaled);
			break;
		}
		}
		const Eigen::Matrix4d motion = placement();
		GenericAnatomicalStructure fixed("S"), moving("S");
		moving.meshes()["body"] = moved(*surface, motion);
		fixed.meshes()["body"] = std::move(surface);
		// The result takes the moving surface back onto the fixed one.
		const Eigen::Matrix4d back = motion.inverse();
		AnatomicalStructureDeformation result(ScaledIso3(Eigen::Vector3d::Zero(), back.topLeftCorner<3, 3>(), back.topRightCorner<3, 1>(), 1.0));
		result.meshDeformations.insert_or_assign("body", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));

		std::ostringstream trace;
		trace << "trial " << trial << ", shape " << int(shape) << ", size " << size;
		SCOPED_TRACE(trace.str());
		const Open open = method.openTurn(fixed, moving, result);
		switch (shape)
		{
		case UvSphere:
		case IcoSphere: EXPECT_EQ(open.kind, Open::Kind::Whole); break;
		case Revolution:
			ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
			EXPECT_LT(open.axis.cross(axis).norm(), 1e-3);
			break;
		case ThreeAxes:
		case Lopsided: EXPECT_EQ(open.kind, Open::Kind::None); break;
		}

		// A second surface that fixes the turn fixes the structure's.
		GenericAnatomicalStructure fixedBoth("S"), movingBoth("S");
		fixedBoth.meshes()["body"] = std::make_unique<Mesh>(*fixed.meshes()["body"].value());
		movingBoth.meshes()["body"] = std::make_unique<Mesh>(*moving.meshes()["body"].value());
		const auto lopsided = TestSupport::lopsidedEllipsoid(frame);
		movingBoth.meshes()["other"] = moved(*lopsided, motion);
		fixedBoth.meshes()["other"] = std::make_unique<Mesh>(*lopsided);
		result.meshDeformations.insert_or_assign("other", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
		EXPECT_EQ(method.openTurn(fixedBoth, movingBoth, result).kind, Open::Kind::None);
	}
}

// Surfaces round about an axis each find it only as nearly as their triangles and samples allow,
// and a registration lays one onto the other only as nearly as their surfaces tell: where a small
// feature or a near-round body fixes the tilt of the axis but weakly, the fixed surface's axis and
// the moving one's, where the result takes it, lie a few tenths of a degree apart. Those are one
// axis: the structure leaves the turn about it open, not every turn (which lets the collection's
// common part take any turn for it, however far the structure was turned). Seeded ellipsoids of
// revolution, placements, motions and tilts; a tilt of 5 degrees is no longer one axis.
TEST(OpenTurn, AxesATiltApartThatTheSurfacesCannotTellAreOne)
{
	std::mt19937 random(8117);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto uniform = [&](double low, double high) { return low + 0.5 * (1.0 + unit(random)) * (high - low); };
	const auto placement = [&] {
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(uniform(0.0, M_PI), randomDirection(random)).toRotationMatrix();
		frame.topRightCorner<3, 1>() = 30.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
		return frame;
	};
	const AnatomicalStructureRegistrations::DeformableMesh method;
	for (int trial = 0; trial < 24; ++trial)
	{
		const double size = uniform(6.0, 16.0);
		// Near round: longer or flatter along x by a twentieth to a tenth.
		const double along = size * (trial % 2 ? uniform(1.05, 1.1) : uniform(0.9, 0.95));
		const Eigen::Matrix4d pose = placement(), motion = placement();
		const int subdivisions = 3 + trial % 2;
		GenericAnatomicalStructure fixed("S"), moving("S");
		fixed.meshes()["body"] = TestSupport::ellipsoid(Eigen::Vector3d(along, size, size), pose, subdivisions);
		moving.meshes()["body"] = TestSupport::ellipsoid(Eigen::Vector3d(along, size, size), motion * pose, subdivisions);
		const Eigen::Vector3d axis = pose.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX();
		const double degrees = uniform(0.1, 0.3);
		const auto tiltedBy = [&](double angle) {
			// The result takes the moving surface back onto the fixed one, but for a tilt of its axis.
			const Eigen::Matrix4d back = motion.inverse();
			const Eigen::Matrix3d tilt = Eigen::AngleAxisd(angle * M_PI / 180.0, axis.unitOrthogonal()).toRotationMatrix();
			AnatomicalStructureDeformation result(ScaledIso3(Eigen::Vector3d::Zero(), tilt * back.topLeftCorner<3, 3>(), back.topRightCorner<3, 1>(), 1.0));
			result.meshDeformations.insert_or_assign("body", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
			return result;
		};

		std::ostringstream trace;
		trace << "trial " << trial << ", size " << size << ", along " << along << ", tilt " << degrees << " degrees";
		SCOPED_TRACE(trace.str());
		const Open open = method.openTurn(fixed, moving, tiltedBy(degrees));
		ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
		EXPECT_LT(open.axis.cross(axis).norm(), std::sin(degrees * M_PI / 180.0));
		EXPECT_TRUE(open.flips);
		EXPECT_EQ(method.openTurn(fixed, moving, tiltedBy(5.0)).kind, Open::Kind::Whole);
	}
}

// A sphere registered onto a lopsided ellipsoid leaves the turn as open as a sphere onto a sphere.
TEST(OpenTurn, EitherSurfaceLeavingATurnOpenLeavesItOpen)
{
	const AnatomicalStructureRegistrations::DeformableMesh method;
	GenericAnatomicalStructure fixed("S"), moving("S");
	fixed.meshes()["body"] = TestSupport::lopsidedEllipsoid(Eigen::Matrix4d::Identity());
	moving.meshes()["body"] = TestSupport::ellipsoid(Eigen::Vector3d::Constant(15), Eigen::Matrix4d::Identity(), 3);
	AnatomicalStructureDeformation result{ScaledIso3()};
	result.meshDeformations.insert_or_assign("body", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
	EXPECT_EQ(method.openTurn(fixed, moving, result).kind, Open::Kind::Whole);
	EXPECT_EQ(method.openTurn(moving, fixed, result).kind, Open::Kind::Whole);
	// A result without a registered surface leaves nothing open.
	EXPECT_EQ(method.openTurn(fixed, moving, AnatomicalStructureDeformation{ScaledIso3()}).kind, Open::Kind::None);
}

// Keypoints leave open what they do not span: one keypoint everything, keypoints on a line the
// turn about it (where the fixed ones lie), three around nothing; planes in RotationWithPlanes
// turn the structure instead: one plane (or parallel ones) leaves the turn about its normal open,
// two that cross nothing; OnlyTranslation turns nothing and so leaves everything open.
TEST(OpenTurn, PointsAndPlanesSaysWhatItsKeypointsAndPlanesLeaveOpen)
{
	using AnatomicalStructureRegistrations::PointsAndPlanes;
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
	const Eigen::Vector3d shift(4, -3, 9);
	const Eigen::Vector3d line = Eigen::Vector3d(1, 1, 3).normalized();
	struct Case
	{
		const char* name;
		PointsAndPlanes::Mode mode;
		std::vector<Eigen::Vector3d> keypoints;
		std::vector<Eigen::Vector4d> planes;
		Open::Kind kind;
		// The open axis where the fixed structure lies.
		Eigen::Vector3d axis = Eigen::Vector3d::Zero();
	};
	const std::vector<Eigen::Vector3d> one = {{1, 2, 3}}, onALine = {{0, 0, 0}, 10 * line, -7 * line}, around = {{0, 0, 0}, {10, 0, 0}, {0, 8, 2}};
	const Eigen::Vector4d floor(0, 0, 1, -2), wall(1, 0, 0, 5), parallelFloor(0, 0, 2, 6);
	const Case cases[] = {
		{"one keypoint", PointsAndPlanes::RotationWithoutPlanes, one, {}, Open::Kind::Whole},
		{"keypoints on a line", PointsAndPlanes::RotationWithoutPlanes, onALine, {}, Open::Kind::AboutAxis, line},
		{"keypoints around", PointsAndPlanes::RotationWithoutPlanes, around, {}, Open::Kind::None},
		{"keypoints around, only translation", PointsAndPlanes::OnlyTranslation, around, {}, Open::Kind::Whole},
		{"keypoints on a line without planes", PointsAndPlanes::RotationWithPlanes, onALine, {}, Open::Kind::AboutAxis, line},
		{"keypoints around, one plane", PointsAndPlanes::RotationWithPlanes, around, {floor}, Open::Kind::AboutAxis, Eigen::Vector3d::UnitZ()},
		{"one keypoint, parallel planes", PointsAndPlanes::RotationWithPlanes, one, {floor, parallelFloor}, Open::Kind::AboutAxis, Eigen::Vector3d::UnitZ()},
		{"one keypoint, two planes that cross", PointsAndPlanes::RotationWithPlanes, one, {floor, wall}, Open::Kind::None},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GenericAnatomicalStructure fixed("S"), moving("S");
		for (std::size_t i = 0; i < c.keypoints.size(); ++i)
		{
			fixed.keypoints()["k" + std::to_string(i)] = c.keypoints[i];
			moving.keypoints()["k" + std::to_string(i)] = Eigen::Vector3d(turn * c.keypoints[i] + shift);
		}
		for (std::size_t i = 0; i < c.planes.size(); ++i)
		{
			const Eigen::Vector3d n = turn * c.planes[i].head<3>();
			Eigen::Vector4d p;
			p << n, c.planes[i][3] - n.dot(shift);
			fixed.planes()["p" + std::to_string(i)] = c.planes[i];
			moving.planes()["p" + std::to_string(i)] = p;
		}
		const PointsAndPlanes method(c.mode);
		const std::optional<AnatomicalStructureDeformation> result = method.computeRegistration(fixed, moving, false, nullptr);
		ASSERT_TRUE(result);
		const Open open = method.openTurn(fixed, moving, *result);
		EXPECT_EQ(open.kind, c.kind);
		if (c.kind == Open::Kind::AboutAxis)
		{
			EXPECT_LT(open.axis.cross(c.axis).norm(), 1e-6);
		}
	}
}

// Label images of seeded sizes, placements and voxel counts, the moving one the fixed one placed
// elsewhere: a ball leaves the whole turn open, an ellipsoid of revolution the turn about its
// axis, an ellipsoid of three different axes and the lopsided label (an ellipsoid with a ball
// beside it) nothing.
TEST(OpenTurn, RigidImagesSaysWhatTheLabelsLeaveOpen)
{
	std::mt19937 random(4711);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	enum Shape { Ball, Revolution, ThreeAxes, Lopsided };
	const AnatomicalStructureRegistrations::ImageRegistration method;
	for (int trial = 0; trial < 16; ++trial)
	{
		const Shape shape = Shape(trial % 4);
		const int n = 24 + int(random() % 17);
		const double r = 0.3 * n * (0.8 + 0.2 * unit(random));
		const Eigen::Vector3d axes = shape == Ball ? Eigen::Vector3d::Constant(r)
			: shape == Revolution ? Eigen::Vector3d(r, 0.7 * r, 0.7 * r)
								   : Eigen::Vector3d(r, 0.8 * r, 0.62 * r);
		auto label = TestSupport::labelCube(n, 1.0, [&](const Eigen::Vector3d& p) {
			if (shape == Lopsided)
				return p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - 0.01 * n * Eigen::Vector3d(20, 15, 10)).norm() <= 0.12 * n;
			return p.cwiseQuotient(axes).squaredNorm() <= 1.0;
		});
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * unit(random), Eigen::Vector3d(unit(random), unit(random), 1.0).normalized()).toRotationMatrix();
		frame.topRightCorner<3, 1>() = 30.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
		label->setMatrixToWorld(frame);
		GenericAnatomicalStructure fixed("S"), moving("S");
		fixed.images()["label"] = std::make_unique<SharedImageSet>(label);
		auto movedLabel = std::make_shared<SharedImage>(label->sharedMem());
		const Eigen::Matrix4d motion = TestSupport::turn(Eigen::Vector3d(1, -2, 0.5), 40.0 * unit(random), Eigen::Vector3d(5, 5, 5), {3, -1, 2});
		movedLabel->setMatrixToWorld(motion * frame);
		moving.images()["label"] = std::make_unique<SharedImageSet>(movedLabel);
		const Eigen::Matrix4d back = motion.inverse();
		const AnatomicalStructureDeformation result(ScaledIso3(Eigen::Vector3d::Zero(), back.topLeftCorner<3, 3>(), back.topRightCorner<3, 1>(), 1.0));

		SCOPED_TRACE("trial " + std::to_string(trial) + ", shape " + std::to_string(int(shape)) + ", " + std::to_string(n) + " voxels a side");
		const Open open = method.openTurn(fixed, moving, result);
		switch (shape)
		{
		case Ball: EXPECT_EQ(open.kind, Open::Kind::Whole); break;
		case Revolution:
			ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
			EXPECT_LT(open.axis.cross(frame.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX()).norm(), 1e-2);
			break;
		case ThreeAxes:
		case Lopsided: EXPECT_EQ(open.kind, Open::Kind::None); break;
		}
	}
}

// Labels of pyramids of 5 to 8 sides, about 11 voxels across, drawn turned inside their lattice:
// their content's judgement takes the turn about the axis for open, the sides standing off a
// circle by less than a voxel. The moving label is the same one placed elsewhere, and the
// registration that brings it back voxel for voxel (its result the motion undone) has measured
// the turn: nothing is open. A result turned about the axis from there, which the content fits
// less well, leaves the judgement as it was. Seeded sides, sizes, lattices and motions.
TEST(OpenTurn, RigidImagesLeaveNothingOpenThatTheRegistrationMeasured)
{
	std::mt19937 random(8181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const AnatomicalStructureRegistrations::ImageRegistration method;
	int judgedOpen = 0;
	for (int trial = 0; trial < 8; ++trial)
	{
		const int sides = 5 + trial % 4;
		const double spacing = 0.75, radius = 4.0 * (1.0 + 0.1 * unit(random)), height = 11.0 * (1.0 + 0.1 * unit(random));
		const Eigen::Matrix3d drawn = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		// Inside the pyramid: below the apex, above the base, and within each side's plane, the
		// polygon shrinking towards the apex.
		auto label = TestSupport::labelCube(20, spacing, [&](const Eigen::Vector3d& voxel) {
			const Eigen::Vector3d p = drawn.transpose() * voxel;
			const double up = (p.z() + 0.5 * height) / height;
			if (up < 0.0 || up > 1.0)
				return false;
			for (int k = 0; k < sides; ++k)
			{
				const double angle = 2.0 * M_PI * (k + 0.5) / sides;
				if (p.x() * std::cos(angle) + p.y() * std::sin(angle) > radius * std::cos(M_PI / sides) * (1.0 - up))
					return false;
			}
			return true;
		});
		SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(sides) + " sides");
		const Open content = AnatomyPluginUtils::openTurnOfImage(*label);
		if (content.kind != Open::Kind::AboutAxis)
			continue;
		++judgedOpen;
		GenericAnatomicalStructure fixed("S"), moving("S");
		const Eigen::Matrix4d motion = TestSupport::turn(randomDirection(random), 20.0 + 140.0 * (0.5 + 0.5 * unit(random)), Eigen::Vector3d::Zero(), {3, -1, 2});
		holdLabelAndMovedCopy(fixed, moving, label, motion);
		const ScaledIso3 exact = undoing(motion);
		EXPECT_EQ(method.openTurn(fixed, moving, AnatomicalStructureDeformation(exact)).kind, Open::Kind::None);
		const ScaledIso3 turned(Eigen::Vector3d::Zero(), Eigen::AngleAxisd(0.2, content.axis).toRotationMatrix(), Eigen::Vector3d::Zero(), 1.0);
		EXPECT_EQ(method.openTurn(fixed, moving, AnatomicalStructureDeformation(turned * exact)).kind, Open::Kind::AboutAxis);
	}
	// The judgement of the content took the turn for open often enough to show it measured.
	EXPECT_GE(judgedOpen, 4);
}

// Labels drawn along an axis of their lattice, whose voxels keep the quarter turns about it: square
// rods and flat square plates of 2 to 5 voxels across, which their content's judgement may take for
// round about that axis, and ellipsoids of revolution and tori 8 to 14 voxels across, which are.
// The moving label is the same one placed elsewhere (seeded frames and motions). The registration
// that brings it back voxel for voxel measured the turn of a square section, whose corners set the
// turns about the axis apart (the quarter turns are placements that fit as well, which the
// registration names), while a round section stays open: turned, it misfits itself only by its
// voxels' steps. A result turned about the axis from there leaves either open.
TEST(OpenTurn, RigidImagesTellASquareSectionOfFewVoxelsFromARoundOne)
{
	std::mt19937 random(6607);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	enum Shape { Rod, Plate, Revolution, Torus };
	const char* names[] = {"a square rod", "a square plate", "an ellipsoid of revolution", "a torus"};
	const AnatomicalStructureRegistrations::ImageRegistration method;
	int squaresJudgedOpen = 0;
	for (int trial = 0; trial < 16; ++trial)
	{
		const Shape shape = Shape(trial % 4);
		const bool square = shape == Rod || shape == Plate;
		// Half the width across the axis, in voxels, and the half length along it.
		const double across = square ? 0.9 + 0.5 * int(random() % 4) + 0.05 * unit(random) : 4.0 + 3.0 * (0.5 + 0.5 * unit(random));
		const double along = shape == Plate ? 0.6 + 0.4 * (0.5 + 0.5 * unit(random)) : shape == Torus ? 0.45 * across : 1.6 * across + 2.0;
		const double spacing = 0.7 + 0.6 * (0.5 + 0.5 * unit(random));
		const int n = 2 * int(std::ceil(std::max(across, along))) + 7;
		auto label = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d v = p / spacing;
			const double radial = std::hypot(v.y(), v.z());
			switch (shape)
			{
			case Rod:
			case Plate: return std::abs(v.x()) <= along && std::abs(v.y()) <= across && std::abs(v.z()) <= across;
			case Revolution: return v.x() * v.x() / (along * along) + radial * radial / (across * across) <= 1.0;
			case Torus: return std::pow(radial - 0.65 * across, 2) + v.x() * v.x() <= std::pow(0.35 * across, 2);
			}
			return false;
		});
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		frame.topRightCorner<3, 1>() = 20.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
		label->setMatrixToWorld(frame);
		std::ostringstream trace;
		trace << "trial " << trial << ", " << names[shape] << ", " << 2.0 * across << " voxels across, " << 2.0 * along << " along";
		SCOPED_TRACE(trace.str());
		const Open content = AnatomyPluginUtils::openTurnOfImage(*label);
		if (!square)
		{
			ASSERT_EQ(content.kind, Open::Kind::AboutAxis);
		}
		if (content.kind != Open::Kind::AboutAxis)
			continue;
		squaresJudgedOpen += square;
		EXPECT_LT(content.axis.cross(frame.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX()).norm(), 1e-2);
		GenericAnatomicalStructure fixed("S"), moving("S");
		const Eigen::Matrix4d motion = TestSupport::turn(randomDirection(random), 20.0 + 140.0 * (0.5 + 0.5 * unit(random)), Eigen::Vector3d::Zero(), {3, -1, 2});
		holdLabelAndMovedCopy(fixed, moving, label, motion);
		const ScaledIso3 exact = undoing(motion);
		EXPECT_EQ(method.openTurn(fixed, moving, AnatomicalStructureDeformation(exact)).kind, square ? Open::Kind::None : Open::Kind::AboutAxis);
		const ScaledIso3 turned(Eigen::Vector3d::Zero(), Eigen::AngleAxisd(0.2, content.axis).toRotationMatrix(), Eigen::Vector3d::Zero(), 1.0);
		EXPECT_EQ(method.openTurn(fixed, moving, AnatomicalStructureDeformation(turned * exact)).kind, Open::Kind::AboutAxis);
	}
	// The judgement of the content took a square section for round often enough to show it measured.
	EXPECT_GE(squaresJudgedOpen, 3);
}

// Label images drawn from shapes of seeded sizes, voxel sizes, turns within the lattice and
// offsets of their centres from it: a ball leaves the whole turn open, an ellipsoid of revolution
// (longer or flatter along its axis) the turn about its axis, and the near-round ellipsoid of axes
// 10, 9.6 and 6, whose long axes differ by a third of a voxel and more, fixes its turn, as does an
// ellipsoid of three clearly different axes. A rod as thin as a long bone's label leaves the turn
// about its axis open, though its voxels' steps turned land most of a voxel off; a knob on it that
// stands out by more than two voxels fixes it. The shapes are drawn turned inside the lattice, so
// that voxelising does not keep their symmetry for them.
TEST(OpenTurn, LabelImagesLeaveOpenOnlyWhatTheirVoxelsCannotTell)
{
	std::mt19937 random(2026359);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	enum Shape { Ball, Prolate, Oblate, NearRound, ThreeAxes, Rod, RodWithKnob };
	const char* names[] = {"ball", "prolate", "oblate", "near-round", "three axes", "rod", "rod with a knob"};
	for (int trial = 0; trial < 140; ++trial)
	{
		const Shape shape = Shape(trial % 7);
		// The longest half axis, 8 to 24 voxels, and the voxels' size in mm.
		const double voxels = 8.0 + 8.0 * (1.0 + unit(random));
		const double spacing = 0.5 + 1.25 * (1.0 + unit(random));
		const double a = voxels * spacing;
		const Eigen::Vector3d axes = shape == Ball ? Eigen::Vector3d::Constant(a)
			: shape == Prolate ? Eigen::Vector3d(a, 0.6 * a, 0.6 * a)
			: shape == Oblate ? Eigen::Vector3d(0.7 * a, a, a)
			: shape == NearRound ? Eigen::Vector3d(a, 0.96 * a, 0.6 * a)
			: shape == ThreeAxes ? Eigen::Vector3d(a, 0.8 * a, 0.62 * a)
								: Eigen::Vector3d(a, 2.7 * spacing, 2.7 * spacing);
		// The rods are as thin as a long bone's label draws them, 2.7 voxels across the axis, whose
		// steps a turn about the axis moves by most of a voxel; the knob stands 2.5 voxels out.
		const Eigen::Vector3d knob(0.33 * a, 2.7 * spacing, 0.0);
		const Eigen::Matrix3d tilt = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		const Eigen::Vector3d offset = 0.5 * spacing * Eigen::Vector3d(unit(random), unit(random), unit(random));
		const int n = int(std::ceil(2.0 * voxels)) + 8;
		auto label = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = tilt.transpose() * (p - offset);
			return local.cwiseQuotient(axes).squaredNorm() <= 1.0 || (shape == RodWithKnob && (local - knob).norm() <= 2.5 * spacing);
		});
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		label->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", " << names[shape] << ", " << voxels << " voxels of " << spacing << " mm";
		SCOPED_TRACE(trace.str());
		const Open open = AnatomyPluginUtils::openTurnOfImage(*label);
		switch (shape)
		{
		case Ball: EXPECT_EQ(open.kind, Open::Kind::Whole); break;
		case Prolate:
		case Oblate:
		case Rod:
			ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
			EXPECT_LT(open.axis.cross(frame.topLeftCorner<3, 3>() * tilt * Eigen::Vector3d::UnitX()).norm(), 2e-2);
			break;
		case NearRound:
		case ThreeAxes:
		case RodWithKnob: EXPECT_EQ(open.kind, Open::Kind::None); break;
		}
	}
}

// Small features that fix the turn of round content, on labels of seeded sizes, voxel sizes and
// placements: two knobs on a ball at a seeded angle apart (the half turn that swaps them is all it
// matches itself after), a knob off the axis of an ellipsoid of revolution, and a dent off the
// axis of a flattened one, each a ball of 2 to 3 voxels' radius about a point of the surface, a few parts in a
// thousand of the surface. Each fixes the turn: a turn the label is said to leave open would be
// thrown away where the registration measured it.
TEST(OpenTurn, SmallFeaturesOnRoundLabelsFixTheirTurn)
{
	std::mt19937 random(81181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	enum Shape { BallTwoKnobs, ProlateKnob, OblateDent };
	const char* names[] = {"ball with two knobs", "ellipsoid of revolution with a knob", "flattened ellipsoid with a dent"};
	for (int trial = 0; trial < 24; ++trial)
	{
		const Shape shape = Shape(trial % 3);
		// The longest half axis, 12 to 22 voxels, and the voxels' size in mm.
		const double voxels = 17.0 + 5.0 * unit(random);
		const double spacing = 0.4 + 0.3 * (1.0 + unit(random));
		const double a = voxels * spacing;
		const Eigen::Vector3d axes = shape == BallTwoKnobs ? Eigen::Vector3d::Constant(a)
			: shape == ProlateKnob						? Eigen::Vector3d(a, 0.6 * a, 0.6 * a)
														: Eigen::Vector3d(0.6 * a, a, a);
		// Where the features sit: on the ball, two directions 40 to 140 degrees apart; on the
		// ellipsoids, 30 to 70 degrees off the axis.
		const Eigen::Vector3d first = randomDirection(random);
		const double apart = (shape == BallTwoKnobs ? 90.0 + 50.0 * unit(random) : 50.0 + 20.0 * unit(random)) * M_PI / 180.0;
		const Eigen::Vector3d from = shape == BallTwoKnobs ? first : Eigen::Vector3d(Eigen::Vector3d::UnitX());
		const Eigen::Vector3d second = Eigen::AngleAxisd(apart, from.cross(randomDirection(random)).normalized()) * from;
		const auto onSurface = [&](const Eigen::Vector3d& direction) {
			const Eigen::Vector3d d = direction.normalized();
			return Eigen::Vector3d(d / d.cwiseQuotient(axes).norm());
		};
		std::vector<Eigen::Vector3d> features;
		if (shape == BallTwoKnobs)
			features = {onSurface(first), onSurface(second)};
		else
			features = {onSurface(second)};
		const double feature = (2.5 + 0.5 * unit(random)) * spacing;
		const Eigen::Matrix3d tilt = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		const Eigen::Vector3d offset = 0.5 * spacing * Eigen::Vector3d(unit(random), unit(random), unit(random));
		const int n = int(std::ceil(2.0 * voxels)) + 12;
		auto label = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = tilt.transpose() * (p - offset);
			const bool body = local.cwiseQuotient(axes).squaredNorm() <= 1.0;
			const bool near = std::any_of(features.begin(), features.end(), [&](const Eigen::Vector3d& f) { return (local - f).norm() <= feature; });
			return shape == OblateDent ? body && !near : body || near;
		});
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		label->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", " << names[shape] << ", " << voxels << " voxels of " << spacing << " mm, features " << feature / spacing
			  << " voxels, " << apart * 180.0 / M_PI << " degrees apart";
		SCOPED_TRACE(trace.str());
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*label).kind, Open::Kind::None);
	}
}

// The same features, on labels that fill a small part of a large image (a structure's label on the
// lattice of a whole scan, at a seeded place in it): the content is judged at its own voxels, so
// that a knob of two or three of them still fixes the turn, and the shape without it is still
// round about its axis, or every way.
TEST(OpenTurn, SmallFeaturesOnRoundLabelsInALargeImageFixTheirTurn)
{
	std::mt19937 random(81263);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		const bool ball = trial % 2 == 0;
		// The longest half axis, 10 to 16 voxels, and the voxels' size in mm.
		const double voxels = 13.0 + 3.0 * unit(random);
		const double spacing = 0.4 + 0.3 * (1.0 + unit(random));
		const double a = voxels * spacing;
		const Eigen::Vector3d axes = ball ? Eigen::Vector3d::Constant(a) : Eigen::Vector3d(a, 0.6 * a, 0.6 * a);
		const Eigen::Vector3d first = randomDirection(random);
		const double apart = (ball ? 90.0 + 50.0 * unit(random) : 50.0 + 20.0 * unit(random)) * M_PI / 180.0;
		const Eigen::Vector3d from = ball ? first : Eigen::Vector3d(Eigen::Vector3d::UnitX());
		const Eigen::Vector3d second = Eigen::AngleAxisd(apart, from.cross(randomDirection(random)).normalized()) * from;
		const auto onSurface = [&](const Eigen::Vector3d& direction) {
			const Eigen::Vector3d d = direction.normalized();
			return Eigen::Vector3d(d / d.cwiseQuotient(axes).norm());
		};
		const std::vector<Eigen::Vector3d> features = ball ? std::vector<Eigen::Vector3d>{onSurface(first), onSurface(second)} : std::vector<Eigen::Vector3d>{onSurface(second)};
		const double feature = (2.5 + 0.5 * unit(random)) * spacing;
		const Eigen::Matrix3d tilt = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		// An image of more than 2^18 voxels, two to three times the content's width, the content
		// anywhere well inside it.
		const int n = std::max(66, int(std::ceil((5.0 + unit(random)) * voxels)));
		const double room = 0.5 * n * spacing - 1.5 * a;
		const Eigen::Vector3d offset = room * Eigen::Vector3d(unit(random), unit(random), unit(random));
		const auto labelOf = [&](bool withFeatures) {
			return TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
				const Eigen::Vector3d local = tilt.transpose() * (p - offset);
				if (local.squaredNorm() > 4.0 * a * a)
					return false;
				const bool body = local.cwiseQuotient(axes).squaredNorm() <= 1.0;
				return body || (withFeatures && std::any_of(features.begin(), features.end(), [&](const Eigen::Vector3d& f) { return (local - f).norm() <= feature; }));
			});
		};
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		const auto plain = labelOf(false), featured = labelOf(true);
		plain->setMatrixToWorld(frame);
		featured->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", " << (ball ? "ball with two knobs" : "ellipsoid of revolution with a knob") << ", " << voxels << " voxels of " << spacing
			  << " mm in an image of " << n << ", features " << feature / spacing << " voxels";
		SCOPED_TRACE(trace.str());
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*plain).kind, ball ? Open::Kind::Whole : Open::Kind::AboutAxis);
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*featured).kind, Open::Kind::None);
	}
}

// Knobs and dents lower than a voxel (and than the smoothed surface tells) on label balls of seeded
// radius, voxel size and placement, two of them 40 to 140 degrees apart: where a voxel of one
// stands more than 0.4 of a voxel off the ball, the label shows the turn they fix, and says none
// is open; the same ball without them leaves every turn open.
TEST(OpenTurn, FeaturesBelowAVoxelOnALabelBallFixItsTurn)
{
	std::mt19937 random(81207);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int shown = 0;
	for (int trial = 0; trial < 40; ++trial)
	{
		// The ball's radius, 8 to 20 voxels, and the voxels' size in mm.
		const double voxels = 14.0 + 6.0 * unit(random);
		const double spacing = 0.5 + 0.5 * (1.0 + unit(random));
		const double radius = voxels * spacing;
		// Each feature a ball of 1.5 to 2.5 voxels' radius, its top 0.6 to 1.3 voxels off the ball.
		const bool dent = trial % 2 == 1;
		const double height = (0.95 + 0.35 * unit(random)) * spacing;
		const double size = (2.0 + 0.5 * unit(random)) * spacing;
		const Eigen::Vector3d first = randomDirection(random);
		const double apart = (90.0 + 50.0 * unit(random)) * M_PI / 180.0;
		const Eigen::Vector3d second = Eigen::AngleAxisd(apart, first.cross(randomDirection(random)).normalized()) * first;
		const double at = dent ? radius - height + size : radius + height - size;
		const std::vector<Eigen::Vector3d> features{at * first, at * second};
		const Eigen::Vector3d offset = 0.5 * spacing * Eigen::Vector3d(unit(random), unit(random), unit(random));
		const int n = int(std::ceil(2.0 * voxels)) + 10;
		const auto near = [&](const Eigen::Vector3d& local) {
			return std::any_of(features.begin(), features.end(), [&](const Eigen::Vector3d& f) { return (local - f).norm() <= size; });
		};
		// Whether a voxel of a feature stands 0.4 of a voxel off the ball.
		bool seen = false;
		const auto ball = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) { return (p - offset).norm() <= radius; });
		const auto featured = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = p - offset;
			const bool body = local.norm() <= radius;
			const bool in = dent ? body && !near(local) : body || near(local);
			seen = seen || (in != body && std::abs(local.norm() - radius) > 0.4 * spacing);
			return in;
		});
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		ball->setMatrixToWorld(frame);
		featured->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", ball of " << voxels << " voxels of " << spacing << " mm, two " << (dent ? "dents " : "knobs ") << height / spacing
			  << " voxels high, " << apart * 180.0 / M_PI << " degrees apart";
		SCOPED_TRACE(trace.str());
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*ball).kind, Open::Kind::Whole);
		if (!seen)
			continue;
		++shown;
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*featured).kind, Open::Kind::None);
	}
	// Most features stand out of the ball by a voxel's centre.
	EXPECT_GE(shown, 30);
}

// A knob or a dent that puts a voxel in a fifth to half a voxel beyond a label ball, or out as far
// within it, on balls of 6 to 12 voxels' radius of seeded voxel size, offset and lattice turn:
// no ball parts the voxels in from those out, and the label fixes the turn, though its centre of
// mass, which the feature draws, leaves the farthest voxel in within a quarter of a voxel of the
// nearest one out. The same ball without the feature leaves every turn open.
TEST(OpenTurn, AFeatureAFifthOfAVoxelOffALabelBallFixesItsTurn)
{
	std::mt19937 random(81377);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int shown = 0;
	for (int trial = 0; trial < 20; ++trial)
	{
		const double voxels = 9.0 + 3.0 * unit(random);
		const double spacing = 0.4 + 0.6 * (0.5 + 0.5 * unit(random));
		const double radius = voxels * spacing;
		const bool dent = trial % 2 == 1;
		// The feature a ball of 3 to 5 voxels' radius, its top 0.3 to 0.6 of a voxel off the ball.
		const double height = (0.45 + 0.15 * unit(random)) * spacing;
		const double size = (4.0 + unit(random)) * spacing;
		const Eigen::Vector3d feature = (dent ? radius - height + size : radius + height - size) * randomDirection(random);
		const Eigen::Vector3d offset = 0.5 * spacing * Eigen::Vector3d(unit(random), unit(random), unit(random));
		const int n = int(std::ceil(2.0 * voxels)) + 8;
		// Whether a voxel the feature changes lies a fifth of a voxel off the ball.
		bool seen = false;
		const auto ball = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) { return (p - offset).norm() <= radius; });
		const auto featured = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = p - offset;
			const bool body = local.norm() <= radius, near = (local - feature).norm() <= size;
			const bool in = dent ? body && !near : body || near;
			seen = seen || (in != body && std::abs(local.norm() - radius) > 0.2 * spacing);
			return in;
		});
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		ball->setMatrixToWorld(frame);
		featured->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", ball of " << voxels << " voxels of " << spacing << " mm, a " << (dent ? "dent " : "knob ") << height / spacing << " voxels high";
		SCOPED_TRACE(trace.str());
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*ball).kind, Open::Kind::Whole);
		if (!seen)
			continue;
		++shown;
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*featured).kind, Open::Kind::None);
	}
	// Most features put a voxel so far off the ball.
	EXPECT_GE(shown, 8);
}

// A row of voxels, two to six of them along an axis or a diagonal of a lattice of seeded voxel size
// and placement, smoothed looks round every way; it is round about its line alone, and alike end
// to end. One voxel leaves every turn open.
TEST(OpenTurn, ARowOfVoxelsLeavesOpenOnlyTheTurnAboutItsLine)
{
	std::mt19937 random(8181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const Eigen::Vector3i steps[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, -1}, {1, 1, 1}};
	for (int trial = 0; trial < 24; ++trial)
	{
		const int count = trial % 6 == 5 ? 1 : 2 + trial % 5;
		const Eigen::Vector3i step = steps[trial % 6];
		const double spacing = 0.5 + 0.5 * (1.0 + unit(random));
		const int n = 8 + 2 * count;
		ImageDescriptor descriptor(PixelUByte, n, n, n);
		descriptor.spacing = Eigen::Vector3d::Constant(spacing);
		auto label = std::make_shared<SharedImage>(descriptor, true);
		label->setSpacing(descriptor.spacing, true);
		for (std::int64_t i = 0; i < std::int64_t(n) * n * n; ++i)
			label->mem()->setElement(i, 0.0);
		const Eigen::Vector3i first = Eigen::Vector3i::Constant(n / 2 - count / 2);
		for (int k = 0; k < count; ++k)
		{
			const Eigen::Vector3i at = first + k * step;
			label->mem()->setElement((std::int64_t(at.z()) * n + at.y()) * n + at.x(), 1.0);
		}
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		label->setMatrixToWorld(frame);

		SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(count) + " voxels of " + std::to_string(spacing) + " mm");
		const Open open = AnatomyPluginUtils::openTurnOfImage(*label);
		if (count == 1)
		{
			EXPECT_EQ(open.kind, Open::Kind::Whole);
			continue;
		}
		ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
		EXPECT_LT(open.axis.cross(frame.topLeftCorner<3, 3>() * step.cast<double>().normalized()).norm(), 1e-6);
		EXPECT_TRUE(open.flips);
	}
}

// A few voxels off one line, as a label of 2 to 3 voxels across draws a shape: a block of two by
// two by two, a corner and its three neighbours, a cube of three without its corners, a slab of
// three by three by two, and blobs
// of 3 to 27 voxels grown from one by seeded neighbours, on lattices of seeded voxel size and
// placement. Smoothed they look round, but they match themselves only after turns of their lattice
// (which the registration names as fitting as well), and the registration, bringing the voxels
// onto each other, measures every other turn: none is open.
TEST(OpenTurn, AFewVoxelsOffALineLeaveNoTurnOpen)
{
	std::mt19937 random(81455);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::vector<std::vector<Eigen::Vector3i>> blobs{
		{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
	std::vector<Eigen::Vector3i> rounded;
	for (int z = -1; z <= 1; ++z)
		for (int y = -1; y <= 1; ++y)
			for (int x = -1; x <= 1; ++x)
				if (std::abs(x) + std::abs(y) + std::abs(z) < 3)
					rounded.emplace_back(x, y, z);
	blobs.push_back(rounded);
	// A slab of three by three by two, whose centres a turn about its short axis by a right angle's
	// half carries to within half a voxel of one.
	std::vector<Eigen::Vector3i> slab;
	for (int z = 0; z <= 1; ++z)
		for (int y = -1; y <= 1; ++y)
			for (int x = -1; x <= 1; ++x)
				slab.emplace_back(x, y, z);
	blobs.push_back(slab);
	while (blobs.size() < 16)
	{
		const int count = 3 + int(random() % 25);
		std::vector<Eigen::Vector3i> blob{Eigen::Vector3i::Zero()};
		while (int(blob.size()) < count)
		{
			Eigen::Vector3i next = blob[random() % blob.size()];
			next[int(random() % 3)] += random() % 2 ? 1 : -1;
			if (std::find(blob.begin(), blob.end(), next) == blob.end() && next.cwiseAbs().maxCoeff() <= 2)
				blob.push_back(next);
		}
		// Off one line: some voxel off the line through the first two.
		const Eigen::Vector3i along = blob[1] - blob[0];
		if (std::any_of(blob.begin(), blob.end(), [&](const Eigen::Vector3i& v) { return (v - blob[0]).cross(along) != Eigen::Vector3i::Zero(); }))
			blobs.push_back(blob);
	}
	for (std::size_t trial = 0; trial < blobs.size(); ++trial)
	{
		const double spacing = 0.5 + 2.0 * (0.5 + 0.5 * unit(random));
		// A margin of 3 or 4 voxels about the blob's box, as a label drawn about a shape has.
		Eigen::Vector3i lo = blobs[trial].front(), hi = lo;
		for (const Eigen::Vector3i& v : blobs[trial])
			lo = lo.cwiseMin(v), hi = hi.cwiseMax(v);
		const int margin = 3 + int(trial % 2);
		const int n = (hi - lo).maxCoeff() + 1 + 2 * margin;
		ImageDescriptor descriptor(PixelUByte, n, n, n);
		descriptor.spacing = Eigen::Vector3d::Constant(spacing);
		auto label = std::make_shared<SharedImage>(descriptor, true);
		label->setSpacing(descriptor.spacing, true);
		for (std::int64_t i = 0; i < std::int64_t(n) * n * n; ++i)
			label->mem()->setElement(i, 0.0);
		for (const Eigen::Vector3i& v : blobs[trial])
		{
			const Eigen::Vector3i at = v - lo + Eigen::Vector3i::Constant(margin);
			label->mem()->setElement((std::int64_t(at.z()) * n + at.y()) * n + at.x(), 1.0);
		}
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		label->setMatrixToWorld(frame);

		SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(blobs[trial].size()) + " voxels of " + std::to_string(spacing) + " mm");
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*label).kind, Open::Kind::None);
	}
}

// Content round about an axis, as surfaces and as labels of seeded sizes, voxel sizes and
// placements: an ellipsoid of revolution (longer or flatter along its axis) also matches itself
// turned end over end, an egg (one end drawn out by half) does not. A registration of the egg may
// only end on the turns about its axis; one of the ellipsoid also on those after a half turn.
TEST(OpenTurn, ContentRoundAboutAnAxisTellsWhetherItMatchesItselfEndOverEnd)
{
	std::mt19937 random(20261215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	enum Shape { Prolate, Oblate, Egg };
	const char* names[] = {"prolate", "oblate", "egg"};
	// The semi-axis along x on the side of x's sign, and across it.
	const auto along = [](Shape shape, double a, double x) { return shape == Prolate ? 1.5 * a : shape == Oblate ? 0.7 * a : (x < 0.0 ? 1.5 * a : a); };
	for (int trial = 0; trial < 36; ++trial)
	{
		const Shape shape = Shape(trial % 3);
		const bool flips = shape != Egg;
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		const Eigen::Vector3d axis = frame.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX();
		std::ostringstream trace;
		trace << "trial " << trial << ", " << names[shape];
		SCOPED_TRACE(trace.str());

		// The surface.
		const double size = 5.0 + 10.0 * (1.0 + unit(random));
		auto surface = TestSupport::icosphere(3 + int(random() % 2));
		surface->beginUpdate();
		for (int i = 0; i < surface->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d v = surface->vertex(i);
			const Eigen::Vector3d local(along(shape, size, v.x()) * v.x(), size * v.y(), size * v.z());
			surface->setVertex(i, frame.topLeftCorner<3, 3>() * local + frame.topRightCorner<3, 1>());
		}
		surface->endUpdate();
		const Open fromSurface = AnatomyPluginUtils::openTurnOfSurface(*surface);
		ASSERT_EQ(fromSurface.kind, Open::Kind::AboutAxis) << "surface";
		EXPECT_LT(fromSurface.axis.cross(axis).norm(), 1e-3) << "surface";
		EXPECT_EQ(fromSurface.flips, flips) << "surface";

		// The label, drawn turned inside its lattice.
		const double voxels = 8.0 + 6.0 * (1.0 + unit(random));
		const double spacing = 0.5 + 1.0 * (1.0 + unit(random));
		const double a = voxels * spacing / 1.5;
		const Eigen::Matrix3d tilt = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		const int n = int(std::ceil(2.0 * voxels)) + 8;
		auto label = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = tilt.transpose() * p;
			return local.cwiseQuotient(Eigen::Vector3d(along(shape, a, local.x()), a, a)).squaredNorm() <= 1.0;
		});
		label->setMatrixToWorld(frame);
		const Open fromLabel = AnatomyPluginUtils::openTurnOfImage(*label);
		// (How closely the axis is found is LabelImagesLeaveOpenOnlyWhatTheirVoxelsCannotTell's.)
		ASSERT_EQ(fromLabel.kind, Open::Kind::AboutAxis) << "label";
		EXPECT_EQ(fromLabel.flips, flips) << "label";
	}
}

// Labels round about one axis, on lattices turned a seeded way about it and of seeded voxel size: an
// ellipsoid of revolution and a vase (a radius that swells and narrows along the axis, with flat
// ends), each 5 to 9 voxels across its axis. Plain, they leave the turn about their axis open; a knob
// a ball of 1.5 to 2 voxels standing 0.7 to 1.1 voxels off the side of the profile, where it runs
// along the axis, fixes it where a voxel of it stands 0.4 of a voxel off the profile.
TEST(OpenTurn, KnobsAboutAVoxelHighOnLabelsRoundAboutAnAxisFixTheirTurn)
{
	std::mt19937 random(81244);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int shown = 0;
	for (int trial = 0; trial < 16; ++trial)
	{
		const bool vase = trial % 2 == 1;
		const double spacing = 0.5 + 0.5 * (1.0 + unit(random));
		const double across = (7.0 + 2.0 * unit(random)) * spacing;
		const double along = (1.8 + 0.4 * unit(random)) * across;
		const double phase = M_PI * unit(random);
		const Eigen::Vector3d axis = randomDirection(random);
		const Eigen::Vector3d offset = 0.5 * spacing * Eigen::Vector3d(unit(random), unit(random), unit(random));
		// The radius about the axis at height h, or none beyond the ends.
		const auto profile = [&](double h) {
			if (std::abs(h) > along)
				return -1.0;
			return vase ? across * (1.0 + 0.15 * std::sin(1.2 * M_PI * h / along + phase)) : across * std::sqrt(1.0 - (h / along) * (h / along));
		};
		// The knob: where the profile runs least steeply within the middle half of the axis.
		double at = 0.0, steepness = std::numeric_limits<double>::infinity();
		for (double h = -0.5 * along; h <= 0.5 * along; h += 0.05 * along)
		{
			const double s = std::abs(profile(h + 0.01 * along) - profile(h - 0.01 * along));
			if (s < steepness)
			{
				steepness = s;
				at = h;
			}
		}
		const double size = (1.75 + 0.25 * unit(random)) * spacing;
		const double height = (0.9 + 0.2 * unit(random)) * spacing;
		const Eigen::Vector3d side = axis.unitOrthogonal();
		const Eigen::Vector3d knob = at * axis + (profile(at) + height - size) * side;
		const int n = int(std::ceil(2.0 * along / spacing)) + 12;
		const auto inBody = [&](const Eigen::Vector3d& local) {
			const double h = local.dot(axis);
			return (local - h * axis).norm() <= profile(h);
		};
		const auto plain = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) { return inBody(p - offset); });
		// Whether a voxel of the knob stands 0.4 of a voxel off the profile.
		bool seen = false;
		const auto knobbed = TestSupport::labelCube(n, spacing, [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d local = p - offset;
			const bool body = inBody(local), in = body || (local - knob).norm() <= size;
			const double h = local.dot(axis);
			seen = seen || (in && !body && (local - h * axis).norm() - profile(h) > 0.4 * spacing);
			return in;
		});
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * unit(random), randomDirection(random)).toRotationMatrix();
		plain->setMatrixToWorld(frame);
		knobbed->setMatrixToWorld(frame);

		std::ostringstream trace;
		trace << "trial " << trial << ", " << (vase ? "vase" : "ellipsoid of revolution") << " " << across / spacing << " voxels across, voxels of " << spacing
			  << " mm, knob " << height / spacing << " voxels high";
		SCOPED_TRACE(trace.str());
		const Open open = AnatomyPluginUtils::openTurnOfImage(*plain);
		EXPECT_EQ(open.kind, Open::Kind::AboutAxis);
		if (open.kind == Open::Kind::AboutAxis)
		{
			EXPECT_GT(std::abs(open.axis.dot(frame.topLeftCorner<3, 3>() * axis)), 0.99);
		}
		if (!seen)
			continue;
		++shown;
		EXPECT_EQ(AnatomyPluginUtils::openTurnOfImage(*knobbed).kind, Open::Kind::None);
	}
	// Most knobs stand out of the profile by a voxel's centre.
	EXPECT_GE(shown, 10);
}

namespace {

// The signed distance (about, negative inside) from the ellipsoid of half axes `a` about the origin.
double featureDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a)
{
	const double k0 = p.cwiseQuotient(a).norm(), k1 = p.cwiseQuotient(a.cwiseProduct(a)).norm();
	return k1 > 0.0 ? k0 * (k0 - 1.0) / k1 : -a.minCoeff();
}

// A sphere of `radius` about the origin carrying features (ellipsoids centred where `direction`
// leaves the sphere, of half axes `height` along it, `width` and `width2` across it: added, or cut
// out for a dent), meshed from an icosphere of `level` whose vertices near a feature are moved along
// their rays onto the surface: every vertex lies on the smooth surface, the features' rims run
// across the triangles.
struct FeatureOnSphere
{
	Eigen::Vector3d direction;
	double height, width, width2;
	bool dent;
};

std::unique_ptr<Mesh> sphereWithFeatures(double radius, const std::vector<FeatureOnSphere>& features, int level, const Eigen::Matrix4d& frame)
{
	std::vector<Eigen::Matrix3d> frames;
	for (const FeatureOnSphere& f : features)
	{
		Eigen::Matrix3d m;
		m.col(0) = f.direction.normalized();
		m.col(1) = m.col(0).unitOrthogonal();
		m.col(2) = m.col(0).cross(m.col(1));
		frames.push_back(m);
	}
	const auto distance = [&](const Eigen::Vector3d& p) {
		double d = p.norm() - radius;
		for (std::size_t i = 0; i < features.size(); ++i)
		{
			const FeatureOnSphere& f = features[i];
			const double e = featureDistance(frames[i].transpose() * (p - radius * f.direction.normalized()), Eigen::Vector3d(f.height, f.width, f.width2));
			d = f.dent ? std::max(d, -e) : std::min(d, e);
		}
		return d;
	};
	auto mesh = TestSupport::icosphere(level);
	const double edge = radius * (mesh->vertex(mesh->faceVertices(0)[0]) - mesh->vertex(mesh->faceVertices(0)[1])).norm();
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d u = Eigen::Vector3d(mesh->vertex(i)).normalized();
		double at = radius;
		for (const FeatureOnSphere& f : features)
		{
			if ((radius * u - radius * f.direction.normalized()).norm() > std::max({f.height, f.width, f.width2}) + 2.0 * edge)
				continue;
			// The outermost crossing along the ray, by steps and then halving.
			const double step = 0.05 * std::min(f.width, f.width2);
			double in = radius + 6.0;
			while (in > 0.0 && distance(in * u) > 0.0)
				in -= step;
			double out = in + step;
			for (int k = 0; k < 60; ++k)
			{
				const double t = 0.5 * (in + out);
				(distance(t * u) <= 0.0 ? in : out) = t;
			}
			at = 0.5 * (in + out);
			break;
		}
		mesh->setVertex(i, frame.topLeftCorner<3, 3>() * (at * u) + frame.topRightCorner<3, 1>());
	}
	mesh->endUpdate();
	return mesh;
}

}

// Spheres of seeded radii, each with one round knob, bump or dent of 0.3 to 5 mm at a seeded place,
// meshed as coarsely as a few vertices across the feature, and placed a seeded way: the surface
// matches itself turned about the feature's axis, and about that one only, not end over end. The
// axis must be the feature's to well within a hundredth of a degree, or a turn taken away about it
// moves the surface. The same feature made oval, or with a second one at another place, leaves
// nothing open.
TEST(OpenTurn, ASphereWithOneRoundFeatureLeavesOpenTheTurnAboutItsAxis)
{
	std::mt19937 random(82082);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const char* kinds[] = {"knob", "bump", "dent"};
	for (int trial = 0; trial < 6; ++trial)
	{
		const int kind = trial % 3;
		const double radius = 10.0 + 4.0 * unit(random);
		const double height = std::exp(std::log(0.3) + 0.5 * (1.0 + unit(random)) * (std::log(5.0) - std::log(0.3)));
		const double width = std::max(1.5, kind == 0 ? height : height * (2.5 + 0.5 * unit(random)));
		FeatureOnSphere feature{randomDirection(random), kind == 2 ? std::min(height, 0.4 * radius) : height, width, width, kind == 2};
		// As finely as the feature asks, up to 2,562 vertices.
		const int level = std::clamp(int(std::ceil(std::log2(1.1 * radius / (0.5 * width)))), 3, 4);
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		const Eigen::Vector3d axis = frame.topLeftCorner<3, 3>() * feature.direction;
		std::ostringstream trace;
		trace << "trial " << trial << ", sphere of " << radius << " mm with a " << kinds[kind] << " " << feature.height << " mm high, " << width << " mm wide, level " << level;
		SCOPED_TRACE(trace.str());

		const Open open = AnatomyPluginUtils::openTurnOfSurface(*sphereWithFeatures(radius, {feature}, level, frame));
		ASSERT_EQ(open.kind, Open::Kind::AboutAxis);
		EXPECT_LT(open.axis.cross(axis).norm(), 1e-5);
		EXPECT_FALSE(open.flips);

		// Every other trial the oval, between them the pair.
		if (trial % 2 == 0)
		{
			FeatureOnSphere oval = feature;
			oval.width2 = 0.6 * feature.width;
			EXPECT_EQ(AnatomyPluginUtils::openTurnOfSurface(*sphereWithFeatures(radius, {oval}, level, frame)).kind, Open::Kind::None) << "oval";
		}
		else
		{
			FeatureOnSphere second = feature;
			second.direction = (feature.direction + feature.direction.unitOrthogonal()).normalized();
			EXPECT_EQ(AnatomyPluginUtils::openTurnOfSurface(*sphereWithFeatures(radius, {feature, second}, level, frame)).kind, Open::Kind::None) << "two";
		}
	}
}

// The same spheres, each with one round knob, bump or dent of 0.3 to 3 mm (of as few vertices as
// the feature and the ring about it), aligned onto their copy moved by a seeded turn of 20 to 170
// degrees and a shift: the alignment may keep any turn about the feature's axis, which the surface
// leaves open, but the axis must land on the axis and the centre on the centre. The feature's few
// triangles, meshed otherwise once turned about the axis, leave a pose found by the fit alone
// tilted across it by up to half a degree, which moves the feature by a tenth of a millimetre.
TEST(OpenTurn, ASphereWithOneRoundFeatureIsAlignedOntoItsAxisExactly)
{
	std::mt19937 random(81083);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const char* kinds[] = {"knob", "bump", "dent"};
	for (int trial = 0; trial < 3; ++trial)
	{
		const int kind = trial % 3;
		const double radius = 9.0 + 3.0 * unit(random);
		const double height = std::exp(std::log(0.3) + 0.5 * (1.0 + unit(random)) * (std::log(3.0) - std::log(0.3)));
		const double width = 0.28 * radius * (1.2 + 0.2 * unit(random));
		const FeatureOnSphere feature{randomDirection(random), kind == 2 ? std::min(height, 0.4 * radius) : height, width, width, kind == 2};
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		const Eigen::Vector3d centre = frame.topRightCorner<3, 1>();
		const Eigen::Vector3d axis = frame.topLeftCorner<3, 3>() * feature.direction;
		const double degrees = 95.0 + 75.0 * unit(random);
		const Eigen::Matrix4d motion = seededTurnAbout(centre, degrees, random, unit);
		std::ostringstream trace;
		trace << "trial " << trial << ", sphere of " << radius << " mm with a " << kinds[kind] << " " << feature.height << " mm high, " << width << " mm wide, turned " << degrees
			  << " degrees";
		SCOPED_TRACE(trace.str());

		const auto fixed = sphereWithFeatures(radius, {feature}, 3, frame);
		const auto moving = sphereWithFeatures(radius, {feature}, 3, Eigen::Matrix4d(motion * frame));
		VolumeBasedMeshRegistrationAlgorithm registration;
		ASSERT_EQ(alignSpheres(registration, radius, *fixed, *moving), 0);
		// What the alignment leaves of the motion: a turn about the axis alone, about the centre.
		const Eigen::Matrix4d left = registration.alignment() * motion;
		const Eigen::Matrix3d turn = left.topLeftCorner<3, 3>();
		EXPECT_NEAR(turn.determinant(), 1.0, 1e-6);
		EXPECT_LT(std::acos(std::min(1.0, (turn * axis).dot(axis))) * 180.0 / M_PI, 1e-3) << "tilted across the axis";
		EXPECT_LT((turn * centre + left.topRightCorner<3, 1>() - centre).norm(), 1e-4) << "the centre moved";
		EXPECT_FALSE(registration.equallyFittingPoses()) << "named a pose turned about the open axis";
	}
}

// Spheres each with one oval knob, bump or dent of 0.5 to 1.5 mm (its widths 4 to 3), which alone
// fixes the turn about its axis, aligned onto their copy moved by a seeded turn and shift: the
// copy lands exactly, not a few degrees about the feature's axis off, in a shallow hollow that its
// triangles, meshed otherwise there, leave in the fit.
TEST(OpenTurn, ASphereWithAnOvalFeatureComesBackExactly)
{
	std::mt19937 random(81084);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const char* kinds[] = {"knob", "bump", "dent"};
	for (int trial = 0; trial < 2; ++trial)
	{
		const int kind = (trial + 2) % 3;
		const double radius = 10.0 + 3.0 * unit(random);
		const double height = 1.0 + 0.5 * unit(random);
		const double width = 0.3 * radius * (1.1 + 0.1 * unit(random));
		const FeatureOnSphere feature{randomDirection(random), height, width, 0.75 * width, kind == 2};
		const Eigen::Matrix4d frame = seededFrame(random, unit);
		const Eigen::Vector3d centre = frame.topRightCorner<3, 1>();
		const double degrees = 90.0 + 85.0 * unit(random);
		const Eigen::Matrix4d motion = seededTurnAbout(centre, degrees, random, unit);
		std::ostringstream trace;
		trace << "trial " << trial << ", sphere of " << radius << " mm with a " << kinds[kind] << " " << height << " mm high, " << width << " by " << 0.75 * width
			  << " mm wide, turned " << degrees << " degrees";
		SCOPED_TRACE(trace.str());

		const auto fixed = sphereWithFeatures(radius, {feature}, 4, frame);
		const auto moving = sphereWithFeatures(radius, {feature}, 4, Eigen::Matrix4d(motion * frame));
		VolumeBasedMeshRegistrationAlgorithm registration;
		ASSERT_EQ(alignSpheres(registration, radius, *fixed, *moving), 0);
		double worst = 0.0;
		for (int i = 0; i < moving->numberOfVertices(); ++i)
			worst = std::max(worst, (TestSupport::placed(registration.alignment(), moving->vertex(i)) - Eigen::Vector3d(fixed->vertex(i))).norm());
		EXPECT_LT(worst, 1e-3) << "a vertex lands that far (mm) from its place";
	}
}
