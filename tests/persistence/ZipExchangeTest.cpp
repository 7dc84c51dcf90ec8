/*
 * Checks how a collection of anatomical structures travels through a zip archive holding a folder
 * tree: root metadata, then a folder per structure with its own metadata, STL meshes and NIfTI
 * images. Tests either export a built collection, look into the archive and import it again, or
 * write an archive by hand and watch what the import accepts, drops or refuses. Both directions
 * are judged by status, by what they hand out and by the exact text of the log. Messages pile up
 * in the fixture's log, so tests that run several cases clear it before counting.
 */
#include "ASCIoTestSupport.h"

#include "../host/io/PythonRunner.h"

#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

// Lists the single folder "S" and gives no "matrixToWorld": the import accepts a collection
// without a frame, while a structure without one is refused.
const char* const kRootListingS = R"({"version": "1.0", "name": "Hand made", "serializationID": "talvenor.GenericASC", "asOrder": ["S"]})";
// The sixteen numbers run row by row, so the translation sits at indices 3, 7 and 11.
const char* const kIdentity = "[1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]";

// Builds a structure's metadata by pasting the arguments in as raw text. An empty matrix or type
// leaves the whole key out, which is how the tests get metadata that lacks it. The matrix is not
// quoted, so any JSON value can stand there, even an object. The identifier is not escaped and
// must hold no quote or backslash.
std::string structureJSON(const std::string& identifier, const std::string& matrix = kIdentity, const std::string& type = "talvenor.GenericAnatomicalStructure")
{
	std::string json = "{";
	if (!matrix.empty())
		json += "\"matrixToWorld\": " + matrix + ", ";
	if (!type.empty())
		json += "\"serializationID\": \"" + type + "\", ";
	// The two optional members above end in a comma, so a part that is present in every case has
	// to close the object for the JSON to stay valid.
	return json + R"("Configuration": {"parameters": {"identifier": ")" + identifier + R"("}}, "Meshes": {}, "Images": {}})";
}

// One triangle in ASCII form. The hand-made archive test expects its three corners back in just
// this order.
const char* const kTriangleSTL = R"(solid hand
facet normal 0 0 1
 outer loop
  vertex 0 0 0
  vertex 1 0 0
  vertex 0 1 0
 endloop
endfacet
endsolid hand
)";

// Reduces an archive listing to its files in byte order, so that comparisons depend neither on the
// order in which entries were stored nor on whether folders have entries of their own.
std::vector<std::string> filesOnly(std::vector<std::string> entries)
{
	// Folder entries end in a slash. The empty check has to come first, because back() on an empty
	// string is undefined.
	entries.erase(std::remove_if(entries.begin(), entries.end(), [](const std::string& e) { return !e.empty() && e.back() == '/'; }), entries.end());
	std::sort(entries.begin(), entries.end());
	return entries;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// its own log capture, and fixed names such as "exchange.zip" can be reused between tests.
class ZipExchangeTest : public ::testing::Test
{
protected:
	// Runs before each test and so many times in one process; the registration has to bear being
	// repeated.
	void SetUp() override { PersistenceTest::registerPersistence(); }

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	// Writes an archive directly from pairs of entry name and content, bypassing the exporter, so
	// that it can hold names and contents the exporter would refuse or not produce. Loops pass the
	// same archive name again and rely on the earlier file being replaced.
	std::string rawArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries)
	{
		writeText(path(name), rawZip(entries));
		return path(name);
	}

	Filesystem::TemporaryDirectory folder;
	Log::CaptureSink log;
};

TEST_F(ZipExchangeTest, RoundTripGivesBackStructuresMeshesAndImages)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("exchange.zip")), Algorithm::Success);
	const Imported imported = importFrom(path("exchange.zip"));
	ASSERT_EQ(imported.status, Algorithm::Success);
	// The count of handed-out collections is checked beside the status, as refused and cancelled
	// imports must hand out none.
	ASSERT_EQ(imported.outputs, 1);
	// The cast shows that the concrete type was restored, not just some collection. It gives null
	// for a missing collection too, so the next assertion covers both cases before the pointer is
	// used.
	const auto* loaded = dynamic_cast<const GenericASC*>(imported.collection.get());
	ASSERT_NE(loaded, nullptr);
	expectSameExchange(*collection, *loaded);
	// JSON keeps values, not their stored kinds (4 floats come back as 4 doubles), so the display
	// options are compared in their JSON form and through typed reads.
	EXPECT_EQ(PropertiesIO::toJSONString(PersistenceTest::displayOptionsOf(*collection)),
		PropertiesIO::toJSONString(PersistenceTest::displayOptionsOf(*loaded)));
	const auto* options = loaded->components().get<ASCDisplayOptions>();
	ASSERT_NE(options, nullptr);
	// 0.25 is a power of two and has an exact binary form, so comparing with == is sound.
	EXPECT_EQ(options->meshAlpha.value(), 0.25);
	EXPECT_NE(options->styleSheet("Exchange"), nullptr);
	// The export warns about content it leaves behind, so a silent log also shows that this
	// collection holds nothing the archive cannot carry. Adding such content to the helper would
	// break this line.
	EXPECT_EQ(log.count(Log::Warning), 0);
}

