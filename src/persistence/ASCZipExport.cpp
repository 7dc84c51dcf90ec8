// Zip export of ASCIoAlgorithm: the collection is laid out as a folder tree in a temporary folder
// ("talvenor-zip-export-<number>"), which is packed into the archive at the location only when
// every file of it was written. The folder is recorded as a temporary: it goes when the export
// ends, however it ends, an interrupt included.

#include "persistence/ASCIoAlgorithm.h"
#include "persistence/ArchiveEntryWords.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/LogHoldEdit.h"
#include "host/core/Progress.h"
#include "host/core/PropertiesIO.h"
#include "host/core/TemporaryRegistry.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/ZipArchive.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

namespace {

const char* const kASCZipExportCategory = "AnatomyPlugin.ASCIoAlgorithm";
// Folders the export lays the archive's files out in, in the temporary folder.
const char* const kStagingPrefix = "talvenor-zip-export-";

std::string quoted(const std::string& text)
{
	return "\"" + text + "\"";
}

// The metadata every stored data object shares: its name, a copy of its entry's attributes and
// its data components.
Properties* addEntryBlock(Properties& parent, const std::string& key, const Data& data, const Properties& attributes)
{
	Properties* block = parent.addSubProperties(key);
	block->setParam("name", data.name());
	block->addSubProperties("Attributes")->copyFrom(attributes, Properties::CopySubProperties);
	data.components().configuration(block->addSubProperties("DataComponents"));
	return block;
}

// Keeps the messages logged while it lives and passes them on with every path into the staging
// folder said as the archive's entry: "'L1/a.stl' of 'spine.zip'". The staging folder is the
// export's own business; the user gave the archive.
class StagedAsEntries
{
public:
	StagedAsEntries(const Filesystem::Path& folder, std::string archive)
		: m_words(folder, std::move(archive))
	{
	}
	~StagedAsEntries()
	{
		Log::editHeldMessages([this](Log::Entry& entry) { entry.message = m_words.in(entry.message); });
		m_hold.release();
	}
	StagedAsEntries(const StagedAsEntries&) = delete;
	StagedAsEntries& operator=(const StagedAsEntries&) = delete;

private:
	Log::Hold m_hold;
	EntryWords m_words;
};

// The folder of a file of the staging folder. Made under the temporaries' lock: an interrupt that
// is removing the staging folder never finds it made again behind its back.
void createFolderOf(const Filesystem::Path& file)
{
	TemporaryRegistry::createInside([&] { return Filesystem::createDirectories(file.parentPath()); });
}

bool writeJSON(const Properties& block, const Filesystem::Path& file)
{
	createFolderOf(file);
	return PropertiesIO::saveToJSON(block, file.string(), 2, "");
}

template <class T>
bool holdsValues(const KeyValueStore<T>& store)
{
	for (const auto& element : store)
		if (element.second.isValid())
			return true;
	return false;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names)
{
	std::string text;
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		if (i > 0)
			text += i + 1 == names.size() ? " and " : ", ";
		text += names[i];
	}
	return text;
}

