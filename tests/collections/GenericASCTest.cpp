/*
 * Exercises GenericASC, a collection that owns anatomical structures and has a frame of its own.
 * Most tests load the fixture's collection through fill() and then compare frames, keypoints,
 * signals or log entries. The central rule is the flag of setMatrix: with true the structures and
 * all content travel with the collection, with false only the collection frame changes and
 * everything else stays put in the world. Structures are handed over as unique_ptrs, so whatever a
 * test needs from one is set or remembered before the hand-over.
 */
#include "collections/GenericASC.h"

#include "CollectionTestSupport.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataComponent.h"
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"

#include <Eigen/LU>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

// The category must match for a logged refusal to be found by the capture sink in the tests below.
const std::string collectionCategory = "AnatomyPlugin.GenericASC";

// A data component with one value, to follow components through a clone.
struct TagComponent : DataComponent<TagComponent>
{
	TagComponent() = default;
	// The base is default-constructed rather than copied, so a copy takes over the tag and nothing
	// else.
	TagComponent(const TagComponent& other)
		: DataComponent<TagComponent>()
		, tag(other.tag)
	{
	}
	// Assignment leaves the base alone too, in line with the copy constructor.
	TagComponent& operator=(const TagComponent& other)
	{
		tag = other.tag;
		return *this;
	}
	// Compares by value, so a cloned component equals its source although the two are separate
	// objects.
	bool operator==(const TagComponent& other) const { return tag == other.tag; }
	std::string id() const override { return "TagComponent"; }
	std::string tag;
};

// Records the frame signals of a collection and of its structures, in order.
struct FrameRecorder : SignalReceiver
{
	// Connects to the structures held at this moment. One added later is not recorded, so the
	// collection has to be filled first.
	explicit FrameRecorder(GenericASC& c)
	{
		c.signalMatrixChanged.connect(this, [this] { log.push_back("collection frame"); });
		// The signal hands over the sender as a Data pointer. Comparing it with the collection's
		// address shows whether the collection itself was announced.
		c.signalMatrixToWorldChanged.connect(this, [this, &c](const Data* d) { log.push_back(d == &c ? "collection data" : "other data"); });
		for (AnatomicalStructure* s : c.anatomicalStructures())
			s->signalMatrixChanged.connect(this, [this, s] { log.push_back("frame " + s->identifier()); });
	}
	// Entries stand in the order in which the signals fired, so comparing the whole list checks
	// order and count together.
	Strings log;
};

// The test framework builds a new fixture for each test, so every test starts with an empty
// collection.
class GenericASCTest : public ::testing::Test
{
protected:
	// Adds A, B and C at indices 0, 1 and 2 while the collection frame is still untouched. The
	// three poses differ, so a mixed-up structure shows in a comparison of frames.
	void fill()
	{
		collection.addAnatomicalStructure(structure("A", translation(1, 0, 0)));
		collection.addAnatomicalStructure(structure("B", rigid(0.3, 0, 2, 0)));
		collection.addAnatomicalStructure(structure("C", translation(0, 0, 3)));
	}

	GenericASC collection;
};

TEST_F(GenericASCTest, NewCollectionIsEmptyAndNamed)
{
	EXPECT_EQ(collection.name(), "Anatomical Structures");
	EXPECT_EQ(collection.numAnatomicalStructures(), 0);
	EXPECT_EQ(collection.identifier(), "GenericASC");
	EXPECT_EQ(collection.serializationID(), "talvenor.GenericASC");
	// Without a focused structure the description is the bare type text.
	EXPECT_EQ(collection.describe(), "AnatomicalStructureCollection");
	EXPECT_EQ(collection.kind(), 0);
	EXPECT_EQ(collection.matrixConvention(), 1);
	EXPECT_FALSE(collection.is2D());
	EXPECT_TRUE(GenericASC(true).is2D());
}

