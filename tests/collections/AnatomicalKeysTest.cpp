/*
 * Checks the compile-time key constants against a hand-written table and then checks the run-time
 * registry against the same table. Each table row pairs the text read from a constant with the
 * literal it should hold and the length in its type. Once the constants are known to match, the
 * other tests work on the literals alone: their naming rules, their hierarchy and their order. The
 * registry is expected to hold the whole list several times over, in table order, so the order of
 * the rows matters as much as their content.
 */
#include "collections/AnatomicalKeys.h"
#include "collections/KeyRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace Keys = Talvenor::Keys;

namespace {

// One key constant with the text the constant must hold, and the length its type carries.
struct Row
{
	// Read from the constant through its conversion to a string.
	std::string text;
	// Written by hand in the table, so it is independent of the constant.
	std::string expected;
	// Taken from the template argument and not measured from the text, which lets a test compare
	// the two.
	std::size_t typeLength;
};

// N is deduced from the key that is passed in, so a row cannot state a wrong length by mistake;
// only the expected text is typed by hand.
template <std::size_t N>
Row row(const Key<N>& key, const char* expected)
{
	return {std::string(key), expected, N};
}

// Every key constant in definition order, addressed by its namespace path.
const std::vector<Row>& allKeys()
{
	// Built on the first call and shared by every later one. A new key needs a row at the position
	// where it is defined, because the registry is compared in this order, and the totals asserted
	// below (155 keys, 37 lengths, 121 leaves) may have to change with it.
	static const std::vector<Row> rows = {
		row(Keys::Position::key, "Talvenor.Position"),
		row(Keys::Prediction::key, "Talvenor.Prediction"),
		row(Keys::Segmentation::key, "Talvenor.Segmentation"),
		row(Keys::Crop::key, "Talvenor.Crop"),
		row(Keys::DISADescriptor::key, "Talvenor.DISADescriptor"),
		row(Keys::WeightImage::key, "Talvenor.WeightImage"),
		row(Keys::Skeleton::key, "Talvenor.Skeleton"),
		row(Keys::Lesion::key, "Talvenor.Lesion"),
		row(Keys::BoundingBox::key, "Talvenor.BoundingBox"),
		row(Keys::BoundingBox::UpperLeft::key, "Talvenor.BoundingBox.UpperLeft"),
		row(Keys::BoundingBox::UpperRight::key, "Talvenor.BoundingBox.UpperRight"),
		row(Keys::BoundingBox::LowerLeft::key, "Talvenor.BoundingBox.LowerLeft"),
		row(Keys::BoundingBox::LowerRight::key, "Talvenor.BoundingBox.LowerRight"),
		row(Keys::BoundingBox::UpperLeftFront::key, "Talvenor.BoundingBox.UpperLeftFront"),
		row(Keys::BoundingBox::UpperRightFront::key, "Talvenor.BoundingBox.UpperRightFront"),
		row(Keys::BoundingBox::LowerLeftFront::key, "Talvenor.BoundingBox.LowerLeftFront"),
		row(Keys::BoundingBox::LowerRightFront::key, "Talvenor.BoundingBox.LowerRightFront"),
		row(Keys::BoundingBox::UpperLeftBack::key, "Talvenor.BoundingBox.UpperLeftBack"),
		row(Keys::BoundingBox::UpperRightBack::key, "Talvenor.BoundingBox.UpperRightBack"),
		row(Keys::BoundingBox::LowerLeftBack::key, "Talvenor.BoundingBox.LowerLeftBack"),
		row(Keys::BoundingBox::LowerRightBack::key, "Talvenor.BoundingBox.LowerRightBack"),
		row(Keys::Spine::key, "Talvenor.Spine"),
		row(Keys::Spine::Vertebra::key, "Talvenor.Spine.Vertebra"),
		row(Keys::Spine::Vertebra::LeftPedicle::key, "Talvenor.Spine.Vertebra.LeftPedicle"),
		row(Keys::Spine::Vertebra::LeftPedicle::Center::key, "Talvenor.Spine.Vertebra.LeftPedicle.Center"),
		row(Keys::Spine::Vertebra::LeftPedicle::CrossSection::key, "Talvenor.Spine.Vertebra.LeftPedicle.CrossSection"),
		row(Keys::Spine::Vertebra::RightPedicle::key, "Talvenor.Spine.Vertebra.RightPedicle"),
		row(Keys::Spine::Vertebra::RightPedicle::Center::key, "Talvenor.Spine.Vertebra.RightPedicle.Center"),
		row(Keys::Spine::Vertebra::RightPedicle::CrossSection::key, "Talvenor.Spine.Vertebra.RightPedicle.CrossSection"),
		row(Keys::Spine::Vertebra::Body::key, "Talvenor.Spine.Vertebra.Body"),
		row(Keys::Spine::Vertebra::Body::Center::key, "Talvenor.Spine.Vertebra.Body.Center"),
		row(Keys::Spine::Vertebra::PosteriorCenter::key, "Talvenor.Spine.Vertebra.PosteriorCenter"),
		row(Keys::Spine::Vertebra::NerveChannel::key, "Talvenor.Spine.Vertebra.NerveChannel"),
		row(Keys::Spine::Vertebra::NerveChannel::Center::key, "Talvenor.Spine.Vertebra.NerveChannel.Center"),
		row(Keys::Spine::Vertebra::LeftSuperiorArticularProcess::key, "Talvenor.Spine.Vertebra.LeftSuperiorArticularProcess"),
		row(Keys::Spine::Vertebra::RightSuperiorArticularProcess::key, "Talvenor.Spine.Vertebra.RightSuperiorArticularProcess"),
		row(Keys::Spine::Vertebra::LeftInferiorArticularProcess::key, "Talvenor.Spine.Vertebra.LeftInferiorArticularProcess"),
		row(Keys::Spine::Vertebra::RightInferiorArticularProcess::key, "Talvenor.Spine.Vertebra.RightInferiorArticularProcess"),
		row(Keys::Spine::Vertebra::LeftTransverseProcess::key, "Talvenor.Spine.Vertebra.LeftTransverseProcess"),
		row(Keys::Spine::Vertebra::RightTransverseProcess::key, "Talvenor.Spine.Vertebra.RightTransverseProcess"),
		row(Keys::Spine::Vertebra::SpinousProcess::key, "Talvenor.Spine.Vertebra.SpinousProcess"),
		row(Keys::Spine::Vertebra::LeftSuperiorArticularFacet::key, "Talvenor.Spine.Vertebra.LeftSuperiorArticularFacet"),
		row(Keys::Spine::Vertebra::RightSuperiorArticularFacet::key, "Talvenor.Spine.Vertebra.RightSuperiorArticularFacet"),
		row(Keys::Spine::Vertebra::LeftInferiorArticularFacet::key, "Talvenor.Spine.Vertebra.LeftInferiorArticularFacet"),
		row(Keys::Spine::Vertebra::RightInferiorArticularFacet::key, "Talvenor.Spine.Vertebra.RightInferiorArticularFacet"),
		row(Keys::Spine::Vertebra::SuperiorDisc::key, "Talvenor.Spine.Vertebra.SuperiorDisc"),
		row(Keys::Spine::Vertebra::InferiorDisc::key, "Talvenor.Spine.Vertebra.InferiorDisc"),
		row(Keys::Spine::Vertebra::SuperiorEndPlate::key, "Talvenor.Spine.Vertebra.SuperiorEndPlate"),
		row(Keys::Spine::Vertebra::InferiorEndPlate::key, "Talvenor.Spine.Vertebra.InferiorEndPlate"),
		row(Keys::Spine::Sacrum::key, "Talvenor.Spine.Sacrum"),
		row(Keys::Spine::Sacrum::Foramen::key, "Talvenor.Spine.Sacrum.Foramen"),
		row(Keys::Spine::Sacrum::LeftForamen1::key, "Talvenor.Spine.Sacrum.LeftForamen1"),
		row(Keys::Spine::Sacrum::LeftForamen2::key, "Talvenor.Spine.Sacrum.LeftForamen2"),
		row(Keys::Spine::Sacrum::LeftForamen3::key, "Talvenor.Spine.Sacrum.LeftForamen3"),
		row(Keys::Spine::Sacrum::LeftForamen4::key, "Talvenor.Spine.Sacrum.LeftForamen4"),
		row(Keys::Spine::Sacrum::RightForamen1::key, "Talvenor.Spine.Sacrum.RightForamen1"),
		row(Keys::Spine::Sacrum::RightForamen2::key, "Talvenor.Spine.Sacrum.RightForamen2"),
		row(Keys::Spine::Sacrum::RightForamen3::key, "Talvenor.Spine.Sacrum.RightForamen3"),
		row(Keys::Spine::Sacrum::RightForamen4::key, "Talvenor.Spine.Sacrum.RightForamen4"),
		row(Keys::Spine::Sacrum::EndPlate::key, "Talvenor.Spine.Sacrum.EndPlate"),
		row(Keys::Spine::Sacrum::EndPlate::Center::key, "Talvenor.Spine.Sacrum.EndPlate.Center"),
		row(Keys::Spine::Sacrum::EndPlate::Left::key, "Talvenor.Spine.Sacrum.EndPlate.Left"),
		row(Keys::Spine::Sacrum::EndPlate::Right::key, "Talvenor.Spine.Sacrum.EndPlate.Right"),
		row(Keys::Spine::Coccyx::key, "Talvenor.Spine.Coccyx"),
		row(Keys::Spine::LumbarVertebrae::key, "Talvenor.Spine.LumbarVertebrae"),
		row(Keys::Spine::ThoracicVertebrae::key, "Talvenor.Spine.ThoracicVertebrae"),
		row(Keys::Spine::CervicalVertrebrae::key, "Talvenor.Spine.CervicalVertrebrae"),
		row(Keys::Spine::IntervertebralDisc::key, "Talvenor.Spine.IntervertebralDisc"),
		row(Keys::Spine::IntervertebralDisc::Center::key, "Talvenor.Spine.IntervertebralDisc.Center"),
		row(Keys::CostalCartilage::key, "Talvenor.CostalCartilage"),
		row(Keys::Ribs::key, "Talvenor.Ribs"),
		row(Keys::Sternum::key, "Talvenor.Sternum"),
		row(Keys::LeftClavicula::key, "Talvenor.LeftClavicula"),
		row(Keys::RightClavicula::key, "Talvenor.RightClavicula"),
		row(Keys::Ribs::LeftRib1::key, "Talvenor.Ribs.LeftRib1"),
		row(Keys::Ribs::LeftRib2::key, "Talvenor.Ribs.LeftRib2"),
		row(Keys::Ribs::LeftRib3::key, "Talvenor.Ribs.LeftRib3"),
		row(Keys::Ribs::LeftRib4::key, "Talvenor.Ribs.LeftRib4"),
		row(Keys::Ribs::LeftRib5::key, "Talvenor.Ribs.LeftRib5"),
		row(Keys::Ribs::LeftRib6::key, "Talvenor.Ribs.LeftRib6"),
		row(Keys::Ribs::LeftRib7::key, "Talvenor.Ribs.LeftRib7"),
		row(Keys::Ribs::LeftRib8::key, "Talvenor.Ribs.LeftRib8"),
		row(Keys::Ribs::LeftRib9::key, "Talvenor.Ribs.LeftRib9"),
		row(Keys::Ribs::LeftRib10::key, "Talvenor.Ribs.LeftRib10"),
		row(Keys::Ribs::LeftRib11::key, "Talvenor.Ribs.LeftRib11"),
		row(Keys::Ribs::LeftRib12::key, "Talvenor.Ribs.LeftRib12"),
		row(Keys::Ribs::RightRib1::key, "Talvenor.Ribs.RightRib1"),
		row(Keys::Ribs::RightRib2::key, "Talvenor.Ribs.RightRib2"),
		row(Keys::Ribs::RightRib3::key, "Talvenor.Ribs.RightRib3"),
		row(Keys::Ribs::RightRib4::key, "Talvenor.Ribs.RightRib4"),
		row(Keys::Ribs::RightRib5::key, "Talvenor.Ribs.RightRib5"),
		row(Keys::Ribs::RightRib6::key, "Talvenor.Ribs.RightRib6"),
		row(Keys::Ribs::RightRib7::key, "Talvenor.Ribs.RightRib7"),
		row(Keys::Ribs::RightRib8::key, "Talvenor.Ribs.RightRib8"),
		row(Keys::Ribs::RightRib9::key, "Talvenor.Ribs.RightRib9"),
		row(Keys::Ribs::RightRib10::key, "Talvenor.Ribs.RightRib10"),
		row(Keys::Ribs::RightRib11::key, "Talvenor.Ribs.RightRib11"),
		row(Keys::Ribs::RightRib12::key, "Talvenor.Ribs.RightRib12"),
		row(Keys::Pelvis::key, "Talvenor.Pelvis"),
		row(Keys::Pelvis::LeftHip::key, "Talvenor.Pelvis.LeftHip"),
		row(Keys::Pelvis::RightHip::key, "Talvenor.Pelvis.RightHip"),
		row(Keys::Ilium::key, "Talvenor.Ilium"),
		row(Keys::LeftLeg::key, "Talvenor.LeftLeg"),
		row(Keys::RightLeg::key, "Talvenor.RightLeg"),
		row(Keys::LeftLeg::Femur::key, "Talvenor.LeftLeg.Femur"),
		row(Keys::LeftLeg::Femur::Head::key, "Talvenor.LeftLeg.Femur.Head"),
		row(Keys::LeftLeg::Femur::Head::Center::key, "Talvenor.LeftLeg.Femur.Head.Center"),
		row(Keys::RightLeg::Femur::key, "Talvenor.RightLeg.Femur"),
		row(Keys::RightLeg::Femur::Head::key, "Talvenor.RightLeg.Femur.Head"),
		row(Keys::RightLeg::Femur::Head::Center::key, "Talvenor.RightLeg.Femur.Head.Center"),
		row(Keys::Liver::key, "Talvenor.Liver"),
		row(Keys::Gallbladder::key, "Talvenor.Gallbladder"),
		row(Keys::Bowel::key, "Talvenor.Bowel"),
		row(Keys::Stomach::key, "Talvenor.Stomach"),
		row(Keys::LeftKidney::key, "Talvenor.LeftKidney"),
		row(Keys::RightKidney::key, "Talvenor.RightKidney"),
		row(Keys::Prostate::key, "Talvenor.Prostate"),
		row(Keys::Spleen::key, "Talvenor.Spleen"),
		row(Keys::Heart::key, "Talvenor.Heart"),
		row(Keys::Heart::LeftVentricle::key, "Talvenor.Heart.LeftVentricle"),
		row(Keys::Heart::LeftVentricle::Cavity::key, "Talvenor.Heart.LeftVentricle.Cavity"),
		row(Keys::Heart::LeftVentricle::Myocardium::key, "Talvenor.Heart.LeftVentricle.Myocardium"),
		row(Keys::Heart::RightVentricle::key, "Talvenor.Heart.RightVentricle"),
		row(Keys::Heart::RightVentricle::Cavity::key, "Talvenor.Heart.RightVentricle.Cavity"),
		row(Keys::Heart::RightVentricle::Myocardium::key, "Talvenor.Heart.RightVentricle.Myocardium"),
		row(Keys::Heart::LeftAtrium::key, "Talvenor.Heart.LeftAtrium"),
		row(Keys::Heart::LeftAtrium::Cavity::key, "Talvenor.Heart.LeftAtrium.Cavity"),
		row(Keys::Heart::LeftAtrium::Myocardium::key, "Talvenor.Heart.LeftAtrium.Myocardium"),
		row(Keys::Heart::RightAtrium::key, "Talvenor.Heart.RightAtrium"),
		row(Keys::Heart::RightAtrium::Cavity::key, "Talvenor.Heart.RightAtrium.Cavity"),
		row(Keys::Heart::RightAtrium::Myocardium::key, "Talvenor.Heart.RightAtrium.Myocardium"),
		row(Keys::Heart::MitralValve::key, "Talvenor.Heart.MitralValve"),
		row(Keys::Heart::MitralValve::Center::key, "Talvenor.Heart.MitralValve.Center"),
		row(Keys::Heart::TricuspidValve::key, "Talvenor.Heart.TricuspidValve"),
		row(Keys::Heart::TricuspidValve::Center::key, "Talvenor.Heart.TricuspidValve.Center"),
		row(Keys::Heart::AorticValve::key, "Talvenor.Heart.AorticValve"),
		row(Keys::Heart::AorticValve::Center::key, "Talvenor.Heart.AorticValve.Center"),
		row(Keys::Heart::PulmonaryValve::key, "Talvenor.Heart.PulmonaryValve"),
		row(Keys::Heart::PulmonaryValve::Center::key, "Talvenor.Heart.PulmonaryValve.Center"),
		row(Keys::Aorta::key, "Talvenor.Aorta"),
		row(Keys::Aorta::Lumen::key, "Talvenor.Aorta.Lumen"),
		row(Keys::PulmonaryArtery::key, "Talvenor.PulmonaryArtery"),
		row(Keys::PulmonaryArtery::Lumen::key, "Talvenor.PulmonaryArtery.Lumen"),
		row(Keys::SuperiorVenaCava::key, "Talvenor.SuperiorVenaCava"),
		row(Keys::SuperiorVenaCava::Lumen::key, "Talvenor.SuperiorVenaCava.Lumen"),
		row(Keys::InferiorVenaCava::key, "Talvenor.InferiorVenaCava"),
		row(Keys::InferiorVenaCava::Lumen::key, "Talvenor.InferiorVenaCava.Lumen"),
		row(Keys::Lungs::key, "Talvenor.Lungs"),
		row(Keys::Lungs::LeftLung::key, "Talvenor.Lungs.LeftLung"),
		row(Keys::Lungs::LeftLung::SuperiorLobe::key, "Talvenor.Lungs.LeftLung.SuperiorLobe"),
		row(Keys::Lungs::LeftLung::InferiorLobe::key, "Talvenor.Lungs.LeftLung.InferiorLobe"),
		row(Keys::Lungs::RightLung::key, "Talvenor.Lungs.RightLung"),
		row(Keys::Lungs::RightLung::SuperiorLobe::key, "Talvenor.Lungs.RightLung.SuperiorLobe"),
		row(Keys::Lungs::RightLung::InferiorLobe::key, "Talvenor.Lungs.RightLung.InferiorLobe"),
		row(Keys::Lungs::RightLung::MiddleLobe::key, "Talvenor.Lungs.RightLung.MiddleLobe"),
	};
	// The table is static, so the returned reference stays valid for the rest of the run.
	return rows;
}

// Copies only the hand-written column, in table order. Tests built on it say something about the
// constants because EveryConstantHoldsItsText ties the two columns together.
std::vector<std::string> expectedTexts()
{
	std::vector<std::string> texts;
	for (const Row& r : allKeys())
		texts.push_back(r.expected);
	return texts;
}

// The registry read the way its readers read it: repeats dropped, first appearances in order.
std::vector<std::string> registryWithoutRepeats()
{
	std::vector<std::string> texts;
	// The set only answers whether a text was met before. It sorts its entries, so the order has
	// to be kept in the separate vector.
	std::set<std::string> seen;
	for (const std::string& text : KeyRegistry::getRegistry())
	{
		// The second member of the insert result is true only when the text was new. A registry of
		// A, B, A, B therefore gives A, B.
		if (seen.insert(text).second)
			texts.push_back(text);
	}
	return texts;
}

}

