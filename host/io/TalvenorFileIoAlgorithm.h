// Reads or writes a host data file (TalvenorFile) at the algorithm's location, extension "tvf".
// The default constructor makes a reading algorithm, the one on a data list a writing one.
// compute() ends with status 0 (Success) or 1 (Error, with a level-4 message, running out of
// memory included); a failed write leaves no file behind and a failed read no output.
#pragma once

#include "host/core/DataList.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/OwningDataList.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class Properties;

class TalvenorFileIoAlgorithm : public IoAlgorithm
{
public:
	TalvenorFileIoAlgorithm();
	explicit TalvenorFileIoAlgorithm(const DataList& data);
	~TalvenorFileIoAlgorithm() override;

	void compute() override;
	// The objects of the last successful read, once.
	OwningDataList takeOutput() override;

	std::vector<std::string> supportedFileExtensions() const override;
	// Writing: the first object's name with ".tvf", made portable; reading: empty.
	std::string suggestedSaveFileName() const override;
	// A reading algorithm claims a file with the extension "tvf" (any case) that begins with a
	// data-file header.
	bool canLoad(const Filesystem::Path& path) const override;

	// Writing: the configuration block stored with the objects (none by default).
	void setBlock(const Properties& block);
	// Reading: the block of the last successful read (null when the file held none), once.
	std::unique_ptr<Properties> takeBlock();

private:
	void read(const Filesystem::Path& path);
	void write(const Filesystem::Path& path);

	DataList m_input;
	OwningDataList m_output;
	std::unique_ptr<Properties> m_block;
};

}
