/*
 * Pins the numbers of ContentType, the text operator<< writes for each value and the way
 * fromString parses that text back. One table of value and name pairs drives both the numbering
 * test and the round trip; the other tests cover numbers outside the enum and near-miss spellings.
 */
#include "model/ContentType.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using Talvenor::AnatomyPlugin::ContentType;
using Talvenor::AnatomyPlugin::fromString;

namespace {

// The row index is the number expected for the value, so a new row has to go where its number
// says.
const std::vector<std::pair<ContentType, std::string>> allNames = {
	{ContentType::Meshes, "Meshes"},
	{ContentType::PointClouds, "PointClouds"},
	{ContentType::Keypoints, "Keypoints"},
	{ContentType::Splines, "Splines"},
	{ContentType::Images, "Images"},
	{ContentType::Planes, "Planes"},
	{ContentType::Graphs, "Graphs"},
	{ContentType::Deformations, "Deformations"},
	{ContentType::Final, "Final"},
};

std::string written(ContentType type)
{
	std::ostringstream os;
	os << type;
	return os.str();
}

}

TEST(ContentType, NumberingIsFixed)
{
	for (std::size_t i = 0; i < allNames.size(); ++i)
		EXPECT_EQ(static_cast<int>(allNames[i].first), int(i)) << allNames[i].second;
}

TEST(ContentType, WritesAndParsesEveryName)
{
	for (const auto& [type, name] : allNames)
	{
		EXPECT_EQ(written(type), name);
		const auto parsed = fromString(name);
		ASSERT_TRUE(parsed.has_value()) << name;
		EXPECT_EQ(*parsed, type);
	}
}

TEST(ContentType, ValuesOutsideTheRangeWriteNothing)
{
	for (int value : {9, 42, -1})
	{
		std::ostringstream os;
		os << "a" << static_cast<ContentType>(value) << "b";
		EXPECT_EQ(os.str(), "ab");
		EXPECT_TRUE(os.good());
	}
}

TEST(ContentType, ParsingIsExact)
{
	for (const char* text : {"", "meshes", "Keypoint", "keypoints", " Meshes", "Meshes ", "Mesh", "0", "MESHES", "Final\n"})
		EXPECT_FALSE(fromString(text).has_value()) << '"' << text << '"';
	// The explicit length of 7 keeps the trailing NUL in the view, so it is one byte longer than
	// "Meshes" and must not match.
	EXPECT_FALSE(fromString(std::string_view("Meshes\0", 7)).has_value());
}
