/*
 * Writes bytes through DataFileOutput and compares the result and its running checksums with
 * values computed afresh from the finished bytes. The fixture runs the same test bodies against a
 * memory buffer and a file, chosen by a bool parameter. Checksum ranges nest: each begin is
 * matched by an end, or dropped together with the ranges inside it by abandoning its depth. The
 * remaining tests check the CRC arithmetic that patching relies on by itself, and a large mesh
 * saved to disk.
 */
#include "IoTestSupport.h"

#include "host/geometry/Mesh.h"
#include "host/io/DataFileOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Talvenor;
using namespace IoTest;

namespace {

// Covers the half-open range from `from` up to but not including `to`; equal bounds give the
// checksum of no bytes.
std::uint32_t crcOf(const std::vector<char>& bytes, std::size_t from, std::size_t to)
{
	return Crc32::compute(bytes.data() + from, to - from);
}

// Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot be
// opened gives an empty vector.
std::vector<char> readFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same writing, into memory or into a file, must give the same bytes and checksums.
class DataFileOutputTarget : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		// Tests run side by side in processes of their own.
		m_folder = std::filesystem::path(TALVENOR_BINARY_DIR) / ("data-file-output-test-" + std::to_string(::getpid()));
		std::filesystem::create_directories(m_folder);
		if (GetParam())
		{
			m_path = (m_folder / "output.bin").string();
			m_descriptor = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
			// A fatal failure here skips the test body but not TearDown, which therefore has to
			// cope with a null output and a descriptor of -1.
			ASSERT_GE(m_descriptor, 0);
			m_output = std::make_unique<DataFileOutput>(m_descriptor);
		}
		else
			m_output = std::make_unique<DataFileOutput>(m_memory);
	}
	void TearDown() override
	{
		// The output goes first, while the descriptor it writes through is still open.
		m_output.reset();
		if (m_descriptor >= 0)
			::close(m_descriptor);
		std::filesystem::remove_all(m_folder);
	}

	std::vector<char> written()
	{
		// The output must be finished before its bytes are looked at, or a file could still lack
		// what is held in the window.
		EXPECT_TRUE(m_output->finish());
		return GetParam() ? readFile(m_path) : m_memory;
	}

	DataFileOutput& output() { return *m_output; }

private:
	std::filesystem::path m_folder;
	std::string m_path;
	int m_descriptor = -1;
	// Receives the bytes in the memory case and must outlive m_output, which writes into it.
	std::vector<char> m_memory;
	std::unique_ptr<DataFileOutput> m_output;
};

}

TEST(Crc32, CombinesAndReplacesAsIfComputedAgain)
{
	// This is the published check value of CRC-32. It ties the code to the standard; the checks
	// below only compare the code with itself.
	EXPECT_EQ(Crc32::compute("123456789", 9), 0xCBF43926u);
	const std::vector<char> bytes = bytePattern(100000, 7);
	const std::uint32_t whole = crcOf(bytes, 0, bytes.size());
	// The splits at 0 and at the full size leave one part empty, which must not disturb the
	// combined value.
	for (std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(65536), bytes.size()})
		EXPECT_EQ(Crc32::combine(crcOf(bytes, 0, split), crcOf(bytes, split, bytes.size()), bytes.size() - split), whole) << split;

	struct Change
	{
		std::size_t at;
		std::size_t size;
	};
	for (const Change& change : {Change{0, 8}, Change{99992, 8}, Change{500, 1}, Change{1000, 3000}, Change{0, 100000}})
	{
		std::vector<char> changed = bytes;
		const std::vector<char> now = bytePattern(change.size, 99);
		std::copy(now.begin(), now.end(), changed.begin() + static_cast<std::ptrdiff_t>(change.at));
		// The last argument is the number of bytes after the change: for one byte at 500 it is
		// 100000 - 500 - 1 = 99499, and for the changes that reach the end it is 0.
		EXPECT_EQ(Crc32::replace(whole, bytes.data() + change.at, now.data(), change.size, bytes.size() - change.at - change.size),
				  crcOf(changed, 0, changed.size()))
			<< change.at << " " << change.size;
	}
}

// Several windows of bytes, lengths filled in long after they were flushed, and a nested range:
// the bytes are what was written, and each checksum is that of its final bytes.
TEST_P(DataFileOutputTarget, FilledInLengthsAndNestedRangesKeepTheirChecksums)
{
	DataFileOutput& out = output();
	std::ostream stream(&out);
	const std::vector<char> first = bytePattern(3 * DataFileOutput::windowSize + 17, 1);
	const std::vector<char> inner = bytePattern(DataFileOutput::windowSize + 5, 2);
	const std::vector<char> last = bytePattern(1000, 3);
	const std::uint64_t placeholder = 0;

	out.beginChecksum();
	stream.write(reinterpret_cast<const char*>(&placeholder), 8);  // the outer length, long flushed when filled in
	stream.write(first.data(), static_cast<std::streamsize>(first.size()));
	const std::uint64_t innerStart = out.size();
	out.beginChecksum();
	stream.write(reinterpret_cast<const char*>(&placeholder), 8);
	stream.write(inner.data(), static_cast<std::streamsize>(inner.size()));
	// The length counts its own eight-byte field: windowSize + 5 + 8.
	const std::uint64_t innerLength = out.size() - innerStart;
	ASSERT_TRUE(out.patch(innerStart, &innerLength, 8));
	// Has to be read before endChecksum; after that, checksum() speaks of the outer range.
	const std::uint32_t innerCrc = out.checksum();
	out.endChecksum();
	stream.write(last.data(), static_cast<std::streamsize>(last.size()));
	const std::uint64_t total = out.size();
	ASSERT_TRUE(out.patch(0, &total, 8));
	const std::uint32_t outerCrc = out.checksum();
	out.endChecksum();
	ASSERT_TRUE(stream.good());
	// Eight bytes from total - 4 would run four bytes past the end, so the patch is refused.
	EXPECT_FALSE(out.patch(total - 4, &total, 8));

	const std::vector<char> bytes = written();
	ASSERT_EQ(bytes.size(), total);
	std::uint64_t storedTotal = 0, storedInner = 0;
	std::memcpy(&storedTotal, bytes.data(), 8);
	std::memcpy(&storedInner, bytes.data() + innerStart, 8);
	EXPECT_EQ(storedTotal, total);
	EXPECT_EQ(storedInner, innerLength);
	EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 8));
	EXPECT_TRUE(std::equal(last.begin(), last.end(), bytes.end() - static_cast<std::ptrdiff_t>(last.size())));
	EXPECT_EQ(innerCrc, crcOf(bytes, innerStart, innerStart + innerLength));
	EXPECT_EQ(outerCrc, crcOf(bytes, 0, bytes.size()));
}

