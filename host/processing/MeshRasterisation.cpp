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

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Talvenor::Processing {

bool rasteriseMesh(const Mesh& mesh, const ImageDescriptorWorld& grid, std::uint8_t* into)
{
	if (mesh.numberOfFaces() == 0 || !into || grid.numberOfPixels() <= 0)
		return false;
	std::memset(into, 0, static_cast<std::size_t>(grid.numberOfPixels()));

	// In pixel index space the voxel centres are the integer points, whatever the grid's
	// rotation or spacing.
	const Eigen::Matrix4d toIndex = grid.worldToPixelMatrix() * mesh.matrixToWorld();
	vtkNew<vtkPoints> points;
	points->SetDataTypeToDouble();
	points->SetNumberOfPoints(mesh.numberOfVertices());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
	{
		const Eigen::Vector3d p = (toIndex * mesh.vertices()[i].homogeneous()).head<3>();
		points->SetPoint(i, p.data());
	}
	const auto& faces = mesh.faces();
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
	poly->SetPoints(points);
	poly->SetPolys(polys);

	const int w = grid.width, h = grid.height, d = std::max(grid.slices, 1);
	vtkNew<vtkPolyDataToImageStencil> stencil;
	stencil->SetInputData(poly);
	stencil->SetOutputOrigin(0.0, 0.0, 0.0);
	stencil->SetOutputSpacing(1.0, 1.0, 1.0);
	stencil->SetOutputWholeExtent(0, w - 1, 0, h - 1, 0, d - 1);
	stencil->Update();
	vtkImageStencilData* data = stencil->GetOutput();
	if (!data)
		return false;
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
		{
			std::uint8_t* row = into + (static_cast<std::int64_t>(z) * h + y) * w;
			int iter = 0, r1 = 0, r2 = 0;
			while (data->GetNextExtent(r1, r2, 0, w - 1, y, z, iter))
				std::fill(row + r1, row + r2 + 1, std::uint8_t(1));
		}
	return true;
}

ImageDescriptorWorld gridAroundMesh(const Mesh& mesh, double spacing, int margin, std::int64_t maxVoxels)
{
	if (mesh.numberOfVertices() == 0 || !std::isfinite(spacing) || spacing <= 0.0)
		return {};
	const Geometry::AlignedBox box = mesh.bounds();
	if (!box.isValid())
		return {};
	const Eigen::Vector3d extent = box.extent();
	Eigen::Vector3i dims;
	for (int a = 0; a < 3; ++a)
	{
		const double count = std::ceil(extent[a] / spacing) + 2.0 * margin + 1.0;
		if (!std::isfinite(count) || count > 1e9)
			return {};
		dims[a] = std::max(1, static_cast<int>(count));
	}
	if (static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2] > maxVoxels)
		return {};
	ImageDescriptor descriptor(PixelUByte, dims);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.block<3, 1>(0, 3) = box.center();
	return ImageDescriptorWorld(descriptor, toWorld);
}

}
