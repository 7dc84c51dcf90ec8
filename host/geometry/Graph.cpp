/*
 * Implements the checked edits and the world box of a graph of nodes and edges. Nodes and edges
 * are only ever appended, so an index once returned keeps its meaning. Both adders validate first,
 * then store, then emit the change signal, so listeners see the finished graph.
 */
#include "host/geometry/Graph.h"

#include "host/core/Log.h"

#include <fmt/format.h>

namespace Talvenor {

namespace {

constexpr const char* kGraphCategory = "Core.Graph";

}

Graph::Graph() = default;

Graph::Graph(const Graph& other)
	: Data(other)
	, m_nodes(other.m_nodes)
	, m_edges(other.m_edges)
{
}

Graph::~Graph() = default;

Geometry::AlignedBox Graph::bounds() const
{
	const Eigen::Matrix4d m = matrixToWorld();
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = m.topRightCorner<3, 1>();
	Geometry::AlignedBox box;
	// Mapping every node, rather than the corners of a local box, keeps the result tight under
	// rotation.
	for (const NodeInfo& node : m_nodes)
		box.addPoint(linear * node.position + translation);
	return box;
}

Graph::NodeInfo Graph::node(int i) const
{
	if (i < 0 || i >= numberOfNodes())
	{
		Log::error(kGraphCategory, fmt::format("Node index {} out of range (graph has {} nodes)", i, numberOfNodes()));
		return {};
	}
	return m_nodes[static_cast<std::size_t>(i)];
}

int Graph::addNode(const NodeInfo& node)
{
	if (!node.position.allFinite())
	{
		Log::error(kGraphCategory, "Refusing a node with a non-finite position");
		return -1;
	}
	m_nodes.push_back(node);
	signalGraphChanged.emitSignal();
	return numberOfNodes() - 1;
}

int Graph::addEdge(int a, int b)
{
	const int n = numberOfNodes();
	// Repeated edges are accepted, also with the ends swapped: (0, 1) and (1, 0) become two
	// entries.
	if (a < 0 || b < 0 || a >= n || b >= n || a == b)
	{
		Log::error(kGraphCategory, fmt::format("Refusing edge ({}, {}) on a graph of {} nodes", a, b, n));
		return -1;
	}
	m_edges.emplace_back(a, b);
	signalGraphChanged.emitSignal();
	return numberOfEdges() - 1;
}

void Graph::refuseNonFinite(int i, NodeInfo& node, const Eigen::Vector3d& before)
{
	Log::error(kGraphCategory, fmt::format("Refusing a non-finite position for node {}", i));
	// Only the position goes back; features that the callback changed stay changed.
	node.position = before;
}

}
