/*
 * Marks the voxels inside a mesh, and works out which voxels or which grid a mesh needs.
 * Rasterising moves the vertices into the grid's index space and has VTK's stencil filter find the
 * inside runs of each row, which are written as 1 over a zeroed buffer. A box limits that work to
 * part of the grid; voxelsAroundMesh supplies one that fits the mesh. gridSizeAroundMesh and
 * gridAroundMesh go the other way and derive a world-aligned grid from the mesh's bounds.
 */
#include "host/processing/MeshRasterisation.h"

#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <vtkCellArray.h>
#include <vtkIdTypeArray.h>
#include <vtkImageStencilData.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataToImageStencil.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Talvenor::Processing {

namespace {

// The mesh's vertices in the grid's pixel index space, where the voxel centres are the integer
// points whatever the grid's rotation or spacing.
vtkSmartPointer<vtkPoints> indexSpacePoints(const Mesh& mesh, const ImageDescriptorWorld& grid)
{
	// Combining both steps takes each vertex from mesh coordinates through world to pixel index
	// with a single product.
	const Eigen::Matrix4d toIndex = grid.worldToPixelMatrix() * mesh.matrixToWorld();
	auto points = vtkSmartPointer<vtkPoints>::New();
	// vtkPoints holds floats by default; the rounding could push a vertex across a voxel centre
	// and change the result.
	points->SetDataTypeToDouble();
	points->SetNumberOfPoints(mesh.numberOfVertices());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
	{
		const Eigen::Vector3d p = (toIndex * mesh.vertices()[i].homogeneous()).head<3>();
		points->SetPoint(i, p.data());
	}
	return points;
}

}

// Covers the whole grid by passing a box that starts at 0 and has the grid's size.
bool rasteriseMesh(const Mesh& mesh, const ImageDescriptorWorld& grid, std::uint8_t* into)
{
	return rasteriseMesh(mesh, grid, VoxelBox{Eigen::Vector3i::Zero(), Eigen::Vector3i(grid.width, grid.height, std::max(grid.slices, 1))},
						 into);
}

// Gives the box of voxels that the mesh can touch, with one voxel to spare on each side. Without
// vertices, or with bounds that are not finite, it falls back to the whole grid, which costs time
// but misses nothing.
VoxelBox voxelsAroundMesh(const Mesh& mesh, const ImageDescriptorWorld& grid)
{
	const Eigen::Vector3i dims(grid.width, grid.height, std::max(grid.slices, 1));
	const VoxelBox whole{Eigen::Vector3i::Zero(), dims};
	if (mesh.numberOfVertices() == 0 || (dims.array() < 1).any())
		return whole;
	const Eigen::Matrix4d toIndex = grid.worldToPixelMatrix() * mesh.matrixToWorld();
	// The limits start inverted, so the first vertex sets both of them.
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector3d hi = -lo;
	for (const Eigen::Vector3d& v : mesh.vertices())
	{
		const Eigen::Vector3d p = (toIndex * v.homogeneous()).head<3>();
		lo = lo.cwiseMin(p);
		hi = hi.cwiseMax(p);
	}
	if (!lo.allFinite() || !hi.allFinite())
		return whole;
	VoxelBox box;
	for (int a = 0; a < 3; ++a)
	{
		// Clamped in doubles first: a mesh far away must not overflow the integers.
		const double first = std::clamp(std::floor(lo[a]) - 1.0, 0.0, dims[a] - 1.0);
		// On an axis of 100 voxels, a mesh from 10.3 to 20.6 gives 9 and 22, hence a size of 14. A
		// mesh lying wholly beyond the end, say from 150 to 160, has both limits clamped to 99 and
		// keeps a box of one voxel.
		const double last = std::clamp(std::ceil(hi[a]) + 1.0, 0.0, dims[a] - 1.0);
		box.first[a] = static_cast<int>(first);
		box.size[a] = std::max(1, static_cast<int>(last) - box.first[a] + 1);
	}
	return box;
}

