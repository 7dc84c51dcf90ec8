#include "persistence/GenericASCTalvenorFilePlugin.h"

#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCTalvenorFileUtils.h"
#include "persistence/NestedTalvenorFile.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponent.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

namespace {

const char* const kGenericASCTalvenorFilePluginCategory = "AnatomicalPlugin.AnatomicalStructureFactory";

std::string structureBlockName(std::size_t index)
{
	return fmt::format("as_{}", index);
}

// The first block of each structure name "as_0" to "as_<count - 1>", null where there is none: one
// walk over the sub-blocks, since a lookup by name per structure would make a large collection's
// load take time growing with the square of its size.
std::vector<const Properties*> structureBlocks(const Properties& block, std::size_t count)
{
	std::vector<const Properties*> blocks(count, nullptr);
	for (const Properties* sub : block.subProperties())
	{
		const std::string& name = sub->name();
		if (name.size() < 4 || name.compare(0, 3, "as_") != 0 || name.size() > 22)
			continue;
		std::size_t index = 0;
		bool digits = true;
		for (std::size_t at = 3; at < name.size() && digits; ++at)
		{
			digits = name[at] >= '0' && name[at] <= '9';
			index = index * 10 + static_cast<std::size_t>(name[at] - '0');
		}
		// "as_01" is no structure's name: numbers are written without leading zeros.
		if (digits && index < count && (name[3] != '0' || name.size() == 4) && !blocks[index])
			blocks[index] = sub;
	}
	return blocks;
}

// The number of structures to read: the stored count when it is plausible, otherwise (logged) the
// number of consecutive structure blocks present. Empty when there is no count at all.
std::optional<std::size_t> structureCount(const Properties& block)
{
	const PropertiesDetail::Param* stored = block.findParam("NAnatomicalStructures");
	if (!stored)
		return std::nullopt;
	long count = -1;
	// Every structure has a block of its own, so a count beyond the number of sub-blocks cannot be
	// right; it is not trusted to drive the loop.
	if (block.param("NAnatomicalStructures", count) && count >= 0 && static_cast<std::size_t>(count) <= block.numSubProperties())
		return static_cast<std::size_t>(count);
	std::size_t present = 0;
	while (block.subProperties(structureBlockName(present)))
		++present;
	Log::repeated(Log::Error, kGenericASCTalvenorFilePluginCategory, "Invalid number of anatomical structures",
		fmt::format("Invalid number of anatomical structures \"{}\" in properties; loading the {} structures present", stored->value.text, present),
		fmt::format("\"{}\"", stored->value.text));
	return present;
}

}

GenericASCTalvenorFilePlugin::~GenericASCTalvenorFilePlugin() = default;

Data* GenericASCTalvenorFilePlugin::loadInstance(unsigned int typeId, unsigned int)
{
	if (typeId != legacyCollectionTypeId && typeId != collectionTypeId)
		return nullptr;
	return new GenericASC(false);
}

unsigned int GenericASCTalvenorFilePlugin::saveType(const Data* data)
{
	return dynamic_cast<const GenericASC*>(data) ? collectionTypeId : 0;
}

std::vector<unsigned int> GenericASCTalvenorFilePlugin::typeIds() const
{
	return {collectionTypeId, legacyCollectionTypeId};
}

bool GenericASCTalvenorFilePlugin::save(Data* data, std::ostream& stream, Progress*)
{
	auto* collection = dynamic_cast<GenericASC*>(data);
	if (!collection)
		return false;

	// The mesh colours written for older readers come from the sheets: a fault of theirs is said
	// once for the collection.
	const Log::Repeats repeats;
	Properties block;
	block.setParam("Version", blockVersion);
	const int count = collection->numAnatomicalStructures();
	block.setParam("NAnatomicalStructures", count);
	block.setParam("is2D", collection->is2D());

	DataList list;
	ASCTalvenorFileUtils::saveAnatomicalStructure(list, *collection, &block, *collection);
	for (int i = 0; i < count; ++i)
	{
		const AnatomicalStructure* structure = collection->anatomicalStructure(i);
		Properties* structureBlock = block.addSubProperties(structureBlockName(static_cast<std::size_t>(i)));
		ASCTalvenorFileUtils::saveAnatomicalStructure(list, *structure, structureBlock, *collection);
		structureBlock->setParam("Identifier", structure->identifier());
	}

	return NestedTalvenorFile::save(block, list, stream, kGenericASCTalvenorFilePluginCategory);
}

