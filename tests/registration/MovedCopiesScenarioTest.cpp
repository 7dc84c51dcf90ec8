// Copies of a small spine, turned, shifted and scaled, come back onto the unmoved one through the
// registration's default automatic choice, which registers structures holding meshes only by
// their deformable meshes: every structure lands where it belongs, its frame unturned and
// unscaled, whether the registration keeps the deformable part (7) or only the linear parts (3).
// Structures of another size whose surfaces leave a turn open are scaled and not turned.
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "plugin/RegistrationMethods.h"
#include "tests/support/Icosphere.h"
#include "tests/support/Similarity.h"
#include "tests/support/TestMeshes.h"

#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

using namespace Talvenor;
using namespace RegistrationTest;

namespace {

const char* const kBody = "body";
const double kHeights[] = {60.0, 30.0, 0.0};
const Eigen::Vector3d kHalfWidths(20.0, 15.0, 12.0);

Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

using TestSupport::turn;

// A scaling by `s` about `centre`, then `motion`.
Eigen::Matrix4d scaledAbout(double s, const Eigen::Vector3d& centre, const Eigen::Matrix4d& motion = Eigen::Matrix4d::Identity())
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() *= s;
	m.topRightCorner<3, 1>() = centre - s * centre;
	return motion * m;
}

// An octahedron of the half-widths about the frame's origin, its vertices in world coordinates.
std::unique_ptr<Mesh> placedOctahedron(const Eigen::Matrix4d& frame)
{
	auto mesh = std::make_unique<Mesh>();
	for (int axis = 0; axis < 3; ++axis)
		for (double sign : {1.0, -1.0})
		{
			Eigen::Vector3d local = Eigen::Vector3d::Zero();
			local[axis] = sign * kHalfWidths[axis];
			mesh->addVertex(frame.topLeftCorner<3, 3>() * local + frame.topRightCorner<3, 1>());
		}
	for (const Eigen::Vector3i& face : {Eigen::Vector3i(0, 2, 4), Eigen::Vector3i(2, 1, 4), Eigen::Vector3i(1, 3, 4), Eigen::Vector3i(3, 0, 4),
			 Eigen::Vector3i(2, 0, 5), Eigen::Vector3i(1, 2, 5), Eigen::Vector3i(3, 1, 5), Eigen::Vector3i(0, 3, 5)})
		mesh->addFace(face);
	return mesh;
}

// L3's label image as the sample ships it: 8 x 8 x 4 voxels of 5 mm centred on the frame, 1 inside
// an ellipse across the middle of each slice.
std::unique_ptr<SharedImageSet> label(const Eigen::Matrix4d& frame)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 8, 8, 4), true);
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
			{
				const double u = (x - 3.5) / 3.5, v = (y - 3.5) / 2.5;
				image->mem()->setElement((z * 8 + y) * 8 + x, u * u + v * v <= 1.0 ? 1.0 : 0.0);
			}
	image->setSpacing({5.0, 5.0, 5.0}, true);
	image->setMatrixToWorld(frame);
	return std::make_unique<SharedImageSet>(image);
}

using Body = std::function<std::unique_ptr<Mesh>(const Eigen::Matrix4d& frame)>;

// The vertebrae standing along z (all three unless `only` names one), the ones named in `motions`
// moved (frame and mesh together).
// With `withLabel`, L3 also holds its label image, moved along.
void buildSpine(GenericASC& collection, const Body& body, const std::map<std::string, Eigen::Matrix4d>& motions, const std::string& only = {}, bool withLabel = false)
{
	for (int i = 0; i < 3; ++i)
	{
		const std::string id = "L" + std::to_string(i + 1);
		if (!only.empty() && id != only)
			continue;
		const auto found = motions.find(id);
		const Eigen::Matrix4d motion = found == motions.end() ? Eigen::Matrix4d::Identity() : found->second;
		const Eigen::Matrix4d frame = motion * translation({0, 0, kHeights[i]});
		AnatomicalStructure& structure = addStructure(collection, id);
		structure.setMatrixToWorld(frame, false);
		structure.meshes().set(kBody, body(frame));
		if (withLabel && id == "L3")
			structure.images().set(kBody, label(frame));
	}
}

}

