/*
 * Builds trees from dotted key texts and checks their shape, lookup, node types and detaching.
 * Each KeyNode holds the whole text up to its level, so "Talvenor.Spine" sits below "Talvenor" and
 * above "Talvenor.Spine.Vertebra". The helpers write a tree out as a list of texts or walk it
 * recursively, which lets one comparison cover both structure and order. OtherNode stands for a
 * foreign node type, which the typed addNode refuses but the untyped Tree::addNode lets in.
 */
#include "collections/KeyTree.h"

#include "collections/AnatomicalKeys.h"
#include "collections/KeyRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using Talvenor::KeyNode;
using Talvenor::KeyTree;
using Talvenor::Node;
using Talvenor::Tree;

namespace {

// A node of another type; it reports its destruction.
class OtherNode : public Node
{
public:
	// The flag is optional. When given, it must outlive the node, because the destructor writes to
	// it.
	explicit OtherNode(bool* destroyed = nullptr)
		: m_destroyed(destroyed)
	{
	}
	~OtherNode() override
	{
		if (m_destroyed)
			*m_destroyed = true;
	}
	// The copy does not take over the flag, so only the original reports its destruction.
	Node* clone() const override { return new OtherNode(); }
	Talvenor::Geometry::AlignedBox bounds(const Eigen::Matrix4d&) const override { return {}; }
	std::string typeName() const override { return "OtherNode"; }

private:
	bool* m_destroyed;
};

// The tree written out depth first, one "depth:text" entry per node.
void flatten(const KeyTree& tree, KeyNode* node, int depth, std::vector<std::string>& out)
{
	// A parent is written before its children, so the list shows both nesting and sibling order.
	// Every node must be a KeyNode, since a null child would be dereferenced.
	out.push_back(std::to_string(depth) + ":" + node->value());
	for (KeyNode* child : tree.children(node))
		flatten(tree, child, depth + 1, out);
}

std::vector<std::string> flatten(const KeyTree& tree)
{
	std::vector<std::string> out;
	// A tree without a root gives an empty list.
	if (tree.root())
		flatten(tree, tree.root(), 0, out);
	return out;
}

// Children of another node type come back as null. They are written as "<null>" so that their
// position shows in a comparison.
std::vector<std::string> childTexts(const KeyTree& tree, KeyNode* node)
{
	std::vector<std::string> texts;
	for (KeyNode* child : tree.children(node))
		texts.push_back(child ? child->value() : "<null>");
	return texts;
}

// The registry with repeats dropped, in order of first appearance.
std::vector<std::string> distinctKeys()
{
	std::vector<std::string> keys;
	std::set<std::string> seen;
	for (const std::string& key : KeyRegistry::getRegistry())
	{
		// The insertion succeeds on first sight of a key only. The set detects repeats and the
		// vector keeps the order.
		if (seen.insert(key).second)
			keys.push_back(key);
	}
	return keys;
}

// Checks the invariants of a tree built from key texts: every node is a KeyNode, every node's
// text is a dot-prefix of its descendants' texts, siblings differ, links are consistent.
void checkInvariants(const KeyTree& tree, KeyNode* node, int& nodes, int& leaves)
{
	// Both counters are references that add up over the whole recursion, so the caller has to
	// start them at zero.
	++nodes;
	const std::vector<KeyNode*> children = tree.children(node);
	leaves += children.empty() ? 1 : 0;
	std::set<std::string> seen;
	for (KeyNode* child : children)
	{
		// A failed assertion leaves this call only; the callers further up continue with their
		// other children.
		ASSERT_NE(child, nullptr);
		EXPECT_EQ(tree.parent(child), node);
		EXPECT_TRUE(seen.insert(child->value()).second) << child->value();
		// Searching backwards from position 0 can match only at the start, which makes this a
		// prefix test. The added dot keeps "Talvenor.Spinex" from counting as a child of
		// "Talvenor.Spine".
		EXPECT_EQ(child->value().rfind(node->value() + ".", 0), 0u) << child->value();
		checkInvariants(tree, child, nodes, leaves);
	}
}

}

TEST(KeyTree, KeyPartsAreThePrefixesBeforeEachSeparator)
{
	// The last part is always the whole text, so even an empty text has one part. In "a..b" the
	// separators at positions 1 and 2 give "a" and "a.", followed by the full text.
	const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
		{"Talvenor.Spine.Vertebra", {"Talvenor", "Talvenor.Spine", "Talvenor.Spine.Vertebra"}},
		{"Talvenor", {"Talvenor"}},
		{"", {""}},
		{".", {"", "."}},
		{"Talvenor.Spine.", {"Talvenor", "Talvenor.Spine", "Talvenor.Spine."}},
		{"a..b", {"a", "a.", "a..b"}},
	};
	for (const auto& [key, parts] : cases)
		EXPECT_EQ(KeyTree::keyParts(key, '.'), parts) << '"' << key << '"';
	// With a slash as separator the dot is an ordinary character and stays inside "a/b.c".
	EXPECT_EQ(KeyTree::keyParts("a/b.c/d", '/'), (std::vector<std::string>{"a", "a/b.c", "a/b.c/d"}));
}

