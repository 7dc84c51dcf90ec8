/*
 * Exercises the abstract structure collection mainly through GenericASC, which stores what it is
 * given, and once through a subclass that stores nothing. The tests add, merge, take and clear
 * structures, then compare pointers, identifiers and the text of the signals that came out. A good
 * part deals with child items, the Data objects that stand for the structures while children are
 * enabled. A recorder writes structure and child signals into one list, so the expected lists fix
 * their order relative to each other as well as their number. It has to be connected after the
 * set-up steps whose signals are not wanted.
 */
#include "collections/AnatomicalStructureCollection.h"

#include "CollectionTestSupport.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/CompoundData.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

// A collection without storage: what the abstract class does on its own.
class StoragelessCollection : public AnatomicalStructureCollection
{
public:
	// The overrides below report zero structures and throw on access by index, so what the tests
	// see for adding and taking comes from the base class.
	StoragelessCollection()
		: AnatomicalStructureCollection(false)
	{
	}
	std::string describe() const override { return "storageless"; }
	std::string identifier() const override { return "Storageless"; }
	std::string serializationID() const override { return "test.Storageless"; }
	int kind() const override { return 0; }
	std::unique_ptr<AnatomicalStructure> construct() const override { return std::make_unique<StoragelessCollection>(); }
	int numAnatomicalStructures() const override { return 0; }
	const AnatomicalStructure* anatomicalStructure(int) const override { throw std::out_of_range("none"); }
	AnatomicalStructure* anatomicalStructure(int) override { throw std::out_of_range("none"); }
};

// Records the collection's structure and child signals as text, in order.
struct CollectionRecorder : SignalReceiver
{
	// The lambdas capture this, so a recorder has to stay at the address where it was built; a
	// copy would leave the connections writing into the first object's log. One log serves four
	// signals, which is what lets a test see that "child- A" comes before "removed A".
	explicit CollectionRecorder(AnatomicalStructureCollection& c)
	{
		c.signalAnatomicalStructureAdded.connect(this, [this](AnatomicalStructure* s) { log.push_back("added " + s->identifier()); });
		c.signalAnatomicalStructureRemoved.connect(this, [this](AnatomicalStructure* s) { log.push_back("removed " + s->identifier()); });
		c.signalChildAdded.connect(this, [this](Data* d) { log.push_back("child+ " + d->name()); });
		c.signalChildRemoved.connect(this, [this](Data* d) { log.push_back("child- " + d->name()); });
	}
	Strings log;
};

// Keeps the order of the list, so comparing the result also checks the order of the items. Each
// pointer is dereferenced, so the list must not hold null.
std::vector<std::string> names(const DataList& list)
{
	std::vector<std::string> result;
	for (Data* d : list)
		result.push_back(d->name());
	return result;
}

// GoogleTest builds a new fixture object for each test, so the collection starts without
// structures and with children disabled.
class CollectionTest : public ::testing::Test
{
protected:
	// Three structures "A", "B", "C" at different places, each holding one keypoint.
	void fill()
	{
		for (const auto& [id, x] : {std::pair{"A", 1.0}, std::pair{"B", 2.0}, std::pair{"C", 3.0}})
		{
			auto s = structure(id, translation(x, 0, 0));
			s->keypoints()["p"] = Eigen::Vector3d(x, x, x);
			// Ownership moves into the collection and s is null afterwards. Tests that need the
			// structure later fetch it again by index, which runs 0, 1, 2 for A, B, C.
			collection.addAnatomicalStructure(std::move(s));
		}
	}

	GenericASC collection;
};

// Two independent reasons make a collection non-empty: content of its own, here one keypoint and
// no structure, or the presence of a structure, even one that holds nothing itself.
TEST_F(CollectionTest, EmptinessLooksAtStructuresThenAtTheCollectionsOwnContent)
{
	EXPECT_TRUE(collection.empty());

	collection.keypoints()["centre"] = Eigen::Vector3d(0, 0, 0);
	EXPECT_FALSE(collection.empty());

	GenericASC withEmptyStructure;
	withEmptyStructure.addAnatomicalStructure(structure("A"));
	EXPECT_FALSE(withEmptyStructure.empty());
}

