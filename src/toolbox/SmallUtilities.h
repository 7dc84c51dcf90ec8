// Small wrappers of host facilities: finding or creating a structure, loading data stored as a
// resource, splitting channels, meshing a label map, running a keypoint model.
#pragma once

#include "host/core/OwningDataList.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class Mesh;
class SharedImageSet;

namespace ML {
class MachineLearningModel;
}

namespace AnatomyPluginUtils {

// The first structure with that identifier, or a new generic one added to the collection; null
// when the collection refuses it. Emits no collection signal of its own.
AnatomicalStructure* getOrCreate(AnatomicalStructureCollection& collection, const std::string& identifier);

// The data objects of a host data file held by the resource system; empty (logged, level 4) when
// the resource is missing or not a data file.
OwningDataList loadFromResource(std::string_view repository, std::string_view resource);

// One single-channel image set per channel; empty when the images cannot be split.
std::vector<std::unique_ptr<SharedImageSet>> splitChannels(SharedImageSet& images);

// The surface where the current image of the set crosses `isoValue`, padded by one voxel of
// background so that it closes at the image border; null when there is none. The set is left
// unchanged.
std::unique_ptr<Mesh> labelToMesh(SharedImageSet& labelMap, double isoValue);

// The image set the model predicts for the images and keypoint lists (element "Prediction"),
// or null when the answer holds no image element of that name.
std::shared_ptr<SharedImageSet> runKeypointModel(ML::MachineLearningModel& model, std::shared_ptr<SharedImageSet> images,
												 const std::vector<std::vector<Eigen::Vector3d>>& keypoints);

}
}
