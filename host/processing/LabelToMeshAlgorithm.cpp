/*
 * Turns the first image of a set into triangle meshes, either one per label or one at an
 * iso-value. compute picks computeLabels or computeIso; both run a VTK surface filter in pixel
 * index space and pass its result to toMesh, which converts it to image coordinates and settles
 * the winding. Meshes collect in m_output, which compute clears at the start and again on failure,
 * and takeOutput hands them over. The text conversion for label lists also lives here, built on
 * the one for whole numbers.
 */
#include "host/processing/LabelToMeshAlgorithm.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/geometry/Mesh.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <Eigen/Geometry>

#include <vtkCellArray.h>
#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkFloatArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmoothPolyDataFilter.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

namespace Talvenor {

std::string PropertyValueTraits<std::vector<unsigned char>>::toText(const std::vector<unsigned char>& value)
{
	// Widened to int so that the values are written as numbers, not as characters.
	std::vector<int> numbers(value.begin(), value.end());
	return PropertyValueTraits<std::vector<int>>::toText(numbers);
}

bool PropertyValueTraits<std::vector<unsigned char>>::fromText(const std::string& text, std::vector<unsigned char>& out)
{
	std::vector<int> numbers;
	if (!PropertyValueTraits<std::vector<int>>::fromText(text, numbers))
		return false;
	std::vector<unsigned char> values;
	for (int n : numbers)
	{
		// One number outside 0 to 255 rejects the whole text. Because the values gather in a local
		// list, `out` keeps its old content on failure.
		if (n < 0 || n > 255)
			return false;
		values.push_back(static_cast<unsigned char>(n));
	}
	out = std::move(values);
	return true;
}

namespace {

const char* const kLabelToMeshAlgorithmCategory = "Processing.LabelToMesh";

// The surface in pixel index space (offset by `origin`) as a mesh in image coordinates, wound
// so that its signed volume is positive.
std::unique_ptr<Mesh> toMesh(vtkPolyData* poly, const Eigen::Vector3d& origin, const SharedImage& image)
{
	// Null here means there is no surface; both callers then add no mesh and still succeed.
	if (!poly || poly->GetNumberOfPolys() == 0)
		return nullptr;
	const Eigen::Matrix4d toImage = image.descriptor().pixelToImageMatrix();
	std::vector<Eigen::Vector3d> vertices(static_cast<std::size_t>(poly->GetNumberOfPoints()));
	for (vtkIdType i = 0; i < poly->GetNumberOfPoints(); ++i)
	{
		Eigen::Vector3d p;
		poly->GetPoint(i, p.data());
		// The origin is added before the matrix is applied, since it is counted in voxels too. A
		// label starting at x = 10 has the block origin 9, so block index 1 becomes image index 10
		// again.
		vertices[static_cast<std::size_t>(i)] = (toImage * (p + origin).homogeneous()).head<3>();
	}
	std::vector<Eigen::Vector3i> faces;
	faces.reserve(static_cast<std::size_t>(poly->GetNumberOfPolys()));
	double volume = 0.0;
	vtkCellArray* polys = poly->GetPolys();
	vtkNew<vtkIdList> cell;
	for (polys->InitTraversal(); polys->GetNextCell(cell);)
	{
		// Mesh faces hold three indices, so other polygons are skipped, as are triangles that use
		// a vertex twice and have no area.
		if (cell->GetNumberOfIds() != 3)
			continue;
		const Eigen::Vector3i face(static_cast<int>(cell->GetId(0)), static_cast<int>(cell->GetId(1)), static_cast<int>(cell->GetId(2)));
		if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2])
			continue;
		// Each term is six times the signed volume of the tetrahedron between the face and the
		// coordinate origin. Only the sign of the sum is used, so the factor is left out. Summing
		// in image coordinates also catches a pixel-to-image matrix that mirrors the surface.
		volume += vertices[face[0]].dot(vertices[face[1]].cross(vertices[face[2]]));
		faces.push_back(face);
	}
	if (faces.empty())
		return nullptr;
	// Swapping two corners reverses a face. All faces are turned together, so neighbours stay
	// consistent with each other.
	if (volume < 0.0)
		for (auto& face : faces)
			std::swap(face[1], face[2]);
	auto mesh = std::make_unique<Mesh>();
	if (!mesh->setGeometry(std::move(vertices), std::move(faces)))
		return nullptr;
	// The vertices stay in image coordinates; the image's pose travels as the mesh's matrix
	// instead of being applied to them.
	mesh->setMatrixToWorld(image.matrixToWorld());
	return mesh;
}

}

