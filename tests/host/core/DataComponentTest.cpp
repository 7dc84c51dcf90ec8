/*
 * Checks how data components are copied, compared, held in a list, created by id and carried
 * through a Properties block. Small test components cover both copy routes: Counter uses its own
 * copy operations, while Settings goes through its parameters' configuration. The list keeps one
 * component per exact type and turns each into a sub-block named by its id; reading a block back
 * asks the factory for a creator under that id. The factory is shared by all tests, so the fixture
 * registers the ids before a test and removes them afterwards.
 */
#include "host/core/DataComponent.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Talvenor;

namespace {

// Copyable component: clone, assign and equals use its copy operations and operator==.
class Counter : public DataComponent<Counter>
{
public:
	Counter() = default;
	explicit Counter(int value, std::string text = {})
	{
		// The parameters already hold their defaults when the constructor body runs, so the
		// arguments are set as ordinary value changes.
		count.setValue(value);
		label.setValue(std::move(text));
	}
	std::string id() const override { return "Test.Counter"; }
	// Compares only the two values. This is what equals comes down to for Counter, so a parameter
	// added to the class must be added here as well.
	bool operator==(const Counter& other) const { return count.value() == other.count.value() && label.value() == other.label.value(); }

	// The name is also the key in the configuration block, where a test reads this value back as
	// "count"; renaming it changes the stored form.
	Parameter<int> count{"count", 0, this};
	Parameter<std::string> label{"label", "", this};
};

class DerivedCounter : public Counter
{
public:
	std::string id() const override { return "Test.DerivedCounter"; }
	// Copies through the derived type. Without this override the inherited clone would know only
	// Counter, the case the Sliced class below exercises.
	std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedCounter>(*this); }
};

// Not copyable: clone, assign and equals go through the configuration.
class Settings : public DataComponent<Settings>, private Utils::NotCopyable
{
public:
	// Names the sub-block in a configuration, and must match the id the creator is registered
	// under for the component to be restored.
	std::string id() const override { return "Test.Settings"; }
	Parameter<double> scale{"scale", 1.0, this};
	Parameter<std::vector<int>> labels{"labels", {}, this};
};

class DataComponentTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Counter goes in before Settings; the factory test relies on this order when it compares
		// their positions.
		DataComponentFactory::get().registerComponent("Test.Counter", [] { return std::make_unique<Counter>(); });
		DataComponentFactory::get().registerComponent("Test.Settings", [] { return std::make_unique<Settings>(); });
	}
	void TearDown() override
	{
		// Test.Late is registered by a single test, but removing it here keeps it unknown for the
		// others. Unregistering also drops a replaced creator, such as the one making Counter(42),
		// before the next SetUp.
		for (const char* id : {"Test.Counter", "Test.Settings", "Test.Late"})
			DataComponentFactory::get().unregisterComponent(id);
	}
};

}

TEST_F(DataComponentTest, GetOrCreateKeepsExactlyOneOfTheExactType)
{
	DataComponentList list;
	int changes = 0;
	list.signalChanged.connect([&] { ++changes; });

	// The first call has to create the component and raises the one change signal; the second
	// finds it and stays silent.
	Counter& first = list.getOrCreate<Counter>();
	Counter& again = list.getOrCreate<Counter>();
	EXPECT_EQ(&first, &again);
	EXPECT_EQ(list.size(), 1);
	EXPECT_EQ(changes, 1);

	// A derived class is a different exact type, in both directions.
	DataComponentList derivedOnly;
	derivedOnly.add(std::make_unique<DerivedCounter>());
	// Lookup goes by exact type, so a DerivedCounter does not answer for its base. getOrCreate
	// therefore adds a Counter beside it and the size becomes 2.
	EXPECT_EQ(derivedOnly.get<Counter>(), nullptr);
	derivedOnly.getOrCreate<Counter>();
	EXPECT_EQ(derivedOnly.size(), 2);
	EXPECT_NE(derivedOnly.get<DerivedCounter>(), nullptr);
}

