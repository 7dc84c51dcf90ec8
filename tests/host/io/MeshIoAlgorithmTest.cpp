/*
 * Tests reading and writing STL meshes against byte strings built here, files on disk and the
 * Python package meshio. The fixture owns a temporary folder, and its read and write helpers run a
 * fresh MeshIoAlgorithm per call and check its mode, status and output. binaryStl(kSquare) and
 * kAsciiSquare describe the same two triangles, so expectSquare can judge both formats. The tests
 * that write give the mesh a pose and compare corners in the world, because what is read back has
 * an identity pose.
 */
#include "PythonRunner.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/io/MeshIoAlgorithm.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

using Triangle = std::array<Eigen::Vector3f, 3>;

// Copies the float in the machine's own byte order. STL is little-endian, so the result is a valid
// file on little-endian hosts.
void appendFloat(std::string& out, float v)
{
	char bytes[4];
	std::memcpy(bytes, &v, 4);
	out.append(bytes, 4);
}

// Binary STL bytes: the 80-byte header text, the count, and per triangle a zero normal, the
// corners and a zero attribute.
std::string binaryStl(const std::string& headerText, const std::vector<Triangle>& triangles, std::uint32_t count)
{
	// resize pads a short text with zeros and cuts a long one, so the count lands at offset 80 and
	// the first triangle at 84.
	std::string out = headerText;
	out.resize(80, '\0');
	// The count is written as passed, not taken from the list, so a test can claim 3 triangles
	// over the data of 2.
	out.append(reinterpret_cast<const char*>(&count), 4);
	for (const Triangle& t : triangles)
	{
		for (int i = 0; i < 3; ++i)
			appendFloat(out, 0.0f);
		for (const Eigen::Vector3f& corner : t)
			for (int i = 0; i < 3; ++i)
				appendFloat(out, corner[i]);
		// Three normal floats, nine corner floats and these 2 bytes make 12 + 36 + 2 = 50 bytes
		// per triangle. The two triangles of kSquare thus give 84 + 2 * 50 = 184 bytes.
		out.append(2, '\0');
	}
	return out;
}

std::string binaryStl(const std::string& headerText, const std::vector<Triangle>& triangles)
{
	return binaryStl(headerText, triangles, static_cast<std::uint32_t>(triangles.size()));
}

// The unit square, cut along the diagonal from (0, 0, 0) to (1, 1, 0), with both halves
// counterclockwise seen from +z. The six corners hold four different points, which is what
// expectSquare counts on.
const std::vector<Triangle> kSquare = {
	Triangle{Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(1, 1, 0)},
	Triangle{Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 0), Eigen::Vector3f(0, 1, 0)},
};

// The same triangles as kSquare with uneven indentation, exponents in both cases, a plus sign and
// a negative zero. The corner (+1, 1, -0) has to merge with (1, 1, 0) of the second facet,
// otherwise the mesh ends up with five vertices.
const char* kAsciiSquare = R"(solid square made by hand
  facet normal 0 0 1
    outer loop
      vertex 0 0 0
      vertex 1.0e0 0 0
      vertex +1 1 -0
    endloop
  endfacet
facet normal 0.0 0.0 1.0
outer   loop
	vertex 0 0 0
	vertex 1 1 0
	vertex 0.0 1E0 0.0
endloop
endfacet
endsolid square made by hand
)";

class MeshIoAlgorithmTest : public ::testing::Test
{
protected:
	// A fatal failure here keeps the test body from running without a folder.
	void SetUp() override { ASSERT_TRUE(folder.valid()); }

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	void writeFile(const std::string& name, const std::string& bytes) const
	{
		// Binary mode keeps line ends from being translated, which would change the sizes the
		// tests rely on. The stream closes at the end of the function, so the bytes are on disk
		// before a reader opens them.
		std::ofstream out(path(name), std::ios::binary);
		out << bytes;
	}

