// Graph of nodes in the graph's own coordinates (placed in the world by the Data matrix) joined
// by undirected edges (pairs of node indices). Nodes are visited in index order by both
// forEachNode() and editEachNode(). Edits emit signalGraphChanged.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Data.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <type_traits>
#include <utility>
#include <vector>

namespace Talvenor {

class Graph : public Data
{
public:
	struct NodeInfo
	{
		Eigen::Vector3d position = Eigen::Vector3d::Zero();  // first member: read as the node's point
		std::vector<double> features;                         // optional per-node values
	};
	using Edge = std::pair<int, int>;

	Graph();
	// Deep copy (and of the Data part); signals start unconnected.
	Graph(const Graph& other);
	Graph& operator=(const Graph&) = delete;
	~Graph() override;

	int kind() const override { return Data::KindGraph; }
	// Box of the node positions mapped to world by matrixToWorld(); empty without nodes.
	Geometry::AlignedBox bounds() const override;

	int numberOfNodes() const { return static_cast<int>(m_nodes.size()); }
	int numberOfEdges() const { return static_cast<int>(m_edges.size()); }
	const std::vector<NodeInfo>& nodes() const { return m_nodes; }
	const std::vector<Edge>& edges() const { return m_edges; }

	// Refusals are logged at level 4 in "Core.Graph" and change nothing.
	// Node i; a default node for an index out of range.
	NodeInfo node(int i) const;
	// The new node's index, or -1 for a non-finite position.
	int addNode(const NodeInfo& node);
	int addNode(const Eigen::Vector3d& position) { return addNode(NodeInfo{position, {}}); }
	// The new edge's index, or -1 for an index out of range or a loop (a == b).
	int addEdge(int a, int b);

	// Calls f(index, node) or f(node) for every node, in index order.
	template <class F>
	void forEachNode(F&& f) const
	{
		for (int i = 0; i < numberOfNodes(); ++i)
		{
			if constexpr (std::is_invocable_v<F&, int, const NodeInfo&>)
				f(i, m_nodes[static_cast<std::size_t>(i)]);
			else
				f(m_nodes[static_cast<std::size_t>(i)]);
		}
	}

	// Calls f(index, node&) or f(node&) for every node, in index order, then emits
	// signalGraphChanged once. Positions made non-finite by f are restored (logged).
	template <class F>
	void editEachNode(F&& f)
	{
		for (int i = 0; i < numberOfNodes(); ++i)
		{
			NodeInfo& node = m_nodes[static_cast<std::size_t>(i)];
			const Eigen::Vector3d before = node.position;
			if constexpr (std::is_invocable_v<F&, int, NodeInfo&>)
				f(i, node);
			else
				f(node);
			if (!node.position.allFinite())
				refuseNonFinite(i, node, before);
		}
		signalGraphChanged.emitSignal();
	}

	Signal<> signalGraphChanged;

private:
	static void refuseNonFinite(int i, NodeInfo& node, const Eigen::Vector3d& before);

	std::vector<NodeInfo> m_nodes;
	std::vector<Edge> m_edges;
};

}
