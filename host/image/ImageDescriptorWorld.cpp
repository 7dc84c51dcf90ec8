/*
 * Carries positions between pixel indices, image coordinates and world coordinates by chaining the
 * base descriptor's mapping with a stored image-to-world matrix. Points take two steps through
 * image coordinates, while the matrix forms fold both into one product.
 */
#include "host/image/ImageDescriptorWorld.h"

#include <Eigen/LU>

namespace Talvenor {

ImageDescriptorWorld::ImageDescriptorWorld() = default;

ImageDescriptorWorld::ImageDescriptorWorld(const ImageDescriptor& descriptor, const Eigen::Matrix4d& matrixToWorld)
	: ImageDescriptor(descriptor)
	, m_matrixToWorld(matrixToWorld)
{
}

Eigen::Matrix4d ImageDescriptorWorld::matrixFromWorld() const
{
	// A full 4x4 inverse on every call, nothing cached; to map many points, fetch
	// worldToPixelMatrix() once and reuse it.
	return m_matrixToWorld.inverse();
}

Eigen::Matrix4d ImageDescriptorWorld::pixelToWorldMatrix() const
{
	return m_matrixToWorld * pixelToImageMatrix();
}

Eigen::Matrix4d ImageDescriptorWorld::worldToPixelMatrix() const
{
	return imageToPixelMatrix() * matrixFromWorld();
}

Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(const Eigen::Vector3d& pixel) const
{
	return imageToWorld(pixelToImage(pixel));
}

Eigen::Vector3d ImageDescriptorWorld::worldToPixel(const Eigen::Vector3d& world) const
{
	return imageToPixel(worldToImage(world));
}

Eigen::Vector3d ImageDescriptorWorld::imageToWorld(const Eigen::Vector3d& image) const
{
	// Rotation and scale part plus translation; the last row is never read, so the matrix must be
	// affine.
	return m_matrixToWorld.topLeftCorner<3, 3>() * image + m_matrixToWorld.topRightCorner<3, 1>();
}

Eigen::Vector3d ImageDescriptorWorld::worldToImage(const Eigen::Vector3d& world) const
{
	const Eigen::Matrix4d inverse = matrixFromWorld();
	return inverse.topLeftCorner<3, 3>() * world + inverse.topRightCorner<3, 1>();
}

Geometry::AlignedBox ImageDescriptorWorld::worldBounds() const
{
	Eigen::Vector3d half = 0.5 * extent();
	// A 2-D image has no thickness in the world, so the box is flattened before the transform
	// tilts it.
	if (dimension() == 2)
		half.z() = 0.0;
	return Geometry::AlignedBox(-half, half).transformed(m_matrixToWorld);
}

bool ImageDescriptorWorld::operator==(const ImageDescriptorWorld& other) const
{
	return ImageDescriptor::operator==(other) && m_matrixToWorld == other.m_matrixToWorld;
}

bool ImageDescriptorWorld::isApprox(const ImageDescriptorWorld& other, Flags<Comparison> flags) const
{
	if (flags.testFlag(CompareDimensions) && dimensions() != other.dimensions())
		return false;
	if (flags.testFlag(ComparePixelType) && pixelType != other.pixelType)
		return false;
	if (flags.testFlag(CompareChannels) && channels != other.channels)
		return false;
	// The tolerance follows this object's spacing, not the other's: a largest component of 2.0
	// lets differences up to 2e-6 pass.
	if (flags.testFlag(CompareSpacing) &&
		!(spacing.allFinite() && other.spacing.allFinite() &&
		  (spacing - other.spacing).cwiseAbs().maxCoeff() <= 1e-6 * spacing.cwiseAbs().maxCoeff()))
		return false;
	// The added 1.0 keeps the tolerance above zero for tiny entries; a largest entry of 99 allows
	// 1e-7.
	if (flags.testFlag(CompareMatrixToWorld) &&
		!(m_matrixToWorld.allFinite() && other.m_matrixToWorld.allFinite() &&
		  (m_matrixToWorld - other.m_matrixToWorld).cwiseAbs().maxCoeff() <= 1e-9 * (1.0 + m_matrixToWorld.cwiseAbs().maxCoeff())))
		return false;
	return true;
}

}
