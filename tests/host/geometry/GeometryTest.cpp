/*
 * Checks the geometric types: boxes, planes, meshes, point clouds, graphs and splines. Most tests
 * start from small shapes whose results can be worked out by hand, above all a tetrahedron whose
 * vertex and face numbers the mesh tests rely on. Edits are checked from three sides: the value
 * returned, the errors that a CaptureSink counts, and the change signals emitted. Refused input
 * must leave an object as it was, and copies must share neither data nor listeners with their
 * source. The vertex normals of a large random mesh are compared with a plain reference
 * computation written here.
 */
#include "host/core/AlignedBox.h"
#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/Plane.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace Talvenor {
namespace {

using Geometry::AlignedBox;
using Geometry::Plane;

// Feeds the refusal tests: positions, normals and edits that contain it must be turned down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The offset sits in the last column, so the matrix acts on column vectors, and in a product the
// right factor applies first.
Eigen::Matrix4d translation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
	return m;
}

// Turns x into y and y into -x. The cosine of a rounded quarter turn is not exactly 0, so results
// are compared with a tolerance.
Eigen::Matrix4d rotationZ90()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	return m;
}

// A NaN in the actual value fails this check too, because a comparison with NaN is false.
void expectNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tolerance = 1e-12)
{
	EXPECT_LT((actual - expected).norm(), tolerance) << "actual " << actual.transpose() << ", expected " << expected.transpose();
}

// Outward-wound tetrahedron on the unit axes.
std::unique_ptr<Mesh> tetrahedron()
{
	// Faces 0, 1 and 2 lie in the planes z = 0, y = 0 and x = 0; face 3 is the slanted one, (1, 2,
	// 3). Outward winding gives face 0 the normal (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex({0, 0, 0});
	mesh->addVertex({1, 0, 0});
	mesh->addVertex({0, 1, 0});
	mesh->addVertex({0, 0, 1});
	mesh->addFace({0, 2, 1});
	mesh->addFace({0, 1, 3});
	mesh->addFace({0, 3, 2});
	mesh->addFace({1, 2, 3});
	return mesh;
}

TEST(AlignedBox, EmptinessAndGrowth)
{
	AlignedBox box;
	EXPECT_TRUE(box.isEmpty());
	EXPECT_FALSE(box.isValid());
	// An empty box reports a zero extent, not a negative or infinite one. A box around a single
	// point does the same, so emptiness has to be asked for with isEmpty().
	EXPECT_EQ(box.extent(), Eigen::Vector3d::Zero());

	box.addBox(AlignedBox());
	EXPECT_TRUE(box.isEmpty()) << "adding an empty box adds nothing";

	box.addPoint({1, 2, 3});
	EXPECT_FALSE(box.isEmpty()) << "a single point makes a box";
	EXPECT_EQ(box.extent(), Eigen::Vector3d::Zero());
	EXPECT_EQ(box.center(), Eigen::Vector3d(1, 2, 3));

	const AlignedBox before = box;
	box.addBox(AlignedBox());
	EXPECT_EQ(box, before);

	// Joins the point (1, 2, 3) with a box from (-1, 0, 0) to (0, 4, 1). Each axis is extended on
	// its own, so the new maximum takes x and z from the point and y from the box.
	box.addBox(AlignedBox({-1, 0, 0}, {0, 4, 1}));
	EXPECT_EQ(box.min(), Eigen::Vector3d(-1, 0, 0));
	EXPECT_EQ(box.max(), Eigen::Vector3d(1, 4, 3));
	EXPECT_EQ(box.center(), Eigen::Vector3d(0, 2, 1.5));
	EXPECT_EQ(box.extent(), Eigen::Vector3d(2, 4, 3));
	// This point lies on the surface of the box, so the bounds are inclusive.
	EXPECT_TRUE(box.contains({0, 4, 3}));
	EXPECT_FALSE(box.contains({0, 4.1, 3}));

	EXPECT_TRUE(AlignedBox({1, 0, 0}, {0, 1, 1}).isEmpty()) << "crossed corners give an empty box";
}

TEST(AlignedBox, TransformedCoversTheMappedCorners)
{
	const AlignedBox box({0, 0, 0}, {2, 1, 1});
	// The turn applies first: x from 0 to 2 becomes y from 0 to 2, and y from 0 to 1 becomes x
	// from -1 to 0. The shift by 1 then moves x to the range 0 to 1.
	const AlignedBox moved = box.transformed(translation(1, 0, 0) * rotationZ90());
	expectNear(moved.min(), {0, 0, 0});
	expectNear(moved.max(), {1, 2, 1});
	// An empty box must stay empty; mapping its corners like ordinary points could turn it into a
	// real box.
	EXPECT_TRUE(AlignedBox().transformed(rotationZ90()).isEmpty());
}