TEST_F(ZipExchangeTest, ArchiveLayoutAndMetadata)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("exchange.zip")), Algorithm::Success);
	// Folders take the structure's identifier and files the key in the store, not the object's own
	// name: the mesh called "liver surface" lies in Talvenor.Liver.Surface.stl. The list is in
	// byte order, where capitals precede small letters, hence "Talvenor.Kidney.stl" before
	// "metadata.json".
	EXPECT_EQ(filesOnly(archiveEntries(path("exchange.zip"))), (std::vector<std::string>{
		"Empty/metadata.json",
		"Kidney left/Talvenor.Kidney.stl",
		"Kidney left/metadata.json",
		"Kidney left/scan.nii",
		"Talvenor.Liver/A.stl",
		"Talvenor.Liver/Talvenor.Liver.Mask.nii",
		"Talvenor.Liver/Talvenor.Liver.Surface.stl",
		"Talvenor.Liver/metadata.json",
		"metadata.json",
	}));

	const auto root = PropertiesIO::loadFromString(archiveText(path("exchange.zip"), "metadata.json"));
	ASSERT_NE(root, nullptr);
	// Compares the full list in order, so a parameter added to or moved within the root metadata
	// fails here. Nested blocks such as "Attributes" are not parameters and are checked separately
	// below.
	EXPECT_EQ(root->paramNames(), (std::vector<std::string>{"version", "name", "matrixToWorld", "serializationID", "asOrder", "is2D"}));
	EXPECT_EQ(root->param<bool>("is2D"), false);
	EXPECT_EQ(root->param<std::string>("version"), "1.0");
	EXPECT_EQ(root->param<std::string>("name"), "Exchange test");
	EXPECT_EQ(root->param<std::string>("serializationID"), "talvenor.GenericASC");
	EXPECT_EQ(root->param<std::vector<std::string>>("asOrder"), (std::vector<std::string>{"Talvenor.Liver", "Kidney left", "Empty"}));
	// Exact equality is intended: the doubles have to survive being written as text and parsed
	// back without losing a bit.
	EXPECT_EQ(root->param<Eigen::Matrix4d>("matrixToWorld"), collection->matrixToWorld());
	ASSERT_NE(root->subProperties("DataComponents"), nullptr);
	EXPECT_NE(root->subProperties("DataComponents")->subProperties("ASCDisplayOptions"), nullptr);
	ASSERT_NE(root->subProperties("Attributes"), nullptr);
	EXPECT_EQ(root->subProperties("Attributes")->param<std::string>("patient"), "P-7");

	const auto liver = PropertiesIO::loadFromString(archiveText(path("exchange.zip"), "Talvenor.Liver/metadata.json"));
	ASSERT_NE(liver, nullptr);
	EXPECT_EQ(liver->param<std::string>("serializationID"), "talvenor.GenericAnatomicalStructure");
	// A slash in a parameter name steps down into nested blocks, here from "Configuration" through
	// "parameters" to "identifier".
	EXPECT_EQ(liver->param<std::string>("Configuration/parameters/identifier"), "Talvenor.Liver");
	EXPECT_EQ(liver->param<double>("Configuration/attributes/volume"), 1.5e3);
	const Properties* meshes = liver->subProperties("Meshes");
	ASSERT_NE(meshes, nullptr);
	std::vector<std::string> meshKeys;
	for (const Properties* block : meshes->subProperties())
		meshKeys.push_back(block->name());
	EXPECT_EQ(meshKeys, (std::vector<std::string>{"A", "Talvenor.Liver.Surface"}));
	const Properties* surface = meshes->subProperties("Talvenor.Liver.Surface");
	ASSERT_NE(surface, nullptr);
	EXPECT_EQ(surface->param<std::string>("name"), "liver surface");
	EXPECT_EQ(surface->param<double>("Attributes/fit/rms"), 0.5);
	EXPECT_NE(surface->subProperties("DataComponents"), nullptr);
	// A missing "Images" block must not be dereferenced. Turning it into a null mask lets the
	// assertion below report either gap.
	const Properties* mask = liver->subProperties("Images") ? liver->subProperties("Images")->subProperties("Talvenor.Liver.Mask") : nullptr;
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(mask->param<bool>("Attributes/labelmap"), true);
	EXPECT_NE(mask->subProperties("ElementwiseDataComponents"), nullptr);

	const auto empty = PropertiesIO::loadFromString(archiveText(path("exchange.zip"), "Empty/metadata.json"));
	ASSERT_NE(empty, nullptr);
	// A structure without content still writes both blocks, empty rather than left out.
	ASSERT_NE(empty->subProperties("Meshes"), nullptr);
	ASSERT_NE(empty->subProperties("Images"), nullptr);
	EXPECT_TRUE(empty->subProperties("Meshes")->empty());
	EXPECT_TRUE(empty->subProperties("Images")->empty());
}

// Tries the two switches on the export and on the import separately, in the three combinations
// that turn at least one of them off.
TEST_F(ZipExchangeTest, MeshAndImageSwitches)
{
	const auto collection = exchangeCollection();
	// Exported once with both stores in it, this archive is the source of the imports below. What
	// is missing after them can then only be due to the import's switches.
	ASSERT_EQ(exportTo(*collection, path("all.zip")), Algorithm::Success);
	for (const auto& [meshes, images] : std::vector<std::pair<bool, bool>>{{false, true}, {true, false}, {false, false}})
	{
		SCOPED_TRACE(std::string("meshes ") + (meshes ? "on" : "off") + ", images " + (images ? "on" : "off"));
		// The init-captures copy the structured bindings into plain variables of the lambda, which
		// also works with compilers that cannot capture a binding by name.
		const auto setup = [meshes = meshes, images = images](ASCIoAlgorithm& a) {
			a.includeMeshes.setValue(meshes);
			a.includeImages.setValue(images);
		};

		ASSERT_EQ(exportTo(*collection, path("some.zip"), setup), Algorithm::Success);
		const std::vector<std::string> entries = filesOnly(archiveEntries(path("some.zip")));
		const auto count = [&](const std::string& extension) {
			return std::count_if(entries.begin(), entries.end(), [&](const std::string& e) { return e.ends_with(extension); });
		};
		// The collection has three meshes (A, Talvenor.Liver.Surface and Talvenor.Kidney) and two
		// images (Talvenor.Liver.Mask and scan). These totals have to follow any change to the
		// helper that builds it.
		EXPECT_EQ(count(".stl"), meshes ? 3 : 0);
		EXPECT_EQ(count(".nii"), images ? 2 : 0);
		// The metadata still lists every entry.
		const auto liver = PropertiesIO::loadFromString(archiveText(path("some.zip"), "Talvenor.Liver/metadata.json"));
		ASSERT_NE(liver, nullptr);
		EXPECT_EQ(liver->param<std::string>("Meshes/Talvenor.Liver.Surface/name"), "liver surface");
		EXPECT_EQ(liver->param<std::string>("Images/Talvenor.Liver.Mask/name"), "mask");

		const Imported imported = importFrom(path("all.zip"), setup);
		ASSERT_EQ(imported.status, Algorithm::Success);
		ASSERT_NE(imported.collection, nullptr);
		// The switches are passed on, because the original still has both stores while the
		// imported collection may lack one or both.
		expectSameExchange(*collection, *imported.collection, meshes, images);
	}
}

// The folder tree carries metadata, meshes and images only: the export succeeds and names, per
// structure, every store with content that stays behind.
TEST_F(ZipExchangeTest, ExportNamesTheContentTheArchiveDoesNotCarry)
{
	const auto collection = PersistenceTest::fullCollection();
	// Entries that never received a value hold nothing to lose.
	(void)collection->anatomicalStructure(2)->keypoints()["unset"];
	ASSERT_EQ(exportTo(*collection, path("full.zip")), Algorithm::Success);
	// One warning for each owner, the collection before its structures, with the store names
	// joined in a fixed order. The collection's own meshes are named although those of structures
	// are carried, since mesh files live in structure folders.
	EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory), (std::vector<std::string>{
		"The archive does not carry the keypoints, meshes and deformations of the collection \"Lumbar spine\"",
		"The archive does not carry the keypoints, planes, splines, point clouds, graphs and deformations of the structure \"Talvenor.Spine.Vertebra\"",
		"The archive does not carry the keypoints of the structure \"L2\"",
	}));
	EXPECT_EQ(log.count(Log::Error), 0);

	// What the tree does carry comes back.
	const Imported imported = importFrom(path("full.zip"));
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	// Meshes return while the keypoints named in the warning are gone, so the log and the actual
	// loss agree.
	EXPECT_EQ(imported.collection->anatomicalStructure(0)->meshes().size(), 2u);
	EXPECT_EQ(imported.collection->anatomicalStructure(0)->keypoints().size(), 0u);

	// An image goes in as NIfTI, which keeps no mask: the mask is named, and the export goes on.
	log.clear();
	const auto liver = exchangeCollection();
	// A reference into the collection, so that the mask set below is part of what gets exported.
	SharedImageSet& images = *liver->anatomicalStructure(0)->images()["Talvenor.Liver.Mask"].value();
	images.setMask(std::make_shared<ExplicitIntensityMask>(*images.get(0), images.get(0)->clone()), 0);
	ASSERT_EQ(exportTo(*liver, path("masked.zip")), Algorithm::Success);
	EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory), std::vector<std::string>{
		"The archive does not carry the masks of the image set \"Talvenor.Liver.Mask\" of the structure \"Talvenor.Liver\"; a data file (.tvf) keeps them"});

	// A refused export has nothing to report.
	log.clear();
	GenericASC twice;
	twice.addAnatomicalStructure("A", std::make_unique<GenericAnatomicalStructure>());
	twice.addAnatomicalStructure("A", std::make_unique<GenericAnatomicalStructure>());
	// Keypoints would cause a warning in an accepted export. The empty warning list below thus
	// shows that a refused export does not report them.
	twice.anatomicalStructure(0)->keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	EXPECT_EQ(exportTo(twice, path("twice.zip")), Algorithm::Error);
	EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory), std::vector<std::string>{});
}

