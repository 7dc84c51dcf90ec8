/*
 * Checks that a stream buffer over fixed bytes refuses positions outside them, and that
 * StreamReader rejects a text length, a count and a flag that its data cannot back.
 */
#include "host/io/MemoryStreams.h"
#include "host/io/StreamReader.h"

#include <gtest/gtest.h>

#include <istream>
#include <ostream>
#include <sstream>
#include <string>

using namespace Talvenor;

TEST(MemoryStreams, InputSeeksInsideItsBytesOnly)
{
	const std::string text = "0123456789";
	MemoryInputBuffer buffer(text.data(), text.size());
	std::istream in(&buffer);
	EXPECT_EQ(in.tellg(), 0);
	in.seekg(0, std::ios_base::end);
	EXPECT_EQ(in.tellg(), 10);
	in.seekg(-3, std::ios_base::cur);
	EXPECT_EQ(in.get(), '7');
	in.seekg(2);
	char two[2];
	in.read(two, 2);
	EXPECT_EQ(std::string(two, 2), "23");

	// Position 10, one past the last byte, is valid as the end, while 11 is not. A failed seek
	// leaves failbit set, and further seeks do nothing until clear().
	in.seekg(11);
	EXPECT_TRUE(in.fail());
	in.clear();
	in.seekg(-1, std::ios_base::beg);
	EXPECT_TRUE(in.fail());
	in.clear();
	in.seekg(8);
	char rest[5] = {};
	in.read(rest, 5);
	EXPECT_EQ(in.gcount(), 2);
}

TEST(StreamReader, RefusesCountsAndTextsLargerThanTheRest)
{
	std::string data;
	data.append("\xFF\xFF\xFF\x0F", 4);  // a text length far beyond the data
	data.append("\x02\x00\x00\x00\x00\x00\x00\x00", 8);
	std::istringstream in(data);
	StreamReader reader(in);
	EXPECT_EQ(reader.remaining(), 12u);
	std::string text;
	EXPECT_FALSE(reader.readString(text));
	EXPECT_TRUE(reader.failed());

	// Without its first 4 bytes the data is just the 8-byte count 2, with nothing behind it.
	std::istringstream again(data.substr(4));
	StreamReader counts(again);
	std::uint64_t n = 0;
	EXPECT_FALSE(counts.readCount(n, 1, "bytes"));
	EXPECT_EQ(n, 0u);
	EXPECT_NE(counts.error().find("2 bytes do not fit"), std::string::npos);

	std::istringstream flags(std::string("\x02", 1));
	StreamReader flagReader(flags);
	bool flag = false;
	EXPECT_FALSE(flagReader.readBool(flag));
}