TEST(Plane, ComputerVisionNormalFormConversions)
{
	struct Case
	{
		Eigen::Vector4d pi;
		Eigen::Vector3d normal;
		double distance;
	};
	// The four numbers are (n, w) with n . x + w = 0, so the distance is -w divided by the length
	// of n. For (0, 3, 4, 10) the length is 5 and the distance -2: the normal keeps its direction
	// and the distance may be negative.
	const Case cases[] = {
		{{0, 0, 1, -5}, {0, 0, 1}, 5.0},
		{{0, 0, 2, -10}, {0, 0, 1}, 5.0},  // not normalised on input
		{{-3, 0, 0, -6}, {-1, 0, 0}, 2.0},  // the plane x = -2
		{{0, 3, 4, 10}, {0, 0.6, 0.8}, -2.0},
	};
	for (const Case& c : cases)
	{
		const Plane plane = Plane::fromComputerVisionNormalForm(c.pi);
		ASSERT_TRUE(plane.isValid());
		expectNear(plane.normal(), c.normal);
		EXPECT_NEAR(plane.distance(), c.distance, 1e-12);
		const Eigen::Vector4d back = plane.toComputerVisionNormalForm();
		// The way back gives the input divided by the length of its normal, not the input itself,
		// because the original scale is not stored.
		EXPECT_LT((back - c.pi / c.pi.head<3>().norm()).norm(), 1e-12);
		// A point on the plane satisfies both forms.
		const Eigen::Vector3d onPlane = plane.distance() * plane.normal();
		// The distance times the unit normal is the point of the plane closest to the origin;
		// homogeneous() appends the 1 that multiplies the fourth number.
		EXPECT_NEAR(c.pi.dot(onPlane.homogeneous()), 0.0, 1e-12);
		EXPECT_NEAR(plane.signedDistance(onPlane), 0.0, 1e-12);
	}
}

TEST(Plane, RefusesDegenerateNormalsAndTransformsAsCovector)
{
	Log::CaptureSink sink;
	// A normal of length zero or with a NaN cannot be normalised, so each call gives an invalid
	// plane and logs one error.
	EXPECT_FALSE(Plane::fromComputerVisionNormalForm({0, 0, 0, 1}).isValid());
	EXPECT_FALSE(Plane::fromComputerVisionNormalForm({kNaN, 0, 1, 1}).isValid());
	EXPECT_EQ(sink.count(Log::Error), 2);

	// z = 5 moved up by 2 is z = 7; rotated by 90° about z, the plane x = 1 becomes y = 1.
	const Plane moved = Plane({0, 0, 1}, 5).transformed(translation(0, 0, 2));
	expectNear(moved.normal(), {0, 0, 1});
	EXPECT_NEAR(moved.distance(), 7.0, 1e-12);
	const Plane turned = Plane({1, 0, 0}, 1).transformed(rotationZ90());
	expectNear(turned.normal(), {0, 1, 0});
	EXPECT_NEAR(turned.distance(), 1.0, 1e-12);
	// Projection moves along the normal alone: z drops from 9 to 5, while x and y stay.
	expectNear(Plane({0, 0, 1}, 5).project({3, 4, 9}), {3, 4, 5});
}

TEST(Mesh, ClosedOnlyWhenEveryEdgeHasTwoFaces)
{
	EXPECT_TRUE(tetrahedron()->isClosed());
	// The argument true also asks for consistent winding, meaning that the two faces at an edge
	// run along it in opposite directions.
	EXPECT_TRUE(tetrahedron()->isWatertight(true));
	EXPECT_FALSE(Mesh().isClosed()) << "no faces";

	Mesh triangle;
	triangle.addVertex({0, 0, 0});
	triangle.addVertex({1, 0, 0});
	triangle.addVertex({0, 1, 0});
	triangle.addFace({0, 1, 2});
	// Each of its three edges belongs to a single face.
	EXPECT_FALSE(triangle.isClosed());

	// Tetrahedron with one face wound the other way: closed, but not consistently oriented.
	Mesh flipped;
	const auto source = tetrahedron();
	for (const Eigen::Vector3d& v : source->vertices())
		flipped.addVertex(v);
	flipped.addFace({0, 2, 1});
	flipped.addFace({0, 1, 3});
	flipped.addFace({0, 3, 2});
	// Face 3 reversed. Its edges now run the same way as in the neighbouring faces, which breaks
	// the orientation but not the count of two faces per edge.
	flipped.addFace({1, 3, 2});
	EXPECT_TRUE(flipped.isClosed());
	EXPECT_FALSE(flipped.isWatertight(true));
	EXPECT_TRUE(flipped.isWatertight(false));

	// A fifth face on an existing edge makes that edge shared by three faces.
	auto extra = tetrahedron();
	extra->addVertex({1, 1, 1});
	// Edge 1-2 already belongs to faces 0 and 3. The new face also brings the edges 2-4 and 4-1,
	// which have no second face.
	extra->addFace({1, 2, 4});
	EXPECT_FALSE(extra->isClosed());
}

