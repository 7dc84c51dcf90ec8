// Draws the contours of a mesh in a slice view: the segments where its triangles cross the
// view's plane, as lines of the options' colour and width. In a slice of 2-D data, whose content
// lies in the plane, the contour is the mesh's border instead.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/gl/ViewState.h"

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

class Mesh;

namespace GL {
class OrderIndependentTransparency;
}

class GlMeshRendererContours
{
public:
	// Parameters change (and signal) only when given a different value.
	class DisplayOptions : public Configurable
	{
	public:
		DisplayOptions();
		~DisplayOptions() override;

		Parameter<Eigen::Vector4d> lineColor{"lineColor", Eigen::Vector4d(1.0, 1.0, 1.0, 1.0), this};
		Parameter<double> lineWidth{"lineWidth", 2.0, this};
		// Held for the host's colouring modes; contours are drawn in lineColor.
		Parameter<int> colorMode{"colorMode", 3, this};
	};

	// Draws nothing outside a render (no painter in the state) or without a slice plane.
	void render(const Mesh& mesh, const DisplayOptions& options, const GL::ViewState& state,
		GL::OrderIndependentTransparency* transparency) const;

	// World segment end points (pairs) where the mesh's triangles cross the plane (n, d).
	static std::vector<Eigen::Vector3d> planeSegments(const Mesh& mesh, const Eigen::Vector4d& plane);
	// World segment end points (pairs) of the mesh's border: the edges of one triangle only.
	static std::vector<Eigen::Vector3d> borderSegments(const Mesh& mesh);
};

}