// The folder tree has room for the meshes and image sets of the structures only; whatever else a
// structure holds stays behind, and the user is told so rather than finding out on import.
void reportContentNotCarried(const AnatomicalStructure& structure, const std::string& what, bool withMeshesAndImages)
{
	std::vector<std::string> stores;
	if (holdsValues(structure.keypoints()))
		stores.emplace_back("keypoints");
	if (holdsValues(structure.planes()))
		stores.emplace_back("planes");
	if (holdsValues(structure.splines()))
		stores.emplace_back("splines");
	if (withMeshesAndImages && holdsValues(structure.images()))
		stores.emplace_back("images");
	if (withMeshesAndImages && holdsValues(structure.meshes()))
		stores.emplace_back("meshes");
	if (holdsValues(structure.pointClouds()))
		stores.emplace_back("point clouds");
	if (holdsValues(structure.graphs()))
		stores.emplace_back("graphs");
	if (holdsValues(structure.deformations()))
		stores.emplace_back("deformations");
	if (!stores.empty())
		Log::warning(kASCZipExportCategory, "The archive does not carry the " + listed(stores) + " of " + what);
	// An image goes into the archive as a NIfTI file, which has no room for a mask.
	if (!withMeshesAndImages)
	{
		std::vector<std::string> masked;
		for (const auto& [key, entry] : structure.images())
		{
			if (!entry.isValid() || !entry.value())
				continue;
			for (int i = 0; i < entry.value()->size(); ++i)
				if (entry.value()->mask(i))
				{
					masked.push_back(quoted(key));
					break;
				}
		}
		if (!masked.empty())
			Log::warning(kASCZipExportCategory, "The archive does not carry the masks of the image " + std::string(masked.size() == 1 ? "set " : "sets ") + listed(masked) + " of " + what + "; a data file (.tvf) keeps them");
	}
}

}

bool ASCIoAlgorithm::prepareZipExport(const AnatomicalStructureCollection& collection)
{
	meshFiles.clear();
	imageFiles.clear();
	structureMetadata.clear();
	std::vector<std::string> folderNames;
	folderNames.reserve(static_cast<std::size_t>(collection.size()));
	std::set<std::string> usedFolders;

	for (int i = 0; i < collection.size(); ++i)
	{
		const AnatomicalStructure* held = collection.anatomicalStructure(i);
		if (!held)
			continue;
		const AnatomicalStructure& structure = *held;
		const std::string identifier = structure.identifier();
		// The root holds its own "metadata.json"; a folder of that name would collide with it.
		if (!isPlainName(identifier) || identifier == kMetadataFile)
		{
			Log::error(kASCZipExportCategory, "Cannot export the structure identifier " + quoted(identifier) + ": it is not a plain folder name");
			return false;
		}
		if (!usedFolders.insert(identifier).second)
		{
			Log::error(kASCZipExportCategory, "Cannot export two structures with the identifier " + quoted(identifier) + " into one folder");
			return false;
		}
		const Filesystem::Path folder(identifier);
		folderNames.push_back(folder.string());

		structureMetadata.emplace_back((folder / kMetadataFile).string(), Properties());
		Properties& block = structureMetadata.back().second;

		Properties* meshes = block.addSubProperties("Meshes");
		for (const auto& [key, entry] : structure.meshes())
		{
			if (!entry.isValid() || !entry.value())
				continue;
			if (!isPlainName(key))
			{
				Log::error(kASCZipExportCategory, "Cannot export the mesh key " + quoted(key) + " of the structure " + quoted(identifier) + ": it is not a plain file name");
				return false;
			}
			addEntryBlock(*meshes, key, *entry.value(), entry.attributes());
			meshFiles.emplace_back((folder / key).string(), entry.value().get());
		}

		Properties* images = block.addSubProperties("Images");
		for (const auto& [key, entry] : structure.images())
		{
			if (!entry.isValid() || !entry.value())
				continue;
			if (!isPlainName(key))
			{
				Log::error(kASCZipExportCategory, "Cannot export the image key " + quoted(key) + " of the structure " + quoted(identifier) + ": it is not a plain file name");
				return false;
			}
			Properties* image = addEntryBlock(*images, key, *entry.value(), entry.attributes());
			// Image sets carry no elementwise components in this host; the block keeps the layout.
			image->addSubProperties("ElementwiseDataComponents");
			imageFiles.emplace_back((folder / key).string(), entry.value().get());
		}

		block.setParam("matrixToWorld", structure.matrixToWorld());
		block.setParam("serializationID", structure.serializationID());
		structure.configuration(block.addSubProperties("Configuration"));
	}

	Properties root;
	root.setParam("version", std::string("1.0"));
	root.setParam("name", collection.name());
	root.addSubProperties("Attributes")->copyFrom(collection.attributes(), Properties::CopySubProperties);
	collection.components().configuration(root.addSubProperties("DataComponents"));
	root.setParam("matrixToWorld", collection.matrixToWorld());
	root.setParam("serializationID", collection.serializationID());
	root.setParam("asOrder", folderNames);
	root.setParam("is2D", collection.is2D());
	globalMetadata = {kMetadataFile, std::move(root)};
	return true;
}

