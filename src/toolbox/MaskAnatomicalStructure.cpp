#include "toolbox/MaskAnatomicalStructure.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/BoundingGrids.h"
#include "toolbox/ImageFormulas.h"
#include "toolbox/MeshSmoothing.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace Talvenor::AnatomicalStructureProcessing {

namespace {

// The host's parameter editor that offers the "values" as choices.
constexpr int choiceEditor = 9;
// The voxel edge in millimetres of the grid on which a structure grown or shrunk is masked.
constexpr double kMaskSpacing = 1.0;
// The most voxels that the algorithm lets a threshold grow the grid to, as many as the distance
// volume that re-meshes a mesh takes: a grid of the largest size along every axis would be 8.6e9
// voxels, whose distances would take tens of gigabytes.
constexpr double kMaxMaskVoxels = static_cast<double>(AnatomyPluginUtils::kMaxSmoothingVoxels);

// The label map of the structure's first mesh, on a grid the rasteriser picks.
std::unique_ptr<SharedImageSet> rasterisedMask(const AnatomicalStructure& structure)
{
	for (const auto& [key, entry] : structure.meshes())
	{
		if (!entry.isValid() || !entry.value())
			continue;
		MeshToLabelMapAlgorithm rasteriser(entry.value().get(), nullptr);
		rasteriser.compute();
		OwningDataList output = rasteriser.takeOutput();
		return output.extractFirst<SharedImageSet>(0);
	}
	return nullptr;
}

// The sides of the box of the structure's meshes; zero without meshes.
Eigen::Vector3d meshExtent(const AnatomicalStructure& structure)
{
	const Geometry::AlignedBox box = structure.bounds(Eigen::Matrix4d::Identity(), {AnatomyPlugin::ContentType::Meshes});
	return box.isValid() ? box.extent() : Eigen::Vector3d::Zero();
}

// Whether a positive threshold widens the grid around the meshes past its largest size along an
// axis, and, with `voxelCap`, past kMaxMaskVoxels in all.
bool growsPastTheGrid(double threshold, const Eigen::Vector3d& extent, bool voxelCap)
{
	if (!(threshold > 0.0))
		return false;
	double voxels = 1.0;
	for (int axis = 0; axis < 3; ++axis)
	{
		const double side = extent[axis] + 2.0 * threshold;
		if (!(side <= AnatomyPluginUtils::maxGridSize * kMaskSpacing))
			return true;
		voxels *= std::max(1.0, std::ceil(side / kMaskSpacing));
	}
	return voxelCap && voxels > kMaxMaskVoxels;
}

// The largest threshold in whole millimetres that does not grow the grid past its size (see
// growsPastTheGrid); 0 when none does.
double largestThreshold(const Eigen::Vector3d& extent, bool voxelCap)
{
	double fits = 0.0;
	double past = AnatomyPluginUtils::maxGridSize * kMaskSpacing;
	while (past - fits > 1.0)
	{
		const double middle = std::floor((fits + past) / 2.0);
		(growsPastTheGrid(middle, extent, voxelCap) ? past : fits) = middle;
	}
	return fits;
}

// The signed distance to the meshes turned into a 0/1 mask in place; null without meshes, and
// when a step fails.
std::unique_ptr<SharedImageSet> distanceMask(const AnatomicalStructure& structure, double threshold, bool& failed)
{
	const auto grid = AnatomyPluginUtils::boundingImageDescriptorWorld(structure, kMaskSpacing, std::max(0.0, threshold), std::nullopt,
		{AnatomyPlugin::ContentType::Meshes});
	if (!grid)
		return nullptr;
	std::shared_ptr<SharedImage> distances = AnatomyPluginUtils::distanceImage(structure, *grid);
	if (!distances || !AnatomyPluginUtils::maskAtMost(*distances, threshold))
	{
		failed = true;
		return nullptr;
	}
	return std::make_unique<SharedImageSet>(std::move(distances));
}

}

MaskAnatomicalStructure::MaskAnatomicalStructure(SharedImageSet& images, const AnatomicalStructureCollection& collection)
	: m_images(&images)
	, m_collection(&collection)
{
	std::string values;
	for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
	{
		if (i > 0)
			values += ",";
		if (const AnatomicalStructure* structure = collection.anatomicalStructure(i))
			values += structure->identifier();
	}
	p_identifier.setAttribute("values", values);
	p_identifier.setType(choiceEditor);
	p_threshold.setAttribute("suffix", "mm");
	p_threshold.setAttribute("limit", fmt::format("a positive threshold keeps the grid of {} mm voxels around the structure, grown by it on every side, "
												  "within {:.0f} voxels, and {} along an axis",
										  kMaskSpacing, kMaxMaskVoxels, AnatomyPluginUtils::maxGridSize));
	if (collection.numAnatomicalStructures() > 0 && collection.anatomicalStructure(0))
		p_identifier.setValue(collection.anatomicalStructure(0)->identifier());
	images.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_images = nullptr; });
	collection.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_collection = nullptr; });
}

MaskAnatomicalStructure::~MaskAnatomicalStructure() = default;