// Zero structures are a valid case in both directions: the export writes no folders, and the
// import gives a named, empty collection rather than none.
TEST_F(ZipExchangeTest, EmptyCollectionGivesRootMetadataOnly)
{
	GenericASC collection;
	collection.setName("Nothing");
	ASSERT_EQ(exportTo(collection, path("empty.zip")), Algorithm::Success);
	EXPECT_EQ(filesOnly(archiveEntries(path("empty.zip"))), std::vector<std::string>{"metadata.json"});
	const auto root = PropertiesIO::loadFromString(archiveText(path("empty.zip"), "metadata.json"));
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->param<std::vector<std::string>>("asOrder"), std::vector<std::string>{});

	const Imported imported = importFrom(path("empty.zip"));
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	EXPECT_EQ(imported.collection->name(), "Nothing");
	EXPECT_EQ(imported.collection->numAnatomicalStructures(), 0);
}

// Independent readers (Python's zipfile and json, nibabel, meshio) see what we meant to write.
TEST_F(ZipExchangeTest, OtherToolsReadTheArchive)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("exchange.zip")), Algorithm::Success);

	// Prints one JSON object so that all comparisons can stay in C++. testzip() reads every entry
	// and checks its checksum. The affine is flattened row by row, numpy's default, but voxel
	// values with order="F", so that the first index runs fastest.
	const char* script = R"(import sys, json, os, zipfile, nibabel, meshio, numpy
archive, target = sys.argv[1], sys.argv[2]
out = {"metadata": {}, "nii": {}, "stl": {}}
with zipfile.ZipFile(archive) as z:
    if z.testzip() is not None:
        sys.exit("corrupt archive")
    out["entries"] = z.namelist()
    z.extractall(target)
    for name in z.namelist():
        if name.endswith("metadata.json"):
            out["metadata"][name] = json.loads(z.read(name).decode("utf-8"))
for name in out["entries"]:
    path = os.path.join(target, name)
    if name.endswith(".nii"):
        image = nibabel.load(path)
        out["nii"][name] = {"shape": [int(n) for n in image.shape], "affine": image.affine.ravel().tolist(),
            "zooms": [float(v) for v in image.header.get_zooms()], "values": numpy.asarray(image.dataobj).ravel(order="F").tolist()}
    elif name.endswith(".stl"):
        mesh = meshio.read(path)
        out["stl"][name] = {"points": mesh.points.tolist(), "triangles": len(mesh.cells_dict["triangle"])}
print(json.dumps(out))
)";
	// The two arguments arrive as sys.argv[1] and sys.argv[2]. The second is the folder to unpack
	// into, kept inside the test's temporary folder.
	const auto result = PythonRunner::run(folder.path(), script, {path("exchange.zip"), path("python")});
	ASSERT_EQ(result.exitCode, 0) << result.output;
	// The last argument turns exceptions off: text that does not parse gives a discarded value,
	// and the next line then fails the test and shows what the script printed.
	const nlohmann::json out = nlohmann::json::parse(result.output, nullptr, false);
	ASSERT_FALSE(out.is_discarded()) << result.output;

	const nlohmann::json& root = out["metadata"]["metadata.json"];
	EXPECT_EQ(root["version"], "1.0");
	EXPECT_EQ(root["name"], "Exchange test");
	EXPECT_EQ(root["serializationID"], "talvenor.GenericASC");
	// Braces around three strings make a JSON array here. The library would read the list as an
	// object only if each element were itself a pair starting with a string.
	EXPECT_EQ(root["asOrder"], (nlohmann::json{"Talvenor.Liver", "Kidney left", "Empty"}));
	ASSERT_EQ(root["matrixToWorld"].size(), 16u);
	// Element k of the flat list belongs to row k / 4 and column k % 4; k = 7, for example, is row
	// 1, column 3, the y translation.
	for (int k = 0; k < 16; ++k)
		EXPECT_EQ(root["matrixToWorld"][static_cast<std::size_t>(k)].get<double>(), collection->matrixToWorld()(k / 4, k % 4));

	// Counts what the collection holds, to be compared at the end with the number of files the
	// script found. The loop alone would not notice a surplus file.
	std::size_t meshCount = 0, imageCount = 0;
	for (int i = 0; i < collection->numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& structure = *collection->anatomicalStructure(i);
		const std::string id = structure.identifier();
		SCOPED_TRACE(id);
		const nlohmann::json& block = out["metadata"][id + "/metadata.json"];
		ASSERT_TRUE(block.is_object());
		EXPECT_EQ(block["serializationID"], "talvenor.GenericAnatomicalStructure");
		EXPECT_EQ(block["Configuration"]["parameters"]["identifier"], id);
		for (int k = 0; k < 16; ++k)
			EXPECT_EQ(block["matrixToWorld"][static_cast<std::size_t>(k)].get<double>(), structure.matrixToWorld()(k / 4, k % 4));

		for (const auto& [key, entry] : structure.meshes())
		{
			SCOPED_TRACE(key);
			++meshCount;
			EXPECT_TRUE(block["Meshes"].contains(key));
			const nlohmann::json& stl = out["stl"][id + "/" + key + ".stl"];
			ASSERT_TRUE(stl.is_object());
			EXPECT_EQ(stl["triangles"], entry.value()->numberOfFaces());
			// STL has no place for a frame, so the file has to hold the points already moved to
			// world coordinates.
			const std::vector<Eigen::Vector3d> expected = worldVertices(*entry.value());
			ASSERT_EQ(stl["points"].size(), expected.size());
			for (const auto& point : stl["points"])
			{
				const Eigen::Vector3d p(point[0].get<double>(), point[1].get<double>(), point[2].get<double>());
				// meshio merges equal STL points and may reorder them, so each point is searched
				// for instead of compared by index. The equal count asserted above keeps lost or
				// extra points from passing. The tolerance leaves room for rounded coordinates.
				EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const Eigen::Vector3d& v) { return (v - p).norm() < 1e-5; }))
					<< p.transpose();
			}
		}

		for (const auto& [key, entry] : structure.images())
		{
			SCOPED_TRACE(key);
			++imageCount;
			EXPECT_TRUE(block["Images"].contains(key));
			const nlohmann::json& nii = out["nii"][id + "/" + key + ".nii"];
			ASSERT_TRUE(nii.is_object());
			const SharedImage& image = *entry.value()->get(0);
			const ImageDescriptor& d = image.descriptor();
			std::vector<int> shape = nii["shape"].get<std::vector<int>>();
			// Pads missing trailing dimensions with 1, so [4, 3, 2] becomes [4, 3, 2, 1, 1].
			// Comparing all five then fails if the file has a fourth or fifth dimension larger
			// than 1.
			shape.resize(5, 1);
			EXPECT_EQ(shape, (std::vector<int>{d.width, d.height, d.slices, 1, 1}));
			// NIfTI headers keep the voxel sizes in single precision, hence a tolerance instead of
			// equality.
			for (int a = 0; a < 3; ++a)
				EXPECT_NEAR(nii["zooms"][static_cast<std::size_t>(a)].get<double>(), d.spacing[a], 1e-6);
			// Read from right to left: voxel index to image coordinates, then to world. That is
			// the mapping nibabel's affine stands for, and swapping the factors would apply the
			// frame on the wrong side.
			const Eigen::Matrix4d affine = image.matrixToWorld() * d.pixelToImageMatrix();
			for (int k = 0; k < 16; ++k)
				EXPECT_NEAR(nii["affine"][static_cast<std::size_t>(k)].get<double>(), affine(k / 4, k % 4), 1e-5) << "affine element " << k;
			const auto values = nii["values"].get<std::vector<double>>();
			// Has to be an assertion, as the loop below indexes the list by the image's own
			// element count.
			ASSERT_EQ(static_cast<std::int64_t>(values.size()), d.numberOfElements());
			// The script flattened the values with the first index fastest, the order of
			// element(): in an image 4 wide and 3 high, voxel (1, 2, 0) is element 1 + 2 * 4 = 9.
			for (std::int64_t e = 0; e < d.numberOfElements(); ++e)
				EXPECT_EQ(values[static_cast<std::size_t>(e)], image.mem()->element(e)) << "element " << e;
		}
	}
	EXPECT_EQ(out["stl"].size(), meshCount);
	EXPECT_EQ(out["nii"].size(), imageCount);
}

