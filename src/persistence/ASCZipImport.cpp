// Zip import of ASCIoAlgorithm: the archive is read as the folder tree it unpacks to (the archive
// refuses entries that would leave it), the root metadata makes the collection, each structure
// folder one structure, and the STL and NIfTI files fill the structures' stores. The metadata and
// the meshes are read from memory; only the images, whose reader opens files, are written into a
// temporary folder. What is held in memory at once has a budget, beyond which entries go to the
// folder too, and each entry's bytes go once it was read. The collection becomes the output only
// when every stage succeeded.

#include "persistence/ASCIoAlgorithm.h"
#include "persistence/ArchiveEntryWords.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/AnatomicalStructureFactory.h"
#include "model/AnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/LogHoldEdit.h"
#include "host/core/MatrixUtils.h"
#include "host/core/OwningDataList.h"
#include "host/core/Progress.h"
#include "host/core/PropertiesIO.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/ZipArchive.h"

#include <Eigen/LU>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Talvenor {

// The folder tree of an archive under a root folder, without the folder itself: which paths are
// files and which folders, what each folder lists, and the bytes of the files kept in memory.
// Paths are those the files would have on disk, so that the import's steps and messages are the
// same whether a file was written out or not.
class ZipImportTree
{
public:
	explicit ZipImportTree(Filesystem::Path root)
		: m_root(std::move(root))
	{
		m_folders[m_root.string()];
	}

	// Records an entry of the archive ("L1/", "L1/a.stl") and the folders on its way.
	void addEntry(const std::string& name)
	{
		const bool isFolder = !name.empty() && name.back() == '/';
		const std::string relative = isFolder ? name.substr(0, name.size() - 1) : name;
		std::string parent = m_root.string();
		for (std::size_t start = 0; start <= relative.size();)
		{
			const std::size_t slash = std::min(relative.find('/', start), relative.size());
			const bool last = slash == relative.size();
			const Filesystem::Path path = m_root / relative.substr(0, slash);
			const bool folder = !last || isFolder;
			if (folder ? m_folders.try_emplace(path.string()).second : m_files.insert(path.string()).second)
				m_folders[parent].emplace_back(path);
			parent = path.string();
			start = slash + 1;
		}
	}

	// Sorts every folder's list by name, as a scan of the folder on disk lists it.
	void finish()
	{
		for (auto& [folder, children] : m_folders)
			std::sort(children.begin(), children.end(), [](const Filesystem::Path& a, const Filesystem::Path& b) { return a.filename() < b.filename(); });
	}

	void keep(const std::string& name, ByteBuffer bytes)
	{
		ByteBuffer& slot = m_bytes[(m_root / name).string()];
		m_held -= slot.size();
		slot = std::move(bytes);
		m_held += slot.size();
		m_heldAtMost = std::max(m_heldAtMost, m_held);
	}
	// Lets the bytes of a file go once it was read. The file cannot be read again: it was never
	// written to the folder.
	void release(const Filesystem::Path& path)
	{
		if (const auto found = m_bytes.find(path.string()); found != m_bytes.end())
		{
			m_held -= found->second.size();
			m_bytes.erase(found);
		}
	}
	std::uint64_t heldAtMost() const { return m_heldAtMost; }

	bool isFile(const Filesystem::Path& path) const { return m_files.count(path.string()) != 0; }
	bool isDirectory(const Filesystem::Path& path) const { return m_folders.count(path.string()) != 0; }
	// What the folder holds, files and folders, sorted by name.
	std::vector<Filesystem::Path> scan(const Filesystem::Path& folder, const std::function<bool(const Filesystem::Path&)>& filter) const
	{
		std::vector<Filesystem::Path> listed;
		if (const auto found = m_folders.find(folder.string()); found != m_folders.end())
			for (const Filesystem::Path& path : found->second)
				if (!filter || filter(path))
					listed.push_back(path);
		return listed;
	}
	// The bytes of a file kept in memory; null for one that was not kept or was released.
	const ByteBuffer* bytes(const Filesystem::Path& path) const
	{
		const auto found = m_bytes.find(path.string());
		return found != m_bytes.end() ? &found->second : nullptr;
	}

private:
	Filesystem::Path m_root;
	std::unordered_map<std::string, std::vector<Filesystem::Path>> m_folders;
	std::unordered_set<std::string> m_files;
	std::unordered_map<std::string, ByteBuffer> m_bytes;
	std::uint64_t m_held = 0;
	std::uint64_t m_heldAtMost = 0;
};