// The result joins the boxes of the structures with that of the collection's own content. The
// frames given to A and B are there to show that they are not applied to stored points.
TEST_F(CollectionTest, BoundsAreInWorldAndIgnoreImagesAndPlanes)
{
	collection.images().set("image", imageSet());
	collection.planes()["plane"] = Eigen::Vector4d(0, 0, 1, -5);
	// An image and a plane are present by now, and the box still has to be empty.
	EXPECT_TRUE(collection.bounds().isEmpty());

	// Keypoints are stored in world coordinates, whatever the structure's frame.
	auto a = structure("A", rigid(0.5, 10, 0, 0));
	a->keypoints()["p"] = Eigen::Vector3d(-1, 2, 3);
	auto b = structure("B", translation(0, 0, 7));
	b->meshes().set("m", triangle(Eigen::Vector3d(4, 4, 4)));
	collection.addAnatomicalStructure(std::move(a));
	collection.addAnatomicalStructure(std::move(b));
	collection.keypoints()["q"] = Eigen::Vector3d(0, -6, 0);

	const Geometry::AlignedBox box = collection.bounds();
	// The minimum takes x = -1 from A's keypoint, y = -6 from the collection's keypoint q, and z =
	// 0 from q as well. The comparison is exact, which works because no rotation or translation
	// touches the numbers.
	EXPECT_EQ(box.min(), Eigen::Vector3d(-1, -6, 0));
	// The maximum comes from B's triangle alone, which starts at (4, 4, 4) and reaches (5, 5, 4).
	// Had B's shift of 7 along z been applied, the last value would be 11.
	EXPECT_EQ(box.max(), Eigen::Vector3d(5, 5, 4));
}

// Duplicate identifiers are allowed. The single lookup returns the one with the lowest index, the
// plural lookup returns them all in index order, and both compare case-sensitively.
TEST_F(CollectionTest, LookupByIdentifierIsExactAndFollowsIndexOrder)
{
	collection.addAnatomicalStructure(structure("X"));
	collection.addAnatomicalStructure(structure("Dup"));
	collection.addAnatomicalStructure(structure("Dup"));
	// X takes index 0, so the two structures called Dup sit at 1 and 2. The addresses are what
	// tells them apart.
	const AnatomicalStructure* first = collection.anatomicalStructure(1);
	const AnatomicalStructure* second = collection.anatomicalStructure(2);

	EXPECT_EQ(collection.anatomicalStructureByIdentifier("Dup"), first);
	EXPECT_EQ(std::as_const(collection).anatomicalStructureByIdentifier("Dup"), first);
	EXPECT_EQ(collection.allAnatomicalStructuresByIdentifier("Dup"), (std::vector<AnatomicalStructure*>{collection.anatomicalStructure(1), collection.anatomicalStructure(2)}));
	EXPECT_EQ(std::as_const(collection).allAnatomicalStructuresByIdentifier("Dup"), (std::vector<const AnatomicalStructure*>{first, second}));
	EXPECT_EQ(collection.anatomicalStructureByIdentifier("dup"), nullptr);
	EXPECT_TRUE(collection.allAnatomicalStructuresByIdentifier("DUP").empty());

	EXPECT_EQ(collection.anatomicalStructureIndex(second), 2);
	// A collection is itself an AnatomicalStructure, so its own address is a valid argument, but
	// it is not one of its own entries. It gives -1, as null does.
	EXPECT_EQ(collection.anatomicalStructureIndex(&collection), -1);
	EXPECT_EQ(collection.anatomicalStructureIndex(nullptr), -1);
	EXPECT_EQ(collection.size(), 3);
	EXPECT_EQ(collection.anatomicalStructures().size(), 3u);
}

