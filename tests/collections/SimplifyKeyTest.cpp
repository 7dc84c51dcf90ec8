#include "collections/SimplifyKey.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Talvenor::Keys::simplifyKey;

TEST(SimplifyKey, DisplayTexts)
{
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"Talvenor.Spine.Vertebra.LeftPedicle.Center", "Spine -> Vertebra -> Left pedicle -> Center"},
		{"Talvenor.Heart.LeftVentricle.Myocardium", "Heart -> Left ventricle -> Myocardium"},
		{"Talvenor.BoundingBox.UpperLeftFront", "Bounding box -> Upper left front"},
		{"Talvenor.Ribs.LeftRib12", "Ribs -> Left rib12"},
		{"Talvenor.Spine.CervicalVertrebrae", "Spine -> Cervical vertrebrae"},
		// A run of capitals is split letter by letter; the letter after a dot keeps its case.
		{"Talvenor.DISADescriptor", "D i s a descriptor"},
		{"stomach", "Stomach"},
		{"  liver", "Liver"},
		{"  ", "  "},
		{"", ""},
		{"Talvenor.", ""},
		{"Talvenor.Talvenor.", ""},
		// The removal is not limited to the start.
		{"aTalvenor.b", "Ab"},
		{"Spine.Talvenor.Vertebra", "Spine -> Vertebra"},
		{"a..b", "A ->  -> b"},
		{".abc", ".abc"},
		{"  .Xy", ".Xy"},
		{"spine.vertebra", "Spine -> vertebra"},
		{"Liver  ", "Liver  "},
		// Only the space is a blank.
		{"\tLiver", "\t liver"},
		{"L1", "L1"},
		{"T12", "T12"},
	};
	for (const auto& [key, display] : cases)
		EXPECT_EQ(simplifyKey(key), display) << '"' << key << '"';
}

TEST(SimplifyKey, BytesOutsideAsciiPassUnchanged)
{
	std::string high;
	for (int byte = 0x80; byte <= 0xFF; ++byte)
		high += static_cast<char>(byte);

	EXPECT_EQ(simplifyKey("x" + high), "X" + high);
	EXPECT_EQ(simplifyKey(high), high);
	for (char byte : high)
	{
		const std::string one(1, byte);
		EXPECT_EQ(simplifyKey(one), one);
		EXPECT_EQ(simplifyKey("Talvenor.A" + one + "B"), "A" + one + " b");
	}
	// UTF-8 text: "Spine.Wirbelkörper" keeps its multi-byte letter.
	EXPECT_EQ(simplifyKey("Talvenor.Spine.Wirbelk\xC3\xB6rper"), "Spine -> Wirbelk\xC3\xB6rper");
}
