/*
 * Wraps a caller's float cube as an ITK image once, then each run resamples it by nearest
 * neighbour onto the same grid with a displaced origin.
 */
#include "bench/refinement_formulas_itk.h"

#include <itkImage.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

using Image = itk::Image<float, 3>;

struct ItkNearestResample::Impl
{
	Image::Pointer image;
	Image::PointType outputOrigin;
	int side = 0;
};

ItkNearestResample::ItkNearestResample(float* elements, int side, const double* spacing, const double* origin, const double* shift)
	: m_impl(std::make_unique<Impl>())
{
	m_impl->side = side;
	m_impl->image = Image::New();
	Image::SizeType size;
	size.Fill(static_cast<itk::SizeValueType>(side));
	m_impl->image->SetRegions(Image::RegionType(size));
	// Casting the first factor keeps the whole product out of int, which overflows from side 1291.
	const auto n = static_cast<itk::SizeValueType>(side) * side * side;
	// False leaves freeing to the caller, so the elements must outlive every run.
	m_impl->image->GetPixelContainer()->SetImportPointer(elements, n, false);
	m_impl->image->SetSpacing(spacing);
	Image::PointType o;
	for (unsigned a = 0; a < 3; ++a)
	{
		o[a] = origin[a];
		// With spacing 1 and shift 0.6, output voxel i samples at i + 0.6 and takes input i + 1;
		// the last one falls outside and gets 0.
		m_impl->outputOrigin[a] = origin[a] + shift[a];
	}
	m_impl->image->SetOrigin(o);
}

ItkNearestResample::~ItkNearestResample() = default;

float ItkNearestResample::run(int threads)
{
	// A fresh filter per call, since ITK skips Update() on one already up to date.
	auto filter = itk::ResampleImageFilter<Image, Image>::New();
	filter->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
	filter->SetInput(m_impl->image);
	filter->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<Image, double>::New());
	filter->SetSize(m_impl->image->GetLargestPossibleRegion().GetSize());
	filter->SetOutputSpacing(m_impl->image->GetSpacing());
	filter->SetOutputOrigin(m_impl->outputOrigin);
	filter->SetOutputDirection(m_impl->image->GetDirection());
	filter->Update();
	return filter->GetOutput()->GetBufferPointer()[0];
}