TEST_F(DataComponentTest, AddAssignsIntoAnExistingComponentOfTheSameType)
{
	DataComponentList list;
	// Connecting the signal after this first add leaves the counter at 0, so only later membership
	// changes are counted.
	Counter* held = list.add(std::make_unique<Counter>(1, "one"));
	ASSERT_NE(held, nullptr);
	int changes = 0;
	list.signalChanged.connect([&] { ++changes; });

	// The new object only supplies values: the held Counter goes from 1/"one" to 2/"two" at the
	// same address, so pointers to it stay valid.
	Counter* again = list.add(std::make_unique<Counter>(2, "two"));
	EXPECT_EQ(again, held) << "the existing component is returned";
	EXPECT_EQ(list.size(), 1);
	EXPECT_EQ(held->count.value(), 2);
	EXPECT_EQ(held->label.value(), "two");
	EXPECT_EQ(changes, 0) << "the membership did not change";

	const Counter source(3);
	EXPECT_EQ(list.add(source), held);
	EXPECT_EQ(held->count.value(), 3);

	// A null pointer of a known type is refused with a null result and leaves the membership
	// alone.
	EXPECT_EQ(list.add(std::unique_ptr<Counter>()), nullptr);
	Settings* settings = list.add(std::make_unique<Settings>());
	ASSERT_NE(settings, nullptr);
	EXPECT_EQ(list.size(), 2);
	EXPECT_EQ(changes, 1);

	// Removing Counter moves Settings from index 1 to 0. Only the successful removal signals,
	// which takes changes from 1 to 2.
	EXPECT_TRUE(list.remove<Counter>());
	EXPECT_FALSE(list.remove<Counter>());
	EXPECT_EQ(list.at(0), settings);
	EXPECT_EQ(list.at(1), nullptr);
	EXPECT_EQ(list.at(-1), nullptr);
	EXPECT_EQ(changes, 2);
}

TEST_F(DataComponentTest, CloneAssignAndEqualsByCopyAndByConfiguration)
{
	// The copy starts equal at 7, stays at 7 while the original moves to 8, takes 8 through
	// assign, and keeps 8 when the original goes on to 9.
	Counter counter(7, "seven");
	auto counterCopy = counter.clone();
	ASSERT_NE(dynamic_cast<Counter*>(counterCopy.get()), nullptr);
	EXPECT_TRUE(counterCopy->equals(counter));
	counter.count.setValue(8);
	EXPECT_FALSE(counterCopy->equals(counter)) << "the clone is independent";
	EXPECT_TRUE(counterCopy->assign(counter));
	EXPECT_TRUE(counterCopy->equals(counter));
	counter.count.setValue(9);
	EXPECT_EQ(static_cast<Counter&>(*counterCopy).count.value(), 8) << "assign copies values, it does not share";

	Settings settings;
	settings.scale.setValue(2.5);
	settings.labels.setValue({1, 2, 3});
	// Settings cannot be copy-constructed, so its clone is rebuilt from the configuration; the
	// checks on both parameters show that neither was lost on the way.
	auto settingsCopy = settings.clone();
	auto* typed = dynamic_cast<Settings*>(settingsCopy.get());
	ASSERT_NE(typed, nullptr);
	EXPECT_EQ(typed->scale.value(), 2.5);
	EXPECT_EQ(typed->labels.value(), (std::vector<int>{1, 2, 3}));
	EXPECT_TRUE(typed->equals(settings));
	typed->scale.setValue(3.0);
	EXPECT_FALSE(typed->equals(settings));
	EXPECT_EQ(settings.scale.value(), 2.5);

	// Captures the log from here on, so the refusal can be checked by its message as well as by
	// the unchanged scale of 3.0.
	Log::CaptureSink sink;
	EXPECT_FALSE(typed->assign(counter)) << "another type is refused";
	EXPECT_EQ(typed->scale.value(), 3.0);
	EXPECT_TRUE(sink.contains(Log::Error, "Core.DataComponent", "Cannot assign data component 'Test.Counter' to 'Test.Settings'"));
	EXPECT_FALSE(typed->equals(counter));
}

TEST_F(DataComponentTest, ADerivedComponentWithoutItsOwnCloneIsNotSliced)
{
	// Inherits clone from Counter without overriding it. A copy would come out as a plain Counter
	// and lose the derived type, so clone returns null and logs one error.
	class Sliced : public Counter
	{
	public:
		std::string id() const override { return "Test.Sliced"; }
	};
	Log::CaptureSink sink;
	Sliced sliced;
	EXPECT_EQ(sliced.clone(), nullptr);
	EXPECT_EQ(sink.count(Log::Error), 1);

	DerivedCounter derived;
	auto copy = derived.clone();
	EXPECT_NE(dynamic_cast<DerivedCounter*>(copy.get()), nullptr);
}