TEST(MovedCopiesScenario, MovedAndScaledStructuresComeBackWhereTheyBelong)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	const Body octahedra = [](const Eigen::Matrix4d& frame) { return placedOctahedron(frame); };
	// Icospheres of 2,562 vertices: smooth and symmetric, so a turn about one of their axes is seen
	// only through the other two.
	const Body ellipsoids = [](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid(kHalfWidths, frame); };
	const Eigen::Vector3d middle(0, 0, 30);
	const auto all = [](const Eigen::Matrix4d& m) { return std::map<std::string, Eigen::Matrix4d>{{"L1", m}, {"L2", m}, {"L3", m}}; };
	// The fine meshes cost most of the time: a single turned ellipsoid is registered alone, the
	// unmoved neighbours being the octahedra's concern.
	struct Case
	{
		const char* what;
		const Body* body;
		std::map<std::string, Eigen::Matrix4d> motions;
		std::string only = {};
		bool withLabel = false;
	};
	const Case cases[] = {
		{"octahedra, L2 turned 10 degrees about x", &octahedra, {{"L2", turn(Eigen::Vector3d::UnitX(), 10, middle)}}},
		{"octahedra, L2 turned 15 degrees about y and shifted", &octahedra, {{"L2", turn(Eigen::Vector3d::UnitY(), 15, middle, {4, -3, 2})}}},
		{"octahedra, all turned 10 degrees about z", &octahedra, all(turn(Eigen::Vector3d::UnitZ(), 10, middle))},
		// L3 holding a label image is registered through it under the linear-only type.
		{"octahedra and L3's label, all turned 10 degrees about z", &octahedra, all(turn(Eigen::Vector3d::UnitZ(), 10, middle)), {}, true},
		{"octahedra, L1 turned 4 degrees about x and shifted", &octahedra, {{"L1", turn(Eigen::Vector3d::UnitX(), 4, {0, 0, 60}, {2, -1.5, 1})}}},
		{"ellipsoid L2 turned 10 degrees about x", &ellipsoids, {{"L2", turn(Eigen::Vector3d::UnitX(), 10, middle)}}, "L2"},
		{"ellipsoid L2 turned 15 degrees about y and shifted", &ellipsoids, {{"L2", turn(Eigen::Vector3d::UnitY(), 15, middle, {4, -3, 2})}}, "L2"},
		{"ellipsoids, all turned 10 degrees about z", &ellipsoids, all(turn(Eigen::Vector3d::UnitZ(), 10, middle))},
		// Another size: the alignment before the demons carries the scale.
		{"octahedra, L2 scaled 0.9 and turned 10 degrees about x", &octahedra, {{"L2", scaledAbout(0.9, middle, turn(Eigen::Vector3d::UnitX(), 10, middle))}}},
		{"octahedra, all scaled 1.1, turned 10 degrees about z and shifted", &octahedra, all(scaledAbout(1.1, middle, turn(Eigen::Vector3d::UnitZ(), 10, middle, {3, -2, 1})))},
		{"octahedra, L3 scaled 0.9, turned 15 degrees about (1, 1, 0) and shifted 5 mm", &octahedra, {{"L3", scaledAbout(0.9, {0, 0, 0}, turn(Eigen::Vector3d(1, 1, 0), 15, {0, 0, 0}, {3, 0, 4}))}}},
		{"ellipsoid L2 scaled 0.9 and turned 10 degrees about x", &ellipsoids, {{"L2", scaledAbout(0.9, middle, turn(Eigen::Vector3d::UnitX(), 10, middle))}}, "L2"},
	};
	for (const Case& c : cases)
	{
		GenericASC fixed, moving;
		buildSpine(fixed, *c.body, {}, c.only, c.withLabel);
		buildSpine(moving, *c.body, c.motions, c.only, c.withLabel);
		for (const int type : {7, 3})
		{
			SCOPED_TRACE(std::string(c.what) + ", registrationType " + std::to_string(type));
			ASCRegistration r(fixed, moving);
			r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(type);
			r.compute();
			ASSERT_EQ(r.status(), 0);
			auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
			ASSERT_TRUE(out);
			for (int i = 0; i < fixed.numAnatomicalStructures(); ++i)
			{
				const AnatomicalStructure& f = *fixed.anatomicalStructure(i);
				const AnatomicalStructure* o = out->anatomicalStructureByIdentifier(f.identifier());
				ASSERT_TRUE(o) << f.identifier();
				const Eigen::Matrix3Xd expected = worldVertices(*f.meshes()[kBody].value());
				const Eigen::Matrix3Xd got = worldVertices(*o->meshes()[kBody].value());
				ASSERT_EQ(got.cols(), expected.cols());
				const Eigen::VectorXd distances = (got - expected).colwise().norm();
				EXPECT_LT(distances.mean(), 0.05) << f.identifier() << ", worst " << distances.maxCoeff();
				// The frame relative to where it belongs: neither turned nor scaled.
				const Eigen::Matrix3d relative = o->matrixToWorld().topLeftCorner<3, 3>() * f.matrixToWorld().topLeftCorner<3, 3>().transpose();
				const double scale = std::cbrt(relative.determinant());
				const double degrees = Eigen::AngleAxisd(Eigen::Quaterniond(relative / scale).normalized()).angle() * 180.0 / M_PI;
				EXPECT_LT(degrees, 0.1) << f.identifier();
				EXPECT_NEAR(scale, 1.0, 0.001) << f.identifier();
				EXPECT_LT((o->matrixToWorld().topRightCorner<3, 1>() - f.matrixToWorld().topRightCorner<3, 1>()).norm(), 0.05) << f.identifier();
			}
		}
	}
}

