/*
 * Converts between STL bytes and a Mesh. On a read, read() opens the file or wraps the bytes set
 * beforehand, and readFrom() picks the format and passes the data to readBinary() or AsciiParser.
 * Both feed triangles to a MeshBuilder, which numbers the distinct corners and makes the Mesh only
 * after all input was accepted. The parsers report trouble as a string, empty meaning success,
 * which readFrom() turns into one fail() message. The mesh then waits in m_output until
 * takeOutput(). A write converts and checks every vertex before it opens the output, then sends
 * the faces one record at a time.
 */
#include "host/io/MeshIoAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/ReplaceFile.h"
#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <streambuf>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace fs = std::filesystem;

namespace Talvenor {

namespace {

// The triangle count in the header is copied byte for byte as well, so both directions depend on
// this.
static_assert(std::endian::native == std::endian::little, "STL is little-endian; this code copies floats as they are in memory");

// 80 bytes of free text followed by the 32-bit triangle count at offset 80.
constexpr std::uint64_t kStlHeaderSize = 84;
// Twelve floats (normal, then three corners) make 48 bytes; two more bytes end the record.
constexpr std::uint64_t kTriangleSize = 50;
// ASCII files are read whole; larger ones are refused.
constexpr std::uint64_t kMaxAsciiSize = std::uint64_t(4) << 30;

// Merges corners at one position into one vertex and collects the faces.
class MeshBuilder
{
public:
	// False when a corner is not finite; a triangle with two corners at one position is counted
	// and skipped.
	bool addTriangle(const std::array<Eigen::Vector3d, 3>& corners)
	{
		// Checked before anything is stored. It also keeps NaN out of the index, where equal bits
		// would count as equal positions although NaN never equals itself.
		for (const Eigen::Vector3d& corner : corners)
			if (!corner.allFinite())
				return false;
		// Tested before vertexIndex() is called, so a skipped triangle leaves no unused vertices
		// behind. The comparison treats -0 and +0 as equal, as the index does.
		if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2])
		{
			++m_degenerate;
			return true;
		}
		Eigen::Vector3i face;
		for (int i = 0; i < 3; ++i)
			face[i] = vertexIndex(corners[i]);
		m_faces.push_back(face);
		return true;
	}

	// Faces hold int indices, so both counts must fit an int; readFrom() asks this before it calls
	// build().
	bool tooLarge() const { return m_vertices.size() > std::size_t(INT_MAX) || m_faces.size() > std::size_t(INT_MAX); }
	std::size_t degenerate() const { return m_degenerate; }

	// Vertices are added in the order they were numbered, so the indices in m_faces fit the new
	// mesh without translation.
	std::unique_ptr<Mesh> build() const
	{
		auto mesh = std::make_unique<Mesh>();
		mesh->beginUpdate();
		for (const Eigen::Vector3d& vertex : m_vertices)
			mesh->addVertex(vertex);
		for (const Eigen::Vector3i& face : m_faces)
			mesh->addFace(face);
		mesh->endUpdate();
		return mesh;
	}

private:
	// The exact bit patterns of a position. Corners merge only when all three coordinates are
	// equal; there is no tolerance, so 1.0 and the next larger double stay two vertices.
	struct Key
	{
		std::array<std::uint64_t, 3> bits;
		bool operator==(const Key&) const = default;
	};
	struct KeyHash
	{
		std::size_t operator()(const Key& key) const
		{
			// Each coordinate is mixed into the running value in turn, so the order of x, y and z
			// matters: (1, 2, 3) and (3, 2, 1) go through different steps. Collisions cost only
			// time, since Key's equality decides.
			std::uint64_t h = 0x9E3779B97F4A7C15ull;
			for (std::uint64_t b : key.bits)
				h = (h ^ b) * 0x100000001B3ull + (h >> 29);
			return static_cast<std::size_t>(h);
		}
	};

