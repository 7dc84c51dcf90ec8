// Imports one collection from a file, or exports one collection to a file. The direction is fixed
// at construction: the default constructor makes an import algorithm, the constructor on a
// collection an export algorithm. Two forms, chosen by the location's extension (any case):
// - "tvf": the host data file, through TalvenorFileIoAlgorithm and the registered data-file
//   plug-ins;
// - "zip": a folder tree of JSON metadata, STL meshes and NIfTI images (ASCZipExport.cpp,
//   ASCZipImport.cpp).
//
// Zip layout: "metadata.json" at the root (with "version" "1.0", "asOrder", the structure
// folders in index order, and "is2D", absent from older archives, which hold 3-D collections),
// then one folder per structure named by its identifier, holding its own "metadata.json", one
// "<key>.stl" per mesh and one "<key>.nii" per image set. The import also reads "<key>.nii.gz"
// and takes endings in any case; any other file or folder inside a structure folder is named in a
// level-3 message, since it is not read.
//
// Both directions are all or nothing: a failed or cancelled export leaves the location as it was,
// a failed or cancelled import hands out no collection. Identifiers and keys become folder and file
// names only when they are plain names (not empty, not "." or "..", no "/", "\\" or NUL); an
// export with another name, or with two structures of one identifier, is refused. Messages go to
// "AnatomyPlugin.ASCIoAlgorithm" at level 4. The tree carries no keypoints, planes, splines,
// point clouds, graphs or deformations, and nothing of the collection's own content: the export
// names, at level 3, the stores with content that each structure (and the collection) leaves
// behind.
//
// The zip import reads the metadata and the meshes straight from the archive and extracts only
// the images, whose reader opens files, into a folder "talvenor-zip-import-<number>" of the
// temporary folder; the zip export lays its files out in a folder "talvenor-zip-export-<number>" there; each is
// removed when the import or export ends, however it ends (an interrupt included); such folders
// that runs which died left behind are removed by the next import or export once they are a day
// old.
#pragma once

#include "host/core/Filesystem.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/OwningDataList.h"
#include "host/core/Parameter.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

namespace Compression::zip {
class ZipArchive;
}

class AnatomicalStructureCollection;
class DataList;
class Mesh;
class SharedImageSet;
class ZipImportTree;

class ASCIoAlgorithm : public IoAlgorithm
{
public:
	// An empty selection gives an import algorithm, a selection of exactly one collection an
	// export algorithm on it; anything else is incompatible and leaves *out untouched. With a
	// null out nothing is created; a created algorithm belongs to the caller.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// Import algorithm.
	ASCIoAlgorithm();
	// Export algorithm. The collection is not owned; when it is deleted first, the export fails.
	explicit ASCIoAlgorithm(const AnatomicalStructureCollection& collection);
	~ASCIoAlgorithm() override;

	// A null block is ignored.
	void configure(const Properties* properties) override;
	// The parameters; "location" is marked as a location parameter (type code 10,
	// "type" = "OpenDirectory").
	void configuration(Properties* properties) const override;

	// Runs the import or the export: status 0 on success, 2 when cancelled, 1 otherwise (running
	// out of memory included).
	void compute() override;
	// The imported collection, once; empty otherwise.
	OwningDataList takeOutput() override;

	// "zip", then "tvf".
	std::vector<std::string> supportedFileExtensions() const override;
	// Export: the collection's name with ".tvf", made portable; import: empty.
	std::string suggestedSaveFileName() const override;
	// Whether the file is a zip archive (extension "zip", any case) whose root "metadata.json"
	// holds "version" "1.0". Host data files are left to the host's own reader. Running out of
	// memory while probing gives false (logged).
	bool canLoad(const Filesystem::Path& path) const override;

	// Zip export: fills the metadata blocks and the file lists from the collection. False, with a
	// level-4 message, when an identifier or key is not a plain name or two structures share an
	// identifier.
	bool prepareZipExport(const AnatomicalStructureCollection& collection);
	void writeZip();

