/*
 * Builds and searches the prefix tree by walking down from the root and comparing whole prefixes
 * at each level. Building and lookup split a key with the same helper and match children with the
 * same linear search, so a key that was added is found along the path that created it. The host
 * tree deals in plain Node pointers: they are cast to KeyNode on the way out, and insertion checks
 * the type on the way in.
 */
#include "collections/KeyTree.h"

namespace Talvenor {

template class TypedNode<std::string>;
template class TypedTree<std::string>;

Node* KeyNode::clone() const
{
	return new KeyNode(value());
}

Geometry::AlignedBox KeyNode::bounds(const Eigen::Matrix4d&) const
{
	return {};
}

std::string KeyNode::typeName() const
{
	return "KeyNode";
}

void KeyTree::constructFromKeys(const std::vector<std::string>& keys)
{
	for (const std::string& key : keys)
	{
		// Holds at least one part even for an empty key, so parts[0] exists.
		const std::vector<std::string> parts = keyParts(key, '.');
		if (!Tree::root())
			addNode(std::make_unique<KeyNode>(parts[0]), nullptr);

		KeyNode* current = root();
		if (!current || current->value() != parts[0])
			return;

		// With "A.B" present, "A.B.C" finds "A.B" at i = 1 and creates one node at i = 2.
		for (std::size_t i = 1; i < parts.size(); ++i)
		{
			KeyNode* next = childWithText(current, parts[i]);
			if (!next)
			{
				next = dynamic_cast<KeyNode*>(addNode(std::make_unique<KeyNode>(parts[i]), current));
				if (!next)
					return;
			}
			current = next;
		}
	}
}

std::vector<std::string> KeyTree::keyParts(const std::string& key, char separator)
{
	std::vector<std::string> parts;
	for (std::size_t i = 0; i < key.size(); ++i)
	{
		// A separator at either end counts too: ".A" gives "" and ".A", and "A." gives "A" and
		// "A.".
		if (key[i] == separator)
			parts.push_back(key.substr(0, i));
	}
	parts.push_back(key);
	return parts;
}

KeyNode* KeyTree::findNode(const std::string& key) const
{
	const std::vector<std::string> parts = keyParts(key, '.');
	KeyNode* current = root();
	// A text whose first part is not the root's text is not in the tree, even without a dot.
	if (!current || current->value() != parts[0])
		return nullptr;
	for (std::size_t i = 1; i < parts.size() && current; ++i)
		current = childWithText(current, parts[i]);
	return current;
}

KeyNode* KeyTree::root() const
{
	return dynamic_cast<KeyNode*>(Tree::root());
}

KeyNode* KeyTree::parent(KeyNode* node) const
{
	return dynamic_cast<KeyNode*>(Tree::parent(node));
}

std::vector<KeyNode*> KeyTree::children(KeyNode* node) const
{
	std::vector<KeyNode*> result;
	for (Node* child : Tree::children(node))
		result.push_back(dynamic_cast<KeyNode*>(child));
	return result;
}

Node* KeyTree::addNode(std::unique_ptr<Node> node, Node* parent)
{
	// Casting null gives null, so this one test also refuses a missing node.
	if (!dynamic_cast<KeyNode*>(node.get()))
		return nullptr;
	if (parent && !dynamic_cast<KeyNode*>(parent))
		return nullptr;
	return Tree::addNode(std::move(node), parent);
}

std::unique_ptr<Tree> KeyTree::detachNode(Node* node)
{
	auto target = std::make_unique<KeyTree>();
	if (!Tree::detachNode(*target, node))
		return nullptr;
	return target;
}

std::string KeyTree::typeName() const
{
	return "KeyTree";
}

KeyNode* KeyTree::childWithText(KeyNode* node, const std::string& text) const
{
	for (KeyNode* child : children(node))
	{
		// children() keeps null entries for nodes of another type, so each one is tested before
		// its text is read.
		if (child && child->value() == text)
			return child;
	}
	return nullptr;
}

}