namespace {

// A closed surface of latitude rings about the frame's origin, stretched by `axes`.
std::unique_ptr<Mesh> ringsAbout(const Eigen::Matrix4d& frame, const Eigen::Vector3d& axes, int rings, int segments)
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, frame.topLeftCorner<3, 3>() * axes.cwiseProduct(mesh->vertex(i)) + frame.topRightCorner<3, 1>());
	mesh->endUpdate();
	return mesh;
}

}

// Structures of another size whose surfaces leave a turn open (spheres about their centres,
// ellipsoids of revolution about their axes): each frame comes back scaled by the ratio of the
// sizes and not turned at all.
TEST(MovedCopiesScenario, StructuresOfAnotherSizeAreScaledWithoutATurn)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	struct Shape
	{
		Eigen::Vector3d fixedAxes, movingAxes;
		int fixedRings, fixedSegments, movingRings, movingSegments;
	};
	struct Case
	{
		const char* what;
		std::map<std::string, Shape> shapes;
	};
	const Shape spheres{{10, 10, 10}, {6, 6, 6}, 24, 48, 17, 31};
	const Case cases[] = {
		{"spheres of radius 10 and 6", {{"L1", spheres}, {"L2", spheres}, {"L3", spheres}}},
		{"ellipsoids 0.85 their size, L2 of revolution",
			{{"L2", {{20, 12, 12}, {17, 10.2, 10.2}, 24, 48, 24, 48}}, {"L3", {{20, 15, 12}, {17, 12.75, 10.2}, 24, 48, 24, 48}}}},
	};
	for (const Case& c : cases)
	{
		GenericASC fixed, moving;
		for (const auto& [id, shape] : c.shapes)
		{
			const Eigen::Matrix4d frame = translation({0, 0, kHeights[id[1] - '1']});
			AnatomicalStructure& f = addStructure(fixed, id);
			f.setMatrixToWorld(frame, false);
			f.meshes().set(kBody, ringsAbout(frame, shape.fixedAxes, shape.fixedRings, shape.fixedSegments));
			AnatomicalStructure& m = addStructure(moving, id);
			m.setMatrixToWorld(frame, false);
			m.meshes().set(kBody, ringsAbout(frame, shape.movingAxes, shape.movingRings, shape.movingSegments));
		}
		SCOPED_TRACE(c.what);
		ASCRegistration r(fixed, moving);
		r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(7);
		r.compute();
		ASSERT_EQ(r.status(), 0);
		auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out);
		for (const auto& [id, shape] : c.shapes)
		{
			const AnatomicalStructure* f = fixed.anatomicalStructureByIdentifier(id);
			const AnatomicalStructure* o = out->anatomicalStructureByIdentifier(id);
			ASSERT_TRUE(o) << id;
			const Eigen::Matrix3d relative = o->matrixToWorld().topLeftCorner<3, 3>() * f->matrixToWorld().topLeftCorner<3, 3>().transpose();
			const double scale = std::cbrt(relative.determinant());
			const double degrees = Eigen::AngleAxisd(Eigen::Quaterniond(relative / scale).normalized()).angle() * 180.0 / M_PI;
			EXPECT_LT(degrees, 0.1) << id;
			EXPECT_NEAR(scale, shape.fixedAxes.x() / shape.movingAxes.x(), 0.002) << id;
			EXPECT_LT((o->matrixToWorld().topRightCorner<3, 1>() - f->matrixToWorld().topRightCorner<3, 1>()).norm(), 0.05) << id;
		}
	}
}