	int vertexIndex(const Eigen::Vector3d& position)
	{
		Key key;
		for (int i = 0; i < 3; ++i)
			key.bits[i] = std::bit_cast<std::uint64_t>(position[i] + 0.0);  // -0 and +0 are one position
		// The size before the push is the index the new vertex will get. With 5 vertices stored, a
		// new position is mapped to 5 and then appended as element 5; a known position returns its
		// earlier index and appends nothing.
		auto [it, inserted] = m_index.try_emplace(key, static_cast<int>(m_vertices.size()));
		if (inserted)
			m_vertices.push_back(position);
		return it->second;
	}

	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_faces;
	std::unordered_map<Key, int, KeyHash> m_index;
	std::size_t m_degenerate = 0;
};

// Reads an ASCII STL text: one or more "solid ... endsolid" blocks of facets.
class AsciiParser
{
public:
	// Keeps only a view, so the text must outlive the parser.
	explicit AsciiParser(std::string_view text) : m_text(text) {}

	// Empty on success, else what is wrong.
	std::string parse(MeshBuilder& builder)
	{
		bool anySolid = false;
		while (true)
		{
			skipSpace();
			if (m_pos == m_text.size())
				return anySolid ? std::string() : "no solid";
			if (word() != "solid")
				return "expected 'solid'" + where();
			anySolid = true;
			// The rest of this line is taken as the solid's name and ignored, so the first facet
			// has to start on a later line.
			skipLine();
			while (true)
			{
				// At the end of the text word() returns an empty view, which matches no keyword,
				// so a solid without its 'endsolid' ends in an error and not in an endless loop.
				const std::string_view keyword = word();
				if (keyword == "endsolid")
				{
					skipLine();
					break;
				}
				if (keyword != "facet")
					return "expected 'facet' or 'endsolid'" + where();
				// The normal is optional. Remembering the position lets the parser step back when
				// the next word is not 'normal', so that 'outer' is read again below. The three
				// numbers of a normal must parse but are not used.
				const std::size_t afterFacet = m_pos;
				if (word() == "normal")
				{
					for (int i = 0; i < 3; ++i)
						if (!number())
							return "bad facet normal" + where();
				}
				else
					m_pos = afterFacet;
				// The left test runs first and takes 'outer'; only then does the right one take
				// 'loop'.
				if (word() != "outer" || word() != "loop")
					return "expected 'outer loop'" + where();
				std::array<Eigen::Vector3d, 3> corners;
				for (Eigen::Vector3d& corner : corners)
				{
					if (word() != "vertex")
						return "expected three vertices per facet" + where();
					for (int i = 0; i < 3; ++i)
					{
						const auto value = number();
						if (!value)
							return "bad vertex coordinate" + where();
						corner[i] = *value;
					}
				}
				if (word() != "endloop")
					return "expected 'endloop' after three vertices" + where();
				if (word() != "endfacet")
					return "expected 'endfacet'" + where();
				if (!builder.addTriangle(corners))
					return "non-finite vertex coordinate" + where();
			}
		}
	}

private:
	static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

	void skipSpace()
	{
		while (m_pos < m_text.size() && isSpace(m_text[m_pos]))
			++m_pos;
	}

	// Stops on the newline without consuming it; the next word() skips it as white space.
	void skipLine()
	{
		while (m_pos < m_text.size() && m_text[m_pos] != '\n')
			++m_pos;
	}

	std::string_view word()
	{
		skipSpace();
		const std::size_t start = m_pos;
		while (m_pos < m_text.size() && !isSpace(m_text[m_pos]))
			++m_pos;
		return m_text.substr(start, m_pos - start);
	}