namespace {

const char* const kASCZipImportCategory = "AnatomyPlugin.ASCIoAlgorithm";
// Folders of the import's extraction in the temporary folder.
const char* const kExtractionPrefix = "talvenor-zip-import-";
// Mesh files up to this size are read from memory, larger ones from the folder.
constexpr std::uint64_t kLargestMeshInMemory = std::uint64_t(64) << 20;

// Reads the frame "matrixToWorld" of a block into `matrix`. Absent: true and `matrix` unchanged.
// Present but not a usable 4x4 matrix (an object included): false, and the cause is logged naming
// the archive and the entry `entry` it was read from.
bool readFrame(const Properties& block, Eigen::Matrix4d& matrix, const std::string& archive, const std::string& entry)
{
	if (!block.hasParam("matrixToWorld") && block.subPropertiesAll("matrixToWorld").empty())
		return true;
	Eigen::Matrix4d read;
	if (!block.param("matrixToWorld", read) || !MatrixUtils::isPose(read))
	{
		Log::error(kASCZipImportCategory, "Cannot import " + archive + ": \"" + entry + "\": its frame \"matrixToWorld\" is not a finite, invertible affine 4x4 matrix (last row 0, 0, 0, 1)");
		return false;
	}
	matrix = read;
	return true;
}

// What a member of the metadata takes.
enum class Takes
{
	Text,
	TrueOrFalse,
	Texts,
	Object
};

std::string inWords(Takes takes)
{
	switch (takes)
	{
	case Takes::Text:
		return "a text";
	case Takes::TrueOrFalse:
		return "true or false";
	case Takes::Texts:
		return "a list of texts";
	case Takes::Object:
		break;
	}
	return "an object";
}

// A value as a message names it: by its kind, a text or a number with it (a long text cut short,
// never inside a character).
std::string given(const PropertiesDetail::Value& value)
{
	using PropertiesDetail::ValueKind;
	constexpr std::size_t kShown = 40;
	switch (value.kind)
	{
	case ValueKind::Text:
	{
		std::size_t keep = std::min(value.text.size(), kShown);
		while (keep < value.text.size() && keep > 0 && (static_cast<unsigned char>(value.text[keep]) & 0xC0) == 0x80)
			--keep;
		return "the text \"" + value.text.substr(0, keep) + (keep < value.text.size() ? "...\"" : "\"");
	}
	case ValueKind::Bool:
		return value.text;
	case ValueKind::Int:
	case ValueKind::Int64:
	case ValueKind::UInt64:
	case ValueKind::Float:
	case ValueKind::Double:
		return "the number " + value.text;
	case ValueKind::TextList:
		return value.text.empty() ? "an empty list" : "a list of texts";
	case ValueKind::Vec3dList:
	case ValueKind::Vec4dList:
		return "a list of lists of numbers";
	default:
		return "a list of numbers";
	}
}

// Why the member `name` of a metadata block is not what it takes, in words for a message
// ("\"is2D\" takes true or false, not the text \"yes\""); empty when it is absent or fits. A
// value is taken as JSON gives it: the text "true" is no truth value, the number 5 no text.
// `path` leads from the metadata file's top to the block ("Meshes/a/"), for the message.
std::string memberProblem(const Properties& block, const std::string& name, Takes takes, const std::string& path = "")
{
	const std::string quoted = "\"" + path + name + "\"";
	const std::string member = quoted + " takes " + inWords(takes) + ", not ";
	const std::size_t objects = block.subPropertiesAll(name).size();
	const PropertiesDetail::Param* param = block.findParam(name);
	if (takes == Takes::Object)
	{
		if (param)
			return member + given(param->value);
		return objects > 1 ? quoted + " takes one object, not a list of " + std::to_string(objects) + " objects" : "";
	}
	if (!param)
		return objects == 0 ? "" : member + (objects == 1 ? "an object" : "a list of objects");
	using PropertiesDetail::ValueKind;
	const ValueKind kind = param->value.kind;
	const bool fits = takes == Takes::Text ? kind == ValueKind::Text : takes == Takes::TrueOrFalse ? kind == ValueKind::Bool : kind == ValueKind::TextList;
	return fits ? "" : member + given(param->value);
}

// The first problem of the members of a block, in the order listed; empty when there is none.
std::string membersProblem(const Properties& block, const std::vector<std::pair<std::string, Takes>>& members, const std::string& path = "")
{
	for (const auto& [name, takes] : members)
		if (std::string problem = memberProblem(block, name, takes, path); !problem.empty())
			return problem;
	return {};
}

// The tree's answers where there is one, the disk's otherwise.
bool isFileIn(const ZipImportTree* tree, const Filesystem::Path& path)
{
	return tree ? tree->isFile(path) : path.isFile();
}

bool isDirectoryIn(const ZipImportTree* tree, const Filesystem::Path& path)
{
	return tree ? tree->isDirectory(path) : path.isDirectory();
}

std::vector<Filesystem::Path> scanIn(const ZipImportTree* tree, const Filesystem::Path& folder, const std::function<bool(const Filesystem::Path&)>& filter)
{
	return tree ? tree->scan(folder, filter) : Filesystem::Directory(folder).scan(filter, Filesystem::Directory::Sort::ByName);
}

std::unique_ptr<Properties> loadJsonIn(const ZipImportTree* tree, const Filesystem::Path& file)
{
	if (const ByteBuffer* bytes = tree ? tree->bytes(file) : nullptr)
		return PropertiesIO::loadFromString(bytes->toString());
	return PropertiesIO::loadFromJSON(file.string());
}

std::vector<Filesystem::Path> filesOf(const ZipImportTree* tree, const Filesystem::Path& folder, const std::function<bool(const Filesystem::Path&)>& accept)
{
	return scanIn(tree, folder, [&](const Filesystem::Path& path) { return isFileIn(tree, path) && accept(path); });
}

// Endings of the data files read, lower-case, the longer first where one ends another.
const std::vector<std::string> kMeshEndings = {".stl"};
const std::vector<std::string> kImageEndings = {".nii.gz", ".nii"};

// The store key of a data file with one of the endings (compared without case): its name without
// the ending. Empty for any other file, and for a name that is nothing but the ending.
std::optional<std::string> keyOf(const Filesystem::Path& file, const std::vector<std::string>& endings)
{
	const std::string name = file.filename();
	const std::string lower = String::toLowerCopy(name);
	for (const std::string& ending : endings)
		if (lower.size() > ending.size() && lower.ends_with(ending))
			return name.substr(0, name.size() - ending.size());
	return std::nullopt;
}


// Whatever else lies in a structure folder is not read, and would be gone after the next export;
// each such entry is named, so that its loss does not go unnoticed.
void reportUnreadEntries(const ZipImportTree* tree, const Filesystem::Path& folder, const EntryWords& words)
{
	for (const Filesystem::Path& entry : scanIn(tree, folder, {}))
	{
		if (isFileIn(tree, entry) && (entry.filename() == kMetadataFile || keyOf(entry, kMeshEndings) || keyOf(entry, kImageEndings)))
			continue;
		const std::string kind = std::string(isDirectoryIn(tree, entry) ? "Skipping a folder" : "Skipping a file") + " that the import does not read";
		Log::repeated(Log::Warning, kASCZipImportCategory, kind, kind + ": " + words.of(entry), words.of(entry));
	}
}

// How one kind of data file is read into one store.
template <class T>
struct DataFileKind
{
	std::vector<std::string> endings;  // kMeshEndings, kImageEndings
	std::string written;  // the ending the export writes: ".stl", ".nii"
	std::string metadataName;  // "Meshes", "Images"
	std::string what;          // "mesh", "image"
	// The objects the reader gives for the file, and whether it succeeded.
	std::function<std::pair<bool, std::vector<std::unique_ptr<T>>>(const Filesystem::Path&)> load;
	std::function<KeyValueStore<std::unique_ptr<T>>&(AnatomicalStructure&)> store;
};

// The files of the kind in the folder, one per store key, each where its key's first name sorts.
// Names that differ only in the case of their ending, or a packed and a plain image of one name,
// give the same key, and a store holds one value per key: the file with the ending the export
// writes is read, else the first by name, and each other one is named with the file read in its
// place.
template <class T>
std::vector<Filesystem::Path> filesByKey(const DataFileKind<T>& kind, const ZipImportTree* tree, const Filesystem::Path& folder, const EntryWords& words)
{
	std::vector<Filesystem::Path> chosen;
	std::vector<Filesystem::Path> leftOut;
	std::unordered_map<std::string, std::size_t> slotOfKey;
	const auto asWritten = [&](const Filesystem::Path& file) { return file.filename().ends_with(kind.written); };
	for (const Filesystem::Path& file : filesOf(tree, folder, [&](const Filesystem::Path& p) { return keyOf(p, kind.endings).has_value(); }))
	{
		const auto [slot, isNew] = slotOfKey.emplace(*keyOf(file, kind.endings), chosen.size());
		if (isNew)
			chosen.push_back(file);
		else if (asWritten(file) && !asWritten(chosen[slot->second]))
			leftOut.push_back(std::exchange(chosen[slot->second], file));
		else
			leftOut.push_back(file);
	}
	std::sort(leftOut.begin(), leftOut.end(), [](const Filesystem::Path& a, const Filesystem::Path& b) { return a.filename() < b.filename(); });
	for (const Filesystem::Path& file : leftOut)
	{
		const std::string key = *keyOf(file, kind.endings);
		Log::repeated(Log::Warning, kASCZipImportCategory, "Leaving out a " + kind.what + " file of a key read from another",
			"Leaving out " + words.of(file) + ": " + words.of(chosen[slotOfKey.at(key)]) + " gives the same " + kind.what + " key \"" + key + "\" and is read instead",
			words.of(file));
	}
	return chosen;
}

// A file of the kind that the folder's metadata describes and the archive lacks is said, naming
// the structure and the file: the collection would otherwise go on without it as if it had never
// been there. Every member of the kind's block names a key, whatever it holds.
template <class T>
void reportDescribedFilesMissing(const DataFileKind<T>& kind, const Properties& folderBlock, const Filesystem::Path& folder,
	const std::vector<std::pair<std::string, std::unique_ptr<T>>>& kept, const EntryWords& words)
{
	if (folderBlock.subPropertiesAll(kind.metadataName).size() != 1)
		return;
	const Properties& kindBlock = *folderBlock.subProperties(kind.metadataName);
	std::vector<std::string> described = kindBlock.paramNames();
	for (const Properties* keyBlock : kindBlock.subProperties())
		described.push_back(keyBlock->name());
	std::sort(described.begin(), described.end());
	described.erase(std::unique(described.begin(), described.end()), described.end());
	const std::string structure = "\"" + folder.filename() + "\"";
	for (const std::string& key : described)
	{
		if (std::any_of(kept.begin(), kept.end(), [&key](const auto& read) { return read.first == key; }))
			continue;
		const std::string file = words.of(folder / (key + kind.written));
		Log::repeated(Log::Warning, kASCZipImportCategory, "no " + kind.what + " file",
			"Leaving out the " + kind.what + " \"" + key + "\" of the structure " + structure + ": its metadata describes it, but the archive holds no file " + file,
			file);
	}
}

// Reads every file of the kind in each folder into the store of the structure named like the
// folder, then applies the folder's metadata of each key. Any failure sets `failed` (logged).
template <class T>
bool readDataFiles(const DataFileKind<T>& kind, ZipImportTree* tree, const std::vector<Filesystem::Path>& folders,
	const std::map<std::string, Properties>& metadata, AnatomicalStructureCollection& collection, const std::string& archive, const EntryWords& words, bool& failed)
{
	// The first structure of each identifier in index order, as anatomicalStructureByIdentifier
	// finds it; a search of the list for each folder would make the import quadratic in the
	// number of structures. Reading files adds no structure and renames none.
	std::unordered_map<std::string, AnatomicalStructure*> byIdentifier;
	for (AnatomicalStructure* structure : collection.anatomicalStructures())
		byIdentifier.emplace(structure->identifier(), structure);
	const Log::Repeats repeats;

	// Each folder is listed once (scanAsSubFolders), so its files are read once and their bytes
	// go right after.
	for (const Filesystem::Path& folder : folders)
	{
		std::vector<std::pair<std::string, std::unique_ptr<T>>> kept;
		for (const Filesystem::Path& file : filesByKey(kind, tree, folder, words))
		{
			auto [ok, objects] = words.readingEach(file, [&] { return kind.load(file); });
			if (tree)
				tree->release(file);
			if (!ok || objects.size() != 1 || !objects.front() || failed)
			{
				failed = true;
				Log::repeated(Log::Error, kASCZipImportCategory, "Issue reading " + kind.what, "Issue reading " + kind.what + ": " + words.of(file), words.of(file));
				continue;
			}
			kept.emplace_back(*keyOf(file, kind.endings), std::move(objects.front()));
		}
		if (failed)
			return false;

		const auto found = byIdentifier.find(folder.filename());
		AnatomicalStructure* structure = found != byIdentifier.end() ? found->second : nullptr;
		if (!structure)
		{
			failed = true;
			Log::error(kASCZipImportCategory, "Issue reading " + kind.what + ". No AS with identifier: " + folder.filename());
			return false;
		}

		const auto folderBlock = metadata.find(folder.string());
		if (folderBlock != metadata.end())
			reportDescribedFilesMissing(kind, folderBlock->second, folder, kept, words);
		// What the metadata says of each file read is applied only when it is what it should be.
		std::string problem = folderBlock == metadata.end() || kept.empty() ? "" : memberProblem(folderBlock->second, kind.metadataName, Takes::Object);
		const Properties* kindBlock = folderBlock != metadata.end() && problem.empty() ? folderBlock->second.subProperties(kind.metadataName) : nullptr;
		for (auto it = kept.begin(); kindBlock && it != kept.end() && problem.empty(); ++it)
		{
			const std::string& key = it->first;
			problem = memberProblem(*kindBlock, key, Takes::Object, kind.metadataName + "/");
			if (const Properties* keyBlock = problem.empty() ? kindBlock->subProperties(key) : nullptr)
				problem = membersProblem(*keyBlock, {{"name", Takes::Text}, {"Attributes", Takes::Object}, {"DataComponents", Takes::Object}},
					kind.metadataName + "/" + key + "/");
		}
		if (!problem.empty())
		{
			failed = true;
			const Filesystem::Path file = folder / kMetadataFile;
			Log::error(kASCZipImportCategory, "Cannot import " + archive + ": \"" + folder.filename() + "/" + kMetadataFile + "\": " + problem);
			Log::error(kASCZipImportCategory, "Issue reading metadata: " + words.of(file));
			return false;
		}
		for (auto& [key, object] : kept)
		{
			const Properties* keyBlock = kindBlock ? kindBlock->subProperties(key) : nullptr;
			if (keyBlock)
			{
				if (const std::optional<std::string> name = keyBlock->param<std::string>("name"))
					object->setName(*name);
				if (const Properties* components = keyBlock->subProperties("DataComponents"))
					object->components().configure(components);
			}
			auto& entry = kind.store(*structure)[key];
			entry.replace(std::move(object));
			if (keyBlock)
				if (const Properties* attributes = keyBlock->subProperties("Attributes"))
					entry.modify([attributes](Properties& a) { a.copyFrom(*attributes, Properties::CopySubProperties); });
		}
	}
	return true;
}

}