	std::string readFile(const std::string& name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	// Reads the file; null (with the status and log checked) when reading must fail.
	std::unique_ptr<Mesh> read(const std::string& name, bool expectSuccess = true)
	{
		Log::CaptureSink sink;
		MeshIoAlgorithm reader;
		// Constructed without data, the algorithm reads; constructed with a list, even an empty
		// one, it writes, as write() checks.
		EXPECT_EQ(reader.ioMode(), IoAlgorithm::Read);
		reader.setLocation(path(name));
		reader.compute();
		OwningDataList output = reader.takeOutput();
		if (!expectSuccess)
		{
			EXPECT_EQ(reader.status(), Algorithm::Error) << name;
			EXPECT_EQ(output.size(), 0) << name;
			EXPECT_GE(sink.count(Log::Error), 1) << name;
			return nullptr;
		}
		EXPECT_EQ(reader.status(), Algorithm::Success) << name;
		EXPECT_EQ(sink.count(Log::Error), 0) << name;
		EXPECT_EQ(output.size(), 1) << name;
		auto meshes = output.extractAll<Mesh>(Data::KindMesh);
		// Anything but exactly one mesh gives null, so that a caller's ASSERT_TRUE stops the test
		// before it dereferences the result.
		return meshes.size() == 1 ? std::move(meshes.front()) : nullptr;
	}

	// Returns the status instead of checking it, because the tests use this for writes that must
	// succeed as well as for writes that must fail.
	int write(const DataList& data, const std::string& name)
	{
		MeshIoAlgorithm writer(data);
		EXPECT_EQ(writer.ioMode(), IoAlgorithm::Write);
		writer.setLocation(path(name));
		writer.compute();
		EXPECT_EQ(writer.takeOutput().size(), 0);
		return writer.status();
	}

	// The square of kSquare read back: four shared vertices, two faces.
	static void expectSquare(const Mesh& mesh)
	{
		// These assertions guard the indexing below. When one fails it leaves this helper alone,
		// and the calling test goes on.
		ASSERT_EQ(mesh.numberOfVertices(), 4);
		ASSERT_EQ(mesh.numberOfFaces(), 2);
		for (int f = 0; f < 2; ++f)
			for (int c = 0; c < 3; ++c)
				EXPECT_EQ(mesh.vertex(mesh.faceVertices(f)[c]), kSquare[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)].cast<double>());
		// Corner 0 of both faces is (0, 0, 0), and (1, 1, 0) is corner 2 of the first and corner 1
		// of the second. Equal indices, not just equal positions, show that the corners were
		// merged.
		EXPECT_EQ(mesh.faceVertices(0)[0], mesh.faceVertices(1)[0]);
		EXPECT_EQ(mesh.faceVertices(0)[2], mesh.faceVertices(1)[1]);
		EXPECT_TRUE(mesh.matrixToWorld().isIdentity());
	}

	// googletest builds a new fixture object for each test, so file names can repeat between tests
	// without meeting.
	Filesystem::TemporaryDirectory folder;
};

}

TEST_F(MeshIoAlgorithmTest, ReadsBinaryByItsSizeEvenWhenTheHeaderSaysSolid)
{
	writeFile("plain.stl", binaryStl("made by hand", kSquare));
	// This header starts like an ASCII file, but its 184 bytes equal 84 + 50 * 2, so it still has
	// to be read as binary.
	writeFile("solid header.stl", binaryStl("solid but binary", kSquare));
	for (const char* name : {"plain.stl", "solid header.stl"})
	{
		SCOPED_TRACE(name);
		const auto mesh = read(name);
		ASSERT_TRUE(mesh);
		expectSquare(*mesh);
	}
	// The mesh is named after the file without its extension. Only the last one goes:
	// "hand.ascii.stl" gives "hand.ascii" in the next test.
	EXPECT_EQ(read("plain.stl")->name(), "plain");
}

TEST_F(MeshIoAlgorithmTest, ReadsAsciiAndMergesCornersIntoSharedVertices)
{
	writeFile("hand.ascii.stl", kAsciiSquare);
	const auto mesh = read("hand.ascii.stl");
	ASSERT_TRUE(mesh);
	expectSquare(*mesh);
	EXPECT_EQ(mesh->name(), "hand.ascii");

	// The second solid has its whole facet on one line, so tokens must be split at any white
	// space. Two of its corners, (1, 0, 0) and (1, 1, 0), exist already and (2, 0, 0) is new,
	// which makes 4 + 1 vertices and 2 + 1 faces.
	const std::string second = "solid second\nfacet normal 0 0 1 outer loop vertex 1 0 0 vertex 2 0 0 vertex 1 1 0 endloop endfacet endsolid second";
	writeFile("two solids.stl", kAsciiSquare + second);
	const auto joined = read("two solids.stl");
	ASSERT_TRUE(joined);
	EXPECT_EQ(joined->numberOfVertices(), 5);
	EXPECT_EQ(joined->numberOfFaces(), 3);
}