// With true, merge skips an identifier that the target already has; with false, it copies
// regardless. The source holds two structures called A that differ only in their translation, so
// the matrix shows which one arrived.
TEST_F(CollectionTest, MergeCopiesOrSkipsByIdentifier)
{
	GenericASC other;
	other.addAnatomicalStructure(structure("A", translation(1, 0, 0)));
	other.addAnatomicalStructure(structure("A", translation(2, 0, 0)));

	{
		GenericASC target;
		// The sink lives in this block only, so the count of 1 below covers just this merge.
		Log::CaptureSink sink;
		target.merge(other, true);
		// The target starts empty, yet the second A is skipped: the check sees the structures that
		// this same merge has already added. The first A, with translation 1, wins.
		ASSERT_EQ(target.numAnatomicalStructures(), 1);
		EXPECT_EQ(target.anatomicalStructure(0)->matrixToWorld(), translation(1, 0, 0));
		// Different addresses show that a copy was made. The source must keep its own structures,
		// which the last line of the test confirms.
		EXPECT_NE(target.anatomicalStructure(0), other.anatomicalStructure(0));
		EXPECT_TRUE(sink.contains(3, "AnatomicalStructureCollection::merge", "Skipping A, as it exists already."));
		EXPECT_EQ(sink.count(), 1);
	}
	{
		GenericASC target;
		CollectionRecorder recorder(target);
		target.merge(other, false);
		EXPECT_EQ(target.numAnatomicalStructures(), 2);
		EXPECT_EQ(recorder.log, (Strings{"added A", "added A"}));
	}
	EXPECT_EQ(other.numAnatomicalStructures(), 2);
}

// Source and target are the same object here, so copying makes the list grow while it is being
// walked. The walk has to stop at the number of structures present at the start, or it would go on
// copying its own copies.
TEST_F(CollectionTest, MergingACollectionIntoItselfVisitsEachStructureOnce)
{
	fill();
	{
		Log::CaptureSink sink;
		collection.merge(collection, true);
		EXPECT_EQ(collection.numAnatomicalStructures(), 3);
		// One skip message for each of A, B and C: each finds itself by identifier.
		EXPECT_EQ(sink.count(), 3);
	}
	collection.merge(collection, false);
	ASSERT_EQ(collection.numAnatomicalStructures(), 6);
	for (int i = 0; i < 3; ++i)
	{
		// The copies are appended in order, so 3, 4 and 5 correspond to 0, 1 and 2.
		EXPECT_EQ(collection.anatomicalStructure(i + 3)->identifier(), collection.anatomicalStructure(i)->identifier());
		EXPECT_EQ(collection.anatomicalStructure(i + 3)->matrixToWorld(), collection.anatomicalStructure(i)->matrixToWorld());
	}
}

// Structures that were added while children were off still get their items announced when children
// are switched on. Repeating the same setting announces nothing, and switching off reports the
// removals in the same order as the additions.
TEST_F(CollectionTest, EnablingAndDisablingChildrenAnnouncesEachItemOnce)
{
	fill();
	CollectionRecorder recorder(collection);
	EXPECT_TRUE(collection.children().empty());

	collection.setEnableChildren(true);
	collection.setEnableChildren(true);
	// This copy of the list holds the item addresses. It is compared at the end, after an off and
	// on cycle, to show that the same objects come back.
	const DataList items = collection.children();
	EXPECT_EQ(names(items), (Strings{"A", "B", "C"}));

	collection.setEnableChildren(false);
	EXPECT_EQ(recorder.log, (Strings{"child+ A", "child+ B", "child+ C", "child- A", "child- B", "child- C"}));
	EXPECT_TRUE(collection.children().empty());

	// The items themselves survive disabling.
	collection.setEnableChildren(true);
	EXPECT_EQ(collection.children(), items);
}

