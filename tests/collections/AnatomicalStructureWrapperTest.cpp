/*
 * Tests a handle to a structure that notices when the structure is destroyed and from then on
 * throws instead of giving access. Built from a plain pointer, the handle only watches; built from
 * a unique_ptr, it owns the structure and shares it with its copies. The tests end the life of
 * structures and handles in different orders and pass the handles to one helper that checks the
 * invalid state. Deletion is observed through the structure's own signal, both by the handles and
 * by the counter used here.
 */
#include "collections/AnatomicalStructureWrapper.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// The exception puts the name it was given in front of a fixed text. The wrapper passes
// "AnatomicalStructure", whatever the concrete class is.
const std::string invalidText = "AnatomicalStructure does no longer point to valid data";

// Counts how often a structure announces its destruction.
struct StructureDeletionCounter
{
	explicit StructureDeletionCounter(AnatomicalStructure& structure)
	{
		// The lambda holds the counter's address, so the counter must stay where it is and outlive
		// the structure it watches.
		structure.signalAboutToBeDeleted.connect([this] { ++count; });
	}
	int count = 0;
};

// Takes a non-const reference so that both versions of the arrow operator can be checked, the
// const one through a second reference. The first is also checked for its message.
void expectInvalid(AnatomicalStructureWrapper& wrapper)
{
	EXPECT_FALSE(wrapper.isValid());
	try
	{
		(void)wrapper->identifier();
		// Reached only when the access did not throw. Without it, a missing exception would pass
		// unnoticed.
		ADD_FAILURE() << "access through an invalid wrapper did not throw";
	}
	catch (const AnatomicalStructureInvalidException& e)
	{
		EXPECT_EQ(std::string(e.what()), invalidText);
	}
	const AnatomicalStructureWrapper& constWrapper = wrapper;
	EXPECT_THROW((void)constWrapper->identifier(), AnatomicalStructureInvalidException);
	// Still usable and still invalid after a refused access.
	EXPECT_FALSE(wrapper.isValid());
}

// The name is used as given, so an empty one leaves a text that begins with a space.
TEST(AnatomicalStructureInvalidException, MessageFollowsTheName)
{
	EXPECT_EQ(std::string(AnatomicalStructureInvalidException("AnatomicalStructure").what()), invalidText);
	EXPECT_EQ(std::string(AnatomicalStructureInvalidException("").what()), " does no longer point to valid data");
	// Binding to the base reference keeps the temporary alive and checks that what() gives the
	// full text through std::exception too.
	const std::exception& base = AnatomicalStructureInvalidException("Vertebra");
	EXPECT_EQ(std::string(base.what()), "Vertebra does no longer point to valid data");
}

// Null is accepted in both forms of construction and raises nothing until the first access.
// Copying such a wrapper is allowed as well.
TEST(AnatomicalStructureWrapper, NullGivesAnInvalidWrapper)
{
	AnatomicalStructureWrapper fromPointer(static_cast<AnatomicalStructure*>(nullptr));
	expectInvalid(fromPointer);
	AnatomicalStructureWrapper fromOwner(std::unique_ptr<AnatomicalStructure>{});
	expectInvalid(fromOwner);
	AnatomicalStructureWrapper copy(fromOwner);
	expectInvalid(copy);
}

// Validity depends on the life of the structure and not on who owns it, so leaving the collection
// changes nothing.
TEST(AnatomicalStructureWrapper, FollowsAStructureThroughItsCollectionUntilItIsDestroyed)
{
	GenericASC collection;
	collection.addAnatomicalStructure("A", std::make_unique<GenericAnatomicalStructure>());
	AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier("A");
	ASSERT_NE(structure, nullptr);

	AnatomicalStructureWrapper wrapper(structure);
	ASSERT_TRUE(wrapper.isValid());
	EXPECT_EQ(wrapper->identifier(), "A");
	const AnatomicalStructureWrapper& constWrapper = wrapper;
	EXPECT_EQ(constWrapper.operator->(), structure);

	// Moving to another owner keeps the structure alive and the wrapper valid.
	std::unique_ptr<AnatomicalStructure> taken = collection.takeAnatomicalStructure(structure);
	ASSERT_EQ(taken.get(), structure);
	EXPECT_TRUE(wrapper.isValid());
	EXPECT_EQ(wrapper.operator->(), structure);

	// This destroys the structure, whose deletion signal is what turns the wrapper invalid.
	taken.reset();
	expectInvalid(wrapper);
}

