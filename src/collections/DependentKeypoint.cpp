/*
 * Stores weighted references to points of other structures and turns them into one world position
 * on request. configure and configuration translate between the nested point map and numbered
 * property blocks, while addOrSetPoint and removePoint edit the map directly. evaluate walks the
 * map, resolves each reference against the given structure or collection, and gathers a weighted
 * sum that it normalises at the end. References are not checked against real objects until then,
 * so a keypoint can be set up before its sources exist.
 */
#include "collections/DependentKeypoint.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/KeyValueStore.tpp"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"

#include <cstddef>
#include <vector>

namespace Talvenor {

namespace {

const char* const kDependentKeypointCategory = "AnatomyPlugin.DependentKeypoint";

std::string structureBlockName(std::size_t i)
{
	return "anatStruct" + std::to_string(i);
}

std::string dataBlockName(std::size_t j)
{
	return "data" + std::to_string(j);
}

// Must pass before an int is cast to DataType: the cast accepts other numbers too, and evaluate
// would then give no result for them.
bool isKnownType(int type)
{
	return type == static_cast<int>(DependentKeypoint::DataType::Mesh) || type == static_cast<int>(DependentKeypoint::DataType::PointCloud) ||
		   type == static_cast<int>(DependentKeypoint::DataType::Keypoint);
}

// A count read from a block, checked against the sub-blocks that could answer it: each counted
// block must exist under its own name, so a count beyond the number of sub-blocks cannot be met.
bool isPlausibleCount(int count, const Properties& block)
{
	// With three sub-blocks, counts 0 to 3 pass and 4 is refused. The sign is tested first because
	// a negative count would turn into a huge one in the cast.
	return count >= 0 && static_cast<std::size_t>(count) <= block.numSubProperties();
}

// Adds the weighted world positions of the referenced points of one mesh or point cloud. Points
// are in the object's own coordinates, placed in the world by its matrix.
template <class Object, class PointAt>
bool accumulatePoints(const Object& object, int count, PointAt pointAt, const DependentKeypoint::PointWeights& weights, const std::string& kind,
	const std::string& key, const std::string& structureId, Eigen::Vector3d& sum, double& weightSum)
{
	const Eigen::Matrix4d toWorld = object.matrixToWorld();
	for (const auto& [index, weight] : weights)
	{
		// Tested before pointAt runs, since the accessor is handed the index as it is. On failure
		// the sums may already hold earlier points, so the caller must abandon them.
		if (index < 0 || index >= count)
		{
			Log::error(kDependentKeypointCategory,
				"evaluate(): Invalid point id '" + std::to_string(index) + "' for " + kind + " '" + key + "' in '" + structureId + "'.");
			return false;
		}
		// Rotation and scale first, then translation; the last row of the matrix is not used.
		const Eigen::Vector3d world = toWorld.topLeftCorner<3, 3>() * pointAt(index) + toWorld.topRightCorner<3, 1>();
		sum += weight * world;
		weightSum += weight;
	}
	return true;
}

}

void DependentKeypoint::configure(const Properties* properties)
{
	// Any malformed part discards everything, including what was held before.
	const auto refuse = [this](const std::string& message) {
		Log::error(kDependentKeypointCategory, "configure(): " + message);
		clear();
	};

	if (!properties)
	{
		clear();
		return;
	}
	// From here on the data is written straight into m_points while it is read. There is no copy
	// to roll back to, which is why a refusal has to clear everything.
	const std::optional<int> structureCount = properties->param<int>("nAnatStructs");
	if (!structureCount)
		return refuse("Missing 'nAnatStructs'.");
	if (!isPlausibleCount(*structureCount, *properties))
		return refuse("Invalid count " + std::to_string(*structureCount) + " of 'nAnatStructs'.");

	for (int i = 0; i < *structureCount; ++i)
	{
		const std::string structureName = structureBlockName(static_cast<std::size_t>(i));
		const Properties* structureBlock = properties->subProperties(structureName);
		// A missing block leaves both values empty, so the single test below covers a missing
		// block and missing items.
		const std::optional<std::string> structureId = structureBlock ? structureBlock->param<std::string>("id") : std::nullopt;
		const std::optional<int> dataCount = structureBlock ? structureBlock->param<int>("nData") : std::nullopt;
		if (!structureId || !dataCount)
			return refuse("Missing or incomplete block '" + structureName + "'.");
		if (!isPlausibleCount(*dataCount, *structureBlock))
			return refuse("Invalid count " + std::to_string(*dataCount) + " of 'nData' in '" + structureName + "'.");

		// Creates the entry even when nData is 0, and evaluate then still requires that structure
		// to exist. Blocks that repeat an id are merged into one entry.
		References& references = m_points[*structureId];
		for (int j = 0; j < *dataCount; ++j)
		{
			const std::string dataName = dataBlockName(static_cast<std::size_t>(j));
			const std::string where = "'" + dataName + "' in '" + structureName + "'";
			const Properties* dataBlock = structureBlock->subProperties(dataName);
			if (!dataBlock)
				return refuse("Missing block " + where + ".");
			const std::optional<int> type = dataBlock->param<int>("type");
			const std::optional<std::string> key = dataBlock->param<std::string>("key");
			const std::optional<std::vector<int>> pointIds = dataBlock->param<std::vector<int>>("pointIds");
			const std::optional<std::vector<double>> weights = dataBlock->param<std::vector<double>>("weights");
			if (!type || !key || !pointIds || !weights)
				return refuse("Incomplete block " + where + ".");
			// The loop below reads both lists with the same position, so unequal lengths would
			// read past the end of one.
			if (pointIds->size() != weights->size())
				return refuse("Lists 'pointIds' (" + std::to_string(pointIds->size()) + ") and 'weights' (" + std::to_string(weights->size()) +
							  ") differ in length in block " + where + ".");
			if (!isKnownType(*type))
				return refuse("Unknown data type " + std::to_string(*type) + " in block " + where + ".");

			PointWeights& points = references[{static_cast<DataType>(*type), *key}];
			// A repeated id keeps its last weight: ids 4, 4 with weights 0.3, 0.7 leave 0.7 for
			// point 4. Ids are not range-checked, as the object they index is known only in
			// evaluate.
			for (std::size_t k = 0; k < pointIds->size(); ++k)
				points[(*pointIds)[k]] = (*weights)[k];
		}
	}

	// A block without an offset means zero, not the offset held before.
	m_offset = Eigen::Vector3d::Zero();
	if (properties->hasParam("offset") && !properties->param("offset", m_offset))
		return refuse("Unreadable 'offset'.");
}

void DependentKeypoint::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("nAnatStructs", static_cast<int>(m_points.size()));
	std::size_t i = 0;
	for (const auto& [structureId, references] : m_points)
	{
		const std::string structureName = structureBlockName(i++);
		// Removing the old block first keeps leftover data blocks of a longer earlier
		// configuration from mixing with the new ones.
		properties->removeSubProperties(structureName);
		Properties* structureBlock = properties->addSubProperties(structureName);
		structureBlock->setParam("id", structureId);
		structureBlock->setParam("nData", static_cast<int>(references.size()));
		std::size_t j = 0;
		for (const auto& [reference, points] : references)
		{
			Properties* dataBlock = structureBlock->addSubProperties(dataBlockName(j++));
			// The weights are split into two parallel lists in ascending index order: {2: 0.25, 7:
			// 0.75} becomes 2, 7 and 0.25, 0.75. configure pairs them again by position.
			std::vector<int> pointIds;
			std::vector<double> weights;
			pointIds.reserve(points.size());
			weights.reserve(points.size());
			for (const auto& [index, weight] : points)
			{
				pointIds.push_back(index);
				weights.push_back(weight);
			}
			dataBlock->setParam("type", static_cast<int>(reference.first));
			dataBlock->setParam("key", reference.second);
			dataBlock->setParam("pointIds", pointIds);
			dataBlock->setParam("weights", weights);
		}
	}
	properties->setParam("offset", m_offset);
}

