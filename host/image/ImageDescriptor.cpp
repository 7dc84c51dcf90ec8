/*
 * Checks an image's layout and computes its sizes and coordinate conversions. The counts build on
 * each other, from pixels to elements to bytes, so a non-positive size or channel count yields 0
 * in all three. The two matrices take their translation from the point conversions, which keeps
 * both forms in agreement.
 */
#include "host/image/ImageDescriptor.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvenor {

ImageDescriptor::ImageDescriptor(PixelType type, int width, int height, int slices, int channels)
	: pixelType(type)
	, width(width)
	, height(height)
	, slices(slices)
	, channels(channels)
{
}

ImageDescriptor::ImageDescriptor(PixelType type, const Eigen::Vector3i& dimensions, int channels)
	: ImageDescriptor(type, dimensions.x(), dimensions.y(), dimensions.z(), channels)
{
}

// Returns at the first failing check, so only one problem is reported at a time; isValid depends
// on the empty string at the end.
std::string ImageDescriptor::problem() const
{
	if (!isKnownPixelType(pixelType))
		return fmt::format("pixel type {} is not known", static_cast<std::int32_t>(pixelType));
	if (width <= 0 || height <= 0 || slices <= 0)
		return fmt::format("size {}x{}x{} is not positive", width, height, slices);
	if (channels <= 0)
		return fmt::format("channel count {} is not positive", channels);
	if (!spacing.allFinite() || !(spacing.array() > 0.0).all())
		return fmt::format("spacing ({}, {}, {}) is not finite and positive", spacing.x(), spacing.y(), spacing.z());
	if (!std::isfinite(shift))
		return fmt::format("shift {} is not finite", shift);
	// Scale is a divisor in storedToValue, so zero cannot be accepted; negative values pass.
	if (!std::isfinite(scale) || scale == 0.0)
		return fmt::format("scale {} is not finite and non-zero", scale);
	return {};
}

int ImageDescriptor::dimension() const
{
	return slices > 1 ? 3 : 2;
}

void ImageDescriptor::setDimensions(const Eigen::Vector3i& dimensions, int newChannels)
{
	width = dimensions.x();
	height = dimensions.y();
	slices = dimensions.z();
	if (newChannels > 0)
		channels = newChannels;
}

void ImageDescriptor::setSpacing(const Eigen::Vector3d& newSpacing, bool metric)
{
	spacing = newSpacing;
	isMetric = metric;
}

Eigen::Vector3d ImageDescriptor::extent() const
{
	return dimensions().cast<double>().cwiseProduct(spacing);
}

std::int64_t ImageDescriptor::numberOfPixels() const
{
	if (width <= 0 || height <= 0 || slices <= 0)
		return 0;
	// The cast must come before the products: 2048 x 2048 x 1024 is 2^32, which a 32-bit int
	// cannot hold.
	return static_cast<std::int64_t>(width) * height * slices;
}

std::int64_t ImageDescriptor::numberOfElements() const
{
	return channels > 0 ? numberOfPixels() * channels : 0;
}

std::int64_t ImageDescriptor::byteSize() const
{
	return numberOfElements() * static_cast<std::int64_t>(elementSize());
}

Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& pixel) const
{
	// With 4 pixels of spacing 2, pixel 0 maps to (0 - 2 + 0.5) * 2 = -3 and pixel 3 to 3.
	return (pixel - 0.5 * dimensions().cast<double>() + Eigen::Vector3d::Constant(0.5)).cwiseProduct(spacing);
}

Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& image) const
{
	return image.cwiseQuotient(spacing) + 0.5 * dimensions().cast<double>() - Eigen::Vector3d::Constant(0.5);
}

Eigen::Matrix4d ImageDescriptor::pixelToImageMatrix() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.diagonal().head<3>() = spacing;
	// The mapping is a scaling per axis plus an offset, so the image position of pixel 0 is
	// exactly the translation column.
	m.topRightCorner<3, 1>() = pixelToImage(Eigen::Vector3d::Zero());
	return m;
}

Eigen::Matrix4d ImageDescriptor::imageToPixelMatrix() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.diagonal().head<3>() = spacing.cwiseInverse();
	// In the same way, the pixel position of the image origin is the translation here, 1.5 on an
	// axis of 4 pixels.
	m.topRightCorner<3, 1>() = imageToPixel(Eigen::Vector3d::Zero());
	return m;
}

bool ImageDescriptor::isPixelBufferCompatible(const ImageDescriptor& other) const
{
	// Spacing, shift and scale are left out because they change what elements mean, not where they
	// lie in memory.
	return pixelType == other.pixelType && width == other.width && height == other.height && slices == other.slices &&
		   channels == other.channels;
}

bool ImageDescriptor::operator==(const ImageDescriptor& other) const
{
	// Floating-point fields are compared exactly, so even a rounding difference in spacing makes
	// two descriptors unequal.
	return isPixelBufferCompatible(other) && spacing == other.spacing && isMetric == other.isMetric && shift == other.shift &&
		   scale == other.scale;
}

}