// An archive put together by hand from the format's description, not by the exporter.
TEST_F(ZipExchangeTest, HandMadeArchiveImports)
{
	const Filesystem::Path tree = folder.path() / "tree";
	// Only the first name in "asOrder" leads to a folder. The second is not a plain folder name
	// and the third has no folder; both are dropped with a warning and do not stop the import. The
	// 5.0 at index 3 is checked below as element (0, 3).
	writeText(tree / "metadata.json", R"({
  "version": "1.0",
  "name": "Hand made",
  "serializationID": "talvenor.GenericASC",
  "matrixToWorld": [1.0, 0.0, 0.0, 5.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],
  "asOrder": ["Spleen", "../outside", "Missing"],
  "Attributes": {"source": "hand"}
})");
	// Describes a mesh "Unused" that has no file, which costs a warning only. The file Loud.STL
	// below is the reverse case: it has no description here and is read all the same.
	writeText(tree / "Spleen" / "metadata.json", R"({
  "matrixToWorld": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],
  "serializationID": "talvenor.GenericAnatomicalStructure",
  "Configuration": {"attributes": {"side": "left"}, "parameters": {"identifier": "Spleen"}},
  "Meshes": {"Talvenor.Spleen": {"name": "spleen mesh", "Attributes": {"opacity": 0.5}},
             "Unused": {"name": "no file"}},
  "Images": {}
})");
	writeText(tree / "Spleen" / "Talvenor.Spleen.stl", kTriangleSTL);
	writeText(tree / "Spleen" / "Loud.STL", kTriangleSTL);
	// This file, the subfolder and the file with nothing before its extension are left unread. The
	// subfolder repeats a valid mesh name to show that the search does not go deeper than the
	// structure folder.
	writeText(tree / "Spleen" / "notes.txt", "ignored");
	writeText(tree / "Spleen" / "older" / "Talvenor.Spleen.stl", kTriangleSTL);
	writeText(tree / "Spleen" / ".stl", kTriangleSTL);
	// This folder is not in "asOrder" and its metadata has no "Meshes" or "Images" block; neither
	// keeps it or its images from being read.
	writeText(tree / "Aorta" / "metadata.json",
		R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": )" + std::string(kIdentity) +
			R"(, "Configuration": {"parameters": {"identifier": "Aorta"}}})");
	const auto ct = PersistenceTest::imageSet(PersistenceTest::rigid(0.5, {0, 0, 1}, {1, 1, 1}));
	// Other tools write compressed NIfTI and upper-case extensions; both are read.
	for (const char* name : {"ct.nii", "packed.nii.gz", "LOUD.NII.GZ", "Upper.NII"})
	{
		NiftiIoAlgorithm writer(ct.get());
		writer.setLocation((tree / "Aorta" / name).string());
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success) << name;
	}
	ASSERT_TRUE(zipTree(tree, path("hand.zip")));

	const Imported imported = importFrom(path("hand.zip"));
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	const AnatomicalStructureCollection& c = *imported.collection;
	EXPECT_EQ(c.name(), "Hand made");
	EXPECT_EQ(c.attributes().param<std::string>("source"), "hand");
	EXPECT_EQ(c.matrixToWorld()(0, 3), 5.0);
	// Two remain: "Spleen" from the given order, then "Aorta", which the order does not name and
	// which therefore comes after it.
	ASSERT_EQ(c.numAnatomicalStructures(), 2);

	const AnatomicalStructure& spleen = *c.anatomicalStructure(0);
	EXPECT_EQ(spleen.identifier(), "Spleen");
	EXPECT_EQ(spleen.attributes().param<std::string>("side"), "left");
	EXPECT_EQ(spleen.matrixToWorld()(1, 3), 2.0);
	// Keys are the file names without their extension, whatever its case. No empty key appears for
	// the file ".stl".
	EXPECT_EQ(PersistenceTest::keysOf(spleen.meshes()), (std::vector<std::string>{"Loud", "Talvenor.Spleen"}));
	EXPECT_EQ(worldVertices(*spleen.meshes()["Loud"].value()), (std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
	const auto& mesh = spleen.meshes()["Talvenor.Spleen"];
	// The name and opacity come from the metadata block whose key equals the file's key; the STL
	// file itself carries neither.
	EXPECT_EQ(mesh.value()->name(), "spleen mesh");
	EXPECT_EQ(mesh.attributes().param<double>("opacity"), 0.5);
	EXPECT_EQ(worldVertices(*mesh.value()), (std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));

	const AnatomicalStructure& aorta = *c.anatomicalStructure(1);
	EXPECT_EQ(aorta.identifier(), "Aorta");
	// For "packed.nii.gz" both parts of the ending are removed. Capitals sort before small
	// letters, which puts "LOUD" and "Upper" ahead of "ct".
	ASSERT_EQ(PersistenceTest::keysOf(aorta.images()), (std::vector<std::string>{"LOUD", "Upper", "ct", "packed"}));
	for (const auto& [key, entry] : aorta.images())
	{
		SCOPED_TRACE(key);
		expectSameWorldImages(*ct, *entry.value());
	}

	EXPECT_EQ(log.count(Log::Error), 0);
	// Whatever a structure folder holds that is not read is named as the entry of the archive, and
	// so are a structure that "asOrder" names and a mesh that the metadata describes but the
	// archive lacks.
	const std::string of = "' of '" + path("hand.zip") + "'";
	// Problems of one kind are gathered into one message: the first file by name in full, the rest
	// after "the same for 1 more". Files and folders are kept apart, so "older" gets a line of its
	// own.
	EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory), (std::vector<std::string>{
		"Ignoring the entry \"../outside\" of \"asOrder\": it is not a plain folder name",
		"Leaving out the structure \"Missing\" that \"asOrder\" names: the archive holds no folder \"Missing\"",
		"Skipping a file that the import does not read: 'Spleen/.stl" + of + "; the same for 1 more: 'Spleen/notes.txt" + of,
		"Skipping a folder that the import does not read: 'Spleen/older" + of,
		"Leaving out the mesh \"Unused\" of the structure \"Spleen\": its metadata describes it, but the archive holds no file 'Spleen/Unused.stl" + of,
	}));
}

