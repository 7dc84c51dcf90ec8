// A data file written by an earlier build (tests/fixtures/data-file/written-before.tvf) must keep
// loading, value for value: a block, every host object kind with every optional attribute, and a
// collection, which stores its structures in a nested data file. The content is built here by
// the same code that built it for the stored file.
#include "PersistenceTestSupport.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

using namespace PersistenceTest;

namespace {

const std::string kFixture = std::string(TALVENOR_TEST_FIXTURES) + "/data-file/written-before.tvf";

// The values here must stay those of the stored file: one test compares them after loading, the
// other compares the block's written bytes, so changing a name, a type or a number breaks both.
Properties fixtureBlock()
{
	Properties block("fixture");
	block.setParam("title", std::string("written before"));
	block.setParam("count", 3);
	// 0.1 has no exact binary form, so the exact comparison after loading would notice a pass
	// through a narrower type.
	block.setParam("scale", 0.1);
	block.addSubProperties("child")->setParam("flag", true);
	return block;
}

std::unique_ptr<Mesh> fixtureMesh()
{
	auto mesh = std::make_unique<Mesh>();
	mesh->setName("surface");
	mesh->setModality(Data::CT);
	// Coordinates that a lossy format would change: -0.0 equals 0.0 under ==, 1e-300 becomes zero
	// as a float, and 1e12 does not fit a float's 24-bit mantissa exactly.
	for (const Eigen::Vector3d& v : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, -0.0, 0), Eigen::Vector3d(0, 1e-300, 0),
			 Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(-5, 7, 1e12)})
		mesh->addVertex(v);
	mesh->addFace({0, 1, 2});
	mesh->addFace({0, 2, 3});
	mesh->addFace({4, 3, 2});
	mesh->setVertexColor(1, {0.25f, 0.5f, 0.75f, 1.0f});
	// The third component is the smallest subnormal float, which is lost wherever subnormals are
	// flushed to zero.
	mesh->setVertexColor(4, {1.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 0.5f});
	mesh->setFaceLabel(0, 7);
	mesh->setFaceLabel(2, std::numeric_limits<unsigned>::max());
	// A halfedge is named by a vertex and a face, and the vertex has to be a corner of that face:
	// vertex 2 is in face 0 {0, 1, 2}, and vertex 4 below is in face 2 {4, 3, 2}.
	mesh->setHalfedgeColor(2, 0, {0.1f, 0.2f, 0.3f, 0.4f});
	mesh->setHalfedgeColor(4, 2, {1, 1, 0, 1});
	mesh->setMatrix(rigid(0.3, {1, 2, 3}, {10, -20, 30}));
	return mesh;
}

std::unique_ptr<SharedImageSet> fixtureImages()
{
	auto set = std::make_unique<SharedImageSet>();
	set->setName("scan");
	set->setModality(Data::LabelMap);
	// 3 x 2 x 2 x 1 gives twelve elements, the count the fill loop below relies on.
	ImageDescriptor volume(PixelUShort, 3, 2, 2, 1);
	volume.setSpacing({0.5, 0.25, 2.0}, true);
	volume.shift = -10.5;
	volume.scale = 0.125;
	auto first = std::make_shared<SharedImage>(volume);
	auto* elements = static_cast<std::uint16_t*>(first->mem()->data());
	// The largest value, 11 * 5003 + 1 = 55034, still fits 16 bits unsigned, while those from i =
	// 7 (35022) on would turn negative if read as signed.
	for (int i = 0; i < 12; ++i)
		elements[i] = static_cast<std::uint16_t>(i * 5003 + 1);
	first->setMatrixToWorld(rigid(0.7, {0, 0, 1}, {1, 2, 3}));
	auto second = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 1, 2));
	auto* values = static_cast<float*>(second->mem()->data());
	// The eight elements (2 x 2 x 1 x 2) run from -1.25 to 2.25 in steps of 0.5, each exact as a
	// float.
	for (int i = 0; i < 8; ++i)
		values[i] = 0.5f * static_cast<float>(i) - 1.25f;
	auto third = std::make_shared<SharedImage>(ImageDescriptor(PixelByte, 64, 64, 64, 1), false);
	set->add(first);
	set->add(second);
	set->add(third);
	return set;
}

std::unique_ptr<PointCloud> fixtureCloud()
{
	auto cloud = pointCloud(rigid(-0.2, {1, 0, 0}, {-4, 0, 8}));
	cloud->setName("landmarks");
	return cloud;
}

std::unique_ptr<Graph> fixtureGraph()
{
	auto g = graph(rigid(2.0, {0, 1, 0}, {0, 0, -100}));
	g->setName("vessels");
	return g;
}

