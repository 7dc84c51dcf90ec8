// Label images drawn from a test's shape.
#pragma once

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace TestSupport {

// A label cube of n voxels of `spacing` mm along each side, centred on its frame's origin: 1 where
// `inside` holds at the voxel's centre (relative to the centre of the cube), else 0.
template <class Inside>
std::shared_ptr<Talvenor::SharedImage> labelCube(int n, double spacing, Inside inside)
{
	Talvenor::ImageDescriptor descriptor(Talvenor::PixelUByte, n, n, n);
	descriptor.spacing = Eigen::Vector3d::Constant(spacing);
	auto label = std::make_shared<Talvenor::SharedImage>(descriptor, true);
	label->setSpacing(descriptor.spacing, true);
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
				label->mem()->setElement(index++, inside(spacing * (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(0.5 * n - 0.5))) ? 1.0 : 0.0);
	return label;
}

}