TEST_F(ZipExchangeTest, FoldersWithoutOrderAreReadByName)
{
	// Entries are stored as Z, B, M and only "M" is ordered. The expected M, B, Z shows the named
	// folder first and the rest sorted by name, not in archive order.
	const std::string archive = rawArchive("unordered.zip", {
		{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "asOrder": ["M"]})"},
		{"Z/metadata.json", structureJSON("Z")},
		{"B/metadata.json", structureJSON("B")},
		{"M/metadata.json", structureJSON("M")},
	});
	const Imported imported = importFrom(archive);
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	std::vector<std::string> order;
	for (int i = 0; i < imported.collection->numAnatomicalStructures(); ++i)
		order.push_back(imported.collection->anatomicalStructure(i)->identifier());
	EXPECT_EQ(order, (std::vector<std::string>{"M", "B", "Z"}));
}

// Every broken archive is refused whole: error status, no collection, the reason logged.
TEST_F(ZipExchangeTest, BrokenArchivesAreRefused)
{
	// Includes the temporary folder's own name, so a file left in the shared parent folder by
	// another run cannot be mistaken for one written here.
	const std::string escapee = "zipslip-" + folder.path().filename() + ".txt";
	const Filesystem::Path outside = folder.path().parentPath() / escapee;
	// Although given as an absolute entry name, the target lies inside the test's folder and goes
	// away with it should it be written.
	const Filesystem::Path absolute = folder.path() / ("absolute-" + escapee);
	const std::string good = structureJSON("S");
	// The second row is all zeros, so the determinant is 0 and the frame cannot be inverted.
	const std::string singular = "[1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]";

	struct Case
	{
		const char* what;
		std::vector<std::pair<std::string, std::string>> entries;
		std::string message;  // start of the expected level-4 message; empty: the archive's own
	};
	// Most cases stray from an importable archive in one point. Version "1.0.0" is refused just
	// like "1.1". The folder "S" with identifier "T" fails even though it holds no mesh, because
	// meshes are switched on by default; with both switches off the same pair is accepted in a
	// later test.
	const std::vector<Case> cases = {
		{"entry in the parent folder", {{"metadata.json", kRootListingS}, {"S/metadata.json", good}, {"../" + escapee, "evil"}}, ""},
		{"entry climbing out of a folder", {{"metadata.json", kRootListingS}, {"S/../../" + escapee, "evil"}}, ""},
		{"absolute entry", {{"metadata.json", kRootListingS}, {absolute.string(), "evil"}}, ""},
		{"version 1.1", {{"metadata.json", R"({"version": "1.1", "serializationID": "talvenor.GenericASC"})"}}, "Issue reading global metadata: "},
		{"version 1.0.0", {{"metadata.json", R"({"version": "1.0.0", "serializationID": "talvenor.GenericASC"})"}}, "Issue reading global metadata: "},
		{"no version", {{"metadata.json", R"({"serializationID": "talvenor.GenericASC"})"}}, "Issue reading global metadata: "},
		{"no root metadata", {{"S/metadata.json", good}}, "Issue reading global metadata: "},
		{"root metadata not JSON", {{"metadata.json", "{\"version\": "}}, "Issue reading global metadata: "},
		{"no serializationID", {{"metadata.json", R"({"version": "1.0"})"}}, "Issue reading global metadata: "},
		{"a structure type", {{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericAnatomicalStructure"})"}}, "Issue reading global metadata: "},
		{"an unknown type", {{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.Nothing"})"}}, "Issue reading global metadata: "},
		{"singular collection frame", {{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "matrixToWorld": )" + singular + "}"}}, "Issue reading global metadata: "},
		{"folder without metadata", {{"metadata.json", kRootListingS}, {"S/metadata.json", good}, {"__MACOSX/._S", "resource fork"}}, "No metadata in: "},
		{"structure without frame", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", "")}}, "Issue reading metadata: "},
		{"structure without type", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", kIdentity, "")}}, "Issue reading metadata: "},
		{"structure of an unknown type", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", kIdentity, "talvenor.Nothing")}}, "Issue reading metadata: "},
		{"singular structure frame", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", singular)}}, "Issue reading metadata: "},
		{"structure metadata not JSON", {{"metadata.json", kRootListingS}, {"S/metadata.json", "[1, 2]"}}, "Issue reading metadata: "},
		{"broken mesh", {{"metadata.json", kRootListingS}, {"S/metadata.json", good}, {"S/bad.stl", "not an stl"}}, "Issue reading mesh: "},
		{"folder not named by an identifier", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("T")}}, "Issue reading mesh. No AS with identifier: S"},
		{"broken image", {{"metadata.json", kRootListingS}, {"S/metadata.json", good}, {"S/bad.nii", "not a nifti"}}, "Issue reading image: "},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Without this, messages of the case before would be counted against the exact numbers
		// below.
		log.clear();
		const Imported imported = importFrom(rawArchive("broken.zip", c.entries));
		EXPECT_NE(imported.status, Algorithm::Success);
		EXPECT_EQ(imported.outputs, 0);
		// These archives fail while being unpacked, so the reason comes from the archive's own log
		// category. Beyond the error, nothing may have been written at either target place.
		if (c.message.empty())
		{
			EXPECT_GT(PersistenceTest::messages(log, Log::Error, "Core.ZipArchive").size(), 0u);
			EXPECT_FALSE(outside.exists());
			EXPECT_FALSE(absolute.exists());
		}
		else
			EXPECT_EQ(messagesStartingWith(log, Log::Error, c.message).size(), 1u) << c.message;
	}
}

// A frame that cannot be used is reported by the entry that holds it and why, before the line
// that names the extracted file.
TEST_F(ZipExchangeTest, AnUnusableFrameIsNamedByItsEntry)
{
	// JSON has no literals for NaN or infinity, so they are written as strings. Here the value
	// sits at row 1, column 1; in the next matrix it is the x translation.
	const std::string nan = R"([1.0, 0.0, 0.0, 0.0, 0.0, "nan", 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0])";
	const std::string infinite = R"([1.0, 0.0, 0.0, "inf", 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0])";
	const std::string singular = "[1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]";
	// Invertible, but a point would have to be divided by its fourth coordinate.
	const std::string projective = "[1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0]";
	// `entry` is the metadata file that the first error has to name, and `followedBy` is the start
	// of the second error.
	struct Case
	{
		const char* what;
		std::vector<std::pair<std::string, std::string>> entries;
		std::string entry;
		std::string followedBy;
	};
	// Besides unusable numbers, there are values of the wrong shape or kind: three numbers, an
	// object, a list of objects. They have to end in the same message as a singular matrix.
	const std::vector<Case> cases = {
		{"NaN", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", nan)}}, "S/metadata.json", "Issue reading metadata: "},
		{"infinity", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", infinite)}}, "S/metadata.json", "Issue reading metadata: "},
		{"singular", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", singular)}}, "S/metadata.json", "Issue reading metadata: "},
		{"not 4x4", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", "[1.0, 0.0, 0.0]")}}, "S/metadata.json", "Issue reading metadata: "},
		{"an object", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", R"({"rows": 4})")}}, "S/metadata.json", "Issue reading metadata: "},
		{"the collection's, an object", {{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "matrixToWorld": [{}, {}]})"}},
			"metadata.json", "Issue reading global metadata: "},
		{"the collection's", {{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "matrixToWorld": )" + singular + "}"}},
			"metadata.json", "Issue reading global metadata: "},
		{"not affine", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S", projective)}}, "S/metadata.json", "Issue reading metadata: "},
		{"the collection's, not affine",
			{{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "matrixToWorld": )" + projective + "}"}}, "metadata.json",
			"Issue reading global metadata: "},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		log.clear();
		const std::string archive = rawArchive("frame.zip", c.entries);
		const Imported imported = importFrom(archive);
		EXPECT_NE(imported.status, Algorithm::Success);
		EXPECT_EQ(imported.outputs, 0);
		// Gathers errors of all categories, so an extra error from any part of the import breaks
		// the count of two.
		std::vector<std::string> errors;
		for (const auto& entry : log.entries())
			if (entry.level == Log::Error)
				errors.push_back(entry.message);
		ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
		EXPECT_EQ(errors[0], "Cannot import " + archive + ": \"" + c.entry + "\": its frame \"matrixToWorld\" is not a finite, invertible affine 4x4 matrix (last row 0, 0, 0, 1)");
		// rfind with position 0 can only match at the very start, which makes this a starts-with
		// test.
		EXPECT_EQ(errors[1].rfind(c.followedBy, 0), 0u) << errors[1];
	}
}

// With both switches off there are no files to assign to a structure by folder name, so the
// mismatch does no harm. The identifier in the metadata wins over the folder name.
TEST_F(ZipExchangeTest, FolderNamedOtherThanItsStructureImportsWithoutFiles)
{
	const std::string archive = rawArchive("renamed.zip", {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("T")}});
	const Imported imported = importFrom(archive, [](ASCIoAlgorithm& a) {
		a.includeMeshes.setValue(false);
		a.includeImages.setValue(false);
	});
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	ASSERT_EQ(imported.collection->numAnatomicalStructures(), 1);
	EXPECT_EQ(imported.collection->anatomicalStructure(0)->identifier(), "T");
}

TEST_F(ZipExchangeTest, EveryBadMeshOfAFolderIsReported)
{
	const std::string archive = rawArchive("meshes.zip", {
		{"metadata.json", kRootListingS},
		{"S/metadata.json", structureJSON("S")},
		{"S/a.stl", "broken"},
		{"S/b.stl", kTriangleSTL},
		{"S/c.stl", kTriangleSTL},
	});
	const Imported imported = importFrom(archive);
	EXPECT_EQ(imported.status, Algorithm::Error);
	EXPECT_EQ(imported.outputs, 0);
	// Each by its entry in the archive, in one message, the reader's own message too.
	const auto reported = messagesStartingWith(log, Log::Error, "Issue reading mesh: ");
	ASSERT_EQ(reported.size(), 1u);
	EXPECT_EQ(reported[0], "Issue reading mesh: 'S/a.stl' of '" + archive + "'; the same for 2 more: 'S/b.stl' of '" + archive + "', 'S/c.stl' of '" + archive + "'");
	// No message of any level or category may contain this folder-name prefix; files have to be
	// named by their place in the archive.
	for (const Log::Entry& entry : log.entries())
		EXPECT_EQ(entry.message.find("talvenor-zip-import-"), std::string::npos) << entry.message;
	const std::vector<std::string> reader = PersistenceTest::messages(log, Log::Error, "Core.IoAlgorithm");
	ASSERT_EQ(reader.size(), 1u) << ::testing::PrintToString(reader);
	EXPECT_EQ(reader[0].rfind("Cannot read the STL file 'S/a.stl' of '" + archive + "': ", 0), 0u) << reader[0];
}

// An ASCII STL file of `facets` triangles, so that the file read can be told by its face count.
std::string facetsSTL(int facets)
{
	std::string text = "solid n\n";
	// Triangle f has its corners at (f, 0, 0), (f + 1, 0, 0) and (f, 1, 0). With two facets, the
	// triangles start at x = 0 and x = 1, so no two of them coincide.
	for (int f = 0; f < facets; ++f)
		text += "facet normal 0 0 1\n outer loop\n  vertex " + std::to_string(f) + " 0 0\n  vertex " + std::to_string(f + 1) +
			" 0 0\n  vertex " + std::to_string(f) + " 1 0\n endloop\nendfacet\n";
	return text + "endsolid n\n";
}

// A store holds one value per key. Of the files whose names give one key (endings that differ
// only in case, a packed and a plain image), the one with the ending the export writes is read,
// else the first by name, and every other one is named, with the file read in its place.
TEST_F(ZipExchangeTest, FilesOfOneKeyAreReadOnceAndTheOthersNamed)
{
	// `read` is an index into `endings` and tells which file is expected to win.
	struct Case
	{
		bool image;
		std::string key;
		std::vector<std::string> endings;  // the files' names in name order
		std::size_t read;
	};
	// Byte order gives ".STL", ".Stl", ".stl". With the first two alone, neither is the ending the
	// export writes, so index 0 wins; add ".stl" and it wins at index 2. Likewise ".nii" beats
	// ".NII.GZ" although it comes second, while ".NII" beats ".nii.gz" only by coming first.
	const std::vector<Case> cases = {
		{false, "Talvenor.Spine.Vertebra.Body", {".STL", ".stl"}, 1},
		{false, "Body", {".STL", ".Stl"}, 0},
		{false, "Body", {".STL", ".Stl", ".stl"}, 2},
		{true, "ct", {".nii", ".nii.gz"}, 0},
		{true, "ct", {".NII.GZ", ".nii"}, 1},
		{true, "ct", {".NII", ".nii.gz"}, 0},
	};
	for (std::size_t c = 0; c < cases.size(); ++c)
	{
		const Case& test = cases[c];
		const std::string what = test.image ? "image" : "mesh";
		const std::string& key = test.key;
		std::vector<std::string> files;
		for (const std::string& ending : test.endings)
			files.push_back(key + ending);
		SCOPED_TRACE(::testing::PrintToString(files));
		std::vector<std::pair<std::string, std::string>> entries = {{"metadata.json", kRootListingS}, {"S/metadata.json", structureJSON("S")}};
		// Keeps each image set alive after its writer is done, as the expected one is compared
		// with the import at the end.
		std::vector<std::unique_ptr<SharedImageSet>> images;
		for (std::size_t f = 0; f < files.size(); ++f)
		{
			const std::string& name = files[f];
			if (!test.image)
			{
				// File f gets f + 1 triangles, so the face count tells which file was read: index
				// 1 means two faces.
				entries.emplace_back("S/" + name, facetsSTL(static_cast<int>(f) + 1));
				continue;
			}
			// The images differ only in the frame, through the value f, so the comparison in world
			// coordinates tells them apart.
			images.push_back(PersistenceTest::imageSet(PersistenceTest::rigid(0.0, {0, 0, 1}, {double(f), 0, 0})));
			NiftiIoAlgorithm writer(images.back().get());
			// File names recur between cases, so each case writes into a folder of its own.
			const Filesystem::Path written = folder.path() / ("written-" + std::to_string(c)) / name;
			Filesystem::createDirectories(written.parentPath());
			writer.setLocation(written.string());
			writer.compute();
			ASSERT_EQ(writer.status(), Algorithm::Success);
			entries.emplace_back("S/" + name, readText(written));
		}
		const std::string archive = rawArchive("keys-" + std::to_string(c) + ".zip", entries);
		// Cleared only after the NIfTI writers have run, so that what is checked below comes from
		// the import alone.
		log.clear();

		const Imported imported = importFrom(archive);
		ASSERT_EQ(imported.status, Algorithm::Success);
		ASSERT_NE(imported.collection, nullptr);
		const AnatomicalStructure& s = *imported.collection->anatomicalStructure(0);
		if (test.image)
		{
			ASSERT_EQ(PersistenceTest::keysOf(s.images()), std::vector<std::string>{key});
			expectSameWorldImages(*images[test.read], *s.images()[key].value());
		}
		else
		{
			ASSERT_EQ(PersistenceTest::keysOf(s.meshes()), std::vector<std::string>{key});
			EXPECT_EQ(s.meshes()[key].value()->numberOfFaces(), static_cast<int>(test.read) + 1);
		}
		// One message, the first left out in full, then the others.
		std::string expected;
		// The first file left out opens the message and a second one is appended to it. The fixed
		// "1 more" holds because no case has more than three files, of which one is read.
		for (std::size_t f = 0; f < files.size(); ++f)
			if (f != test.read)
				expected += expected.empty() ? "Leaving out 'S/" + files[f] + "' of '" + archive + "': 'S/" + files[test.read] + "' of '" + archive +
						"' gives the same " + what + " key \"" + key + "\" and is read instead"
											 : "; the same for 1 more: 'S/" + files[f] + "' of '" + archive + "'";
		EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory), std::vector<std::string>{expected});
		EXPECT_EQ(log.count(Log::Error), 0);
	}
}

// A folder that "asOrder" names more than once gives one structure, at the name's first place,
// with a warning naming it; its files are read once. Two folders whose metadata give one
// identifier refuse the import by name: the collection could not be exported back.
TEST_F(ZipExchangeTest, EachStructureFolderIsReadOnce)
{
	// "S" is named three times and "T" twice, as the warning has to say. The two files of key "a"
	// differ in their facets, so the single face found later proves that "a.stl" was read.
	const std::string archive = rawArchive("twice.zip", {
		{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "asOrder": ["S", "T", "S", "T", "S"]})"},
		{"S/metadata.json", structureJSON("S")},
		{"S/a.STL", facetsSTL(2)},
		{"S/a.stl", facetsSTL(1)},
		{"T/metadata.json", structureJSON("T")},
		{"T/b.stl", facetsSTL(3)},
	});
	const Imported imported = importFrom(archive);
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	const AnatomicalStructureCollection& c = *imported.collection;
	ASSERT_EQ(c.numAnatomicalStructures(), 2);
	EXPECT_EQ(c.anatomicalStructure(0)->identifier(), "S");
	EXPECT_EQ(c.anatomicalStructure(1)->identifier(), "T");
	ASSERT_EQ(PersistenceTest::keysOf(c.anatomicalStructure(0)->meshes()), std::vector<std::string>{"a"});
	EXPECT_EQ(c.anatomicalStructure(0)->meshes()["a"].value()->numberOfFaces(), 1);
	ASSERT_EQ(PersistenceTest::keysOf(c.anatomicalStructure(1)->meshes()), std::vector<std::string>{"b"});
	// Exactly one such warning, not three: the folder's files were gone through once, not once for
	// each time the order names it.
	EXPECT_EQ(messagesStartingWith(log, Log::Warning, "Leaving out 'S/a.STL'").size(), 1u);
	EXPECT_EQ(PersistenceTest::messages(log, Log::Warning, kCategory),
		(std::vector<std::string>{"Reading the structure folder \"S\" once: \"asOrder\" names it 3 times; the same for 1 more: \"T\" (2 times)",
			"Leaving out 'S/a.STL' of '" + archive + "': 'S/a.stl' of '" + archive + "' gives the same mesh key \"a\" and is read instead"}));

	// The refusal must not depend on files being read, so it is tried with meshes on and with both
	// switches off.
	for (const bool meshes : {true, false})
	{
		log.clear();
		// Without "asOrder" the folders are read by name, which makes "B" the one that repeats the
		// identifier and "A" the one that gave it first.
		const std::string shared = rawArchive("shared.zip", {
			{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC"})"},
			{"A/metadata.json", structureJSON("X")},
			{"B/metadata.json", structureJSON("X")},
		});
		const Imported refused = importFrom(shared, [&](ASCIoAlgorithm& a) {
			a.includeMeshes.setValue(meshes);
			a.includeImages.setValue(false);
		});
		EXPECT_EQ(refused.status, Algorithm::Error);
		EXPECT_EQ(refused.outputs, 0);
		EXPECT_EQ(messagesStartingWith(log, Log::Error, "Cannot import " + shared + ": 'B/metadata.json' of '" + shared +
			"' gives the identifier \"X\" that 'A/metadata.json' of '" + shared + "' gave already").size(), 1u);
		EXPECT_EQ(messagesStartingWith(log, Log::Error, "Issue reading metadata: 'B/metadata.json'").size(), 1u);
	}
}

// Names that are not plain folder or file names, and identifiers used twice, refuse the export
// before anything is written; a file already at the location stays as it was.
TEST_F(ZipExchangeTest, UnsafeOrDuplicateNamesRefuseTheExport)
{
	// `offender` is the name in quotes as the error has to show it; `build` fills an empty
	// collection with the content to be refused.
	struct Case
	{
		std::string what;
		std::string offender;
		std::function<void(GenericASC&)> build;
	};
	// The returned lambda holds its own copy of the identifier, because it runs only after the
	// loop variable it came from is gone.
	const auto structure = [](const std::string& identifier) {
		return [identifier](GenericASC& c) { c.addAnatomicalStructure(identifier, std::make_unique<GenericAnatomicalStructure>()); };
	};
	std::vector<Case> cases;
	// The length is given for the name with a zero byte, as the constructor would otherwise stop
	// there: 3 + 1 + 4 = 8 characters. "metadata.json" is a plain name, but a folder called that
	// would clash with the root metadata file.
	for (const std::string& identifier : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("../escape"),
			 std::string("/absolute"), std::string("back\\slash"), std::string("nul\0byte", 8), std::string("metadata.json")})
		cases.push_back({"identifier " + identifier, "\"" + identifier + "\"", structure(identifier)});
	// Another structure stands between the two equal identifiers, so comparing neighbours only
	// would not find them.
	cases.push_back({"duplicate identifier", "\"Liver\"", [](GenericASC& c) {
						 c.addAnatomicalStructure("Liver", std::make_unique<GenericAnatomicalStructure>());
						 c.addAnatomicalStructure("Kidney", std::make_unique<GenericAnatomicalStructure>());
						 c.addAnatomicalStructure("Liver", std::make_unique<GenericAnatomicalStructure>());
					 }});
	for (const std::string& key : {std::string("../mesh"), std::string("sub/mesh"), std::string("..")})
		cases.push_back({"mesh key " + key, "\"" + key + "\"", [key](GenericASC& c) {
							 auto s = std::make_unique<GenericAnatomicalStructure>();
							 s->meshes()[key] = posedMesh(Eigen::Matrix4d::Identity(), 1.0);
							 c.addAnatomicalStructure("S", std::move(s));
						 }});
	cases.push_back({"image key", "\"/etc/image\"", [](GenericASC& c) {
						 auto s = std::make_unique<GenericAnatomicalStructure>();
						 s->images()["/etc/image"] = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());
						 c.addAnatomicalStructure("S", std::move(s));
					 }});

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		log.clear();
		GenericASC collection;
		c.build(collection);
		// Written anew for each case, so one that damages the file cannot affect the next.
		writeText(path("previous.zip"), "previous content");
		EXPECT_EQ(exportTo(collection, path("previous.zip")), Algorithm::Error);
		EXPECT_EQ(readText(path("previous.zip")), "previous content");
		EXPECT_EQ(exportTo(collection, path("new.zip")), Algorithm::Error);
		EXPECT_FALSE(Filesystem::Path(path("new.zip")).exists());
		const auto errors = PersistenceTest::messages(log, Log::Error, kCategory);
		// The two exports give one error each. It has to be an assertion, as the first message is
		// indexed next.
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_NE(errors[0].find(c.offender), std::string::npos) << errors[0];
	}
}

TEST_F(ZipExchangeTest, FailedWriterLeavesNoArchive)
{
	// The names are all valid here, so the export gets past the name checks and fails only when an
	// image is written.
	auto collection = exchangeCollection();
	// Two images of different sizes cannot form one NIfTI file.
	auto odd = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());
	odd->add(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 5, 1, 1), true));
	// Index 2 is the structure "Empty", the last one, while the structures before it have content
	// that can be written.
	collection->anatomicalStructure(2)->images()["odd"] = std::move(odd);

	writeText(path("previous.zip"), "previous content");
	EXPECT_EQ(exportTo(*collection, path("previous.zip")), Algorithm::Error);
	EXPECT_EQ(readText(path("previous.zip")), "previous content");
	EXPECT_EQ(exportTo(*collection, path("new.zip")), Algorithm::Error);
	EXPECT_FALSE(Filesystem::Path(path("new.zip")).exists());

	// Without images the same collection exports.
	EXPECT_EQ(exportTo(*collection, path("new.zip"), [](ASCIoAlgorithm& a) { a.includeImages.setValue(false); }), Algorithm::Success);

	// Missing parent folders are an error; the export does not create them.
	EXPECT_EQ(exportTo(*collection, path("no/such/folder/x.zip")), Algorithm::Error);
	EXPECT_FALSE(Filesystem::Path(path("no")).exists());
}

