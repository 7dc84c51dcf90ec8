/*
 * Sets up, runs and reports the import or export of one collection. compute() starts from failure,
 * hands over to read() or write(), which choose the zip or tvf form by the location's extension,
 * and then turns the failed and canceled flags into the status. An import leaves its result in
 * output, where takeOutput() fetches it, so compute() has to run first. canLoad() judges a zip
 * file by its root metadata alone, through claimsZip() and rootMetadataProblem().
 */
#include "persistence/ASCIoAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"
#include "persistence/ArchiveEntryWords.h"

#include "host/core/ByteBuffer.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/PropertiesIO.h"
#include "host/core/String.h"
#include "host/io/TalvenorFileIoAlgorithm.h"
#include "host/io/ZipArchive.h"

#include <algorithm>
#include <new>

namespace Talvenor {

namespace {

const char* const kASCIoAlgorithmCategory = "AnatomyPlugin.ASCIoAlgorithm";

// Type code of a location parameter in the property editor.
constexpr int kLocationParamType = 10;

}

bool ASCIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.empty())
	{
		if (out)
			*out = new ASCIoAlgorithm();
		return true;
	}
	if (data.size() != 1)
		return false;
	// The cast gives null for an object of another type as well as for a null entry, so both are
	// refused.
	const auto* collection = dynamic_cast<const AnatomicalStructureCollection*>(data[0]);
	if (!collection)
		return false;
	if (out)
		*out = new ASCIoAlgorithm(*collection);
	return true;
}

ASCIoAlgorithm::ASCIoAlgorithm()
	: IoAlgorithm(Read, FileLocation)
{
	configureDefaults();
	initParameters();
}

ASCIoAlgorithm::ASCIoAlgorithm(const AnatomicalStructureCollection& collection)
	: IoAlgorithm(Write, FileLocation)
	, inputCollection(&collection)
{
	initParameters();
	suggestedFileName = Filesystem::makePortableFilename(collection.name() + ".tvf", '_');
	// Once the collection is deleted the pointer is null instead of dangling; write() tests it,
	// logs the reason and leaves the run failed.
	collection.signalDataDeleted.connect(&inputGuard, [this](const Data*) { inputCollection = nullptr; });
}

ASCIoAlgorithm::~ASCIoAlgorithm() = default;

void ASCIoAlgorithm::initParameters()
{
	includeMeshes.setLabel("Meshes");
	includeImages.setLabel("Images");
	includeMeshes.setAttribute("useroption", "rw");
	includeImages.setAttribute("useroption", "rw");
}

void ASCIoAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	IoAlgorithm::configure(properties);
}

void ASCIoAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	IoAlgorithm::configuration(properties);
	properties->setParamType("location", kLocationParamType);
	properties->setParamAttributes("location", {{"type", "OpenDirectory"}});
}

void ASCIoAlgorithm::compute()
{
	// Failure is the starting point, so the early returns in read() and write() need not set
	// anything; only a step that has succeeded clears the flag. canceled is reset because the same
	// object may be run again.
	setStatus(Error);
	failed = true;
	canceled = false;
	try
	{
		if (ioMode() != Read)
			write();
		else
			read();
	}
	catch (const std::bad_alloc&)
	{
		// A file asking for more memory than there is fails like any other bad file.
		output.reset();
		// Needed although compute() began with it: readTvf() clears the flag once its reader
		// succeeds, and memory can still run out after that.
		failed = true;
		Log::error(kASCIoAlgorithmCategory, std::string("Out of memory while ") + (ioMode() != Read ? "exporting" : "importing") + " ASC: " + location());
	}
	// canceled is tested first because stopWhenCanceled() sets both flags; the other order would
	// report a cancelled run as an error.
	setStatus(canceled ? Canceled : failed ? Error : Success);
}

OwningDataList ASCIoAlgorithm::takeOutput()
{
	OwningDataList list;
	if (output)
		list.add(std::move(output));
	return list;
}

std::vector<std::string> ASCIoAlgorithm::supportedFileExtensions() const
{
	return {"zip", "tvf"};
}

std::string ASCIoAlgorithm::suggestedSaveFileName() const
{
	return suggestedFileName;
}

