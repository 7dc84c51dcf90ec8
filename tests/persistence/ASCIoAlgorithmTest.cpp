/*
 * Drives ASCIoAlgorithm in both directions: collections are exported to .zip or .tvf files in a
 * temporary folder, imported again and compared with their source. An algorithm gets its location
 * first, then compute() runs, and after that status() and takeOutput() tell the outcome. Failures
 * are judged by three things together: the status, the absence of outputs or files, and the
 * captured log. Handwritten archives cover input that the exporter itself would not produce, such
 * as wrong versions or misplaced metadata.
 */
#include "ASCIoTestSupport.h"

#include "collections/ASCSet.h"

#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/geometry/Spline.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

// googletest builds a new fixture object for each test, so neither files nor log messages carry
// over and tests may reuse file names.
class ASCIoAlgorithmTest : public ::testing::Test
{
protected:
	// Runs before each test in the same process, so the registration has to bear being repeated.
	void SetUp() override { PersistenceTest::registerPersistence(); }

	// Only joins the names and creates nothing, which lets tests also name files and folders that
	// don't exist.
	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	// A zip holding only a root "metadata.json" with the text.
	std::string zipWithRootMetadata(const std::string& name, const std::string& json)
	{
		// The entry is written as given, without any check of the JSON, so broken text can be
		// packed too.
		writeText(path(name), rawZip({{"metadata.json", json}}));
		return path(name);
	}

	Filesystem::TemporaryDirectory folder;
	// Captures from the start of the test, its own setup included; tests that count messages after
	// an earlier step call clear() first.
	Log::CaptureSink log;
};

TEST_F(ASCIoAlgorithmTest, CreateCompatibleDecidesTheDirectionFromTheSelection)
{
	GenericASC first, second;
	auto images = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());

	struct Case
	{
		const char* what;
		DataList data;
		bool compatible;
		int mode;
	};
	// The selection alone decides: nothing selected means import, a single collection means
	// export, anything else here is refused. The mode -1 is a filler that refused cases never
	// reach.
	const std::vector<Case> cases = {
		{"empty: import", {}, true, IoAlgorithm::Read},
		{"one collection: export", {&first}, true, IoAlgorithm::Write},
		{"two collections", {&first, &second}, false, -1},
		{"one image set", {images.get()}, false, -1},
		{"a collection and an image set", {&first, images.get()}, false, -1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A null output pointer only asks whether the selection fits, and the answer has to match
		// the creating call below.
		EXPECT_EQ(ASCIoAlgorithm::createCompatible(c.data, nullptr), c.compatible);

		// Serves as a marker: after a refusal, the pointer must still refer to this object.
		ASCIoAlgorithm untouched;
		Algorithm* out = &untouched;
		EXPECT_EQ(ASCIoAlgorithm::createCompatible(c.data, &out), c.compatible);
		if (!c.compatible)
		{
			EXPECT_EQ(out, &untouched);
			continue;
		}
		// A successful call hands over a new algorithm that the caller has to delete.
		std::unique_ptr<Algorithm> created(out);
		auto* io = dynamic_cast<ASCIoAlgorithm*>(created.get());
		ASSERT_NE(io, nullptr);
		EXPECT_EQ(io->ioMode(), c.mode);
	}
}