// Key constants are built at compile time, and their type carries the text length.
static_assert(std::is_same_v<decltype(Keys::Position::key), const Key<17>>);
// The parts have 8, 5, 8, 4 and 6 characters and four dots join them, which makes 35. The
// terminating zero is not counted.
static_assert(std::is_same_v<decltype(Keys::Spine::Vertebra::Body::Center::key), const Key<35>>);
// The common base lets code take a key of any length without being a template.
static_assert(std::is_base_of_v<KeyBase, Key<17>>);
// With nothing to do at destruction, a key constant can still be read while other static objects
// are being destroyed.
static_assert(std::is_trivially_destructible_v<Key<17>>);
// Both operations are required by the test below that copies a key and then assigns to the copy.
static_assert(std::is_copy_constructible_v<Key<17>> && std::is_copy_assignable_v<Key<17>>);
// The length is left to deduction from the literal. Being constexpr, this line stops the build if
// a key can no longer be made at compile time.
constexpr Key compileTimeKey{"Talvenor.Crop"};

TEST(AnatomicalKeys, EveryConstantHoldsItsText)
{
	// Pins the size of the table, so a row dropped by accident is noticed even though all
	// remaining rows still match.
	ASSERT_EQ(allKeys().size(), 155u);
	for (const Row& r : allKeys())
	{
		EXPECT_EQ(r.text, r.expected);
		// For "Talvenor.Position" the type says 17 and the literal has 8 + 1 + 8 = 17 characters.
		// A type that counted the terminating zero would fail here.
		EXPECT_EQ(r.typeLength, r.expected.size()) << r.expected;
	}
	EXPECT_EQ(std::string(compileTimeKey), "Talvenor.Crop");
}