bool ASCIoAlgorithm::canLoad(const Filesystem::Path& path) const
{
	try
	{
		return claimsZip(path);
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kASCIoAlgorithmCategory, "Out of memory while probing " + path.string());
		return false;
	}
}

bool ASCIoAlgorithm::claimsZip(const Filesystem::Path& path)
{
	// The extension and file tests come first, so other files are turned down without being opened
	// as an archive.
	if (String::toLowerCopy(path.extension()) != "zip" || !path.isFile())
		return false;
	// A probe says nothing: an archive that is not claimed is read by the extension only, and
	// that read says once what is wrong with it.
	Log::Hold quiet;
	bool claimed = false;
	{
		// The inner block closes the archive before the held messages are discarded, so anything
		// logged on closing is dropped with them.
		const Compression::zip::ZipArchive archive(path, Compression::zip::ZipArchive::OpenExisting);
		claimed = archive.isOpen() && rootMetadataProblem(archive).empty();
	}
	quiet.discard();
	return claimed;
}

bool ASCIoAlgorithm::isFileVersionCompatible(const Properties& block)
{
	const std::optional<std::string> version = block.param<std::string>("version");
	// The text is compared exactly: "1" or "1.00" does not pass.
	return version && *version == "1.0";
}

// The tests run from coarse to fine: entry present, readable, valid JSON, "version" there, given
// as text, equal to "1.0". Each relies on the ones before it, and the first that fails supplies
// the message.
std::string ASCIoAlgorithm::rootMetadataProblem(const Compression::zip::ZipArchive& archive)
{
	// Asking only for entries that are there keeps the probe of foreign archives quiet.
	const std::vector<std::string> entries = archive.entries();
	// An entry that cannot be read (a size limit, a damaged stream) has been reported by the
	// archive already; only what could be read is judged as JSON.
	bool unreadable = false;
	// The result is null both for an entry that cannot be extracted and for one that is not JSON;
	// the unreadable flag tells the two apart.
	auto parse = [&](const std::string& entry) -> std::unique_ptr<Properties> {
		const std::optional<ByteBuffer> bytes = archive.extractSingle(entry);
		unreadable = !bytes;
		return bytes ? PropertiesIO::loadFromString(ByteBufferView(*bytes).toString(), 2) : nullptr;
	};

	if (std::find(entries.begin(), entries.end(), kMetadataFile) == entries.end())
	{
		// A tree packed together with its folder has its root metadata one level or more down.
		std::string nested;
		// The entry with the fewest slashes wins: "a/metadata.json" (one) is preferred to
		// "a/b/metadata.json" (two). Among equally deep ones the first listed stays, as the
		// comparison is strict.
		for (const std::string& entry : entries)
			if (String::endsWith(entry, std::string("/") + kMetadataFile) &&
				(nested.empty() || std::count(entry.begin(), entry.end(), '/') < std::count(nested.begin(), nested.end(), '/')))
				nested = entry;
		std::string problem = std::string("no \"") + kMetadataFile + "\" at the archive's root";
		// The hint about packing is added only if the nested file parses and has a "version", so
		// an unrelated file of the same name does not prompt it.
		if (const auto block = nested.empty() ? nullptr : parse(nested); block && block->hasParam("version"))
			problem += ", found \"" + nested + "\" (pack the folder's contents, not the folder)";
		return problem;
	}
	const std::unique_ptr<Properties> block = parse(kMetadataFile);
	// Has to come before the test for null, which would otherwise call an unreadable entry invalid
	// JSON.
	if (unreadable)
		return kUnreadableMetadata;
	if (!block)
		return std::string("the root \"") + kMetadataFile + "\" is not valid JSON";
	const PropertiesDetail::Param* version = block->findParam("version");
	if (!version)
		return std::string("the root \"") + kMetadataFile + "\" has no \"version\", expected \"1.0\"";
	// A bare number such as 1.0 is caught here, so the message can point to the absent quotes
	// instead of calling the version unsupported.
	if (version->value.kind != PropertiesDetail::ValueKind::Text)
		return "\"version\" is given as " + version->value.text + " without quotes, expected the text \"1.0\"";
	if (!isFileVersionCompatible(*block))
		return "unsupported version \"" + version->value.text + "\", expected \"1.0\"";
	return "";
}

