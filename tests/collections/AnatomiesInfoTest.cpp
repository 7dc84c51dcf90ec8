/*
 * Checks a table of anatomical entries, each with a display name, colour, number, value and flag,
 * against a full list of the expected rows. The table is keyed by identifier and exists both as
 * one shared instance and as separate objects, which start with the same 83 rows. One helper
 * compares a whole table with the list and is used on fresh and shared tables, and again after
 * changes to a separate one. The tests also cover key order, overwriting and extending, and access
 * to the shared instance from several threads.
 */
#include "collections/AnatomiesInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

using Talvenor::AnatomiesInfo;

namespace {

// Maps 0 to 255 onto 0 to 1, so 190 becomes about 0.745 and 255 exactly 1. The cast comes before
// the division because 190 / 255 in whole numbers would be 0.
float byte(int value)
{
	return static_cast<float>(value) / 255.0f;
}

// Has no columns for value and flag, since these are the same in each standard row and the helper
// checks them as constants, 0.5 and false.
struct ExpectedRow
{
	std::string identifier;
	std::string displayName;
	float red, green, blue, alpha;
	int number;
};

// The standard rows in the order they are defined.
const std::vector<ExpectedRow>& standardRows()
{
	// Built once, on the first call, and shared by later calls. Two entries stand out: the liver
	// is the only row with a number other than 0, and body_full is the only one that is not
	// opaque, its alpha given directly as 0.2. The vertebrae and single ribs are plain white. A
	// row added to or dropped from the standard table has to be followed here and in the counts of
	// 83 below.
	static const std::vector<ExpectedRow> rows = {
		{"bladder", "Urinary Bladder", byte(246), byte(190), byte(0), byte(255), 0},
		{"Talvenor.Liver", "Liver", byte(108), byte(46), byte(31), byte(255), 5},
		{"Talvenor.LeftKidney", "Kidney (left)", byte(177), byte(62), byte(15), byte(255), 0},
		{"Talvenor.RightKidney", "Kidney (right)", byte(177), byte(62), byte(15), byte(255), 0},
		{"Talvenor.Spleen", "Spleen", byte(90), byte(34), byte(139), byte(255), 0},
		{"Talvenor.Gallbladder", "Gall bladder", byte(39), byte(51), byte(9), byte(255), 0},
		{"stomach", "Stomach", byte(60), byte(100), byte(20), byte(255), 0},
		{"Talvenor.Aorta.Lumen", "Aorta", byte(200), byte(20), byte(20), byte(255), 0},
		{"Talvenor.InferiorVenaCava.Lumen", "Inferior vena cava", byte(20), byte(20), byte(200), byte(255), 0},
		{"portal_vein_and_splenic_vein", "Portal vein and Splenic vein", byte(10), byte(10), byte(200), byte(255), 0},
		{"pancreas", "Pancreas", byte(200), byte(200), byte(0), byte(255), 0},
		{"adrenal_gland_right", "Adrenal gland (right)", byte(227), byte(61), byte(148), byte(255), 0},
		{"adrenal_gland_left", "Adrenal gland (left)", byte(227), byte(61), byte(148), byte(255), 0},
		{"Talvenor.Heart.LeftVentricle.Myocardium", "Myocardium", byte(200), byte(10), byte(10), byte(255), 0},
		{"Talvenor.Heart.LeftAtrium.Cavity", "Heart Atrium Left", byte(255), byte(10), byte(10), byte(255), 0},
		{"Talvenor.Heart.LeftVentricle.Cavity", "Heart Ventricle Left", byte(255), byte(20), byte(30), byte(255), 0},
		{"Talvenor.Heart.RightAtrium.Cavity", "Heart Atrium Right", byte(205), byte(10), byte(10), byte(255), 0},
		{"Talvenor.Heart.RightVentricle.Cavity", "Heart Ventricle Right", byte(200), byte(30), byte(0), byte(255), 0},
		{"Talvenor.PulmonaryArtery.Lumen", "Pulmonary Artery", byte(220), byte(15), byte(5), byte(255), 0},
		{"heart_left", "Heart left", byte(152), byte(0), byte(46), byte(255), 0},
		{"heart_right", "Heart right", byte(152), byte(0), byte(100), byte(255), 0},
		{"Talvenor.Lungs", "Lungs", byte(229), byte(62), byte(54), byte(255), 0},
		{"Talvenor.Lungs.LeftLung.SuperiorLobe", "Left Lung Superior Lobe", byte(229), byte(62), byte(54), byte(255), 0},
		{"Talvenor.Lungs.LeftLung.InferiorLobe", "Left Lung Inferior Lobe", byte(229), byte(62), byte(54), byte(255), 0},
		{"Talvenor.Lungs.RightLung.SuperiorLobe", "Right Lung Superior Lobe", byte(229), byte(62), byte(54), byte(255), 0},
		{"Talvenor.Lungs.RightLung.MiddleLobe", "Right Lung Middle Lobe", byte(229), byte(62), byte(54), byte(255), 0},
		{"Talvenor.Lungs.RightLung.InferiorLobe", "Right Lung Inferior Lobe", byte(229), byte(62), byte(54), byte(255), 0},
		{"body_full", "Body (full)", byte(255), byte(255), byte(255), 0.2f, 0},
		{"Talvenor.Ribs", "Ribs", byte(255), byte(255), byte(255), byte(255), 0},
		{"Talvenor.CostalCartilage", "Costal Cartilage", byte(128), byte(128), byte(128), byte(255), 0},
		{"Talvenor.Sternum", "Sternum", byte(119), byte(136), byte(153), byte(255), 0},
		{"Talvenor.Bowel", "Bowel", byte(251), byte(153), byte(13), byte(255), 0},
		{"Talvenor.Prostate", "Prostate", byte(110), byte(154), byte(232), byte(255), 0},
		{"sacrum", "Sacrum", byte(255), byte(255), byte(255), byte(255), 0},
		{"L1", "L1", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"L2", "L2", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"L3", "L3", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"L4", "L4", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"L5", "L5", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"L6", "L6", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T1", "T1", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T2", "T2", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T3", "T3", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T4", "T4", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T5", "T5", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T6", "T6", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T7", "T7", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T8", "T8", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T9", "T9", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T10", "T10", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T11", "T11", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"T12", "T12", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C1", "C1", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C2", "C2", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C3", "C3", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C4", "C4", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C5", "C5", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C6", "C6", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"C7", "C7", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib1", "Left Rib 1", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib1", "Right Rib 1", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib2", "Left Rib 2", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib2", "Right Rib 2", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib3", "Left Rib 3", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib3", "Right Rib 3", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib4", "Left Rib 4", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib4", "Right Rib 4", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib5", "Left Rib 5", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib5", "Right Rib 5", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib6", "Left Rib 6", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib6", "Right Rib 6", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib7", "Left Rib 7", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib7", "Right Rib 7", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib8", "Left Rib 8", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib8", "Right Rib 8", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib9", "Left Rib 9", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib9", "Right Rib 9", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib10", "Left Rib 10", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib10", "Right Rib 10", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib11", "Left Rib 11", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib11", "Right Rib 11", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.LeftRib12", "Left Rib 12", 1.0f, 1.0f, 1.0f, 1.0f, 0},
		{"Talvenor.Ribs.RightRib12", "Right Rib 12", 1.0f, 1.0f, 1.0f, 1.0f, 0},
	};
	return rows;
}

// Expects exactly the standard rows: the sizes agree and each expected identifier is found, so
// there is no room for an extra one. It therefore cannot be used on a table that has been
// extended. An ASSERT that fails leaves only this function, and the calling test goes on.
void expectStandardRows(const AnatomiesInfo& info)
{
	ASSERT_EQ(standardRows().size(), 83u);
	EXPECT_EQ(info.anatomies().size(), 83u);
	for (const ExpectedRow& expected : standardRows())
	{
		// Adds the identifier to the failure messages inside the loop, which would otherwise not
		// say which row differs.
		SCOPED_TRACE(expected.identifier);
		const auto it = info.anatomies().find(expected.identifier);
		// Has to stop here when the row is missing, because the next line dereferences the
		// iterator.
		ASSERT_NE(it, info.anatomies().end());
		const AnatomiesInfo::AnatomyEntry& entry = it->second;
		EXPECT_EQ(entry.identifier, expected.identifier);
		EXPECT_EQ(entry.displayName, expected.displayName);
		// Colours are compared with a small tolerance for rounding, as the table may reach the
		// same fraction by another calculation.
		EXPECT_FLOAT_EQ(entry.color[0], expected.red);
		EXPECT_FLOAT_EQ(entry.color[1], expected.green);
		EXPECT_FLOAT_EQ(entry.color[2], expected.blue);
		EXPECT_FLOAT_EQ(entry.color[3], expected.alpha);
		EXPECT_EQ(entry.number, expected.number);
		// Exact comparison is fine, since 0.5 has an exact binary form.
		EXPECT_EQ(entry.value, 0.5);
		EXPECT_FALSE(entry.flag);
	}
}

}

