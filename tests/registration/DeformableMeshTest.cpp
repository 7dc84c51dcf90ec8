#include "registration/DeformableMesh.h"

#include "deformation/ApplyDeformation.h"

#include "RegistrationTestSupport.h"
#include "../support/AlignmentShapes.h"
#include "../support/Similarity.h"
#include "../support/TestMeshes.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>

using namespace Talvenor;
using namespace RegistrationTest;
using AnatomicalStructureRegistrations::DeformableMesh;

namespace {

std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& radii, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 24, 48);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, centre + radii.cwiseProduct(mesh->vertex(i)));
	mesh->endUpdate();
	return mesh;
}

// The two poses a warning names as fitting alike: the turn, in degrees about its axis, of the other
// and of the one kept. Empty for any other message.
struct NamedPoses
{
	double otherDegrees = 0.0;
	Eigen::Vector3d otherAxis;
	double keptDegrees = 0.0;
	Eigen::Vector3d keptAxis;
};

std::optional<NamedPoses> namedPoses(const std::string& message)
{
	static const std::regex pattern(R"(fits the fixed one as well after a turn of ([-0-9.e]+) degrees about \(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\) as after the turn of )"
									R"(([-0-9.e]+) degrees about \(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\) kept, the one nearest its own pose; its shape matches itself after a turn)");
	std::smatch m;
	if (!std::regex_search(message, m, pattern))
		return std::nullopt;
	return NamedPoses{std::stod(m[1]), {std::stod(m[2]), std::stod(m[3]), std::stod(m[4])}, std::stod(m[5]), {std::stod(m[6]), std::stod(m[7]), std::stod(m[8])}};
}

// Approximate distance of p to the ellipsoid surface along the ray from its centre.
double ellipsoidDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& radii)
{
	const double r = p.cwiseQuotient(radii).norm();
	return p.norm() * std::abs(1.0 - 1.0 / r);
}

Eigen::Vector3d worldVertex(const Mesh& mesh, int i)
{
	return (mesh.matrixToWorld() * mesh.vertex(i).homogeneous()).head<3>();
}

}

TEST(DeformableMesh, UsablePairsNeedClosedMeshesOfFiveVertices)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	DeformableMesh method;
	EXPECT_EQ(method.registrationType(), 4);
	f.meshes()["open"] = TestSupport::triangle();
	m.meshes()["open"] = TestSupport::triangle();
	EXPECT_FALSE(method.canRegister(f, m, false, nullptr));
	// A tetrahedron is closed but has four vertices.
	auto tetra = [] {
		auto mesh = std::make_unique<Mesh>();
		for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1)})
			mesh->addVertex(p);
		mesh->addFace(Eigen::Vector3i(0, 2, 1));
		mesh->addFace(Eigen::Vector3i(0, 1, 3));
		mesh->addFace(Eigen::Vector3i(0, 3, 2));
		mesh->addFace(Eigen::Vector3i(1, 2, 3));
		return mesh;
	};
	f.meshes()["tetra"] = tetra();
	m.meshes()["tetra"] = tetra();
	EXPECT_TRUE(f.meshes()["tetra"].value()->isWatertight(false));
	EXPECT_FALSE(method.canRegister(f, m, false, nullptr));
	f.meshes()["ball"] = ellipsoid({10, 10, 10});
	m.meshes()["ball"] = TestSupport::triangle();
	EXPECT_FALSE(method.canRegister(f, m, false, nullptr));
	m.meshes()["ball"] = ellipsoid({9, 9, 9});
	EXPECT_TRUE(method.canRegister(f, m, false, nullptr));
}

TEST(DeformableMesh, SpacingAndCutoffFollowTheMeshes)
{
	DeformableMesh method;
	auto a = ellipsoid({125, 50, 50});
	auto b = ellipsoid({100, 100, 100});
	const double spacing = method.spacingFor(*a, *b);
	EXPECT_NEAR(spacing, 2.5, 1e-9);
	EXPECT_NEAR(method.cutoffFor(spacing), 25.0, 1e-9);
	method.p_distCutoff = std::optional<double>(7.0);
	EXPECT_EQ(method.cutoffFor(spacing), 7.0);
	EXPECT_EQ(method.p_initMode.value(), 1);
	EXPECT_EQ(method.p_initMode.type(), 8);
}

