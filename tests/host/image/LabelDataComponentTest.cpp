/*
 * Exercises a table from integer label values to a name and a four-component colour. The first
 * test fills it out of order, then sends it through a component list copy and through a Properties
 * store, expecting equality at the end of both paths. The second checks the static default
 * entries, which need no table.
 */
#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/image/LabelDataComponent.h"

#include <gtest/gtest.h>

#include <set>

namespace Talvenor {
namespace {

TEST(LabelDataComponent, IteratesInAscendingValueOrderAndReplacesEntries)
{
	LabelDataComponent table;
	table.setLabelConfig(7, {"Spleen", Eigen::Vector4d(0, 1, 0, 1)});
	table.setLabelConfig(0, {"Background", Eigen::Vector4d::Zero()});
	table.setLabelConfig(3, {"Liver", Eigen::Vector4d(1, 0, 0, 1)});
	table.setLabelConfig(3, {"Liver/outer", Eigen::Vector4d(1, 0, 0, 0.5)});
	std::vector<int> values;
	for (const auto& [value, config] : table)
		values.push_back(value);
	EXPECT_EQ(values, (std::vector<int>{0, 3, 7}));
	ASSERT_TRUE(table.labelConfig(3));
	EXPECT_EQ(table.labelConfig(3)->name, "Liver/outer");
	// An unknown value gives a null pointer, not a default entry.
	EXPECT_EQ(table.labelConfig(4), nullptr);

	// Copies through the component list and through the configuration keep every entry.
	DataComponentList list;
	list.getOrCreate<LabelDataComponent>() = table;
	DataComponentList copy(list);
	ASSERT_TRUE(copy.get<LabelDataComponent>());
	EXPECT_EQ(*copy.get<LabelDataComponent>(), table);
	Properties stored;
	table.configuration(&stored);
	LabelDataComponent restored;
	// Label 99 is not in the source table, so the equality below holds only if configure drops old
	// entries instead of merging.
	restored.setLabelConfig(99, {"stale", Eigen::Vector4d::Ones()});
	restored.configure(&stored);
	EXPECT_EQ(restored, table);
}

TEST(LabelDataComponent, DefaultConfigsAreNamedAndDistinctModulo256)
{
	EXPECT_EQ(LabelDataComponent::defaultLabelConfig(0).name, "Background");
	EXPECT_EQ(LabelDataComponent::defaultLabelConfig(0).color, Eigen::Vector4d::Zero());
	EXPECT_EQ(LabelDataComponent::defaultLabelConfig(5).name, "Label 5");
	// 261 is 256 + 5, and the name wraps too: both are "Label 5".
	EXPECT_EQ(LabelDataComponent::defaultLabelConfig(261), LabelDataComponent::defaultLabelConfig(5));
	EXPECT_EQ(LabelDataComponent::defaultLabelConfig(-1), LabelDataComponent::defaultLabelConfig(255));
	for (int v = 1; v < 256; ++v)
	{
		const auto config = LabelDataComponent::defaultLabelConfig(v);
		EXPECT_EQ(config.color.w(), 1.0);
		EXPECT_TRUE((config.color.head<3>().array() >= 0.0).all() && (config.color.head<3>().array() <= 1.0).all());
		// Only neighbours are compared; 255 is paired with 1.
		EXPECT_NE(config.color, LabelDataComponent::defaultLabelConfig(v + 1 == 256 ? 1 : v + 1).color);
	}
}

}
}