TEST_F(ASCIoAlgorithmTest, ParametersAndConfiguration)
{
	ASCIoAlgorithm algorithm;
	EXPECT_TRUE(algorithm.includeMeshes.value());
	EXPECT_TRUE(algorithm.includeImages.value());
	EXPECT_EQ(algorithm.includeMeshes.label(), "Meshes");
	EXPECT_EQ(algorithm.includeImages.label(), "Images");
	EXPECT_EQ(algorithm.includeMeshes.attributes().at("useroption"), "rw");
	EXPECT_EQ(algorithm.includeImages.attributes().at("useroption"), "rw");

	algorithm.setLocation("/some/where.zip");
	Properties block;
	algorithm.configuration(&block);
	// The order matters in this comparison: the location comes first, then the two options.
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"location", "includeMeshes", "includeImages"}));
	EXPECT_EQ(block.paramAttributes("includeMeshes"), (std::vector<PropertiesDetail::Attribute>{{"useroption", "rw"}}));
	EXPECT_EQ(block.param<std::string>("location"), "/some/where.zip");
	EXPECT_EQ(block.param<bool>("includeMeshes"), true);
	EXPECT_EQ(block.param<bool>("includeImages"), true);
	EXPECT_EQ(block.paramType("location"), 10);
	EXPECT_EQ(block.paramAttributes("location"), (std::vector<PropertiesDetail::Attribute>{{"type", "OpenDirectory"}}));
	// Null is accepted by both configuration() and configure(); the later null call must not reset
	// what was just set.
	algorithm.configuration(nullptr);

	// Leaves out includeImages on purpose: a missing entry keeps the current value, here the
	// default true.
	Properties settings;
	settings.setParam("includeMeshes", false);
	settings.setParam("location", std::string("other.tvf"));
	algorithm.configure(&settings);
	algorithm.configure(nullptr);
	EXPECT_FALSE(algorithm.includeMeshes.value());
	EXPECT_TRUE(algorithm.includeImages.value());
	EXPECT_EQ(algorithm.location(), "other.tvf");
}

TEST_F(ASCIoAlgorithmTest, ExtensionsAndSuggestedNames)
{
	GenericASC collection;
	// Slash, colon and question mark each become an underscore while spaces stay, giving
	// "Lumbar_spine_ L1_" plus the extension.
	collection.setName("Lumbar/spine: L1?");
	ASCIoAlgorithm exporter(collection);
	ASCIoAlgorithm importer;
	EXPECT_EQ(importer.supportedFileExtensions(), (std::vector<std::string>{"zip", "tvf"}));
	EXPECT_EQ(exporter.suggestedSaveFileName(), "Lumbar_spine_ L1_.tvf");
	// The suggestion follows the collection's name and ignores a location already chosen, even one
	// ending in .zip. An importer has no collection and suggests nothing.
	exporter.setLocation(path("chosen.zip"));
	EXPECT_EQ(exporter.suggestedSaveFileName(), "Lumbar_spine_ L1_.tvf");
	EXPECT_EQ(importer.suggestedSaveFileName(), "");
}

TEST_F(ASCIoAlgorithmTest, ImportOfAnUnusableLocationFailsQuietly)
{
	writeText(path("notes.txt"), "hello");
	Filesystem::createDirectories(path("folder.zip"));
	// Covers a folder with a matching extension, an existing file of another type, a missing file
	// and an empty location.
	for (const std::string& location : {path("folder.zip"), path("notes.txt"), path("missing.zip"), std::string()})
	{
		SCOPED_TRACE(location);
		const Imported result = importFrom(location);
		EXPECT_EQ(result.status, Algorithm::Error);
		EXPECT_EQ(result.outputs, 0);
	}
	// Checked once after the loop, so it holds for all four locations: the status reports the
	// failure and the error log stays empty.
	EXPECT_TRUE(PersistenceTest::messages(log, Log::Error, kCategory).empty());
}

TEST_F(ASCIoAlgorithmTest, ExportRefusesUnusableLocations)
{
	const auto collection = exchangeCollection();
	// The extension is a supported one, so the refusal has to come from the location being a
	// folder.
	Filesystem::createDirectories(path("folder.zip"));
	EXPECT_EQ(exportTo(*collection, path("folder.zip")), Algorithm::Error);
	// Comparing the whole list also proves that no second error was logged.
	EXPECT_EQ(PersistenceTest::messages(log, Log::Error, kCategory),
		std::vector<std::string>{"Cannot export to " + path("folder.zip") + ": it is a folder, not a file"});

	// The next check again compares the complete list, so the folder message has to go first.
	log.clear();
	EXPECT_EQ(exportTo(*collection, path("mesh.obj")), Algorithm::Error);
	EXPECT_EQ(PersistenceTest::messages(log, Log::Error, kCategory), std::vector<std::string>{"Cannot write unsupported file format: \"obj\""});
	EXPECT_FALSE(Filesystem::Path(path("mesh.obj")).exists());
}

