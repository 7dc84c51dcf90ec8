/*
 * Converts the labels of a label map to surface meshes and files each mesh in a structure of a
 * collection. compute() collects label values and colours from a label table, extracts meshes for
 * those values, traces each mesh back to its value by the mesh's name, and uses the value to find
 * the table entry that names the structure and key. m_target receives the structures: it is the
 * collection passed in, or a new one held in m_output until takeOutput() hands it over.
 * createCompatible() accepts only data for which inputMismatch() returns an empty text.
 */
#include "toolbox/GenericASCFromMultiLabelMap.h"

#include "toolbox/LabelText.h"

#include "collections/AnatomicalKeys.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/LabelToMeshAlgorithm.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor::AnatomicalStructureProcessing {

namespace {

void logEmpty(int level, const std::string& message)
{
	Log::log(level, "", message);
}

}

GenericASCFromMultiLabelMap::GenericASCFromMultiLabelMap(const SharedImageSet* labelMap, AnatomicalStructureCollection* target,
														 const LabelDataComponent* labels)
	: m_labelMap(labelMap)
	, m_target(target)
	, m_targetGiven(target != nullptr)
	, m_labels(labels)
{
	// A deletion is recorded in m_targetDeleted besides clearing m_target, because a null m_target
	// alone means that no collection was given and would make compute() build a new one.
	if (target)
		target->signalDataDeleted.connect(&m_targetGuard, [this](const Data*) {
			m_target = nullptr;
			m_targetDeleted = true;
		});
}

GenericASCFromMultiLabelMap::~GenericASCFromMultiLabelMap() = default;

std::string GenericASCFromMultiLabelMap::inputMismatch(const DataList& data)
{
	const auto takes = [](const std::string& got) {
		return "it takes one label map (an image set of modality label map, as read from a NIfTI file with the label intent) of unsigned "
			   "8-bit pixels and at most one collection to extend; got " + got;
	};
	if (data.size() < 1 || data.size() > 2)
		return takes(std::to_string(data.size()) + " inputs");
	const std::vector<Data*> labelMaps = data.getImages(0, Data::LabelMap);
	if (labelMaps.empty())
		return takes(data.describeImages());
	if (labelMaps.size() > 1)
		return takes(std::to_string(labelMaps.size()) + " label maps");
	int collections = 0;
	for (Data* item : data)
		collections += dynamic_cast<AnatomicalStructureCollection*>(item) != nullptr;
	if (collections > 1)
		return takes(std::to_string(collections) + " collections");
	auto* labelMap = dynamic_cast<SharedImageSet*>(labelMaps.front());
	if (!labelMap || labelMap->empty())
		return takes("the label map \"" + labelMaps.front()->name() + "\" without images");
	if (const std::int32_t type = labelMap->get(0)->descriptor().pixelType; type != PixelUByte)
		return takes("the label map \"" + labelMap->name() + "\" of " + pixelTypeName(type) + " pixels (pixel type " + std::to_string(type) + ")");
	return {};
}

bool GenericASCFromMultiLabelMap::createCompatible(const DataList& data, Algorithm** out)
{
	if (!inputMismatch(data).empty())
		return false;
	AnatomicalStructureCollection* collection = nullptr;
	for (Data* item : data)
		if (!collection)
			collection = dynamic_cast<AnatomicalStructureCollection*>(item);
	if (out)
		*out = new GenericASCFromMultiLabelMap(dynamic_cast<SharedImageSet*>(data.getImage(0, Data::LabelMap)), collection, nullptr);
	return true;
}

