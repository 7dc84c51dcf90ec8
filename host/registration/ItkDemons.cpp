/*
 * Runs ITK's demons on two float volumes that share one grid and returns the displacements as a
 * plain array. The values are copied into ITK images, a multi-resolution driver runs the chosen
 * demons filter, and its output is copied out voxel by voxel. Sizes are checked before any image
 * is built.
 */
#include "host/registration/ItkRegistration.h"

#include <itkDemonsRegistrationFilter.h>
#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkImage.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>

#include <algorithm>
#include <exception>

namespace Talvenor::ItkRegistration {

namespace {

using Image = itk::Image<float, 3>;
using Displacement = itk::Vector<float, 3>;
using Field = itk::Image<Displacement, 3>;

// Keeps ITK's default identity direction, so the grid's axes run along the world's. The copy takes
// every value, so the caller must first match their count to the grid, as demonsField does.
Image::Pointer toImage(const Grid& grid, const std::vector<float>& values)
{
	auto image = Image::New();
	Image::RegionType region;
	Image::SizeType size;
	Image::PointType origin;
	for (unsigned a = 0; a < 3; ++a)
	{
		size[a] = static_cast<itk::SizeValueType>(grid.size[a]);
		origin[a] = grid.origin[a];
	}
	region.SetSize(size);
	image->SetRegions(region);
	image->SetSpacing(grid.spacing);
	image->SetOrigin(origin);
	image->Allocate();
	std::copy(values.begin(), values.end(), image->GetBufferPointer());
	return image;
}

}

bool demonsField(const Grid& grid, const std::vector<float>& fixed, const std::vector<float>& moving, bool diffeomorphic, std::vector<float>& field, std::string& error)
{
	const std::size_t voxels = static_cast<std::size_t>(grid.size[0]) * static_cast<std::size_t>(grid.size[1]) * static_cast<std::size_t>(grid.size[2]);
	if (fixed.size() != voxels || moving.size() != voxels || voxels == 0)
	{
		error = "volumes do not match their grid";
		return false;
	}
	try
	{
		using Registration = itk::MultiResolutionPDEDeformableRegistration<Image, Image, Field, float>;
		auto registration = Registration::New();
		if (diffeomorphic)
		{
			auto demons = itk::DiffeomorphicDemonsRegistrationFilter<Image, Image, Field>::New();
			demons->SetStandardDeviations(1.0);
			demons->SetMaximumUpdateStepLength(2.0);
			registration->SetRegistrationFilter(demons);
		}
		else
		{
			auto demons = itk::DemonsRegistrationFilter<Image, Image, Field>::New();
			demons->SetStandardDeviations(1.0);
			registration->SetRegistrationFilter(demons);
		}
		registration->SetFixedImage(toImage(grid, fixed));
		registration->SetMovingImage(toImage(grid, moving));
		registration->SetNumberOfLevels(3);
		// Coarsest level first: 60 iterations there, only 8 at full resolution, where each costs
		// most.
		unsigned iterations[3] = {60, 30, 8};
		registration->SetNumberOfIterations(iterations);
		registration->Update();
		const Field* out = registration->GetOutput();
		const Displacement* values = out->GetBufferPointer();
		// Resized only once Update() has succeeded, so a failed run leaves the caller's field as
		// it was. Voxel 2's displacement lands in floats 6 to 8.
		field.resize(voxels * 3);
		for (std::size_t i = 0; i < voxels; ++i)
			for (unsigned a = 0; a < 3; ++a)
				field[3 * i + a] = values[i][a];
	}
	catch (const std::exception& e)
	{
		error = e.what();
		return false;
	}
	return true;
}

}