// Covers the const and the non-const accessor, which must both throw and produce the same text.
TEST_F(GenericASCTest, IndexOutOfRangeThrowsWithTheIndexInTheText)
{
	fill();
	EXPECT_EQ(collection.anatomicalStructure(2)->identifier(), "C");
	// Three structures make 0 to 2 the valid range, so -1 and 3 are its nearest neighbours
	// outside. The smallest int is a value that cannot be negated without overflow.
	for (const int index : {-1, 3, 5, std::numeric_limits<int>::min()})
	{
		SCOPED_TRACE(index);
		// The number is joined without spaces, so index 3 gives "Index3is out of range".
		const std::string expected = "Index" + std::to_string(index) + "is out of range";
		// The text of the exception matters here, so it is caught by hand. The as_const picks the
		// const accessor.
		try
		{
			(void)std::as_const(collection).anatomicalStructure(index);
			// Without this a call that returns normally would pass unnoticed.
			ADD_FAILURE() << "no exception";
		}
		catch (const std::out_of_range& e)
		{
			EXPECT_EQ(std::string(e.what()), expected);
		}
		EXPECT_THROW((void)collection.anatomicalStructure(index), std::out_of_range);
	}
	// Checks the text from the non-const accessor; that it throws for -1 was established in the
	// loop.
	try
	{
		(void)collection.anatomicalStructure(-1);
	}
	catch (const std::out_of_range& e)
	{
		EXPECT_STREQ(e.what(), "Index-1is out of range");
	}
}

// With two structures, focus -1 and 2 name none of them and the description falls back to the bare
// type text. For a valid focus the prefix is dropped, so "Talvenor.Kidney" appears as "Kidney".
TEST_F(GenericASCTest, DescribesTheFocusedStructure)
{
	collection.addAnatomicalStructure(structure("Talvenor.Kidney"));
	collection.addAnatomicalStructure(structure("Talvenor.Liver"));
	for (const auto& [focus, text] : std::vector<std::pair<int, std::string>>{
			 {-1, "AnatomicalStructureCollection"},
			 {0, "AnatomicalStructureCollection with focus Kidney"},
			 {1, "AnatomicalStructureCollection with focus Liver"},
			 {2, "AnatomicalStructureCollection"}})
	{
		collection.setFocus(focus);
		EXPECT_EQ(collection.describe(), text) << focus;
		// The same call through the base class must reach the collection's own description.
		EXPECT_EQ(static_cast<const Data&>(collection).describe(), text);
	}
}

TEST_F(GenericASCTest, ImageSetBoxCountsAndFollowsTheMovingCollection)
{
	GenericASC fromImage(*imageSet());
	EXPECT_EQ(fromImage.bounds(), Geometry::AlignedBox(Eigen::Vector3d(-2, -2, -2), Eigen::Vector3d(2, 2, 2)));

	auto s = structure("A");
	// The keypoint lies outside the image box along x only, so a correct union changes a single
	// bound.
	s->keypoints()["far"] = Eigen::Vector3d(10, 0, 0);
	fromImage.addAnatomicalStructure(std::move(s));
	// The upper x bound grows from 2 to 10, while the other five bounds still come from the image
	// set.
	EXPECT_EQ(fromImage.bounds(), Geometry::AlignedBox(Eigen::Vector3d(-2, -2, -2), Eigen::Vector3d(10, 2, 2)));

	// Moved with its structures, the box moves too; re-anchored, it stays.
	fromImage.setMatrix(translation(0, 0, 100), true);
	// A shift of 100 along z turns the range -2 to 2 into 98 to 102 and leaves x and y alone.
	EXPECT_EQ(fromImage.bounds(), Geometry::AlignedBox(Eigen::Vector3d(-2, -2, 98), Eigen::Vector3d(10, 2, 102)));
	fromImage.setMatrix(Eigen::Matrix4d::Identity(), false);
	// The frame is the identity again, yet z still runs from 98 to 102. A box computed from the
	// original one and the current frame alone would have jumped back to -2 to 2.
	EXPECT_EQ(fromImage.bounds(), Geometry::AlignedBox(Eigen::Vector3d(-2, -2, 98), Eigen::Vector3d(10, 2, 102)));
}