// Besides the full comparison, this spells out a few rows by hand, so that they do not depend on
// the byte helper or the long list.
TEST(AnatomiesInfo, SharedTableHoldsTheStandardRows)
{
	AnatomiesInfo& info = AnatomiesInfo::instance();
	EXPECT_EQ(&AnatomiesInfo::instance(), &info);
	expectStandardRows(info);

	const auto& ribs = info.anatomies().at("Talvenor.Ribs").color;
	// An exact match works for white because 255 / 255 gives precisely 1.
	EXPECT_EQ(ribs, Eigen::Vector4f(1, 1, 1, 1));
	EXPECT_FLOAT_EQ(info.anatomies().at("body_full").color[3], 0.2f);
	EXPECT_EQ(info.anatomies().at("Talvenor.Ribs.LeftRib10").displayName, "Left Rib 10");
	// Keys are case-sensitive and must match in full: "Sacrum" is the display name of the key
	// "sacrum", and "Talvenor.Ribs.LeftRib" is only the beginning of real keys.
	EXPECT_EQ(info.anatomies().count("Sacrum"), 0u);
	EXPECT_EQ(info.anatomies().count("Talvenor.Ribs.LeftRib"), 0u);
}

// The order is by character code and not by anatomy or by the order of definition. Capitals come
// before small letters, so "C1" is first and "stomach" last, behind "sacrum" and
// "portal_vein_and_splenic_vein".
TEST(AnatomiesInfo, RowsAreInAscendingByteOrder)
{
	const auto& anatomies = AnatomiesInfo::instance().anatomies();
	std::vector<std::string> identifiers;
	for (const auto& [identifier, entry] : anatomies)
	{
		// The identifier is held twice, as key and inside the entry, and the two must agree.
		EXPECT_EQ(identifier, entry.identifier);
		identifiers.push_back(identifier);
	}
	ASSERT_EQ(identifiers.size(), 83u);
	EXPECT_EQ(identifiers.front(), "C1");
	EXPECT_EQ(identifiers.back(), "stomach");
	EXPECT_TRUE(std::is_sorted(identifiers.begin(), identifiers.end()));

	// Gives the index of an identifier, or 83, one past the last index, when it is not found.
	const auto position = [&](const std::string& identifier) {
		return std::find(identifiers.begin(), identifiers.end(), identifier) - identifiers.begin();
	};
	// A shorter text that begins a longer one comes first, so T1 precedes T10.
	EXPECT_LT(position("T1"), position("T10"));
	// Digits are compared as characters: '1' is less than '2', so T12 comes before T2. Code that
	// wants the vertebrae in anatomical order cannot simply walk the table.
	EXPECT_LT(position("T12"), position("T2"));
}

