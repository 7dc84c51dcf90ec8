// An image descriptor placed in the world: the descriptor plus the matrix from image coordinates
// (centred on the pixel grid, see ImageDescriptor) to world coordinates.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Flags.h"
#include "host/image/ImageDescriptor.h"

#include <Eigen/Core>

namespace Talvenor {

class ImageDescriptorWorld : public ImageDescriptor
{
public:
	// What isApprox compares. The grid of an image, its voxel positions in the world, is
	// CompareDimensions | CompareSpacing | CompareMatrixToWorld (4161).
	enum Comparison : unsigned
	{
		CompareDimensions = 1,       // width, height and slices equal
		ComparePixelType = 2,        // the same pixel type
		CompareChannels = 4,         // the same channel count
		CompareSpacing = 64,         // spacing equal to 1e-6 of its largest component
		CompareMatrixToWorld = 4096, // matrices to world equal to 1e-9 of (1 + their largest entry)
		CompareGrid = CompareDimensions | CompareSpacing | CompareMatrixToWorld
	};

	ImageDescriptorWorld();
	ImageDescriptorWorld(const ImageDescriptor& descriptor, const Eigen::Matrix4d& matrixToWorld);

	const ImageDescriptor& descriptor() const { return *this; }

	const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
	void setMatrixToWorld(const Eigen::Matrix4d& matrix) { m_matrixToWorld = matrix; }
	Eigen::Matrix4d matrixFromWorld() const;

	// Pixel index to world and back, as matrices and for single points.
	Eigen::Matrix4d pixelToWorldMatrix() const;
	Eigen::Matrix4d worldToPixelMatrix() const;
	Eigen::Vector3d pixelToWorld(const Eigen::Vector3d& pixel) const;
	Eigen::Vector3d worldToPixel(const Eigen::Vector3d& world) const;
	Eigen::Vector3d imageToWorld(const Eigen::Vector3d& image) const;
	Eigen::Vector3d worldToImage(const Eigen::Vector3d& world) const;

	// World box of the image's corners (±extent/2 in image coordinates; z = 0 for a 2-D image).
	Geometry::AlignedBox worldBounds() const;

	bool operator==(const ImageDescriptorWorld& other) const;
	// Equal in every compared part, real-valued parts up to rounding; an empty set compares
	// nothing and is always true. Non-finite spacings or matrices never compare equal.
	bool isApprox(const ImageDescriptorWorld& other, Flags<Comparison> flags = CompareGrid) const;

private:
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
};

}