TEST(Mesh, RefusesBadIndicesAndPositions)
{
	Log::CaptureSink sink;
	auto mesh = tetrahedron();
	// Valid indices run from 0 to 3 here, so 4 is one past the end; the next face repeats a
	// vertex. Both calls return -1 instead of an index.
	EXPECT_EQ(mesh->addFace({0, 1, 4}), -1);
	EXPECT_EQ(mesh->addFace({0, 1, 1}), -1);
	EXPECT_EQ(mesh->addVertex({kNaN, 0, 0}), -1);
	EXPECT_FALSE(mesh->setVertex(4, {0, 0, 0}));
	EXPECT_FALSE(mesh->setVertex(0, {0, kNaN, 0}));
	EXPECT_EQ(mesh->vertex(-1), Eigen::Vector3d::Zero());
	EXPECT_EQ(mesh->faceVertices(4), Eigen::Vector3i::Constant(-1));
	// One error for each of the seven calls above, the two reads included.
	EXPECT_EQ(sink.count(Log::Error), 7);
	EXPECT_EQ(mesh->numberOfVertices(), 4);
	EXPECT_EQ(mesh->numberOfFaces(), 4);
	EXPECT_EQ(mesh->vertex(0), Eigen::Vector3d::Zero());
}

TEST(Mesh, WholeArraysAreCheckedLikeSingleEdits)
{
	auto mesh = tetrahedron();
	// The colour serves as a marker: if a refused call cleared anything before its checks were
	// complete, hasVertexColors() would turn false.
	mesh->setVertexColor(0, {1, 0, 0, 1});
	const std::vector<Eigen::Vector3d> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
	const double inf = std::numeric_limits<double>::infinity();
	struct Case
	{
		const char* what;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
	};
	// Each row has one defect. Two of them place it in the second face, after a valid first one,
	// so a check that stopped early would miss it.
	const Case refused[] = {
		{"NaN position", {{0, 0, 0}, {1, 0, 0}, {0, kNaN, 0}}, {{0, 1, 2}}},
		{"infinite position", {{0, 0, 0}, {1, 0, 0}, {0, 0, -inf}}, {}},
		{"index past the end", square, {{0, 1, 2}, {0, 2, 4}}},
		{"negative index", square, {{-1, 1, 2}}},
		{"repeated index", square, {{0, 1, 2}, {3, 3, 2}}},
	};
	for (const Case& c : refused)
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(mesh->setGeometry(c.vertices, c.faces)) << c.what;
		EXPECT_EQ(sink.count(Log::Error), 1) << c.what;
		EXPECT_EQ(mesh->numberOfVertices(), 4) << c.what;
		EXPECT_TRUE(mesh->hasVertexColors()) << c.what;
	}

	int emitted = 0;
	mesh->signalMeshChanged.connect([&] { ++emitted; });
	// Splits the square into two triangles along the diagonal 0-2. The colours are dropped, since
	// they belonged to the old vertices.
	ASSERT_TRUE(mesh->setGeometry(square, {{0, 1, 2}, {0, 2, 3}}));
	EXPECT_EQ(emitted, 1);
	EXPECT_EQ(mesh->vertices(), square);
	EXPECT_EQ(mesh->faceVertices(1), Eigen::Vector3i(0, 2, 3));
	EXPECT_FALSE(mesh->hasVertexColors());
	// Normals follow the new geometry.
	EXPECT_EQ(mesh->faceNormal(0), Eigen::Vector3d(0, 0, 1));

	{
		Log::CaptureSink sink;
		// The mesh now has 4 vertices, 2 faces and 2 * 3 = 6 halfedges, so arrays of 3, 3 and 5
		// entries do not fit and are refused.
		EXPECT_FALSE(mesh->setVertexColors(std::vector<Eigen::Vector4f>(3)));
		EXPECT_FALSE(mesh->setFaceLabels({1, 2, 3}));
		EXPECT_FALSE(mesh->setHalfedgeColors(std::vector<Eigen::Vector4f>(5)));
		EXPECT_EQ(sink.count(Log::Error), 3);
	}
	EXPECT_FALSE(mesh->hasVertexColors() || mesh->hasFaceLabels() || mesh->hasHalfedgeColors());

	ASSERT_TRUE(mesh->setVertexColors(std::vector<Eigen::Vector4f>(4, Eigen::Vector4f(0.5f, 0, 0, 1))));
	ASSERT_TRUE(mesh->setFaceLabels({7, 9}));
	std::vector<Eigen::Vector4f> corners(6, Eigen::Vector4f::Zero());
	// Corner colours are stored face by face, three per face, so this slot is 3 * 1 + 2 = 5.
	corners[5] = {0, 0, 1, 1};  // face 1, corner 2: vertex 3
	ASSERT_TRUE(mesh->setHalfedgeColors(corners));
	EXPECT_EQ(mesh->vertexColor(3), Eigen::Vector4f(0.5f, 0, 0, 1));
	EXPECT_EQ(mesh->faceLabel(1), 9u);
	// The vertex comes first and the face second.
	EXPECT_EQ(mesh->halfedgeColor(3, 1), Eigen::Vector4f(0, 0, 1, 1));
	EXPECT_EQ(mesh->vertexColors().size(), 4u);
	EXPECT_EQ(mesh->faceLabels(), (std::vector<unsigned>{7, 9}));
	EXPECT_EQ(mesh->halfedgeColors(), corners);
}

