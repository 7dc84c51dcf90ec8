// Applying a collection deformation to whole collections.
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace DeformationTest;

namespace {

// Scales by 1.2 and rotates, so g * (p + e) differs from g * p + e. The expected values below
// therefore fix the order: displacement first, global transform second.
const ScaledIso3 g(Eigen::Vector3d(1, 1, 1), rotationAbout({1, 0, 2}, 0.4), Eigen::Vector3d(-2, 5, 1), 1.2);
const Eigen::Vector3d e(0.5, -0.25, 1.0);

// The caller owns the result. Identifiers need not be unique: some tests pass the same one twice
// to build repeated structures.
std::unique_ptr<GenericAnatomicalStructure> withKeypoint(const std::string& id, const Eigen::Vector3d& p)
{
	auto s = std::make_unique<GenericAnatomicalStructure>(id);
	s->keypoints()["k"] = p;
	return s;
}

// An entry that displaces the keypoint "k" by e.
AnatomicalStructureDeformation displacing()
{
	// ScaledIso3(std::nullopt) acts as the identity here, so the entry contributes nothing but its
	// displacement.
	AnatomicalStructureDeformation d{ScaledIso3(std::nullopt)};
	// The pair holds a stored position and a displacement. The position stays zero although the
	// test keypoints lie elsewhere.
	d.keypointDeformations.insert_or_assign("k", std::make_pair(Eigen::Vector3d::Zero(), e));
	return d;
}

ASCDeformation sampleCollectionDeformation()
{
	ASCDeformation d(g);
	// The tests also use identifiers left out of this list, such as "N" and "Y". Those structures
	// have no entry and can get only g.
	for (const char* id : {"A", "R", "F", "X"})
		d.structureDeformations.insert_or_assign(id, displacing());
	return d;
}

Eigen::Vector3d keypoint(const AnatomicalStructure* s)
{
	return s->keypoints()["k"].value();
}

// Refuses every structure handed to it.
class RefusingASC : public GenericASC
{
public:
	using GenericASC::addAnatomicalStructure;
	// The structure arrives by value, so a refused one is destroyed with the parameter. The
	// using-declaration keeps the base overloads visible, which this override would otherwise
	// hide.
	bool addAnatomicalStructure(std::unique_ptr<AnatomicalStructure>) override { return false; }
};

// Reports an index no structure has, so that asking for it would throw.
class MisindexingASC : public GenericASC
{
public:
	// The flag starts out false so that structures can be added with their real indexes. A test
	// switches it on afterwards.
	int anatomicalStructureIndex(const AnatomicalStructure* s) const override { return lying ? 1000 : GenericASC::anatomicalStructureIndex(s); }
	bool lying = false;
};

// Records the signals in the order they arrive, so a test can check their number and sequence with
// one comparison. The connected lambdas capture this, so a copy or a moved object would not
// receive the events.
struct SignalCount
{
	explicit SignalCount(AnatomicalStructureCollection& c)
	{
		c.signalChanged.connect(&receiver, [this] { events.push_back("changed"); });
		c.signalAnatomicalStructureAdded.connect(&receiver, [this](AnatomicalStructure* s) { events.push_back("added " + s->identifier()); });
	}
	SignalReceiver receiver;
	std::vector<std::string> events;
};

}