// Looks up with find on each level, so a query never creates entries. An empty result differs from
// a stored weight of 0. The structure identifier is compared literally: an empty one and the
// structure's own name are separate entries here, although evaluate resolves both to the same
// structure.
std::optional<double> DependentKeypoint::pointWeight(const std::string& structureId, DataType type, const std::string& key, int pointId) const
{
	const auto structureIt = m_points.find(structureId);
	if (structureIt == m_points.end())
		return std::nullopt;
	const auto referenceIt = structureIt->second.find({type, key});
	if (referenceIt == structureIt->second.end())
		return std::nullopt;
	const auto pointIt = referenceIt->second.find(pointId);
	if (pointIt == referenceIt->second.end())
		return std::nullopt;
	return pointIt->second;
}

void DependentKeypoint::addOrSetPoint(const std::string& structureId, DataType type, const std::string& key, int pointId, double weight)
{
	// A second index under a Keypoint reference is added beside the first, not in its place, and
	// evaluate then fails because it needs exactly one. Remove the reference before setting
	// another index.
	m_points[structureId][{type, key}][pointId] = weight;
}

void DependentKeypoint::removePoint(const std::string& structureId, DataType type, const std::string& key, int pointId)
{
	const auto structureIt = m_points.find(structureId);
	if (structureIt == m_points.end())
		return;
	References& references = structureIt->second;
	const auto referenceIt = references.find({type, key});
	if (referenceIt == references.end())
		return;
	if (type == DataType::Keypoint)
		references.erase(referenceIt);
	else
	{
		// Stops when the point was absent or others remain. With points 3 and 8, removing 3 ends
		// here; removing 8 afterwards goes on to drop the reference. Empty levels must not stay,
		// because evaluate would still demand their object and structure.
		if (referenceIt->second.erase(pointId) == 0 || !referenceIt->second.empty())
			return;
		references.erase(referenceIt);
	}
	// Comes last, since references lives inside the entry that is erased here.
	if (references.empty())
		m_points.erase(structureIt);
}

