/*
 * Checks how a point-by-point deformation is fitted between two sets of corresponding points and
 * how it is applied to meshes, point clouds, graphs and splines. A deformation sends world point p
 * to linearPart * (p + displacement), where the displacements are optional and matched to the
 * points by index. The fitting constructors take the target first and the source second;
 * applyDeformation reads a source and writes into a target of the same size, so the tests usually
 * start the target as a copy. Expected results are computed in world coordinates by small helpers,
 * independently of how an object splits a move between its matrix and its local points.
 */
#include "model/AnatomicalStructurePointwiseDeformation.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "model/SimilarityFitting.h"
#include "tests/deformation/DeformationTestSupport.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace DeformationTest;

namespace {

// Six non-coplanar points, one per column.
Eigen::Matrix3Xd samplePoints()
{
	Eigen::Matrix3Xd p(3, 6);
	// The comma initialiser fills row by row, so a point is read downwards: column 4 is (2, 1, 3)
	// and column 5 is (-1, 2, 1).
	p << 0, 1, 0, 0, 2, -1,
		0, 0, 1, 0, 1, 2,
		0, 0, 0, 1, 3, 1;
	return p;
}

std::vector<Eigen::Vector3d> columns(const Eigen::Matrix3Xd& m)
{
	std::vector<Eigen::Vector3d> out;
	for (Eigen::Index i = 0; i < m.cols(); ++i)
		out.emplace_back(m.col(i));
	return out;
}

Eigen::Matrix3Xd mapped(const ScaledIso3& x, const Eigen::Matrix3Xd& p)
{
	Eigen::Matrix3Xd q(3, p.cols());
	for (Eigen::Index i = 0; i < p.cols(); ++i)
		q.col(i) = x * Eigen::Vector3d(p.col(i));
	return q;
}

// What the deformation does to world point i.
Eigen::Vector3d expectedImage(const Pointwise& d, const Eigen::Vector3d& p, std::size_t i)
{
	// The displacement is added before the linear part acts, so it is expressed in source world
	// coordinates and gets rotated and scaled with the point. The index i must follow the order in
	// which the deformation was built.
	return d.linearPart * (d.displacements ? Eigen::Vector3d(p + (*d.displacements)[i]) : p);
}

// A rigid placement, rotation block of determinant 1, that differs from the identity so that
// mixing up local and world coordinates changes the result.
Eigen::Matrix4d sampleMeshFrame()
{
	Eigen::Matrix4d f = Eigen::Matrix4d::Identity();
	f.block<3, 3>(0, 0) = rotationAbout({1, 1, 0}, 0.3);
	f.block<3, 1>(0, 3) = Eigen::Vector3d(5, -2, 1);
	return f;
}

// A closed tetrahedron-like mesh over the sample points, placed by sampleMeshFrame().
Mesh sampleMesh()
{
	Mesh mesh;
	for (const auto& p : columns(samplePoints()))
		mesh.addVertex(p);
	// The first four faces close a tetrahedron over vertices 0 to 3. The fifth uses vertices 4 and
	// 5, so that each vertex belongs to some face.
	mesh.addFace({0, 2, 1});
	mesh.addFace({0, 1, 3});
	mesh.addFace({1, 2, 3});
	mesh.addFace({0, 3, 2});
	mesh.addFace({3, 4, 5});
	mesh.setMatrixToWorld(sampleMeshFrame());
	return mesh;
}

std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	std::vector<Eigen::Vector3d> out;
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		out.push_back(toWorld(mesh.matrixToWorld(), mesh.vertex(i)));
	return out;
}

std::vector<Eigen::Vector3d> worldNodes(const Graph& graph)
{
	std::vector<Eigen::Vector3d> out;
	graph.forEachNode([&](const Graph::NodeInfo& n) { out.push_back(toWorld(graph.matrixToWorld(), n.position)); });
	return out;
}

void expectPointsNear(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b, double tol)
{
	// A size mismatch leaves this helper only, before the loop can index past the shorter vector;
	// the calling test carries on. A NaN coordinate also fails below, because NaN < tol is false.
	ASSERT_EQ(a.size(), b.size());
	for (std::size_t i = 0; i < a.size(); ++i)
		EXPECT_LT((a[i] - b[i]).norm(), tol) << "point " << i << ": " << a[i].transpose() << " vs " << b[i].transpose();
}