// Readers fill the arrays piece by piece; a failing read or a bad element in a later piece
// leaves the mesh as it was.
TEST(Mesh, ReadArraysAreCheckedPieceByPiece)
{
	const std::size_t count = 20000;
	// Makes a reader that puts a NaN at the position given. Passing the count itself places it
	// past the end, so every vertex is good.
	auto line = [](std::size_t bad) {
		// The counter lives in the lambda and carries on from call to call, because a reader is
		// asked for n elements at a time and has to remember where it stopped.
		return [bad, next = std::size_t(0)](Eigen::Vector3d* into, std::size_t n) mutable {
			for (std::size_t i = 0; i < n; ++i, ++next)
				into[i] = Eigen::Vector3d(double(next), next == bad ? kNaN : 0.0, 1.0);
			return true;
		};
	};
	auto strip = [](std::size_t bad) {
		// Face i joins the vertices i, i + 1 and i + 2; the bad one names its first vertex twice.
		return [bad, next = 0](Eigen::Vector3i* into, std::size_t n) mutable {
			for (std::size_t i = 0; i < n; ++i, ++next)
				into[i] = static_cast<std::size_t>(next) == bad ? Eigen::Vector3i(next, next, next + 1) : Eigen::Vector3i(next, next + 1, next + 2);
			return true;
		};
	};
	auto mesh = tetrahedron();
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(mesh->readVertices(count, line(15000)));
		// The message gives the index within the whole array, not within the piece in which the
		// vertex was found.
		EXPECT_TRUE(sink.contains(Log::Error, "Core.Mesh", "Refusing vertex 15000: its position is not finite"));
		EXPECT_FALSE(mesh->readVertices(count, [](Eigen::Vector3d*, std::size_t) { return false; }));
		EXPECT_EQ(mesh->numberOfVertices(), 4);
		EXPECT_EQ(mesh->numberOfFaces(), 4);
	}
	ASSERT_TRUE(mesh->readVertices(count, line(count)));
	EXPECT_EQ(mesh->numberOfVertices(), static_cast<int>(count));
	// New vertices drop the old faces, whose indices referred to the previous array. Vertices
	// therefore have to be read before faces.
	EXPECT_EQ(mesh->numberOfFaces(), 0);
	EXPECT_EQ(mesh->vertex(12345), Eigen::Vector3d(12345, 0, 1));
	{
		Log::CaptureSink sink;
		// A strip over 20000 vertices has 19998 faces, the last one ending at vertex 19999. One
		// face more would name vertex 20000.
		EXPECT_FALSE(mesh->readFaces(count - 2, strip(9000)));
		EXPECT_EQ(sink.count(Log::Error), 1);
		EXPECT_FALSE(mesh->readFaces(count - 1, strip(count)));  // the last face names a vertex past the end
		EXPECT_EQ(mesh->numberOfFaces(), 0);
	}
	ASSERT_TRUE(mesh->readFaces(count - 2, strip(count)));
	EXPECT_EQ(mesh->faceVertices(17000), Eigen::Vector3i(17000, 17001, 17002));
}

