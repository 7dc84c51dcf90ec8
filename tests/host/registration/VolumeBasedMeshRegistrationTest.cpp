// The volume-based mesh registration with its rigid initialisation: a rigidly moved copy of a
// smooth surface comes back exactly, with the additional points carried along; a surface of
// another tessellation and shape is still turned back and then laid onto the fixed one.
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "tests/support/Icosphere.h"
#include "tests/support/Similarity.h"
#include "tests/support/TestMeshes.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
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
TEST(VolumeBasedMeshRegistration, RigidInitialisationUndoesATurnExactly)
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
