/*
 * Checks that comparing two collections fades them against each other through a style sheet in
 * each one's display options, and that clearing empties a collection. The comparison object
 * carries the effect: building it puts the sheets in, a parameter change must show in them at
 * once, and destroying it takes them out again, so the test uses a scope and resets to choose when
 * that happens. Both algorithms are also exercised after a collection they were built on has been
 * deleted.
 */
#include "ToolboxTestSupport.h"

#include "style/ASCDisplayOptions.h"
#include "style/StyleSheet.h"
#include "toolbox/ClearASCAlgorithm.h"
#include "toolbox/CompareASCAlgorithm.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using namespace ToolboxTestSupport;

// Null stands for missing display options as well as for a missing sheet, so a check for null does
// not tell the two apart.
const AnatomyPlugin::StyleSheet* compareSheet(const AnatomicalStructureCollection& collection)
{
	const auto* options = collection.components().get<ASCDisplayOptions>();
	return options ? options->styleSheet(CompareASCAlgorithm::sheetName) : nullptr;
}

// Gives a text in brackets when the sheet, its single rule or the declaration is absent, so a
// failed expectation prints what was lacking instead of dereferencing null.
std::string declaration(const AnatomicalStructureCollection& collection, const std::string& name)
{
	const auto* sheet = compareSheet(collection);
	if (!sheet || sheet->styleRules.size() != 1)
		return "(no single rule)";
	if (auto value = sheet->styleRules[0].declarations.param<std::string>(name))
		return *value;
	return "(missing)";
}

TEST(CompareASCAlgorithm, SheetsFollowTheParametersAndGoAway)
{
	GenericASC first, second;
	{
		CompareASCAlgorithm compare(first, second);
		EXPECT_EQ(declaration(first, "alpha"), "-50.000000%");
		EXPECT_EQ(declaration(second, "alpha"), "-50.000000%");
		EXPECT_EQ(declaration(first, "allow_object_attributes_override"), "false");
		// Negative zero is no fade and is written as zero; a blending out of its range still gives
		// changes that read back.
		for (const auto& [blending, a, b] : {std::tuple{0.3, "-30.000000%", "-70.000000%"}, std::tuple{0.0, "-0.000000%", "-100.000000%"},
											 std::tuple{-0.0, "-0.000000%", "-100.000000%"}, std::tuple{1.0, "-100.000000%", "-0.000000%"},
											 std::tuple{1.5, "-150.000000%", "50.000000%"}})
		{
			// The first collection gets -blending and the second -(1 - blending), in percent: 0.3
			// gives -30% and -70%, and 1.5 gives -150% and +50%.
			SCOPED_TRACE(blending);
			compare.p_blending.setValue(blending);
			EXPECT_EQ(declaration(first, "alpha"), a);
			EXPECT_EQ(declaration(second, "alpha"), b);
			// Opened after the new value is set, so the count covers just the combining of the two
			// rules.
			Log::CaptureSink log;
			for (const GenericASC* collection : {&first, &second})
				AnatomyPlugin::StyleSheet::StyleRule::combine({&compareSheet(*collection)->styleRules[0]});
			EXPECT_EQ(log.count(Log::Error), 0);
		}
		// The first collection keeps its full alpha at blending -0 as at 0.
		const auto firstAlpha = [&] {
			return AnatomyPlugin::StyleSheet::StyleRule::combine({&compareSheet(first)->styleRules[0]}).param<Eigen::Vector4d>("color")->w();
		};
		compare.p_blending.setValue(0.0);
		const double atZero = firstAlpha();
		// Since -0.0 == 0.0, going there straight from 0.0 would be no change by value; the detour
		// through 1.0 makes it one.
		compare.p_blending.setValue(1.0);
		compare.p_blending.setValue(-0.0);
		EXPECT_EQ(firstAlpha(), atZero);
		EXPECT_GT(atZero, 0.0);
		const Eigen::Vector4d secondBefore = *compareSheet(second)->styleRules[0].declarations.param<Eigen::Vector4d>("color");
		compare.p_firstColor.setValue(Eigen::Vector4d(0, 1, 0, 1));
		EXPECT_EQ(*compareSheet(first)->styleRules[0].declarations.param<Eigen::Vector4d>("color"), Eigen::Vector4d(0, 1, 0, 1));
		EXPECT_EQ(*compareSheet(second)->styleRules[0].declarations.param<Eigen::Vector4d>("color"), secondBefore);
		EXPECT_EQ(compare.p_blending.attributes().at("withSlider"), "true");
	}
	EXPECT_EQ(compareSheet(first), nullptr);
	EXPECT_EQ(compareSheet(second), nullptr);

	// A collection deleted first is left alone; the other still loses its sheet.
	auto doomed = std::make_unique<GenericASC>();
	auto compare = std::make_unique<CompareASCAlgorithm>(first, *doomed);
	doomed.reset();
	compare->p_blending.setValue(0.2);
	EXPECT_EQ(declaration(first, "alpha"), "-20.000000%");
	compare.reset();
	EXPECT_EQ(compareSheet(first), nullptr);
}

TEST(CompareASCAlgorithm, CreateCompatible)
{
	GenericASC a, b, c;
	SharedImageSet images;
	Algorithm* out = nullptr;
	// A passed pointer receives a new algorithm that the caller must delete. The null sheet below
	// shows that its deletion leaves nothing behind in the collection.
	EXPECT_TRUE(CompareASCAlgorithm::createCompatible(DataList{&a, &b}, &out));
	ASSERT_TRUE(out);
	delete out;
	EXPECT_EQ(compareSheet(a), nullptr);
	EXPECT_FALSE(CompareASCAlgorithm::createCompatible(DataList{&a, &b, &c}, nullptr));
	EXPECT_FALSE(CompareASCAlgorithm::createCompatible(DataList{&a}, nullptr));
	EXPECT_FALSE(CompareASCAlgorithm::createCompatible(DataList{&a, &images}, nullptr));
}

TEST(ClearASCAlgorithm, EmptiesTheCollection)
{
	GenericASC collection;
	for (const char* id : {"A", "B", "C"})
		addStructure(collection, id).meshes().set("m", box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	collection.keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
	Algorithm* out = nullptr;
	ASSERT_TRUE(ClearASCAlgorithm::createCompatible(DataList{&collection}, &out));
	std::unique_ptr<Algorithm> clear(out);
	clear->compute();
	EXPECT_EQ(clear->status(), Algorithm::Success);
	EXPECT_EQ(collection.numAnatomicalStructures(), 0);
	EXPECT_EQ(collection.keypoints().size(), 0u);
	GenericASC other;
	EXPECT_FALSE(ClearASCAlgorithm::createCompatible(DataList{&collection, &other}, nullptr));

	auto doomed = std::make_unique<GenericASC>();
	ClearASCAlgorithm late(*doomed);
	doomed.reset();
	Log::CaptureSink sink;
	// Must end in Error, although the collection was still alive when the algorithm was built.
	late.compute();
	EXPECT_EQ(late.status(), Algorithm::Error);
}

}
}
