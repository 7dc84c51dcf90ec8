/*
 * Checks how a Tree owns, links, moves and frees its nodes, and that a parameter declared on a
 * Tree subclass travels through a Properties block. The nodes are CountedNodes, which raise and
 * lower an int that belongs to the test, so a test can compare that counter with the nodes that
 * should still exist. Ownership goes in through a unique_ptr, and the raw pointer that addNode
 * returns then identifies the node in later queries. The refusal tests match both the return value
 * and the exact log text.
 */
#include "host/core/Tree.h"

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// A node that counts its live instances.
class CountedNode : public TypedNode<int>
{
public:
	// The counter is borrowed, so it must outlive the node: the destructor writes to it.
	explicit CountedNode(int value, int* alive)
		: TypedNode<int>(value)
		, m_alive(alive)
	{
		++*m_alive;
	}
	~CountedNode() override { --*m_alive; }
	// A clone runs the same constructor, so it counts as one more live instance. The caller owns
	// the returned pointer.
	Node* clone() const override { return new CountedNode(value(), m_alive); }
	Geometry::AlignedBox bounds(const Eigen::Matrix4d&) const override { return {}; }
	std::string typeName() const override { return "CountedNode"; }

private:
	int* m_alive;
};

std::vector<int> values(const Tree& tree, const Node* node)
{
	std::vector<int> out;
	// The cast is unchecked, so every child under the node must be a CountedNode.
	for (Node* child : tree.children(node))
		out.push_back(static_cast<CountedNode*>(child)->value());
	return out;
}

class TreeTest : public ::testing::Test
{
protected:
	Node* add(int value, Node* parent) { return tree.addNode(std::make_unique<CountedNode>(value, &alive), parent); }

	// Declared before the tree on purpose: members are destroyed in reverse order, so the tree's
	// nodes can still lower the counter while they die.
	int alive = 0;
	Tree tree;
};

}

TEST_F(TreeTest, LinksNodesInInsertionOrder)
{
	Node* root = add(0, nullptr);
	Node* a = add(1, root);
	Node* b = add(2, root);
	Node* c = add(3, a);
	add(4, root);

	EXPECT_EQ(tree.root(), root);
	EXPECT_EQ(tree.numNodes(), 5);
	EXPECT_EQ(values(tree, root), (std::vector<int>{1, 2, 4}));
	EXPECT_EQ(values(tree, a), (std::vector<int>{3}));
	EXPECT_TRUE(tree.children(b).empty());
	EXPECT_EQ(tree.parent(c), a);
	EXPECT_EQ(tree.parent(a), root);
	EXPECT_EQ(tree.parent(root), nullptr);
	EXPECT_EQ(tree.kind(), Data::KindTree);
	EXPECT_EQ(tree.typeName(), "Tree");
}

TEST_F(TreeTest, RefusesInvalidAdditions)
{
	Log::CaptureSink log;
	EXPECT_EQ(tree.addNode(nullptr, nullptr), nullptr);
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot add a null node"));

	Node* root = add(0, nullptr);
	EXPECT_EQ(add(1, nullptr), nullptr);
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot add a second root node"));

	// Lives on the stack and is never handed to a tree, yet it raises the counter like any other
	// node.
	CountedNode stranger(9, &alive);
	EXPECT_EQ(add(2, &stranger), nullptr);
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot add a node under a parent that is not in the tree"));

	// Refused nodes are destroyed; only the root and the stranger live.
	EXPECT_EQ(alive, 2);
	EXPECT_EQ(tree.numNodes(), 1);
	EXPECT_TRUE(tree.children(root).empty());
	EXPECT_EQ(tree.parent(&stranger), nullptr);
	EXPECT_TRUE(tree.children(&stranger).empty());
}

TEST_F(TreeTest, DetachMovesTheSubtree)
{
	Node* root = add(0, nullptr);
	Node* a = add(1, root);
	add(2, root);
	Node* c = add(3, a);

	Tree target;
	// Four nodes exist and two move: a brings its child c along. The counter staying at 4 shows
	// that nodes are neither copied nor freed.
	ASSERT_TRUE(tree.detachNode(target, a));
	EXPECT_EQ(target.root(), a);
	EXPECT_EQ(target.parent(a), nullptr);
	EXPECT_EQ(target.parent(c), a);
	EXPECT_EQ(values(target, a), (std::vector<int>{3}));
	EXPECT_EQ(target.numNodes(), 2);
	EXPECT_EQ(values(tree, root), (std::vector<int>{2}));
	EXPECT_FALSE(tree.contains(c));
	EXPECT_EQ(alive, 4);

	// Detaching the root empties the tree; a plain Tree detaches into a new plain Tree.
	std::unique_ptr<Tree> rest = tree.detachNode(root);
	ASSERT_NE(rest, nullptr);
	EXPECT_EQ(rest->typeName(), "Tree");
	EXPECT_EQ(rest->numNodes(), 2);
	EXPECT_EQ(tree.root(), nullptr);
	EXPECT_EQ(tree.numNodes(), 0);

	// Frees nodes 0 and 2; a and c still belong to target, which leaves 2.
	rest.reset();
	EXPECT_EQ(alive, 2);
}

TEST_F(TreeTest, RefusesInvalidDetachments)
{
	Node* root = add(0, nullptr);
	Node* a = add(1, root);

	Log::CaptureSink log;
	Tree target;
	target.addNode(std::make_unique<CountedNode>(5, &alive), nullptr);
	EXPECT_FALSE(tree.detachNode(target, a));
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot detach a node into a tree that is not empty"));
	EXPECT_FALSE(tree.detachNode(tree, a));
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot detach a node into its own tree"));
	EXPECT_FALSE(target.detachNode(tree, a));
	EXPECT_FALSE(tree.detachNode(target, nullptr));
	EXPECT_TRUE(log.contains(4, "Core.Tree", "Cannot detach a node that is not in the tree"));
	EXPECT_EQ(tree.detachNode(nullptr), nullptr);

	// After the refusals both trees must be exactly as they were.
	EXPECT_EQ(values(tree, root), (std::vector<int>{1}));
	EXPECT_EQ(target.numNodes(), 1);
}

TEST_F(TreeTest, DestructorFreesEveryNode)
{
	{
		Tree local;
		Node* root = local.addNode(std::make_unique<CountedNode>(0, &alive), nullptr);
		Node* a = local.addNode(std::make_unique<CountedNode>(1, &alive), root);
		local.addNode(std::make_unique<CountedNode>(2, &alive), a);
		EXPECT_EQ(alive, 3);
	}
	EXPECT_EQ(alive, 0);
}

TEST(Tree, ConfigurationReachesTheParameters)
{
	struct ConfiguredTree : Tree
	{
		Parameter<int> depth{"depth", 2, this};
	};
	ConfiguredTree tree;
	tree.depth = 7;
	Properties block;
	// Through the Data base, which has the same signature.
	static_cast<const Data&>(tree).configuration(&block);
	EXPECT_EQ(block.param<int>("depth"), 7);

	// Starts at the default of 2, so reading 7 afterwards can only come from the block.
	ConfiguredTree other;
	static_cast<Data&>(other).configure(&block);
	EXPECT_EQ(other.depth.value(), 7);
}
