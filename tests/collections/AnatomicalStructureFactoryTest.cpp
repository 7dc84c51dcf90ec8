/*
 * Tests a registry that maps serialization IDs to prototype objects, and the factory that looks a
 * prototype up and has it build a new object. Tests on the process-wide registry use a fixture
 * that refills it before each test and empties it afterwards, while the registry tests at the end
 * each make a private one. Much of the checking is done on captured log lines, whose level,
 * category, text and order are compared exactly. A sink must therefore be created after the
 * registrations whose messages do not matter.
 */
#include "collections/AnatomicalStructureFactory.h"

#include "CollectionTestSupport.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "collections/Registry.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

// The two categories start with different words, AnatomyPlugin and AnatomicalPlugin, and are
// compared as whole text, so one cannot be derived from the other.
const std::string registryCategory = "AnatomyPlugin.Registry";
const std::string factoryCategory = "AnatomicalPlugin.AnatomicalStructureFactory";

// Gives the same object that the factory registers into, which is why a change made here is
// visible to constructBySerializationID.
AnatomyPlugin::Registry<AnatomicalStructure>& structureTypes()
{
	return AnatomyPlugin::Singleton<AnatomyPlugin::Registry<AnatomicalStructure>>::instance();
}

// Flattens each entry to "level category: message", for example "1 AnatomyPlugin.Registry: Item
// 'talvenor.Nothing' not registered". One comparison of lists then covers the order and the number
// of messages too.
std::vector<std::string> messages(const Log::CaptureSink& sink)
{
	std::vector<std::string> list;
	for (const Log::Entry& e : sink.entries())
		list.push_back(std::to_string(e.level) + " " + e.category + ": " + e.message);
	return list;
}

// The process-wide registry as start-up leaves it, emptied again afterwards.
class StructureFactoryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Emptying first matters because registering an ID that is already present keeps the old
		// prototype and logs an error, so leftovers would survive into the test.
		structureTypes().unregisterAllItems();
		AnatomicalStructureFactory::registerAnatomicalStructure<GenericAnatomicalStructure>();
		AnatomicalStructureFactory::registerAnatomicalStructure<GenericASC>();
	}
	void TearDown() override { structureTypes().unregisterAllItems(); }
};

TEST_F(StructureFactoryTest, HoldsTheTwoBuiltInTypes)
{
	std::vector<std::string> names = structureTypes().availableItems();
	// Sorting makes the check independent of the order in which the registry lists its items.
	// "GenericASC" comes first because capital S sorts before small n.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"talvenor.GenericASC", "talvenor.GenericAnatomicalStructure"}));
	EXPECT_TRUE(structureTypes().hasItem("talvenor.GenericASC"));
	EXPECT_EQ(&AnatomyPlugin::Singleton<AnatomyPlugin::Registry<AnatomicalStructure>>::instance(), &structureTypes());
}

// The registered object serves only as a pattern. Each call has to give the caller an object of
// its own, since the registry goes on owning the prototype.
TEST_F(StructureFactoryTest, ConstructsNewEmptyObjectsNeverThePrototype)
{
	const AnatomicalStructure* prototype = structureTypes().getItem("talvenor.GenericASC");
	auto first = AnatomicalStructureFactory::constructBySerializationID("talvenor.GenericASC");
	auto second = AnatomicalStructureFactory::constructBySerializationID("talvenor.GenericASC");
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(first.get(), second.get());
	EXPECT_NE(first.get(), prototype);
	// The factory returns the base type, so the cast is what proves that the ID led to the right
	// class.
	auto* collection = dynamic_cast<GenericASC*>(first.get());
	ASSERT_NE(collection, nullptr);
	EXPECT_EQ(collection->numAnatomicalStructures(), 0);
	EXPECT_FALSE(collection->is2D());

	auto structure = AnatomicalStructureFactory::constructBySerializationID("talvenor.GenericAnatomicalStructure");
	ASSERT_NE(dynamic_cast<GenericAnatomicalStructure*>(structure.get()), nullptr);
	EXPECT_EQ(structure->identifier(), "");
}

// The failed lookup is reported twice, first by the registry and then by the factory that asked
// it, both at level 4. The caller just gets null.
TEST_F(StructureFactoryTest, UnknownIdLogsTheRegistryThenTheFactory)
{
	Log::CaptureSink sink;
	EXPECT_EQ(AnatomicalStructureFactory::constructBySerializationID("talvenor.Unknown"), nullptr);
	EXPECT_EQ(messages(sink), (std::vector<std::string>{
								  "4 " + registryCategory + ": talvenor.Unknown is not a registered item.",
								  "4 " + factoryCategory + ": Failed to find registered AnatomicalStructure for type talvenor.Unknown"}));
}