TEST_F(ASCIoAlgorithmTest, ExportOfADeletedCollectionFails)
{
	auto collection = exchangeCollection();
	ASCIoAlgorithm algorithm(*collection);
	algorithm.setLocation(path("gone.zip"));
	// The algorithm doesn't keep the collection alive. Destroying it between setup and compute()
	// must lead to an error, not to access through a dangling pointer.
	collection.reset();
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "Cannot export: the collection to export is gone"));
	// The missing collection has to be noticed before the target file is created.
	EXPECT_FALSE(Filesystem::Path(path("gone.zip")).exists());
}

TEST_F(ASCIoAlgorithmTest, HostDataFileRoundTripKeepsEverything)
{
	const auto collection = PersistenceTest::fullCollection();
	// Meshes are switched off on purpose: the option must not reduce a .tvf, so the loaded
	// collection is still compared in full.
	ASSERT_EQ(exportTo(*collection, path("spine.tvf"), [](ASCIoAlgorithm& a) { a.includeMeshes.setValue(false); }), Algorithm::Success);
	ASSERT_TRUE(Filesystem::Path(path("spine.tvf")).isFile());

	ASCIoAlgorithm importer;
	importer.setLocation(path("spine.tvf"));
	importer.compute();
	ASSERT_EQ(importer.status(), Algorithm::Success);
	OwningDataList first = importer.takeOutput();
	ASSERT_EQ(first.size(), 1);
	// Points into the list taken above, which owns the collection and has to outlive this pointer.
	const auto* loaded = dynamic_cast<const GenericASC*>(first[0]);
	ASSERT_NE(loaded, nullptr);
	PersistenceTest::expectSameCollection(*collection, *loaded);
	// Taking the output hands it over, so a second call finds nothing.
	EXPECT_EQ(importer.takeOutput().size(), 0);
	EXPECT_EQ(log.count(Log::Error), 0);
}

// Saving, loading and exchanging never change how anything is drawn: every item of every kind,
// with and without the pseudo-classes the views use, gets the combined style it had.
TEST_F(ASCIoAlgorithmTest, AFreshCollectionLooksTheSameAfterSavingAndExchanging)
{
	using AnatomyPlugin::ContentType;
	GenericASC original;
	// Holds one item of each content type listed in keys below; a key without its item would leave
	// that type untested.
	auto structure = std::make_unique<GenericAnatomicalStructure>();
	structure->keypoints()["K"] = Eigen::Vector3d(1, 2, 3);
	structure->planes()["P"].replace(Eigen::Vector4d(0, 0, 1, 2));
	structure->splines()["C"] = std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)});
	structure->images()["I"] = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());
	structure->meshes()["M"] = PersistenceTest::plainMesh();
	structure->pointClouds()["PC"] = PersistenceTest::pointCloud(Eigen::Matrix4d::Identity());
	structure->graphs()["G"] = PersistenceTest::graph(Eigen::Matrix4d::Identity());
	original.addAnatomicalStructure("S", std::move(structure));
	// Refers to the structure now owned by the collection. The loaded collections are later asked
	// about these same items, so a difference in style can only come from their display options.
	const AnatomicalStructure& items = *original.anatomicalStructure(0);

	const std::vector<std::pair<ContentType, std::string>> keys = {{ContentType::Keypoints, "K"}, {ContentType::Planes, "P"},
		{ContentType::Splines, "C"}, {ContentType::Images, "I"}, {ContentType::Meshes, "M"}, {ContentType::PointClouds, "PC"},
		{ContentType::Graphs, "G"}};
	// An absent set and sets with one or two names are separate cases. Seven items times four
	// cases give 28 styles per collection.
	const std::vector<std::optional<std::set<std::string>>> pseudoClasses = {std::nullopt, std::set<std::string>{"focus"},
		std::set<std::string>{"selected"}, std::set<std::string>{"focus", "selected"}};
	// JSON keeps values, not their stored kinds, so styles are compared in their JSON form.
	const auto styles = [&](const AnatomicalStructureCollection& collection) {
		const auto* options = collection.components().get<ASCDisplayOptions>();
		EXPECT_NE(options, nullptr);
		std::vector<std::string> texts;
		for (const auto& [type, key] : keys)
			for (const auto& classes : pseudoClasses)
				texts.push_back(options ? PropertiesIO::toJSONString(options->combinedStyles(items, type, key, classes)) : "");
		return texts;
	};
	// Taken before the first export, so it records the look of a collection that was never saved.
	const std::vector<std::string> expected = styles(original);

	// Each pass exports what the previous one loaded, so the changes of three cycles would add up:
	// original to first.tvf, that to second.tvf, that to exchange.zip.
	const AnatomicalStructureCollection* current = &original;
	std::vector<std::unique_ptr<AnatomicalStructureCollection>> loaded;
	for (const char* name : {"first.tvf", "second.tvf", "exchange.zip"})
	{
		SCOPED_TRACE(name);
		ASSERT_EQ(exportTo(*current, path(name)), Algorithm::Success);
		Imported imported = importFrom(path(name));
		ASSERT_EQ(imported.status, Algorithm::Success);
		ASSERT_NE(imported.collection, nullptr);
		EXPECT_EQ(styles(*imported.collection), expected);
		// Keeps the collection alive for the next pass. Growing the vector moves only the owning
		// pointers, so current stays valid.
		loaded.push_back(std::move(imported.collection));
		current = loaded.back().get();
	}
	const auto* options = current->components().get<ASCDisplayOptions>();
	ASSERT_NE(options, nullptr);
	// The comparisons above would also pass if the styles were wrong in the same way from the
	// start, so a few expected values are pinned here.
	EXPECT_EQ(options->combinedStyles(items, ContentType::Graphs, "G", std::nullopt).param<bool>("visibility_circle_visualization"), true);
	EXPECT_EQ(options->combinedStyles(items, ContentType::Images, "I", std::set<std::string>{"focus"}).param<bool>("visibility"), true);
	EXPECT_EQ(options->showImages.value(), ASCDisplayOptions::ImageDisplayMode::Focus);
	EXPECT_EQ(options->graphRenderMode.value(), ASCDisplayOptions::GraphRenderMode::DiameterEdges);
}