// Builds a 3 x 3 grid of vertices and splits its four cells into eight triangles; `shift` moves
// the grid along x so that the meshes of two structures differ.
std::unique_ptr<Mesh> structureMesh(double shift)
{
	auto mesh = std::make_unique<Mesh>();
	for (int y = 0; y < 3; ++y)
		for (int x = 0; x < 3; ++x)
			mesh->addVertex({x + shift, y * 0.5, x * y * 0.25});
	for (int y = 0; y < 2; ++y)
		for (int x = 0; x < 2; ++x)
		{
			// Vertices were added row by row, so v is a cell's first corner, v + 1 its neighbour
			// in x and v + 3 the one in the next row. The last cell has v = 4, and v + 4 = 8 is
			// the last vertex.
			const int v = 3 * y + x;
			mesh->addFace({v, v + 1, v + 3});
			mesh->addFace({v + 1, v + 4, v + 3});
		}
	return mesh;
}

std::unique_ptr<GenericASC> fixtureCollection()
{
	auto collection = std::make_unique<GenericASC>(false);
	collection->setName("spine");
	for (int i = 0; i < 2; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>();
		structure->keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(i, 0.5, -i);
		structure->meshes()["Talvenor.Spine.Vertebra"] = structureMesh(10.0 * i);
		// The collection takes ownership here, so keypoints and meshes have to be filled in before
		// this call.
		collection->addAnatomicalStructure("L" + std::to_string(i + 1), std::move(structure));
	}
	return collection;
}

// Owns the expected objects while the lists below hand out bare pointers to them, so an instance
// must outlive its lists. The order mesh, cloud, graph, images is the record order in the stored
// file, which the tests index by position.
struct FixtureContent
{
	Properties block = fixtureBlock();
	std::unique_ptr<Mesh> mesh = fixtureMesh();
	std::unique_ptr<PointCloud> cloud = fixtureCloud();
	std::unique_ptr<Graph> graph = fixtureGraph();
	std::unique_ptr<SharedImageSet> images = fixtureImages();
	std::unique_ptr<GenericASC> collection = fixtureCollection();

	// Leaves the collection out, since the byte comparison covers the four host records alone.
	DataList hostObjects() const { return DataList{mesh.get(), cloud.get(), graph.get(), images.get()}; }
	DataList all() const { return DataList{mesh.get(), cloud.get(), graph.get(), images.get(), collection.get()}; }
};

// Unlike ==, this tells -0.0 from 0.0 and accepts a NaN with the same bits. Both ranges must hold
// `size` bytes, so callers compare the lengths first.
bool sameBits(const void* a, const void* b, std::size_t size)
{
	return std::memcmp(a, b, size) == 0;
}

// Vertex coordinates are compared as bits, the other values with ==. A failing ASSERT leaves this
// helper only; the calling test goes on.
void expectMeshBitForBit(const Mesh& expected, const Mesh& loaded)
{
	EXPECT_EQ(loaded.name(), expected.name());
	EXPECT_EQ(loaded.modality(), expected.modality());
	EXPECT_EQ(loaded.matrix(), expected.matrix());
	// Has to stop on a mismatch, because the byte comparison below reads as many vertices from the
	// loaded mesh as the expected one has.
	ASSERT_EQ(loaded.numberOfVertices(), expected.numberOfVertices());
	EXPECT_TRUE(sameBits(loaded.vertices().data(), expected.vertices().data(), expected.vertices().size() * sizeof(Eigen::Vector3d)));
	EXPECT_EQ(loaded.faces(), expected.faces());
	// An optional attribute lost as a whole is reported once here instead of once per element in
	// the loops below.
	ASSERT_EQ(loaded.hasVertexColors(), expected.hasVertexColors());
	ASSERT_EQ(loaded.hasFaceLabels(), expected.hasFaceLabels());
	ASSERT_EQ(loaded.hasHalfedgeColors(), expected.hasHalfedgeColors());
	for (int i = 0; i < expected.numberOfVertices(); ++i)
		EXPECT_EQ(loaded.vertexColor(i), expected.vertexColor(i)) << i;
	for (int f = 0; f < expected.numberOfFaces(); ++f)
	{
		EXPECT_EQ(loaded.faceLabel(f), expected.faceLabel(f)) << f;
		for (int k = 0; k < 3; ++k)
		{
			const int v = expected.faceVertices(f)[k];
			EXPECT_EQ(loaded.halfedgeColor(v, f), expected.halfedgeColor(v, f)) << f << " " << k;
		}
	}
}

void expectImagesBitForBit(const SharedImageSet& expected, const SharedImageSet& loaded)
{
	EXPECT_EQ(loaded.name(), expected.name());
	EXPECT_EQ(loaded.modality(), expected.modality());
	EXPECT_EQ(loaded.matrix(), expected.matrix());
	ASSERT_EQ(loaded.size(), expected.size());
	for (int i = 0; i < expected.size(); ++i)
	{
		const SharedImage* a = expected.get(i);
		const SharedImage* b = loaded.get(i);
		// Shift, scale, spacing and the metric flag are compared one by one as well, so the result
		// does not depend on what descriptor equality takes into account.
		EXPECT_TRUE(b->descriptor() == a->descriptor()) << i;
		EXPECT_EQ(b->descriptor().shift, a->descriptor().shift) << i;
		EXPECT_EQ(b->descriptor().scale, a->descriptor().scale) << i;
		EXPECT_EQ(b->descriptor().spacing, a->descriptor().spacing) << i;
		EXPECT_EQ(b->descriptor().isMetric, a->descriptor().isMetric) << i;
		EXPECT_EQ(b->matrixToWorld(), a->matrixToWorld()) << i;
		// Stops before mem() is dereferenced on an image that has no memory where the expected one
		// does.
		ASSERT_EQ(b->hasMem(), a->hasMem()) << i;
		if (a->hasMem())
		{
			ASSERT_EQ(b->mem()->byteSize(), a->mem()->byteSize()) << i;
			EXPECT_TRUE(sameBits(b->mem()->data(), a->mem()->data(), static_cast<std::size_t>(a->mem()->byteSize()))) << i;
		}
	}
}

