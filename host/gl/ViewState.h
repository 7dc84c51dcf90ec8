// What a GL object needs to know of the view that draws it: where the camera looks, the plane
// and slice of a slice view, and the painter of the frame being rendered (null outside a render,
// when an object can only hold its values).
#pragma once

#include <Eigen/Core>

namespace Talvenor {
class GlSlice;
}

namespace Talvenor::GL {

class Painter;

struct ViewState
{
	// World to clip coordinates.
	Eigen::Matrix4d viewProjection = Eigen::Matrix4d::Identity();
	// Slice views: the plane shown, as (normal, -normal·origin); zero in other views.
	Eigen::Vector4d slicePlane = Eigen::Vector4d::Zero();
	// Slice views: their slice, which says whether it shows 2-D data lying in the plane, drawn
	// whole since there is nothing to cut; null in other views.
	const GlSlice* slice = nullptr;
	int width = 0;
	int height = 0;
	const Painter* painter = nullptr;
};

}
