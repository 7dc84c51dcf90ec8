// The display options keep the rules matched per item between restyles. Whatever changes the
// rules or an item's selector inputs, through any public path, the next combined style must be
// the one computed afresh.
#include "style/ASCDisplayOptions.h"

#include "DisplayOptionsTestSupport.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/StyleSheet.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"

#include "../support/TestMeshes.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::DisplayOptionsTest;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::Selector;

namespace {

using TestSupport::triangle;

// An empty optional means that no states were given. afresh reads it as the empty set, so such an
// item fits :!focus but not :focus.
struct QueriedItem
{
	std::string identifier;
	ContentType type;
	std::string key;
	std::optional<std::set<std::string>> states;
};

// Each test starts from a new collection with two structures. The identifier and key of the two
// meshes both join to "Talvenor.Liversurface" ("Talvenor.Liver" + "surface", "Talvenor.Liversu" +
// "rface"), so a store keyed on the plain joined text would hand one mesh the other's rules.
class MatchedRulesCacheTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		auto liver = std::make_unique<GenericAnatomicalStructure>();
		liver->meshes()["surface"] = triangle();
		liver->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
		collection.addAnatomicalStructure("Talvenor.Liver", std::move(liver));
		// Identifier and key that run into each other differently from the liver's.
		auto other = std::make_unique<GenericAnatomicalStructure>();
		other->meshes()["rface"] = triangle();
		collection.addAnatomicalStructure("Talvenor.Liversu", std::move(other));
	}

	// Looked up through the collection on each call, so combined and afresh work on the same
	// component that the test changes.
	ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }
	AnatomicalStructure& liver() { return *collection.anatomicalStructureByIdentifier("Talvenor.Liver"); }

	// What combinedStyles gives without anything kept from earlier calls.
	Properties afresh(const QueriedItem& item)
	{
		// Used for a structure or item that is not found, so that filter still gets a valid block
		// to test.
		static const Properties none;
		const AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier(item.identifier);
		// Stays null for a missing item and for types other than Meshes and Keypoints. An entry of
		// another type in items would need its own branch here, or its attributes would be left
		// out of the expected style.
		const Properties* attributes = nullptr;
		if (structure && item.type == ContentType::Meshes && structure->meshes().has(item.key))
			attributes = &structure->meshes()[item.key].attributes();
		if (structure && item.type == ContentType::Keypoints && structure->keypoints().has(item.key))
			attributes = &structure->keypoints()[item.key].attributes();
		// Filters the full rule list on each call, which makes the result independent of what the
		// options have kept. The argument order is that of a selector match: structure attributes
		// first, item attributes after the key.
		const auto matching = StyleRule::filter(options().allStyles(), item.identifier, structure ? structure->attributes() : none,
			item.type, item.key, attributes ? *attributes : none, item.states.value_or(std::set<std::string>()));
		// The item's own attributes take part in the combined style beside the matching rules, not
		// only in choosing them. That is why setting a color on the item must show even though no
		// rule changed.
		return attributes ? StyleRule::combine(matching, std::cref(*attributes)) : StyleRule::combine(matching);
	}

	Properties combined(const QueriedItem& item)
	{
		return options().combinedStyles(collection, item.identifier, item.type, item.key, item.states);
	}

	GenericASC collection;
	// The same mesh is asked with and without focus, so a result kept for one set of states must
	// not answer for the other.
	const std::vector<QueriedItem> items = {
		{"Talvenor.Liver", ContentType::Meshes, "surface", std::nullopt},
		{"Talvenor.Liver", ContentType::Meshes, "surface", std::set<std::string>{"focus"}},
		{"Talvenor.Liver", ContentType::Keypoints, "tip", std::nullopt},
		{"Talvenor.Liversu", ContentType::Meshes, "rface", std::nullopt},
	};
};

}