TEST(Mesh, CopyIsIndependentAndUnconnected)
{
	auto source = tetrahedron();
	source->setName("bone");
	source->setMatrixToWorld(translation(0, 0, 5));
	source->setFaceLabel(2, 7);
	int sourceSignals = 0;
	// Connected before the copy is made: had the copy taken over the listeners, its edits below
	// would raise these counters.
	source->signalMeshChanged.connect([&] { ++sourceSignals; });
	int sourceMatrixSignals = 0;
	source->signalMatrixToWorldChanged.connect([&](const Data*) { ++sourceMatrixSignals; });

	Mesh copy(*source);
	EXPECT_EQ(copy.name(), "bone");
	EXPECT_EQ(copy.matrixToWorld(), translation(0, 0, 5));
	EXPECT_EQ(copy.vertices(), source->vertices());
	EXPECT_EQ(copy.faceLabel(2), 7u);
	EXPECT_TRUE(copy.isClosed());

	// Edits vertices, labels and matrix of the copy, so storage shared with the source would show
	// up in any of the three.
	copy.setVertex(1, {2, 0, 0});
	copy.setFaceLabel(2, 9);
	copy.setMatrixToWorld(Eigen::Matrix4d::Identity());
	EXPECT_EQ(source->vertex(1), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(source->faceLabel(2), 7u);
	EXPECT_EQ(source->matrixToWorld(), translation(0, 0, 5));
	EXPECT_EQ(sourceSignals, 0);
	EXPECT_EQ(sourceMatrixSignals, 0);
}

TEST(Mesh, UpdateBracketsEmitOnce)
{
	auto mesh = tetrahedron();
	int signals = 0;
	mesh->signalMeshChanged.connect([&] { ++signals; });

	mesh->setVertex(0, {0, 0, -1});
	EXPECT_EQ(signals, 1) << "an edit outside a bracket announces itself";

	signals = 0;
	mesh->beginUpdate();
	// Brackets nest, and the announcement waits until the outermost one closes.
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, mesh->vertex(i) + Eigen::Vector3d(1, 0, 0));
	mesh->endUpdate();
	EXPECT_EQ(signals, 0) << "the inner bracket stays quiet";
	mesh->setVertexColor(0, {1, 0, 0, 1});
	mesh->endUpdate();
	// Four moved vertices and one colour together give a single signal.
	EXPECT_EQ(signals, 1);
	EXPECT_FALSE(mesh->isUpdating());

	Log::CaptureSink sink;
	// An endUpdate without a matching beginUpdate logs an error and emits nothing.
	mesh->endUpdate();
	EXPECT_EQ(signals, 1);
	EXPECT_EQ(sink.count(Log::Error), 1);

	signals = 0;
	for (int f = 0; f < mesh->numberOfFaces(); ++f)
		mesh->setFaceLabel(f, 3, true);
	EXPECT_EQ(signals, 0) << "silent labelling leaves the announcement to the caller";
	EXPECT_TRUE(mesh->hasFaceLabels());
}

TEST(Mesh, HalfedgeColorsAreAddressedByVertexAndFace)
{
	auto mesh = tetrahedron();
	EXPECT_FALSE(mesh->hasHalfedgeColors());
	// Reading a colour that was not set gives zeros, even before any colour storage exists.
	EXPECT_EQ(mesh->halfedgeColor(1, 0), Eigen::Vector4f::Zero());

	// Face 3 is (1, 2, 3): colour the corner at vertex 2 only.
	const Eigen::Vector4f colour(0.2f, 1.0f, 1.0f, 0.0f);
	EXPECT_TRUE(mesh->setHalfedgeColor(2, 3, colour));
	EXPECT_TRUE(mesh->hasHalfedgeColors());
	EXPECT_EQ(mesh->halfedgeColor(2, 3), colour);
	EXPECT_EQ(mesh->halfedgeColor(1, 3), Eigen::Vector4f::Zero());
	EXPECT_EQ(mesh->halfedgeColor(2, 0), Eigen::Vector4f::Zero()) << "same vertex, other face";

	Log::CaptureSink sink;
	EXPECT_FALSE(mesh->setHalfedgeColor(0, 3, colour)) << "vertex 0 is no corner of face 3";
	// Face 4 does not exist yet; it is added further down.
	EXPECT_FALSE(mesh->setHalfedgeColor(1, 4, colour));
	EXPECT_EQ(sink.count(Log::Error), 2);

	// Faces added later get uncoloured halfedges; the copy carries the colours.
	mesh->addVertex({1, 1, 1});
	// The colours exist already, so the new face must extend them by its own three corners without
	// disturbing the others.
	const int f = mesh->addFace({1, 2, 4});
	EXPECT_EQ(mesh->halfedgeColor(4, f), Eigen::Vector4f::Zero());
	EXPECT_EQ(Mesh(*mesh).halfedgeColor(2, 3), colour);
}

