#include "host/processing/DistanceVolumeAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/ImageMemory.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/DistanceTransform.h"
#include "host/processing/MeshRasterisation.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace Talvenor {

namespace {

const char* const kDistanceVolumeAlgorithmCategory = "Processing.DistanceVolume";
// Grids larger than this are refused rather than allocated: 1024³ voxels.
constexpr std::int64_t kMaxDistanceVolumeVoxels = std::int64_t(1) << 30;
// Voxels nearer the surface than this many voxels of the smallest spacing hold the exact distance.
constexpr double exactBandVoxels = 3.0;

}

DistanceVolumeAlgorithm::DistanceVolumeAlgorithm(const Mesh* mesh)
	: m_mesh(mesh)
{
}

DistanceVolumeAlgorithm::~DistanceVolumeAlgorithm() = default;

namespace {

// The box of the voxels holding 1 in a mask of the given box of the grid, in grid indices; an
// empty box (size 0) when none does.
Processing::VoxelBox occupied(const std::uint8_t* mask, const Processing::VoxelBox& box)
{
	Eigen::Vector3i lo = box.size, hi = Eigen::Vector3i::Constant(-1);
	for (int z = 0; z < box.size.z(); ++z)
		for (int y = 0; y < box.size.y(); ++y)
		{
			const std::uint8_t* row = mask + (static_cast<std::size_t>(z) * box.size.y() + y) * box.size.x();
			const std::uint8_t* end = row + box.size.x();
			const std::uint8_t* first = std::find(row, end, std::uint8_t(1));
			if (first == end)
				continue;
			const std::uint8_t* last = end - 1;
			while (*last != 1)
				--last;
			lo = lo.cwiseMin(Eigen::Vector3i(static_cast<int>(first - row), y, z));
			hi = hi.cwiseMax(Eigen::Vector3i(static_cast<int>(last - row), y, z));
		}
	if (hi.x() < 0)
		return {box.first, Eigen::Vector3i::Zero()};
	return {box.first + lo, hi - lo + Eigen::Vector3i::Ones()};
}

// Replaces the distances of the voxels near the surface by their exact distance to the mesh's
// triangles, signed by the rasterised inside. The transforms' values are within about 1.5 voxels
// of the exact ones (the offset, and the nearest voxel centre across the surface lying up to a
// voxel's diagonal from it), so every voxel whose value lies within the band and 1.5 voxels is
// measured, and takes its exact distance when that lies within the same limit: all voxels truly
// within the band are among them.
// With `nearestFace`, each measured voxel's nearest face there.
void exactNearSurface(const Mesh& mesh, const ImageDescriptorWorld& grid, const std::uint8_t* inside, double bandVoxels, float* target, int* nearestFace)
{
	std::vector<Eigen::Vector3d> vertices;
	vertices.reserve(mesh.vertices().size());
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	for (const Eigen::Vector3d& v : mesh.vertices())
		vertices.push_back((toWorld * v.homogeneous()).head<3>());
	const Processing::TriangleDistance triangles(vertices, mesh.faces());
	if (triangles.size() == 0)
		return;
	const float limit = static_cast<float>((bandVoxels + 1.5) * grid.spacing.minCoeff());
	// A voxel whose exact distance is larger keeps the transforms' value: where the grid cuts the
	// object, the inside is measured to the grid's border, and its values are kept alike.
	const double bound = static_cast<double>(limit) * static_cast<double>(limit);
	const Eigen::Matrix4d toGridWorld = grid.pixelToWorldMatrix();
	const int width = grid.width, height = grid.height, slices = std::max(grid.slices, 1);
	// Rows are walked voxel after voxel: each query starts from its neighbour's nearest triangle,
	// whose distance bounds the search tightly.
#pragma omp parallel for schedule(dynamic, 1)
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < height; ++y)
		{
			int hint = -1;
			const std::size_t row = (static_cast<std::size_t>(z) * height + y) * width;
			const Eigen::Vector3d start = (toGridWorld * Eigen::Vector4d(0.0, y, z, 1.0)).head<3>();
			const Eigen::Vector3d step = toGridWorld.col(0).head<3>();
			for (int x = 0; x < width; ++x)
			{
				float& value = target[row + std::size_t(x)];
				if (!(std::abs(value) <= limit))
					continue;
				const double squared = triangles.squaredDistance(start + x * step, hint, bound);
				if (squared < bound)
				{
					value = static_cast<float>(inside[row + std::size_t(x)] ? -std::sqrt(squared) : std::sqrt(squared));
					if (nearestFace)
						nearestFace[row + std::size_t(x)] = triangles.face(hint);
				}
			}
		}
}

