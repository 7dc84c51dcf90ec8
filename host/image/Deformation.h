// A non-linear deformation attached to an image set (SharedImageSet::setDeformation). It is a
// displacement u over world space; what it means for the images is fixed by the resampler in
// DeformedSampling.h: the deformed set shows at world point p what its images show at p + u(p).
#pragma once

#include <Eigen/Core>

namespace Talvenor {

class Deformation
{
public:
	virtual ~Deformation() = default;
	// u(p) for a world point p.
	virtual Eigen::Vector3d displacement(const Eigen::Vector3d& world) const = 0;
};

}