// A similarity with a centre and a non-trivial rotation and scale, and displacements for six points.
Pointwise samplePointwiseDeformation()
{
	const ScaledIso3 linear(Eigen::Vector3d(1, 1, 1), rotationAbout({0, 1, 2}, 0.7), Eigen::Vector3d(0.5, -1, 2), 1.5);
	// One displacement for each column of samplePoints(), in that order. They differ from point to
	// point, so a wrong index shows up, and point 4 has a zero one.
	std::vector<Eigen::Vector3d> d = {{0.1, 0, 0}, {0, 0.2, 0}, {0, 0, -0.3}, {0.05, 0.05, 0}, {0, 0, 0}, {-0.1, 0.1, 0.1}};
	return Pointwise(linear, d);
}

// The result expected from a fit that could not be made. The matrix is compared exactly, and the
// missing centre tells it apart from the centre constructor, which also maps points onto
// themselves.
bool isIdentityWithoutCenter(const Pointwise& d)
{
	return !d.linearPart.center && d.linearPart.toMatrix() == Eigen::Matrix4d::Identity() && !d.displacements;
}

}

TEST(PointwiseDeformationFit, EqualSetsGiveNoDisplacements)
{
	const Eigen::Matrix3Xd p = samplePoints();
	for (bool rigid : {false, true})
	{
		const Pointwise d(p, p, rigid, 1e-5);
		EXPECT_FALSE(d.displacements.has_value());
		EXPECT_LT((mapped(d.linearPart, p) - p).norm(), 1e-12);
	}
}

// The same scaled target is fitted twice. With scale free, the linear part explains everything;
// with a rigid fit, the factor 2 cannot be expressed there and has to end up in the displacements.
TEST(PointwiseDeformationFit, ExactSimilarityNeedsDisplacementsOnlyWhenRigid)
{
	const Eigen::Matrix3Xd source = samplePoints();
	const ScaledIso3 truth(Eigen::Vector3d(0, 1, 0), rotationAbout({1, 0, 0}, 0.4), Eigen::Vector3d(3, 0, -1), 2.0);
	const Eigen::Matrix3Xd target = mapped(truth, source);

	const Pointwise similar(target, source, false, 1e-5);
	EXPECT_FALSE(similar.displacements.has_value());
	EXPECT_NEAR(similar.linearPart.scale, 2.0, 1e-12);
	EXPECT_LT((mapped(similar.linearPart, source) - target).norm(), 1e-10);

	const Pointwise rigid(target, source, true, 1e-5);
	// Exact equality: a rigid fit must leave the scale at 1 and not merely close to it.
	EXPECT_EQ(rigid.linearPart.scale, 1.0);
	ASSERT_TRUE(rigid.displacements.has_value());
	ASSERT_EQ(rigid.displacements->size(), std::size_t(source.cols()));
	// The displacements have to make up the whole remainder, so that linearPart * (p + d) lands on
	// the target point to within rounding.
	for (Eigen::Index i = 0; i < source.cols(); ++i)
		EXPECT_LT((expectedImage(rigid, source.col(i), std::size_t(i)) - target.col(i)).norm(), 1e-12);
}

TEST(PointwiseDeformationFit, ResidualThresholdIsStrict)
{
	// Symmetric sets whose rigid fit is exactly the identity, so that the largest residual is
	// exactly the movement of the two points on the z axis.
	const double a = 1e-5;
	Eigen::Matrix3Xd source(3, 6);
	source << 1, -1, 0, 0, 0, 0,
		0, 0, 1, -1, 0, 0,
		0, 0, 0, 0, a, -a;
	Eigen::Matrix3Xd atThreshold = source;
	// The point moves from a to 2a, a residual of exactly a = 1e-5. Doubling is exact in floating
	// point and so is 2a - a, so no rounding pushes the value off the threshold.
	atThreshold(2, 4) = 2 * a;
	atThreshold(2, 5) = -2 * a;
	Eigen::Matrix3Xd above = source;
	// The residual becomes about 1.0000001e-5, just over the threshold, which must be enough to
	// store displacements for all six points and not only for the two that moved.
	above(2, 4) = 2 * a + 1e-12;
	above(2, 5) = -2 * a - 1e-12;

	// The case really sits on the boundary: the fit is the identity and the largest residual is 1e-5.
	const ScaledIso3 fit = AnatomyPluginUtils::fitScaledIso3(source, atThreshold, false, true);
	// Both checks are preconditions of the test. If the fit picked up even a tiny rotation or
	// shift, the residual would no longer be exactly 1e-5 and the strictness of the comparison
	// would go untested.
	ASSERT_EQ(fit.toMatrix(), Eigen::Matrix4d::Identity());
	ASSERT_EQ((atThreshold - source).colwise().norm().maxCoeff(), 1e-5);

	const Pointwise exact(atThreshold, source, true, 1e-5);
	EXPECT_FALSE(exact.displacements.has_value());

	const Pointwise beyond(above, source, true, 1e-5);
	ASSERT_TRUE(beyond.displacements.has_value());
	EXPECT_EQ(beyond.displacements->size(), 6u);
	for (Eigen::Index i = 0; i < source.cols(); ++i)
		EXPECT_LT((expectedImage(beyond, source.col(i), std::size_t(i)) - above.col(i)).norm(), 1e-15);
}