bool MaskAnatomicalStructure::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2)
		return false;
	auto* images = dynamic_cast<SharedImageSet*>(data.getImage(0, 0));
	const AnatomicalStructureCollection* collection = nullptr;
	for (Data* item : data)
		if (!collection)
			collection = dynamic_cast<const AnatomicalStructureCollection*>(item);
	if (!collection || !images)
		return false;
	if (out)
		*out = new MaskAnatomicalStructure(*images, *collection);
	return true;
}

void MaskAnatomicalStructure::compute()
{
	setStatus(Error);
	if (!m_images || !m_collection)
	{
		Log::error("", "The images or the collection to mask by were deleted");
		return;
	}
	const AnatomicalStructure* structure = m_collection->anatomicalStructureByIdentifier(p_identifier.value());
	if (!structure)
	{
		// Said with what was asked for and what there is to choose from.
		std::string there;
		for (int i = 0; i < m_collection->numAnatomicalStructures(); ++i)
			if (const AnatomicalStructure* candidate = m_collection->anatomicalStructure(i))
				there += (there.empty() ? "'" : ", '") + candidate->identifier() + "'";
		const std::string& asked = p_identifier.value();
		Log::error("", "Could not find anatomical structure with given identifier" +
			(asked.empty() ? std::string(": none was given (parameter identifier)") : ": '" + asked + "'") + "; " +
			(there.empty() ? "the collection holds no structures" : "the collection's structures: " + there));
		return;
	}
	// Before the work, which a threshold too large would only fail at its end.
	if (const std::string refusal = parameterRefusal(); !refusal.empty())
	{
		Log::error("", refusal);
		return;
	}
	if (structure->meshes().size() == 0)
		Log::error("", "Could not find mesh");
	else if (structure->meshes().size() > 1)
		Log::warning("", "Found more than one mesh, using first one");
	if (mask(*m_images, *structure, p_threshold.value()))
		setStatus(Success);
}

std::string MaskAnatomicalStructure::parameterRefusal() const
{
	const double threshold = p_threshold.value();
	const AnatomicalStructure* structure = m_collection ? m_collection->anatomicalStructureByIdentifier(p_identifier.value()) : nullptr;
	if (!structure || !std::isfinite(threshold))
		return {};
	const Eigen::Vector3d extent = meshExtent(*structure);
	if (!growsPastTheGrid(threshold, extent, true))
		return {};
	const double largest = largestThreshold(extent, true);
	return fmt::format("threshold={} grows '{}' ({:.4g} x {:.4g} x {:.4g} mm) past the grid of {} mm voxels that masks it: grown by the threshold on every side, "
					   "the grid would hold more than {:.0f} voxels, or {} along an axis; {}",
		threshold, structure->identifier(), extent.x(), extent.y(), extent.z(), kMaskSpacing, kMaxMaskVoxels, AnatomyPluginUtils::maxGridSize,
		largest > 0.0 ? fmt::format("threshold={} or less fits", largest) : std::string("no positive threshold fits, threshold=0 rasterises its mesh"));
}

const SharedImage* MaskAnatomicalStructure::mask(SharedImageSet& images, const AnatomicalStructure& structure, double threshold)
{
	if (!std::isfinite(threshold))
	{
		Log::error("", "The masking threshold must be finite");
		return nullptr;
	}
	// A positive threshold widens the grid around the meshes by itself on every side: one that
	// would take the grid past its largest size is refused by the number given.
	if (const Eigen::Vector3d extent = meshExtent(structure); growsPastTheGrid(threshold, extent, false))
	{
		Log::error("", fmt::format("The masking threshold of {} mm cannot be used: the grid of {} mm voxels around '{}' grown by it would be larger than the "
								   "largest of {} voxels along an axis; a threshold of at most {} mm fits",
						   threshold, kMaskSpacing, structure.identifier(), AnatomyPluginUtils::maxGridSize, largestThreshold(extent, false)));
		return nullptr;
	}
	std::unique_ptr<SharedImageSet> masks;
	try
	{
		bool failed = threshold == 0.0;
		masks = threshold == 0.0 ? rasterisedMask(structure) : distanceMask(structure, threshold, failed);
		if (!masks || masks->empty())
		{
			if (failed)
				Log::error("", "Failed to compute mask");
			return nullptr;
		}
		// Every copy is made before the first is attached: a failure attaches nothing.
		std::vector<std::shared_ptr<ExplicitIntensityMask>> attached;
		for (int i = 0; i < images.size(); ++i)
		{
			auto copy = masks->get(0)->clone();
			if (!copy->hasMem())
			{
				Log::error("", "Failed to compute mask");
				return nullptr;
			}
			attached.push_back(std::make_shared<ExplicitIntensityMask>(*images.get(0), std::move(copy)));
			attached.back()->setIntensityRange(0.5, 1.0);
		}
		for (int i = 0; i < images.size(); ++i)
			images.setMask(attached[static_cast<std::size_t>(i)], i);
		return attached.empty() ? nullptr : attached.back()->maskImage();
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Failed to compute mask: not enough memory");
		return nullptr;
	}
}

}
