/*
 * Keeps a tree's shape in one map keyed by node address, where each entry owns its node and
 * records its parent and children. Adding and detaching check all their conditions before changing
 * anything, so a refused call leaves the existing links as they were. Detaching hands map entries
 * over to another tree while the nodes stay at their addresses, so pointers to them remain valid.
 */
#include "host/core/Tree.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Talvenor {

namespace {

const char* const kTreeCategory = "Core.Tree";

}

Node::Node() = default;
Node::~Node() = default;

void Node::reverse()
{
}

Tree::Tree() = default;
Tree::~Tree() = default;

void Tree::configure(const Properties* properties)
{
	Configurable::configure(properties);
}

void Tree::configuration(Properties* properties) const
{
	Configurable::configuration(properties);
}

Node* Tree::addNode(std::unique_ptr<Node> node, Node* parent)
{
	if (!node)
	{
		Log::error(kTreeCategory, "Cannot add a null node");
		return nullptr;
	}
	if (parent && !contains(parent))
	{
		Log::error(kTreeCategory, "Cannot add a node under a parent that is not in the tree");
		return nullptr;
	}
	if (!parent && m_root)
	{
		Log::error(kTreeCategory, "Cannot add a second root node");
		return nullptr;
	}

	Node* added = node.get();
	Link& link = m_links[added];
	link.node = std::move(node);
	link.parent = parent;
	if (parent)
		m_links.at(parent).children.push_back(added);
	else
		m_root = added;
	return added;
}

std::unique_ptr<Tree> Tree::detachNode(Node* node)
{
	auto target = std::make_unique<Tree>();
	if (!detachNode(*target, node))
		return nullptr;
	return target;
}

bool Tree::detachNode(Tree& target, Node* node)
{
	// Also refuses null, since contains() is false for it.
	if (!contains(node))
	{
		Log::error(kTreeCategory, "Cannot detach a node that is not in the tree");
		return false;
	}
	if (&target == this)
	{
		Log::error(kTreeCategory, "Cannot detach a node into its own tree");
		return false;
	}
	if (target.m_root)
	{
		Log::error(kTreeCategory, "Cannot detach a node into a tree that is not empty");
		return false;
	}

	Link& link = m_links.at(node);
	if (link.parent)
	{
		auto& siblings = m_links.at(link.parent).children;
		siblings.erase(std::find(siblings.begin(), siblings.end(), node));
		// The node becomes the target's root, and a root has no parent.
		link.parent = nullptr;
	}
	else
		m_root = nullptr;

	// An explicit stack replaces recursion, so a deep subtree does not use up the call stack.
	// Visiting order is irrelevant, because each entry carries its own child list.
	std::vector<Node*> pending{node};
	while (!pending.empty())
	{
		Node* current = pending.back();
		pending.pop_back();
		auto moved = m_links.extract(current);
		// The children are read before the insert below, which empties the handle.
		pending.insert(pending.end(), moved.mapped().children.begin(), moved.mapped().children.end());
		target.m_links.insert(std::move(moved));
	}
	target.m_root = node;
	return true;
}

Node* Tree::parent(const Node* node) const
{
	const auto it = m_links.find(node);
	return it == m_links.end() ? nullptr : it->second.parent;
}

// The result is a copy, so a caller may add or detach nodes while looping over it.
std::vector<Node*> Tree::children(const Node* node) const
{
	const auto it = m_links.find(node);
	return it == m_links.end() ? std::vector<Node*>{} : it->second.children;
}

bool Tree::contains(const Node* node) const
{
	return node && m_links.count(node) != 0;
}

}
