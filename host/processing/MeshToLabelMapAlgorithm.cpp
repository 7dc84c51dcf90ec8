/*
 * Settles on a list of grids, one per reference image or a single one built around the mesh, and
 * fills each with a label image through rasterise. compute checks the whole list before it
 * allocates the first image. The finished set reaches m_output after the last grid has succeeded,
 * so a failure halfway leaves no partial output.
 */
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/MeshRasterisation.h"

namespace Talvenor {

namespace {

const char* const kMeshToLabelMapAlgorithmCategory = "Processing.MeshToLabelMap";
// Larger grids than this are refused rather than allocated: 2048³ voxels.
constexpr std::int64_t kMaxLabelMapVoxels = std::int64_t(1) << 33;

// Returns null when the image memory cannot be created or the mesh cannot be rasterised; compute
// turns either into an error.
std::shared_ptr<SharedImage> rasterise(const Mesh& mesh, const ImageDescriptorWorld& grid, bool crop)
{
	ImageDescriptor descriptor(PixelUByte, grid.dimensions(), 1);
	descriptor.setSpacing(grid.spacing, grid.isMetric);
	const ImageDescriptorWorld whole(descriptor, grid.matrixToWorld());
	const Processing::VoxelBox box =
		crop ? Processing::voxelsAroundMesh(mesh, whole) : Processing::VoxelBox{Eigen::Vector3i::Zero(), whole.dimensions()};
	// Memory is taken for the box alone, while rasteriseMesh still gets the whole grid, so the
	// voxels keep the values they have there.
	descriptor.setDimensions(box.size);
	auto memory = MemImage::create(descriptor);
	if (!memory)
		return nullptr;
	// The cast relies on the descriptor having been made with PixelUByte.
	auto* typed = static_cast<TypedImage<unsigned char>*>(memory.get());
	if (!Processing::rasteriseMesh(mesh, whole, box, typed->pointer()))
		return nullptr;
	auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(memory)));
	if (!crop)
	{
		image->setMatrixToWorld(grid.matrixToWorld());
		return image;
	}
	// The box's pixel i is the grid's pixel first + i.
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift.topRightCorner<3, 1>() = box.first.cast<double>();
	// Read from right to left: image coordinates of the cropped image become its pixel indices,
	// then grid indices, then world positions. With box.first = (10, 0, 4), cropped pixel (0, 0,
	// 0) lands where grid pixel (10, 0, 4) lies. The descriptor must already have the box's size
	// here.
	image->setMatrixToWorld(whole.pixelToWorldMatrix() * shift * descriptor.imageToPixelMatrix());
	return image;
}

}

MeshToLabelMapAlgorithm::MeshToLabelMapAlgorithm(const Mesh* mesh, const SharedImageSet* reference)
	: m_mesh(mesh)
	, m_reference(reference)
{
}

MeshToLabelMapAlgorithm::~MeshToLabelMapAlgorithm() = default;

void MeshToLabelMapAlgorithm::compute()
{
	m_output.reset();
	// Error stands until the last line of compute, so the early returns need not set it.
	setStatus(Error);
	if (!m_mesh || m_mesh->numberOfFaces() == 0)
	{
		Log::error(kMeshToLabelMapAlgorithmCategory, "No mesh with faces to rasterise");
		return;
	}
	std::vector<ImageDescriptorWorld> grids;
	if (m_reference)
	{
		if (m_reference->empty())
		{
			Log::error(kMeshToLabelMapAlgorithmCategory, "The reference image set is empty");
			return;
		}
		for (const auto& image : m_reference->images())
		{
			if (!image || !image->descriptor().isValid())
			{
				Log::error(kMeshToLabelMapAlgorithmCategory, "A reference image has no valid grid");
				return;
			}
			// gridAroundMesh gets the same limit for the grid it builds; reference grids have to
			// be checked here.
			if (image->descriptor().numberOfPixels() > kMaxLabelMapVoxels)
			{
				Log::error(kMeshToLabelMapAlgorithmCategory, "A reference image is too large to rasterise on");
				return;
			}
			grids.push_back(image->descriptorWorld());
		}
	}
	else
	{
		ImageDescriptorWorld grid = Processing::gridAroundMesh(*m_mesh, p_spacing.value(), 1, kMaxLabelMapVoxels);
		if (grid.width <= 0)
		{
			Log::error(kMeshToLabelMapAlgorithmCategory, "No grid of spacing " + std::to_string(p_spacing.value()) + " fits the mesh");
			return;
		}
		grids.push_back(grid);
	}

	auto output = std::make_unique<SharedImageSet>();
	output->setModality(Data::LabelMap);
	for (const ImageDescriptorWorld& grid : grids)
	{
		// Without a reference, cropping is left off: that grid already is the mesh's box plus one
		// voxel.
		auto image = rasterise(*m_mesh, grid, m_reference && p_cropToMesh.value());
		if (!image)
		{
			Log::error(kMeshToLabelMapAlgorithmCategory, "The mesh could not be rasterised");
			return;
		}
		output->add(std::move(image));
	}
	output->setName(m_mesh->name());
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList MeshToLabelMapAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