// A file that cannot be opened gives an empty vector, which the caller's size check catches. The
// stream buffer iterators copy whitespace bytes too, which formatted reading would skip.
std::vector<char> readFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DataFileWrittenBefore : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }
};

}

TEST_F(DataFileWrittenBefore, LoadsEveryValue)
{
	const FixtureContent expected;
	Log::CaptureSink sink;
	auto contents = TalvenorFile::loadFromFile(kFixture);
	ASSERT_TRUE(contents.has_value());
	EXPECT_EQ(sink.count(Log::Error), 0);
	ASSERT_TRUE(contents->block);
	EXPECT_EQ(contents->block->param<std::string>("title"), "written before");
	EXPECT_EQ(contents->block->param<int>("count"), 3);
	EXPECT_EQ(contents->block->param<double>("scale"), 0.1);
	ASSERT_NE(contents->block->subProperties("child"), nullptr);
	EXPECT_TRUE(contents->block->subProperties("child")->param<bool>("flag"));

	// The order is that of FixtureContent. A cast gives null when the object at that position has
	// another type, so a swapped or changed record stops the test before the comparisons.
	ASSERT_EQ(contents->data.size(), 5);
	auto* mesh = dynamic_cast<Mesh*>(contents->data[0]);
	auto* cloud = dynamic_cast<PointCloud*>(contents->data[1]);
	auto* graph = dynamic_cast<Graph*>(contents->data[2]);
	auto* images = dynamic_cast<SharedImageSet*>(contents->data[3]);
	auto* collection = dynamic_cast<GenericASC*>(contents->data[4]);
	ASSERT_TRUE(mesh && cloud && graph && images && collection);

	expectMeshBitForBit(*expected.mesh, *mesh);

	EXPECT_EQ(cloud->name(), "landmarks");
	expectSamePointCloud(*expected.cloud, *cloud);
	EXPECT_EQ(graph->name(), "vessels");
	expectSameGraph(*expected.graph, *graph);
	expectImagesBitForBit(*expected.images, *images);
	EXPECT_EQ(collection->name(), expected.collection->name());
	expectSameContent(*expected.collection, *collection);
	ASSERT_EQ(collection->numAnatomicalStructures(), expected.collection->numAnatomicalStructures());
	for (int i = 0; i < expected.collection->numAnatomicalStructures(); ++i)
	{
		EXPECT_EQ(collection->anatomicalStructure(i)->identifier(), expected.collection->anatomicalStructure(i)->identifier());
		expectSameContent(*expected.collection->anatomicalStructure(i), *collection->anatomicalStructure(i));
	}
}

// The host objects' stored form has not changed: writing the same objects again gives the same
// bytes as the stored file's records hold.
TEST_F(DataFileWrittenBefore, HostObjectsAreWrittenAsBefore)
{
	const FixtureContent content;
	Properties block = fixtureBlock();
	std::vector<char> now;
	TalvenorFile writer(now);
	writer.setBlock(&block);
	ASSERT_TRUE(writer.save(content.hostObjects()));

	const std::vector<char> before = readFile(kFixture);
	// The stored file also holds the collection and so must be the longer one; this also keeps the
	// comparisons below inside `before`.
	ASSERT_GT(before.size(), now.size());
	// Header (less the total length), has-block flag, block section, object count (4 here, 5 in
	// the stored file), then the four host records, which must match byte for byte.
	std::uint64_t blockLength = 0;
	// Offset 25 is the 24-byte header plus the one-byte flag. The length is copied out because
	// that address is not aligned for a 64-bit read.
	std::memcpy(&blockLength, now.data() + 25, 8);
	// With a block of 100 bytes, for instance, the count stands at 24 + 1 + 8 + 100 = 133 and the
	// records start four bytes later, at 137.
	const std::size_t countAt = 24 + 1 + 8 + static_cast<std::size_t>(blockLength);
	// The new file's last eight bytes follow its records, while the stored file goes on with the
	// collection at that place, so they are not compared.
	const std::size_t hostEnd = now.size() - 8;
	// Bytes 16 to 23 are skipped: they hold the total length, which differs because the stored
	// file has one record more.
	EXPECT_TRUE(sameBits(now.data(), before.data(), 16));
	EXPECT_TRUE(sameBits(now.data() + 24, before.data() + 24, countAt - 24));
	EXPECT_TRUE(sameBits(now.data() + countAt + 4, before.data() + countAt + 4, hostEnd - countAt - 4));
}
