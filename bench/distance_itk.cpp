/*
 * Runs ITK's Maurer distance filter over the caller's mask, which is wrapped rather than copied,
 * and copies the distances into the caller's buffer. The whole pipeline is local to the call, so
 * the result must be copied out before the filter is released.
 */
#include "distance_itk.h"

#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>

void maurerDistance(const unsigned char* mask, const int size[3], const double spacing[3], float* out)
{
	using Mask = itk::Image<unsigned char, 3>;
	using Distance = itk::Image<float, 3>;
	auto importer = itk::ImportImageFilter<unsigned char, 3>::New();
	itk::ImportImageFilter<unsigned char, 3>::SizeType extent;
	for (unsigned a = 0; a < 3; ++a)
		extent[a] = static_cast<itk::SizeValueType>(size[a]);
	itk::ImportImageFilter<unsigned char, 3>::RegionType region;
	region.SetSize(extent);
	importer->SetRegion(region);
	importer->SetSpacing(spacing);
	// Each factor is widened before multiplying: 2048 cubed is 2^33, too large for a 32-bit int.
	const std::size_t n = static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]);
	// The false leaves ownership of the buffer with the caller, so ITK does not free it.
	importer->SetImportPointer(const_cast<unsigned char*>(mask), n, false);
	auto filter = itk::SignedMaurerDistanceMapImageFilter<Mask, Distance>::New();
	filter->SetInput(importer->GetOutput());
	filter->SetUseImageSpacing(true);
	filter->SetSquaredDistance(false);
	filter->SetInsideIsPositive(false);
	filter->Update();
	const float* result = filter->GetOutput()->GetBufferPointer();
	std::copy(result, result + n, out);
}