// A receiver of the structure signals may read children() and find it up to date. The lambdas
// therefore record the size at the moment of the signal, not afterwards.
TEST_F(CollectionTest, ChildItemIsCurrentBeforeLaterReceiversRun)
{
	collection.setEnableChildren(true);
	Strings log;
	SignalReceiver later;
	collection.signalChildAdded.connect(&later, [&](Data* d) { log.push_back("child+ " + d->name()); });
	collection.signalChildRemoved.connect(&later, [&](Data* d) { log.push_back("child- " + d->name()); });
	collection.signalAnatomicalStructureAdded.connect(&later, [&](AnatomicalStructure* s) {
		log.push_back("added " + s->identifier() + " children " + std::to_string(collection.children().size()));
	});
	collection.signalAnatomicalStructureRemoved.connect(&later, [&](AnatomicalStructure* s) {
		log.push_back("removed " + s->identifier() + " children " + std::to_string(collection.children().size()));
	});

	collection.addAnatomicalStructure(structure("A"));
	collection.addAnatomicalStructure(structure("B"));
	// Keeping the returned pointer keeps A alive, so the removal signals result from taking it and
	// not from its destruction.
	auto taken = collection.takeAnatomicalStructure(collection.anatomicalStructure(0));
	// For each structure the child signal comes before the structure signal. On removal of A the
	// size is already 1, since only B is left.
	EXPECT_EQ(log, (Strings{"child+ A", "added A children 1", "child+ B", "added B children 2", "child- A", "removed A children 1"}));
	EXPECT_EQ(names(collection.children()), (Strings{"B"}));
}

// The item is a CompoundData that mirrors the images and meshes of its structure and follows later
// changes in those stores. Its children are the stored objects themselves, compared here by
// address, and not copies.
TEST_F(CollectionTest, ChildItemFollowsTheImageAndMeshStores)
{
	collection.addAnatomicalStructure(structure("A"));
	AnatomicalStructure& a = *collection.anatomicalStructure(0);
	a.meshes().set("m", triangle());
	a.images().set("i", imageSet());
	a.keypoints()["k"] = Eigen::Vector3d(1, 1, 1);
	collection.setEnableChildren(true);

	// The item has little content of its own: kind 0, an empty description and an empty box,
	// although the structure holds a mesh and a keypoint.
	Data* item = collection.children()[0];
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->kind(), 0);
	EXPECT_EQ(item->matrixConvention(), 1);
	EXPECT_EQ(item->describe(), "");
	EXPECT_TRUE(item->bounds().isEmpty());
	auto* compound = dynamic_cast<CompoundData*>(item);
	ASSERT_NE(compound, nullptr);
	// Images first, then meshes; keypoints are not exposed.
	EXPECT_EQ(compound->children(), (DataList{a.images()["i"].value().get(), a.meshes()["m"].value().get()}));

	std::vector<std::pair<std::string, Data*>> log;
	SignalReceiver receiver;
	compound->signalChildAdded.connect(&receiver, [&](Data* d) { log.emplace_back("+", d); });
	compound->signalChildRemoved.connect(&receiver, [&](Data* d) { log.emplace_back("-", d); });

	// The address is taken before the replacement, since afterwards the store only gives the new
	// mesh.
	Mesh* first = a.meshes()["m"].value().get();
	a.meshes().set("n", triangle());
	Mesh* added = a.meshes()["n"].value().get();
	auto replacement = triangle();
	Mesh* second = replacement.get();
	// A replacement counts as a removal followed by an addition. The old mesh stays alive in
	// previous, and the image in takenImage, so their addresses are still those of live objects
	// when the logs are compared.
	auto previous = a.meshes()["m"].replace(std::move(replacement));
	auto takenImage = a.images().take("i");

	const std::vector<std::pair<std::string, Data*>> expected = {{"+", added}, {"-", first}, {"+", second}, {"-", takenImage.get()}};
	EXPECT_EQ(log, expected);
	EXPECT_EQ(previous.get(), first);
}

// The item's name is worked out when the item is made, "Talvenor.Liver" giving "Liver", and a
// later change of the identifier does not update it.
TEST_F(CollectionTest, ChildItemKeepsItsFirstName)
{
	collection.addAnatomicalStructure(structure("Talvenor.Liver"));
	collection.setEnableChildren(true);
	auto* liver = dynamic_cast<GenericAnatomicalStructure*>(collection.anatomicalStructure(0));
	ASSERT_NE(liver, nullptr);
	liver->setIdentifier("Talvenor.Spleen");
	EXPECT_EQ(names(collection.children()), (Strings{"Liver"}));
}

