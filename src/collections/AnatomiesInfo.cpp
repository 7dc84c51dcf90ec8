/*
 * Builds the table of standard anatomies that colours and names are looked up in. The constructor
 * runs setupStandardAnatomies, which assembles rows with the small helpers and passes them to
 * addAnatomy, the one place here that writes the map. instance() hands out a single table filled
 * this way on the first call. Rows added later go into that same map without a lock, so writers
 * must be kept apart from readers.
 */
#include "collections/AnatomiesInfo.h"

#include "collections/AnatomicalKeys.h"

#include <string>

namespace Talvenor {

namespace {

// Dividing by 255.0f keeps the arithmetic in floating point: rgb(108, 46, 31) gives about (0.42,
// 0.18, 0.12, 1). Alpha is expected in 0..1 already and is passed through undivided; nothing is
// clamped.
Eigen::Vector4f rgb(int red, int green, int blue, float alpha = 1.0f)
{
	return {red / 255.0f, green / 255.0f, blue / 255.0f, alpha};
}

// Number, value and flag keep the defaults of AnatomyEntry; a row that needs another value sets it
// on the result before it is added, as the liver row does.
AnatomiesInfo::AnatomyEntry entry(const std::string& identifier, const std::string& displayName, const Eigen::Vector4f& color)
{
	AnatomiesInfo::AnatomyEntry result;
	result.identifier = identifier;
	result.displayName = displayName;
	result.color = color;
	return result;
}

// The key text without its last character: "Talvenor.Ribs.LeftRib1" gives "Talvenor.Ribs.LeftRib".
std::string withoutLastCharacter(const std::string& text)
{
	// An empty text stays empty: the length wraps to the largest size, and substr cuts it to what
	// is there.
	return text.substr(0, text.size() - 1);
}

}

AnatomiesInfo& AnatomiesInfo::instance()
{
	// Thread-safe creation; deliberately never destroyed, so that readers during shutdown still
	// find it.
	static AnatomiesInfo* const shared = new AnatomiesInfo();
	return *shared;
}

AnatomiesInfo::AnatomiesInfo()
{
	setupStandardAnatomies();
}

void AnatomiesInfo::setupStandardAnatomies()
{
	AnatomyEntry liver = entry(Keys::Liver::key, "Liver", rgb(108, 46, 31));
	liver.number = 5;

	addAnatomy(entry("bladder", "Urinary Bladder", rgb(246, 190, 0)));
	addAnatomy(liver);
	addAnatomy(entry(Keys::LeftKidney::key, "Kidney (left)", rgb(177, 62, 15)));
	addAnatomy(entry(Keys::RightKidney::key, "Kidney (right)", rgb(177, 62, 15)));
	addAnatomy(entry(Keys::Spleen::key, "Spleen", rgb(90, 34, 139)));
	addAnatomy(entry(Keys::Gallbladder::key, "Gall bladder", rgb(39, 51, 9)));
	addAnatomy(entry("stomach", "Stomach", rgb(60, 100, 20)));
	addAnatomy(entry(Keys::Aorta::Lumen::key, "Aorta", rgb(200, 20, 20)));
	addAnatomy(entry(Keys::InferiorVenaCava::Lumen::key, "Inferior vena cava", rgb(20, 20, 200)));
	addAnatomy(entry("portal_vein_and_splenic_vein", "Portal vein and Splenic vein", rgb(10, 10, 200)));
	addAnatomy(entry("pancreas", "Pancreas", rgb(200, 200, 0)));
	addAnatomy(entry("adrenal_gland_right", "Adrenal gland (right)", rgb(227, 61, 148)));
	addAnatomy(entry("adrenal_gland_left", "Adrenal gland (left)", rgb(227, 61, 148)));
	addAnatomy(entry(Keys::Heart::LeftVentricle::Myocardium::key, "Myocardium", rgb(200, 10, 10)));
	addAnatomy(entry(Keys::Heart::LeftAtrium::Cavity::key, "Heart Atrium Left", rgb(255, 10, 10)));
	addAnatomy(entry(Keys::Heart::LeftVentricle::Cavity::key, "Heart Ventricle Left", rgb(255, 20, 30)));
	addAnatomy(entry(Keys::Heart::RightAtrium::Cavity::key, "Heart Atrium Right", rgb(205, 10, 10)));
	addAnatomy(entry(Keys::Heart::RightVentricle::Cavity::key, "Heart Ventricle Right", rgb(200, 30, 0)));
	addAnatomy(entry(Keys::PulmonaryArtery::Lumen::key, "Pulmonary Artery", rgb(220, 15, 5)));
	addAnatomy(entry("heart_left", "Heart left", rgb(152, 0, 46)));
	addAnatomy(entry("heart_right", "Heart right", rgb(152, 0, 100)));
	addAnatomy(entry(Keys::Lungs::key, "Lungs", rgb(229, 62, 54)));
	addAnatomy(entry(Keys::Lungs::LeftLung::SuperiorLobe::key, "Left Lung Superior Lobe", rgb(229, 62, 54)));
	addAnatomy(entry(Keys::Lungs::LeftLung::InferiorLobe::key, "Left Lung Inferior Lobe", rgb(229, 62, 54)));
	addAnatomy(entry(Keys::Lungs::RightLung::SuperiorLobe::key, "Right Lung Superior Lobe", rgb(229, 62, 54)));
	addAnatomy(entry(Keys::Lungs::RightLung::MiddleLobe::key, "Right Lung Middle Lobe", rgb(229, 62, 54)));
	addAnatomy(entry(Keys::Lungs::RightLung::InferiorLobe::key, "Right Lung Inferior Lobe", rgb(229, 62, 54)));
	// The one standard row that is not opaque, with alpha 0.2.
	addAnatomy(entry("body_full", "Body (full)", rgb(255, 255, 255, 0.2f)));
	addAnatomy(entry(Keys::Ribs::key, "Ribs", rgb(255, 255, 255)));
	addAnatomy(entry(Keys::CostalCartilage::key, "Costal Cartilage", rgb(128, 128, 128)));
	addAnatomy(entry(Keys::Sternum::key, "Sternum", rgb(119, 136, 153)));
	addAnatomy(entry(Keys::Bowel::key, "Bowel", rgb(251, 153, 13)));
	addAnatomy(entry(Keys::Prostate::key, "Prostate", rgb(110, 154, 232)));

	const Eigen::Vector4f white = rgb(255, 255, 255);
	const auto addVertebrae = [&](const std::string& prefix, int count)
	{
		// Identifier and display name are the same text: prefix "T" with n = 12 gives "T12" for
		// both. The three calls below add 6 + 12 + 7 = 25 rows.
		for (int n = 1; n <= count; ++n)
			addAnatomy(entry(prefix + std::to_string(n), prefix + std::to_string(n), white));
	};
	addVertebrae("L", 6);
	addVertebrae("T", 12);
	addVertebrae("C", 7);

	// Only one character is cut, so the key of the first rib must end in a single digit. The loop
	// appends 1 to 12 to the remaining stem, which matches the keys of the other ribs only as long
	// as they follow the same pattern.
	const std::string leftRib = withoutLastCharacter(Keys::Ribs::LeftRib1::key);
	const std::string rightRib = withoutLastCharacter(Keys::Ribs::RightRib1::key);
	for (int n = 1; n <= 12; ++n)
	{
		// The map sorts by text, not by number, so "LeftRib10" comes before "LeftRib2" when the
		// rows are iterated.
		addAnatomy(entry(leftRib + std::to_string(n), "Left Rib " + std::to_string(n), white));
		addAnatomy(entry(rightRib + std::to_string(n), "Right Rib " + std::to_string(n), white));
	}

	addAnatomy(entry("sacrum", "Sacrum", white));
}

void AnatomiesInfo::addAnatomy(const AnatomyEntry& entry)
{
	// Taking the map key from the entry keeps the two equal. An existing row is replaced as a
	// whole, so running setupStandardAnatomies again also undoes changes made to standard rows.
	m_anatomies.insert_or_assign(entry.identifier, entry);
}

}