bool ASCIoAlgorithm::isPlainName(const std::string& name)
{
	// The explicit length 3 puts the NUL character into the set; without it the string would end
	// before the NUL. Only the whole names "." and ".." are refused, so "..a" passes.
	return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A caller has to return at once when this gives true, since a later change to failed would not
// undo the cancelled status.
bool ASCIoAlgorithm::stopWhenCanceled(const Progress::Task& task, const std::string& what)
{
	if (!task.wasCanceled())
		return false;
	failed = true;
	canceled = true;
	Log::error(kASCIoAlgorithmCategory, what + " was cancelled");
	return true;
}

void ASCIoAlgorithm::read()
{
	const Filesystem::Path path(location());
	if (!path.isFile())
		return;
	// The same rule as canLoad(): extensions match whatever their case.
	const std::string extension = String::toLowerCopy(path.extension());
	const std::vector<std::string> supported = supportedFileExtensions();
	if (std::find(supported.begin(), supported.end(), extension) == supported.end())
		return;
	output.reset();
	// Past the test above the extension is "zip" or "tvf", so the else branch can only mean "tvf".
	if (extension == "zip")
		readZip();
	else
		readTvf();
}

void ASCIoAlgorithm::write()
{
	const Filesystem::Path path(location());
	// The checks from here on come before any writing, so a refusal leaves the location untouched.
	// Each one logs its reason and returns with failed still set.
	if (!inputCollection)
	{
		Log::error(kASCIoAlgorithmCategory, "Cannot export: the collection to export is gone");
		return;
	}
	if (path.empty())
	{
		Log::error(kASCIoAlgorithmCategory, "Cannot export: no file location given");
		return;
	}
	// An existing regular file is accepted as a target; only a folder or another kind of entry is
	// refused.
	if (path.exists() && !path.isFile())
	{
		Log::error(kASCIoAlgorithmCategory, "Cannot export to " + path.string() + (path.isDirectory() ? ": it is a folder, not a file" : ": it is not a regular file"));
		return;
	}
	// A bare file name has an empty parent path and passes. A folder that does not exist is
	// refused rather than created.
	if (const Filesystem::Path folder = path.parentPath(); !folder.empty() && !folder.isDirectory())
	{
		Log::error(kASCIoAlgorithmCategory, "Cannot export to " + path.string() + ": the folder " + folder.string() + " does not exist");
		return;
	}
	const std::string extension = String::toLowerCopy(path.extension());
	if (extension == "zip")
		writeZip();
	else if (extension == "tvf")
		writeTvf();
	else
		Log::error(kASCIoAlgorithmCategory, "Cannot write unsupported file format: \"" + path.extension() + "\"");
}

void ASCIoAlgorithm::readTvf()
{
	Progress::Task task(progress(), 1, "");
	task.setDescription("Importing ASC...");

	TalvenorFileIoAlgorithm reader;
	reader.setLocation(location());
	reader.compute();
	failed = reader.status() != Success;
	if (failed)
		return;

	OwningDataList items = reader.takeOutput();
	// A successful read is not enough: the file must hold exactly one object, and that must be a
	// collection. The flag is therefore set again until both are known.
	failed = true;
	if (items.size() != 1)
		return;
	std::unique_ptr<AnatomicalStructureCollection> collection = items.extractFirst<AnatomicalStructureCollection>(0);
	// Cancellation is checked before output is filled, so a cancelled import has nothing to hand
	// out.
	if (!collection || stopWhenCanceled(task, "Importing ASC"))
		return;
	failed = false;
	task.incrementStep(1);
	output = std::move(collection);
}

void ASCIoAlgorithm::writeTvf()
{
	Progress::Task task(progress(), 1, "");
	task.setDescription("Exporting ASC...");

	// The data-file writer takes a list of mutable objects but only reads them.
	DataList items;
	items.add(const_cast<AnatomicalStructureCollection*>(inputCollection));
	TalvenorFileIoAlgorithm writer(items);
	writer.setLocation(location());
	writer.compute();
	// Replaces the failure assumed by compute() with the writer's own result.
	failed = writer.status() != Success;
	task.incrementStep(1);
}

}