// The signed distance to the mesh at every voxel of the grid, written into `target` (one float
// per voxel); false when the mesh cannot be rasterised.
//
// Voxels within `bandVoxels` of the surface hold their exact distance to the triangles, signed by
// the rasterisation (exactNearSurface). Farther ones hold the transforms' values:
// voxel centres are classified inside or outside by rasterising. An outside voxel lies about
// its distance to the nearest inside voxel centre, less an offset, from the surface, and an
// inside voxel likewise measured to the nearest outside voxel centre. The offset is half a voxel
// for a surface along a grid axis and less for an oblique one; 0.3 voxel keeps both the largest
// error and the bias of a curved surface small (within 0.7 and about 0.1 voxel on a sphere). The
// outside is measured against the object's voxels on the whole grid, the inside against the
// complement on the object's box grown by one voxel, which holds every inside voxel's nearest
// outside voxel.
bool signedDistance(const Mesh& mesh, const ImageDescriptorWorld& grid, double bandVoxels, float* target, int* nearestFace = nullptr)
{
	const int size[3] = {grid.width, grid.height, std::max(grid.slices, 1)};
	const std::size_t n = static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]);
	const auto index = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * size[1] + y) * size[0] + x; };

	// Only voxels in the mesh's box can be inside it: rasterised there, the rest of the grid 0.
	const Processing::VoxelBox around = Processing::voxelsAroundMesh(mesh, grid);
	std::vector<std::uint8_t> aroundMask(static_cast<std::size_t>(around.size.prod()));
	if (!Processing::rasteriseMesh(mesh, grid, around, aroundMask.data()))
		return false;
	const Processing::VoxelBox object = occupied(aroundMask.data(), around);
	if (object.size.x() == 0)
	{
		// Nothing inside at any voxel centre: every voxel is outside, and without an object voxel
		// there is nothing to measure against on the grid.
		const float far = static_cast<float>(grid.extent().norm());
		std::fill(target, target + n, far);
		return true;
	}
	// Large: in the image memory, whose first touch is cheap.
	std::vector<std::uint8_t, ImageMemory::Allocator<std::uint8_t>> inside(n, 0);
	for (int z = 0; z < around.size.z(); ++z)
		for (int y = 0; y < around.size.y(); ++y)
			std::copy_n(aroundMask.data() + (static_cast<std::size_t>(z) * around.size.y() + y) * around.size.x(), around.size.x(),
						inside.data() + index(around.first.x(), around.first.y() + y, around.first.z() + z));

	const float offset = static_cast<float>(0.3 * grid.spacing.minCoeff());
	// The object's own voxels get 0 here and their depth below.
	Processing::distanceToObject(inside.data(), size, grid.spacing, 1, target);
	const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
	for (std::int64_t i = 0; i < count; ++i)
		if (!inside[i])
			target[i] -= offset;

	const Eigen::Vector3i from = object.first - Eigen::Vector3i::Ones();
	const Eigen::Vector3i box = object.size + Eigen::Vector3i::Constant(2);
	std::vector<std::uint8_t> outside(static_cast<std::size_t>(box.prod()));
	const auto at = [&](int x, int y, int z) -> std::uint8_t {
		if (x < 0 || y < 0 || z < 0 || x >= size[0] || y >= size[1] || z >= size[2])
			return 1;
		return inside[index(x, y, z)] ? 0 : 1;
	};
	for (int z = 0; z < box.z(); ++z)
		for (int y = 0; y < box.y(); ++y)
			for (int x = 0; x < box.x(); ++x)
				outside[(static_cast<std::size_t>(z) * box.y() + y) * box.x() + x] = at(from.x() + x, from.y() + y, from.z() + z);
	const int boxSize[3] = {box.x(), box.y(), box.z()};
	std::vector<float> depth(outside.size());
	Processing::distanceToObject(outside.data(), boxSize, grid.spacing, 1, depth.data());
	for (int z = 1; z <= object.size.z(); ++z)
		for (int y = 1; y <= object.size.y(); ++y)
			for (int x = 1; x <= object.size.x(); ++x)
			{
				const std::size_t i = index(from.x() + x, from.y() + y, from.z() + z);
				if (inside[i])
					target[i] = offset - depth[(static_cast<std::size_t>(z) * box.y() + y) * box.x() + x];
			}
	exactNearSurface(mesh, grid, inside.data(), bandVoxels, target, nearestFace);
	return true;
}

}