TEST_F(MeshIoAlgorithmTest, DegenerateTrianglesAreSkippedWithAWarning)
{
	std::vector<Triangle> triangles = kSquare;
	// Two of the three corners coincide. Since expectSquare wants exactly four vertices, the
	// skipped triangle must not leave its points (5, 5, 5) and (6, 5, 5) behind in the mesh.
	triangles.push_back({Eigen::Vector3f(5, 5, 5), Eigen::Vector3f(5, 5, 5), Eigen::Vector3f(6, 5, 5)});
	writeFile("degenerate.stl", binaryStl("", triangles));
	// read() has a capture sink of its own that looks at errors; the warning has to reach this
	// outer one too.
	Log::CaptureSink sink;
	const auto mesh = read("degenerate.stl");
	ASSERT_TRUE(mesh);
	expectSquare(*mesh);
	EXPECT_EQ(sink.count(Log::Warning), 1);
}

TEST_F(MeshIoAlgorithmTest, DamagedFilesAreRefused)
{
	const std::string binary = binaryStl("binary", kSquare);
	const std::string solidBinary = binaryStl("solid", kSquare);
	std::string nanBinary = binary;
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// Triangle data starts at 84, the normal takes 12 bytes and x another 4, so this sets y of the
	// first corner. The file keeps its size, which leaves the value as the one thing to refuse.
	std::memcpy(nanBinary.data() + 84 + 12 + 4, &nan, 4);
	const std::string ascii = kAsciiSquare;
	// The binary cases break the size rule in both directions: 174 and 186 bytes where the count 2
	// needs 184, and 184 bytes where a count of 3 needs 234. The one with the solid header is a
	// byte short, so it fits neither the binary size nor the ASCII grammar.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"empty", ""},
		{"text", "this is no mesh at all"},
		{"garbage", std::string(300, '\x7f')},
		{"truncated binary", binary.substr(0, binary.size() - 10)},
		{"binary with extra bytes", binary + "xx"},
		{"count larger than the file", binaryStl("binary", kSquare, 3)},
		{"truncated binary with a solid header", solidBinary.substr(0, solidBinary.size() - 1)},
		{"non-finite binary coordinate", nanBinary},
		{"ascii without endsolid", ascii.substr(0, ascii.find("endsolid"))},
		{"ascii cut in a facet", ascii.substr(0, ascii.find("endloop"))},
		{"ascii with four vertices", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid x\n"},
		{"ascii with a bad number", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 zero 0\nvertex 1 1 0\nendloop\nendfacet\nendsolid x\n"},
		{"ascii with nan", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 nan 0\nvertex 1 1 0\nendloop\nendfacet\nendsolid x\n"},
	};
	for (const auto& [label, bytes] : cases)
	{
		writeFile(label + ".stl", bytes);
		read(label + ".stl", false);
	}
	read("missing.stl", false);
}

// Bytes handed over in memory read as the same bytes in the file at the location would: the same
// mesh, name and status, and the same messages, which name the location.
TEST_F(MeshIoAlgorithmTest, BytesInMemoryReadAsTheirFile)
{
	// Each i has its own x plane, so no corners are shared between triangles. The file has 84 + 50
	// * 70000 = 3500084 bytes.
	std::vector<Triangle> many;
	for (int i = 0; i < 70000; ++i)
		many.push_back({Eigen::Vector3f(float(i), 0, 0), Eigen::Vector3f(float(i), 1, 0), Eigen::Vector3f(float(i), 0, 1)});
	std::vector<Triangle> degenerate = kSquare;
	degenerate.push_back({Eigen::Vector3f(5, 5, 5), Eigen::Vector3f(5, 5, 5), Eigen::Vector3f(6, 5, 5)});
	const std::string binary = binaryStl("binary", kSquare);
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"binary", binary},
		{"binary over several chunks", binaryStl("", many)},
		{"ascii", kAsciiSquare},
		{"degenerate", binaryStl("", degenerate)},
		{"empty", ""},
		{"truncated binary", binary.substr(0, binary.size() - 10)},
		{"count larger than the file", binaryStl("binary", kSquare, 3)},
		{"ascii cut in a facet", std::string(kAsciiSquare).substr(0, std::string(kAsciiSquare).find("endloop"))},
	};
	struct Outcome
	{
		int status = -1;
		std::vector<std::string> messages;
		std::unique_ptr<Mesh> mesh;
	};
	// With bytes null the reader opens the location. Otherwise the location is still set, since
	// the mesh name and the messages come from it.
	const auto readOnce = [&](const std::string& name, const ByteBuffer* bytes) {
		Outcome outcome;
		Log::CaptureSink sink;
		MeshIoAlgorithm reader;
		reader.setLocation(path(name));
		if (bytes)
			reader.setBytes(*bytes);
		reader.compute();
		outcome.status = reader.status();
		for (const auto& entry : sink.entries())
			outcome.messages.push_back(entry.message);
		auto meshes = reader.takeOutput().extractAll<Mesh>(Data::KindMesh);
		if (meshes.size() == 1)
			outcome.mesh = std::move(meshes.front());
		return outcome;
	};
	for (const auto& [label, content] : cases)
	{
		SCOPED_TRACE(label);
		const std::string name = label + ".stl";
		writeFile(name, content);
		const Outcome fromFile = readOnce(name, nullptr);
		// Deleting the file first makes sure that the second read cannot fall back on it.
		std::filesystem::remove(path(name));
		const ByteBuffer bytes{std::string_view(content)};
		const Outcome fromBytes = readOnce(name, &bytes);
		EXPECT_EQ(fromBytes.status, fromFile.status);
		EXPECT_EQ(fromBytes.messages, fromFile.messages);
		// Refused input gives null on both sides, which counts as agreement; there is no mesh to
		// compare then.
		ASSERT_EQ(bool(fromBytes.mesh), bool(fromFile.mesh));
		if (!fromFile.mesh)
			continue;
		EXPECT_EQ(fromBytes.mesh->name(), fromFile.mesh->name());
		ASSERT_EQ(fromBytes.mesh->numberOfVertices(), fromFile.mesh->numberOfVertices());
		ASSERT_EQ(fromBytes.mesh->numberOfFaces(), fromFile.mesh->numberOfFaces());
		for (int v = 0; v < fromFile.mesh->numberOfVertices(); ++v)
			EXPECT_EQ(fromBytes.mesh->vertex(v), fromFile.mesh->vertex(v));
		for (int f = 0; f < fromFile.mesh->numberOfFaces(); ++f)
			EXPECT_EQ(fromBytes.mesh->faceVertices(f), fromFile.mesh->faceVertices(f));
	}
}