TEST_F(GenericASCTest, MovingStructuresAlongOrReanchoringThem)
{
	const Eigen::Matrix4d F = rigid(0.4, 1, 2, 3);
	const Eigen::Matrix4d T = rigid(-1.1, 5, -2, 0.5);
	{
		GenericASC moved;
		moved.addAnatomicalStructure(structure("A", F));
		moved.setMatrix(T, true);
		// The structure was added while the collection frame was the identity, so its pose
		// relative to the collection is F and its new world pose is T * F.
		EXPECT_TRUE(near(moved.anatomicalStructure(0)->matrixToWorld(), T * F));
		EXPECT_TRUE(near(moved.matrixToWorld(), T));
		// The qualified call reads the frame held by the Data base, which must not drift from the
		// one the collection reports.
		EXPECT_TRUE(near(moved.Data::matrixToWorld(), T));
	}
	{
		GenericASC anchored;
		anchored.addAnatomicalStructure(structure("A", F));
		// The structure stays at F, but its pose relative to the collection becomes T.inverse() *
		// F.
		anchored.setMatrix(T, false);
		EXPECT_TRUE(near(anchored.anatomicalStructure(0)->matrixToWorld(), F));
		anchored.setMatrix(Eigen::Matrix4d::Identity(), true);
		// Moving to the identity applies that new relative pose. Had the one from the time of
		// adding been kept, the result would be F. The explicit tolerance allows for rounding in
		// the inverse.
		EXPECT_TRUE(near(anchored.anatomicalStructure(0)->matrixToWorld(), T.inverse() * F, 1e-12));
	}
}

// Keypoints are held in world coordinates, so they have to be changed themselves when the
// collection moves.
TEST_F(GenericASCTest, MovingCarriesContentOfCollectionAndStructures)
{
	auto s = structure("A", translation(1, 0, 0));
	s->keypoints()["p"] = Eigen::Vector3d(1, 1, 1);
	collection.addAnatomicalStructure(std::move(s));
	collection.keypoints()["q"] = Eigen::Vector3d(0, 0, 1);

	collection.setMatrix(translation(0, 10, 0), true);
	// The point goes from (1, 1, 1) to (1, 11, 1). The structure's own offset of 1 along x does
	// not enter into it.
	EXPECT_EQ(collection.anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(1, 11, 1));
	EXPECT_EQ(collection.keypoints()["q"].value(), Eigen::Vector3d(0, 10, 1));

	// The frame goes on from 10 to 20 along y, but without the flag neither keypoint follows.
	collection.setMatrix(translation(0, 20, 0), false);
	EXPECT_EQ(collection.anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(1, 11, 1));
	EXPECT_EQ(collection.keypoints()["q"].value(), Eigen::Vector3d(0, 10, 1));
}

TEST_F(GenericASCTest, DirectlyMovedStructureReturnsToItsRecordedPose)
{
	fill();
	AnatomicalStructure* b = collection.anatomicalStructure(1);
	const Eigen::Matrix4d recorded = b->matrixToWorld();
	// This bypasses the collection, which does not update the relative pose it recorded when B was
	// added.
	b->setMatrixToWorld(translation(50, 50, 50), true);
	collection.setMatrix(translation(1, 1, 1), true);
	// The collection places B from the recorded pose, so the detour to (50, 50, 50) leaves no
	// trace.
	EXPECT_TRUE(near(b->matrixToWorld(), translation(1, 1, 1) * recorded));
}

