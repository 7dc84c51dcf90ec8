// Helpers shared by the persistence tests: registration of the file plug-ins and structure types,
// a collection holding every kind of content, field-by-field comparisons, and save/load through
// the host data file.
#pragma once

#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"
#include "persistence/ASCSetTalvenorFilePlugin.h"
#include "persistence/GenericASCTalvenorFilePlugin.h"
#include "style/ASCDisplayOptions.h"
#include "tests/support/PersistenceRegistration.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFile.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace PersistenceTest {

using TestSupport::registerPersistence;

using namespace Talvenor;

using Strings = std::vector<std::string>;

// Returns a 4x4 pose with the rotation in the upper left 3x3 block and the translation in the last
// column. The last row stays 0, 0, 0, 1 from the identity, which the structure reader demands of a
// frame. The angle is in radians, and the axis may have any length other than zero because it is
// normalized here.
inline Eigen::Matrix4d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

// A tetrahedron with vertex colours, face labels and halfedge colours whose red channel encodes
// the face label (as the reader derives labels from it).
inline std::unique_ptr<Mesh> colouredMesh(const Eigen::Matrix4d& matrix, unsigned firstLabel)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex({0, 0, 0});
	mesh->addVertex({1, 0, 0});
	mesh->addVertex({0, 1, 0});
	mesh->addVertex({0, 0, 1});
	mesh->addFace({0, 2, 1});
	mesh->addFace({0, 1, 3});
	mesh->addFace({0, 3, 2});
	mesh->addFace({1, 2, 3});
	// Red runs 0, 0.1, 0.2, 0.3 over the vertices, so colours that come back in another order are
	// noticed.
	for (int v = 0; v < 4; ++v)
		mesh->setVertexColor(v, Eigen::Vector4f(0.1f * v, 0.2f, 0.3f, 1.0f));
	for (int f = 0; f < 4; ++f)
	{
		// Four consecutive labels: firstLabel 3 gives 3, 4, 5 and 6. Keep them at 255 or below, or
		// the red channel computed from them leaves the range 0 to 1.
		const unsigned label = firstLabel + static_cast<unsigned>(f);
		mesh->setFaceLabel(f, label);
		const Eigen::Vector3i corners = mesh->faceVertices(f);
		// A halfedge colour is addressed by a vertex and a face, so the corners come from the face
		// itself. Label 3 is written as red 3/255, which the reader scales back to 3. Green is 0,
		// 0.25 or 0.5 by corner and tells swapped corners apart, while red is the same at all
		// three.
		for (int c = 0; c < 3; ++c)
			mesh->setHalfedgeColor(corners[c], f, Eigen::Vector4f(static_cast<float>(label / 255.0), 0.25f * c, 0.5f, 1.0f));
	}
	mesh->setMatrixToWorld(matrix);
	return mesh;
}

// A mesh with geometry only.
inline std::unique_ptr<Mesh> plainMesh(const Eigen::Vector3d& offset = Eigen::Vector3d::Zero())
{
	// The offset moves the vertices themselves, and the pose is left as the mesh was created.
	// Without colours or labels, a load that invents them fails the comparison.
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex(offset);
	mesh->addVertex(offset + Eigen::Vector3d(1, 0, 0));
	mesh->addVertex(offset + Eigen::Vector3d(0, 1, 0));
	mesh->addFace({0, 1, 2});
	return mesh;
}

// A 3x2x2 float image whose elements count up, with its own pose and spacing.
inline std::unique_ptr<SharedImageSet> imageSet(const Eigen::Matrix4d& matrix)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 3, 2, 2), true);
	// The 12 elements run from -1.0 to 4.5 in steps of 0.5. Halves are exact in a float, so the
	// element comparison can ask for equality.
	for (std::int64_t i = 0; i < image->descriptor().numberOfElements(); ++i)
		image->mem()->setElement(i, 0.5 * static_cast<double>(i) - 1.0);
	image->setSpacing({0.5, 1.0, 2.0}, true);
	image->setMatrixToWorld(matrix);
	return std::make_unique<SharedImageSet>(image);
}