TEST(PointwiseDeformationFit, ToleranceArgumentIsNotRead)
{
	const Eigen::Matrix3Xd source = samplePoints();
	Eigen::Matrix3Xd target = 1.3 * source;
	// Moving a single point by 0.01 leaves a residual that no similarity of the six points can
	// absorb, so the reference has displacements and the dereferences in the loop have a value to
	// read.
	target(0, 2) += 0.01;
	const Pointwise reference(target, source, false, 1e-5);
	// Read as a threshold, 1.0 or 1e9 would swallow the 0.01 nudge and drop the displacements. The
	// results are compared exactly, since the same computation must run for each value.
	for (double tolerance : {0.0, 1.0, 1e-5, 1e9})
	{
		const Pointwise d(target, source, false, tolerance);
		EXPECT_EQ(d.linearPart.toMatrix(), reference.linearPart.toMatrix());
		ASSERT_EQ(d.displacements.has_value(), reference.displacements.has_value());
		EXPECT_EQ(*d.displacements, *reference.displacements);
	}
}

// Two kinds of unusable input give the same result but differ in logging: unequal counts (6
// against 3) and empty sets are passed over silently, while a non-finite coordinate is reported as
// one error.
TEST(PointwiseDeformationFit, UnusableSetsGiveTheIdentityWithoutCenter)
{
	const Eigen::Matrix3Xd p = samplePoints();
	Eigen::Matrix3Xd withNaN = p;
	withNaN(0, 0) = std::numeric_limits<double>::quiet_NaN();
	Log::CaptureSink capture;
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(p, p.leftCols(3), false, 1e-5)));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(Eigen::Matrix3Xd(3, 0), Eigen::Matrix3Xd(3, 0), false, 1e-5)));
	// Has to be checked before the NaN fit, which adds a message to the same sink.
	EXPECT_EQ(capture.count(), 0);
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(withNaN, p, false, 1e-5)));
	EXPECT_EQ(capture.count(Log::Error), 1);
}

// The same rule through the constructors that take whole objects: six points against one or none,
// and two empty objects, give the identity without a centre for each of the four kinds.
TEST(PointwiseDeformationFit, ObjectsOfDifferentSizeOrWithoutPointsGiveTheIdentity)
{
	Mesh mesh = sampleMesh();
	Mesh emptyMesh;
	Mesh smallerMesh;
	smallerMesh.addVertex({0, 0, 0});
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(mesh, smallerMesh, false)));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(emptyMesh, emptyMesh, false)));

	PointCloud cloud(columns(samplePoints()));
	PointCloud emptyCloud;
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(cloud, emptyCloud, false)));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(emptyCloud, emptyCloud, false)));

	Graph graph;
	graph.addNode(Eigen::Vector3d(1, 2, 3));
	Graph emptyGraph;
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(graph, emptyGraph, false)));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(emptyGraph, emptyGraph, false)));

	Spline spline(columns(samplePoints()));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(spline, Spline(), false)));
	EXPECT_TRUE(isIdentityWithoutCenter(Pointwise(Spline(), Spline(), false)));
}