TEST_F(ZipExchangeTest, CancelledExportLeavesNoArchive)
{
	const auto collection = exchangeCollection();
	// Step 0 is cancelled by hand before the export starts, the others by the progress object
	// during the run.
	for (int step = 0; step <= 4; ++step)
	{
		SCOPED_TRACE("cancelled at step " + std::to_string(step));
		log.clear();
		CancelAtStep progress(step);
		if (step == 0)
			progress.cancel();
		writeText(path("previous.zip"), "previous content");
		EXPECT_EQ(exportTo(*collection, path("previous.zip"), [&](ASCIoAlgorithm& a) { a.setProgress(&progress); }), Algorithm::Canceled);
		EXPECT_EQ(readText(path("previous.zip")), "previous content");
		// The first object has already been cancelled, so the second export needs a fresh one to
		// reach the same step.
		CancelAtStep again(step);
		if (step == 0)
			again.cancel();
		EXPECT_EQ(exportTo(*collection, path("new.zip"), [&](ASCIoAlgorithm& a) { a.setProgress(&again); }), Algorithm::Canceled);
		EXPECT_FALSE(Filesystem::Path(path("new.zip")).exists());
		// One message for each of the two exports, and nothing else in this category.
		EXPECT_EQ(PersistenceTest::messages(log, Log::Error, kCategory),
			(std::vector<std::string>{"Exporting ASC was cancelled", "Exporting ASC was cancelled"}));
	}
	// Cancelling at step 5 comes too late to stop the export: it succeeds and the archive is in
	// place.
	CancelAtStep late(5);
	EXPECT_EQ(exportTo(*collection, path("new.zip"), [&](ASCIoAlgorithm& a) { a.setProgress(&late); }), Algorithm::Success);
	EXPECT_TRUE(Filesystem::Path(path("new.zip")).isFile());
}