// The order matters to listeners: when the collection announces its frame, its structures have
// already announced theirs. Re-anchoring moves no structure, so only the two collection entries
// remain.
TEST_F(GenericASCTest, SetMatrixAnnouncesOnceAfterEveryStructure)
{
	fill();
	for (const bool move : {true, false})
	{
		SCOPED_TRACE(move);
		// A new recorder per pass starts with an empty log.
		FrameRecorder recorder(collection);
		// The target differs between the passes, 1 and then 2, so the second call is a real change
		// of frame as well.
		collection.setMatrix(translation(move ? 1 : 2, 0, 0), move);
		const Strings expected = move ? Strings{"frame A", "frame B", "frame C", "collection frame", "collection data"} : Strings{"collection frame", "collection data"};
		EXPECT_EQ(recorder.log, expected);
	}
	FrameRecorder recorder(collection);
	// Called without the flag, setMatrixToWorld moves the structures along. The next call, made
	// through the base class, must behave the same way.
	collection.setMatrixToWorld(translation(3, 0, 0));
	static_cast<Data&>(collection).setMatrix(translation(4, 0, 0));
	collection.setMatrixToWorld(translation(5, 0, 0), false);
	// Two moving calls give five entries each and the re-anchoring one gives two, twelve in all.
	EXPECT_EQ(recorder.log, (Strings{"frame A", "frame B", "frame C", "collection frame", "collection data",
									 "frame A", "frame B", "frame C", "collection frame", "collection data",
									 "collection frame", "collection data"}));
	EXPECT_TRUE(near(collection.matrixToWorld(), translation(5, 0, 0)));
	EXPECT_TRUE(near(collection.Data::matrix(), translation(5, 0, 0)));
}

TEST_F(GenericASCTest, UnusableFrameIsRefusedWithoutAnySignal)
{
	fill();
	// Starting from a frame other than the identity makes a refusal that resets the frame visible.
	collection.setMatrix(translation(1, 1, 1), true);
	// Each of the three matrices breaks one condition: a zero on the diagonal leaves no inverse, a
	// NaN is not finite, and a last row of 0, 0, 0, 2 is invertible but not affine.
	Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
	singular(2, 2) = 0;
	Eigen::Matrix4d notFinite = Eigen::Matrix4d::Identity();
	notFinite(0, 3) = std::numeric_limits<double>::quiet_NaN();
	Eigen::Matrix4d projective = Eigen::Matrix4d::Identity();
	projective(3, 3) = 2;
	for (const Eigen::Matrix4d& bad : {singular, notFinite, projective})
	{
		FrameRecorder recorder(collection);
		Log::CaptureSink sink;
		collection.setMatrix(bad, true);
		EXPECT_TRUE(recorder.log.empty());
		EXPECT_TRUE(sink.contains(4, collectionCategory, "Refusing a collection frame that is not finite, not affine (last row 0, 0, 0, 1) or has no inverse"));
		EXPECT_TRUE(near(collection.matrixToWorld(), translation(1, 1, 1)));
		// A was added at (1, 0, 0) and moved by (1, 1, 1), so it must still stand at (2, 1, 1).
		EXPECT_TRUE(near(collection.anatomicalStructure(0)->matrixToWorld(), translation(2, 1, 1)));
	}
}

// A structure of another type is not stored itself. Its content goes into a new
// GenericAnatomicalStructure, and the one handed in is destroyed.
TEST_F(GenericASCTest, OtherStructureTypesAreConverted)
{
	auto other = std::make_unique<OtherStructure>("A", true);
	other->setMatrixToWorld(translation(0, 4, 0), true);
	other->meshes().set("m", triangle());
	other->keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	other->attributes().setParam("hidden", true);
	// Remembered so that the test can tell a mesh that was moved across from one that was copied.
	Mesh* mesh = other->meshes()["m"].value().get();

	// Both start at values the checks reject, so the test also fails if the deletion signal never
	// fires.
	std::size_t storesAtDeletion = 99;
	bool hiddenAtDeletion = false;
	AnatomicalStructure* handedIn = other.get();
	SignalReceiver receiver;
	// Runs while the structure handed in can still be read, which gives a last look at what the
	// conversion left in it.
	other->signalAboutToBeDeleted.connect(&receiver, [&] {
		storesAtDeletion = handedIn->meshes().size() + handedIn->keypoints().size();
		handedIn->attributes().param("hidden", hiddenAtDeletion);
	});

	EXPECT_TRUE(collection.addAnatomicalStructure(std::move(other)));
	// Meshes and keypoints were moved out before the deletion, whereas the attributes were copied
	// and are still present in the old structure.
	EXPECT_EQ(storesAtDeletion, 0u);
	EXPECT_TRUE(hiddenAtDeletion);

	auto* converted = dynamic_cast<GenericAnatomicalStructure*>(collection.anatomicalStructure(0));
	// An assertion rather than an expectation, because the lines below dereference the pointer.
	ASSERT_NE(converted, nullptr);
	EXPECT_EQ(converted->identifier(), "A");
	EXPECT_FALSE(converted->is2D());
	EXPECT_EQ(converted->matrixToWorld(), translation(0, 4, 0));
	EXPECT_EQ(converted->meshes()["m"].value().get(), mesh);
	EXPECT_EQ(converted->keypoints()["k"].value(), Eigen::Vector3d(1, 2, 3));
	bool hidden = false;
	EXPECT_TRUE(converted->attributes().param("hidden", hidden));
	EXPECT_TRUE(hidden);
}

