// The perspective geometry of X-ray views: one 3x4 projection matrix per image of the set,
// mapping homogeneous world points (mm) to homogeneous pixel coordinates whose pixel centres are
// the integer indices (column, row). Saved with the set under the id "XRayProjections".
//
// This is the stand-in's own simulated geometry: X-ray fitting in this library runs against views
// rendered by its simple path-length projector, not against calibrated clinical radiographs.
#pragma once

#include "host/core/DataComponent.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvenor::CT {

using ProjectionMatrix = Eigen::Matrix<double, 3, 4>;

class XRayProjectionComponent : public DataComponent<XRayProjectionComponent>
{
public:
	static constexpr const char* componentId = "XRayProjections";
	std::string id() const override { return componentId; }

	std::vector<ProjectionMatrix> projections;

	// "count" and one 12-number list "projection<i>" (row major) per view. Reading replaces the
	// list with "count" entries, entry i from "projection<i>": a list of another length gives
	// unreadableProjection() in its place, and one with non-finite numbers is kept as it is; both
	// are logged (level 4) and leave their view unusable. A list the block does not hold gives
	// unreadableProjection() without a word: the views' check names the view it leaves unusable,
	// or the count that does not match the images, once. An invalid count empties the list.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	// Not-a-number coefficients compare equal to each other.
	bool operator==(const XRayProjectionComponent& other) const;

	// Makes the component known to the data-file reader; safe to call more than once.
	static void registerWithFactory();
};

// What stands for a projection that could not be read: every coefficient not-a-number.
ProjectionMatrix unreadableProjection();

// The same projection scaled so that its largest coefficient has magnitude 1 (the sign kept, so
// that what lies in front of the source stays in front). A projection is defined up to a positive
// factor; the renderer and the checks of the views work at this scale, so that a matrix handed
// over at another (1e300 times, 1e-300 times) neither overflows nor underflows in their
// arithmetic. A zero or non-finite matrix is returned as it is.
ProjectionMatrix scaleNormalized(const ProjectionMatrix& p);

// A camera at `eye` looking at `target` with `up` pointing to decreasing rows, focal length in
// pixels and the principal point at the image centre.
ProjectionMatrix lookAtProjection(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up, double focalPixels, int width, int height);

}