	// Zip import.
	void readZip();
	// The collection made from root/"metadata.json", with "asOrder" in `order`; null on failure. A
	// member that holds another kind of value than it takes fails it, named with what it takes.
	std::unique_ptr<AnatomicalStructureCollection> readGlobalMetadata(const Filesystem::Path& root, std::vector<std::string>& order);
	// Keeps the first place of each name of "asOrder"; each name listed more than once is named in
	// a warning.
	static void keepFirstOfEachName(std::vector<std::string>& order);
	// The structure folders in reading order: those "asOrder" names (plain names only), then the
	// other folders of the root by name. A name that is no plain name, and one without a folder,
	// is named in a warning (one per kind of fault, naming the first few and counting them).
	std::vector<Filesystem::Path> scanAsSubFolders(const Filesystem::Path& root, const std::vector<std::string>& order) const;
	// One structure per folder, added to the collection; each folder's block is kept in the map
	// under the folder's path text.
	bool readASMetadata(const std::vector<Filesystem::Path>& folders, AnatomicalStructureCollection& collection, std::map<std::string, Properties>& metadata);
	bool readMeshes(const std::vector<Filesystem::Path>& folders, const std::map<std::string, Properties>& metadata, AnatomicalStructureCollection& collection);
	bool readImages(const std::vector<Filesystem::Path>& folders, const std::map<std::string, Properties>& metadata, AnatomicalStructureCollection& collection);

	// What the zip import holds in memory at once of the entries it reads from there (the
	// metadata and meshes up to 64 MiB): an entry that would pass it is written to the temporary
	// folder and read from there, like a larger mesh or an image. Each entry's bytes go once it is
	// read.
	static constexpr std::uint64_t kDefaultZipMemoryBudget = std::uint64_t(256) << 20;
	void setZipMemoryBudget(std::uint64_t bytes) { zipMemoryBudget = bytes; }
	// The most bytes of entries the last zip import held in memory at once.
	std::uint64_t zipMemoryHeldAtMost() const { return zipHeldAtMost; }

	// Written per mesh and image set in the zip form (default true); the "tvf" form ignores them.
	Parameter<bool> includeMeshes{"includeMeshes", true, this};
	Parameter<bool> includeImages{"includeImages", true, this};

private:
	void initParameters();
	void read();
	void write();
	void readTvf();
	void writeTvf();

	// Ends the run as cancelled (logged) when the task was cancelled.
	bool stopWhenCanceled(const Progress::Task& task, const std::string& what);

	// canLoad() without its guard against running out of memory.
	static bool claimsZip(const Filesystem::Path& path);
	// Whether the block's text "version" is "1.0".
	static bool isFileVersionCompatible(const Properties& block);
	// Why the archive's root metadata would not be imported, in words for a message; empty when
	// it holds "version" "1.0". kUnreadableMetadata when the entry could not be read at all, which
	// the archive has said already.
	static std::string rootMetadataProblem(const Compression::zip::ZipArchive& archive);
	static constexpr const char* kUnreadableMetadata = "the root metadata cannot be read";
	// Whether the text can be used as one folder or file name inside the tree.
	static bool isPlainName(const std::string& name);

	const AnatomicalStructureCollection* inputCollection = nullptr;
	// The archive being imported, as the folder tree it unpacks to; the files that the import
	// reads from memory are held here rather than written out. Null outside readZip(), where the
	// import's steps read the folders on disk.
	ZipImportTree* importTree = nullptr;
	std::uint64_t zipMemoryBudget = kDefaultZipMemoryBudget;
	std::uint64_t zipHeldAtMost = 0;
	std::vector<std::pair<std::string, const Mesh*>> meshFiles;
	std::vector<std::pair<std::string, const SharedImageSet*>> imageFiles;
	std::vector<std::pair<std::string, Properties>> structureMetadata;
	std::pair<std::string, Properties> globalMetadata;
	std::unique_ptr<AnatomicalStructureCollection> output;
	std::string suggestedFileName;
	bool failed = false;
	bool canceled = false;
	// Clears inputCollection when the collection is deleted.
	SignalReceiver inputGuard;
};

}
