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
	// list; a list of another length or with non-finite numbers is skipped (logged, level 4).
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const XRayProjectionComponent& other) const { return projections == other.projections; }

	// Makes the component known to the data-file reader; safe to call more than once.
	static void registerWithFactory();
};

// A camera at `eye` looking at `target` with `up` pointing to decreasing rows, focal length in
// pixels and the principal point at the image centre.
ProjectionMatrix lookAtProjection(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up, double focalPixels, int width, int height);

}