TEST(KeyTree, BuiltFromTheRegistryHoldsEveryKeyOnce)
{
	const std::vector<std::string>& registry = KeyRegistry::getRegistry();
	ASSERT_GT(registry.size(), 155u);

	KeyTree tree;
	tree.constructFromKeys(registry);
	ASSERT_NE(tree.root(), nullptr);
	EXPECT_EQ(tree.root()->value(), "Talvenor");
	EXPECT_EQ(tree.parent(tree.root()), nullptr);

	int nodes = 0;
	int leaves = 0;
	checkInvariants(tree, tree.root(), nodes, leaves);
	// The recursive count and the tree's own count must agree, so each counted node can be reached
	// from the root. With 121 leaves, 35 nodes have children.
	EXPECT_EQ(nodes, 156);
	EXPECT_EQ(tree.numNodes(), 156);
	EXPECT_EQ(leaves, 121);

	const std::vector<std::string> topLevel = {"Position", "Prediction", "Segmentation", "Crop", "DISADescriptor",
		"WeightImage", "Skeleton", "Lesion", "BoundingBox", "Spine", "CostalCartilage", "Ribs", "Sternum",
		"LeftClavicula", "RightClavicula", "Pelvis", "Ilium", "LeftLeg", "RightLeg", "Liver", "Gallbladder", "Bowel",
		"Stomach", "LeftKidney", "RightKidney", "Prostate", "Spleen", "Heart", "Aorta", "PulmonaryArtery",
		"SuperiorVenaCava", "InferiorVenaCava", "Lungs"};
	std::vector<std::string> expectedTopLevel;
	for (const std::string& name : topLevel)
		expectedTopLevel.push_back("Talvenor." + name);
	// Compared as a list, so the order of first appearance in the registry is checked along with
	// the 33 names.
	EXPECT_EQ(childTexts(tree, tree.root()), expectedTopLevel);

	for (const std::string& key : distinctKeys())
	{
		KeyNode* node = tree.findNode(key);
		ASSERT_NE(node, nullptr) << key;
		EXPECT_EQ(node->value(), key);
	}

	// One copy of the texts builds the same tree as the registry with its repeats.
	KeyTree single;
	single.constructFromKeys(distinctKeys());
	EXPECT_EQ(flatten(single), flatten(tree));
}

TEST(KeyTree, ChildrenKeepTheOrderOfFirstAppearance)
{
	KeyTree tree;
	// Coccyx joins the existing Spine node although Heart came in between, and the second Heart
	// adds nothing.
	tree.constructFromKeys({"Talvenor.Spine.Sacrum", "Talvenor.Heart", "Talvenor.Spine.Coccyx", "Talvenor.Heart"});
	EXPECT_EQ(flatten(tree), (std::vector<std::string>{"0:Talvenor", "1:Talvenor.Spine", "2:Talvenor.Spine.Sacrum",
								 "2:Talvenor.Spine.Coccyx", "1:Talvenor.Heart"}));

	// A later call merges into the existing nodes.
	tree.constructFromKeys({"Talvenor.Heart.AorticValve", "Talvenor.Spine"});
	EXPECT_EQ(flatten(tree), (std::vector<std::string>{"0:Talvenor", "1:Talvenor.Spine", "2:Talvenor.Spine.Sacrum",
								 "2:Talvenor.Spine.Coccyx", "1:Talvenor.Heart", "2:Talvenor.Heart.AorticValve"}));
}

TEST(KeyTree, ATextWithAnotherFirstPartStopsTheConstruction)
{
	KeyTree tree;
	// The first part of "stomach" is not the root's text, so construction ends there. Liver came
	// before it and stays, Spleen comes after it and is never added.
	tree.constructFromKeys({std::string(Talvenor::Keys::Liver::key), "stomach", std::string(Talvenor::Keys::Spleen::key)});
	EXPECT_EQ(flatten(tree), (std::vector<std::string>{"0:Talvenor", "1:Talvenor.Liver"}));

	// The stop applies to later calls too.
	tree.constructFromKeys({"Other.Spleen", "Talvenor.Spleen"});
	EXPECT_EQ(flatten(tree), (std::vector<std::string>{"0:Talvenor", "1:Talvenor.Liver"}));
}