TEST_F(DataComponentTest, AssignAndCopyAreDeep)
{
	DataComponentList source;
	source.add(std::make_unique<Settings>())->scale.setValue(4.0);
	source.add(std::make_unique<Counter>(5));

	DataComponentList target;
	target.add(std::make_unique<DerivedCounter>());
	int changes = 0;
	target.signalChanged.connect([&] { ++changes; });
	// Replaces the whole content: one DerivedCounter gives way to a Settings and a Counter, yet
	// the signal fires once, not once per component.
	target.assign(source);
	EXPECT_EQ(changes, 1);
	ASSERT_EQ(target.size(), 2);
	EXPECT_NE(dynamic_cast<Settings*>(target.at(0)), nullptr) << "same types in the same order";
	EXPECT_NE(dynamic_cast<Counter*>(target.at(1)), nullptr);
	EXPECT_EQ(target.get<DerivedCounter>(), nullptr) << "earlier components are gone";
	EXPECT_TRUE(target.equals(source));

	// Changing the source to 6 leaves 5 in the target, which proves that the values were copied
	// and not shared.
	source.get<Counter>()->count.setValue(6);
	EXPECT_EQ(target.get<Counter>()->count.value(), 5);
	EXPECT_NE(target.at(0), source.at(0));
	EXPECT_FALSE(target.equals(source));

	const DataComponentList copy(source);
	EXPECT_TRUE(copy.equals(source));
	EXPECT_NE(copy.at(1), source.at(1));

	// Clearing the target before reading the source would empty both here, so self-assignment
	// needs its own care.
	target.assign(target);
	EXPECT_EQ(target.size(), 2) << "self-assignment keeps everything";
}

TEST_F(DataComponentTest, FactoryCreatesByIdInRegistrationOrder)
{
	auto& factory = DataComponentFactory::get();
	auto created = factory.create("Test.Counter");
	ASSERT_NE(dynamic_cast<Counter*>(created.get()), nullptr);
	EXPECT_EQ(factory.create("Test.Nothing"), nullptr);

	auto ids = factory.registeredIds();
	// Returns the index of an id, or the list's size if it is absent. It holds ids by reference,
	// so it also sees the list fetched again after the creator is replaced.
	auto position = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
	ASSERT_LT(position("Test.Settings"), static_cast<long>(ids.size()));
	EXPECT_LT(position("Test.Counter"), position("Test.Settings"));

	// Registering a known id again replaces the creator and keeps the place.
	EXPECT_TRUE(factory.registerComponent("Test.Counter", [] { return std::make_unique<Counter>(42); }));
	ids = factory.registeredIds();
	EXPECT_LT(position("Test.Counter"), position("Test.Settings"));
	EXPECT_EQ(static_cast<Counter&>(*factory.create("Test.Counter")).count.value(), 42);

	Log::CaptureSink sink;
	// An empty id and a null creator are each refused with one logged error, hence the count of 2.
	EXPECT_FALSE(factory.registerComponent("", [] { return std::make_unique<Counter>(); }));
	EXPECT_FALSE(factory.registerComponent("Test.Late", nullptr));
	EXPECT_FALSE(factory.isRegistered("Test.Late"));
	EXPECT_EQ(sink.count(Log::Error), 2);
}

