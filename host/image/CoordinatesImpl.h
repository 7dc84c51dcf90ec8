// Coordinate tables of a coordinates leaf: per image a descriptor and matrices, and what a voxel
// yields per channel (world, image, texture or pixel coordinates, or one projected value).
#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/image/ImageMathCore.h"

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

class SharedImage;

namespace ImageMath::internal {

class CoordinatesImpl
{
public:
	CoordinatesImpl() = default;
	// The axis factors (texture coordinates per voxel: 1 / size along each axis) and the
	// projection rows (the projection vector, one row) are derived here.
	CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
					std::vector<Eigen::Matrix4d> secondMatrices, const Eigen::Vector4d& projection, bool projected,
					CoordinateType kind);

	// Tables of one image: kind 0 maps image coordinates to world by the image's matrix to world.
	static CoordinatesImpl forImage(const SharedImage& image, CoordinateType kind);

	const std::vector<ImageDescriptor>& descriptors() const { return m_descriptors; }
	CoordinateType coordinateType() const { return m_kind; }
	const std::vector<Eigen::Matrix4d>& matrices() const { return m_matrices; }
	const std::vector<Eigen::Matrix4d>& secondMatrices() const { return m_secondMatrices; }
	const Eigen::Vector3d& axisFactors() const { return m_axisFactors; }
	const std::vector<Eigen::Vector4d>& projectionRows() const { return m_projectionRows; }
	const Eigen::Vector4d& projection() const { return m_projection; }
	bool isProjected() const { return m_projected; }

	// Channel k (0..2) of voxel (x, y, z) is row k of this matrix times (x, y, z, 1); it folds the
	// kind's rule (pixel to image, then the first matrix for world coordinates) into one affine
	// map. Identity when there is no descriptor.
	const Eigen::Matrix4d& voxelToValue() const { return m_voxelToValue; }

	// Value of channel k at voxel (x, y, z): channels above 2 yield 1.0; with the projection flag
	// every channel yields the projected value. Forced inline: image-math kernels call it per
	// voxel and channel, and fold its branches where the channel is known.
	[[gnu::always_inline]] inline double value(int x, int y, int z, int k) const
	{
		if (m_projected)
		{
			const Eigen::Vector4d& r = m_projectionRows.front();
			return (x * r[0] + z * r[2]) + (y * r[1] + r[3]);
		}
		if (k > 2)
			return 1.0;
		// Grouped so that the part that stays the same along a row is computed once per row.
		return m_voxelToValue(k, 0) * x + (m_voxelToValue(k, 1) * y + (m_voxelToValue(k, 2) * z + m_voxelToValue(k, 3)));
	}

private:
	std::vector<ImageDescriptor> m_descriptors;
	CoordinateType m_kind = WorldCoordinates;
	std::vector<Eigen::Matrix4d> m_matrices;
	std::vector<Eigen::Matrix4d> m_secondMatrices;
	Eigen::Vector3d m_axisFactors = Eigen::Vector3d::Ones();
	std::vector<Eigen::Vector4d> m_projectionRows;
	Eigen::Vector4d m_projection = Eigen::Vector4d::Zero();
	bool m_projected = false;
	Eigen::Matrix4d m_voxelToValue = Eigen::Matrix4d::Identity();
};

}

}