LabelToMeshAlgorithm::LabelToMeshAlgorithm(const SharedImageSet* image, const SharedImageSet* /*mask*/)
	: m_image(image)
{
}

LabelToMeshAlgorithm::~LabelToMeshAlgorithm() = default;

void LabelToMeshAlgorithm::compute()
{
	m_output.clear();
	if (!m_image || m_image->empty() || !m_image->get(0) || !m_image->get(0)->sharedMem())
	{
		Log::error(kLabelToMeshAlgorithmCategory, "No image to extract meshes from");
		setStatus(Error);
		return;
	}
	const bool done = p_labelMode.value() ? computeLabels() : computeIso();
	if (!done)
	{
		// Labels meshed before a cancellation are dropped, so a stopped run hands out nothing.
		m_output.clear();
		if (status() == Success)
			setStatus(Error);
		return;
	}
	if (p_computeNormals.value())
		for (auto& mesh : m_output)
			mesh->computeVertexNormals();
	setStatus(Success);
}

// Finds the bounding box of each of the 256 possible values in one pass over the image, then cuts
// out, meshes and names the requested labels one after another. The cost per label thus depends on
// the size of its box, not on the size of the image.
bool LabelToMeshAlgorithm::computeLabels()
{
	const SharedImage& image = *m_image->get(0);
	const ImageDescriptor& d = image.descriptor();
	if (d.pixelType != PixelUByte || d.channels != 1)
	{
		Log::error(kLabelToMeshAlgorithmCategory, "A label map must hold one unsigned 8-bit channel");
		return false;
	}
	const auto memory = image.sharedMem();
	// The cast relies on the pixel type check above, and the row arithmetic below on there being a
	// single channel. `memory` keeps the voxels alive while the raw pointer is in use.
	const unsigned char* voxels = static_cast<const TypedImage<unsigned char>*>(memory.get())->pointer();
	const int w = d.width, h = d.height, s = std::max(d.slices, 1);

	// The box of every value, so that each label is meshed on its own small block.
	std::array<Eigen::Vector3i, 256> lo, hi;
	// These start values form an empty box that the first voxel replaces on both sides. A value
	// that never occurs keeps -1 as its upper corner, which the label loop tests for.
	lo.fill(Eigen::Vector3i::Constant(std::numeric_limits<int>::max()));
	hi.fill(Eigen::Vector3i::Constant(-1));
	for (int z = 0; z < s; ++z)
		for (int y = 0; y < h; ++y)
		{
			const unsigned char* row = voxels + (static_cast<std::int64_t>(z) * h + y) * w;
			for (int x = 0; x < w; ++x)
			{
				const unsigned char v = row[x];
				Eigen::Vector3i& l = lo[v];
				Eigen::Vector3i& u = hi[v];
				l = l.cwiseMin(Eigen::Vector3i(x, y, z));
				u = u.cwiseMax(Eigen::Vector3i(x, y, z));
			}
		}

	const LabelDataComponent* table = m_image->components().get<LabelDataComponent>();
	// Repeated labels are dropped and the first occurrence sets the order: 5, 3, 5 gives one mesh
	// for 5, then one for 3.
	std::vector<unsigned char> labels;
	for (unsigned char v : p_labels.value())
		if (std::find(labels.begin(), labels.end(), v) == labels.end())
			labels.push_back(v);

	Progress::Task task(progress(), static_cast<int>(labels.size()), "Extracting label meshes");
	for (unsigned char v : labels)
	{
		if (task.wasCanceled())
		{
			Log::error(kLabelToMeshAlgorithmCategory, "Extracting label meshes was cancelled");
			setStatus(Canceled);
			return false;
		}
		// The step is counted before the test for absent labels, so that the progress reaches its
		// total even when some labels have no voxels.
		task.incrementStep();
		if (hi[v].x() < 0)
			continue;
		// One voxel of background around the label's box closes the surface.
		const Eigen::Vector3i from = lo[v].array() - 1;
		// For a label spanning 4 to 6, `from` is 3 and the size is 5, covering 3 to 7. A single
		// voxel gives a size of 3.
		const Eigen::Vector3i size = (hi[v] - lo[v]).array() + 3;
		vtkNew<vtkImageData> block;
		block->SetDimensions(size.x(), size.y(), size.z());
		block->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
		auto* out = static_cast<unsigned char*>(block->GetScalarPointer());
		// AllocateScalars leaves the memory uninitialised, and the loop below writes only the
		// label's box, so the border layer gets its background here.
		std::fill(out, out + static_cast<std::int64_t>(size.x()) * size.y() * size.z(), 0);
		for (int z = lo[v].z(); z <= hi[v].z(); ++z)
			for (int y = lo[v].y(); y <= hi[v].y(); ++y)
			{
				const unsigned char* row = voxels + (static_cast<std::int64_t>(z) * h + y) * w;
				// Subtracting from.x lets the same x index both rows: with from.x = 3, image
				// column 4 lands in block column 1.
				unsigned char* target = out + ((static_cast<std::int64_t>(z - from.z()) * size.y() + (y - from.y())) * size.x()) - from.x();
				for (int x = lo[v].x(); x <= hi[v].x(); ++x)
					target[x] = row[x] == v ? 1 : 0;
			}
		// The discrete variant puts vertices halfway between label and background: a lone voxel at
		// index 10 is bounded at 9.5 and 10.5. Normals, gradients and scalars are switched off
		// because toMesh reads only points and polygons.
		vtkNew<vtkDiscreteFlyingEdges3D> surface;
		surface->SetInputData(block);
		surface->SetValue(0, 1.0);
		surface->ComputeNormalsOff();
		surface->ComputeGradientsOff();
		surface->ComputeScalarsOff();
		surface->Update();
		auto mesh = toMesh(surface->GetOutput(), from.cast<double>(), image);
		if (!mesh)
			continue;
		// The set may have no label table and the table no entry for this value; both cases fall
		// back to the numbered name.
		const LabelDataComponent::LabelConfig* config = table ? table->labelConfig(v) : nullptr;
		mesh->setName(config && !config->name.empty() ? config->name : "Label" + std::to_string(v));
		m_output.push_back(std::move(mesh));
	}
	return true;
}

