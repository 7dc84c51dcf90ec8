/*
 * Wraps ITK's resampling filter for one float channel. Both grids become ITK images through place,
 * which splits a pixel-to-world matrix into origin, spacing and direction. The input image borrows
 * the caller's array, the output grid serves as a reference image without voxels, and the filter's
 * result is copied into the caller's output array.
 */
#include "host/processing/LinearResampling.h"

#include <itkImage.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <algorithm>
#include <cmath>

namespace Talvenor::Processing {

namespace {

using ChannelImage = itk::Image<float, 3>;

// Index i sits at pixelToWorld · i: the direction is the matrix's columns normalised and the
// spacing their lengths.
void place(ChannelImage* image, const int size[3], const double pixelToWorld[16])
{
	ChannelImage::SizeType extent;
	ChannelImage::SpacingType spacing;
	ChannelImage::PointType origin;
	ChannelImage::DirectionType direction;
	for (unsigned c = 0; c < 3; ++c)
	{
		extent[c] = static_cast<itk::SizeValueType>(size[c]);
		double length = 0.0;
		// A column's length is the world distance of one index step. The column (0, 0, 2) gives
		// spacing 2 and direction (0, 0, 1); a column of length zero has no direction, so the
		// matrix must not contain one.
		for (unsigned r = 0; r < 3; ++r)
			length += pixelToWorld[4 * r + c] * pixelToWorld[4 * r + c];
		length = std::sqrt(length);
		spacing[c] = length;
		// Here c counts rows: elements 3, 7 and 11 are the translation, which is the world
		// position of voxel 0.
		origin[c] = pixelToWorld[4 * c + 3];
		for (unsigned r = 0; r < 3; ++r)
			direction(r, c) = pixelToWorld[4 * r + c] / length;
	}
	// Only the size is set, since a region starts at index 0 by default, matching the matrix's own
	// index origin.
	ChannelImage::RegionType region;
	region.SetSize(extent);
	image->SetRegions(region);
	image->SetSpacing(spacing);
	image->SetOrigin(origin);
	image->SetDirection(direction);
}

}

void resampleLinear(const float* in, const int inSize[3], const double inPixelToWorld[16], float* out, const int outSize[3],
					const double outPixelToWorld[16])
{
	auto input = ChannelImage::New();
	place(input.GetPointer(), inSize, inPixelToWorld);
	const std::size_t n = static_cast<std::size_t>(inSize[0]) * static_cast<std::size_t>(inSize[1]) * static_cast<std::size_t>(inSize[2]);
	// ITK only reads the buffer it is handed here.
	input->GetPixelContainer()->SetImportPointer(const_cast<float*>(in), n, false);

	// Only the placement of this image is read, so no pixel buffer is allocated for it.
	auto reference = ChannelImage::New();
	place(reference.GetPointer(), outSize, outPixelToWorld);

	auto filter = itk::ResampleImageFilter<ChannelImage, ChannelImage>::New();
	filter->SetInput(input);
	filter->SetInterpolator(itk::LinearInterpolateImageFunction<ChannelImage, double>::New());
	filter->SetDefaultPixelValue(0.0f);
	filter->SetReferenceImage(reference);
	filter->UseReferenceImageOn();
	filter->Update();
	const float* values = filter->GetOutput()->GetBufferPointer();
	const std::size_t m = static_cast<std::size_t>(outSize[0]) * static_cast<std::size_t>(outSize[1]) * static_cast<std::size_t>(outSize[2]);
	// The filter owns its output buffer and releases it on return, hence the copy.
	std::copy(values, values + m, out);
}

}