// A centre with no rotation, scale or shift changes nothing. Equality can be exact because the
// points and the centre are small integers, so subtracting and re-adding the centre, as in 2 - 4 +
// 4, loses nothing.
TEST(PointwiseDeformation, CenterConstructorMapsEveryPointOntoItself)
{
	const Pointwise d(Eigen::Vector3d(4, 5, 6));
	ASSERT_TRUE(d.linearPart.center.has_value());
	EXPECT_EQ(*d.linearPart.center, Eigen::Vector3d(4, 5, 6));
	EXPECT_FALSE(d.displacements.has_value());
	for (const auto& p : columns(samplePoints()))
		EXPECT_EQ(d.linearPart * p, p);
}

// Since g(L(p + d)) = (gL)(p + d), multiplying from the left changes the linear part only. The
// displacements must come through bit for bit.
TEST(PointwiseDeformation, CompositionKeepsTheDisplacements)
{
	const Pointwise d = samplePointwiseDeformation();
	const ScaledIso3 g(Eigen::Vector3d(0, 0, 1), rotationAbout({1, 0, 0}, 1.0), Eigen::Vector3d(1, 1, 1), 0.5);
	const Pointwise composed = g * d;
	EXPECT_EQ(*composed.displacements, *d.displacements);
	EXPECT_TRUE(composed.linearPart.toMatrix().isApprox(g.toMatrix() * d.linearPart.toMatrix(), 1e-12));
}

TEST(PointwiseDeformationFrame, MovesTheOriginAsAPointAndTurnsTheAxesWithoutScaling)
{
	const Eigen::Matrix4d frame = sampleMeshFrame();

	ScaledIso3 translation(std::nullopt);
	translation.translation = Eigen::Vector3d(1, 2, 3);
	// Rotation and scale are set to visible values on purpose: without a centre they must not act,
	// so the expected frame differs from the original only in its origin, (5, -2, 1) becoming (6,
	// 0, 4).
	translation.rotation = rotationAbout({0, 0, 1}, 1.0);
	translation.scale = 5.0;
	Eigen::Matrix4d expected = frame;
	expected.block<3, 1>(0, 3) += Eigen::Vector3d(1, 2, 3);
	EXPECT_EQ(applyDeformation(translation, frame), expected);

	const Eigen::Matrix3d r = rotationAbout({0, 0, 1}, 0.5);
	const ScaledIso3 similarity(Eigen::Vector3d(1, 0, 0), r, Eigen::Vector3d(0, 0, 2), 2.0);
	const Eigen::Matrix4d moved = applyDeformation(similarity, frame);
	const Eigen::Matrix3d block = moved.topLeftCorner<3, 3>();
	const Eigen::Vector3d origin = frame.topRightCorner<3, 1>();
	EXPECT_TRUE(block.isApprox(r * frame.topLeftCorner<3, 3>(), 1e-12));
	// The scale of 2 must stay out of the frame; had it entered the block, the determinant would
	// be 8. It does act on the origin, which is mapped like any other point.
	EXPECT_NEAR(block.determinant(), 1.0, 1e-12);
	EXPECT_TRUE(Eigen::Vector3d(moved.topRightCorner<3, 1>()).isApprox(similarity * origin, 1e-12));
	EXPECT_EQ(moved.row(3), frame.row(3));
}

TEST(PointwiseDeformationApply, MeshGetsDeformedPointsAnUnscaledFrameAndNewNormals)
{
	const Mesh source = sampleMesh();
	const Pointwise d = samplePointwiseDeformation();
	// The copy supplies a target with the same number of vertices and the same faces.
	Mesh target(source);
	ASSERT_TRUE(applyDeformation(source, d, target));

	std::vector<Eigen::Vector3d> expected;
	const auto sourceWorld = worldVertices(source);
	for (std::size_t i = 0; i < sourceWorld.size(); ++i)
		expected.push_back(expectedImage(d, sourceWorld[i], i));
	expectPointsNear(worldVertices(target), expected, 1e-12);

	const Eigen::Matrix4d frame = target.matrixToWorld();
	// The frame follows the linear part alone; displacements show up only in the local vertices.
	EXPECT_TRUE(frame.isApprox(applyDeformation(d.linearPart, source.matrixToWorld()), 1e-12));
	const Eigen::Matrix3d block = frame.topLeftCorner<3, 3>();
	EXPECT_NEAR(block.determinant(), 1.0, 1e-12);
	// The scale lives in the local vertices: without displacements, local distances grow by it.
	Mesh scaled(source);
	ASSERT_TRUE(applyDeformation(source, Pointwise(d.linearPart, std::nullopt), scaled));
	for (int i = 1; i < source.numberOfVertices(); ++i)
		EXPECT_NEAR((scaled.vertex(i) - scaled.vertex(0)).norm(), 1.5 * (source.vertex(i) - source.vertex(0)).norm(), 1e-12);

	// Normals follow the new geometry: face 0's normal against the world-space triangle.
	const Eigen::Vector3i f = target.faceVertices(0);
	// Built from the expected world points in the face's own winding order, so it does not depend
	// on the normals stored in the mesh. The frame block can carry a local normal to the world
	// directly because it is a pure rotation; normals left over from the source would fail here.
	const Eigen::Vector3d worldNormal = (expected[std::size_t(f[1])] - expected[std::size_t(f[0])]).cross(expected[std::size_t(f[2])] - expected[std::size_t(f[0])]).normalized();
	EXPECT_LT((block * target.faceNormal(0) - worldNormal).norm(), 1e-12);
}