// Copies the mapped values of the first channel into a float volume, extracts the crossing
// surface, smooths it if asked and converts it. Unlike label mode it adds no border, so a surface
// that runs into the image's edge stays open there.
bool LabelToMeshAlgorithm::computeIso()
{
	const float iso = p_isoValue.value();
	if (!std::isfinite(iso))
	{
		Log::error(kLabelToMeshAlgorithmCategory, "The iso-value must be finite");
		return false;
	}
	const SharedImage& image = *m_image->get(0);
	const auto memory = image.sharedMem();
	const ImageDescriptor& d = memory->descriptor();
	const int w = d.width, h = d.height, s = std::max(d.slices, 1);

	Progress::Task task(progress(), 1, "Extracting the iso-surface");
	// Origin 0 and spacing 1 are VTK's defaults, so the surface comes out in pixel index space and
	// toMesh needs no offset.
	vtkNew<vtkImageData> volume;
	volume->SetDimensions(w, h, s);
	vtkNew<vtkFloatArray> values;
	values->SetNumberOfValues(d.numberOfPixels());
	// Stepping by the channel count picks the first channel. The mapping is applied here so that
	// the iso-value is compared with real values, not stored ones.
	for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
		values->SetValue(i, static_cast<float>(d.storedToValue(memory->element(i * d.channels))));
	volume->GetPointData()->SetScalars(values);

	vtkNew<vtkFlyingEdges3D> surface;
	surface->SetInputData(volume);
	surface->SetValue(0, iso);
	surface->ComputeNormalsOff();
	surface->ComputeGradientsOff();
	surface->ComputeScalarsOff();
	surface->Update();
	vtkPolyData* result = surface->GetOutput();

	// n passes are the windowed-sinc low-pass filter of degree n. From degree two on, the filter is
	// tuned to pass the low frequencies unchanged, so that the surface keeps its place and size; of
	// degree one it cannot be (its gain at frequency zero is c0 + c1, about 0.21 at this pass
	// band), and it would pull every vertex five times closer to the centre. One pass is that
	// filter brought to gain one: (c0 x + c1 x1) / (c0 + c1), with x1 = x + (mean of the
	// neighbours - x) / 2, which is one Laplacian step of relaxation c1 / (2 (c0 + c1)).
	constexpr double passBand = 0.1;
	// Both filters are declared outside the branches because `result` may point to an output they
	// own, which must live until toMesh has read it.
	vtkNew<vtkWindowedSincPolyDataFilter> smoother;
	vtkNew<vtkSmoothPolyDataFilter> onePass;
	// An empty surface skips both smoothers. A smoothing count of 0 or less matches neither branch
	// and leaves the surface as extracted.
	if (p_smoothing.value() > 1 && result->GetNumberOfPolys() > 0)
	{
		smoother->SetInputData(result);
		smoother->SetNumberOfIterations(p_smoothing.value());
		smoother->SetPassBand(passBand);
		smoother->NormalizeCoordinatesOn();
		smoother->BoundarySmoothingOff();
		smoother->FeatureEdgeSmoothingOff();
		smoother->NonManifoldSmoothingOn();
		smoother->Update();
		result = smoother->GetOutput();
	}
	else if (p_smoothing.value() == 1 && result->GetNumberOfPolys() > 0)
	{
		// The Hamming-windowed coefficients of degree one: weights 1 and 0.54.
		const double theta = std::acos(1.0 - 0.5 * passBand);
		// With a pass band of 0.1, theta is about 0.318, c0 about 0.101 and c1 about 0.107, which
		// makes the relaxation factor below about 0.26.
		const double c0 = theta / std::numbers::pi;
		const double c1 = 2.0 * 0.54 * std::sin(theta) / std::numbers::pi;
		onePass->SetInputData(result);
		onePass->SetNumberOfIterations(1);
		onePass->SetRelaxationFactor(c1 / (2.0 * (c0 + c1)));
		onePass->SetConvergence(0.0);
		onePass->BoundarySmoothingOff();
		onePass->FeatureEdgeSmoothingOff();
		onePass->Update();
		result = onePass->GetOutput();
	}
	// Cancellation is looked at once, after the filters have run, so a request made during
	// extraction takes effect only here.
	if (task.wasCanceled())
	{
		Log::error(kLabelToMeshAlgorithmCategory, "Extracting the iso-surface was cancelled");
		setStatus(Canceled);
		return false;
	}
	task.incrementStep();
	// An iso-value that the image never crosses gives no mesh, yet the run counts as successful.
	if (auto mesh = toMesh(result, Eigen::Vector3d::Zero(), image))
	{
		mesh->setName(m_image->name());
		m_output.push_back(std::move(mesh));
	}
	return true;
}

OwningDataList LabelToMeshAlgorithm::takeOutput()
{
	OwningDataList list;
	for (auto& mesh : m_output)
		list.add(std::move(mesh));
	// The list still holds the emptied pointers after the moves; clearing it makes a second call
	// return an empty list.
	m_output.clear();
	return list;
}

}
