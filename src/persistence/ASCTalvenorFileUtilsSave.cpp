#include "persistence/ASCTalvenorFileUtils.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"
#include "model/ContentType.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor::ASCTalvenorFileUtils {

namespace {

// Adds a copy of the attributes to the section under the given name.
Properties& addAttributeCopy(Properties& section, const Properties& attributes, const std::string& name)
{
	auto copy = std::make_unique<Properties>(attributes);
	copy->setName(name);
	return *section.addSubProperties(std::move(copy));
}

template <class V>
void saveNonData(const KeyValueStore<V>& store, Properties& section)
{
	std::vector<std::string> names;
	std::vector<V> values;
	names.reserve(store.size());
	values.reserve(store.size());
	for (const auto& [key, entry] : store)
	{
		// An entry that never received a value has none to store; the ordinals of the attribute
		// blocks stay equal to the positions in "Names".
		if (!entry.isValid())
			continue;
		addAttributeCopy(section, entry.attributes(), fmt::format("Attributes_{}", names.size()));
		names.push_back(key);
		values.push_back(entry.value());
	}
	section.setParam("Names", names);
	section.setParam("Values", values);
}

void saveSplines(const KeyValueStore<std::unique_ptr<Spline>>& store, Properties& section)
{
	std::vector<std::string> names;
	names.reserve(store.size());
	for (const auto& [key, entry] : store)
	{
		// An entry without a spline has no points to store; leaving it out keeps the ordinals of
		// the attribute blocks equal to the positions in "Names".
		if (!entry.value())
			continue;
		section.setParam(fmt::format("_{}", key), entry.value()->getPoints());
		addAttributeCopy(section, entry.attributes(), fmt::format("Attributes_{}", names.size()));
		names.push_back(key);
	}
	section.setParam("Names", names);
}

// Extra treatment of an attribute copy of a data entry, given the entry's key.
using AttributeHook = std::function<void(Properties&, const std::string&)>;

template <class T>
void saveData(const KeyValueStore<std::unique_ptr<T>>& store, DataList& list, Properties& section, const AttributeHook& hook = {})
{
	std::vector<std::string> names;
	std::vector<int> indexes;
	names.reserve(store.size());
	indexes.reserve(store.size());
	for (const auto& [key, entry] : store)
	{
		// An entry without an object has nothing to point at; it is left out of both lists so that
		// "Names" and "Indexes" stay parallel.
		if (!entry.value())
			continue;
		list.add(entry.value().get());
		const int position = list.size() - 1;
		names.push_back(key);
		indexes.push_back(position);
		Properties& copy = addAttributeCopy(section, entry.attributes(), fmt::format("Attributes_{}", position));
		if (hook)
			hook(copy, key);
	}
	section.setParam("Names", names);
	section.setParam("Indexes", indexes);
}

void saveLinearPart(const ScaledIso3& transform, Properties& block)
{
	block.setParam("scale", transform.scale);
	block.setParam("translation", Eigen::Vector3d(transform.translation));
	block.setParam("orthogonal", Eigen::Matrix3d(transform.rotation));
	if (transform.center)
		block.setParam("center", Eigen::Vector3d(*transform.center));
}

void savePointwiseDeformations(const AnatomicalStructureDeformation::PointwiseDeformations& deformations, const std::string& prefix,
	Properties& deformationBlock)
{
	for (const auto& [key, pointwise] : deformations)
	{
		Properties& pointwiseBlock = *deformationBlock.subProperties(prefix + key, true);
		saveLinearPart(pointwise.linearPart, pointwiseBlock);
		if (pointwise.displacements)
			pointwiseBlock.setParam("nonlinear", *pointwise.displacements);
	}
}

void saveKeypointDeformations(const AnatomicalStructureDeformation::KeypointDeformations& deformations, Properties& deformationBlock)
{
	// A deformation without keypoint pairs is stored as readers before these pairs knew it.
	if (deformations.empty())
		return;
	std::vector<std::string> names;
	std::vector<Eigen::Vector3d> positions;
	std::vector<Eigen::Vector3d> displacements;
	names.reserve(deformations.size());
	positions.reserve(deformations.size());
	displacements.reserve(deformations.size());
	for (const auto& [key, pair] : deformations)
	{
		names.push_back(key);
		positions.push_back(pair.first);
		displacements.push_back(pair.second);
	}
	Properties& block = *deformationBlock.subProperties("keypoint_deformations", true);
	block.setParam("Names", names);
	block.setParam("Positions", positions);
	block.setParam("Displacements", displacements);
}

void saveDeformations(const KeyValueStore<AnatomicalStructureDeformation>& store, Properties& block)
{
	for (const auto& [key, entry] : store)
	{
		const AnatomicalStructureDeformation& deformation = entry.value();
		Properties& deformationBlock = *block.subProperties("deformation_" + key, true);
		saveLinearPart(deformation.linearPart, deformationBlock);
		savePointwiseDeformations(deformation.meshDeformations, "mesh_deformation_", deformationBlock);
		savePointwiseDeformations(deformation.pointCloudDeformations, "pointcloud_deformation_", deformationBlock);
		savePointwiseDeformations(deformation.graphDeformations, "graph_deformation_", deformationBlock);
		savePointwiseDeformations(deformation.splineDeformations, "spline_deformation_", deformationBlock);
		saveKeypointDeformations(deformation.keypointDeformations, deformationBlock);
		Properties& attributes = *deformationBlock.subProperties("attributes", true);
		attributes = entry.attributes();
		attributes.setName("attributes");
	}
}
}

void saveAnatomicalStructure(DataList& list, const AnatomicalStructure& structure, Properties* block, const AnatomicalStructureCollection& collection)
{
	if (!block)
	{
		Log::error("", "Cannot save anatomical structure '" + structure.identifier() + "' into a null block");
		return;
	}

	Properties& keypoints = *block->addSubProperties("keypoints");
	Properties& planes = *block->addSubProperties("planes");
	Properties& splines = *block->addSubProperties("splines");
	Properties& images = *block->addSubProperties("images");
	Properties& meshes = *block->addSubProperties("meshes");
	Properties& pointClouds = *block->addSubProperties("pointclouds");
	Properties& graphs = *block->addSubProperties("graphs");

	block->setParam("serializationID", structure.serializationID());
	structure.configuration(block);

	saveNonData(structure.keypoints(), keypoints);
	saveNonData(structure.planes(), planes);
	saveSplines(structure.splines(), splines);
	saveData(structure.images(), list, images);

	// Compatibility colour: readers that do not evaluate style sheets find the colour the display
	// options give a mesh in its attributes, unless the mesh has a colour of its own.
	const ASCDisplayOptions* displayOptions = collection.components().get<ASCDisplayOptions>();
	AttributeHook meshColor;
	if (displayOptions)
		meshColor = [&](Properties& copy, const std::string& key) {
			if (copy.hasParam("color"))
				return;
			const Properties styles = displayOptions->combinedStyles(structure, AnatomyPlugin::ContentType::Meshes, key, std::nullopt);
			Eigen::Vector4d color;
			if (!styles.param("color", color))
				return;
			copy.setParam("color", color);
			copy.setParam("color_is_from_deprecation_layer", true);
		};
	saveData(structure.meshes(), list, meshes, meshColor);
	saveData(structure.pointClouds(), list, pointClouds);
	saveData(structure.graphs(), list, graphs);

	block->setParam("Matrix", structure.matrixToWorld());
	saveDeformations(structure.deformations(), *block);
}

}