	std::optional<double> number()
	{
		std::string_view token = word();
		// std::from_chars accepts a leading minus but no plus, so the plus is removed first.
		if (!token.empty() && token.front() == '+')
			token.remove_prefix(1);
		double value = 0.0;
		const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
		// The whole token must be a number: '1.5x' stops early and is refused. The finite test is
		// needed because from_chars also accepts 'inf' and 'nan'.
		if (token.empty() || ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
			return std::nullopt;
		return value;
	}

	std::string where() const
	{
		// Counts the newlines before the read position. As word() has already passed the offending
		// word, the result is the line on which that word ends.
		const std::size_t line = 1 + static_cast<std::size_t>(std::count(m_text.begin(), m_text.begin() + static_cast<std::ptrdiff_t>(m_pos), '\n'));
		return " in line " + std::to_string(line);
	}

	std::string_view m_text;
	std::size_t m_pos = 0;
};

std::string readBinary(std::istream& in, std::uint32_t count, MeshBuilder& builder)
{
	// Refused before any triangle is read, since the face count could not fit an int.
	if (count > std::uint32_t(INT_MAX))
		return "too many triangles";
	in.seekg(static_cast<std::streamoff>(kStlHeaderSize));
	// No larger than the triangles need: a file of a few triangles would otherwise spend its time
	// clearing megabytes.
	const std::uint32_t chunk = std::min<std::uint32_t>(65536, count);
	std::vector<char> buffer(std::size_t(chunk) * kTriangleSize);
	for (std::uint32_t done = 0; done < count;)
	{
		// The last chunk may be shorter: 100000 triangles are read as 65536 and then 34464.
		const std::uint32_t n = std::min(chunk, count - done);
		in.read(buffer.data(), static_cast<std::streamsize>(std::size_t(n) * kTriangleSize));
		if (!in)
			return "the file cannot be read";
		for (std::uint32_t t = 0; t < n; ++t)
		{
			// Skips the 12 bytes of the stored normal; the corners follow at offsets 0, 12 and 24
			// from here.
			const char* record = buffer.data() + t * kTriangleSize + 12;
			std::array<Eigen::Vector3d, 3> corners;
			for (int c = 0; c < 3; ++c)
			{
				float xyz[3];
				// Copied with memcpy because the records are 50 bytes apart, so their floats need
				// not be aligned for direct access.
				std::memcpy(xyz, record + 12 * c, sizeof(xyz));
				corners[c] = Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
			}
			if (!builder.addTriangle(corners))
				return "triangle " + std::to_string(done + t) + " has a non-finite vertex coordinate";
		}
		done += n;
	}
	return {};
}

// Bytes in memory read as a stream, seeking included; nothing is copied.
class MemoryBuffer : public std::streambuf
{
public:
	explicit MemoryBuffer(ByteBufferView bytes)
	{
		// The cast only satisfies setg(); the class has no override that writes through the
		// pointer.
		char* begin = const_cast<char*>(bytes.data());
		setg(begin, begin, begin + bytes.size());
	}

protected:
	// std::streambuf's own version always fails, and the readers seek after looking at the header.
	// Positions from 0 to the size are accepted: with 684 bytes, 684 is the end and 685 is
	// refused. Returning -1 makes the stream's seekg() set its fail bit.
	pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override
	{
		if (!(which & std::ios_base::in))
			return pos_type(off_type(-1));
		const off_type from = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
		const off_type to = from + offset;
		if (to < 0 || to > egptr() - eback())
			return pos_type(off_type(-1));
		setg(eback(), eback() + to, egptr());
		return pos_type(to);
	}
	pos_type seekpos(pos_type position, std::ios_base::openmode which) override { return seekoff(off_type(position), std::ios_base::beg, which); }
};

}

MeshIoAlgorithm::MeshIoAlgorithm()
	: IoAlgorithm(Read)
{
}

MeshIoAlgorithm::MeshIoAlgorithm(const DataList& data)
	: IoAlgorithm(Write)
	, m_input(data)
{
}

MeshIoAlgorithm::~MeshIoAlgorithm() = default;