void ASCIoAlgorithm::writeZip()
{
	failed = true;
	if (!inputCollection || !prepareZipExport(*inputCollection))
		return;
	// The collection's own content has no folder at all, its meshes and images included.
	reportContentNotCarried(*inputCollection, "the collection " + quoted(inputCollection->name()), true);
	for (int i = 0; i < inputCollection->size(); ++i)
		if (const AnatomicalStructure* structure = inputCollection->anatomicalStructure(i))
			reportContentNotCarried(*structure, "the structure " + quoted(structure->identifier()), false);

	// What runs that died left behind is cleared once it is a day old.
	Filesystem::removeStaleTemporaryDirectories(kStagingPrefix, std::chrono::hours(24));
	const Filesystem::TemporaryDirectory temporary("", true, kStagingPrefix);
	if (!temporary.valid())
		return;
	const Filesystem::Path& root = temporary.path();
	const StagedAsEntries words(root, location());

	Progress::Task task(progress(), 5, "");
	task.setDescription("Exporting ASC...");
	const std::string what = "Exporting ASC";

	failed = !writeJSON(globalMetadata.second, root / globalMetadata.first);
	if (failed || stopWhenCanceled(task, what))
		return;
	task.incrementStep(1);

	if (includeMeshes)
		for (const auto& [stem, mesh] : meshFiles)
		{
			const Filesystem::Path file = (root / stem) + ".stl";
			createFolderOf(file);
			// The writer takes a list of mutable objects but only reads them.
			DataList items;
			items.add(const_cast<Mesh*>(mesh));
			MeshIoAlgorithm writer(items);
			writer.setLocation(file.string());
			writer.compute();
			failed = writer.status() != Success;
			if (failed || stopWhenCanceled(task, what))
				return;
		}
	task.incrementStep(1);

	if (includeImages)
		for (const auto& [stem, images] : imageFiles)
		{
			const Filesystem::Path file = (root / stem) + ".nii";
			createFolderOf(file);
			NiftiIoAlgorithm writer(images);
			writer.setLocation(file.string());
			writer.compute();
			failed = writer.status() != Success;
			if (failed || stopWhenCanceled(task, what))
				return;
		}
	task.incrementStep(1);

	for (const auto& [path, block] : structureMetadata)
	{
		failed = !writeJSON(block, root / path);
		if (failed || stopWhenCanceled(task, what))
			return;
	}
	task.incrementStep(1);

	// The archive replaces the file at the location only when closed with every addition made.
	Compression::zip::ZipArchive archive(Filesystem::Path(location()), Compression::zip::ZipArchive::CreateOrOverwrite);
	failed = !archive.isOpen();
	if (failed)
		return;
	for (const Filesystem::Path& path : Filesystem::Directory(root).scan({}, Filesystem::Directory::Sort::ByName))
		if (!archive.add(path, Compression::zip::ZipArchive::Deflate, 0))
		{
			failed = true;
			const std::string entry = path.string().size() > root.string().size() ? path.string().substr(root.string().size() + 1) : path.filename();
			Log::error(kASCZipExportCategory, "Cannot add " + quoted(entry) + " to the archive " + quoted(location()));
			archive.discard();
			return;
		}
	if (stopWhenCanceled(task, what))
	{
		archive.discard();
		return;
	}
	failed = !archive.close();
	if (failed)
	{
		Log::error(kASCZipExportCategory, "Cannot write the archive " + quoted(location()));
		return;
	}
	task.incrementStep(1);
}

}
