/*
 * Wraps common host operations in independent free functions that share no state. They report
 * failure through a null pointer or an empty result rather than a status, so callers have to test
 * what they get back. New data is handed over through owning types, except for getOrCreate, whose
 * structure belongs to the collection.
 */
#include "toolbox/SmallUtilities.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFile.h"
#include "host/ml/MachineLearningModel.h"
#include "host/processing/ImageProcessing.h"
#include "host/processing/LabelToMeshAlgorithm.h"
#include "host/processing/SplitChannelsAlgorithm.h"

namespace Talvenor::AnatomyPluginUtils {

AnatomicalStructure* getOrCreate(AnatomicalStructureCollection& collection, const std::string& identifier)
{
	if (AnatomicalStructure* existing = collection.anatomicalStructureByIdentifier(identifier))
		return existing;
	auto created = std::make_unique<GenericAnatomicalStructure>(identifier);
	// The plain pointer is taken before ownership moves into the collection, as the unique pointer
	// is empty afterwards. It is returned only if the collection accepted the structure.
	AnatomicalStructure* raw = created.get();
	return collection.addAnatomicalStructure(std::move(created)) ? raw : nullptr;
}

OwningDataList loadFromResource(std::string_view repository, std::string_view resource)
{
	const auto buffer = Resource::query(repository, resource);
	if (!buffer)
	{
		Log::error("", "Failed to retrieve the resource");
		return {};
	}
	std::vector<char> bytes(buffer->data(), buffer->data() + buffer->size());
	TalvenorFile file(bytes);
	auto loaded = file.load(-1);
	if (!loaded || loaded->count() == 0)
	{
		Log::error("", "Failed to load resource as TalvenorFile");
		return {};
	}
	return std::move(*loaded);
}

std::vector<std::unique_ptr<SharedImageSet>> splitChannels(SharedImageSet& images)
{
	SplitChannelsAlgorithm splitter(&images);
	splitter.compute();
	OwningDataList output = splitter.takeOutput();
	std::vector<std::unique_ptr<SharedImageSet>> result;
	// release() passes ownership straight to the new unique pointer. The static cast is unchecked
	// and relies on the extracted items being image sets.
	for (auto& item : output.extractAllImages(0, 0))
		result.emplace_back(static_cast<SharedImageSet*>(item.release()));
	return result;
}

std::unique_ptr<Mesh> labelToMesh(SharedImageSet& labelMap, double isoValue)
{
	// The deep copy is what keeps the caller's images unchanged, since the padded memory replaces
	// that of the clone below.
	auto clone = labelMap.clone(SharedImageSet::CloneDeep);
	if (!clone || clone->empty() || !clone->mem(-1))
		return nullptr;
	// One voxel is added at both ends of each axis, so 100 x 100 x 50 becomes 102 x 102 x 52.
	// Without the zero border, a label touching the image edge would leave a hole in the surface.
	auto padded = ImageProcessing::createPadded(*clone->mem(-1), ImageProcessing::PadZero, Eigen::Vector3i::Ones(), Eigen::Vector3i::Ones(), true);
	if (!padded)
		return nullptr;
	// Padding the same amount at both ends keeps the image centre, and so its pose.
	clone->get(-1)->setMem(std::shared_ptr<MemImage>(std::move(padded)));
	LabelToMeshAlgorithm surface(clone.get(), nullptr);
	surface.p_isoValue.setValue(static_cast<float>(isoValue));
	surface.compute();
	return surface.takeOutput().extractFirst<Mesh>();
}

std::shared_ptr<SharedImageSet> runKeypointModel(ML::MachineLearningModel& model, std::shared_ptr<SharedImageSet> images,
												 const std::vector<std::vector<Eigen::Vector3d>>& keypoints)
{
	ML::DataItem item;
	item.set("Input", std::make_shared<ML::ImageElement>(std::move(images)));
	item.set("keypoints", std::make_shared<ML::KeypointSet>(std::vector<std::vector<ML::KeypointSet::Points>>{keypoints}));
	const ML::DataItem answer = model.predict(item);
	// The cast gives null both for a missing element and for one of another type, so either case
	// ends in the null result.
	if (const auto* prediction = dynamic_cast<const ML::ImageElement*>(answer.get("Prediction")))
		return prediction->sis();
	return nullptr;
}

}
