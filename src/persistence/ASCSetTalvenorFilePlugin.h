// Data-file plug-in of the set of collections (ASCSet). A set is stored as a complete host data
// file nested in the outer one: its block holds "Version", "NAnatomicalStructureCollections" and
// "is2D" (absent from older files, which hold 3-D sets), its data list the set's collections,
// each stored by the plug-in of its own type. The focus is not stored.
//
// Type id 628004. Messages go to the category "AnatomyPlugin.ASCSetTalvenorFilePlugin".
#pragma once

#include "host/io/TalvenorFilePlugin.h"

#include <vector>

namespace Talvenor {

class ASCSetTalvenorFilePlugin : public TalvenorFilePlugin
{
public:
	static constexpr unsigned int setTypeId = 628004;
	// Written as "Version"; other stored versions load after a warning.
	static constexpr int blockVersion = 0;

	ASCSetTalvenorFilePlugin() = default;
	~ASCSetTalvenorFilePlugin() override;

	// A new, empty, non-2-D ASCSet for 628004; null otherwise.
	Data* loadInstance(unsigned int typeId, unsigned int formatVersion) override;
	// 628004 for an ASCSet, otherwise 0.
	unsigned int saveType(const Data* data) override;
	// Adds every collection of the nested file to the set, in stored order; other objects are
	// dropped. False (logged) when the nested file cannot be parsed or holds no block.
	bool load(unsigned int typeId, Data* data, std::istream& stream, Progress* progress) override;
	// Writes the nested file in one write; false (logged) when it cannot be built.
	bool save(Data* data, std::ostream& stream, Progress* progress) override;
	std::vector<unsigned int> typeIds() const override;
};

}