// The identifier argument takes effect when the structure handed in is generic. One of another
// type keeps its own identifier, here "Other" instead of "Z".
TEST_F(GenericASCTest, IdentifierArgumentRenamesGenericStructuresOnly)
{
	collection.addAnatomicalStructure("B", structure("A"));
	collection.addAnatomicalStructure("Z", std::make_unique<OtherStructure>("Other"));
	EXPECT_EQ(collection.anatomicalStructure(0)->identifier(), "B");
	EXPECT_EQ(collection.anatomicalStructure(1)->identifier(), "Other");
	// Lookup works with the current identifier, so the name from before the renaming finds
	// nothing.
	EXPECT_EQ(collection.anatomicalStructureByIdentifier("A"), nullptr);
	EXPECT_EQ(collection.anatomicalStructureByIdentifier("B"), collection.anatomicalStructure(0));
}

TEST_F(GenericASCTest, TakingKeepsTheOrderOfTheOthers)
{
	fill();
	AnatomicalStructure* a = collection.anatomicalStructure(0);
	AnatomicalStructure* b = collection.anatomicalStructure(1);
	AnatomicalStructure* c = collection.anatomicalStructure(2);
	int removed = 0;
	SignalReceiver receiver;
	// The signal comes after the structure has left the list, so a handler asking for its index
	// gets -1.
	collection.signalAnatomicalStructureRemoved.connect(&receiver, [&](AnatomicalStructure* s) {
		++removed;
		EXPECT_EQ(s, a);
		EXPECT_EQ(collection.anatomicalStructureIndex(s), -1);
	});

	std::unique_ptr<AnatomicalStructure> taken = collection.takeAnatomicalStructure(a);
	EXPECT_EQ(taken.get(), a);
	EXPECT_EQ(removed, 1);
	EXPECT_EQ(collection.anatomicalStructure(0), b);
	EXPECT_EQ(collection.anatomicalStructure(1), c);
	// C slides from index 2 to 1, so indices kept from before a removal are no longer valid.
	EXPECT_EQ(collection.anatomicalStructureIndex(c), 1);

	// The structure is still alive in taken, so this asks for a valid structure that the
	// collection does not hold. That and null return nullptr without a signal.
	EXPECT_EQ(collection.takeAnatomicalStructure(a), nullptr);
	EXPECT_EQ(collection.takeAnatomicalStructure(nullptr), nullptr);
	EXPECT_EQ(removed, 1);
}