// A collection that never had display options states what its sheets show from its first save
// on, so that every form gives the same metadata from the first cycle.
TEST_F(ASCIoAlgorithmTest, AFreshCollectionsFirstExportIsAlreadyStable)
{
	// Imports one file and exports the result under another name; the extensions choose the forms.
	// A failed ASSERT ends only this call, so each message names the file it concerns.
	const auto convert = [&](const std::string& from, const std::string& to) {
		Imported imported = importFrom(path(from));
		ASSERT_EQ(imported.status, Algorithm::Success) << from;
		ASSERT_NE(imported.collection, nullptr) << from;
		ASSERT_EQ(exportTo(*imported.collection, path(to)), Algorithm::Success) << to;
	};
	// Says nothing about display options, so whatever the exports state about them was filled in
	// along the way.
	zipWithRootMetadata("e.zip", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "name": "E"})");

	// zip -> zip, twice.
	convert("e.zip", "d.zip");
	convert("d.zip", "d2.zip");
	// The reference is the first export, not e.zip, which lacks the options. Only the metadata
	// text is compared, not the bytes of the archives.
	const std::string first = archiveText(path("d.zip"), "metadata.json");
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(archiveText(path("d2.zip"), "metadata.json"), first);
	const auto metadata = PropertiesIO::loadFromString(first);
	ASSERT_NE(metadata, nullptr);
	const Properties* options = metadata->subProperties("DataComponents");
	// Either level may be missing, so the null is passed on and caught by the assertion, which
	// prints the metadata.
	options = options ? options->subProperties("ASCDisplayOptions") : nullptr;
	ASSERT_NE(options, nullptr) << first;
	// The modes are stored as integers, hence the casts from the enums.
	EXPECT_EQ(options->param<int>("showImages"), static_cast<int>(ASCDisplayOptions::ImageDisplayMode::Focus));
	EXPECT_EQ(options->param<int>("graphRenderMode"), static_cast<int>(ASCDisplayOptions::GraphRenderMode::DiameterEdges));

	// zip -> .tvf -> zip gives the same metadata.
	convert("e.zip", "a.tvf");
	// Passing through a .tvf on the way must not alter the metadata.
	convert("a.tvf", "b.zip");
	EXPECT_EQ(archiveText(path("b.zip"), "metadata.json"), first);

	// .tvf -> .tvf, from a collection made here: the same file again.
	GenericASC fresh;
	fresh.addAnatomicalStructure("S", std::make_unique<GenericAnatomicalStructure>());
	ASSERT_EQ(exportTo(fresh, path("x.tvf")), Algorithm::Success);
	convert("x.tvf", "y.tvf");
	convert("y.tvf", "z.tvf");
	const std::string saved = readText(path("x.tvf"));
	ASSERT_FALSE(saved.empty());
	// Here the complete files are compared, so any content that varies from one save to the next
	// would fail as well.
	EXPECT_EQ(readText(path("y.tvf")), saved);
	EXPECT_EQ(readText(path("z.tvf")), saved);
	EXPECT_EQ(log.count(Log::Warning), 0);
}