TEST(DeformableMesh, MemoryLimitRefusesBeforeAnyWork)
{
	auto fixed = ellipsoid({40, 40, 40});
	auto moving = ellipsoid({38, 38, 38});
	VolumeBasedMeshRegistrationAlgorithm registration;
	registration.p_spacing = 0.2;
	registration.p_distCutoff = 2.0;
	registration.p_memoryLimitMB = std::optional<unsigned long>(10);
	registration.setFixed(*fixed);
	registration.setMoving(*moving);
	Log::CaptureSink log;
	EXPECT_NE(registration.initialize(), 0);
	EXPECT_EQ(log.count(4), 1);
	registration.compute();
	EXPECT_NE(registration.status(), 0);
	EXPECT_EQ(moving->vertex(0), ellipsoid({38, 38, 38})->vertex(0));
}

TEST(DeformableMesh, SphereOntoEllipsoid)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	const Eigen::Vector3d radii(24, 20, 16);
	f.meshes()["surface"] = ellipsoid(radii);
	m.meshes()["surface"] = ellipsoid({20, 20, 20});
	m.keypoints()["pole"] = Eigen::Vector3d(0, 0, 20);
	DeformableMesh method;
	const double cell = method.spacingFor(*f.meshes()["surface"].value(), *m.meshes()["surface"].value());
	const Log::CaptureSink messages;
	auto d = method.computeRegistration(f, m, false, nullptr);
	ASSERT_TRUE(d);
	// Shapes this close after the alignment are no cause for a warning, and a sphere turned any way
	// fits alike: no pose is named, the least turn (none) is kept, and the pole lands on the
	// ellipsoid's.
	for (const Log::Entry& entry : messages.entries())
		EXPECT_LT(entry.level, 3) << entry.message;

	GenericASC outC;
	AnatomicalStructure& out = addStructure(outC, "A");
	ASSERT_TRUE(applyDeformation(m, *d, out, true));
	const Mesh& moved = *out.meshes()["surface"].value();
	double sum = 0.0, worst = 0.0;
	for (int i = 0; i < moved.numberOfVertices(); ++i)
	{
		const double e = ellipsoidDistance(worldVertex(moved, i), radii);
		sum += e;
		worst = std::max(worst, e);
	}
	EXPECT_LT(sum / moved.numberOfVertices(), cell);
	EXPECT_LT(worst, 2.0 * cell);
	EXPECT_LT((out.keypoints()["pole"].value() - Eigen::Vector3d(0, 0, 16)).norm(), cell);
}

TEST(DeformableMesh, ShiftAndScaleAreRecovered)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	const Eigen::Vector3d radii(24, 20, 16);
	const Eigen::Vector3d shift(3, 0, 0);
	f.meshes()["surface"] = ellipsoid(1.05 * radii, shift);
	m.meshes()["surface"] = ellipsoid(radii);
	DeformableMesh method;
	const double cell = method.spacingFor(*f.meshes()["surface"].value(), *m.meshes()["surface"].value());
	const Log::CaptureSink messages;
	auto d = method.computeRegistration(f, m, false, nullptr);
	ASSERT_TRUE(d);
	// The ellipsoid of three different axes fits as well after a half turn about each of them: that,
	// once, is all that is said, naming no turn kept and a half turn about one of its axes.
	std::vector<std::string> warnings;
	for (const Log::Entry& entry : messages.entries())
		if (entry.level >= 3)
			warnings.push_back(entry.message);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].rfind("Deformable registration of A with mesh surface: its surface fits the fixed one as well after a turn of 180.0 degrees", 0), 0u) << warnings[0];
	// The turn kept, a few billionths of a degree, reads as 0 at the precision shown.
	EXPECT_NE(warnings[0].find(" as after the turn of 0.0 degrees about ("), std::string::npos) << warnings[0];
	EXPECT_FALSE(std::regex_search(warnings[0], std::regex("[0-9]e[-+]?[0-9]|-0\\.0+[^0-9]"))) << warnings[0];
	const auto poses = namedPoses(warnings[0]);
	ASSERT_TRUE(poses) << warnings[0];
	EXPECT_NEAR(poses->otherDegrees, 180.0, 0.05);
	EXPECT_LT(poses->keptDegrees, 0.05);
	EXPECT_NEAR(poses->otherAxis.cwiseAbs().maxCoeff(), 1.0, 0.01) << poses->otherAxis.transpose();
	const ScaledIso3 overall = d->linearPart * d->meshDeformations.at("surface").linearPart;
	EXPECT_NEAR(overall.scale, 1.05, 0.0105);
	EXPECT_LT((overall * Eigen::Vector3d::Zero() - shift).norm(), 0.5 * cell);
}