TEST_F(GenericASCTest, NullAndAlreadyHeldStructuresAreRefused)
{
	fill();
	int added = 0;
	SignalReceiver receiver;
	collection.signalAnatomicalStructureAdded.connect(&receiver, [&](AnatomicalStructure*) { ++added; });
	// Watches A, which is offered a second time below and must survive the refusal.
	DeletionCounter aDeleted(*collection.anatomicalStructure(0));

	Log::CaptureSink sink;
	EXPECT_FALSE(collection.addAnatomicalStructure(nullptr));
	collection.addAnatomicalStructure("X", nullptr);
	// One entry from each of the two overloads.
	EXPECT_EQ(sink.entries().size(), 2u);
	EXPECT_TRUE(sink.contains(4, collectionCategory, "Refusing to add a null structure"));

	// Cleared so that the next count covers the duplicates alone.
	sink.clear();
	// This wraps a pointer the collection already owns in a second unique_ptr. The refusal has to
	// release it without deleting, or A would be destroyed while still in the list.
	EXPECT_FALSE(collection.addAnatomicalStructure(std::unique_ptr<AnatomicalStructure>(collection.anatomicalStructure(0))));
	collection.addAnatomicalStructure("Y", std::unique_ptr<AnatomicalStructure>(collection.anatomicalStructure(0)));
	EXPECT_EQ(sink.entries().size(), 2u);
	EXPECT_TRUE(sink.contains(4, collectionCategory, "Refusing to add a structure that this collection already holds"));

	EXPECT_EQ(added, 0);
	EXPECT_EQ(aDeleted.count, 0);
	EXPECT_EQ(collection.numAnatomicalStructures(), 3);
	// The identifier is still "A" and not "Y", so a refused structure is not renamed either.
	EXPECT_EQ(collection.anatomicalStructure(0)->identifier(), "A");
}

TEST_F(GenericASCTest, CloneIsADeepIndependentCopy)
{
	fill();
	collection.anatomicalStructure(1)->meshes().set("m", triangle());
	collection.keypoints()["centre"] = Eigen::Vector3d(0, 1, 0);
	collection.attributes().setParam("colour", std::string("red"));
	// Re-anchoring makes the relative poses differ from those at the time of adding, so the clone
	// must work from the current frames. C stays at (0, 0, 3).
	collection.setMatrix(rigid(0.2, 3, 0, 0), false);
	// Name, focus and enabled children are set to values other than the defaults, because a clone
	// is expected to start with the defaults for these three.
	collection.setName("Renamed");
	collection.setFocus(1);
	collection.setEnableChildren(true);

	std::unique_ptr<AnatomicalStructure> cloned = collection.cloneImpl();
	auto* copy = dynamic_cast<GenericASC*>(cloned.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->name(), "Anatomical Structures");
	EXPECT_EQ(copy->focus(), -1);
	EXPECT_FALSE(copy->childrenEnabled());
	EXPECT_TRUE(near(copy->matrixToWorld(), collection.matrixToWorld()));
	EXPECT_TRUE(near(copy->Data::matrix(), collection.matrixToWorld()));
	EXPECT_EQ(copy->keypoints()["centre"].value(), Eigen::Vector3d(0, 1, 0));
	std::string colour;
	EXPECT_TRUE(copy->attributes().param("colour", colour));
	EXPECT_EQ(colour, "red");
	ASSERT_EQ(copy->numAnatomicalStructures(), 3);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_NE(copy->anatomicalStructure(i), collection.anatomicalStructure(i));
		EXPECT_EQ(copy->anatomicalStructure(i)->identifier(), collection.anatomicalStructure(i)->identifier());
		EXPECT_TRUE(near(copy->anatomicalStructure(i)->matrixToWorld(), collection.anatomicalStructure(i)->matrixToWorld()));
	}
	ASSERT_TRUE(copy->anatomicalStructure(1)->meshes().has("m"));
	// A different mesh object shows that the copy goes down to the meshes and does not share them.
	EXPECT_NE(copy->anatomicalStructure(1)->meshes()["m"].value().get(), collection.anatomicalStructure(1)->meshes()["m"].value().get());

	// The copy moves its structures by the relative poses recorded from the current frames.
	copy->setMatrix(Eigen::Matrix4d::Identity(), true);
	copy->anatomicalStructure(0)->keypoints()["new"] = Eigen::Vector3d(1, 1, 1);
	// The source has not moved with its copy.
	EXPECT_TRUE(near(collection.anatomicalStructure(2)->matrixToWorld(), translation(0, 0, 3)));
	EXPECT_FALSE(collection.anatomicalStructure(0)->keypoints().has("new"));
	// In the copy, C stands relative to the frame at the inverse of that frame times its world
	// pose. At the identity this is its world pose.
	EXPECT_TRUE(near(copy->anatomicalStructure(2)->matrixToWorld(), collection.matrixToWorld().inverse() * translation(0, 0, 3), 1e-12));
}