// Works on a separate table, which its constructor has already filled. Adding an entry whose
// identifier exists replaces the whole row and leaves the size alone; a new identifier adds a row.
TEST(AnatomiesInfo, AddAnatomyOverwritesEveryFieldOfAnExistingRow)
{
	AnatomiesInfo info;
	expectStandardRows(info);

	// Each field is given a value different from the standard one, so a field that was not copied
	// would show up below.
	AnatomiesInfo::AnatomyEntry stomach;
	stomach.identifier = "stomach";
	stomach.displayName = "Gaster";
	stomach.number = 12;
	stomach.color = {0.1f, 0.2f, 0.3f, 0.4f};
	stomach.value = 0.75;
	stomach.flag = true;
	info.addAnatomy(stomach);

	ASSERT_EQ(info.anatomies().size(), 83u);
	const auto& row = info.anatomies().at("stomach");
	EXPECT_EQ(row.displayName, "Gaster");
	EXPECT_EQ(row.number, 12);
	EXPECT_EQ(row.color, Eigen::Vector4f(0.1f, 0.2f, 0.3f, 0.4f));
	EXPECT_EQ(row.value, 0.75);
	EXPECT_TRUE(row.flag);

	AnatomiesInfo::AnatomyEntry extra;
	// Only the identifier decides what counts as the same row. This one differs from "stomach", so
	// the table grows to 84 even though the display name "Stomach" is already in use.
	extra.identifier = "Talvenor.Stomach";
	extra.displayName = "Stomach";
	info.addAnatomy(extra);
	EXPECT_EQ(info.anatomies().size(), 84u);

	// Setting up again restores the standard rows and keeps the others.
	info.setupStandardAnatomies();
	// Setting up writes the standard rows over what is there without clearing the table first:
	// "stomach" is back to number 0, while the added row remains.
	EXPECT_EQ(info.anatomies().size(), 84u);
	EXPECT_EQ(info.anatomies().at("stomach").displayName, "Stomach");
	EXPECT_EQ(info.anatomies().at("stomach").number, 0);
	EXPECT_TRUE(info.anatomies().count("Talvenor.Stomach"));

	// The shared table is a different object and stays as it was.
	expectStandardRows(AnatomiesInfo::instance());
}