// Disabling children hides the items but keeps them. Taking B must still destroy its hidden item,
// and without a "child- B", because that item was already announced as removed when children went
// off.
TEST_F(CollectionTest, RemovingAStructureWhileChildrenAreOffDestroysItsItemSilently)
{
	fill();
	collection.setEnableChildren(true);
	DeletionCounter itemDeleted(*collection.children()[1]);
	collection.setEnableChildren(false);

	CollectionRecorder recorder(collection);
	// B itself lives on in taken, so the count of 1 below comes from the take and not from the end
	// of the structure.
	auto taken = collection.takeAnatomicalStructure(collection.anatomicalStructure(1));
	EXPECT_EQ(recorder.log, (Strings{"removed B"}));
	EXPECT_EQ(itemDeleted.count, 1);
}

// Emitting the added signal by hand makes the collection handle A as if it had just arrived. It
// must not end up with two items for one structure, so the old item is announced as removed and
// destroyed before the new one appears.
TEST_F(CollectionTest, AnnouncingOneStructureTwiceReplacesItsItemVisibly)
{
	fill();
	collection.setEnableChildren(true);
	Data* oldItem = collection.children()[0];
	DeletionCounter oldItemDeleted(*oldItem);

	CollectionRecorder recorder(collection);
	collection.signalAnatomicalStructureAdded.emitSignal(collection.anatomicalStructure(0));
	EXPECT_EQ(recorder.log, (Strings{"child- A", "child+ A", "added A"}));
	EXPECT_EQ(oldItemDeleted.count, 1);
	EXPECT_NE(collection.children()[0], oldItem);
	// Still one item per structure, although A was announced twice.
	EXPECT_EQ(collection.children().size(), 3);
}

// Structures leave one at a time from the front, each with the child signal first, and are
// destroyed. The collection's own keypoints and attributes are emptied as well.
TEST_F(CollectionTest, ClearTakesEveryStructureThenTheOwnContent)
{
	fill();
	collection.keypoints()["centre"] = Eigen::Vector3d(0, 0, 0);
	collection.attributes().setParam("colour", std::string("red"));
	collection.setEnableChildren(true);
	std::vector<std::unique_ptr<DeletionCounter>> deleted;
	// The counters are attached while the structures are still there. They are held by pointer, so
	// that growing the vector does not move a counter that is already connected.
	for (AnatomicalStructure* s : collection.anatomicalStructures())
		deleted.push_back(std::make_unique<DeletionCounter>(*s));

	CollectionRecorder recorder(collection);
	collection.clear();
	EXPECT_EQ(recorder.log, (Strings{"child- A", "removed A", "child- B", "removed B", "child- C", "removed C"}));
	for (const auto& counter : deleted)
		EXPECT_EQ(counter->count, 1);
	EXPECT_TRUE(collection.empty());
	EXPECT_EQ(collection.keypoints().size(), 0u);
	std::string colour;
	EXPECT_FALSE(collection.attributes().param("colour", colour));
	EXPECT_TRUE(collection.children().empty());
}

// Handing over a structure gives up ownership even when the collection refuses it: the call
// returns false and the structure is destroyed.
TEST(StoragelessCollectionTest, RefusesAndDestroysStructuresAndHandsOutNothing)
{
	StoragelessCollection collection;
	auto s = structure("A");
	DeletionCounter deleted(*s);
	AnatomicalStructure* address = s.get();
	EXPECT_FALSE(collection.addAnatomicalStructure(std::move(s)));
	EXPECT_EQ(deleted.count, 1);
	// The structure is gone by now, so the address may be used as a plain value but must not be
	// followed.
	EXPECT_EQ(collection.takeAnatomicalStructure(address), nullptr);
	EXPECT_EQ(collection.size(), 0);
	EXPECT_EQ(collection.matrixConvention(), 1);
	EXPECT_EQ(collection.parentSet(), nullptr);
	EXPECT_FALSE(collection.childrenEnabled());
	EXPECT_TRUE(collection.anatomicalStructures().empty());
}

}
