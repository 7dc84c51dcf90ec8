/*
 * Puts data files behind the IoAlgorithm interface: compute() passes the location to read() or
 * write(), which turn a failed TalvenorFile call into the algorithm's own error. m_block serves
 * both directions, as the block to store when writing and the block found when reading. Results
 * stay in the object until takeOutput() and takeBlock() move them out.
 */
#include "host/io/TalvenorFileIoAlgorithm.h"

#include "host/core/Data.h"
#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/io/TalvenorFile.h"

#include <fstream>
#include <utility>

namespace Talvenor {

TalvenorFileIoAlgorithm::TalvenorFileIoAlgorithm()
	: IoAlgorithm(Read)
{
}

TalvenorFileIoAlgorithm::TalvenorFileIoAlgorithm(const DataList& data)
	: IoAlgorithm(Write)
	, m_input(data)
{
}

TalvenorFileIoAlgorithm::~TalvenorFileIoAlgorithm() = default;

void TalvenorFileIoAlgorithm::compute()
{
	readOrWrite([this](const Filesystem::Path& path) { read(path); }, [this](const Filesystem::Path& path) { write(path); },
		[this] {
			m_output = OwningDataList();
			m_block.reset();
		});
}

void TalvenorFileIoAlgorithm::read(const Filesystem::Path& path)
{
	// Cleared before the first check, so that a failing read cannot leave an earlier read's
	// results to be taken.
	m_output = OwningDataList();
	m_block.reset();
	if (!path.isFile())
		return fail("The data file '" + path.string() + (path.exists() ? "' is not a regular file" : "' does not exist"));
	auto contents = TalvenorFile::loadFromFile(path.string(), progress());
	if (!contents)
		return fail("Cannot read the data file '" + path.string() + "'");
	m_output = std::move(contents->data);
	m_block = std::move(contents->block);
}

void TalvenorFileIoAlgorithm::write(const Filesystem::Path& path)
{
	if (path.empty() || path.isDirectory())
		return fail("Cannot write a data file to '" + path.string() + "': not a file location");
	// The block is only lent here and stays set after the write; null stores none.
	if (!TalvenorFile::saveToFile(path.string(), m_block.get(), m_input, progress()))
		fail("Cannot write the data file '" + path.string() + "'");
}

OwningDataList TalvenorFileIoAlgorithm::takeOutput()
{
	return std::exchange(m_output, OwningDataList());
}

std::vector<std::string> TalvenorFileIoAlgorithm::supportedFileExtensions() const
{
	return {"tvf"};
}

std::string TalvenorFileIoAlgorithm::suggestedSaveFileName() const
{
	// The empty check also guards m_input[0] below.
	if (ioMode() != Write || m_input.empty())
		return {};
	return Filesystem::makePortableFilename(m_input[0]->name(), '_') + ".tvf";
}

bool TalvenorFileIoAlgorithm::canLoad(const Filesystem::Path& path) const
{
	if (!IoAlgorithm::canLoad(path))
		return false;
	std::ifstream in(path.native(), std::ios::binary);
	char header[TalvenorFile::magicSize] = {};
	in.read(header, sizeof(header));
	// gcount() limits the test to bytes really read: a 3-byte file passes 3, one that did not open
	// passes 0.
	return TalvenorFile::startsWithMagic(header, static_cast<std::size_t>(in.gcount()));
}

void TalvenorFileIoAlgorithm::setBlock(const Properties& block)
{
	m_block = std::make_unique<Properties>(block);
}

std::unique_ptr<Properties> TalvenorFileIoAlgorithm::takeBlock()
{
	return std::move(m_block);
}

}