TEST(Mesh, BoundsAndNormals)
{
	auto mesh = tetrahedron();
	EXPECT_TRUE(Mesh().bounds().isEmpty());
	mesh->setMatrixToWorld(translation(0, 0, 5) * rotationZ90());
	const AlignedBox world = mesh->bounds();
	// The turn maps x from 0 to 1 onto y, and y from 0 to 1 onto x from -1 to 0; the lift by 5
	// follows. The local bounds below ignore the matrix.
	expectNear(world.min(), {-1, 0, 5});
	expectNear(world.max(), {0, 1, 6});
	EXPECT_EQ(mesh->boundsLocal().max(), Eigen::Vector3d(1, 1, 1));

	expectNear(mesh->faceNormal(0), {0, 0, -1});
	expectNear(mesh->faceNormal(3), Eigen::Vector3d(1, 1, 1).normalized());
	// Vertex 0 sits at a symmetric corner: its normal points away from the solid for every weighting.
	for (auto weighting : {Mesh::VertexNormalWeighting::Uniform, Mesh::VertexNormalWeighting::Area, Mesh::VertexNormalWeighting::Angle,
						   Mesh::VertexNormalWeighting::AngleAndArea})
	{
		mesh->computeVertexNormals(weighting);
		// The three faces at vertex 0 have equal areas and right angles there, so each weighting
		// gives them equal shares and the sum points along (-1, -1, -1).
		expectNear(mesh->vertexNormal(0), -Eigen::Vector3d(1, 1, 1).normalized());
	}
	// Normals follow an edit without being asked.
	mesh->setVertex(3, {0, 0, -1});
	// With vertex 3 below the base, face 1 gives (1, 0, 0) x (0, 0, -1) = (0, 1, 0), where it
	// pointed to -y before.
	expectNear(mesh->faceNormal(1), {0, 1, 0});
}

// Vertex normals as a plain scatter over faces computes them: each corner's angle from its own
// two edges, summed into the vertices in face order.
std::vector<Eigen::Vector3d> plainVertexNormals(const Mesh& mesh, Mesh::VertexNormalWeighting weighting)
{
	std::vector<Eigen::Vector3d> sums(static_cast<std::size_t>(mesh.numberOfVertices()), Eigen::Vector3d::Zero());
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i t = mesh.faceVertices(f);
		const Eigen::Vector3d cross = (mesh.vertex(t[1]) - mesh.vertex(t[0])).cross(mesh.vertex(t[2]) - mesh.vertex(t[0]));
		const double doubleArea = cross.norm();
		// A face without area has no direction, and the division by doubleArea below would give
		// NaN.
		if (doubleArea == 0.0)
			continue;
		for (int k = 0; k < 3; ++k)
		{
			const Eigen::Vector3d p = mesh.vertex(t[k]);
			// The indices modulo 3 pick the next two corners in winding order, so each corner
			// measures the angle between its own edges.
			const Eigen::Vector3d a = mesh.vertex(t[(k + 1) % 3]) - p;
			const Eigen::Vector3d b = mesh.vertex(t[(k + 2) % 3]) - p;
			// atan2 of sine and cosine parts stays accurate for the very small and very flat
			// angles of slivers, where acos would lose digits.
			const double angle = std::atan2(a.cross(b).norm(), a.dot(b));
			double weight = 1.0;
			if (weighting == Mesh::VertexNormalWeighting::Area)
				weight = 0.5 * doubleArea;
			else if (weighting == Mesh::VertexNormalWeighting::Angle)
				weight = angle;
			else if (weighting == Mesh::VertexNormalWeighting::AngleAndArea)
				weight = angle * 0.5 * doubleArea;
			// cross / doubleArea is the unit normal of the face, so the weight alone decides how
			// much the face counts.
			sums[static_cast<std::size_t>(t[k])] += weight * cross / doubleArea;
		}
	}
	// A vertex without faces, or one whose contributions cancel out, keeps a zero normal instead
	// of being divided by zero.
	for (Eigen::Vector3d& n : sums)
		n = n.norm() > 0.0 ? Eigen::Vector3d(n.normalized()) : Eigen::Vector3d::Zero();
	return sums;
}