void GenericASCFromMultiLabelMap::compute()
{
	// Success is set first and the early returns overwrite it. A mesh skipped in the loop further
	// down is only logged and leaves the status alone.
	setStatus(Success);
	if (m_targetDeleted)
	{
		logEmpty(Log::Error, "The collection to extend was deleted");
		setStatus(Error);
		return;
	}
	if (!m_labelMap || m_labelMap->empty() || !m_labelMap->get(0)->sharedMem())
	{
		logEmpty(Log::Error, "No label map to convert");
		setStatus(Error);
		return;
	}
	const LabelDataComponent* table = m_labels ? m_labels : m_labelMap->components().get<LabelDataComponent>();
	if (!table)
	{
		logEmpty(Log::Error, "LabelDataComponent not found");
		setStatus(Error);
		return;
	}
	const LabelDataComponent tableCopy = *table;
	std::map<std::string, Eigen::Vector4f> colours;
	std::vector<unsigned char> labelList;
	for (const auto& [value, config] : tableCopy)
	{
		if (config.name == "Background")
			continue;
		// Names must be unique because colours are stored by name and a mesh is matched to its
		// label value by name. A duplicate stops the run while the target is still unchanged.
		if (colours.count(config.name))
		{
			logEmpty(Log::Error, "Label name is not unique: " + config.name);
			setStatus(Error);
			return;
		}
		colours[config.name] = config.color.cast<float>();
		// Brings the value into 0 to 255, the range of the 8-bit pixels: 300 becomes 44, and -1
		// becomes 255, where a plain % would leave -1.
		labelList.push_back(static_cast<unsigned char>(((value % 256) + 256) % 256));
	}

	LabelToMeshAlgorithm extraction(m_labelMap, nullptr);
	extraction.setProgress(progress());
	extraction.p_labelMode.setValue(true);
	extraction.p_labels.setValue(labelList);
	extraction.compute();
	if (extraction.status() != Success)
	{
		logEmpty(Log::Error, "Failed to convert label map to mesh");
		setStatus(Error);
		return;
	}
	auto meshes = extraction.takeOutput().extractAll<Mesh>();

	// Nothing failed that leaves the target unchanged: from here on structures are added.
	if (!m_target)
	{
		m_output = std::make_unique<GenericASC>(false);
		m_target = m_output.get();
	}
	// Mesh names are looked up in the label map's own table even when another table was passed in;
	// the value found then selects the entry in tableCopy.
	const LabelDataComponent* own = m_labelMap->components().get<LabelDataComponent>();
	for (auto& mesh : meshes)
	{
		if (!mesh)
		{
			logEmpty(Log::Error, "Mesh is null");
			continue;
		}
		std::optional<int> value;
		if (own)
			for (const auto& [v, config] : *own)
				if (config.name == mesh->name() && v >= 0)
				{
					value = v;
					break;
				}
		// Without a match the number is read after the first five characters: "Label 12" leaves "
		// 12", which gives 12. A shorter name has nothing to read.
		if (!value && mesh->name().size() > 5)
			value = leadingInt(mesh->name().substr(5));
		if (!value)
		{
			logEmpty(Log::Error, "Failed to convert mesh name to int: " + mesh->name());
			continue;
		}
		const LabelDataComponent::LabelConfig* config = tableCopy.labelConfig(*value);
		if (!config)
		{
			logEmpty(Log::Error, "No label configuration for label value " + std::to_string(*value));
			continue;
		}
		std::string identifier = "Anatomical Structure " + std::to_string(*value);
		std::optional<std::string> key;
		const auto parts = String::split(config->name, "/", false);
		if (parts.empty())
			logEmpty(Log::Error, "Unsupported empty label name in label config");
		else if (parts.size() == 1)
			identifier = parts[0];
		else
		{
			if (parts.size() > 2)
				logEmpty(Log::Warning, "More than one '/' in label config name, concatenating all except last into identifier");
			// "Femur/left/outer" gives the identifier "Femur/left" and the key "outer". With two
			// parts the loop does not run and the identifier is the first part alone.
			identifier = parts[0];
			for (std::size_t p = 1; p + 1 < parts.size(); ++p)
				identifier += "/" + parts[p];
			key = parts.back();
		}
		// Labels that share an identifier land in one structure, so "Femur/a" and "Femur/b" become
		// two entries of Femur.
		AnatomicalStructure* structure = m_target->anatomicalStructureByIdentifier(identifier);
		if (!structure)
		{
			auto created = std::make_unique<GenericAnatomicalStructure>(identifier);
			structure = created.get();
			if (!m_target->addAnatomicalStructure(std::move(created)))
			{
				logEmpty(Log::Error, "Failed to add new anatomical structure with identifier" + identifier);
				setStatus(Error);
				return;
			}
		}
		// A label without a key replaces the structure's mesh when there is exactly one, by
		// reusing its key; with none or several it goes under the segmentation key.
		if (!key)
			key = structure->meshes().size() == 1 ? structure->meshes().begin()->first : std::string(Keys::Segmentation::key);
		const std::string colourName = config->name;
		auto* entry = structure->meshes().set(*key, std::move(mesh));
		// A colour already on the entry is kept. The fallback to config->color serves a Background
		// entry, which was left out of colours.
		if (entry && !entry->attributes().hasParam("color"))
		{
			const Eigen::Vector4d colour = colours.count(colourName) ? colours[colourName].cast<double>() : config->color;
			entry->modify([&](Properties& attributes) { attributes.setParam("color", colour); });
		}
	}

	if (p_addMissing.value())
		for (const auto& [value, config] : tableCopy)
			if (!m_target->anatomicalStructureByIdentifier(config.name))
				m_target->addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(config.name));
}

// The list is empty when a given collection was extended, since the caller already has it, and on
// a repeated call, since m_output was moved out.
OwningDataList GenericASCFromMultiLabelMap::takeOutput()
{
	OwningDataList list;
	if (m_output)
	{
		list.add(std::move(m_output));
		// The caller owns it now and may delete it: a later compute() makes a new collection.
		m_target = nullptr;
	}
	return list;
}

}
