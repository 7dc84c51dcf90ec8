/*
 * Copies two raw voxel buffers into ITK images, gives the moving side an affine transform and
 * evaluates ITK's correlation metric once at that pose, with no optimiser involved.
 */
#include "ItkCorrelationMetric.h"

#include <itkAffineTransform.h>
#include <itkCorrelationImageToImageMetricv4.h>
#include <itkImage.h>

#include <algorithm>
#include <limits>

namespace ItkCheck {

namespace {

using Image = itk::Image<float, 3>;

Image::Pointer toItk(const ImageView& view)
{
	auto image = Image::New();
	Image::SizeType size;
	for (unsigned a = 0; a < 3; ++a)
		size[a] = static_cast<itk::SizeValueType>(view.size[a]);
	image->SetRegions(Image::RegionType(size));
	image->Allocate();
	// The count comes from the buffer just allocated, so view.elements must hold size[0] * size[1]
	// * size[2] floats.
	std::copy(view.elements, view.elements + image->GetPixelContainer()->Size(), image->GetBufferPointer());
	Image::PointType origin;
	Image::SpacingType spacing;
	Image::DirectionType direction;
	for (unsigned r = 0; r < 3; ++r)
	{
		origin[r] = view.origin[r];
		spacing[r] = view.spacing[r];
		for (unsigned c = 0; c < 3; ++c)
			direction(r, c) = view.direction[3 * r + c];
	}
	image->SetOrigin(origin);
	image->SetSpacing(spacing);
	image->SetDirection(direction);
	return image;
}

}

double correlationMetric(const ImageView& fixed, const ImageView& moving, const double (&a)[9], const double (&b)[3])
{
	try
	{
		auto transform = itk::AffineTransform<double, 3>::New();
		itk::AffineTransform<double, 3>::MatrixType matrix;
		itk::AffineTransform<double, 3>::OutputVectorType offset;
		for (unsigned r = 0; r < 3; ++r)
		{
			offset[r] = b[r];
			for (unsigned c = 0; c < 3; ++c)
				matrix(r, c) = a[3 * r + c];
		}
		transform->SetMatrix(matrix);
		// Has to follow SetMatrix, which recomputes the offset from the transform's centre and
		// translation and would overwrite b.
		transform->SetOffset(offset);
		auto metric = itk::CorrelationImageToImageMetricv4<Image, Image>::New();
		metric->SetFixedImage(toItk(fixed));
		metric->SetMovingImage(toItk(moving));
		metric->SetMovingTransform(transform);
		metric->Initialize();
		return metric->GetValue();
	}
	catch (const itk::ExceptionObject&)
	{
		// Only ITK's own exceptions become NaN, for example the one SetDirection throws for a
		// singular direction matrix; others reach the caller.
		return std::numeric_limits<double>::quiet_NaN();
	}
}

}