// A copy of a 2-D collection is 2-D, and so are copies of its structures: taken for 3-D, content
// lying in the plane would be cut by every slice through it and shown nowhere.
TEST_F(GenericASCTest, CloneKeepsTheTwoDimensionalFlag)
{
	for (const bool is2D : {true, false})
	{
		SCOPED_TRACE(is2D ? "2-D" : "3-D");
		GenericASC source(is2D);
		auto flat = structure("A");
		flat->setIs2D(is2D);
		source.addAnatomicalStructure(std::move(flat));
		// B is not flagged, so in the 2-D pass the collection holds both sorts. The flag must be
		// copied per structure and not spread from the collection.
		source.addAnatomicalStructure(structure("B"));
		const std::unique_ptr<AnatomicalStructureCollection> copy = cloneCollection(source);
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->is2D(), is2D);
		EXPECT_EQ(copy->anatomicalStructure(0)->is2D(), is2D);
		EXPECT_FALSE(copy->anatomicalStructure(1)->is2D());
	}
}

TEST_F(GenericASCTest, CloneKeepsDataComponentsAndTheImageSetBox)
{
	GenericASC fromImage(*imageSet());
	fromImage.addAnatomicalStructure(structure("A"));
	fromImage.components().getOrCreate<TagComponent>().tag = "original";
	std::unique_ptr<AnatomicalStructure> cloned = fromImage.cloneImpl();
	auto* copy = dynamic_cast<GenericASC*>(cloned.get());
	ASSERT_NE(copy, nullptr);
	// The structure has no content that would widen the box, so equality shows that the image
	// set's box went into the clone.
	EXPECT_EQ(copy->bounds(), fromImage.bounds());
	auto* tag = copy->components().get<TagComponent>();
	ASSERT_NE(tag, nullptr);
	// The component is another object with an equal value, so later changes to one do not reach
	// the other.
	EXPECT_NE(tag, fromImage.components().get<TagComponent>());
	EXPECT_EQ(tag->tag, "original");
	EXPECT_TRUE(copy->components().equals(fromImage.components()));
	// In contrast to cloneImpl, construct gives an empty collection. The temporary lives until the
	// end of the statement, which is long enough for the cast pointer.
	EXPECT_EQ(dynamic_cast<GenericASC*>(fromImage.construct().get())->numAnatomicalStructures(), 0);
}

TEST_F(GenericASCTest, DestructionDestroysStructuresWithoutRemovalSignals)
{
	auto doomed = std::make_unique<GenericASC>();
	doomed->addAnatomicalStructure(structure("A"));
	doomed->addAnatomicalStructure(structure("B"));
	Strings log;
	SignalReceiver receiver;
	// The identifier is copied into the handler, so writing the log needs no call on a structure
	// that is being destroyed.
	for (AnatomicalStructure* s : doomed->anatomicalStructures())
		s->signalAboutToBeDeleted.connect(&receiver, [&log, id = s->identifier()] { log.push_back("deleted " + id); });
	doomed->signalAnatomicalStructureRemoved.connect(&receiver, [&](AnatomicalStructure*) { log.push_back("removed"); });
	doomed->signalChildRemoved.connect(&receiver, [&](Data*) { log.push_back("child removed"); });
	doomed->signalAboutToBeDeleted.connect(&receiver, [&] { log.push_back("collection deleted"); });
	// With children enabled a child removal could be announced, which gives its absence from the
	// log a meaning.
	doomed->setEnableChildren(true);
	doomed.reset();
	// Structures go in index order and before the collection announces its own deletion. Taking a
	// structure emits a removal signal, destroying the collection does not.
	EXPECT_EQ(log, (Strings{"deleted A", "deleted B", "collection deleted"}));
}

}