// Each copy listens to the structure itself and does not rely on the wrapper it was made from. The
// original is on the heap so that it can be destroyed before the structure.
TEST(AnatomicalStructureWrapper, CopiesFollowTheStructureOnTheirOwn)
{
	auto structure = std::make_unique<GenericAnatomicalStructure>("A");
	auto original = std::make_unique<AnatomicalStructureWrapper>(structure.get());
	AnatomicalStructureWrapper copy(*original);
	EXPECT_TRUE(copy.isValid());
	EXPECT_EQ(copy.operator->(), structure.get());

	// The copy keeps following after the wrapper it was made from is gone.
	original.reset();
	EXPECT_TRUE(copy.isValid());
	structure.reset();
	expectInvalid(copy);

	// A copy of an invalid wrapper is invalid from the start.
	AnatomicalStructureWrapper copyOfInvalid(copy);
	expectInvalid(copyOfInvalid);
}

// Here the structure outlives its wrappers. A connection left behind would make the structure call
// into a destroyed wrapper when it announces its own end.
TEST(AnatomicalStructureWrapper, WrapperGoneFirstLeavesNoConnectionBehind)
{
	GenericAnatomicalStructure structure("A");
	std::vector<std::shared_ptr<SignalConnection>> connections;
	{
		AnatomicalStructureWrapper wrapper(&structure);
		AnatomicalStructureWrapper copy(wrapper);
		// The shared pointers keep the connection objects alive beyond the inner block, so their
		// state can still be asked after both wrappers are gone. One connection for each wrapper
		// makes two.
		for (const AnatomicalStructureWrapper* w : {&wrapper, &copy})
			for (const auto& connection : w->connections())
				connections.push_back(connection);
		ASSERT_EQ(connections.size(), 2u);
		for (const auto& connection : connections)
			EXPECT_EQ(connection->signal(), &structure.signalAboutToBeDeleted);
	}
	for (const auto& connection : connections)
		EXPECT_FALSE(connection->isConnected());
}

TEST(AnatomicalStructureWrapper, OwningWrapperDestroysItsStructure)
{
	auto owned = std::make_unique<GenericAnatomicalStructure>("A");
	AnatomicalStructure* structure = owned.get();
	StructureDeletionCounter deletions(*structure);
	// Made from the plain pointer before ownership moves. It watches without keeping the structure
	// alive, so it must turn invalid once the owner goes.
	AnatomicalStructureWrapper observer(structure);

	auto owner = std::make_unique<AnatomicalStructureWrapper>(std::move(owned));
	ASSERT_TRUE(owner->isValid());
	EXPECT_EQ((*owner)->identifier(), "A");

	owner.reset();
	EXPECT_EQ(deletions.count, 1);
	expectInvalid(observer);
}

// Copying an owning wrapper makes a further owner. Dropping the first leaves the count at 0 and
// the structure usable; dropping the second destroys it exactly once.
TEST(AnatomicalStructureWrapper, SharedOwnershipEndsWithTheLastCopy)
{
	auto owned = std::make_unique<GenericAnatomicalStructure>("A");
	AnatomicalStructure* structure = owned.get();
	StructureDeletionCounter deletions(*structure);
	AnatomicalStructureWrapper observer(structure);

	auto first = std::make_unique<AnatomicalStructureWrapper>(std::move(owned));
	auto second = std::make_unique<AnatomicalStructureWrapper>(*first);

	first.reset();
	EXPECT_EQ(deletions.count, 0);
	ASSERT_TRUE(second->isValid());
	EXPECT_EQ((*second)->identifier(), "A");
	EXPECT_TRUE(observer.isValid());

	second.reset();
	EXPECT_EQ(deletions.count, 1);
	expectInvalid(observer);
}

}