TEST(Mesh, VertexNormalsAgreeWithAPlainScatterOnARandomMesh)
{
	// Random triangles over shared random vertices, with slivers, a face of no area and unused
	// vertices among them.
	std::mt19937 random(11);
	std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
	std::uniform_int_distribution<int> index(0, 2999);
	std::vector<Eigen::Vector3d> vertices(3000);
	for (auto& v : vertices)
		v = {coordinate(random), coordinate(random), coordinate(random)};
	// These special positions build on the random ones, so they must be set after the loop: vertex
	// 1 almost meets vertex 0, vertex 2 almost lies on the line from 0 to 3, and vertex 5
	// coincides with 6.
	vertices[1] = vertices[0] + Eigen::Vector3d(1e-9, 0, 0);
	vertices[2] = 0.5 * (vertices[0] + vertices[3]) + Eigen::Vector3d(0, 1e-12, 0);
	vertices[5] = vertices[6];
	std::vector<Eigen::Vector3i> faces{{0, 1, 4}, {0, 2, 3}, {5, 6, 7}};
	while (faces.size() < 9000)
	{
		const Eigen::Vector3i f(index(random), index(random), index(random));
		// setGeometry refuses a face that repeats an index, so such triples are drawn again.
		if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2])
			faces.push_back(f);
	}
	Mesh mesh;
	ASSERT_TRUE(mesh.setGeometry(vertices, faces));

	const auto expectAgreement = [&mesh](const char* when) {
		for (auto weighting : {Mesh::VertexNormalWeighting::Uniform, Mesh::VertexNormalWeighting::Area, Mesh::VertexNormalWeighting::Angle,
							   Mesh::VertexNormalWeighting::AngleAndArea})
		{
			mesh.computeVertexNormals(weighting);
			const std::vector<Eigen::Vector3d> plain = plainVertexNormals(mesh, weighting);
			double worst = 0.0;
			// Keeps the largest difference in any component of any normal, so one wrong vertex is
			// enough to fail.
			for (int i = 0; i < mesh.numberOfVertices(); ++i)
				worst = std::max(worst, (mesh.vertexNormal(i) - plain[static_cast<std::size_t>(i)]).lpNorm<Eigen::Infinity>());
			EXPECT_LE(worst, 1e-12) << when << ", weighting " << static_cast<int>(weighting);
		}
	};
	expectAgreement("fresh");
	// A vertex written where it already is keeps the normals; one that moves renews them.
	mesh.computeVertexNormals(Mesh::VertexNormalWeighting::AngleAndArea);
	const Eigen::Vector3d before = mesh.vertexNormal(10);
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		mesh.setVertex(i, mesh.vertex(i));
	// Compared exactly, because writing the same positions must not change a single bit.
	EXPECT_EQ(mesh.vertexNormal(10), before);
	// Moves every seventh vertex, which leaves many faces with both moved and unmoved corners.
	for (int i = 0; i < mesh.numberOfVertices(); i += 7)
		mesh.setVertex(i, mesh.vertex(i) + Eigen::Vector3d(0.5, -0.25, 1.0));
	expectAgreement("after an edit");
}

TEST(Mesh, CopiesGiveTheNormalsOfTheirOwnGeometryAndWeighting)
{
	// Copies made before the normals were ever read, while they are current, and once an edit
	// left them stale. Vertex 1's normal depends on the weighting.
	auto mesh = tetrahedron();
	// Taken from a fresh mesh on which no weighting was chosen, so it shows the default one.
	const Eigen::Vector3d byAngleAndArea = tetrahedron()->vertexNormal(1);
	mesh->computeVertexNormals(Mesh::VertexNormalWeighting::Uniform);
	const Mesh unread(*mesh);
	const Eigen::Vector3d uniform = mesh->vertexNormal(1);
	// Guards the test itself: if both weightings gave nearly the same normal, the comparisons
	// below could not tell them apart.
	ASSERT_GT((uniform - byAngleAndArea).norm(), 1e-3);
	const Eigen::Vector3d face = mesh->faceNormal(3);
	const Mesh current(*mesh);
	mesh->setVertex(3, {0, 0, -1});
	// Copied after the edit and before any normal was read again, so the copy has to work out the
	// new normals itself, with the uniform weighting it took over.
	const Mesh stale(*mesh);

	EXPECT_EQ(unread.vertexNormal(1), uniform);
	EXPECT_EQ(current.vertexNormal(1), uniform);
	EXPECT_EQ(current.faceNormal(3), face);
	EXPECT_NE(mesh->vertexNormal(1), uniform);
	EXPECT_EQ(stale.vertexNormal(1), mesh->vertexNormal(1));
	EXPECT_EQ(stale.faceNormal(1), mesh->faceNormal(1));
}

