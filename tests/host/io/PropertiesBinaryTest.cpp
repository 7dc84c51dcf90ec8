// Reading configuration blocks from their binary form: a block of a hundred thousand parameters,
// each with its own hints, reads back whole and in order; a name given twice is refused however
// many parameters come before it.
#include "tests/host/io/IoTestSupport.h"

#include "host/io/StreamReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

std::unique_ptr<Properties> readBack(const std::vector<char>& bytes, std::string* error = nullptr)
{
	std::istringstream stream(std::string(bytes.begin(), bytes.end()));
	StreamReader reader(stream);
	auto block = PropertiesBinary::read(reader);
	if (error)
		*error = reader.error();
	return block;
}

// Parameters named "key0", "key1", ... (in that order), every third with a default, type code
// and editor attribute of its own, and a sub-block of as many.
Properties manyKeys(int count)
{
	Properties block("Attributes");
	Properties* sub = block.addSubProperties("nested");
	for (int i = 0; i < count; ++i)
	{
		const std::string name = "key" + std::to_string(i);
		if (i % 3 == 0)
		{
			block.setParam(name, i, -i);
			block.setParamType(name, i % 7);
			block.setParamAttributes(name, {{"hint", std::to_string(i)}});
		}
		else
			block.setParam(name, "value " + std::to_string(i));
		sub->setParam(name, static_cast<double>(i) / 4);
	}
	return block;
}

}

TEST(PropertiesBinary, AHundredThousandParametersReadBackWholeAndInOrder)
{
	constexpr int count = 100000;
	const Properties written = manyKeys(count);
	const auto read = readBack(IoTest::blockBytes(written));
	ASSERT_NE(read, nullptr);
	EXPECT_EQ(*read, written);
	ASSERT_EQ(read->params().size(), static_cast<std::size_t>(count));
	for (int i : {0, 1, 2, 3, count / 2, count - 2, count - 1})
	{
		const std::string name = "key" + std::to_string(i);
		SCOPED_TRACE(name);
		EXPECT_EQ(read->params()[static_cast<std::size_t>(i)].name, name);
		EXPECT_EQ(read->param<double>("nested/" + name), static_cast<double>(i) / 4);
		if (i % 3 == 0)
		{
			int def = 0;
			EXPECT_EQ(read->param<int>(name), i);
			EXPECT_TRUE(read->paramDefault(name, def));
			EXPECT_EQ(def, -i);
			EXPECT_EQ(read->paramType(name), i % 7);
			EXPECT_EQ(read->paramAttributes(name), (std::vector<PropertiesDetail::Attribute>{{"hint", std::to_string(i)}}));
		}
		else
			EXPECT_EQ(read->param<std::string>(name), "value " + std::to_string(i));
	}
	EXPECT_FALSE(read->hasParam("key" + std::to_string(count)));
}

TEST(PropertiesBinary, ANameGivenTwiceIsRefusedInSmallAndLargeBlocks)
{
	for (int before : {1, 40, 100000})
	{
		SCOPED_TRACE(before);
		Properties block;
		std::vector<PropertiesDetail::Param> params;
		for (int i = 0; i < before; ++i)
			params.push_back({"key" + std::to_string(i), {PropertiesDetail::ValueKind::Int, std::to_string(i)}, {}, {}, {}});
		params.push_back({"key0", {PropertiesDetail::ValueKind::Int, "-1"}, {}, {}, {}});
		block.appendDistinctParams(std::move(params));
		std::string error;
		EXPECT_EQ(readBack(IoTest::blockBytes(block), &error), nullptr);
		EXPECT_EQ(error, "parameter 'key0' appears twice");
	}
}