TEST(KeyTree, EmptyInputs)
{
	KeyTree empty;
	empty.constructFromKeys({});
	// Without any text there is no root, and lookups return null instead of failing.
	EXPECT_EQ(empty.root(), nullptr);
	EXPECT_EQ(empty.numNodes(), 0);
	EXPECT_EQ(empty.findNode("Talvenor"), nullptr);
	EXPECT_EQ(empty.findNode(""), nullptr);

	// An empty first text makes a root with an empty text; texts with another first part stop.
	KeyTree emptyRoot;
	// The first text decides the root. "Talvenor.Liver" starts with "Talvenor", which differs from
	// the empty root text, so one node remains.
	emptyRoot.constructFromKeys({"", "Talvenor.Liver"});
	ASSERT_NE(emptyRoot.root(), nullptr);
	EXPECT_EQ(emptyRoot.root()->value(), "");
	EXPECT_EQ(emptyRoot.numNodes(), 1);
	EXPECT_EQ(emptyRoot.findNode(""), emptyRoot.root());
}

TEST(KeyTree, FindNode)
{
	KeyTree tree;
	tree.constructFromKeys(KeyRegistry::getRegistry());

	KeyNode* body = tree.findNode("Talvenor.Spine.Vertebra.Body");
	ASSERT_NE(body, nullptr);
	EXPECT_EQ(body->value(), "Talvenor.Spine.Vertebra.Body");
	EXPECT_EQ(tree.parent(body), tree.findNode("Talvenor.Spine.Vertebra"));

	EXPECT_EQ(tree.findNode("Talvenor"), tree.root());
	// The path exists down to a certain level and then has no matching child. The result is null
	// and not the deepest match.
	EXPECT_EQ(tree.findNode("Talvenor.Spine.Vertebra.Body.Center.Tip"), nullptr);
	// Spleen exists elsewhere in the tree, but lookup follows the path and does not search for the
	// last word.
	EXPECT_EQ(tree.findNode("Talvenor.Spine.Vertebra.Spleen"), nullptr);
	// The trailing dot adds a further part, "Talvenor.Spine.", for which there is no node.
	EXPECT_EQ(tree.findNode("Talvenor.Spine."), nullptr);
	EXPECT_EQ(tree.findNode("Other.Spine"), nullptr);
	// A text without a dot names the root only when it is the root's text.
	EXPECT_EQ(tree.findNode("stomach"), nullptr);
	EXPECT_EQ(tree.findNode(""), nullptr);
}

TEST(KeyTree, NodeCloneBoundsAndTypeNames)
{
	KeyTree tree;
	tree.constructFromKeys({"Talvenor.Spine.Vertebra", "Talvenor.Spine.Sacrum"});
	KeyNode* spine = tree.findNode("Talvenor.Spine");
	ASSERT_NE(spine, nullptr);
	ASSERT_EQ(tree.children(spine).size(), 2u);

	// clone returns a raw pointer that the caller owns, hence the unique_ptr.
	std::unique_ptr<Node> clone(spine->clone());
	auto* keyClone = dynamic_cast<KeyNode*>(clone.get());
	ASSERT_NE(keyClone, nullptr);
	EXPECT_NE(keyClone, spine);
	EXPECT_EQ(keyClone->value(), "Talvenor.Spine");
	// Only the node is cloned: the copy has no children and belongs to no tree, while the original
	// keeps its two.
	EXPECT_TRUE(tree.children(keyClone).empty());
	EXPECT_FALSE(tree.contains(keyClone));
	EXPECT_EQ(tree.children(spine).size(), 2u);

	// A key node has no extent, so its bounds are empty whatever matrix is passed.
	Eigen::Matrix4d scaled = Eigen::Matrix4d::Identity() * 3.0;
	EXPECT_TRUE(spine->bounds(Eigen::Matrix4d::Identity()).isEmpty());
	EXPECT_TRUE(spine->bounds(scaled).isEmpty());

	EXPECT_EQ(spine->typeName(), "KeyNode");
	EXPECT_EQ(tree.typeName(), "KeyTree");
	EXPECT_EQ(Talvenor::TypedTree<std::string>().typeName(), "TypedTree");
	EXPECT_EQ(tree.kind(), Talvenor::Data::KindTree);
}