TEST_F(ASCIoAlgorithmTest, TheTwoDimensionalFlagIsKeptByEveryForm)
{
	// Both values are needed: with one alone, a reader that ignores the flag and uses a fixed
	// value could pass.
	for (const bool is2D : {true, false})
	{
		SCOPED_TRACE(is2D ? "2-D" : "3-D");
		GenericASC collection(is2D);
		collection.addAnatomicalStructure("S", std::make_unique<GenericAnatomicalStructure>());
		for (const char* name : {"flag.tvf", "flag.zip"})
		{
			SCOPED_TRACE(name);
			ASSERT_EQ(exportTo(collection, path(name)), Algorithm::Success);
			const Imported imported = importFrom(path(name));
			ASSERT_NE(imported.collection, nullptr);
			EXPECT_EQ(imported.collection->is2D(), is2D);
		}

		// The set carries a flag of its own besides that of its collection, so both are checked
		// after loading.
		ASCSet set(is2D);
		set.add(std::make_unique<GenericASC>(is2D));
		const auto loaded = PersistenceTest::roundTrip(set);
		ASSERT_NE(loaded, nullptr);
		EXPECT_EQ(loaded->is2D(), is2D);
		ASSERT_EQ(loaded->size(), 1);
		EXPECT_EQ(loaded->get(0)->is2D(), is2D);
	}
	EXPECT_EQ(log.count(Log::Warning), 0);

	// Archives from before the flag hold 3-D collections; a flag that is no bool is damage.
	const std::string root = R"({"version": "1.0", "serializationID": "talvenor.GenericASC")";
	writeText(path("older.zip"), rawZip({{"metadata.json", root + "}"}}));
	const Imported older = importFrom(path("older.zip"));
	ASSERT_EQ(older.status, Algorithm::Success);
	ASSERT_NE(older.collection, nullptr);
	EXPECT_FALSE(older.collection->is2D());
	writeText(path("damaged.zip"), rawZip({{"metadata.json", root + R"(, "is2D": "sometimes"})"}}));
	const Imported damaged = importFrom(path("damaged.zip"));
	EXPECT_EQ(damaged.status, Algorithm::Error);
	EXPECT_EQ(damaged.outputs, 0);
	// Exactly one message: the damaged archive is reported once and the older one not at all.
	EXPECT_EQ(messagesStartingWith(log, Log::Error, "Issue reading global metadata: ").size(), 1u);
}

