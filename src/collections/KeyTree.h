// Dotted key texts arranged as a tree of prefixes: the root holds the first part ("Talvenor"),
// and below it there is one node for every distinct prefix ending before a dot and one for every
// whole text. A node's text is the whole prefix ("Talvenor.Spine.Vertebra"), never only its last
// part. Children keep the order in which their prefixes first appeared.
//
// Invariants of a tree built by constructFromKeys: one root; every node's text is a dot-prefix of
// each text in its subtree; no two children of a node share a text; every node is a KeyNode.
#pragma once

#include "host/core/Tree.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

extern template class TypedNode<std::string>;
extern template class TypedTree<std::string>;

// One node of a KeyTree; its text is the TypedNode value.
class KeyNode : public TypedNode<std::string>
{
public:
	using TypedNode::TypedNode;

	// A new node with the same text and nothing else (no children).
	Node* clone() const override;
	// Always empty: a key has no extent.
	Geometry::AlignedBox bounds(const Eigen::Matrix4d& matrix) const override;
	std::string typeName() const override;
};

class KeyTree : public TypedTree<std::string>
{
public:
	using Tree::detachNode;

	// Adds the texts in order, reusing the nodes of prefixes already present. A text whose first
	// part differs from the root's text stops the construction: neither it nor any later text is
	// added. On an empty tree the first text's first part becomes the root.
	void constructFromKeys(const std::vector<std::string>& keys);

	// The prefix before each separator, in order, then the whole key: "A.B.C" gives "A", "A.B",
	// "A.B.C"; an empty key gives one empty text.
	static std::vector<std::string> keyParts(const std::string& key, char separator);

	// The node whose text equals key, reached from the root through the prefixes of key; null when
	// there is none.
	KeyNode* findNode(const std::string& key) const;

	// The host tree's root, parent and children seen as KeyNodes; a node of another type gives
	// null (in children, a null entry at its place).
	KeyNode* root() const;
	KeyNode* parent(KeyNode* node) const;
	std::vector<KeyNode*> children(KeyNode* node) const;

	// Refuses (null) a null node, a node that is not a KeyNode and a non-null parent that is not
	// one; the refused node is destroyed.
	Node* addNode(std::unique_ptr<Node> node, Node* parent) override;
	// A new KeyTree holding node and its subtree; null when node is not in this tree.
	std::unique_ptr<Tree> detachNode(Node* node) override;
	std::string typeName() const override;

private:
	KeyNode* childWithText(KeyNode* node, const std::string& text) const;
};

}
