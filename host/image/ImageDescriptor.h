// What an image is made of: pixel type, size in pixels, channels per pixel, pixel spacing and
// the mapping of stored elements to values (value = stored / scale - shift).
// Image coordinates are measured from the centre of the pixel grid: pixel index i maps to
// (i - n/2 + 0.5) * spacing along an axis with n pixels, so pixel centres are symmetric about 0.
// Sizes and byte counts are 64-bit.
#pragma once

#include "host/image/PixelType.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace Talvenor {

class ImageDescriptor
{
public:
	PixelType pixelType = PixelUByte;
	int width = 0;
	int height = 0;
	int slices = 0;
	int channels = 1;
	Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	bool isMetric = false;  // spacing is in millimetres
	double shift = 0.0;
	double scale = 1.0;

	ImageDescriptor() = default;
	ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);
	ImageDescriptor(PixelType type, const Eigen::Vector3i& dimensions, int channels = 1);

	// Complete: a known pixel type, positive sizes and channels, finite positive spacing, a finite
	// shift and a finite non-zero scale.
	bool isValid() const { return problem().empty(); }
	// What makes the descriptor incomplete, naming the field and its value ("spacing (1, 0, 1) is
	// not finite and positive"); empty when it is valid.
	std::string problem() const;

	// 3 when the image has more than one slice, else 2.
	int dimension() const;
	Eigen::Vector3i dimensions() const { return {width, height, slices}; }
	// Sets width, height and slices; channels too when positive.
	void setDimensions(const Eigen::Vector3i& dimensions, int channels = 0);
	void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

	// Physical size: dimensions times spacing, per axis.
	Eigen::Vector3d extent() const;

	std::int64_t numberOfPixels() const;
	std::int64_t numberOfElements() const;  // pixels times channels
	std::size_t elementSize() const { return pixelTypeElementSize(pixelType); }
	std::int64_t byteSize() const;          // of CPU memory

	// Flat index of element (x, y, z, c): elements interleaved by channel, then x, y, z.
	std::int64_t index(int x, int y, int z, int c = 0) const
	{
		return ((static_cast<std::int64_t>(z) * height + y) * width + x) * channels + c;
	}
	bool contains(int x, int y, int z, int c = 0) const
	{
		return x >= 0 && y >= 0 && z >= 0 && c >= 0 && x < width && y < height && z < slices && c < channels;
	}

	// Pixel index (possibly fractional) to image coordinates and back.
	Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
	Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;
	Eigen::Matrix4d pixelToImageMatrix() const;
	Eigen::Matrix4d imageToPixelMatrix() const;

	// Stored element to the value it represents and back.
	double storedToValue(double stored) const { return stored / scale - shift; }
	double valueToStored(double value) const { return (value + shift) * scale; }

	// Same pixel type, dimensions and channels (the memory layout matches).
	bool isPixelBufferCompatible(const ImageDescriptor& other) const;

	bool operator==(const ImageDescriptor& other) const;
};

}