// Each structure stands for one case: "A" has an entry, "R" has one but occurs twice, "N" has none
// and "F" has one but is frozen. Source and target are the same collection.
TEST(ApplyCollectionDeformation, InPlaceWithRepeatedFrozenAndUnlistedStructures)
{
	GenericASC c;
	c.addAnatomicalStructure(withKeypoint("A", {1, 0, 0}));
	c.addAnatomicalStructure(withKeypoint("R", {0, 1, 0}));
	c.addAnatomicalStructure(withKeypoint("R", {0, 0, 1}));
	c.addAnatomicalStructure(withKeypoint("N", {1, 1, 0}));
	c.addAnatomicalStructure(withKeypoint("F", {1, 1, 1}));
	c.anatomicalStructure(4)->attributes().setParam("_frozen", true);
	c.keypoints()["own"] = Eigen::Vector3d(2, 2, 2);
	// Connected after the additions, so that the five "added" events of the setup are not
	// recorded.
	SignalCount signals(c);

	EXPECT_TRUE(applyDeformation(c, sampleCollectionDeformation(), c, false, false));
	// The only keypoint that gets the displacement: (1, 0, 0) + e = (1.5, -0.25, 1), which g then
	// maps.
	EXPECT_LT((keypoint(c.anatomicalStructure(0)) - g * Eigen::Vector3d(Eigen::Vector3d(1, 0, 0) + e)).norm(), 1e-12);
	// Two structures share the identifier "R", so its entry is applied to neither of them. Both
	// still follow g.
	EXPECT_LT((keypoint(c.anatomicalStructure(1)) - g * Eigen::Vector3d(0, 1, 0)).norm(), 1e-12);
	EXPECT_LT((keypoint(c.anatomicalStructure(2)) - g * Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);
	EXPECT_LT((keypoint(c.anatomicalStructure(3)) - g * Eigen::Vector3d(1, 1, 0)).norm(), 1e-12);
	// Compared exactly, because a frozen structure is not written at all, despite its entry.
	EXPECT_EQ(keypoint(c.anatomicalStructure(4)), Eigen::Vector3d(1, 1, 1));
	EXPECT_LT((c.keypoints()["own"].value() - g * Eigen::Vector3d(2, 2, 2)).norm(), 1e-12);
	// Four structures and the collection's own keypoint moved, yet the collection announces a
	// single change.
	EXPECT_EQ(signals.events, std::vector<std::string>{"changed"});
}

TEST(ApplyCollectionDeformation, MissingStructuresAreAddedOnlyWhenAsked)
{
	GenericASC source;
	source.addAnatomicalStructure(withKeypoint("X", {1, 2, 3}));
	source.addAnatomicalStructure(withKeypoint("Frozen", {3, 2, 1}));
	source.anatomicalStructure(1)->attributes().setParam("_frozen", true);

	GenericASC notAsked;
	SignalCount quiet(notAsked);
	// The fourth argument alone adds no structures; that takes the fifth. The call still succeeds
	// and signals a change although the target stays empty.
	EXPECT_TRUE(applyDeformation(source, sampleCollectionDeformation(), notAsked, true, false));
	EXPECT_EQ(notAsked.numAnatomicalStructures(), 0);
	EXPECT_EQ(quiet.events, std::vector<std::string>{"changed"});

	GenericASC asked;
	SignalCount signals(asked);
	EXPECT_TRUE(applyDeformation(source, sampleCollectionDeformation(), asked, false, true));
	// An assertion, since the next line reads structure 0. The count of 1 also shows that the
	// frozen source structure is not added.
	ASSERT_EQ(asked.numAnatomicalStructures(), 1);
	EXPECT_LT((keypoint(asked.anatomicalStructure(0)) - g * Eigen::Vector3d(Eigen::Vector3d(1, 2, 3) + e)).norm(), 1e-12);
	// The order matters: listeners hear of the new structure before the closing "changed".
	EXPECT_EQ(signals.events, (std::vector<std::string>{"added X", "changed"}));
	// The source is left as it was.
	EXPECT_EQ(keypoint(source.anatomicalStructure(0)), Eigen::Vector3d(1, 2, 3));
}

// "X" has an entry in the deformation and "Y" has none, so both kinds of missing structure are
// refused here.
TEST(ApplyCollectionDeformation, RefusedAdditionsAreReportedOncePerStructure)
{
	GenericASC source;
	source.addAnatomicalStructure(withKeypoint("X", {1, 2, 3}));
	source.addAnatomicalStructure(withKeypoint("Y", {1, 2, 3}));
	RefusingASC target;
	SignalCount signals(target);
	Log::CaptureSink capture;
	EXPECT_FALSE(applyDeformation(source, sampleCollectionDeformation(), target, true, true));
	EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.ASCDeformation", "Failed to add missing structure with identifier: X"));
	EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.ASCDeformation", "Failed to add missing structure with identifier: Y"));
	// Together with the two messages above, a count of 2 rules out a second report for either
	// structure.
	EXPECT_EQ(capture.count(Log::Error), 2);
	EXPECT_EQ(signals.events, std::vector<std::string>{"changed"});
}

TEST(ApplyCollectionDeformation, EmptyTargetStructuresStayEmptyWithoutStructureCreation)
{
	GenericASC source, target;
	source.addAnatomicalStructure(withKeypoint("E", {1, 2, 3}));
	target.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("E"));
	// The target structure exists but holds no objects. Allowing missing objects does not fill it
	// as long as the last argument is false.
	EXPECT_TRUE(applyDeformation(source, ASCDeformation(g), target, true, false));
	EXPECT_TRUE(target.anatomicalStructure(0)->empty());
	// Works on the same target, so the structure must still be empty after the first call. With
	// both flags set, the keypoint is created.
	EXPECT_TRUE(applyDeformation(source, ASCDeformation(g), target, true, true));
	EXPECT_LT((keypoint(target.anatomicalStructure(0)) - g * Eigen::Vector3d(1, 2, 3)).norm(), 1e-12);
}