// Three points with normals and colours. Blue rises by 0.25 per point, and the last point mixes
// 0.125 with 1e-7 to show a loss of digits in the coordinates.
inline std::unique_ptr<PointCloud> pointCloud(const Eigen::Matrix4d& matrix)
{
	auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}, {-1, 0.125, 1e-7}});
	for (int i = 0; i < cloud->size(); ++i)
	{
		cloud->setNormal(i, Eigen::Vector3d(0, 0, 1));
		cloud->setColor(i, Eigen::Vector4f(1.0f, 0.5f, 0.25f * i, 1.0f));
	}
	cloud->setMatrixToWorld(matrix);
	return cloud;
}

// Three nodes with two, no and one feature value, so lists of different lengths and an empty one
// are stored side by side. Edges name nodes by their index, which is why the nodes are added
// first.
inline std::unique_ptr<Graph> graph(const Eigen::Matrix4d& matrix)
{
	auto g = std::make_unique<Graph>();
	g->addNode(Graph::NodeInfo{{0, 0, 0}, {1.5, 2.5}});
	g->addNode(Graph::NodeInfo{{1, 1, 0}, {}});
	g->addNode(Graph::NodeInfo{{2, 0, 1}, {-3}});
	g->addEdge(0, 1);
	g->addEdge(1, 2);
	g->setMatrixToWorld(matrix);
	return g;
}