void DependentKeypoint::clear()
{
	m_points.clear();
	m_offset = Eigen::Vector3d::Zero();
}

std::optional<Eigen::Vector3d> DependentKeypoint::evaluate(const AnatomicalStructure& structure) const
{
	const std::string identifier = structure.identifier();
	// The offset turns with the frame but does not move with its translation.
	Eigen::Vector3d sum = structure.matrixToWorld().topLeftCorner<3, 3>() * m_offset;
	// Both sums stay raw until the end. In an unrotated, unscaled frame with offset (1, 0, 0),
	// points (0, 0, 0) of weight 1 and (4, 0, 0) of weight 3 give sum (13, 0, 0) and weight 4,
	// hence (3.25, 0, 0): the offset adds only 0.25.
	double weightSum = 0.0;
	// Null for a plain structure, so any reference to another structure then fails.
	const auto* collection = dynamic_cast<const AnatomicalStructureCollection*>(&structure);

	for (const auto& [structureId, references] : m_points)
	{
		const AnatomicalStructure* source = &structure;
		// The structure's own name is tested before the lookup, so a member of the collection with
		// the same identifier is not reached by it.
		if (!structureId.empty() && structureId != identifier)
		{
			source = collection ? collection->anatomicalStructureByIdentifier(structureId) : nullptr;
			if (!source)
			{
				Log::error(kDependentKeypointCategory, "evaluate(): No anatomical structure '" + structureId + "' in '" + identifier + "'.");
				return std::nullopt;
			}
		}

		for (const auto& [reference, points] : references)
		{
			const auto& [type, key] = reference;
			switch (type)
			{
			case DataType::Mesh:
			{
				const auto& meshes = source->meshes();
				// An entry that exists but holds no mesh is treated like a missing one.
				const Mesh* mesh = meshes.has(key) ? meshes[key].value().get() : nullptr;
				if (!mesh)
				{
					Log::error(kDependentKeypointCategory, "evaluate(): No mesh '" + key + "' in '" + structureId + "'.");
					return std::nullopt;
				}
				const auto vertexAt = [mesh](int i) { return mesh->vertex(i); };
				if (!accumulatePoints(*mesh, mesh->numberOfVertices(), vertexAt, points, "mesh", key, structureId, sum, weightSum))
					return std::nullopt;
				break;
			}
			case DataType::PointCloud:
			{
				const auto& pointClouds = source->pointClouds();
				const PointCloud* cloud = pointClouds.has(key) ? pointClouds[key].value().get() : nullptr;
				if (!cloud)
				{
					Log::error(kDependentKeypointCategory, "evaluate(): No point cloud '" + key + "' in '" + structureId + "'.");
					return std::nullopt;
				}
				const auto pointAt = [cloud](int i) { return cloud->points()[static_cast<std::size_t>(i)]; };
				if (!accumulatePoints(*cloud, static_cast<int>(cloud->points().size()), pointAt, points, "point cloud", key, structureId, sum, weightSum))
					return std::nullopt;
				break;
			}
			case DataType::Keypoint:
			{
				const auto& keypoints = source->keypoints();
				// An entry that never received a value holds no position.
				if (!keypoints.has(key) || !keypoints[key].isValid() || points.size() != 1)
				{
					Log::error(kDependentKeypointCategory, "evaluate(): No keypoint '" + key + "' in '" + structureId + "'.");
					return std::nullopt;
				}
				// The index of the single entry plays no part. The position is added as stored,
				// without a matrix, unlike mesh vertices and cloud points.
				const double weight = points.begin()->second;
				sum += weight * keypoints[key].value();
				weightSum += weight;
				break;
			}
			default:
				// Stored files cannot bring an unknown type (configure refuses it); one set through
				// addOrSetPoint is the caller's own, so there is nothing to report here.
				return std::nullopt;
			}
		}
	}

	// Exactly zero only: a NaN weight sum divides as well and shows in the result.
	if (weightSum != 0.0)
		sum /= weightSum;
	// Without references this is the offset turned by the frame, with no translation added.
	return sum;
}

}

// The definitions of the store template make the structure's stores visible here too, hence the
// complete types of every stored object above.
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Talvenor::DependentKeypoint)