TEST(ApplyCollectionDeformation, FailuresAndBadInput)
{
	// A structure-level application that fails makes the result false; the rest still moves.
	{
		GenericASC source, target;
		auto a = withKeypoint("A", {0, 0, 0});
		// The two meshes differ in their first size argument, 2 against 3, which makes the mesh
		// step fail for this pair.
		a->meshes().set("mesh", sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero()));
		auto b = withKeypoint("A", {0, 0, 0});
		b->meshes().set("mesh", sphereMesh(3, 4, 1.0, Eigen::Vector3d::Zero()));
		source.addAnatomicalStructure(std::move(a));
		target.addAnatomicalStructure(std::move(b));
		SignalCount signals(target);
		EXPECT_FALSE(applyDeformation(source, sampleCollectionDeformation(), target, false, false));
		// The keypoint starts at the origin, so its expected place is g * (0 + e) = g * e.
		EXPECT_LT((keypoint(target.anatomicalStructure(0)) - g * e).norm(), 1e-12);
		EXPECT_EQ(signals.events, std::vector<std::string>{"changed"});
	}
	// A linear part without inverse is refused before anything moves.
	{
		GenericASC c;
		c.addAnatomicalStructure(withKeypoint("A", {1, 2, 3}));
		SignalCount signals(c);
		Log::CaptureSink capture;
		// The scale of 0 turns the whole linear part into zero.
		ASCDeformation singular(ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0));
		EXPECT_FALSE(applyDeformation(c, singular, c, false, false));
		EXPECT_EQ(capture.count(Log::Error), 1);
		EXPECT_EQ(keypoint(c.anatomicalStructure(0)), Eigen::Vector3d(1, 2, 3));
		EXPECT_TRUE(signals.events.empty());
	}
	// Empty collections: no pair, one signal.
	{
		GenericASC empty;
		SignalCount signals(empty);
		EXPECT_TRUE(applyDeformation(empty, ASCDeformation(g), empty, true, true));
		EXPECT_EQ(signals.events, std::vector<std::string>{"changed"});
	}
	// Indexes that no structure has are never asked for.
	{
		MisindexingASC odd;
		odd.addAnatomicalStructure(withKeypoint("A", {1, 2, 3}));
		odd.addAnatomicalStructure(withKeypoint("A", {3, 2, 1}));
		// Set only after both structures are in, so that adding them still works with real
		// indexes.
		odd.lying = true;
		GenericASC other;
		other.addAnatomicalStructure(withKeypoint("A", {0, 0, 0}));
		other.addAnatomicalStructure(withKeypoint("A", {0, 0, 0}));
		Log::CaptureSink capture;
		// The misindexing collection takes part as the target here, as both sides in the next
		// call, and again as the target in the last.
		EXPECT_NO_THROW(ASCDeformation(other, odd, false, false));
		EXPECT_NO_THROW(applyDeformation(odd, ASCDeformation(g), odd, false, false));
		EXPECT_NO_THROW(applyDeformation(other, ASCDeformation(g), odd, false, false));
		EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.ASCDeformation", "Correspondence with invalid index generated"));
	}
}
