// Links of the data model: pose links carry poses together; the model's templates join, break and
// re-make links; members leave their links with the model.
#include "host/core/DataModel.h"
#include "host/core/LinkPose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Talvenor;

namespace {

class LinkedItem : public Data
{
public:
	explicit LinkedItem(std::string name = {}) { setName(std::move(name)); }
	int kind() const override { return KindUnknown; }
};

// A second link type whose constructor only fills the membership, so the tests can tell whether an
// operation picks links by type.
class OtherLink : public DataLink
{
public:
	explicit OtherLink(const DataList& data)
	{
		for (Data* item : data)
			add(item);
	}
};

Eigen::Matrix4d shift(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

// Reduces the model's links to their member lists in link order, so one comparison checks
// membership, member order and the order of the links.
std::vector<DataList> memberLists(const DataModel& model)
{
	std::vector<DataList> lists;
	for (DataLink* link : model.links())
		lists.push_back(link->members());
	return lists;
}

}

TEST(LinkPose, MovingOneMemberMovesTheOthersByTheSameChange)
{
	LinkedItem a, b, c;
	b.setMatrixToWorld(shift(0, 5, 0));
	Eigen::Matrix4d rotated = Eigen::Matrix4d::Identity();
	rotated.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	c.setMatrixToWorld(rotated);
	// The repeated a is dropped, so the link has three members in order of first appearance.
	LinkPose link(DataList{&a, &b, &c, &a});
	EXPECT_EQ(link.members(), (DataList{&a, &b, &c}));

	int bMoves = 0;
	b.signalMatrixToWorldChanged.connect([&](const Data*) { ++bMoves; });
	// The change is applied in world space, from the left. a moves from the identity by (1, 2, 3),
	// so b goes from (0, 5, 0) to (1, 7, 3) and c keeps its rotation under the same shift.
	a.setMatrixToWorld(shift(1, 2, 3));
	EXPECT_TRUE(b.matrixToWorld().isApprox(shift(1, 7, 3), 1e-12));
	EXPECT_TRUE(c.matrixToWorld().isApprox(shift(1, 2, 3) * rotated, 1e-12));
	EXPECT_EQ(bMoves, 1) << "each member moves once per change";

	// A change of another member goes the other way; a removed member no longer follows.
	EXPECT_TRUE(link.remove(&c));
	EXPECT_FALSE(link.remove(&c));
	// b rises from z = 3 to 13, so a follows by 10 to (1, 2, 13). c has left the link and keeps
	// its pose.
	b.setMatrixToWorld(shift(1, 7, 13));
	EXPECT_TRUE(a.matrixToWorld().isApprox(shift(1, 2, 13), 1e-12));
	EXPECT_TRUE(c.matrixToWorld().isApprox(shift(1, 2, 3) * rotated, 1e-12));
}

TEST(LinkPose, MembersDestroyedOutsideTheModelLeaveTheLink)
{
	LinkedItem a;
	LinkPose link;
	{
		// b goes out of scope while the link still exists; its destruction has to take it out of
		// the member list.
		LinkedItem b;
		link.add(&a);
		link.add(&b);
	}
	EXPECT_EQ(link.members(), (DataList{&a}));
	// Nothing is checked after this move: it only has to run now that b is gone, and would reach a
	// dead object if the link still listed it.
	a.setMatrixToWorld(shift(1, 0, 0));
}

TEST(DataModelLinks, AddRemoveAndLeavingTheModel)
{
	DataModel model;
	Data* a = model.add(std::make_unique<LinkedItem>("a"));
	Data* b = model.add(std::make_unique<LinkedItem>("b"));
	Data* c = model.add(std::make_unique<LinkedItem>("c"));
	EXPECT_EQ(model.addLink(nullptr), nullptr);
	DataLink* abc = model.addLink(std::make_unique<LinkPose>(DataList{a, b, c}));
	DataLink* ab = model.addLink(std::make_unique<LinkPose>(DataList{a, b}));
	EXPECT_EQ(model.links(), (std::vector<DataLink*>{abc, ab}));
	// Taking a out leaves ab with b alone, so that link goes too, while abc lives on with b and c.
	model.remove(a);
	EXPECT_EQ(model.links(), (std::vector<DataLink*>{abc})) << "a link that falls to one member is removed";
	EXPECT_EQ(abc->members(), (DataList{b, c}));
	EXPECT_TRUE(model.removeLink(abc));
	EXPECT_FALSE(model.removeLink(abc));
	EXPECT_TRUE(model.links().empty());
}

TEST(DataModelLinks, HasLinkWantsOneLinkOfTheKindWithEveryItem)
{
	DataModel model;
	LinkedItem a, b, c;
	// a and b each share a link with c but not with each other, so finding them in separate links
	// must not count as linked.
	model.addLink(std::make_unique<LinkPose>(DataList{&a, &c}));
	model.addLink(std::make_unique<LinkPose>(DataList{&b, &c}));
	model.addLink(std::make_unique<OtherLink>(DataList{&a, &b}));
	EXPECT_TRUE(model.hasLink<LinkPose>(DataList{&a, &c}));
	EXPECT_FALSE(model.hasLink<LinkPose>(DataList{&a, &b})) << "only a link of another kind holds both";
	EXPECT_TRUE(model.hasLink<OtherLink>(DataList{&a, &b}));
	// An empty list counts as not linked, although "every item is a member" would hold trivially
	// for it.
	EXPECT_FALSE(model.hasLink<LinkPose>(DataList{}));
}

TEST(DataModelLinks, UnlinkBreaksEveryPoseLinkOfTheItemsAndReportsWhatTheyWere)
{
	DataModel model;
	LinkedItem m, c, third, other, lone;
	model.addLink(std::make_unique<LinkPose>(DataList{&m, &c, &third}));
	model.addLink(std::make_unique<LinkPose>(DataList{&c, &other}));
	model.addLink(std::make_unique<OtherLink>(DataList{&m, &c}));
	model.addLink(std::make_unique<LinkPose>(DataList{&third, &lone}));

	// The first link keeps only third and the second only other, so both are removed. The result
	// lists their members as they were before, in link order, which is enough to make them again.
	const std::vector<DataList> before = model.unlinkData<LinkPose>(DataList{&m, &c});
	EXPECT_EQ(before, (std::vector<DataList>{DataList{&m, &c, &third}, DataList{&c, &other}}));
	EXPECT_EQ(memberLists(model), (std::vector<DataList>{DataList{&m, &c}, DataList{&third, &lone}}))
		<< "links left with one member are removed; links of another kind stay";

	// A predicate limits the links touched.
	model.addLink(std::make_unique<LinkPose>(DataList{&m, &other}));
	// The predicate rejects the link, so it is neither broken nor reported.
	const std::vector<DataList> none = model.unlinkData<LinkPose>(DataList{&m}, [](const LinkPose&) { return false; });
	EXPECT_TRUE(none.empty());
	EXPECT_TRUE(model.hasLink<LinkPose>(DataList{&m, &other}));
}

TEST(DataModelLinks, LinkDataJoinsOneLinkOrMergesTheOthers)
{
	struct Case
	{
		const char* what;
		// The links set up before the call, each a list of positions in items.
		std::vector<std::vector<int>> links;  // indexes into the items
		// The member lists expected afterwards, in link order. Member order counts too: an item
		// that joins goes last, giving {0, 2, 1}, while a merge starts with the requested items,
		// giving {0, 1, 2, 3}.
		std::vector<std::vector<int>> after;
	};
	// Items: 0 and 1 are linked; 2 and 3 are others.
	const Case cases[] = {
		{"no link: a new one", {}, {{0, 1}}},
		{"one link holds one of them: the other joins it", {{0, 2}}, {{0, 2, 1}}},
		{"one link holds both: nothing changes", {{1, 0, 3}}, {{1, 0, 3}}},
		{"two links: merged into a new one", {{0, 2}, {1, 3}}, {{0, 1, 2, 3}}},
		{"unrelated links stay", {{2, 3}}, {{2, 3}, {0, 1}}},
	};
	for (const Case& test : cases)
	{
		DataModel model;
		// Declared after the model and so destroyed before it, which means the items go while the
		// model still holds links to them.
		LinkedItem items[4];
		auto list = [&](const std::vector<int>& indexes) {
			DataList out;
			for (int i : indexes)
				out.add(&items[i]);
			return out;
		};
		for (const auto& link : test.links)
			model.addLink(std::make_unique<LinkPose>(list(link)));
		// The call must return a link even if nothing had to change, as when 0 and 1 already share
		// one.
		LinkPose* made = model.linkData<LinkPose>(DataList{&items[0], &items[1]});
		ASSERT_NE(made, nullptr) << test.what;
		std::vector<DataList> expected;
		for (const auto& link : test.after)
			expected.push_back(list(link));
		EXPECT_EQ(memberLists(model), expected) << test.what;
		// Whatever was made carries the poses.
		items[0].setMatrixToWorld(shift(2, 0, 0));
		EXPECT_TRUE(items[1].matrixToWorld().isApprox(shift(2, 0, 0))) << test.what;
	}
	DataModel model;
	LinkedItem one;
	// The same item twice is still one item, and a link needs two, so nothing is made.
	EXPECT_EQ(model.linkData<LinkPose>(DataList{&one, &one}), nullptr);
	EXPECT_TRUE(model.links().empty());
}