bool rasteriseMesh(const Mesh& mesh, const ImageDescriptorWorld& grid, const VoxelBox& box, std::uint8_t* into)
{
	const Eigen::Vector3i dims(grid.width, grid.height, std::max(grid.slices, 1));
	// The box must lie entirely within the grid. A refusal here comes before the first write, so
	// the caller's buffer is left untouched.
	if (mesh.numberOfFaces() == 0 || !into || grid.numberOfPixels() <= 0 || (box.size.array() < 1).any() || (box.first.array() < 0).any() ||
		((box.first + box.size).array() > dims.array()).any())
		return false;
	const std::int64_t w = box.size.x(), h = box.size.y(), d = box.size.z();
	// The buffer covers only the box, not the grid, and the stencil loop writes only ones, so the
	// outside voxels get their value here.
	std::memset(into, 0, static_cast<std::size_t>(w * h * d));

	const auto& faces = mesh.faces();
	// VTK's cell layout needs one offset more than there are faces, the last marking the end: two
	// triangles have the offsets 0, 3, 6 and six connectivity entries.
	vtkNew<vtkIdTypeArray> offsets;
	vtkNew<vtkIdTypeArray> connectivity;
	offsets->SetNumberOfValues(static_cast<vtkIdType>(faces.size()) + 1);
	connectivity->SetNumberOfValues(static_cast<vtkIdType>(faces.size()) * 3);
	for (std::size_t f = 0; f < faces.size(); ++f)
	{
		offsets->SetValue(static_cast<vtkIdType>(f), static_cast<vtkIdType>(3 * f));
		for (int k = 0; k < 3; ++k)
			connectivity->SetValue(static_cast<vtkIdType>(3 * f + k), faces[f][k]);
	}
	offsets->SetValue(static_cast<vtkIdType>(faces.size()), static_cast<vtkIdType>(3 * faces.size()));
	vtkNew<vtkCellArray> polys;
	polys->SetData(offsets, connectivity);
	vtkNew<vtkPolyData> poly;
	poly->SetPoints(indexSpacePoints(mesh, grid));
	poly->SetPolys(polys);

	// The whole grid's index space, cut to the box: each voxel sees the same coordinates as on the
	// whole grid.
	const Eigen::Vector3i first = box.first, last = box.first + box.size - Eigen::Vector3i::Ones();
	vtkNew<vtkPolyDataToImageStencil> stencil;
	stencil->SetInputData(poly);
	stencil->SetOutputOrigin(0.0, 0.0, 0.0);
	stencil->SetOutputSpacing(1.0, 1.0, 1.0);
	stencil->SetOutputWholeExtent(first.x(), last.x(), first.y(), last.y(), first.z(), last.z());
	stencil->Update();
	vtkImageStencilData* data = stencil->GetOutput();
	if (!data)
		return false;
	for (int z = first.z(); z <= last.z(); ++z)
		for (int y = first.y(); y <= last.y(); ++y)
		{
			// Rows are addressed relative to the box: in a box starting at y = 9, grid row 10 is
			// buffer row 1.
			std::uint8_t* row = into + ((z - first.z()) * h + (y - first.y())) * w;
			int iter = 0, r1 = 0, r2 = 0;
			// Each call yields the next inside run of this row. Both ends of a run are inclusive,
			// hence the + 1, and `iter` must start at 0 for each row.
			while (data->GetNextExtent(r1, r2, first.x(), last.x(), y, z, iter))
				std::fill(row + (r1 - first.x()), row + (r2 - first.x() + 1), std::uint8_t(1));
		}
	return true;
}

// The counts are returned as doubles so that a caller can judge a huge grid before it is forced
// into integers. Zero on all axes means that no grid is possible.
Eigen::Vector3d gridSizeAroundMesh(const Mesh& mesh, double spacing, int margin)
{
	if (mesh.numberOfVertices() == 0 || !std::isfinite(spacing) || spacing <= 0.0)
		return Eigen::Vector3d::Zero();
	const Geometry::AlignedBox box = mesh.bounds();
	if (!box.isValid())
		return Eigen::Vector3d::Zero();
	const Eigen::Vector3d extent = box.extent();
	Eigen::Vector3d size;
	for (int a = 0; a < 3; ++a)
	{
		// A count that is not a number stays one, for the caller to refuse.
		const double count = std::ceil(extent[a] / spacing) + 2.0 * margin + 1.0;
		// An extent of 10 with spacing 3 and margin 2 gives 4 + 4 + 1 = 9: four steps need five
		// voxel centres, plus two voxels on each side. NaN fails the comparison and so passes
		// through.
		size[a] = count < 1.0 ? 1.0 : count;
	}
	return size;
}

ImageDescriptorWorld gridAroundMesh(const Mesh& mesh, double spacing, int margin, std::int64_t maxVoxels)
{
	const Eigen::Vector3d size = gridSizeAroundMesh(mesh, spacing, margin);
	// A usable size is at least 1 on each axis, so zero can only be the refusal from
	// gridSizeAroundMesh.
	if (size.isZero())
		return {};
	Eigen::Vector3i dims;
	for (int a = 0; a < 3; ++a)
	{
		// Must come before the cast, as converting NaN or a value beyond the int range is
		// undefined.
		if (!std::isfinite(size[a]) || size[a] > 1e9)
			return {};
		dims[a] = static_cast<int>(size[a]);
	}
	if (static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2] > maxVoxels)
		return {};
	const Geometry::AlignedBox box = mesh.bounds();
	ImageDescriptor descriptor(PixelUByte, dims);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	// The translation is the box's centre because an image's pose refers to its centre, so the
	// rounding surplus and the margin spread evenly to both sides.
	toWorld.block<3, 1>(0, 3) = box.center();
	return ImageDescriptorWorld(descriptor, toWorld);
}

}