TEST_F(MatchedRulesCacheTest, CombinedStylesFollowEveryChange)
{
	// The changes below address this sheet as styleSheets[5], which counts on five sheets standing
	// before it. This Keypoints rule takes index 0, so the first change puts its mesh rule at
	// styleRules[1].
	options().getOrAppendStyleSheet("Extra").appendOrModify(selectorOf("Keypoints"), [](Properties& d) { d.setParam("color", "navy"); });
	ASCDisplayOptions replacement;
	replacement.getOrAppendStyleSheet("Replacement").appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "teal"); });
	Properties stored;
	// Written out before the changes run, because the step that loads the sheets from a block only
	// reads it.
	replacement.configuration(&stored);
	// Lives outside the list because two steps use it: the first moves its alternatives into the
	// rule, the second moves the emptied selector in, after which the rule matches nothing.
	Selector moved = selectorOf("*#Talvenor.Liver");

	struct Change
	{
		const char* what;
		std::function<void()> apply;
	};
	// The order matters, since each step starts from what the earlier ones left. After
	// "Meshes:focus" only the focused mesh has the blue rule, and "Meshes:!focus" turns that
	// round. Once the emptied selector is given back, disabling the sheet can show only through
	// its Keypoints rule. Setting hidden to "0" undoes the match with "true" from the step before.
	const std::vector<Change> changes = {
		{"a rule added", [&] {
			 options().getOrAppendStyleSheet("Extra").appendOrModify(
				 selectorOf("Meshes#Talvenor.Liver/surface"), [](Properties& d) { d.setParam("color", "blue"); });
		 }},
		{"a selector assigned", [&] { options().styleSheets[5].styleRules[1].selector = selectorOf("Meshes:focus"); }},
		{"a selector reconfigured", [&] { options().styleSheets[5].styleRules[1].selector.configureFromString("Meshes:!focus"); }},
		{"a selector moved in", [&] { options().styleSheets[5].styleRules[1].selector = std::move(moved); }},
		{"the moved-from selector given back", [&] { options().styleSheets[5].styleRules[1].selector = std::move(moved); }},
		{"a sheet disabled", [&] { options().styleSheets[5].enabled = false; }},
		{"the sheet enabled", [&] { options().styleSheets[5].enabled = true; }},
		{"a structure attribute set", [&] { liver().attributes().setParam("hidden", "true"); }},
		{"the structure attribute changed", [&] { liver().attributes().setParam("hidden", "0"); }},
		{"an item attribute set", [&] { liver().meshes()["surface"].modify([](Properties& a) { a.setParam("hidden_3d", "1"); }); }},
		{"the item attribute removed", [&] { liver().meshes()["surface"].modify([](Properties& a) { a.removeParam("hidden_3d"); }); }},
		{"an overriding item attribute set", [&] { liver().meshes()["surface"].modify([](Properties& a) { a.setParam("color", "1 0 0 1"); }); }},
		{"a sheet removed", [&] { options().removeStyleSheetsByName("Extra"); }},
		{"the sheets loaded from a block", [&] { options().configure(&stored); }},
		{"the options assigned", [&] { options() = ASCDisplayOptions(); }},
		{"a rule erased", [&] { options().styleSheets[0].styleRules.erase(1); }},
	};

	// Asks for the items once before anything changes, so that there are kept rules which the
	// first change can make stale.
	for (const QueriedItem& item : items)
		EXPECT_EQ(combined(item), afresh(item)) << item.identifier << " " << item.key;
	for (const Change& change : changes)
	{
		// These calls serve twice: they give the styles to compare with, and they make sure the
		// rules are kept for the current state just before the change strikes.
		std::vector<Properties> before;
		for (const QueriedItem& item : items)
			before.push_back(combined(item));
		change.apply();
		bool changed = false;
		for (std::size_t i = 0; i < items.size(); ++i)
		{
			const Properties now = combined(items[i]);
			EXPECT_EQ(now, afresh(items[i])) << change.what << ": " << items[i].identifier << " " << items[i].key;
			// One differing item is enough, as most changes touch only some of the four.
			changed = changed || !(now == before[i]);
		}
		// Each change must show somewhere, or the step tests nothing.
		EXPECT_TRUE(changed) << change.what;
	}
}

// A revision stands for a set of alternatives: copies share it, and it moves on when the
// alternatives do. Code that keeps results by revision relies on both halves.
TEST(MatchedRulesCache, SelectorRevisionsNameTheAlternatives)
{
	const Selector original = selectorOf("Meshes#A");
	Selector copy = original;
	EXPECT_EQ(copy.revision(), original.revision());

	// Parsing the same text again is a new selector; reconfiguring with its own text changes nothing.
	const Selector again = selectorOf("Meshes#A");
	EXPECT_NE(again.revision(), original.revision());
	EXPECT_TRUE(copy.configureFromString(std::string("Meshes#A")));
	EXPECT_EQ(copy.revision(), original.revision());
	EXPECT_TRUE(copy.configureFromString(std::string("Meshes#B")));
	EXPECT_NE(copy.revision(), original.revision());
	EXPECT_FALSE(copy.configureFromString(std::string("no such type")));

	// A moved-from selector has no alternatives and a revision unlike the one it gave away.
	Selector source = selectorOf("*:focus");
	// Read before the move, because the source has another revision afterwards.
	const std::uint64_t given = source.revision();
	Selector taken = std::move(source);
	EXPECT_EQ(taken.revision(), given);
	EXPECT_NE(source.revision(), given);
	EXPECT_TRUE(source.elements().empty());
	EXPECT_EQ(source.str(), "");
	// Move assignment must empty its source just as move construction does, even though the target
	// already held alternatives.
	taken = std::move(copy);
	EXPECT_TRUE(copy.elements().empty());
	EXPECT_EQ(copy.str(), "");
}

TEST_F(MatchedRulesCacheTest, ConcurrentRestylesAgreeWithOneDoneAlone)
{
	// State words that no rule names act like none; each call gets its own, so every call adds
	// an entry while the other threads do the same.
	std::vector<Properties> expected;
	// The states are left out on purpose, so the first two entries expect the same style here.
	for (const QueriedItem& item : items)
		expected.push_back(afresh({item.identifier, item.type, item.key, std::nullopt}));
	// Fetched once before the threads start, so that none of them goes through getOrCreate. The
	// const reference limits them to the const query.
	const ASCDisplayOptions& shared = options();
	// Holds the threads back until the last one exists, otherwise the first could finish its
	// rounds alone.
	std::atomic<bool> start{false};
	// One counter per thread, so the counts need no lock. They are read only after the joins.
	std::vector<int> mismatches(4, 0);
	std::vector<std::thread> threads;
	for (std::size_t t = 0; t < mismatches.size(); ++t)
		threads.emplace_back([&, t] {
			while (!start)
				std::this_thread::yield();
			for (int round = 0; round < 200; ++round)
				for (std::size_t i = 0; i < items.size(); ++i)
				{
					const QueriedItem& item = items[i];
					// Thread 2 in round 17 asks with "thread2round17". Four threads with 200
					// rounds give 800 different state sets.
					const std::set<std::string> states = {"thread" + std::to_string(t) + "round" + std::to_string(round)};
					if (!(shared.combinedStyles(collection, item.identifier, item.type, item.key, states) == expected[i]))
						++mismatches[t];
				}
		});
	start = true;
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}
