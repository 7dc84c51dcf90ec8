// A mask given by an image of its own: a voxel of the masked image counts when the mask image's
// value there (channel 0, stored / scale − shift, nearest voxel in world space) lies in the
// intensity range, both ends included. Masks made by the anatomy tools hold 1 inside and 0
// outside with the range (0.5, 1.0). The mask owns its mask image; the masked image is only
// named (it must outlive the mask).
#pragma once

#include "host/image/SharedImage.h"

#include <Eigen/Core>

#include <memory>

namespace Talvenor {

class ExplicitIntensityMask
{
public:
	ExplicitIntensityMask(const SharedImage& image, std::unique_ptr<SharedImage> maskImage);

	const SharedImage& image() const { return m_image; }
	// Null only when constructed with null.
	const SharedImage* maskImage() const { return m_maskImage.get(); }

	void setIntensityRange(double low, double high) { m_range = {low, high}; }
	const Eigen::Vector2d& intensityRange() const { return m_range; }

	// Whether the voxel of the masked image at the world position counts: false outside the mask
	// image or without its memory.
	bool contains(const Eigen::Vector3d& world) const;

private:
	const SharedImage& m_image;
	std::unique_ptr<SharedImage> m_maskImage;
	Eigen::Vector2d m_range{0.5, 1.0};
};

}
