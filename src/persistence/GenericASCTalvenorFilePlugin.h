// Data-file plug-in of the generic collection (GenericASC). A collection is stored as a complete
// host data file nested in the outer one: its block holds "Version", "NAnatomicalStructures",
// "is2D" (absent from older files, which hold 3-D collections), the collection's own structure
// block and one sub-block "as_<i>" per structure (its structure block plus "Identifier"); its data
// list holds the data objects of all those blocks. The display
// options travel as the collection's data component; display options stored under the former
// component name "SpineDataDisplayOptions" are moved into them after loading.
//
// Type ids: 624004 (read and written) and 626004 (read only). Messages go to the category
// "AnatomicalPlugin.AnatomicalStructureFactory".
#pragma once

#include "host/io/TalvenorFilePlugin.h"

#include <vector>

namespace Talvenor {

class GenericASCTalvenorFilePlugin : public TalvenorFilePlugin
{
public:
	// Read only; files are written with collectionTypeId.
	static constexpr unsigned int legacyCollectionTypeId = 626004;
	static constexpr unsigned int collectionTypeId = 624004;
	// Written as "Version"; other stored versions load after a warning.
	static constexpr int blockVersion = 0;

	GenericASCTalvenorFilePlugin() = default;
	~GenericASCTalvenorFilePlugin() override;

	// A new, empty 3-D GenericASC for either type id; null otherwise.
	Data* loadInstance(unsigned int typeId, unsigned int formatVersion) override;
	// 624004 for a GenericASC (subclasses included), otherwise 0.
	unsigned int saveType(const Data* data) override;
	// Reads the nested file. False (logged) when it cannot be parsed or lacks its block or a valid
	// structure count; a structure that cannot be built or read is skipped (logged) and the rest
	// loads. A negative or impossible count is refused (logged) and the structures present load.
	// A frame of the collection or of a structure that cannot be applied fails the load before
	// anything is loaded (each such structure logged).
	bool load(unsigned int typeId, Data* data, std::istream& stream, Progress* progress) override;
	// Writes the nested file in one write; false (logged) when it cannot be built.
	bool save(Data* data, std::ostream& stream, Progress* progress) override;
	// Moves "SpineDataDisplayOptions" out of the unrestored components into the display options.
	// Always true.
	bool loadCustomProperties(Data* data, Properties* properties) override;
	std::vector<unsigned int> typeIds() const override;
};

}
