/*
 * Stores a set of collections as one nested file and rebuilds the set from it. Saving gathers the
 * set's collections in a list beside a small property block and passes both to NestedTalvenorFile.
 * Loading gets the same pair back, moves the collections out of the list into the set and leaves
 * the rest to be deleted with the list. A stored version or count that does not match gives a
 * warning, while a wrong object type or an unreadable nested file makes the load fail.
 */
#include "persistence/ASCSetTalvenorFilePlugin.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"
#include "persistence/NestedTalvenorFile.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace Talvenor {

namespace {

const char* const kASCSetTalvenorFilePluginCategory = "AnatomyPlugin.ASCSetTalvenorFilePlugin";

}

ASCSetTalvenorFilePlugin::~ASCSetTalvenorFilePlugin() = default;

Data* ASCSetTalvenorFilePlugin::loadInstance(unsigned int typeId, unsigned int)
{
	return typeId == setTypeId ? new ASCSet(false) : nullptr;
}

unsigned int ASCSetTalvenorFilePlugin::saveType(const Data* data)
{
	return dynamic_cast<const ASCSet*>(data) ? setTypeId : 0;
}

std::vector<unsigned int> ASCSetTalvenorFilePlugin::typeIds() const
{
	return {setTypeId};
}

bool ASCSetTalvenorFilePlugin::save(Data* data, std::ostream& stream, Progress*)
{
	auto* set = dynamic_cast<ASCSet*>(data);
	if (!set)
		return false;

	Properties block;
	block.setParam("Version", blockVersion);
	const int count = set->size();
	block.setParam("NAnatomicalStructureCollections", count);
	block.setParam("is2D", set->is2D());
	// The list borrows the pointers; the collections stay owned by the set, unlike in load, where
	// an owning list hands them over. Null slots are left out.
	DataList list;
	for (int i = 0; i < count; ++i)
		if (AnatomicalStructureCollection* collection = set->get(i))
			list.add(collection);

	return NestedTalvenorFile::save(block, list, stream, kASCSetTalvenorFilePluginCategory);
}

bool ASCSetTalvenorFilePlugin::load(unsigned int, Data* data, std::istream& stream, Progress*)
{
	auto* set = dynamic_cast<ASCSet*>(data);
	if (!set)
		return false;

	std::optional<NestedTalvenorFile::Contents> nested = NestedTalvenorFile::loadWithBlock(stream, kASCSetTalvenorFilePluginCategory, "Failed to load properties.");
	if (!nested)
		return false;
	// Objects that are not collections are deleted with the list.
	OwningDataList list = std::move(nested->data);
	const Properties& block = *nested->block;

	// Stays 0 when the block has no "Version", which equals blockVersion, so such a file loads
	// without a version warning.
	int storedVersion = 0;
	block.param("Version", storedVersion);
	// A file may hold many sets: each fault is said once for all of them.
	if (storedVersion > blockVersion)
		Log::repeated(Log::Warning, kASCSetTalvenorFilePluginCategory, "newer",
			fmt::format("ASCSet has newer version than your software supports: {} > {}. Trying to load anyway.", storedVersion, blockVersion),
			std::to_string(storedVersion));
	else if (storedVersion < blockVersion)
		Log::repeated(Log::Warning, kASCSetTalvenorFilePluginCategory, "older",
			fmt::format("ASCSet has older version than your software supports: {} < {}. Trying to load anyway.", storedVersion, blockVersion),
			std::to_string(storedVersion));

	if (const std::optional<bool> is2D = NestedTalvenorFile::storedIs2D(block, kASCSetTalvenorFilePluginCategory))
		set->setIs2D(*is2D);

	int added = 0;
	// Taking an object leaves its position empty instead of closing the gap, so the index can
	// simply advance.
	for (int i = 0; i < list.size(); ++i)
	{
		if (!dynamic_cast<AnatomicalStructureCollection*>(list[i]))
			continue;
		// Ownership passes from the list through a base-class pointer to a typed one. The check
		// above has proved the type, so the cast cannot give null and the release cannot lose the
		// object.
		std::unique_ptr<Data> taken = list.take(i);
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(taken.get());
		taken.release();
		set->add(std::unique_ptr<AnatomicalStructureCollection>(collection));
		++added;
	}

	// A missing count leaves 0 here, so a file with two collections and no count logs both
	// warnings below, the second as 0 against 2. The collections are in the set by then and stay
	// there.
	int count = 0;
	if (!block.param("NAnatomicalStructureCollections", count))
		Log::repeated(Log::Warning, kASCSetTalvenorFilePluginCategory, "not specified", "Number of anatomical structure collections not specified in properties.",
			"'" + set->name() + "'");
	if (count != added)
		Log::repeated(Log::Warning, kASCSetTalvenorFilePluginCategory, "could actually be loaded",
			fmt::format("{} anatomical structure collections specified in properties but {} could actually be loaded.", count, added),
			fmt::format("{} but {}", count, added));
	return true;
}

}
