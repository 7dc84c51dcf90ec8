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
#include <cmath>
#include <new>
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

namespace {

// For every voxel of the mask that holds 0, the distance in millimetres to the nearest voxel
// centre holding 1. ITK's signed transform measures every voxel against the object's boundary
// voxels, which for a voxel outside the object are its nearest object voxels; its values on the
// object itself are of no use here and are overwritten by the caller.
bool distancesOutside(const std::uint8_t* mask, const int size[3], const Eigen::Vector3d& spacing, float* out)
{
	using MaskImage = itk::Image<std::uint8_t, 3>;
	using DistanceImage = itk::Image<float, 3>;
	auto importer = itk::ImportImageFilter<std::uint8_t, 3>::New();
	itk::ImportImageFilter<std::uint8_t, 3>::SizeType extent;
	for (unsigned a = 0; a < 3; ++a)
		extent[a] = static_cast<itk::SizeValueType>(size[a]);
	itk::ImportImageFilter<std::uint8_t, 3>::RegionType region;
	region.SetSize(extent);
	importer->SetRegion(region);
	const double s[3] = {spacing.x(), spacing.y(), spacing.z()};
	importer->SetSpacing(s);
	const std::size_t n = static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]);
	importer->SetImportPointer(const_cast<std::uint8_t*>(mask), n, false);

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
	std::copy(result, result + n, out);
	return true;
}

// The signed distance to the mesh at every voxel of the grid, written into `target` (one float
// per voxel); false when the mesh cannot be rasterised or a transform fails.
//
// Voxel centres are classified inside or outside by rasterising. An outside voxel lies about
// its distance to the nearest inside voxel centre, less an offset, from the surface, and an
// inside voxel likewise measured to the nearest outside voxel centre. The offset is half a voxel
// for a surface along a grid axis and less for an oblique one; 0.3 voxel keeps both the largest
// error and the bias of a curved surface small (within 0.7 and about 0.1 voxel on a sphere). The
// outside is measured against the object's voxels on the whole grid, the inside against the
// complement on the object's box grown by one voxel, which holds every inside voxel's nearest
// outside voxel.
bool signedDistance(const Mesh& mesh, const ImageDescriptorWorld& grid, float* target)
{
	const std::size_t n = static_cast<std::size_t>(grid.numberOfPixels());
	std::vector<std::uint8_t> inside(n);
	if (!Processing::rasteriseMesh(mesh, grid, inside.data()))
		return false;
	const int size[3] = {grid.width, grid.height, std::max(grid.slices, 1)};
	const float offset = static_cast<float>(0.3 * grid.spacing.minCoeff());

	int lo[3] = {size[0], size[1], size[2]}, hi[3] = {-1, -1, -1};
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
		{
			const std::uint8_t* row = inside.data() + (static_cast<std::size_t>(z) * size[1] + y) * size[0];
			for (int x = 0; x < size[0]; ++x)
				if (row[x])
				{
					lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
					lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
					lo[2] = std::min(lo[2], z), hi[2] = std::max(hi[2], z);
				}
		}
	if (hi[0] < 0)
	{
		// Nothing inside at any voxel centre: every voxel is outside, and without an object voxel
		// there is nothing to measure against on the grid.
		const float far = static_cast<float>(grid.extent().norm());
		std::fill(target, target + n, far);
		return true;
	}

	if (!distancesOutside(inside.data(), size, grid.spacing, target))
		return false;
	for (std::size_t i = 0; i < n; ++i)
		if (!inside[i])
			target[i] -= offset;

	int box[3], from[3];
	for (int a = 0; a < 3; ++a)
	{
		from[a] = lo[a] - 1;
		box[a] = hi[a] - lo[a] + 3;
	}
	const std::size_t m = static_cast<std::size_t>(box[0]) * static_cast<std::size_t>(box[1]) * static_cast<std::size_t>(box[2]);
	std::vector<std::uint8_t> outside(m);
	const auto at = [&](int x, int y, int z) -> std::uint8_t {
		if (x < 0 || y < 0 || z < 0 || x >= size[0] || y >= size[1] || z >= size[2])
			return 1;
		return inside[(static_cast<std::size_t>(z) * size[1] + y) * size[0] + x] ? 0 : 1;
	};
	for (int z = 0; z < box[2]; ++z)
		for (int y = 0; y < box[1]; ++y)
			for (int x = 0; x < box[0]; ++x)
				outside[(static_cast<std::size_t>(z) * box[1] + y) * box[0] + x] = at(from[0] + x, from[1] + y, from[2] + z);
	std::vector<float> depth(m);
	if (!distancesOutside(outside.data(), box, grid.spacing, depth.data()))
		return false;
	for (int z = lo[2]; z <= hi[2]; ++z)
		for (int y = lo[1]; y <= hi[1]; ++y)
			for (int x = lo[0]; x <= hi[0]; ++x)
			{
				const std::size_t i = (static_cast<std::size_t>(z) * size[1] + y) * size[0] + x;
				if (inside[i])
					target[i] = offset - depth[(static_cast<std::size_t>(z - from[2]) * box[1] + (y - from[1])) * box[0] + (x - from[0])];
			}
	return true;
}

}

bool DistanceVolumeAlgorithm::computeDistance(const Mesh& mesh, SharedImage& distance) const
{
	const ImageDescriptor& d = distance.descriptor();
	if (mesh.numberOfFaces() == 0 || d.pixelType != PixelFloat || d.channels != 1 || !distance.sharedMem())
		return false;
	auto memory = distance.sharedMem();
	float* target = static_cast<TypedImage<float>*>(memory.get())->pointer();
	if (!signedDistance(mesh, distance.descriptorWorld(), target))
		return false;
	if (!p_signed.value())
		for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
			target[i] = std::abs(target[i]);
	distance.setDirtyMem();
	return true;
}

int DistanceVolumeAlgorithm::computeDistanceVolumeGPU(const Mesh& mesh, SharedImage& work, SharedImage& distance, bool isSigned,
														 bool inMillimetres, float /*exactBand*/) const
{
	const ImageDescriptor& d = distance.descriptor();
	if (mesh.numberOfFaces() == 0 || d.pixelType != PixelFloat || d.channels != 1 || d.numberOfPixels() <= 0 ||
		work.descriptor().dimensions() != d.dimensions())
		return 1;
	// The image's own memory when it has some (a distance image reused mesh after mesh); fresh
	// memory for a GPU-only image, which would otherwise first download what is about to be
	// overwritten.
	const bool own = distance.hasMem();
	std::shared_ptr<MemImage> memory = own ? distance.sharedMem() : std::shared_ptr<MemImage>(MemImage::create(d));
	if (!memory)
		return 1;
	float* target = static_cast<TypedImage<float>*>(memory.get())->pointer();
	try
	{
		if (!signedDistance(mesh, distance.descriptorWorld(), target))
			return 1;
	}
	catch (const std::bad_alloc&)
	{
		Log::error(category, "Not enough memory for the distance volume");
		return 1;
	}
	const float unit = inMillimetres ? 1.0f : static_cast<float>(d.spacing.minCoeff());
	if (!isSigned || unit != 1.0f)
		for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
			target[i] = (isSigned ? target[i] : std::abs(target[i])) / unit;
	if (own)
		distance.setDirtyMem();
	else
		distance.setMem(std::move(memory));
	if (distance.hasGl())
		distance.refreshGlCopy();
	return 0;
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