TEST_F(ASCIoAlgorithmTest, HostDataFileMustHoldExactlyOneCollection)
{
	GenericASC a, b;
	auto images = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());
	// A collection inside a set doesn't count as the file's single collection, so set.tvf below is
	// refused too.
	ASCSet set(false);
	set.add(std::make_unique<GenericASC>());
	// The lists hold plain pointers to the objects above, which therefore have to live until the
	// loop has saved them.
	const std::vector<std::pair<std::string, DataList>> files = {
		{"two.tvf", {&a, &b}},
		{"image.tvf", {images.get()}},
		{"collection and image.tvf", {&a, images.get()}},
		{"set.tvf", {&set}},
		{"empty.tvf", {}},
	};
	for (const auto& [name, data] : files)
	{
		SCOPED_TRACE(name);
		// Saved without the exporter, which takes a single collection and so couldn't produce
		// these contents.
		const std::vector<char> bytes = PersistenceTest::saveFile(data);
		// Built from a range, so zero bytes in the binary data don't cut the text short.
		writeText(path(name), std::string(bytes.begin(), bytes.end()));
		const Imported result = importFrom(path(name));
		EXPECT_EQ(result.status, Algorithm::Error);
		EXPECT_EQ(result.outputs, 0);
	}

	writeText(path("garbage.tvf"), "not a data file");
	EXPECT_EQ(importFrom(path("garbage.tvf")).status, Algorithm::Error);
}

TEST_F(ASCIoAlgorithmTest, ExportingAHostDataFileToAMissingFolderFails)
{
	const auto collection = exchangeCollection();
	// Several levels are missing; the export reports an error and does not create them.
	EXPECT_EQ(exportTo(*collection, path("no/such/folder/x.tvf")), Algorithm::Error);
}

TEST_F(ASCIoAlgorithmTest, CanLoadClaimsOurZipArchivesOnly)
{
	ASCIoAlgorithm algorithm;
	const std::string good = zipWithRootMetadata("good.zip", R"({"version": "1.0", "serializationID": "talvenor.GenericASC"})");
	EXPECT_TRUE(algorithm.canLoad(good));
	// The version has to be the text "1.0": another text, a number or no version at all is
	// declined.
	EXPECT_FALSE(algorithm.canLoad(zipWithRootMetadata("newer.zip", R"({"version": "1.1"})")));
	EXPECT_FALSE(algorithm.canLoad(zipWithRootMetadata("numeric.zip", R"({"version": 1.0})")));
	EXPECT_FALSE(algorithm.canLoad(zipWithRootMetadata("unversioned.zip", R"({"name": "x"})")));
	EXPECT_FALSE(algorithm.canLoad(zipWithRootMetadata("broken.zip", "{not json")));
	// Metadata in a subfolder doesn't count, even with the right version; only an entry at the
	// root does.
	writeText(path("other.zip"), rawZip({{"readme.txt", "hello"}, {"sub/metadata.json", R"({"version": "1.0"})"}}));
	EXPECT_FALSE(algorithm.canLoad(path("other.zip")));
	writeText(path("fake.zip"), "no archive at all");
	EXPECT_FALSE(algorithm.canLoad(path("fake.zip")));
	EXPECT_FALSE(algorithm.canLoad(path("missing.zip")));

	// Same archive under other names: a host data file is never claimed here.
	writeText(path("good.tvf"), readText(good));
	EXPECT_FALSE(algorithm.canLoad(path("good.tvf")));
	// The extension is matched without regard to case. Where the file system ignores case too,
	// this rewrites good.zip with its own bytes, which were read beforehand.
	writeText(path("GOOD.ZIP"), readText(good));
	EXPECT_TRUE(algorithm.canLoad(path("GOOD.ZIP")));
}