// What a plug-in does with its stream: positions from its own start, seeking back to overwrite,
// writing on past the end; and a nested range given up leaves nothing behind.
TEST_P(DataFileOutputTarget, PluginStreamsSeekInsideTheirOwnBytesAndAbandonedRangesLeaveNothing)
{
	DataFileOutput& out = output();
	std::ostream stream(&out);
	out.beginChecksum();
	stream << "head";
	// Stream positions now count from the byte after "head", while size() still counts from the
	// start of the output.
	out.setOrigin(out.size());
	EXPECT_EQ(stream.tellp(), 0);
	stream << "abcdef";
	// Overwrites "cd", so the plug-in's bytes become "abXYef" and the position stops at 4, two
	// short of the end.
	stream.seekp(2);
	stream << "XY";
	EXPECT_EQ(stream.tellp(), 4);
	EXPECT_FALSE(out.atEnd());
	stream.seekp(5);
	stream << "Z!?";  // overwrites the last byte and goes on past the old end
	EXPECT_TRUE(out.atEnd());
	stream.seekp(-1, std::ios_base::beg);
	EXPECT_TRUE(stream.fail());
	// A failed seek leaves the fail bit set, and further seeks and writes would do nothing until
	// it is cleared.
	stream.clear();
	// The plug-in has written 8 bytes, so 8 is the last position it may seek to.
	stream.seekp(9);
	EXPECT_TRUE(stream.fail());
	stream.clear();
	out.setOrigin(0);

	// A range given up after more than a window of bytes, and one inside the window.
	const std::uint64_t kept = out.size();
	for (std::size_t size : {2 * DataFileOutput::windowSize, std::size_t(10)})
	{
		const std::size_t depth = out.beginChecksum();
		const std::vector<char> dropped = bytePattern(size, 5);
		out.beginChecksum();
		stream.write(dropped.data(), static_cast<std::streamsize>(dropped.size()));
		// Giving up the outer depth also drops the range opened inside it, so neither needs an
		// endChecksum. The range begun at the top of the test stays open.
		out.abandonChecksum(depth);
		EXPECT_EQ(out.size(), kept);
	}
	stream << "tail";
	const std::uint32_t crc = out.checksum();
	out.endChecksum();

	const std::vector<char> bytes = written();
	EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "headabXYeZ!?tail");
	EXPECT_EQ(crc, crcOf(bytes, 0, bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, DataFileOutputTarget, ::testing::Values(false, true),
						 [](const auto& info) { return info.param ? "File" : "Memory"; });

// A file larger than the output window and the reading pieces goes through disk unchanged.
TEST(DataFileOutput, LargeFilesGoThroughDiskUnchanged)
{
	Mesh mesh;
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (int i = 0; i < 60000; ++i)
		vertices.emplace_back(i, 0.5 * i, -1.0 / (i + 1));
	// A strip in which each face reuses two vertices of the one before: 60000 vertices give 59998
	// faces.
	for (int i = 0; i + 2 < 60000; ++i)
		faces.emplace_back(i, i + 1, i + 2);
	ASSERT_TRUE(mesh.setGeometry(vertices, faces));
	mesh.setName("large");

	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / ("data-file-output-large-" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string path = (folder / "large.tvf").string();
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, DataList{&mesh}));
	const std::vector<char> bytes = readFile(path);
	EXPECT_GT(bytes.size(), 2 * DataFileOutput::windowSize);
	EXPECT_EQ(bytes, save(DataList{&mesh}));

	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents.has_value());
	ASSERT_EQ(contents->data.size(), 1);
	auto* loaded = dynamic_cast<Mesh*>(contents->data[0]);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->vertices(), vertices);
	EXPECT_EQ(loaded->faces(), faces);

	// A damaged byte far from the header is still found.
	std::vector<char> damaged = bytes;
	// Flipping a single bit guarantees that the byte differs, whatever its value was.
	damaged[damaged.size() / 2] ^= 0x20;
	{
		// The inner scope closes the stream, so the damaged bytes are on disk before the file is
		// loaded.
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
	}
	Log::CaptureSink sink;
	EXPECT_FALSE(TalvenorFile::loadFromFile(path).has_value());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read the data file: the data is damaged (checksum mismatch)"));
	std::filesystem::remove_all(folder);
}