bool GenericASCTalvenorFilePlugin::load(unsigned int, Data* data, std::istream& stream, Progress*)
{
	auto* collection = dynamic_cast<GenericASC*>(data);
	if (!collection)
		return false;

	std::optional<NestedTalvenorFile::Contents> nested = NestedTalvenorFile::loadWithBlock(stream, kGenericASCTalvenorFilePluginCategory, "Failed to load properties");
	if (!nested)
		return false;
	// Objects that no block takes are deleted with the list.
	OwningDataList list = std::move(nested->data);
	const Properties& block = *nested->block;

	int storedVersion = 0;
	block.param("Version", storedVersion);
	// A set stores one block per collection: each version is said once for all of them.
	if (storedVersion > blockVersion)
		Log::repeated(Log::Warning, kGenericASCTalvenorFilePluginCategory, "newer",
			fmt::format("GenericASC has version: {} which is newer than your software supports: {}. Attemption to load anyway", storedVersion, blockVersion),
			std::to_string(storedVersion));
	else if (storedVersion < blockVersion)
		Log::repeated(Log::Warning, kGenericASCTalvenorFilePluginCategory, "older",
			fmt::format("GenericASC has version: {} which is older than what your software supports: {}. Attemption to load anyway", storedVersion, blockVersion),
			std::to_string(storedVersion));

	if (const std::optional<bool> is2D = NestedTalvenorFile::storedIs2D(block, kGenericASCTalvenorFilePluginCategory))
		collection->setIs2D(*is2D);

	const std::optional<std::size_t> count = structureCount(block);
	if (!count)
	{
		Log::error(kGenericASCTalvenorFilePluginCategory, "Number of anatomical structures not specified in properties");
		return false;
	}

	// A frame that cannot be applied fails the whole file, as in the zip import: each such
	// structure is named, and nothing is loaded.
	bool framesUsable = ASCTalvenorFileUtils::hasUsableFrame(block, "GenericASC");
	const std::vector<const Properties*> blocks = structureBlocks(block, *count);
	for (std::size_t i = 0; i < *count; ++i)
		if (const Properties* structureBlock = blocks[i])
			framesUsable = ASCTalvenorFileUtils::hasUsableFrame(*structureBlock, std::to_string(i)) && framesUsable;
	if (!framesUsable)
		return false;

	for (std::size_t i = 0; i < *count; ++i)
	{
		const Properties* structureBlock = blocks[i];
		std::string serializationID;
		if (structureBlock)
			structureBlock->param("serializationID", serializationID);
		std::unique_ptr<AnatomicalStructure> structure = serializationID.empty()
			? std::make_unique<GenericAnatomicalStructure>()
			: AnatomicalStructureFactory::constructBySerializationID(serializationID);
		if (!structure)
		{
			Log::repeated(Log::Warning, kGenericASCTalvenorFilePluginCategory, "Failed to construct anatomical structure #{}, attempting to skip",
				fmt::format("Failed to construct anatomical structure #{}, attempting to skip", i), fmt::format("#{}", i));
			continue;
		}
		if (dynamic_cast<const AnatomicalStructureCollection*>(structure.get()))
		{
			Log::repeated(Log::Error, kGenericASCTalvenorFilePluginCategory, "has the collection type",
				fmt::format("Anatomical structure #{} has the collection type {}, which cannot be held as a structure; attempting to skip", i, serializationID),
				fmt::format("#{} ({})", i, serializationID));
			continue;
		}
		if (!ASCTalvenorFileUtils::loadSingleAnatomicalStructure(list, structure.get(), structureBlock, std::to_string(i), true))
			continue;
		// A block without "Identifier" keeps the identifier its parameters gave the structure.
		std::string identifier = structure->identifier();
		structureBlock->param("Identifier", identifier);
		collection->addAnatomicalStructure(identifier, std::move(structure));
	}

	ASCTalvenorFileUtils::loadSingleAnatomicalStructure(list, collection, &block, "GenericASC", false);
	return true;
}

bool GenericASCTalvenorFilePlugin::loadCustomProperties(Data* data, Properties*)
{
	if (!data)
		return true;
	auto* unrestored = data->components().get<UnrestoredDataComponents>();
	if (!unrestored)
		return true;
	auto* collection = dynamic_cast<GenericASC*>(data);
	if (!collection)
		return true;
	const Properties* legacy = unrestored->find("SpineDataDisplayOptions");
	if (!legacy)
		return true;
	const Properties options = *legacy;
	collection->components().getOrCreate<ASCDisplayOptions>().configure(&options);
	unrestored->remove("SpineDataDisplayOptions");
	return true;
}

}