// An archive that canLoad() declines is refused by the import with the reason, so that a user
// learns why beyond "not loadable".
TEST_F(ASCIoAlgorithmTest, RefusedRootMetadataIsExplained)
{
	// Metadata of a structure, not of a collection: it has no version, which separates it from a
	// misplaced root file.
	const std::string structure = R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})";
	struct Case
	{
		const char* name;
		std::vector<std::pair<std::string, std::string>> entries;
		std::string cause;
	};
	// In nested.zip the structure's metadata comes first, yet the hint names the versioned one. In
	// rootless.zip only the structure's metadata exists, so no hint is given. The number 1.0 shows
	// up as 1 in its message because the JSON value has lost its spelling.
	const std::vector<Case> cases = {
		{"newer.zip", {{"metadata.json", R"({"version": "1.1", "serializationID": "talvenor.GenericASC"})"}}, R"(unsupported version "1.1", expected "1.0")"},
		{"numeric.zip", {{"metadata.json", R"({"version": 1.0})"}}, R"("version" is given as 1 without quotes, expected the text "1.0")"},
		{"unversioned.zip", {{"metadata.json", R"({"name": "x"})"}}, R"(the root "metadata.json" has no "version", expected "1.0")"},
		{"broken.zip", {{"metadata.json", "{not json"}}, R"(the root "metadata.json" is not valid JSON)"},
		{"nested.zip", {{"export/tree/S/metadata.json", structure}, {"export/tree/metadata.json", R"({"version": "1.0"})"}},
			R"(no "metadata.json" at the archive's root, found "export/tree/metadata.json" (pack the folder's contents, not the folder))"},
		{"rootless.zip", {{"S/metadata.json", structure}}, R"(no "metadata.json" at the archive's root)"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeText(path(c.name), rawZip(c.entries));
		EXPECT_FALSE(ASCIoAlgorithm().canLoad(path(c.name)));
		// Drops whatever canLoad() may have logged, so the messages counted below come from the
		// import alone.
		log.clear();
		const Imported imported = importFrom(path(c.name));
		EXPECT_EQ(imported.status, Algorithm::Error);
		EXPECT_EQ(imported.outputs, 0);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, "Cannot import " + path(c.name) + ": " + c.cause));
		EXPECT_EQ(messagesStartingWith(log, Log::Error, "Issue reading global metadata: ").size(), 1u);
	}
}

TEST_F(ASCIoAlgorithmTest, RefusedExportLocationsAreExplained)
{
	const auto collection = exchangeCollection();
	struct Case
	{
		std::string location;
		std::string message;
	};
	// The message names the full parent folder although its own parent is missing as well. Both
	// extensions are listed because the check has to precede either form of writing.
	const Case cases[] = {
		{"", "Cannot export: no file location given"},
		{path("no/such/out.zip"), "Cannot export to " + path("no/such/out.zip") + ": the folder " + path("no/such") + " does not exist"},
		{path("no/such/out.tvf"), "Cannot export to " + path("no/such/out.tvf") + ": the folder " + path("no/such") + " does not exist"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.location);
		log.clear();
		EXPECT_EQ(exportTo(*collection, c.location), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, kCategory, c.message));
		// One cause gives one error, without follow-up messages from deeper layers.
		EXPECT_EQ(log.count(Log::Error), 1);
	}
	// A refused export must not leave behind even the topmost missing folder.
	EXPECT_FALSE(Filesystem::Path(path("no")).exists());
}

// canLoad() and the import agree on upper-case extensions: what is claimed is also read.
TEST_F(ASCIoAlgorithmTest, UpperCaseExtensionsAreReadAndWritten)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("EXCHANGE.ZIP")), Algorithm::Success);
	ASSERT_EQ(exportTo(*collection, path("EXCHANGE.TVF")), Algorithm::Success);
	ASCIoAlgorithm probe;
	// Asked for the zip only, since canLoad() declines .tvf files; the import below reads both.
	ASSERT_TRUE(probe.canLoad(path("EXCHANGE.ZIP")));
	for (const char* name : {"EXCHANGE.ZIP", "EXCHANGE.TVF"})
	{
		SCOPED_TRACE(name);
		const Imported result = importFrom(path(name));
		ASSERT_EQ(result.status, Algorithm::Success);
		ASSERT_NE(result.collection, nullptr);
		EXPECT_EQ(result.collection->numAnatomicalStructures(), 3);
	}
}

TEST_F(ASCIoAlgorithmTest, ANewImportDropsTheOutputNotTaken)
{
	const auto collection = exchangeCollection();
	ASSERT_EQ(exportTo(*collection, path("a.zip")), Algorithm::Success);
	// Version 2.0 is not supported, so the second import fails after the first has succeeded.
	writeText(path("bad.zip"), rawZip({{"metadata.json", R"({"version": "2.0"})"}}));

	ASCIoAlgorithm algorithm;
	algorithm.setLocation(path("a.zip"));
	algorithm.compute();
	// Stops at the status and leaves the output in place, because taking it would empty the
	// algorithm and hide the case under test.
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	algorithm.setLocation(path("bad.zip"));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	// The failed run must not offer the collection from a.zip as if it came from bad.zip.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

}