TEST(KeyTree, AddNodeRefusesOtherNodeTypes)
{
	KeyTree tree;
	EXPECT_EQ(tree.addNode(nullptr, nullptr), nullptr);

	bool destroyed = false;
	// The tree takes ownership even when it refuses, so the rejected node is destroyed during the
	// call.
	EXPECT_EQ(tree.addNode(std::make_unique<OtherNode>(&destroyed), nullptr), nullptr);
	EXPECT_TRUE(destroyed);
	EXPECT_EQ(tree.numNodes(), 0);

	// With a null parent the node becomes the root of the empty tree.
	Node* root = tree.addNode(std::make_unique<KeyNode>("Talvenor"), nullptr);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(tree.root(), root);

	// A node of another type that reached the tree through the host's own addNode.
	Node* other = tree.Tree::addNode(std::make_unique<OtherNode>(), root);
	ASSERT_NE(other, nullptr);
	// The new node has the right type, but its parent has not, and that is refused as well.
	EXPECT_EQ(tree.addNode(std::make_unique<KeyNode>("Talvenor.X"), other), nullptr);
	// The foreign child keeps its place as a null entry, so code that walks the children has to
	// check for null.
	EXPECT_EQ(tree.children(tree.root()), (std::vector<KeyNode*>{nullptr}));

	// Construction passes over it and adds after it.
	tree.constructFromKeys({"Talvenor.Liver"});
	EXPECT_EQ(childTexts(tree, tree.root()), (std::vector<std::string>{"<null>", "Talvenor.Liver"}));
	EXPECT_EQ(tree.findNode("Talvenor.Liver")->value(), "Talvenor.Liver");
}

TEST(KeyTree, ARootOfAnotherTypeIsNoKeyNode)
{
	KeyTree tree;
	ASSERT_NE(tree.Tree::addNode(std::make_unique<OtherNode>(), nullptr), nullptr);
	// The tree does hold a node, but the typed root() can only return a KeyNode and gives null.
	EXPECT_EQ(tree.root(), nullptr);
	EXPECT_EQ(tree.findNode("Talvenor"), nullptr);
	tree.constructFromKeys({"Talvenor.Liver"});
	// Construction neither replaces the foreign root nor adds below it. A null root() therefore
	// does not mean that the tree is empty.
	EXPECT_EQ(tree.numNodes(), 1);
}

TEST(KeyTree, DetachNodeMovesTheSubtreeIntoANewKeyTree)
{
	KeyTree tree;
	tree.constructFromKeys(KeyRegistry::getRegistry());
	KeyNode* spine = tree.findNode("Talvenor.Spine");
	ASSERT_NE(spine, nullptr);

	std::unique_ptr<Tree> detached = tree.detachNode(spine);
	auto* spineTree = dynamic_cast<KeyTree*>(detached.get());
	ASSERT_NE(spineTree, nullptr);
	// The subtree is moved and not copied, so pointers to its nodes stay valid and now belong to
	// the new tree.
	EXPECT_EQ(spineTree->root(), spine);
	EXPECT_EQ(spineTree->numNodes(), 48);
	EXPECT_EQ(spineTree->children(spine).front()->value(), "Talvenor.Spine.Vertebra");

	// Nodes are neither lost nor doubled: 48 went along and 108 remain, and the root has 32 of its
	// 33 children left.
	EXPECT_EQ(tree.numNodes(), 156 - 48);
	EXPECT_EQ(tree.findNode("Talvenor.Spine"), nullptr);
	EXPECT_EQ(tree.children(tree.root()).size(), 32u);
	EXPECT_NE(tree.findNode("Talvenor.Heart.MitralValve.Center"), nullptr);

	// A node that is no longer in the tree cannot be detached again.
	EXPECT_EQ(tree.detachNode(spine), nullptr);
	EXPECT_EQ(tree.detachNode(nullptr), nullptr);
}

TEST(TypedTree, AcceptsOnlyTypedNodesOfItsValueType)
{
	Talvenor::TypedTree<std::string> tree;
	bool destroyed = false;
	EXPECT_EQ(tree.addNode(std::make_unique<OtherNode>(&destroyed), nullptr), nullptr);
	EXPECT_TRUE(destroyed);

	// A KeyNode is accepted here because it is a typed node with a string value.
	Node* root = tree.addNode(std::make_unique<KeyNode>("a"), nullptr);
	ASSERT_NE(root, nullptr);
	Node* child = tree.addNode(std::make_unique<KeyNode>("a.b"), root);
	ASSERT_NE(child, nullptr);

	std::unique_ptr<Tree> detached = tree.detachNode(child);
	ASSERT_NE(detached, nullptr);
	// The detached tree has the type of the tree it came from, a TypedTree here and a KeyTree in
	// the test above.
	EXPECT_EQ(detached->typeName(), "TypedTree");
	EXPECT_EQ(detached->root(), child);
	EXPECT_TRUE(tree.children(root).empty());
}
