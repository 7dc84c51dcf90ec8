#include "host/gl/GlGraph.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/geometry/Graph.h"
#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

namespace Talvenor {

GlGraph::DisplayOptions::DisplayOptions() = default;
GlGraph::DisplayOptions::~DisplayOptions() = default;

namespace {
// Graphs keep their options among their data components, which data files store: the library
// makes them known as soon as it is loaded, so that every reader restores them.
[[maybe_unused]] const bool g_displayOptionsRegistered =
	DataComponentFactory::get().registerComponent(GlGraph::DisplayOptions().id(), [] { return std::make_unique<GlGraph::DisplayOptions>(); });
}

GlGraph::GlGraph(const Graph* graph)
	: m_graph(graph)
{
}

GlGraph::~GlGraph() = default;

Geometry::AlignedBox GlGraph::bounds() const
{
	return m_graph ? m_graph->bounds() : Geometry::AlignedBox();
}

void GlGraph::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !m_graph || !state.painter)
		return;
	// The graph's own options, or the defaults when it has none yet.
	const DisplayOptions defaults;
	const DisplayOptions* stored = m_graph->components().get<DisplayOptions>();
	const DisplayOptions::GeneralOptions& general = (stored ? *stored : defaults).generalOptions.value();

	const Eigen::Matrix4d toWorld = m_graph->matrixToWorld();
	std::vector<Eigen::Vector3d> world;
	for (const auto& node : m_graph->nodes())
		world.push_back((toWorld * node.position.homogeneous()).head<3>());
	if (general.drawEdges.value())
	{
		std::vector<Eigen::Vector3d> lines;
		for (const auto& [a, b] : m_graph->edges())
			if (a >= 0 && b >= 0 && a < int(world.size()) && b < int(world.size()))
			{
				lines.push_back(world[a]);
				lines.push_back(world[b]);
			}
		state.painter->draw(GL::Painter::Primitive::Lines, lines, general.edgeColor.value(),
			static_cast<float>(general.edgeWidth.value()));
	}
	if (general.drawNodes.value())
		state.painter->draw(GL::Painter::Primitive::Points, world, general.nodeColor.value(),
			static_cast<float>(general.nodeSize.value()));
}

}