// A deformation with a centred linear part and a mesh deformation with displacements, and one
// without centre or displacements.
inline AnatomicalStructureDeformation centredDeformation()
{
	// ScaledIso3 takes centre, rotation, translation and scale in that order; the transposed
	// matrix used for the mesh part below is the inverse rotation.
	const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	AnatomicalStructureDeformation deformation(ScaledIso3(Eigen::Vector3d(1, 2, 3), rotation, Eigen::Vector3d(0.1, -0.2, 0.3), 1.25));
	// One of the three displacements is zero. It still has to come back as an element, because the
	// list is compared as a whole.
	deformation.meshDeformations.emplace("Talvenor.Spine.Vertebra",
		AnatomicalStructurePointwiseDeformation(ScaledIso3(Eigen::Vector3d(0, 1, 0), rotation.transpose(), Eigen::Vector3d(1, 1, 1), 0.75),
			std::vector<Eigen::Vector3d>{{0.1, 0.2, 0.3}, {0, 0, 0}, {-1, 2, -3}}));
	// Displacements of nullopt mean that there is no list at all, which the comparison keeps apart
	// from a list without elements.
	deformation.meshDeformations.emplace("Other", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
	return deformation;
}

// A deformation with a part of every kind: mesh, point-cloud, graph and spline parts (with and
// without centre and displacements) and keypoint pairs, with values that only an exact store keeps.
inline AnatomicalStructureDeformation everyPartDeformation()
{
	// Starting from the centred deformation brings in both mesh parts, so only the other kinds are
	// added here.
	AnatomicalStructureDeformation deformation = centredDeformation();
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(1.0 / 3.0, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
	// Thirds and sevenths have no finite decimal or binary form, 1e300 overflows a float, 1e-300
	// vanishes in one, and 5e-324 is the smallest positive double. A store that rounds or narrows
	// its numbers therefore fails the exact comparison.
	deformation.pointCloudDeformations.emplace("cloud", AnatomicalStructurePointwiseDeformation(
		ScaledIso3(Eigen::Vector3d(0.1, 0.2, 0.3), turn, Eigen::Vector3d(-0.0, 1e-300, 5e-324), 1.0 / 3.0),
		std::vector<Eigen::Vector3d>{{0.1, 1.0 / 7.0, -2.5}, {1e300, -1e-17, 0.0}}));
	deformation.pointCloudDeformations.emplace("plain", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
	deformation.graphDeformations.emplace("vessels", AnatomicalStructurePointwiseDeformation(
		ScaledIso3(std::nullopt), std::vector<Eigen::Vector3d>{{0, 0, 1}, {2.0 / 3.0, 0, 0}, {0, -0.3, 0}}));
	// The displacement list is present but empty, the counterpart to "plain" above, which has
	// none. Reading one as the other fails the comparison of the optionals.
	deformation.splineDeformations.emplace("curve", AnatomicalStructurePointwiseDeformation(
		ScaledIso3(Eigen::Vector3d(9, 8, 7), turn.transpose(), Eigen::Vector3d(0.7, 0.8, 0.9), 2.0), std::vector<Eigen::Vector3d>{}));
	// Each key maps to a position and a displacement, in that order.
	deformation.keypointDeformations["Talvenor.Spine.Vertebra.Body.Center"] = {Eigen::Vector3d(1.0 / 3.0, 2, 3), Eigen::Vector3d(0.1, -0.2, 1e-12)};
	// The comma and the space in the key would split it in two if names were joined without
	// quoting or escaping.
	deformation.keypointDeformations["tip, left"] = {Eigen::Vector3d(-4, 5, -6), Eigen::Vector3d::Zero()};
	return deformation;
}

inline AnatomicalStructureDeformation translationDeformation()
{
	// There is no centre, and the translation is the only member set after construction.
	ScaledIso3 linear(std::nullopt);
	linear.translation = Eigen::Vector3d(5, 6, 7);
	return AnatomicalStructureDeformation(linear);
}

// The type of edit does not depend on T, so T is deduced from the entry alone and a lambda can be
// passed directly.
template <class T>
void editAttributes(KeyValueStoreEntry<T>& entry, const std::function<void(Properties&)>& edit)
{
	entry.modify(edit);
}

// Fills a structure with every kind of content, entry attributes (with a nested block) included.
inline void fill(AnatomicalStructure& s, double shift)
{
	// With shift 1 the offset is (1, 2, -1), and the first keypoint becomes (2, 4, 2). The three
	// components differ, so swapped axes show up.
	const Eigen::Vector3d d(shift, 2 * shift, -shift);
	s.keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(1, 2, 3) + d;
	s.keypoints()["A"] = Eigen::Vector3d(-0.1, 1e-9, 12345.678) + d;
	// A number, a string with a comma and a nested block holding a flag cover different kinds of
	// attribute on one entry.
	editAttributes(s.keypoints()["A"], [](Properties& a) {
		a.setParam("confidence", 0.75);
		a.setParam("label", std::string("tip, left"));
		a.addSubProperties("nested")->setParam("flag", true);
	});
	// With shift 1 the coefficients are (0, 0, 1, -3).
	s.planes()["Talvenor.Spine.Vertebra.SuperiorEndPlate"].replace(Eigen::Vector4d(0, 0, 1, -2 - shift));
	editAttributes(s.planes()["Talvenor.Spine.Vertebra.SuperiorEndPlate"], [](Properties& a) { a.setParam("fitted", true); });
	// Only the last point is shifted: with shift 1 it becomes (3, 2, 0).
	s.splines()["curve"] = std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(2, 0, 1) + d});
	// A spline without points is still an entry, and the key comparison fails if it is dropped.
	// The key sorts after "curve", so the empty spline is the last one in key order.
	s.splines()["z-empty"] = std::make_unique<Spline>(Spline::Points{});
	editAttributes(s.splines()["curve"], [](Properties& a) { a.setParam("order", 3); });
	// The image pose differs from the structure's frame, so a load that confuses the two is
	// noticed.
	s.images()["Talvenor.Segmentation"] = imageSet(rigid(0.2, {0, 0, 1}, d));
	editAttributes(s.images()["Talvenor.Segmentation"], [](Properties& a) { a.setParam("labelmap", true); });
	// The faces get the labels 3 to 6, with the matching red values in their halfedge colours.
	s.meshes()["Talvenor.Spine.Vertebra"] = colouredMesh(rigid(0.3, {1, 0, 0}, d), 3);
	s.meshes()["own colour"] = plainMesh(d);
	// This colour belongs to the user and carries no "color_is_from_deprecation_layer" flag. The
	// reader removes a mesh colour that comes with that flag, so this one has to survive a round
	// trip.
	editAttributes(s.meshes()["own colour"], [](Properties& a) { a.setParam("color", Eigen::Vector4d(0.1, 0.2, 0.3, 0.4)); });
	s.pointClouds()["cloud"] = pointCloud(rigid(-0.5, {0, 1, 0}, d));
	editAttributes(s.pointClouds()["cloud"], [](Properties& a) { a.setParam("source", std::string("scanner")); });
	s.graphs()["vessels"] = graph(rigid(1.0, {1, 1, 0}, d));
	// The three deformations range from a bare translation to one with every part, and only this
	// one has attributes, including a nested block.
	s.deformations()["registration"].replace(centredDeformation());
	editAttributes(s.deformations()["registration"], [](Properties& a) {
		a.setParam("method", std::string("icp"));
		a.addSubProperties("quality")->setParam("rms", 0.25);
	});
	s.deformations()["shift"].replace(translationDeformation());
	s.deformations()["every part"].replace(everyPartDeformation());
	// The cast drops the fraction, so shift 1.0 gives "L1".
	s.attributes().setParam("vertebra level", std::string("L") + std::to_string(static_cast<int>(shift)));
	// With shift 1 this is a third, which comes back equal only if the number is stored with full
	// precision.
	s.attributes().setParam("weight", shift / 3.0);
}

// A collection holding three structures (one with every kind of content, one with a keypoint
// only, one empty), collection-level content, attributes, a frame and edited display options.
inline std::unique_ptr<GenericASC> fullCollection()
{
	auto collection = std::make_unique<GenericASC>(false);
	collection->setName("Lumbar spine");
	collection->attributes().setParam("patient", std::string("P-001"));
	// Keypoints, meshes and deformations can sit on the collection itself, apart from those of its
	// structures. They are stored under keys of their own, so content that ends up in the wrong
	// owner is noticed.
	collection->keypoints()["Talvenor.Position"] = Eigen::Vector3d(10, 20, 30);
	collection->meshes()["Talvenor.Ribs"] = plainMesh({5, 5, 5});
	collection->deformations()["global"].replace(translationDeformation());

	auto first = std::make_unique<GenericAnatomicalStructure>();
	// The frame is set while the structure is still empty. Values assigned afterwards are world
	// values, and their local counterparts follow from this frame.
	first->setMatrixToWorld(rigid(0.7, {0, 0, 1}, {1, 2, 3}), true);
	fill(*first, 1.0);
	// The collection takes ownership and first is null afterwards, so all filling has to happen
	// before this line.
	collection->addAnatomicalStructure("Talvenor.Spine.Vertebra", std::move(first));

	auto second = std::make_unique<GenericAnatomicalStructure>();
	second->setMatrixToWorld(rigid(-0.2, {1, 0, 0}, {0, -4, 2}), true);
	second->keypoints()["tip"] = Eigen::Vector3d(4, 5, 6);
	collection->addAnatomicalStructure("L2", std::move(second));

	// A structure without content has to keep its place and its key, since structures are compared
	// by index.
	collection->addAnatomicalStructure("Empty", std::make_unique<GenericAnatomicalStructure>());

	// Unlike the structures' frames, this one is set when the collection already holds content and
	// structures. Moving the line up would test a different situation.
	collection->setMatrixToWorld(rigid(0.1, {0, 1, 1}, {-7, 8, 9}), false);

	// The options component exists only once it has been created here, and displayOptionsOf()
	// reports a failure for a collection without it.
	ASCDisplayOptions& options = collection->components().getOrCreate<ASCDisplayOptions>();
	options.meshAlpha.setValue(0.5);
	options.showSplines.setValue(false);
	options.getOrAppendStyleSheet("Mine").appendOrModify(AnatomyPlugin::Selector::parse("Meshes#L2"), [](Properties& d) { d.setParam("color", std::string("red")); });
	return collection;
}

// --- Comparisons ---------------------------------------------------------------------------------

inline void expectSameMesh(const Mesh& a, const Mesh& b)
{
	// Geometry, pose, colours and labels must be equal to the last bit, with no tolerance.
	EXPECT_EQ(a.vertices(), b.vertices());
	EXPECT_EQ(a.faces(), b.faces());
	EXPECT_EQ(a.matrixToWorld(), b.matrixToWorld());
	EXPECT_EQ(a.hasVertexColors(), b.hasVertexColors());
	EXPECT_EQ(a.hasFaceLabels(), b.hasFaceLabels());
	EXPECT_EQ(a.hasHalfedgeColors(), b.hasHalfedgeColors());
	// EXPECT does not stop the function, so the loops are bounded by both meshes. Different sizes
	// are then reported above without an index running past the smaller mesh.
	for (int v = 0; v < a.numberOfVertices() && v < b.numberOfVertices(); ++v)
		EXPECT_EQ(a.vertexColor(v), b.vertexColor(v));
	for (int f = 0; f < a.numberOfFaces() && f < b.numberOfFaces(); ++f)
	{
		EXPECT_EQ(a.faceLabel(f), b.faceLabel(f)) << "face " << f;
		const Eigen::Vector3i corners = a.faceVertices(f);
		for (int c = 0; c < 3; ++c)
			EXPECT_EQ(a.halfedgeColor(corners[c], f), b.halfedgeColor(corners[c], f));
	}
}

// The ASSERT on the size guards the indexing below. On failure it leaves this function only, and
// the caller carries on with its other checks.
inline void expectSameImages(const SharedImageSet& a, const SharedImageSet& b)
{
	ASSERT_EQ(a.size(), b.size());
	EXPECT_EQ(a.matrixToWorld(), b.matrixToWorld());
	for (int i = 0; i < a.size(); ++i)
	{
		const SharedImage& x = *a.images()[static_cast<std::size_t>(i)];
		const SharedImage& y = *b.images()[static_cast<std::size_t>(i)];
		EXPECT_EQ(x.descriptor(), y.descriptor());
		EXPECT_EQ(x.matrixToWorld(), y.matrixToWorld());
		// Both images need pixels in main memory before mem() is dereferenced in the loop.
		ASSERT_TRUE(x.hasMem() && y.hasMem());
		for (std::int64_t e = 0; e < x.descriptor().numberOfElements(); ++e)
			EXPECT_EQ(x.mem()->element(e), y.mem()->element(e));
	}
}

// The sizes are asserted before the loop because normals and colours are read from both clouds
// with the same index.
inline void expectSamePointCloud(const PointCloud& a, const PointCloud& b)
{
	EXPECT_EQ(a.points(), b.points());
	EXPECT_EQ(a.matrixToWorld(), b.matrixToWorld());
	ASSERT_EQ(a.size(), b.size());
	EXPECT_EQ(a.hasNormals(), b.hasNormals());
	EXPECT_EQ(a.hasColors(), b.hasColors());
	for (int i = 0; i < a.size(); ++i)
	{
		EXPECT_EQ(a.normal(i), b.normal(i));
		EXPECT_EQ(a.color(i), b.color(i));
	}
}

// Edges are compared as a whole, nodes one by one, and the asserted count keeps the node index
// valid in both graphs.
inline void expectSameGraph(const Graph& a, const Graph& b)
{
	EXPECT_EQ(a.edges(), b.edges());
	EXPECT_EQ(a.matrixToWorld(), b.matrixToWorld());
	ASSERT_EQ(a.numberOfNodes(), b.numberOfNodes());
	for (int i = 0; i < a.numberOfNodes(); ++i)
	{
		EXPECT_EQ(a.node(i).position, b.node(i).position);
		EXPECT_EQ(a.node(i).features, b.node(i).features);
	}
}

inline void expectSameLinearPart(const ScaledIso3& a, const ScaledIso3& b)
{
	EXPECT_EQ(a.rotation, b.rotation);
	EXPECT_EQ(a.translation, b.translation);
	EXPECT_EQ(a.scale, b.scale);
	// Whether a centre exists is part of the state. The values are compared only when both sides
	// have one, because dereferencing an empty optional is undefined.
	EXPECT_EQ(a.center.has_value(), b.center.has_value());
	if (a.center && b.center)
	{
		EXPECT_EQ(*a.center, *b.center);
	}
}

// Walks both containers in step, which is valid only because their sizes were asserted equal. The
// text in what names the kind of part and, together with the key, labels failures.
inline void expectSamePointwiseDeformations(const AnatomicalStructureDeformation::PointwiseDeformations& a,
	const AnatomicalStructureDeformation::PointwiseDeformations& b, const char* what)
{
	ASSERT_EQ(a.size(), b.size()) << what;
	for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
	{
		SCOPED_TRACE(std::string(what) + " " + x->first);
		EXPECT_EQ(x->first, y->first);
		expectSameLinearPart(x->second.linearPart, y->second.linearPart);
		// Optionals are equal when both are empty or both hold equal lists, so a missing list and
		// an empty one count as different.
		EXPECT_EQ(x->second.displacements, y->second.displacements);
	}
}

// Has one line for each member of a deformation. A new kind of part needs its own line here, or
// its loss in a round trip goes unnoticed.
inline void expectSameDeformation(const AnatomicalStructureDeformation& a, const AnatomicalStructureDeformation& b)
{
	expectSameLinearPart(a.linearPart, b.linearPart);
	expectSamePointwiseDeformations(a.meshDeformations, b.meshDeformations, "mesh");
	expectSamePointwiseDeformations(a.pointCloudDeformations, b.pointCloudDeformations, "point cloud");
	expectSamePointwiseDeformations(a.graphDeformations, b.graphDeformations, "graph");
	expectSamePointwiseDeformations(a.splineDeformations, b.splineDeformations, "spline");
	EXPECT_EQ(a.keypointDeformations, b.keypointDeformations);
}

// The keys come in the store's iteration order, which is sorted by key, so expected lists have to
// be written sorted.
template <class T>
std::vector<std::string> keysOf(const KeyValueStore<T>& store)
{
	std::vector<std::string> keys;
	for (const auto& element : store)
		keys.push_back(element.first);
	return keys;
}

// Walks two stores in key order: same keys, same attributes, values compared by `same`.
template <class T, class Same>
void expectSameStore(const KeyValueStore<T>& a, const KeyValueStore<T>& b, const char* what, Same same)
{
	// Equal key lists imply equal lengths, so the second iterator cannot run past its end in the
	// loop.
	ASSERT_EQ(keysOf(a), keysOf(b)) << what;
	for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
	{
		SCOPED_TRACE(std::string(what) + " " + x->first);
		// The callbacks dereference value(), so an entry without a valid value has to stop the
		// walk before same is called.
		ASSERT_TRUE(y->second.isValid());
		EXPECT_EQ(x->second.attributes(), y->second.attributes());
		same(x->second, y->second);
	}
}

inline void expectSameContent(const AnatomicalStructure& a, const AnatomicalStructure& b)
{
	EXPECT_EQ(a.serializationID(), b.serializationID());
	EXPECT_EQ(a.identifier(), b.identifier());
	// The frame and the local values may differ by a relative 1e-12, since local values pass
	// through an inverse frame and pick up rounding. The world values in the stores are compared
	// exactly.
	EXPECT_TRUE(a.matrixToWorld().isApprox(b.matrixToWorld(), 1e-12)) << a.matrixToWorld() << "\n\n" << b.matrixToWorld();
	EXPECT_EQ(a.attributes(), b.attributes());
	expectSameStore(a.keypoints(), b.keypoints(), "keypoint", [](const auto& x, const auto& y) {
		EXPECT_EQ(x.value(), y.value());
		EXPECT_TRUE(x.local().isApprox(y.local(), 1e-12));
	});
	expectSameStore(a.planes(), b.planes(), "plane", [](const auto& x, const auto& y) { EXPECT_EQ(x.value(), y.value()); });
	expectSameStore(a.splines(), b.splines(), "spline", [](const auto& x, const auto& y) { EXPECT_EQ(x.value()->points(), y.value()->points()); });
	expectSameStore(a.images(), b.images(), "image", [](const auto& x, const auto& y) { expectSameImages(*x.value(), *y.value()); });
	// Meshes, like keypoints, are checked in local coordinates too, which catches an entry whose
	// world pose is right but whose link to the frame is not.
	expectSameStore(a.meshes(), b.meshes(), "mesh", [](const auto& x, const auto& y) {
		expectSameMesh(*x.value(), *y.value());
		EXPECT_TRUE(x.local().isApprox(y.local(), 1e-12));
	});
	expectSameStore(a.pointClouds(), b.pointClouds(), "point cloud", [](const auto& x, const auto& y) { expectSamePointCloud(*x.value(), *y.value()); });
	expectSameStore(a.graphs(), b.graphs(), "graph", [](const auto& x, const auto& y) { expectSameGraph(*x.value(), *y.value()); });
	expectSameStore(a.deformations(), b.deformations(), "deformation", [](const auto& x, const auto& y) { expectSameDeformation(x.value(), y.value()); });
}

inline Properties displayOptionsOf(const GenericASC& collection)
{
	Properties block;
	const auto* options = collection.components().get<ASCDisplayOptions>();
	// ASSERT cannot be used in a function that returns a value, so the failure is recorded here
	// and the null pointer is skipped below. The result is then an empty block.
	EXPECT_NE(options, nullptr);
	if (options)
		options->configuration(&block);
	return block;
}

// The collection is itself a structure, so its own content goes through the same comparison as
// that of its members. Members are matched by index, which makes their order part of the test.
inline void expectSameCollection(const GenericASC& a, const GenericASC& b)
{
	EXPECT_EQ(a.name(), b.name());
	expectSameContent(a, b);
	EXPECT_EQ(displayOptionsOf(a), displayOptionsOf(b));
	ASSERT_EQ(a.numAnatomicalStructures(), b.numAnatomicalStructures());
	for (int i = 0; i < a.numAnatomicalStructures(); ++i)
	{
		SCOPED_TRACE("structure " + std::to_string(i));
		expectSameContent(*a.anatomicalStructure(i), *b.anatomicalStructure(i));
	}
}

// --- Saving and loading --------------------------------------------------------------------------

// The bytes of a data file holding the objects.
inline std::vector<char> saveFile(const DataList& data)
{
	// The file object works on this vector, so the vector is declared first and outlives it.
	std::vector<char> bytes;
	TalvenorFile file(bytes);
	EXPECT_TRUE(file.save(data));
	return bytes;
}

// The file object is built on the caller's vector, which is therefore not const. An empty result
// means that loading failed.
inline std::optional<OwningDataList> loadFile(std::vector<char>& bytes)
{
	TalvenorFile file(bytes);
	return file.load(-1);
}

// Saves the object alone into a data file and loads it back; null when loading fails.
template <class T>
std::unique_ptr<T> roundTrip(T& object)
{
	std::vector<char> bytes = saveFile(DataList{&object});
	auto loaded = loadFile(bytes);
	// A file with more than the one object counts as a failure too, so stray extra objects do not
	// go unnoticed.
	if (!loaded || loaded->size() != 1)
		return nullptr;
	auto data = loaded->take(0);
	T* typed = dynamic_cast<T*>(data.get());
	if (!typed)
		return nullptr;
	// Ownership is released only after the cast has succeeded. On the failure path above, data
	// still owns the object and deletes it.
	data.release();
	return std::unique_ptr<T>(typed);
}

// The nested file a collection plug-in writes for one collection.
inline std::vector<char> pluginBytes(TalvenorFilePlugin& plugin, Data& data)
{
	// A failed save is recorded, but the bytes written so far are still returned.
	std::ostringstream stream;
	EXPECT_TRUE(plugin.save(&data, stream, nullptr));
	const std::string text = stream.str();
	return std::vector<char>(text.begin(), text.end());
}

// A nested collection file made of the block and the objects.
inline std::vector<char> nestedFile(Properties& block, const DataList& data = {})
{
	std::vector<char> bytes;
	TalvenorFile file(bytes);
	// The block has to be attached before save() so that it is written along with the objects.
	file.setBlock(&block);
	EXPECT_TRUE(file.save(data));
	return bytes;
}

// Runs the plug-in's load on the bytes as its stream.
inline bool pluginLoad(TalvenorFilePlugin& plugin, unsigned typeId, Data& data, const std::vector<char>& bytes)
{
	// The string is built from a range and not from a character pointer, so zero bytes in the file
	// do not cut it short. The plug-in's result is returned unchecked, which lets a test expect a
	// refusal.
	std::istringstream stream(std::string(bytes.begin(), bytes.end()));
	return plugin.load(typeId, &data, stream, nullptr);
}

// Confirms that one message is present and ignores others. Compare the result of messages() where
// an extra message has to fail the test.
inline bool logged(const Log::CaptureSink& sink, int level, const std::string& category, const std::string& message)
{
	return sink.contains(level, category, message);
}

// Messages of exactly this level and category.
inline std::vector<std::string> messages(const Log::CaptureSink& sink, int level, const std::string& category)
{
	// The messages keep the order in which they were logged, so a test can compare the whole list,
	// order included.
	std::vector<std::string> found;
	for (const auto& entry : sink.entries())
		if (entry.level == level && entry.category == category)
			found.push_back(entry.message);
	return found;
}

}