TEST_F(MeshIoAlgorithmTest, WritesWorldCoordinatesThatReadBackAtTheSamePlace)
{
	Mesh mesh;
	mesh.setName("placed");
	const std::vector<Eigen::Vector3d> vertices = {{0, 0, 0}, {10, 0, 0}, {0, 20, 0}, {0, 0, 30}, {3.25, -7.5, 12.125}};
	for (const Eigen::Vector3d& v : vertices)
		mesh.addVertex(v);
	// Every vertex is used by some face. STL stores no loose vertices, so an unused one would be
	// lost and the vertex counts below would differ.
	for (const Eigen::Vector3i& f : {Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 4)})
		mesh.addFace(f);
	Eigen::Affine3d pose = Eigen::Translation3d(100, -50, 25) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized());
	mesh.setMatrixToWorld(pose.matrix());

	MeshIoAlgorithm named({&mesh});
	EXPECT_EQ(named.suggestedSaveFileName(), "placed.stl");
	ASSERT_EQ(write({&mesh}, "placed.stl"), Algorithm::Success);
	const std::string bytes = readFile("placed.stl");
	// 84 bytes of header and count plus four triangles of 50 bytes: 284.
	EXPECT_EQ(bytes.size(), 84u + 50u * 4u);
	EXPECT_NE(bytes.substr(0, 5), "solid") << "binary headers starting with solid mislead readers that go by the prefix";

	const auto back = read("placed.stl");
	ASSERT_TRUE(back);
	EXPECT_TRUE(back->matrixToWorld().isIdentity());
	ASSERT_EQ(back->numberOfVertices(), mesh.numberOfVertices());
	ASSERT_EQ(back->numberOfFaces(), mesh.numberOfFaces());
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
		for (int c = 0; c < 3; ++c)
		{
			// Vertices may come back in another order, so positions are compared by face and
			// corner. The tolerance leaves room for float storage: near 100, neighbouring floats
			// are about 8e-6 apart.
			const Eigen::Vector3d world = pose * mesh.vertex(mesh.faceVertices(f)[c]);
			EXPECT_LT((back->vertex(back->faceVertices(f)[c]) - world).norm(), 1e-4) << f << " " << c;
		}
	// The pose is a rotation and a translation, so its linear part carries normals over directly.
	// A face with reversed winding would give the opposite normal and a difference of length 2.
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
		EXPECT_LT((back->faceNormal(f) - pose.linear() * mesh.faceNormal(f)).norm(), 1e-6) << "winding kept";
}