TEST(PointCloud, CopyBoundsAndEdits)
{
	Log::CaptureSink sink;
	// The bad point is left out and the others are kept, unlike in a mesh, where setGeometry
	// refuses the whole array.
	PointCloud cloud({{0, 0, 0}, {1, 2, 3}, {kNaN, 0, 0}});
	EXPECT_EQ(cloud.size(), 2) << "non-finite points are dropped";
	EXPECT_EQ(sink.count(Log::Error), 1);

	cloud.setMatrixToWorld(translation(0, 0, 5));
	// The bounds are in world coordinates: the largest z is 3 + 5 = 8.
	EXPECT_EQ(cloud.bounds().max(), Eigen::Vector3d(1, 2, 8));
	EXPECT_EQ(cloud.kind(), Data::KindPointCloud);

	int signals = 0;
	cloud.signalPointCloudChanged.connect([&] { ++signals; });
	cloud.beginUpdate();
	cloud.setPoint(0, {1, 1, 1});
	cloud.setPoint(1, {2, 2, 2});
	cloud.endUpdate();
	EXPECT_EQ(signals, 1);
	// Two points are left, so index 2 is past the end.
	EXPECT_FALSE(cloud.setPoint(2, {0, 0, 0}));
	EXPECT_FALSE(cloud.setPoint(0, {kNaN, 0, 0}));

	PointCloud copy(cloud);
	copy.setPoint(0, {9, 9, 9});
	copy.setColor(1, {1, 0, 0, 1});
	EXPECT_EQ(cloud.point(0), Eigen::Vector3d(1, 1, 1));
	EXPECT_FALSE(cloud.hasColors());
	// Colouring point 1 creates colours for the whole cloud, and point 0 starts with zeros.
	EXPECT_EQ(copy.color(0), Eigen::Vector4f::Zero());
	// Still the one signal from the bracket: neither the refused edits nor those of the copy add
	// to it.
	EXPECT_EQ(signals, 1);

	// Hands the points over and leaves the cloud empty, without its colours.
	const auto taken = copy.takeData();
	EXPECT_EQ(taken.size(), 2u);
	EXPECT_TRUE(copy.empty());
	EXPECT_FALSE(copy.hasColors());
}

TEST(Graph, VisitsNodesInIndexOrder)
{
	Graph graph;
	for (int i = 0; i < 4; ++i)
		graph.addNode(Eigen::Vector3d(i, 0, 0));
	EXPECT_EQ(graph.addEdge(0, 1), 0);
	{
		Log::CaptureSink sink;
		// Refuses an edge from a node to itself, and after it one to node 4, which is past the
		// end.
		EXPECT_EQ(graph.addEdge(2, 2), -1);
		EXPECT_EQ(graph.addEdge(0, 4), -1);
		EXPECT_EQ(sink.count(Log::Error), 2);
	}

	std::vector<int> indices;
	std::vector<double> xs;
	graph.forEachNode([&](int i, const Graph::NodeInfo& node) {
		indices.push_back(i);
		xs.push_back(node.position.x());
	});
	EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(xs, (std::vector<double>{0, 1, 2, 3}));

	int signals = 0;
	graph.signalGraphChanged.connect([&] { ++signals; });
	int counter = 0;
	// The counter grows by one per call, so node 3 gets y = 30 only if the nodes are visited in
	// index order. The whole pass gives one signal.
	graph.editEachNode([&](Graph::NodeInfo& node) { node.position.y() = 10.0 * counter++; });
	EXPECT_EQ(signals, 1);
	EXPECT_EQ(graph.node(3).position, Eigen::Vector3d(3, 30, 0));

	Log::CaptureSink sink;
	// This form also receives the index. Just node 1 is spoiled, and it must return to the
	// position it had before the call.
	graph.editEachNode([](int i, Graph::NodeInfo& node) {
		if (i == 1)
			node.position.z() = kNaN;
	});
	EXPECT_EQ(graph.node(1).position, Eigen::Vector3d(1, 10, 0)) << "a non-finite edit is undone";
	EXPECT_EQ(sink.count(Log::Error), 1);

	Graph copy(graph);
	// Shifts the nodes of the copy only; node 0 of the source must stay at x = 0.
	copy.editEachNode([](Graph::NodeInfo& node) { node.position.x() += 100; });
	EXPECT_EQ(graph.node(0).position.x(), 0.0);
	EXPECT_EQ(copy.numberOfEdges(), 1);
	graph.setMatrixToWorld(translation(0, 0, 5));
	EXPECT_EQ(graph.bounds().min(), Eigen::Vector3d(0, 0, 5));
}

TEST(Spline, ValueSemantics)
{
	Spline empty;
	EXPECT_TRUE(empty.points().empty());
	EXPECT_FALSE(empty.isClosed());

	Spline spline({{0, 0, 0}, {1, 0, 0}}, true);
	Spline copy = spline;
	// Replaces the points but leaves the closed flag as it was copied.
	copy.setPoints({{5, 5, 5}});
	EXPECT_EQ(spline.numberOfPoints(), 2);
	EXPECT_EQ(copy.getPoints(), (Spline::Points{{5, 5, 5}}));
	EXPECT_TRUE(copy.isClosed());
	EXPECT_NE(copy, spline);
}

}
}
