#include "IoTestSupport.h"

#include "host/core/Filesystem.h"
#include "host/io/Crc32.h"
#include "host/io/DataFileInput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Talvenor;

namespace {

constexpr std::uint64_t kWindow = DataFileInput::windowSize;
constexpr std::uint64_t kSize = 3 * kWindow + 12345;
constexpr std::uint64_t kChecksumEnd = kSize - 4;

// One step of a reader: read `count` bytes, move to an absolute position, or narrow the view.
struct Step
{
	enum Kind
	{
		Read,
		SeekTo,
		View,
		SeekEndAndBack
	} kind;
	std::uint64_t a = 0;
	std::uint64_t b = 0;
	// For Read: the bytes it must give (fewer at the view's end).
	std::uint64_t expected = ~std::uint64_t(0);
};

struct InputCase
{
	const char* name;
	std::vector<Step> steps;
};

class DataFileInputReads : public ::testing::TestWithParam<InputCase>
{
};

}

// Whatever way the bytes are asked for, each read gives the file's bytes at its position, and
// once everything has passed the checksum is that of the bytes before the checksum's end: bytes
// skipped count once, bytes read again do not count twice.
TEST_P(DataFileInputReads, GiveTheFileAndChecksumEveryByteOnce)
{
	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "input.bin").string();
	const std::vector<char> bytes = IoTest::bytePattern(kSize);
	std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

	const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(descriptor, 0);
	{
		DataFileInput input(descriptor, kSize);
		input.setChecksumEnd(kChecksumEnd);
		std::istream stream(&input);
		for (const Step& step : GetParam().steps)
		{
			switch (step.kind)
			{
				case Step::Read:
				{
					const std::uint64_t at = input.position();
					std::vector<char> got(step.a);
					const auto n = static_cast<std::uint64_t>(input.sgetn(got.data(), static_cast<std::streamsize>(step.a)));
					EXPECT_EQ(n, step.expected == ~std::uint64_t(0) ? step.a : step.expected) << "read at " << at;
					EXPECT_EQ(std::memcmp(got.data(), bytes.data() + at, n), 0) << "read at " << at;
					EXPECT_EQ(input.position(), at + n);
					break;
				}
				case Step::SeekTo: EXPECT_TRUE(input.seekTo(step.a)); break;
				case Step::View: input.setView(step.a, step.b); break;
				case Step::SeekEndAndBack:
				{
					// What a reader does to learn its length: nothing may be read by it.
					const std::uint64_t at = input.position();
					const auto start = stream.tellg();
					stream.seekg(0, std::ios_base::end);
					EXPECT_EQ(static_cast<std::uint64_t>(stream.tellg()), input.end() - input.origin());
					stream.seekg(start);
					EXPECT_EQ(input.position(), at);
					break;
				}
			}
		}
		EXPECT_TRUE(input.ok()) << input.error();
		input.setView(0, kSize);
		ASSERT_TRUE(input.seekTo(kSize));
		char none = 0;
		EXPECT_EQ(input.sgetn(&none, 1), 0);
		EXPECT_EQ(input.checksum(), Crc32::compute(bytes.data(), kChecksumEnd));
	}
	::close(descriptor);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, DataFileInputReads,
	::testing::Values(InputCase{"NothingRead", {}},
		InputCase{"SmallReadsAcrossEveryWindow",
			[] {
				std::vector<Step> steps;
				for (std::uint64_t at = 0; at + 4099 <= kSize; at += 4099)
					steps.push_back({Step::Read, 4099});
				return steps;
			}()},
		// Large reads skip the window; a read that begins in it takes the rest from the file.
		InputCase{"LargeReadsStraightIntoTheDestination",
			{{Step::Read, 100}, {Step::Read, 2 * kWindow + 7}, {Step::Read, 3}, {Step::Read, kSize - 2 * kWindow - 110}}},
		InputCase{"ReadStraddlingTheWindowsEnd", {{Step::Read, kWindow - 10}, {Step::Read, 20}, {Step::Read, 70000}}},
		InputCase{"ReadJustBelowTheDirectSize", {{Step::Read, kWindow}, {Step::Read, DataFileInput::directReadSize - 1}}},
		InputCase{"SeekForwardPastWholeWindows", {{Step::Read, 10}, {Step::SeekTo, 2 * kWindow + 5}, {Step::Read, 50}, {Step::SeekTo, kSize - 8}, {Step::Read, 8}}},
		InputCase{"SeekBackInsideTheWindow", {{Step::Read, 1000}, {Step::SeekTo, 10}, {Step::Read, 2000}}},
		InputCase{"SeekBackBehindTheWindow", {{Step::Read, 2 * kWindow + 1}, {Step::SeekTo, 17}, {Step::Read, kWindow}, {Step::Read, 5}}},
		InputCase{"ViewEndsReads",
			{{Step::View, kWindow - 3, kWindow + 5}, {Step::SeekTo, kWindow - 3}, {Step::SeekEndAndBack}, {Step::Read, 100, 0, 8}, {Step::Read, 1, 0, 0}}},
		InputCase{"ViewLengthAskedBeforeAnythingIsRead",
			{{Step::View, 0, 3 * kWindow}, {Step::SeekEndAndBack}, {Step::SeekTo, 2 * kWindow}, {Step::SeekEndAndBack}, {Step::Read, 64}}}),
	[](const auto& info) { return std::string(info.param.name); });

// The file is shorter than the size it was opened with (another program cut it): the read that
// runs into its end fails, and so does every later one.
TEST(DataFileInput, FileShorterThanItsSizeFails)
{
	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "short.bin").string();
	const std::vector<char> bytes = IoTest::bytePattern(kWindow + 100);
	std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(descriptor, 0);
	{
		DataFileInput input(descriptor, kSize);
		std::vector<char> got(2 * kWindow);
		EXPECT_LT(input.sgetn(got.data(), static_cast<std::streamsize>(got.size())), static_cast<std::streamsize>(got.size()));
		EXPECT_FALSE(input.ok());
		EXPECT_FALSE(input.error().empty());
		EXPECT_EQ(input.sgetn(got.data(), 1), 0);
	}
	::close(descriptor);
}

// Bytes in memory are read in place: the same reads, no checksum.
TEST(DataFileInput, MemoryIsReadInPlace)
{
	const std::vector<char> bytes = IoTest::bytePattern(1000);
	DataFileInput input(bytes.data(), bytes.size());
	EXPECT_TRUE(input.inMemory());
	EXPECT_EQ(input.bytesAt(10, 990), bytes.data() + 10);
	EXPECT_EQ(input.bytesAt(10, 991), nullptr);
	input.setView(100, 200);
	std::istream stream(&input);
	EXPECT_FALSE(input.seekTo(99));
	ASSERT_TRUE(input.seekTo(150));
	EXPECT_EQ(stream.tellg(), 50);
	char got[80];
	EXPECT_EQ(input.sgetn(got, 80), 50);
	EXPECT_EQ(std::memcmp(got, bytes.data() + 150, 50), 0);
	stream.seekg(0);
	EXPECT_EQ(input.position(), 100u);
}
