// Host tree data object. A Tree owns its nodes and keeps their links: one root, every other node
// under exactly one parent, children in insertion order. Nodes carry no links of their own, so a
// cloned node stands alone.
//
// TypedNode<T> holds one value of type T; TypedTree<T> accepts only TypedNode<T> nodes.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Configurable.h"
#include "host/core/Data.h"

#include <Eigen/Core>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Talvenor {

class Node : public Configurable
{
public:
	Node();
	~Node() override;

	// Reverses the node's orientation where it has one; nothing by default.
	virtual void reverse();
	// A new node with this node's own state and no links; the caller owns it.
	virtual Node* clone() const = 0;
	// The node's box after mapping by matrix.
	virtual Geometry::AlignedBox bounds(const Eigen::Matrix4d& matrix) const = 0;
	virtual std::string typeName() const = 0;
};

class Tree : public Data, public Configurable
{
public:
	Tree();
	Tree(const Tree&) = delete;
	Tree& operator=(const Tree&) = delete;
	~Tree() override;

	int kind() const override { return KindTree; }

	// Data and Configurable declare these alike; the tree's parameters are Configurable's.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	// Takes the node and links it as the last child of parent, or as the root when parent is null;
	// returns it. Refused with null (the node is destroyed; level 4 in "Core.Tree"): a null node, a
	// parent not in this tree, a null parent when the tree already has a root.
	virtual Node* addNode(std::unique_ptr<Node> node, Node* parent);
	// A new tree holding node and its subtree, taken out of this tree; null when node is not here.
	virtual std::unique_ptr<Tree> detachNode(Node* node);
	virtual std::string typeName() const { return "Tree"; }

	// Moves node and its subtree into target, where node becomes the root. Refused with false
	// (level 4 in "Core.Tree"): node not in this tree, target this tree, target not empty.
	bool detachNode(Tree& target, Node* node);

	Node* root() const { return m_root; }
	// Null for the root and for nodes not in this tree.
	Node* parent(const Node* node) const;
	// In insertion order; empty for a leaf and for nodes not in this tree.
	std::vector<Node*> children(const Node* node) const;
	bool contains(const Node* node) const;
	int numNodes() const { return static_cast<int>(m_links.size()); }

private:
	struct Link
	{
		std::unique_ptr<Node> node;
		Node* parent = nullptr;
		std::vector<Node*> children;
	};

	std::unordered_map<const Node*, Link> m_links;
	Node* m_root = nullptr;
};

template <typename T>
class TypedNode : public Node
{
public:
	explicit TypedNode(T value = T())
		: m_value(std::move(value))
	{
	}

	const T& value() const { return m_value; }
	void setValue(T value) { m_value = std::move(value); }

private:
	T m_value;
};

template <typename T>
class TypedTree : public Tree
{
public:
	using Tree::detachNode;

	// Refuses (null, without a message) a null node, a node that is not a TypedNode<T> and a
	// non-null parent that is not one; otherwise as Tree::addNode.
	Node* addNode(std::unique_ptr<Node> node, Node* parent) override
	{
		if (!dynamic_cast<TypedNode<T>*>(node.get()))
			return nullptr;
		if (parent && !dynamic_cast<TypedNode<T>*>(parent))
			return nullptr;
		return Tree::addNode(std::move(node), parent);
	}

	// A new TypedTree<T> holding node and its subtree; null when node is not in this tree.
	std::unique_ptr<Tree> detachNode(Node* node) override
	{
		auto target = std::make_unique<TypedTree<T>>();
		if (!Tree::detachNode(*target, node))
			return nullptr;
		return target;
	}

	std::string typeName() const override { return "TypedTree"; }
};

}
