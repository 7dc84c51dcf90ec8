// A graph drawn over the host's Graph object (not a copy; the graph outlives it): edges as
// lines, nodes as points, styled by the graph's own DisplayOptions component. Circles, node
// labels, direction marks and colour blending by features are held in the options, not drawn.
#pragma once

#include "host/core/DataComponent.h"
#include "host/core/GlColormap.h"
#include "host/core/Parameter.h"
#include "host/core/SubProperty.h"
#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>

namespace Talvenor {

class Graph;

class GlGraph : public GlObject
{
public:
	// The graph's display options, kept in the graph's data components. Parameters signal only
	// when they receive a different value.
	class DisplayOptions : public DataComponent<DisplayOptions>
	{
	public:
		class FeatureCircleOptions : public Configurable
		{
		public:
			enum class ScalingMode : std::int32_t
			{
				Linear = 0,
				Logarithmic = 1
			};
			Parameter<std::optional<std::string>> featureName{"featureName", std::nullopt, this};
			Parameter<Eigen::Vector4d> color{"color", Eigen::Vector4d(1.0, 1.0, 1.0, 1.0), this};
			Parameter<ScalingMode> scalingMode{"scalingMode", ScalingMode::Linear, this};
			Parameter<bool> normalise{"normalise", true, this};
			Parameter<bool> filled{"filled", false, this};
			Parameter<std::string> unit{"unit", std::string(), this};
		};

		class GeneralOptions : public Configurable
		{
		public:
			Parameter<bool> drawNodes{"drawNodes", true, this};
			Parameter<double> nodeSize{"nodeSize", 8.0, this};
			Parameter<Eigen::Vector4d> nodeColor{"nodeColor", Eigen::Vector4d(1.0, 1.0, 1.0, 1.0), this};
			Parameter<bool> onlyNontrivialNodes{"onlyNontrivialNodes", true, this};
			Parameter<bool> showNodeLabels{"showNodeLabels", false, this};
			Parameter<bool> drawEdges{"drawEdges", true, this};
			Parameter<double> edgeWidth{"edgeWidth", 3.0, this};
			Parameter<Eigen::Vector4d> edgeColor{"edgeColor", Eigen::Vector4d(1.0, 1.0, 1.0, 1.0), this};
			Parameter<bool> drawDirection{"drawDirection", false, this};
		};

		class FeatureColorMapOptions : public Configurable
		{
		public:
			Parameter<std::optional<std::string>> edgeFeatureName{"edgeFeatureName", std::nullopt, this};
			Parameter<std::optional<std::string>> nodeFeatureName{"nodeFeatureName", std::nullopt, this};
			Parameter<GlColormap::Preset> colormap{"colormap", GlColormap::Viridis, this};
		};

		DisplayOptions();
		~DisplayOptions() override;
		std::string id() const override { return "GlGraphDisplayOptions"; }

		SubProperty<FeatureCircleOptions> featureCircleOptions{"featureCircleOptions", FeatureCircleOptions(), this};
		SubProperty<GeneralOptions> generalOptions{"generalOptions", GeneralOptions(), this};
		SubProperty<FeatureColorMapOptions> featureColorMapOptions{"featureColorMapOptions", FeatureColorMapOptions(), this};
	};

	explicit GlGraph(const Graph* graph);
	~GlGraph() override;

	void setGraph(const Graph* graph) { m_graph = graph; }
	const Graph* graph() const { return m_graph; }

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlGraph"; }

private:
	const Graph* m_graph;
};

}