bool DistanceVolumeAlgorithm::computeDistance(const Mesh& mesh, SharedImage& distance) const
{
	std::vector<int> unused;
	return computeDistance(mesh, distance, unused, false);
}

bool DistanceVolumeAlgorithm::computeDistance(const Mesh& mesh, SharedImage& distance, std::vector<int>& nearestFace) const
{
	return computeDistance(mesh, distance, nearestFace, true);
}

bool DistanceVolumeAlgorithm::computeDistance(const Mesh& mesh, SharedImage& distance, std::vector<int>& nearestFace, bool withFaces) const
{
	const ImageDescriptor& d = distance.descriptor();
	if (mesh.numberOfFaces() == 0 || d.pixelType != PixelFloat || d.channels != 1 || !distance.sharedMem())
		return false;
	auto memory = distance.sharedMem();
	float* target = static_cast<TypedImage<float>*>(memory.get())->pointer();
	try
	{
		if (withFaces)
			nearestFace.assign(static_cast<std::size_t>(d.numberOfPixels()), -1);
		if (!signedDistance(mesh, distance.descriptorWorld(), exactBandVoxels, target, withFaces ? nearestFace.data() : nullptr))
			return false;
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kDistanceVolumeAlgorithmCategory, "Not enough memory for the distance volume");
		return false;
	}
	if (!p_signed.value())
		for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
			target[i] = std::abs(target[i]);
	distance.setDirtyMem();
	return true;
}

int DistanceVolumeAlgorithm::computeDistanceVolumeGPU(const Mesh& mesh, SharedImage& work, SharedImage& distance, bool isSigned,
														 bool inMillimetres, float exactBand) const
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
		if (!signedDistance(mesh, distance.descriptorWorld(), std::isfinite(exactBand) ? std::max<double>(exactBand, exactBandVoxels) : exactBandVoxels, target))
			return 1;
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kDistanceVolumeAlgorithmCategory, "Not enough memory for the distance volume");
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
		Log::error(kDistanceVolumeAlgorithmCategory, "No mesh with faces to measure the distance to");
		return;
	}
	const float resolution = p_resolution.value();
	const ImageDescriptorWorld grid = Processing::gridAroundMesh(*m_mesh, resolution, margin, kMaxDistanceVolumeVoxels);
	if (grid.width <= 0)
	{
		// The number as given, and why: a resolution that is no voxel edge, or one that makes too
		// many voxels.
		char given[32];
		std::snprintf(given, sizeof(given), "%g", static_cast<double>(resolution));
		const Geometry::AlignedBox box = m_mesh->bounds();
		char extent[32];
		std::snprintf(extent, sizeof(extent), "%g", box.isValid() ? box.extent().maxCoeff() : 0.0);
		Log::error(kDistanceVolumeAlgorithmCategory, std::isfinite(resolution) && resolution > 0.0f
								 ? std::string("No grid of resolution ") + given + " fits the mesh: a mesh " + extent + " across takes more than the largest of " +
									   std::to_string(kMaxDistanceVolumeVoxels) + " voxels on that grid"
								 : std::string("No grid of resolution ") + given + " fits the mesh: the resolution, the voxels' edge, must be a finite positive number");
		return;
	}
	ImageDescriptor descriptor(PixelFloat, grid.dimensions(), 1);
	descriptor.setSpacing(grid.spacing, true);
	auto memory = MemImage::create(descriptor);
	if (!memory)
	{
		Log::error(kDistanceVolumeAlgorithmCategory, "The distance volume could not be allocated");
		return;
	}
	auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(memory)));
	image->setMatrixToWorld(grid.matrixToWorld());
	if (!computeDistance(*m_mesh, *image))
	{
		Log::error(kDistanceVolumeAlgorithmCategory, "The distance to the mesh could not be computed");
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