void MeshIoAlgorithm::compute()
{
	// Drops the mesh of an earlier run first, so a read that fails cannot leave an old result for
	// takeOutput().
	if (ioMode() == Read)
		m_output = OwningDataList();
	readOrWrite([this](const Filesystem::Path& path) { read(path); }, [this](const Filesystem::Path& path) { write(path); },
		[this] { m_output = OwningDataList(); });
}

void MeshIoAlgorithm::setBytes(ByteBufferView bytes)
{
	m_bytes = bytes;
	// A flag separate from the view, so that an empty view still counts as given bytes and does
	// not fall back to the file.
	m_fromBytes = true;
}

void MeshIoAlgorithm::read(const Filesystem::Path& path)
{
	if (m_fromBytes)
	{
		MemoryBuffer buffer(m_bytes);
		std::istream in(&buffer);
		return readFrom(path, in, m_bytes.size());
	}
	const std::string cannot = "Cannot read the STL file '" + path.string() + "': ";
	if (const std::string problem = path.notAFileReason(); !problem.empty())
		return fail(cannot + problem);
	std::error_code ec;
	const std::uint64_t size = fs::file_size(path.native(), ec);
	std::ifstream in(path.native(), std::ios::binary);
	if (ec || !in)
		return fail(cannot + "the file cannot be opened");
	readFrom(path, in, size);
}

void MeshIoAlgorithm::readFrom(const Filesystem::Path& path, std::istream& in, std::uint64_t size)
{
	const std::string cannot = "Cannot read the STL file '" + path.string() + "': ";
	MeshBuilder builder;
	std::string problem;
	char header[kStlHeaderSize] = {};
	// Shorter input is read only as far as it goes, since asking for more would put the stream in
	// a failed state; a short ASCII file may be smaller than the binary header.
	const std::size_t headSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kStlHeaderSize));
	if (!in.read(header, static_cast<std::streamsize>(headSize)))
		return fail(cannot + "the file cannot be read");
	std::uint32_t count = 0;
	if (size >= kStlHeaderSize)
		std::memcpy(&count, header + 80, sizeof(count));
	const std::string_view head(header, headSize);
	const std::size_t firstWord = head.find_first_not_of(" \t\r\n");
	const bool looksAscii = firstWord != std::string_view::npos && head.substr(firstWord, 5) == "solid";
	// The size test comes before the text test. A count of 12 needs 84 + 50 * 12 = 684 bytes; a
	// file of that size is read as binary even if it begins with 'solid'. The 64-bit product
	// cannot overflow for any 32-bit count.
	if (size >= kStlHeaderSize && size == kStlHeaderSize + kTriangleSize * std::uint64_t(count))
		problem = readBinary(in, count, builder);
	else if (looksAscii)
	{
		if (size > kMaxAsciiSize)
			return fail(cannot + "the file is too large for ASCII STL");
		std::string text(static_cast<std::size_t>(size), '\0');
		// The header bytes were already consumed, so the text is read again from the start.
		in.seekg(0);
		if (!in.read(text.data(), static_cast<std::streamsize>(size)))
			return fail(cannot + "the file cannot be read");
		problem = AsciiParser(text).parse(builder);
		if (!problem.empty())
			problem = "not valid ASCII STL (" + problem + "), and its size does not fit binary STL";
	}
	else if (size < kStlHeaderSize)
		problem = "the file is too short for binary STL and is not ASCII STL";
	else
		problem = "the size of " + std::to_string(size) + " bytes does not match the " + std::to_string(count) +
			" triangles of the binary header (truncated or not STL)";
	if (!problem.empty())
		return fail(cannot + problem);
	if (builder.tooLarge())
		return fail(cannot + "too many vertices or faces");
	if (builder.degenerate() > 0)
		Log::warning("Core.IoAlgorithm", "Skipped " + std::to_string(builder.degenerate()) + " degenerate triangles of the STL file '" + path.string() + "'");

	std::unique_ptr<Mesh> mesh = builder.build();
	mesh->setName(path.fullBaseName());
	m_output.add(std::move(mesh));
}