TEST_F(MeshIoAlgorithmTest, WritingRefusesAnythingButOneMeshAndLeavesNoFile)
{
	Mesh mesh;
	mesh.addVertex({0, 0, 0});
	mesh.addVertex({1, 0, 0});
	mesh.addVertex({0, 1, 0});
	mesh.addFace({0, 1, 2});
	Mesh other(mesh);
	PointCloud cloud({{1, 2, 3}});
	Mesh far;
	// Finite as a double but above the float maximum of about 3.4e38, so it has no finite value in
	// the file.
	far.addVertex({1e39, 0, 0});
	far.addVertex({1, 0, 0});
	far.addVertex({0, 1, 0});
	far.addFace({0, 1, 2});
	ASSERT_TRUE(Filesystem::createDirectories(folder.path() / "folder.stl"));

	// "folder.stl" is already a directory, and the empty name makes path() return the temporary
	// folder itself, so neither can be opened as a file.
	const std::vector<std::pair<DataList, std::string>> cases = {
		{DataList{}, "none.stl"},
		{DataList{&mesh, &other}, "two.stl"},
		{DataList{&cloud}, "cloud.stl"},
		{DataList{&far}, "far.stl"},
		{DataList{&mesh}, "folder.stl"},
		{DataList{&mesh}, ""},
	};
	for (const auto& [data, name] : cases)
	{
		Log::CaptureSink sink;
		EXPECT_EQ(write(data, name), Algorithm::Error) << name;
		EXPECT_GE(sink.count(Log::Error), 1) << name;
	}
	// Lists everything in the folder, so a partly written or temporary file under another name
	// would show up as well.
	std::vector<std::string> left;
	for (const auto& item : std::filesystem::directory_iterator(folder.path().native()))
		left.push_back(item.path().filename().string());
	EXPECT_EQ(left, std::vector<std::string>{"folder.stl"});
}

TEST_F(MeshIoAlgorithmTest, MeshioReadsOurFilesAndWeReadMeshios)
{
	Mesh mesh;
	for (const Eigen::Vector3d& v : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1)})
		mesh.addVertex(v);
	for (const Eigen::Vector3i& f : {Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 3)})
		mesh.addFace(f);
	const Eigen::Affine3d pose = Eigen::Translation3d(5, 6, 7) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
	mesh.setMatrixToWorld(pose.matrix());
	ASSERT_EQ(write({&mesh}, "ours.stl"), Algorithm::Success);

	// Prints the triangles' corners, face by face, as meshio sees them; then writes a mesh of its own
	// as ASCII STL.
	const char* script = R"(import sys, meshio, numpy
m = meshio.read(sys.argv[1])
triangles = m.cells_dict["triangle"]
print(len(m.points), len(triangles))
for t in triangles:
    for i in t:
        print(*m.points[i])
points = numpy.array([[0, 0, 0], [2, 0, 0], [2, 3, 0], [0, 3, 0], [1, 1.5, 4]], dtype=float)
cells = [("triangle", numpy.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]))]
meshio.write(sys.argv[2], meshio.Mesh(points, cells), file_format="stl", binary=False)
)";
	const auto result = PythonRunner::run(folder.path(), script, {path("ours.stl"), path("theirs.stl")});
	ASSERT_EQ(result.exitCode, 0) << result.output;
	const std::vector<double> values = PythonRunner::numbers(result.output);
	// Two counts, then 9 coordinates for each of the 4 triangles: 38 numbers.
	ASSERT_EQ(values.size(), 2u + 4u * 9u) << result.output;
	EXPECT_EQ(values[0], 4);
	EXPECT_EQ(values[1], 4);
	for (int f = 0; f < 4; ++f)
		for (int c = 0; c < 3; ++c)
		{
			const Eigen::Vector3d world = pose * mesh.vertex(mesh.faceVertices(f)[c]);
			// Face 1, corner 2 starts at 2 + 9 + 6 = 17, behind the two counts.
			const std::size_t at = 2 + static_cast<std::size_t>(9 * f + 3 * c);
			EXPECT_LT((Eigen::Vector3d(values[at], values[at + 1], values[at + 2]) - world).norm(), 1e-5) << f << " " << c;
		}

	EXPECT_EQ(readFile("theirs.stl").substr(0, 5), "solid");
	const auto theirs = read("theirs.stl");
	ASSERT_TRUE(theirs);
	EXPECT_EQ(theirs->numberOfVertices(), 5);
	ASSERT_EQ(theirs->numberOfFaces(), 4);
	// In the script's cells the apex, point 4, is the last corner of each triangle. Its
	// coordinates are exact in float, so the comparison needs no tolerance.
	for (int f = 0; f < 4; ++f)
		EXPECT_EQ(theirs->vertex(theirs->faceVertices(f)[2]), Eigen::Vector3d(1, 1.5, 4));
}