// The order is outer * (linearPart * (p + d)). Both transforms have their own centre, rotation and
// scale, so applying them the other way round would give different points.
TEST(PointwiseDeformationApply, MeshOuterTransformActsAfterTheDeformation)
{
	const Mesh source = sampleMesh();
	const Pointwise d = samplePointwiseDeformation();
	const ScaledIso3 outer(Eigen::Vector3d(2, 0, 0), rotationAbout({1, 0, 1}, -0.6), Eigen::Vector3d(0, 3, 0), 0.8);
	Mesh target(source);
	ASSERT_TRUE(applyDeformation(source, outer, d, target));
	std::vector<Eigen::Vector3d> expected;
	const auto sourceWorld = worldVertices(source);
	for (std::size_t i = 0; i < sourceWorld.size(); ++i)
		expected.push_back(outer * expectedImage(d, sourceWorld[i], i));
	expectPointsNear(worldVertices(target), expected, 1e-12);
}

TEST(PointwiseDeformationApply, PointCloudAndGraphMapWorldPoints)
{
	const Pointwise d = samplePointwiseDeformation();

	PointCloud cloud(columns(samplePoints()));
	cloud.setMatrixToWorld(sampleMeshFrame());
	PointCloud cloudTarget(cloud);
	ASSERT_TRUE(applyDeformation(cloud, d, cloudTarget));
	std::vector<Eigen::Vector3d> expected;
	const auto cloudWorld = worldPoints(cloud);
	// These expected points serve the graph as well, because its nodes have the same local
	// positions, order and frame as the cloud.
	for (std::size_t i = 0; i < cloudWorld.size(); ++i)
		expected.push_back(expectedImage(d, cloudWorld[i], i));
	expectPointsNear(worldPoints(cloudTarget), expected, 1e-12);
	EXPECT_TRUE(cloudTarget.matrixToWorld().isApprox(applyDeformation(d.linearPart, sampleMeshFrame()), 1e-12));

	Graph graph;
	for (const auto& p : columns(samplePoints()))
		graph.addNode(p);
	graph.addEdge(0, 1);
	graph.setMatrixToWorld(sampleMeshFrame());
	Graph graphTarget(graph);
	ASSERT_TRUE(applyDeformation(graph, d, graphTarget));
	expectPointsNear(worldNodes(graphTarget), expected, 1e-12);
	EXPECT_EQ(graphTarget.numberOfEdges(), 1);
}

// The control points are taken as world coordinates with no matrix in between, so they are
// compared as they stand. The closed flag set on the source must survive.
TEST(PointwiseDeformationApply, SplinePointsAreMappedDirectly)
{
	const Pointwise d = samplePointwiseDeformation();
	const Spline source(columns(samplePoints()), true);
	Spline target(source);
	ASSERT_TRUE(applyDeformation(source, d, target));
	std::vector<Eigen::Vector3d> expected;
	for (std::size_t i = 0; i < source.points().size(); ++i)
		expected.push_back(expectedImage(d, source.points()[i], i));
	expectPointsNear(target.points(), expected, 1e-12);
	EXPECT_TRUE(target.isClosed());
}