TEST_F(DataComponentTest, ConfigurationRoundTripsOneBlockPerComponent)
{
	DataComponentList source;
	auto* settings = source.add(std::make_unique<Settings>());
	settings->scale.setValue(0.25);
	settings->labels.setValue({4, 5});
	source.add(std::make_unique<Counter>(11, "eleven"));

	Properties block;
	source.configuration(&block);
	ASSERT_EQ(block.numSubProperties(), 2u);
	const Properties* counterBlock = block.subProperties("Test.Counter");
	ASSERT_NE(counterBlock, nullptr);
	EXPECT_EQ(counterBlock->param<int>("count"), 11);
	// A slash steps into a sub-block: the part before it is the component's id, the part after it
	// the parameter's name.
	EXPECT_EQ(block.param<double>("Test.Settings/scale"), 0.25);

	DataComponentList restored;
	restored.configure(&block);
	ASSERT_EQ(restored.size(), 2);
	EXPECT_EQ(restored.get<Counter>()->label.value(), "eleven");
	EXPECT_EQ(restored.get<Settings>()->labels.value(), (std::vector<int>{4, 5}));

	// Configuring again updates the components in place.
	Counter* held = restored.get<Counter>();
	source.get<Counter>()->count.setValue(12);
	Properties second;
	source.configuration(&second);
	restored.configure(&second);
	EXPECT_EQ(restored.size(), 2);
	// The same address with the new count of 12 shows that configure reuses the component, so
	// pointers held elsewhere survive a reload.
	EXPECT_EQ(restored.get<Counter>(), held);
	EXPECT_EQ(held->count.value(), 12);

	// A null block is ignored and does not clear the list.
	restored.configure(nullptr);
	EXPECT_EQ(restored.size(), 2);
}

TEST_F(DataComponentTest, UnknownComponentsAreKeptAndWrittenBackUnchanged)
{
	Properties block;
	// Builds a block for an id without a creator, with a nested level, so that keeping only its
	// top-level values would show up in the comparison below.
	Properties* late = block.addSubProperties("Test.Late");
	late->setParam("value", 3);
	late->addSubProperties("nested")->setParam("text", std::string("kept"));
	block.addSubProperties("Test.Counter")->setParam("count", 2);

	Log::CaptureSink sink;
	DataComponentList list;
	list.configure(&block);
	EXPECT_TRUE(sink.contains(Log::Warning, "Core.DataComponentList",
							  "No data component is registered under the id 'Test.Late'; it is kept unrestored"));
	// The two entries are the restored Counter and the holder of the unrestored block.
	ASSERT_EQ(list.size(), 2);
	auto* unrestored = list.get<UnrestoredDataComponents>();
	ASSERT_NE(unrestored, nullptr);
	ASSERT_EQ(unrestored->entries().size(), 1u);
	EXPECT_EQ(unrestored->entries()[0].first, "Test.Late");
	ASSERT_NE(unrestored->find("Test.Late"), nullptr);
	EXPECT_EQ(unrestored->find("Test.Late")->param<int>("value"), 3);

	Properties written;
	list.configuration(&written);
	ASSERT_EQ(written.numSubProperties(), 2u);
	ASSERT_NE(written.subProperties("Test.Late"), nullptr);
	EXPECT_TRUE(*written.subProperties("Test.Late") == *block.subProperties("Test.Late"));
	// The holder writes its blocks under their original ids and never appears under its own name,
	// so a later load can restore them directly.
	EXPECT_EQ(written.subProperties("UnrestoredDataComponents"), nullptr);

	// Once a creator exists, the block is restored and leaves the unrestored holder.
	DataComponentFactory::get().registerComponent("Test.Late", [] { return std::make_unique<Settings>(); });
	list.configure(&written);
	// The holder is still reached through the earlier pointer, so the list has to keep that object
	// alive even once its last block has been restored.
	EXPECT_EQ(unrestored->find("Test.Late"), nullptr);
	EXPECT_NE(list.get<Settings>(), nullptr);
}

TEST_F(DataComponentTest, UnrestoredHolderKeepsOrderedPairs)
{
	UnrestoredDataComponents holder;
	Properties a, b;
	a.setParam("x", 1);
	b.setParam("x", 2);
	holder.set("B", b);
	holder.set("A", a);
	// B already exists, so its value changes from 2 to 1 while it stays ahead of A; the order is
	// that of first insertion, not alphabetical.
	holder.set("B", a);
	ASSERT_EQ(holder.entries().size(), 2u);
	EXPECT_EQ(holder.entries()[0].first, "B");
	EXPECT_EQ(holder.entries()[0].second.param<int>("x"), 1) << "set replaces in place";
	EXPECT_TRUE(holder.remove("B"));
	EXPECT_FALSE(holder.remove("B"));
	ASSERT_EQ(holder.entries().size(), 1u);

	auto copy = holder.clone();
	EXPECT_TRUE(copy->equals(holder));
}
