/*
 * Runs two ITK operations, a threshold and a centre of gravity, on one image laid over the
 * caller's buffer; each call builds a new filter or calculator, so no result carries over from the
 * call before.
 */
#include "bench/image_math_itk.h"

#include <itkBinaryThresholdImageFilter.h>
#include <itkImage.h>
#include <itkImageMomentsCalculator.h>

#include <limits>

using Image = itk::Image<float, 3>;

struct ItkVolume::Impl
{
	Image::Pointer image;
};

ItkVolume::ItkVolume(float* elements, int side, const double* spacing)
	: m_impl(std::make_unique<Impl>())
{
	m_impl->image = Image::New();
	Image::SizeType size;
	size.Fill(static_cast<itk::SizeValueType>(side));
	m_impl->image->SetRegions(Image::RegionType(size));
	// The cast comes first so that the whole product is formed in ITK's size type: 2048³ is
	// 8,589,934,592, past a 32-bit int.
	const auto n = static_cast<itk::SizeValueType>(side) * side * side;
	m_impl->image->GetPixelContainer()->SetImportPointer(elements, n, false);
	m_impl->image->SetSpacing(spacing);
}

ItkVolume::~ItkVolume() = default;

float ItkVolume::threshold(float upper)
{
	auto filter = itk::BinaryThresholdImageFilter<Image, Image>::New();
	filter->SetInput(m_impl->image);
	// The lower bound is inclusive, so even minus infinity counts as inside and upper alone
	// decides.
	filter->SetLowerThreshold(-std::numeric_limits<float>::infinity());
	filter->SetUpperThreshold(upper);
	filter->SetInsideValue(1.0f);
	filter->SetOutsideValue(0.0f);
	filter->Update();
	return filter->GetOutput()->GetBufferPointer()[0];
}

std::array<double, 3> ItkVolume::centreOfGravity()
{
	auto calculator = itk::ImageMomentsCalculator<Image>::New();
	calculator->SetImage(m_impl->image);
	calculator->Compute();
	const auto c = calculator->GetCenterOfGravity();
	return {c[0], c[1], c[2]};
}
