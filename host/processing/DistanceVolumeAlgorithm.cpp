#include "host/processing/DistanceVolumeAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/MeshRasterisation.h"

#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <vector>

namespace Talvenor {

namespace {

const char* const category = "Processing.DistanceVolume";
// Grids larger than this are refused rather than allocated: 1024³ voxels.
constexpr std::int64_t maxVoxels = std::int64_t(1) << 30;

}

DistanceVolumeAlgorithm::DistanceVolumeAlgorithm(const Mesh* mesh)
	: m_mesh(mesh)
{
}

DistanceVolumeAlgorithm::~DistanceVolumeAlgorithm() = default;

bool DistanceVolumeAlgorithm::computeDistance(const Mesh& mesh, SharedImage& distance) const
{
	const ImageDescriptor& d = distance.descriptor();
	if (mesh.numberOfFaces() == 0 || d.pixelType != PixelFloat || d.channels != 1 || !distance.sharedMem())
		return false;
	const ImageDescriptorWorld grid = distance.descriptorWorld();
	std::vector<std::uint8_t> inside(static_cast<std::size_t>(d.numberOfPixels()));
	if (!Processing::rasteriseMesh(mesh, grid, inside.data()))
		return false;

	using MaskImage = itk::Image<std::uint8_t, 3>;
	using DistanceImage = itk::Image<float, 3>;
	auto importer = itk::ImportImageFilter<std::uint8_t, 3>::New();
	itk::ImportImageFilter<std::uint8_t, 3>::SizeType size;
	size[0] = static_cast<itk::SizeValueType>(d.width);
	size[1] = static_cast<itk::SizeValueType>(d.height);
	size[2] = static_cast<itk::SizeValueType>(std::max(d.slices, 1));
	itk::ImportImageFilter<std::uint8_t, 3>::RegionType region;
	region.SetSize(size);
	importer->SetRegion(region);
	const double spacing[3] = {d.spacing.x(), d.spacing.y(), d.spacing.z()};
	importer->SetSpacing(spacing);
	importer->SetImportPointer(inside.data(), inside.size(), false);

	auto filter = itk::SignedMaurerDistanceMapImageFilter<MaskImage, DistanceImage>::New();
	filter->SetInput(importer->GetOutput());
	filter->SetUseImageSpacing(true);
	filter->SetSquaredDistance(false);
	filter->SetInsideIsPositive(false);
	filter->SetBackgroundValue(0);
	try
	{
		filter->Update();
	}
	catch (const itk::ExceptionObject& e)
	{
		Log::error(category, std::string("The distance transform failed: ") + e.GetDescription());
		return false;
	}
	const float* result = filter->GetOutput()->GetBufferPointer();
	auto memory = distance.sharedMem();
	float* target = static_cast<TypedImage<float>*>(memory.get())->pointer();
	// The transform gives 0 on the object's boundary voxels, which lie up to one voxel inside the
	// surface: lowering every value by half a voxel puts the zero level between the boundary
	// voxels and their outside neighbours, on the surface.
	const float halfVoxel = static_cast<float>(0.5 * d.spacing.minCoeff());
	const bool isSigned = p_signed.value();
	for (std::size_t i = 0; i < inside.size(); ++i)
	{
		const float value = result[i] - halfVoxel;
		target[i] = isSigned ? value : std::abs(value);
	}
	distance.setDirtyMem();
	return true;
}

void DistanceVolumeAlgorithm::compute()
{
	m_output.reset();
	setStatus(Error);
	if (!m_mesh || m_mesh->numberOfFaces() == 0)
	{
		Log::error(category, "No mesh with faces to measure the distance to");
		return;
	}
	const ImageDescriptorWorld grid = Processing::gridAroundMesh(*m_mesh, p_resolution.value(), margin, maxVoxels);
	if (grid.width <= 0)
	{
		Log::error(category, "No grid of resolution " + std::to_string(p_resolution.value()) + " fits the mesh");
		return;
	}
	ImageDescriptor descriptor(PixelFloat, grid.dimensions(), 1);
	descriptor.setSpacing(grid.spacing, true);
	auto memory = MemImage::create(descriptor);
	if (!memory)
	{
		Log::error(category, "The distance volume could not be allocated");
		return;
	}
	auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(memory)));
	image->setMatrixToWorld(grid.matrixToWorld());
	if (!computeDistance(*m_mesh, *image))
	{
		Log::error(category, "The distance to the mesh could not be computed");
		return;
	}
	auto output = std::make_unique<SharedImageSet>(image);
	output->setName(m_mesh->name());
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList DistanceVolumeAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