void ASCIoAlgorithm::readZip()
{
	failed = true;
	Progress::Task task(progress(), 5, "");
	task.setDescription("Importing ASC...");
	const std::string what = "Importing ASC";

	// The folder goes with this scope however the import ends; what runs that died left
	// behind is cleared once it is a day old.
	Filesystem::removeStaleTemporaryDirectories(kExtractionPrefix, std::chrono::hours(24));
	const Filesystem::TemporaryDirectory temporary("", true, kExtractionPrefix);
	if (!temporary.valid())
		return;
	const Filesystem::Path& root = temporary.path();
	ZipImportTree tree(root);
	importTree = &tree;
	zipHeldAtMost = 0;
	struct ClearOnExit
	{
		ZipImportTree*& held;
		~ClearOnExit() { held = nullptr; }
	} clearTree{importTree};

	{
		// Entries with absolute names or ".." are refused before anything is written.
		Compression::zip::ZipArchive archive(Filesystem::Path(location()), Compression::zip::ZipArchive::OpenExisting);
		// A root metadata that would be refused is reported with its cause, and the archive is
		// not unpacked for nothing.
		if (const std::string problem = archive.isOpen() ? rootMetadataProblem(archive) : ""; !problem.empty())
		{
			archive.discard();
			if (problem != kUnreadableMetadata)
				Log::error(kASCZipImportCategory, "Cannot import " + location() + ": " + problem);
			Log::error(kASCZipImportCategory, "Issue reading global metadata: " + EntryWords(root, location()).of(root / kMetadataFile));
			return;
		}
		// Only the images go to the folder, for their reader opens files; the metadata and the
		// meshes stay in memory, and what the import does not read is only checked. Written out,
		// an archive of many small structures spends most of its import in the file system. A
		// large mesh goes to the folder too: there it costs no memory besides the mesh read from it,
		// and one file more is nothing beside its size.
		// What goes to memory has a budget, taken in archive order; an entry that would pass it
		// goes to the folder like a large mesh.
		std::uint64_t budgetLeft = zipMemoryBudget;
		const auto inMemory = [&budgetLeft](std::uint64_t size) {
			using Placement = Compression::zip::ZipArchive::Placement;
			if (size > budgetLeft)
				return Placement::File;
			budgetLeft -= size;
			return Placement::Memory;
		};
		const auto place = [this, &inMemory](const std::string& name, std::uint64_t size) {
			using Placement = Compression::zip::ZipArchive::Placement;
			if (std::count(name.begin(), name.end(), '/') > 1)
				return Placement::Check;
			const Filesystem::Path path(name);
			if (path.filename() == kMetadataFile)
				return inMemory(size);
			if (includeMeshes && keyOf(path, kMeshEndings))
				return size <= kLargestMeshInMemory ? inMemory(size) : Placement::File;
			if (includeImages && keyOf(path, kImageEndings))
				return Placement::File;
			return Placement::Check;
		};
		const bool extracted = archive.isOpen() &&
			archive.extractAll(Filesystem::Directory(root), place, [&tree](const std::string& name, ByteBuffer bytes) { tree.keep(name, std::move(bytes)); });
		zipHeldAtMost = tree.heldAtMost();
		if (extracted)
		{
			for (const std::string& name : archive.entries())
				tree.addEntry(name);
			tree.finish();
		}
		archive.discard();
		if (!extracted)
			return;
	}
	if (stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	std::vector<std::string> order;
	std::unique_ptr<AnatomicalStructureCollection> collection = readGlobalMetadata(root, order);
	if (!collection || stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	const std::vector<Filesystem::Path> folders = scanAsSubFolders(root, order);
	std::map<std::string, Properties> metadata;
	if (!readASMetadata(folders, *collection, metadata) || stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	if (!readMeshes(folders, metadata, *collection) || stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	if (!readImages(folders, metadata, *collection) || stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	output = std::move(collection);
}

std::unique_ptr<AnatomicalStructureCollection> ASCIoAlgorithm::readGlobalMetadata(const Filesystem::Path& root, std::vector<std::string>& order)
{
	const Filesystem::Path file = root / kMetadataFile;
	const EntryWords words(root, location());
	const auto fail = [&]() -> std::unique_ptr<AnatomicalStructureCollection> {
		failed = true;
		Log::error(kASCZipImportCategory, "Issue reading global metadata: " + words.of(file));
		return nullptr;
	};

	const std::unique_ptr<Properties> block = isFileIn(importTree, file) ? words.reading([&] { return loadJsonIn(importTree, file); }) : nullptr;
	if (importTree)
		importTree->release(file);
	if (!block || !isFileVersionCompatible(*block))
		return fail();
	failed = false;
	const auto refuse = [&](const std::string& problem) {
		Log::error(kASCZipImportCategory, "Cannot import " + location() + ": \"" + kMetadataFile + "\": " + problem);
		return fail();
	};

	if (!block->hasParam("serializationID") && !block->subProperties("serializationID"))
		return refuse("\"serializationID\" is missing");
	if (const std::string problem = membersProblem(*block, {{"serializationID", Takes::Text}, {"is2D", Takes::TrueOrFalse}, {"name", Takes::Text},
			{"asOrder", Takes::Texts}, {"Attributes", Takes::Object}, {"DataComponents", Takes::Object}});
		!problem.empty())
		return refuse(problem);
	const std::optional<std::string> id = block->param<std::string>("serializationID");
	std::unique_ptr<AnatomicalStructure> structure = AnatomicalStructureFactory::constructBySerializationID(*id);
	if (!structure)
		return fail();
	auto* typed = dynamic_cast<AnatomicalStructureCollection*>(structure.get());
	if (!typed)
		return refuse("the type \"" + *id + "\" that \"serializationID\" names is not a collection");
	std::unique_ptr<AnatomicalStructureCollection> collection(typed);
	structure.release();

	Eigen::Matrix4d matrix = collection->matrixToWorld();
	if (!readFrame(*block, matrix, location(), kMetadataFile))
		return fail();
	// Archives written before the flag was stored hold 3-D collections.
	bool is2D = collection->is2D();
	block->param("is2D", is2D);
	collection->setIs2D(is2D);

	if (const Properties* attributes = block->subProperties("Attributes"))
		collection->attributes().copyFrom(*attributes, Properties::CopySubProperties);
	if (const Properties* components = block->subProperties("DataComponents"))
		collection->components().configure(components);
	collection->setMatrixToWorld(matrix, true);
	if (const std::optional<std::string> name = block->param<std::string>("name"))
		collection->setName(*name);
	if (block->hasParam("asOrder"))
		block->param("asOrder", order);
	keepFirstOfEachName(order);
	return collection;
}

std::vector<Filesystem::Path> ASCIoAlgorithm::scanAsSubFolders(const Filesystem::Path& root, const std::vector<std::string>& order) const
{
	const Log::Repeats repeats;
	std::vector<Filesystem::Path> folders;
	for (const std::string& name : order)
	{
		const std::string quotedName = "\"" + name + "\"";
		if (!isPlainName(name))
		{
			Log::repeated(Log::Warning, kASCZipImportCategory, "not a plain folder name",
				"Ignoring the entry " + quotedName + " of \"asOrder\": it is not a plain folder name", quotedName);
			continue;
		}
		const Filesystem::Path folder = root / name;
		if (isDirectoryIn(importTree, folder))
			folders.push_back(folder);
		else
			// The structure it names is missing from the archive: said, so that an incomplete
			// archive does not pass for a whole one.
			Log::repeated(Log::Warning, kASCZipImportCategory, "no folder",
				"Leaving out the structure " + quotedName + " that \"asOrder\" names: the archive holds no folder " + quotedName, quotedName);
	}
	const std::unordered_set<std::string> named(order.begin(), order.end());
	const auto listed = [&](const Filesystem::Path& path) { return named.count(path.filename()) != 0; };
	for (const Filesystem::Path& folder : scanIn(importTree, root, [&](const Filesystem::Path& path) { return isDirectoryIn(importTree, path) && !listed(path); }))
		folders.push_back(folder);
	return folders;
}

void ASCIoAlgorithm::keepFirstOfEachName(std::vector<std::string>& order)
{
	// A name listed again would make its structure again from the same folder: a collection of
	// two structures of one identifier, which no export can write back, and as many structures
	// as the list is long. Each name counts once, at its first place; each repeated one is named.
	std::unordered_map<std::string_view, std::size_t> times;
	std::vector<std::string_view> repeated;
	for (const std::string& name : order)
		if (++times[name] == 2)
			repeated.push_back(name);
	if (repeated.empty())
		return;
	const Log::Repeats repeats;
	for (const std::string_view name : repeated)
	{
		const std::string quotedName = "\"" + std::string(name) + "\"";
		const std::string count = std::to_string(times.at(name)) + " times";
		Log::repeated(Log::Warning, kASCZipImportCategory, "named more than once",
			"Reading the structure folder " + quotedName + " once: \"asOrder\" names it " + count, quotedName + " (" + count + ")");
	}
	std::vector<std::string> distinct;
	distinct.reserve(times.size());
	for (const std::string& name : order)
		if (std::size_t& count = times.at(name); count != 0)
		{
			count = 0;
			distinct.push_back(name);
		}
	order = std::move(distinct);
}

bool ASCIoAlgorithm::readASMetadata(const std::vector<Filesystem::Path>& folders, AnatomicalStructureCollection& collection, std::map<std::string, Properties>& metadata)
{
	// The metadata file that gave each identifier: two folders of one identifier would give a
	// collection that no export can write back, whose files the lookup by identifier would put
	// into one structure.
	std::unordered_map<std::string, Filesystem::Path> fileOfIdentifier;
	const Log::Repeats repeats;
	for (const Filesystem::Path& folder : folders)
	{
		const EntryWords words(folder.parentPath(), location());
		const std::vector<Filesystem::Path> files = filesOf(importTree, folder, [](const Filesystem::Path& p) { return p.filename() == kMetadataFile; });
		if (files.empty())
		{
			failed = true;
			Log::error(kASCZipImportCategory, "No metadata in: " + words.of(folder));
			return false;
		}
		const Filesystem::Path& file = files.front();
		const auto fail = [&] {
			failed = true;
			Log::error(kASCZipImportCategory, "Issue reading metadata: " + words.of(file));
			return false;
		};

		const std::unique_ptr<Properties> block = words.reading([&] { return loadJsonIn(importTree, file); });
		if (importTree)
			importTree->release(file);
		if (!block)
			return fail();
		const std::string entry = folder.filename() + "/" + kMetadataFile;
		const auto refuse = [&](const std::string& problem) {
			Log::error(kASCZipImportCategory, "Cannot import " + location() + ": \"" + entry + "\": " + problem);
			return fail();
		};
		// A structure's frame is not optional, unlike the collection's.
		for (const char* required : {"serializationID", "matrixToWorld"})
			if (!block->hasParam(required) && !block->subProperties(required))
				return refuse("\"" + std::string(required) + "\" is missing");
		if (const std::string problem = membersProblem(*block, {{"serializationID", Takes::Text}, {"Configuration", Takes::Object}}); !problem.empty())
			return refuse(problem);
		const std::optional<std::string> id = block->param<std::string>("serializationID");
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		if (!readFrame(*block, matrix, location(), entry))
			return fail();
		std::unique_ptr<AnatomicalStructure> structure = AnatomicalStructureFactory::constructBySerializationID(*id);
		if (!structure)
			return fail();

		if (const Properties* configuration = block->subProperties("Configuration"))
			structure->configure(configuration);
		if (const auto [given, first] = fileOfIdentifier.try_emplace(structure->identifier(), file); !first)
		{
			Log::error(kASCZipImportCategory, "Cannot import " + location() + ": " + words.of(file) + " gives the identifier \"" + structure->identifier() +
				"\" that " + words.of(given->second) + " gave already");
			return fail();
		}
		structure->setMatrixToWorld(matrix, true);
		collection.addAnatomicalStructure(std::move(structure));
		metadata.try_emplace(folder.string(), std::move(*block));
		reportUnreadEntries(importTree, folder, words);
	}
	return true;
}

bool ASCIoAlgorithm::readMeshes(const std::vector<Filesystem::Path>& folders, const std::map<std::string, Properties>& metadata, AnatomicalStructureCollection& collection)
{
	if (!includeMeshes || folders.empty())
		return true;
	DataFileKind<Mesh> kind;
	kind.endings = kMeshEndings;
	kind.written = ".stl";
	kind.metadataName = "Meshes";
	kind.what = "mesh";
	kind.load = [tree = importTree](const Filesystem::Path& file) {
		MeshIoAlgorithm reader;
		reader.setLocation(file.string());
		if (const ByteBuffer* bytes = tree ? tree->bytes(file) : nullptr)
			reader.setBytes(*bytes);
		reader.compute();
		OwningDataList items = reader.takeOutput();
		return std::make_pair(reader.status() == Success, items.extractAll<Mesh>(Data::KindMesh));
	};
	kind.store = [](AnatomicalStructure& structure) -> KeyValueStore<std::unique_ptr<Mesh>>& { return structure.meshes(); };
	return readDataFiles(kind, importTree, folders, metadata, collection, location(), EntryWords(folders.front().parentPath(), location()), failed);
}

bool ASCIoAlgorithm::readImages(const std::vector<Filesystem::Path>& folders, const std::map<std::string, Properties>& metadata, AnatomicalStructureCollection& collection)
{
	if (!includeImages || folders.empty())
		return true;
	DataFileKind<SharedImageSet> kind;
	kind.endings = kImageEndings;
	kind.written = ".nii";
	kind.metadataName = "Images";
	kind.what = "image";
	kind.load = [](const Filesystem::Path& file) {
		NiftiIoAlgorithm reader(nullptr);
		reader.setLocation(file.string());
		reader.compute();
		OwningDataList items = reader.takeOutput();
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		for (std::unique_ptr<Data>& item : items.extractAllImages(0, 0))
		{
			auto* set = dynamic_cast<SharedImageSet*>(item.get());
			sets.emplace_back(set ? static_cast<SharedImageSet*>(item.release()) : nullptr);
		}
		return std::make_pair(reader.status() == Success, std::move(sets));
	};
	kind.store = [](AnatomicalStructure& structure) -> KeyValueStore<std::unique_ptr<SharedImageSet>>& { return structure.images(); };
	return readDataFiles(kind, importTree, folders, metadata, collection, location(), EntryWords(folders.front().parentPath(), location()), failed);
}

}