TEST(PointwiseDeformationApply, InPlaceApplicationMatchesACopy)
{
	const Pointwise d = samplePointwiseDeformation();
	Mesh mesh = sampleMesh();
	Mesh copy(mesh);
	// The copy is deformed first, from a temporary, because the in-place call afterwards
	// overwrites the only source. When source and target are one object, a frame or point written
	// too early would be read back as input and make the two results differ.
	ASSERT_TRUE(applyDeformation(Mesh(mesh), d, copy));
	ASSERT_TRUE(applyDeformation(mesh, d, mesh));
	expectPointsNear(worldVertices(mesh), worldVertices(copy), 1e-12);

	Graph graph;
	for (const auto& p : columns(samplePoints()))
		graph.addNode(p);
	Graph graphCopy(graph);
	ASSERT_TRUE(applyDeformation(Graph(graph), d, graphCopy));
	ASSERT_TRUE(applyDeformation(graph, d, graph));
	expectPointsNear(worldNodes(graph), worldNodes(graphCopy), 1e-12);

	Spline spline(columns(samplePoints()));
	Spline splineCopy(spline);
	ASSERT_TRUE(applyDeformation(Spline(spline), d, splineCopy));
	ASSERT_TRUE(applyDeformation(spline, d, spline));
	EXPECT_EQ(spline, splineCopy);
}

TEST(PointwiseDeformationApply, FitThenApplyReproducesTheTarget)
{
	// Two routes to the target: the object itself, and the fit applied to the source.
	const ScaledIso3 truth(Eigen::Vector3d(1, 0, 0), rotationAbout({2, 1, 0}, 0.9), Eigen::Vector3d(-1, 4, 2), 1.7);
	for (bool rigid : {false, true})
	{
		const Mesh source = sampleMesh();
		Mesh target(source);
		for (int i = 0; i < target.numberOfVertices(); ++i)
			target.setVertex(i, target.vertex(i) + Eigen::Vector3d(0.01 * i, -0.02 * i, 0.005));
		// The target's matrix carries the scale 1.7 itself, so its rotation block is not
		// orthonormal. Only world points are compared below, since the result may split the scale
		// between frame and vertices differently.
		target.setMatrixToWorld(truth.toMatrix() * source.matrixToWorld());
		const Pointwise fitted(target, source, rigid);
		ASSERT_TRUE(fitted.displacements.has_value());
		Mesh result(source);
		ASSERT_TRUE(applyDeformation(source, fitted, result));
		expectPointsNear(worldVertices(result), worldVertices(target), 1e-9);

		// No matrix is set on the cloud, graph and spline pairs: the source takes the local
		// vertices and the target the world ones, so the whole move, mesh frame included, lies in
		// the points.
		PointCloud cloudSource(source.vertices());
		PointCloud cloudTarget(worldVertices(target));
		PointCloud cloudResult(cloudSource);
		ASSERT_TRUE(applyDeformation(cloudSource, Pointwise(cloudTarget, cloudSource, rigid), cloudResult));
		expectPointsNear(worldPoints(cloudResult), worldPoints(cloudTarget), 1e-9);

		Graph graphSource, graphTarget;
		for (const auto& p : source.vertices())
			graphSource.addNode(p);
		for (const auto& p : worldVertices(target))
			graphTarget.addNode(p);
		Graph graphResult(graphSource);
		ASSERT_TRUE(applyDeformation(graphSource, Pointwise(graphTarget, graphSource, rigid), graphResult));
		expectPointsNear(worldNodes(graphResult), worldNodes(graphTarget), 1e-9);

		const Spline splineSource(source.vertices());
		const Spline splineTarget(worldVertices(target));
		Spline splineResult(splineSource);
		ASSERT_TRUE(applyDeformation(splineSource, Pointwise(splineTarget, splineSource, rigid), splineResult));
		expectPointsNear(splineResult.points(), splineTarget.points(), 1e-9);
	}
}

