/*
 * Checks a set that owns a sequence of structure collections: how they are added, looked up,
 * announced and finally destroyed. The tests keep raw pointers to collections before moving them
 * into the set, then compare those with what lookups, child lists and signals return. A focus
 * index stored in the set decides what index -1 yields. Changes inside a collection are passed on
 * as changes of the set, whereas tearing the set down must stay silent apart from each
 * collection's own deletion notice.
 */
#include "collections/ASCSet.h"

#include "CollectionTestSupport.h"
#include "collections/GenericASC.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

// The single keypoint is the structure's only content, so the collection's bounds shrink to that
// one point.
std::unique_ptr<GenericASC> collectionWith(const std::string& identifier, const Eigen::Vector3d& keypoint)
{
	auto c = std::make_unique<GenericASC>();
	auto s = structure(identifier);
	s->keypoints()["p"] = keypoint;
	c->addAnatomicalStructure(std::move(s));
	return c;
}

TEST(ASCSetTest, NewSetIsEmptyAndNamed)
{
	ASCSet set(true);
	EXPECT_EQ(set.describe(), "Anatomical structure collection set with 0 items");
	EXPECT_EQ(set.name(), "Per-frame structures");
	EXPECT_TRUE(set.children().empty());
	EXPECT_TRUE(set.bounds().isEmpty());
	EXPECT_EQ(set.size(), 0);
	EXPECT_EQ(set.kind(), 0);
	EXPECT_EQ(set.matrixConvention(), 1);
	EXPECT_TRUE(set.is2D());
	EXPECT_EQ(set.get(0), nullptr);
	EXPECT_EQ(set.get(-1), nullptr);
}

TEST(ASCSetTest, AddAppendsAnnouncesAndPointsBack)
{
	ASCSet set(false);
	std::vector<Data*> announced;
	SignalReceiver receiver;
	set.signalChildAdded.connect(&receiver, [&](Data* d) { announced.push_back(d); });

	std::vector<AnatomicalStructureCollection*> added;
	for (int i = 0; i < 3; ++i)
	{
		auto c = collectionWith("S" + std::to_string(i), Eigen::Vector3d(i, -i, 0));
		// The raw pointer has to be taken before the move, which leaves c empty.
		added.push_back(c.get());
		set.add(std::move(c));
	}
	EXPECT_EQ(set.size(), 3);
	EXPECT_EQ(set.describe(), "Anatomical structure collection set with 3 items");
	EXPECT_EQ(set.children(), (DataList{added[0], added[1], added[2]}));
	EXPECT_EQ(announced, (std::vector<Data*>{added[0], added[1], added[2]}));
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(set.get(i), added[static_cast<std::size_t>(i)]);
		EXPECT_EQ(std::as_const(set).get(i), added[static_cast<std::size_t>(i)]);
		EXPECT_EQ(added[static_cast<std::size_t>(i)]->parentSet(), &set);
	}
	// The keypoints are (0, 0, 0), (1, -1, 0) and (2, -2, 0), so the joint box runs from y = -2 to
	// 0 and from x = 0 to 2.
	EXPECT_EQ(set.bounds(), Geometry::AlignedBox(Eigen::Vector3d(0, -2, 0), Eigen::Vector3d(2, 0, 0)));

	ASCSet single(false);
	single.add(std::make_unique<GenericASC>());
	// The text has no singular form.
	EXPECT_EQ(single.describe(), "Anatomical structure collection set with 1 items");
}

TEST(ASCSetTest, NegativeIndexMeansTheFocus)
{
	ASCSet set(false);
	for (int i = 0; i < 3; ++i)
		set.add(std::make_unique<GenericASC>());
	set.setFocus(2);
	EXPECT_EQ(set.get(-1), set.get(2));
	EXPECT_NE(set.get(-1), nullptr);
	// A focus of -1 means that nothing is focused, so index -1 then finds no collection although
	// the set holds three.
	set.setFocus(-1);
	EXPECT_EQ(set.get(-1), nullptr);
	EXPECT_EQ(set.get(3), nullptr);
	EXPECT_EQ(set.get(-5), nullptr);
}

TEST(ASCSetTest, NullAndAlreadyHeldCollectionsAreRefused)
{
	ASCSet set(false);
	int childAdded = 0;
	SignalReceiver receiver;
	set.signalChildAdded.connect(&receiver, [&](Data*) { ++childAdded; });

	// The sink must exist before the calls whose messages it is to capture.
	Log::CaptureSink sink;
	set.add(nullptr);
	EXPECT_TRUE(sink.contains(4, "AnatomyPlugin.ASCSet", "Refusing to add a null collection"));

	set.add(std::make_unique<GenericASC>());
	// This second unique_ptr claims an object the set already owns. The refusal must release it
	// without deleting, or the set would keep a dangling pointer and delete it again later.
	set.add(std::unique_ptr<AnatomicalStructureCollection>(set.get(0)));
	EXPECT_TRUE(sink.contains(4, "AnatomyPlugin.ASCSet", "Refusing to add a collection that this set already holds"));
	EXPECT_EQ(set.size(), 1);
	EXPECT_EQ(childAdded, 1);
}

TEST(ASCSetTest, ReannouncesEveryChangeOfItsCollections)
{
	ASCSet set(false);
	set.add(std::make_unique<GenericASC>());
	set.add(std::make_unique<GenericASC>());
	int changes = 0;
	SignalReceiver receiver;
	set.signalChanged.connect(&receiver, [&] { ++changes; });

	set.get(0)->signalChanged.emitSignal();
	EXPECT_EQ(changes, 1);
	// Emissions are not merged: one from the first collection and two from the second make three.
	set.get(1)->signalChanged.emitSignal();
	set.get(1)->signalChanged.emitSignal();
	EXPECT_EQ(changes, 3);

	// Structure-level signals are not changes of the set.
	set.get(0)->addAnatomicalStructure(structure("A"));
	EXPECT_EQ(changes, 3);
}

TEST(ASCSetTest, DestructionDestroysCollectionsInOrderWithoutSignals)
{
	auto set = std::make_unique<ASCSet>(false);
	Strings log;
	SignalReceiver receiver;
	for (const char* id : {"A", "B"})
	{
		auto c = collectionWith(id, Eigen::Vector3d::Zero());
		// The id is captured by value, since the loop variable is gone when the signal fires.
		c->signalAboutToBeDeleted.connect(&receiver, [&log, id] { log.push_back(std::string("deleted ") + id); });
		c->signalAnatomicalStructureRemoved.connect(&receiver, [&log](AnatomicalStructure*) { log.push_back("structure removed"); });
		c->signalChildRemoved.connect(&receiver, [&log](Data*) { log.push_back("child removed"); });
		c->setEnableChildren(true);
		set->add(std::move(c));
	}
	set->signalChildRemoved.connect(&receiver, [&log](Data*) { log.push_back("set child removed"); });
	set->signalChanged.connect(&receiver, [&log] { log.push_back("set changed"); });
	set.reset();
	// Only the two deletion notices may appear, in the order of adding; an entry from any of the
	// other handlers would make the lists differ.
	EXPECT_EQ(log, (Strings{"deleted A", "deleted B"}));
}

}