// The factory logs the registration at level 1 before the registry has accepted it, so that line
// appears even when the attempt is then refused.
TEST_F(StructureFactoryTest, SecondRegistrationKeepsTheFirstPrototype)
{
	const AnatomicalStructure* first = structureTypes().getItem("talvenor.GenericASC");
	Log::CaptureSink sink;
	AnatomicalStructureFactory::registerAnatomicalStructure<GenericASC>();
	EXPECT_EQ(messages(sink), (std::vector<std::string>{
								  "1 " + factoryCategory + ": Registering talvenor.GenericASC",
								  "4 " + registryCategory + ": Item 'talvenor.GenericASC' already registered"}));
	// The same address as before shows that the second prototype did not replace the first.
	EXPECT_EQ(structureTypes().getItem("talvenor.GenericASC"), first);
	EXPECT_EQ(structureTypes().availableItems().size(), 2u);
}

// Removing an unknown ID is harmless and is logged at level 1, unlike an unknown ID in a lookup,
// which gives level 4. After a real removal the factory can no longer build the type.
TEST_F(StructureFactoryTest, UnregisteringRemovesTheType)
{
	Log::CaptureSink sink;
	structureTypes().unregisterItem("talvenor.Nothing");
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"1 " + registryCategory + ": Item 'talvenor.Nothing' not registered"}));
	EXPECT_EQ(structureTypes().availableItems().size(), 2u);

	structureTypes().unregisterItem("talvenor.GenericAnatomicalStructure");
	EXPECT_FALSE(structureTypes().hasItem("talvenor.GenericAnatomicalStructure"));
	EXPECT_EQ(AnatomicalStructureFactory::constructBySerializationID("talvenor.GenericAnatomicalStructure"), nullptr);
}

// An ID may be registered with a null prototype. The registry then treats it as present and its
// lookup returns null without a message, so null from getItem does not by itself mean that the ID
// is unknown. The factory still fails and says so.
TEST_F(StructureFactoryTest, NameRegisteredWithoutPrototypeYieldsOnlyTheFactoryMessage)
{
	EXPECT_TRUE(structureTypes().registerItem("test.Empty", nullptr));
	EXPECT_TRUE(structureTypes().hasItem("test.Empty"));
	Log::CaptureSink sink;
	EXPECT_EQ(structureTypes().getItem("test.Empty"), nullptr);
	EXPECT_EQ(sink.count(), 0);
	EXPECT_EQ(AnatomicalStructureFactory::constructBySerializationID("test.Empty"), nullptr);
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"4 " + factoryCategory + ": Failed to find registered AnatomicalStructure for type test.Empty"}));
}

// registerItem takes ownership whatever the outcome: when the ID is taken it returns false and
// destroys the newcomer.
TEST(StructureRegistryTest, RefusedItemIsDestroyedAndTheFirstStays)
{
	AnatomyPlugin::Registry<AnatomicalStructure> registry;
	auto first = std::make_unique<OtherStructure>("first");
	const AnatomicalStructure* firstAddress = first.get();
	EXPECT_TRUE(registry.registerItem("a", std::move(first)));

	auto second = std::make_unique<OtherStructure>("second");
	// The counter has to be attached before the move, because second is null afterwards.
	DeletionCounter secondDeleted(*second);
	EXPECT_FALSE(registry.registerItem("a", std::move(second)));
	EXPECT_EQ(secondDeleted.count, 1);
	EXPECT_EQ(registry.getItem("a"), firstAddress);
	EXPECT_EQ(std::as_const(registry).getItem("a"), firstAddress);
}

// The registry owns its prototypes, so pointers obtained from getItem end with this call.
TEST(StructureRegistryTest, UnregisteringAllDestroysEveryPrototype)
{
	AnatomyPlugin::Registry<AnatomicalStructure> registry;
	auto a = std::make_unique<OtherStructure>("a");
	auto b = std::make_unique<OtherStructure>("b");
	DeletionCounter aDeleted(*a);
	DeletionCounter bDeleted(*b);
	registry.registerItem("a", std::move(a));
	registry.registerItem("b", std::move(b));
	registry.unregisterAllItems();
	EXPECT_EQ(aDeleted.count, 1);
	EXPECT_EQ(bDeleted.count, 1);
	EXPECT_TRUE(registry.availableItems().empty());
}

// The returned map is the caller's own, but its values are plain pointers to prototypes that the
// registry still owns. Erasing or adding entries leaves the registry as it was; the pointers are
// good only as long as the items stay registered.
TEST(StructureRegistryTest, AllItemsIsACopyOfTheMap)
{
	AnatomyPlugin::Registry<AnatomicalStructure> registry;
	registry.registerItem("a", std::make_unique<OtherStructure>("a"));
	registry.registerItem("b", std::make_unique<OtherStructure>("b"));
	auto all = registry.getAllItems();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all.at("a"), registry.getItem("a"));
	EXPECT_EQ(all.at("b")->identifier(), "b");
	all.erase("a");
	all.emplace("c", nullptr);
	EXPECT_TRUE(registry.hasItem("a"));
	EXPECT_FALSE(registry.hasItem("c"));
	EXPECT_EQ(std::as_const(registry).getAllItems().size(), 2u);
}

}