// With frame rotation R and origin o, a move of rotation r and scale s sends R v + o to s r R v +
// move(o). The new frame is (r R, move(o)), so the local point is just s v; (2, 1, 3) becomes (3,
// 1.5, 4.5) for s = 1.5. A round trip through world coordinates would leave rounding that the
// exact comparison rejects.
TEST(PointwiseDeformationApply, MovesWithoutDisplacementsOnlyScaleTheLocalPoints)
{
	// The moved frame takes rotation and translation: a rigid move in place leaves the vertices
	// exactly as they were, a similarity scales them by exactly its scale.
	const Eigen::Vector3d centre(1, 2, 0);
	for (double scale : {1.0, 1.5})
	{
		Mesh mesh = sampleMesh();
		// Both lists are taken before the call, because the mesh is deformed in place.
		const std::vector<Eigen::Vector3d> before = mesh.vertices();
		const std::vector<Eigen::Vector3d> world = worldVertices(mesh);
		const ScaledIso3 move(centre, rotationAbout({1, -2, 1}, 0.8), Eigen::Vector3d(3, -1, 4), scale);
		ASSERT_TRUE(applyDeformation(mesh, Pointwise(move, std::nullopt), mesh));
		for (std::size_t i = 0; i < before.size(); ++i)
			EXPECT_EQ(mesh.vertices()[i], Eigen::Vector3d(scale * before[i])) << "scale " << scale << ", vertex " << i;
		std::vector<Eigen::Vector3d> expected;
		for (const auto& p : world)
			expected.push_back(move * p);
		expectPointsNear(worldVertices(mesh), expected, 1e-12);

		PointCloud cloud(before);
		cloud.setMatrixToWorld(sampleMeshFrame());
		ASSERT_TRUE(applyDeformation(cloud, Pointwise(move, std::nullopt), cloud));
		for (std::size_t i = 0; i < before.size(); ++i)
			EXPECT_EQ(cloud.points()[i], Eigen::Vector3d(scale * before[i])) << "scale " << scale << ", point " << i;
		expectPointsNear(worldPoints(cloud), expected, 1e-12);
	}
}

TEST(PointwiseDeformationFit, ObjectsMovedByTheirFramesFitAsTheirWorldPointsDo)
{
	// Objects moved in place (their points kept or scaled, their frames turned) against the fit
	// of the same points in world coordinates: the same transform and the same displacements,
	// also where the points alone cannot fix the move (all on one line), a mirror frame or a
	// nudged point leaves residuals, or a rigid fit cannot follow a scale.
	struct Case
	{
		const char* name;
		// Replaces the scale of the common move; combined with a rigid fit, 1.3 has to be made up
		// by displacements.
		double scale;
		bool rigid;
		bool onALine;
		bool mirrored;
		// Shift of point 4 along the target's local x axis, applied after the move so that it is
		// not scaled; 1e-4 is ten times the residual threshold.
		double nudge;
	};
	const Case cases[] = {
		{"rigid move", 1.0, true, false, false, 0.0},
		{"rigid move, scale free", 1.0, false, false, false, 0.0},
		{"similarity", 1.3, false, false, false, 0.0},
		{"similarity, rigid fit", 1.3, true, false, false, 0.0},
		{"similarity, nudged point", 1.3, false, false, false, 1e-4},
		{"points on a line", 1.0, true, true, false, 0.0},
		{"mirrored frame", 1.0, false, false, true, 0.0},
	};
	const ScaledIso3 move(Eigen::Vector3d(0, 1, 2), rotationAbout({2, 1, -1}, 0.6), Eigen::Vector3d(-2, 5, 1), 1.0);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<Eigen::Vector3d> points = columns(samplePoints());
		if (c.onALine)
			for (std::size_t i = 0; i < points.size(); ++i)
				points[i] = Eigen::Vector3d(1, 2, -1) * double(i);
		PointCloud source(points);
		source.setMatrixToWorld(sampleMeshFrame());
		PointCloud target(source);
		ScaledIso3 g = move;
		g.scale = c.scale;
		ASSERT_TRUE(applyDeformation(source, Pointwise(g, std::nullopt), target));
		if (c.nudge != 0.0)
			target.setPoint(4, target.points()[4] + Eigen::Vector3d(c.nudge, 0, 0));
		if (c.mirrored)
		{
			Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
			mirror(0, 0) = -1.0;
			// Multiplying on the right flips the target's local x axis and leaves its stored
			// points alone. The determinant becomes negative, which no rotation with a positive
			// scale can reproduce.
			target.setMatrixToWorld(target.matrixToWorld() * mirror);
		}

		Mesh sourceMesh, targetMesh;
		// Vertices without faces are enough here, since the fit works on the points.
		ASSERT_TRUE(sourceMesh.setGeometry(source.points(), {}));
		ASSERT_TRUE(targetMesh.setGeometry(target.points(), {}));
		sourceMesh.setMatrixToWorld(source.matrixToWorld());
		targetMesh.setMatrixToWorld(target.matrixToWorld());

		Eigen::Matrix3Xd sourceWorld(3, Eigen::Index(points.size())), targetWorld(3, Eigen::Index(points.size()));
		for (std::size_t i = 0; i < points.size(); ++i)
		{
			sourceWorld.col(Eigen::Index(i)) = worldPoints(source)[i];
			targetWorld.col(Eigen::Index(i)) = worldPoints(target)[i];
		}
		// The reference fit sees world coordinates only and knows nothing of the frames.
		const Pointwise general(targetWorld, sourceWorld, c.rigid, 1e-5);
		for (const Pointwise& d : {Pointwise(target, source, c.rigid), Pointwise(targetMesh, sourceMesh, c.rigid)})
		{
			// Must stop the test on a mismatch, because the reference displacements are
			// dereferenced below whenever the object fit has some.
			ASSERT_EQ(d.displacements.has_value(), general.displacements.has_value());
			EXPECT_NEAR(d.linearPart.scale, general.linearPart.scale, 1e-12);
			// Compares where the transforms send the points and not their matrices: for points on
			// a line, two fits may differ by a turn about it and still agree on each point.
			expectPointsNear(columns(mapped(d.linearPart, sourceWorld)), columns(mapped(general.linearPart, sourceWorld)), 1e-9);
			if (d.displacements)
				expectPointsNear(*d.displacements, *general.displacements, 1e-9);
		}
	}
}