void MeshIoAlgorithm::write(const Filesystem::Path& path)
{
	const std::string cannot = "Cannot write the STL file '" + path.string() + "': ";
	// A list of another length, or an element that is not a Mesh, gives null and the same message.
	const Mesh* mesh = m_input.size() == 1 ? dynamic_cast<const Mesh*>(m_input[0]) : nullptr;
	if (!mesh)
		return fail(cannot + "the input must be exactly one mesh");
	if (path.empty() || path.isDirectory())
		return fail(cannot + "not a file location");
	if (static_cast<std::uint64_t>(mesh->numberOfFaces()) > std::numeric_limits<std::uint32_t>::max())
		return fail(cannot + "too many faces for STL");

	const Eigen::Matrix4d toWorld = mesh->matrixToWorld();
	std::vector<Eigen::Vector3f> world;
	world.reserve(mesh->vertices().size());
	constexpr double floatMax = std::numeric_limits<float>::max();
	for (const Eigen::Vector3d& vertex : mesh->vertices())
	{
		const Eigen::Vector3d position = (toWorld * vertex.homogeneous()).hnormalized();
		// Tested in double before the cast to float, so no infinite coordinate reaches the file.
		if (!position.allFinite() || position.cwiseAbs().maxCoeff() > floatMax)
			return fail(cannot + "a vertex lies outside the range of STL's 32-bit coordinates");
		world.push_back(position.cast<float>());
	}

	// Opened only after all vertices have passed, so a mesh that cannot be stored fails before any
	// output is begun.
	ReplaceFile replace(path.string());
	if (!replace.open())
		return fail(cannot + replace.error());
	char header[kStlHeaderSize] = "Binary STL, vertices in world coordinates";
	const std::uint32_t count = static_cast<std::uint32_t>(mesh->numberOfFaces());
	std::memcpy(header + 80, &count, sizeof(count));
	if (!replace.write(header, kStlHeaderSize))
		return fail(cannot + replace.error());
	// Reused for each face. The last two bytes are never assigned and stay zero.
	char record[kTriangleSize] = {};
	for (const Eigen::Vector3i& face : mesh->faces())
	{
		const Eigen::Vector3f& a = world[static_cast<std::size_t>(face[0])];
		const Eigen::Vector3f& b = world[static_cast<std::size_t>(face[1])];
		const Eigen::Vector3f& c = world[static_cast<std::size_t>(face[2])];
		// Follows the corner order a, b, c: for (0,0,0), (1,0,0), (0,1,0) it is (0,0,1). It is
		// taken from the world positions, so it fits the corners written beside it.
		Eigen::Vector3f normal = (b - a).cross(c - a);
		const float length = normal.norm();
		// A face without area has length 0, and very large edges can overflow to infinity; both
		// get a zero normal, as the division would give no usable direction.
		normal = length > 0.0f && std::isfinite(length) ? Eigen::Vector3f(normal / length) : Eigen::Vector3f::Zero();
		std::memcpy(record, normal.data(), 12);
		std::memcpy(record + 12, a.data(), 12);
		std::memcpy(record + 24, b.data(), 12);
		std::memcpy(record + 36, c.data(), 12);
		if (!replace.write(record, kTriangleSize))
			return fail(cannot + replace.error());
	}
	// The last step, reached only when the header and every record were written.
	if (!replace.commit())
		return fail(cannot + replace.error());
}

OwningDataList MeshIoAlgorithm::takeOutput()
{
	// Leaves an empty list behind, so a second call without a new read returns nothing.
	return std::exchange(m_output, OwningDataList());
}

std::vector<std::string> MeshIoAlgorithm::supportedFileExtensions() const
{
	return {"stl"};
}

std::string MeshIoAlgorithm::suggestedSaveFileName() const
{
	if (ioMode() != Write || m_input.empty())
		return {};
	return Filesystem::makePortableFilename(m_input[0]->name(), '_') + ".stl";
}

}