// A long, thin ellipsoid registered onto a sphere: no similarity brings the two surfaces close,
// and the registration says so, naming the structure and how far apart they stay.
TEST(DeformableMesh, SurfacesLeftFarApartAreNamed)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "L4");
	AnatomicalStructure& m = addStructure(movingC, "L4");
	f.meshes()["surface"] = ellipsoid({10, 10, 10});
	m.meshes()["surface"] = ellipsoid({30, 5, 5});
	const DeformableMesh method;
	const Log::CaptureSink messages;
	ASSERT_TRUE(method.computeRegistration(f, m, false, nullptr));
	const std::string start = "Deformable registration of L4 with mesh surface: after the alignment its surfaces are still ";
	bool named = false;
	for (const Log::Entry& entry : messages.entries())
		if (entry.level == 3 && entry.message.rfind(start, 0) == 0)
		{
			named = true;
			const double apart = std::stod(entry.message.substr(start.size()));
			EXPECT_GT(apart, 1.5) << entry.message;
			EXPECT_LT(apart, 10.0) << entry.message;
		}
	EXPECT_TRUE(named);
}

// The sample's body (an octahedron, alike under a half turn about each axis) turned by 90 degrees
// about x fits as well turned back either way: the registration names the structure, the mesh and
// the reason, and lays the surface onto the fixed one. Turned by 60 degrees, nearer its own pose
// than any pose it matches itself in, it comes back, named with the pose 120 degrees away that
// fits as well.
TEST(DeformableMesh, TwoPosesTheShapeCannotTellApartAreNamed)
{
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	place.topRightCorner<3, 1>() = centre;
	for (const double degrees : {90.0, 60.0})
	{
		SCOPED_TRACE(std::to_string(degrees) + " degrees");
		GenericASC fixedC, movingC;
		AnatomicalStructure& f = addStructure(fixedC, "L2");
		AnatomicalStructure& m = addStructure(movingC, "L2");
		const Eigen::Matrix4d motion = TestSupport::turn(Eigen::Vector3d::UnitX(), degrees, centre, {1, -1, 1});
		f.meshes()["body"] = TestSupport::octahedron({20, 15, 12}, place);
		m.meshes()["body"] = TestSupport::octahedron({20, 15, 12}, motion * place);
		const DeformableMesh method;
		const Log::CaptureSink messages;
		const auto d = method.computeRegistration(f, m, false, nullptr);
		ASSERT_TRUE(d);
		// Two poses turned alike are told apart by their axes: turned back about x, or on about it.
		int named = 0;
		for (const Log::Entry& entry : messages.entries())
			if (entry.level == 3)
			{
				++named;
				const std::string said = degrees == 90.0 ? "a turn of 90.0 degrees about (1.00, 0.00, 0.00) as after the turn of 90.0 degrees about (-1.00, 0.00, 0.00) kept"
														 : "a turn of 120.0 degrees about (1.00, 0.00, 0.00) as after the turn of 60.0 degrees about (-1.00, 0.00, 0.00) kept";
				EXPECT_EQ(entry.message.rfind("Deformable registration of L2 with mesh body: its surface fits the fixed one as well after " + said, 0), 0u) << entry.message;
				EXPECT_NE(entry.message.find("its shape matches itself after a turn and cannot tell them apart"), std::string::npos) << entry.message;
			}
		EXPECT_EQ(named, 1);
		GenericASC outC;
		AnatomicalStructure& out = addStructure(outC, "L2");
		ASSERT_TRUE(applyDeformation(m, *d, out, true));
		const Mesh& moved = *out.meshes()["body"].value();
		const Mesh& target = *f.meshes()["body"].value();
		if (degrees == 60.0)
		{
			for (int i = 0; i < moved.numberOfVertices(); ++i)
				EXPECT_LT((worldVertex(moved, i) - worldVertex(target, i)).norm(), 0.05) << "vertex " << i;
		}
		// Either way, every corner lies on a corner of the fixed body.
		for (int i = 0; i < moved.numberOfVertices(); ++i)
		{
			double nearest = std::numeric_limits<double>::infinity();
			for (int j = 0; j < target.numberOfVertices(); ++j)
				nearest = std::min(nearest, (worldVertex(moved, i) - worldVertex(target, j)).norm());
			EXPECT_LT(nearest, 0.05) << "vertex " << i;
		}
	}
}