TEST(AnatomicalKeys, ConvertsThroughTheBaseAndCopies)
{
	// Seen through the base, the length is no longer part of the type, so this shows that the
	// conversion finds the text without it.
	const KeyBase& base = Keys::Spine::CervicalVertrebrae::key;
	EXPECT_EQ(std::string(base), "Talvenor.Spine.CervicalVertrebrae");

	Key<13> copy = Keys::Crop::key;
	EXPECT_EQ(std::string(copy), "Talvenor.Crop");
	// Assignment works between keys of the same length type, so the replacement text must also
	// have 13 characters.
	copy = Key<13>{"Talvenor.Abcd"};
	EXPECT_EQ(std::string(copy), "Talvenor.Abcd");
	// The copy holds its own text: overwriting it leaves the constant as it was.
	EXPECT_EQ(std::string(Keys::Crop::key), "Talvenor.Crop");
}

// Goes through the texts once, splitting each at its dots, and gathers lengths, top-level names
// and leaves along the way. The totals are compared after the loop.
TEST(AnatomicalKeys, TextsFollowTheNamingRules)
{
	const std::vector<std::string> texts = expectedTexts();
	const std::set<std::string> distinct(texts.begin(), texts.end());
	// The set drops duplicates, so reaching the full 155 proves that no two keys share a text.
	EXPECT_EQ(distinct.size(), 155u);

	std::set<std::size_t> lengths;
	// A vector and not a set, because the order of first appearance is compared at the end.
	std::vector<std::string> topLevel;
	int leaves = 0;
	for (const std::string& text : texts)
	{
		lengths.insert(text.size());
		// Searching backwards from position 0 can only match at the very start, which makes this a
		// prefix test. It is an ASSERT because the code below reads parts[1], which exists only if
		// there is a dot.
		ASSERT_EQ(text.rfind("Talvenor.", 0), 0u) << text;

		std::vector<std::string> parts;
		std::size_t start = 0;
		// Take "Talvenor.Ribs.LeftRib1", with dots at 8 and 13. The first dot yields "Talvenor"
		// and is exempt from the parent check, since the bare prefix is no key. The second
		// requires "Talvenor.Ribs" to be a key and yields "Ribs".
		for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start))
		{
			// Every dot-prefix beyond "Talvenor" is itself a key.
			if (dot > 8)
			{
				EXPECT_TRUE(distinct.count(text.substr(0, dot))) << text.substr(0, dot);
			}
			parts.push_back(text.substr(start, dot - start));
			start = dot + 1;
		}
		// The loop ends when no dot is left, so the text behind the last one, "LeftRib1" in that
		// example, still has to be added.
		parts.push_back(text.substr(start));
		EXPECT_GE(parts.size(), 2u);
		// The deepest keys have five parts, such as "Talvenor.Spine.Vertebra.Body.Center".
		EXPECT_LE(parts.size(), 5u);
		// Starts at 1 because part 0 is the common prefix, already checked above.
		for (std::size_t i = 1; i < parts.size(); ++i)
		{
			const std::string& part = parts[i];
			// An empty part would come from two dots in a row or a dot at the end. The test has to
			// stop here, as the next check reads the first character.
			ASSERT_FALSE(part.empty()) << text;
			EXPECT_TRUE(part[0] >= 'A' && part[0] <= 'Z') << text;
			EXPECT_TRUE(std::all_of(part.begin(), part.end(), [](char c) {
				// Explicit ranges keep the check to plain ASCII letters and digits, whatever the
				// locale; underscores, spaces and hyphens fail.
				return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
			})) << text;
		}
		// Only the first appearance counts. "Ribs" therefore stands before "Sternum" in the
		// expected list, although the numbered ribs follow the clavicles in the table.
		if (std::find(topLevel.begin(), topLevel.end(), parts[1]) == topLevel.end())
			topLevel.push_back(parts[1]);

		// The added dot matters: without it "Talvenor.Ribs.LeftRib1" would take
		// "Talvenor.Ribs.LeftRib10" for its child and not count as a leaf.
		const bool hasChild = std::any_of(texts.begin(), texts.end(), [&](const std::string& other) {
			return other.rfind(text + ".", 0) == 0;
		});
		// A key without children is a leaf. With 121 leaves among 155 keys, 34 keys act as
		// parents.
		leaves += hasChild ? 0 : 1;
	}
	EXPECT_EQ(lengths.size(), 37u);
	// The set is sorted, so its first entry is the shortest length, 13 for "Talvenor.Crop", and
	// its last is the longest, 53 for "Talvenor.Spine.Vertebra.RightSuperiorArticularProcess".
	EXPECT_EQ(*lengths.begin(), 13u);
	EXPECT_EQ(*lengths.rbegin(), 53u);
	EXPECT_EQ(leaves, 121);

	const std::vector<std::string> expectedTopLevel = {"Position", "Prediction", "Segmentation", "Crop",
		"DISADescriptor", "WeightImage", "Skeleton", "Lesion", "BoundingBox", "Spine", "CostalCartilage", "Ribs",
		"Sternum", "LeftClavicula", "RightClavicula", "Pelvis", "Ilium", "LeftLeg", "RightLeg", "Liver",
		"Gallbladder", "Bowel", "Stomach", "LeftKidney", "RightKidney", "Prostate", "Spleen", "Heart", "Aorta",
		"PulmonaryArtery", "SuperiorVenaCava", "InferiorVenaCava", "Lungs"};
	EXPECT_EQ(topLevel, expectedTopLevel);
}

// The number of copies depends on how many source files include the keys, so the test fixes only a
// minimum and the shape: whole lists, one after another, each in table order.
TEST(KeyRegistry, HoldsTheKeyListOncePerIncludingSourceFile)
{
	const std::vector<std::string>& registry = KeyRegistry::getRegistry();
	const std::vector<std::string> texts = expectedTexts();

	// This file and the library's own source files that include the keys each add one copy.
	ASSERT_GE(registry.size(), 2 * texts.size());
	// A remainder would mean a partial copy. Stopping here also protects the loop, whose last
	// slice would otherwise run past the end of the registry.
	ASSERT_EQ(registry.size() % texts.size(), 0u);
	for (std::size_t start = 0; start < registry.size(); start += texts.size())
	{
		// Slices start at 0, 155, 310 and so on. Comparing each one whole catches a copy that is
		// out of order or mixed with another.
		const std::vector<std::string> copy(registry.begin() + start, registry.begin() + start + texts.size());
		EXPECT_EQ(copy, texts) << "copy starting at " << start;
	}
	// However many copies there are, a reader that drops repeats must end up with exactly one list
	// in definition order.
	EXPECT_EQ(registryWithoutRepeats(), texts);
}