TEST_F(ZipExchangeTest, CancelledImportHandsOutNothing)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("exchange.zip")), Algorithm::Success);
	for (int step = 0; step <= 4; ++step)
	{
		SCOPED_TRACE("cancelled at step " + std::to_string(step));
		CancelAtStep progress(step);
		if (step == 0)
			progress.cancel();
		const Imported imported = importFrom(path("exchange.zip"), [&](ASCIoAlgorithm& a) { a.setProgress(&progress); });
		EXPECT_EQ(imported.status, Algorithm::Canceled);
		EXPECT_EQ(imported.outputs, 0);
	}
	// An ordinary progress object as a counter-check: the import succeeds when nobody cancels, so
	// the failures above are not caused by progress reporting itself.
	Progress progress;
	const Imported imported = importFrom(path("exchange.zip"), [&](ASCIoAlgorithm& a) { a.setProgress(&progress); });
	EXPECT_EQ(imported.status, Algorithm::Success);
	EXPECT_EQ(imported.outputs, 1);
}

TEST_F(ZipExchangeTest, ExportingTwiceRewritesTheArchive)
{
	auto collection = exchangeCollection();
	// One algorithm object computes twice on the same collection, so the second run has to pick up
	// the change made in between and keep nothing from the first.
	ASCIoAlgorithm algorithm(*collection);
	algorithm.setLocation(path("twice.zip"));
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// Removes the mesh from the store; the returned entry is dropped at once.
	collection->anatomicalStructure(0)->meshes().take("A");
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const auto entries = filesOnly(archiveEntries(path("twice.zip")));
	// The removed mesh must not linger and the metadata must occur once, which shows that the
	// archive is replaced rather than added to.
	EXPECT_EQ(std::count(entries.begin(), entries.end(), "Talvenor.Liver/A.stl"), 0);
	EXPECT_EQ(std::count(entries.begin(), entries.end(), "Talvenor.Liver/metadata.json"), 1);
	const Imported imported = importFrom(path("twice.zip"));
	ASSERT_NE(imported.collection, nullptr);
	expectSameExchange(*collection, *imported.collection);
}

}
