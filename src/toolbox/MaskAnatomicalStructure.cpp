#include "toolbox/MaskAnatomicalStructure.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/BoundingGrids.h"
#include "toolbox/ImageFormulas.h"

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
	if (structure->meshes().size() == 0)
		Log::error("", "Could not find mesh");
	else if (structure->meshes().size() > 1)
		Log::warning("", "Found more than one mesh, using first one");
	if (mask(*m_images, *structure, p_threshold.value()))
		setStatus(Success);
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
	if (threshold > 0.0)
	{
		const Geometry::AlignedBox box = structure.bounds(Eigen::Matrix4d::Identity(), {AnatomyPlugin::ContentType::Meshes});
		const double extent = box.isValid() ? box.extent().maxCoeff() : 0.0;
		if (!(extent + 2.0 * threshold <= AnatomyPluginUtils::maxGridSize * kMaskSpacing))
		{
			Log::error("", fmt::format("The masking threshold of {} mm cannot be used: the grid of {} mm voxels around '{}' grown by it would be larger than the "
									   "largest of {} voxels along an axis; a threshold of at most {} mm fits",
							   threshold, kMaskSpacing, structure.identifier(), AnatomyPluginUtils::maxGridSize,
							   std::max(0.0, std::floor((AnatomyPluginUtils::maxGridSize * kMaskSpacing - extent) / 2.0))));
			return nullptr;
		}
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