TEST(PointwiseDeformationApply, RefusesMismatchedObjectsWithoutTouchingTheTarget)
{
	const Pointwise d = samplePointwiseDeformation();
	Pointwise tooFew = d;
	// Leaves five displacements for six points.
	tooFew.displacements->pop_back();
	Pointwise nonFinite = d;
	(*nonFinite.displacements)[2].x() = std::numeric_limits<double>::quiet_NaN();
	Pointwise badLinear = d;
	badLinear.linearPart.translation.y() = std::numeric_limits<double>::infinity();

	Mesh source = sampleMesh();
	Mesh smaller;
	smaller.addVertex({0, 0, 0});
	Log::CaptureSink capture;
	EXPECT_FALSE(applyDeformation(source, d, smaller));
	EXPECT_EQ(smaller.vertex(0), Eigen::Vector3d::Zero());
	// Objects of different size are refused without a message, unlike the malformed deformations
	// below, which are logged.
	EXPECT_EQ(capture.count(), 0);

	for (const Pointwise* bad : {&tooFew, &nonFinite, &badLinear})
	{
		capture.clear();
		Mesh mesh(source);
		EXPECT_FALSE(applyDeformation(source, *bad, mesh));
		EXPECT_EQ(mesh.vertices(), source.vertices());
		// The matrix is checked too: a refusal must come before either the frame or the vertices
		// are written.
		EXPECT_EQ(mesh.matrixToWorld(), source.matrixToWorld());

		PointCloud cloud(columns(samplePoints()));
		PointCloud cloudTarget(cloud);
		EXPECT_FALSE(applyDeformation(cloud, *bad, cloudTarget));
		EXPECT_EQ(cloudTarget.points(), cloud.points());

		Graph graph;
		for (const auto& p : columns(samplePoints()))
			graph.addNode(p);
		Graph graphTarget(graph);
		EXPECT_FALSE(applyDeformation(graph, *bad, graphTarget));
		EXPECT_EQ(worldNodes(graphTarget), worldNodes(graph));

		const Spline spline(columns(samplePoints()));
		Spline splineTarget(spline);
		EXPECT_FALSE(applyDeformation(spline, *bad, splineTarget));
		EXPECT_EQ(splineTarget, spline);

		// One error for each of the four refused calls; the sink is cleared at the start of each
		// round, so the count does not add up over the bad deformations.
		EXPECT_EQ(capture.count(Log::Error), 4);
	}

	// The silent size mismatch again, for a target with no points and one with a single point:
	// neither is resized to fit the source.
	PointCloud cloud(columns(samplePoints()));
	PointCloud emptyCloud;
	EXPECT_FALSE(applyDeformation(cloud, d, emptyCloud));
	EXPECT_TRUE(emptyCloud.empty());
	Spline spline(columns(samplePoints()));
	Spline shortSpline(std::vector<Eigen::Vector3d>{{1, 1, 1}});
	EXPECT_FALSE(applyDeformation(spline, d, shortSpline));
	EXPECT_EQ(shortSpline.numberOfPoints(), 1);
}