// Eight threads ask for the shared table at the same moment and must all receive the same,
// completely filled object.
TEST(AnatomiesInfo, FirstUseFromSeveralThreadsCreatesOneTable)
{
	constexpr std::size_t threadCount = 8;
	// Sized before the threads start, so the vector never moves its storage, and each thread
	// writes only its own element. That is why no lock is needed.
	std::vector<const AnatomiesInfo*> seen(threadCount, nullptr);
	// Holds each thread until all eight have arrived, so that the calls to instance() overlap as
	// much as possible. The number must equal the number of threads started, or the waiting
	// threads would not be released together.
	std::barrier start(static_cast<std::ptrdiff_t>(threadCount));
	std::vector<std::thread> threads;
	for (std::size_t i = 0; i < threadCount; ++i)
	{
		// The index is captured by value because the loop goes on changing i while the threads
		// run. The rest is captured by reference and outlives the threads, which are joined below.
		threads.emplace_back([&, i] {
			start.arrive_and_wait();
			seen[i] = &AnatomiesInfo::instance();
		});
	}
	// Joining comes before the results are read; it makes the writes of the threads visible here.
	for (std::thread& thread : threads)
		thread.join();

	for (const AnatomiesInfo* info : seen)
		EXPECT_EQ(info, seen.front());
	// Equal pointers could all be null, so this is checked before the table is used.
	ASSERT_NE(seen.front(), nullptr);
	expectStandardRows(*seen.front());
}
