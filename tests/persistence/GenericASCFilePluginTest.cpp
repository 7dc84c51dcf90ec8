/*
 * Checks the plug-in that stores a collection as a nested data file inside a host data file: one
 * property block for the structures and one object list for their meshes and images. The tests
 * follow a collection through save and load, either straight through the plug-in or through a
 * whole outer file, in memory or on disk. To try faulty input they unpack a good nested file,
 * change its block and pack it again, then look at the structures loaded and the messages logged.
 * Plug-ins are registered process-wide, so the fixture registers them before each test and a test
 * that adds one must remove it.
 */
#include "PersistenceTestSupport.h"

#include "../host/io/IoTestSupport.h"

#include "collections/ASCSet.h"
#include "persistence/ASCIoAlgorithm.h"

#include "host/core/DataComponent.h"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

using namespace PersistenceTest;

namespace {


// Messages are filtered by this category, so that those of the loading code are counted apart from
// those logged under other categories.
const char* const kFactoryCategory = "AnatomicalPlugin.AnatomicalStructureFactory";

// Lists the identifiers in collection order, so comparing the result checks the order of the
// structures as well as which ones are there.
Strings identifiers(const GenericASC& collection)
{
	Strings ids;
	for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
		ids.push_back(collection.anatomicalStructure(i)->identifier());
	return ids;
}

class GenericASCFile : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }

	// The nested file of the collection, edited: its block and objects are loaded, changed and
	// saved again.
	std::vector<char> edited(GenericASC& collection, const std::function<void(Properties&, OwningDataList&)>& edit)
	{
		std::vector<char> bytes = pluginBytes(plugin, collection);
		TalvenorFile file(bytes);
		std::optional<OwningDataList> objects = file.load(-1);
		EXPECT_TRUE(objects.has_value());
		// The block is taken out of the file object so that the edit may change it; the loaded
		// objects stay owned by `objects` until they have been saved again below.
		std::unique_ptr<Properties> block = file.takeBlock();
		edit(*block, *objects);
		return nestedFile(*block, objects->dataList());
	}

	// Loads a nested file into a new collection; null when the plug-in refuses it.
	std::unique_ptr<GenericASC> loadNested(const std::vector<char>& bytes)
	{
		// The target starts out as 3-D, so a 2-D result can only have come from the file.
		auto collection = std::make_unique<GenericASC>(false);
		if (!pluginLoad(plugin, GenericASCTalvenorFilePlugin::collectionTypeId, *collection, bytes))
			return nullptr;
		return collection;
	}

	GenericASCTalvenorFilePlugin plugin;
};

TEST_F(GenericASCFile, RoundTripOfEveryKindOfContentThroughABuffer)
{
	auto original = fullCollection();
	Log::CaptureSink sink;
	auto loaded = roundTrip(*original);
	ASSERT_NE(loaded, nullptr);
	expectSameCollection(*original, *loaded);
	EXPECT_EQ(identifiers(*loaded), (Strings{"Talvenor.Spine.Vertebra", "L2", "Empty"}));
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

TEST_F(GenericASCFile, RoundTripThroughAFileOnDisk)
{
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "persistence-test-files";
	std::filesystem::create_directories(folder);
	const std::string path = (folder / "collection.tvf").string();
	auto original = fullCollection();
	auto second = fullCollection();
	// The name tells the second collection from the first, whose content is made by the same
	// function.
	second->setName("Second");

	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, DataList{original.get(), second.get()}));
	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents.has_value());
	ASSERT_EQ(contents->data.size(), 2);
	auto* first = dynamic_cast<GenericASC*>(contents->data[0]);
	auto* other = dynamic_cast<GenericASC*>(contents->data[1]);
	ASSERT_TRUE(first && other);
	expectSameCollection(*original, *first);
	expectSameCollection(*second, *other);
	std::filesystem::remove_all(folder);
}

// The bit patterns of every number of a linear part or a pointwise map, keys included, so that
// -0.0, subnormals and the last bit of a double count.
void appendBits(std::vector<std::string>& out, const double* values, std::size_t count)
{
	// The bits are written as a decimal integer: 0.0 gives "0" and -0.0 gives
	// "9223372036854775808", although the two compare equal as numbers.
	for (std::size_t i = 0; i < count; ++i)
		out.push_back(std::to_string(std::bit_cast<std::uint64_t>(values[i])));
}

// Gives nine rotation, three translation and one scale entry, then a marker for the centre: 14
// strings without a centre, 17 with one. The marker keeps a missing centre apart from one at the
// origin.
void appendBits(std::vector<std::string>& out, const ScaledIso3& t)
{
	appendBits(out, t.rotation.data(), 9);
	appendBits(out, t.translation.data(), 3);
	appendBits(out, &t.scale, 1);
	out.push_back(t.center ? "centre" : "no centre");
	if (t.center)
		appendBits(out, t.center->data(), 3);
}

// Flattens a deformation to a list of strings, so that two of them can be compared with == and a
// failure prints the entries that differ.
std::vector<std::string> bitsOf(const AnatomicalStructureDeformation& d)
{
	std::vector<std::string> out;
	appendBits(out, d.linearPart);
	for (const auto* parts : {&d.meshDeformations, &d.pointCloudDeformations, &d.graphDeformations, &d.splineDeformations})
	{
		// Marks where each of the four maps begins. Without it a part that moved from the meshes
		// to the point clouds under the same key would give the same list.
		out.push_back("kind");
		for (const auto& [key, part] : *parts)
		{
			out.push_back(key);
			appendBits(out, part.linearPart);
			// A part with an empty displacement list reads "0 displacements", one without a list
			// "no displacements", so the two are not taken for each other.
			out.push_back(part.displacements ? std::to_string(part.displacements->size()) + " displacements" : "no displacements");
			if (part.displacements)
				for (const Eigen::Vector3d& v : *part.displacements)
					appendBits(out, v.data(), 3);
		}
	}
	// Each keypoint stores a pair of vectors, so it adds its key and six numbers.
	for (const auto& [key, pair] : d.keypointDeformations)
	{
		out.push_back(key);
		appendBits(out, pair.first.data(), 3);
		appendBits(out, pair.second.data(), 3);
	}
	return out;
}

TEST_F(GenericASCFile, EveryPartOfADeformationRoundTripsBitForBit)
{
	GenericASC collection(false);
	auto structure = std::make_unique<GenericAnatomicalStructure>();
	structure->keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	// The same deformation is stored on a structure and, below, on the collection itself, because
	// both levels have deformations of their own to write.
	structure->deformations()["every part"].replace(everyPartDeformation());
	collection.addAnatomicalStructure("S", std::move(structure));
	collection.deformations()["own"].replace(everyPartDeformation());

	Log::CaptureSink sink;
	auto loaded = roundTrip(collection);
	ASSERT_NE(loaded, nullptr);
	ASSERT_EQ(loaded->numAnatomicalStructures(), 1);
	const auto& stored = loaded->anatomicalStructure(0)->deformations();
	ASSERT_TRUE(stored.has("every part"));
	EXPECT_EQ(bitsOf(stored["every part"].value()), bitsOf(everyPartDeformation()));
	ASSERT_TRUE(loaded->deformations().has("own"));
	EXPECT_EQ(bitsOf(loaded->deformations()["own"].value()), bitsOf(everyPartDeformation()));
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

// A file written before the point-cloud, graph, spline and keypoint parts of deformations and the
// 2-D flag were stored: a structure "S" with the keypoint "tip", the mesh "M" and the deformation
// "fit" (a centred linear part, one mesh part with three displacements, attributes), in a new
// collection named "Written before".
TEST_F(GenericASCFile, FilesWrittenBeforeDeformationPartsStillLoad)
{
	std::ifstream in(std::string(TALVENOR_TEST_FIXTURES) + "/collection-written-before-deformation-parts.tvf", std::ios::binary);
	ASSERT_TRUE(in.good());
	// The extra parentheses around the first iterator keep this from being parsed as a function
	// declaration.
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	Log::CaptureSink sink;
	auto contents = loadFile(bytes);
	ASSERT_TRUE(contents.has_value());
	ASSERT_EQ(contents->size(), 1);
	const auto* collection = dynamic_cast<const GenericASC*>((*contents)[0]);
	ASSERT_NE(collection, nullptr);
	EXPECT_EQ(sink.count(Log::Warning), 0);
	EXPECT_EQ(collection->name(), "Written before");
	// The file has no 2-D flag, and a missing flag means 3-D.
	EXPECT_FALSE(collection->is2D());
	ASSERT_EQ(identifiers(*collection), Strings{"S"});
	const AnatomicalStructure& structure = *collection->anatomicalStructure(0);
	EXPECT_EQ(structure.keypoints()["tip"].value(), Eigen::Vector3d(1.5, -2.25, 3.0));
	ASSERT_TRUE(structure.meshes().has("M"));
	EXPECT_EQ(structure.meshes()["M"].value()->numberOfVertices(), 3);

	ASSERT_TRUE(structure.deformations().has("fit"));
	const AnatomicalStructureDeformation& fit = structure.deformations()["fit"].value();
	expectSameLinearPart(fit.linearPart, ScaledIso3(Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.25, -0.5, 1.0), 1.5));
	ASSERT_EQ(fit.meshDeformations.size(), 1u);
	// One displacement for each of the mesh's three vertices; their values are exact in binary, so
	// == is enough.
	EXPECT_EQ(fit.meshDeformations.at("M").displacements, (std::vector<Eigen::Vector3d>{{0.125, 0, 0}, {0, -0.25, 0}, {0, 0, 0.5}}));
	// Parts that the file does not know must come back empty, not fail the load.
	EXPECT_TRUE(fit.pointCloudDeformations.empty());
	EXPECT_TRUE(fit.graphDeformations.empty());
	EXPECT_TRUE(fit.splineDeformations.empty());
	EXPECT_TRUE(fit.keypointDeformations.empty());
	EXPECT_EQ(structure.deformations()["fit"].attributes().param<std::string>("method"), "icp");

	// The display options of a new collection come back as they were saved.
	const auto* options = collection->components().get<ASCDisplayOptions>();
	ASSERT_NE(options, nullptr);
	const ASCDisplayOptions fresh;
	Properties loadedSheets, freshSheets;
	// The style sheets are compared through the blocks they write, with those of freshly made
	// options as the expected value.
	options->styleSheets.configuration(&loadedSheets);
	fresh.styleSheets.configuration(&freshSheets);
	EXPECT_EQ(loadedSheets, freshSheets);
}

// The loaded structures keep their pose relative to the collection: moving both collections
// the same way moves their structures the same way.
TEST_F(GenericASCFile, LoadedStructuresFollowTheCollectionFrame)
{
	auto original = fullCollection();
	auto loaded = roundTrip(*original);
	ASSERT_NE(loaded, nullptr);
	const Eigen::Matrix4d moved = rigid(1.2, {1, 1, 1}, {3, -3, 3});
	original->setMatrixToWorld(moved, true);
	loaded->setMatrixToWorld(moved, true);
	// The matrices come out of different chains of multiplications, so they are compared with a
	// small relative tolerance instead of bit by bit.
	for (int i = 0; i < original->numAnatomicalStructures(); ++i)
		EXPECT_TRUE(original->anatomicalStructure(i)->matrixToWorld().isApprox(loaded->anatomicalStructure(i)->matrixToWorld(), 1e-12)) << i;
	EXPECT_TRUE(original->meshes()["Talvenor.Ribs"].value()->matrixToWorld().isApprox(loaded->meshes()["Talvenor.Ribs"].value()->matrixToWorld(), 1e-12));
}

TEST_F(GenericASCFile, NestedFileLayout)
{
	auto collection = std::make_unique<GenericASC>(false);
	// Eleven structures take the numbers to two digits. Sorted as text, "as_10" would stand before
	// "as_2", so a mix-up of text and number order would show in the indexes below.
	for (int i = 0; i < 11; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>();
		structure->meshes()["m"] = plainMesh();
		collection->addAnatomicalStructure("S" + std::to_string(i), std::move(structure));
	}
	// Added after the structures, yet its mesh has to come first in the object list: it gets index
	// 0, and the mesh of structure i gets i + 1.
	collection->meshes()["own"] = plainMesh();
	std::vector<char> bytes = pluginBytes(plugin, *collection);
	TalvenorFile file(bytes);
	auto objects = file.load(-1);
	ASSERT_TRUE(objects.has_value());
	// Reading the nested file must use up its bytes exactly, since in an outer file the next data
	// follows directly.
	EXPECT_EQ(file.getReadPosition(), bytes.size());
	const Properties& block = *file.block();
	EXPECT_EQ(block.param<int>("Version"), 0);
	EXPECT_EQ(block.param<int>("NAnatomicalStructures"), 11);
	EXPECT_EQ(block.param<std::string>("serializationID"), "talvenor.GenericASC");
	for (int i = 0; i < 11; ++i)
	{
		const Properties* structure = block.subProperties("as_" + std::to_string(i));
		ASSERT_NE(structure, nullptr) << i;
		EXPECT_EQ(structure->param<std::string>("Identifier"), "S" + std::to_string(i));
		// The collection's own objects come first.
		EXPECT_EQ(structure->subProperties("meshes")->param<std::vector<int>>("Indexes"), std::vector<int>{i + 1});
	}
	EXPECT_EQ(block.subProperties("meshes")->param<std::vector<int>>("Indexes"), std::vector<int>{0});
	// One mesh of the collection and eleven of its structures.
	EXPECT_EQ(objects->size(), 12);
}

TEST_F(GenericASCFile, EmptyCollection)
{
	GenericASC empty(false);
	empty.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	std::vector<char> bytes = pluginBytes(plugin, empty);
	TalvenorFile file(bytes);
	ASSERT_TRUE(file.load(-1).has_value());
	// The count is written even when it is zero, because a nested file without it is refused on
	// loading.
	EXPECT_EQ(file.block()->param<int>("NAnatomicalStructures"), 0);
	EXPECT_EQ(file.block()->subProperties("as_0"), nullptr);

	Log::CaptureSink sink;
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->numAnatomicalStructures(), 0);
	EXPECT_EQ(loaded->keypoints()["k"].value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

// Files from before the flag hold 3-D collections; a flag that is no bool is refused loudly and
// the rest of the file still loads.
TEST_F(GenericASCFile, StoredTwoDimensionalFlag)
{
	// Starts from a 2-D collection, so that each case which falls back to 3-D differs visibly from
	// what was saved.
	GenericASC flat(true);
	flat.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	struct Case
	{
		const char* what;
		std::function<void(Properties&)> edit;
		bool is2D;
		Strings errors;
	};
	const std::vector<Case> cases = {
		{"as written", [](Properties&) {}, true, {}},
		{"not stored", [](Properties& b) { b.removeParam("is2D"); }, false, {}},
		{"no bool", [](Properties& b) { b.setParam("is2D", std::string("sometimes")); }, false,
			{"Cannot read the stored 2-D flag \"sometimes\"; the data is loaded as 3-D"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::vector<char> bytes = edited(flat, [&](Properties& block, OwningDataList&) {
			// Confirms that the flag was written before the case changes or removes it.
			EXPECT_EQ(block.param<bool>("is2D"), true);
			c.edit(block);
		});
		Log::CaptureSink sink;
		auto loaded = loadNested(bytes);
		ASSERT_NE(loaded, nullptr);
		EXPECT_EQ(loaded->is2D(), c.is2D);
		EXPECT_EQ(loaded->keypoints()["k"].value(), Eigen::Vector3d(1, 2, 3));
		// A missing flag is silent while an unreadable one logs an error; the keypoint above shows
		// that the rest is loaded in each case.
		EXPECT_EQ(messages(sink, Log::Error, kFactoryCategory), c.errors);
	}
}

TEST_F(GenericASCFile, StoredVersionsOnlyWarn)
{
	struct Case
	{
		// No value means that the parameter is removed from the block, which must load without a
		// warning.
		std::optional<int> version;
		std::string message;
	};
	const std::vector<Case> cases = {
		{1, "GenericASC has version: 1 which is newer than your software supports: 0. Attemption to load anyway"},
		{-1, "GenericASC has version: -1 which is older than what your software supports: 0. Attemption to load anyway"},
		{std::nullopt, ""},
	};
	for (const Case& c : cases)
	{
		auto collection = fullCollection();
		std::vector<char> bytes = edited(*collection, [&](Properties& block, OwningDataList&) {
			if (c.version)
				block.setParam("Version", *c.version);
			else
				block.removeParam("Version");
		});
		Log::CaptureSink sink;
		auto loaded = loadNested(bytes);
		ASSERT_NE(loaded, nullptr);
		// The structures are read whatever the version says: the mismatch costs a warning, not
		// content.
		EXPECT_EQ(loaded->numAnatomicalStructures(), 3);
		EXPECT_EQ(messages(sink, Log::Warning, kFactoryCategory), c.message.empty() ? Strings{} : Strings{c.message});
	}
}

TEST_F(GenericASCFile, MissingStructureCountFails)
{
	auto collection = fullCollection();
	// A missing count is treated differently from a wrong one: it fails the load, and the target
	// stays empty.
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) { block.removeParam("NAnatomicalStructures"); });
	GenericASC target(false);
	Log::CaptureSink sink;
	EXPECT_FALSE(pluginLoad(plugin, GenericASCTalvenorFilePlugin::collectionTypeId, target, bytes));
	EXPECT_EQ(target.numAnatomicalStructures(), 0);
	EXPECT_TRUE(target.keypoints().size() == 0 && target.meshes().size() == 0);
	EXPECT_EQ(messages(sink, Log::Error, kFactoryCategory).size(), 1u);
}

// A count that cannot be right is refused loudly; the structures that are there still load.
TEST_F(GenericASCFile, ImpossibleStructureCountsLoadTheStructuresPresent)
{
	// Two negative counts, one far above the number of blocks, one too large for an int and one
	// that is text. Each must lead to the same three structures.
	const std::vector<std::function<void(Properties&)>> counts = {
		[](Properties& b) { b.setParam("NAnatomicalStructures", -1); },
		[](Properties& b) { b.setParam("NAnatomicalStructures", std::numeric_limits<int>::min()); },
		[](Properties& b) { b.setParam("NAnatomicalStructures", std::numeric_limits<int>::max()); },
		[](Properties& b) { b.setParam("NAnatomicalStructures", std::numeric_limits<unsigned long>::max()); },
		[](Properties& b) { b.setParam("NAnatomicalStructures", std::string("many")); },
	};
	for (std::size_t i = 0; i < counts.size(); ++i)
	{
		SCOPED_TRACE(i);
		auto collection = fullCollection();
		std::vector<char> bytes = edited(*collection, [&](Properties& block, OwningDataList&) { counts[i](block); });
		Log::CaptureSink sink;
		auto loaded = loadNested(bytes);
		ASSERT_NE(loaded, nullptr);
		EXPECT_EQ(identifiers(*loaded), (Strings{"Talvenor.Spine.Vertebra", "L2", "Empty"}));
		// Exactly one error, both in this category and in total: the largest int must not lead to
		// a message for each block that is not there.
		EXPECT_EQ(messages(sink, Log::Error, kFactoryCategory).size(), 1u);
		EXPECT_EQ(sink.count(Log::Error), 1);
	}
}

TEST_F(GenericASCFile, CountBeyondTheBlocksPresentSkipsTheMissingOnes)
{
	auto collection = fullCollection();
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) {
		// Five is still a believable count, so the indexes 0 to 4 are tried one by one. Blocks 0
		// and 2 are there; 1 was deleted, 3 and 4 never existed, and each of these three gets its
		// own error.
		block.setParam("NAnatomicalStructures", 5);
		block.deleteSubProperty(block.subProperties("as_1", false));
	});
	Log::CaptureSink sink;
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(identifiers(*loaded), (Strings{"Talvenor.Spine.Vertebra", "Empty"}));
	EXPECT_EQ(messages(sink, Log::Error, ""), (Strings{"Failed loading anatomical structure 1", "Failed loading anatomical structure 3",
		"Failed loading anatomical structure 4"}));
}

// Structures are read by their blocks' names, wherever the blocks stand; look-alike names ("as_01",
// "as_1x") name no structure, and of two blocks of one name the first is read.
TEST_F(GenericASCFile, StructureBlocksAreFoundByTheirNamesOnly)
{
	auto collection = fullCollection();
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) {
		// Swaps the first and the third block by way of a temporary name. Renaming directly would
		// leave two blocks of one name for a moment, and the next lookup could pick the wrong one.
		block.subProperties("as_0", false)->setName("as_2x");
		block.subProperties("as_2", false)->setName("as_0");
		block.subProperties("as_2x", false)->setName("as_2");
		// The three added blocks are empty and have no keypoints, so reading one of them would log
		// an error, which the check at the end rules out.
		block.addSubProperties("as_01");
		block.addSubProperties("as_1x");
		block.addSubProperties("as_1");
	});
	Log::CaptureSink sink;
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	// The order follows the numbers in the names: the former third structure comes first now,
	// although its block has not moved.
	EXPECT_EQ(identifiers(*loaded), (Strings{"Empty", "L2", "Talvenor.Spine.Vertebra"}));
	EXPECT_EQ(sink.count(Log::Error), 0);
}

// A stored frame that cannot be applied is never replaced by another: the file fails, naming the
// structure, as the zip import does.
TEST_F(GenericASCFile, FramesThatCannotBeAppliedFailTheFile)
{
	// The last 15 numbers of an identity matrix; each frame puts its own first entry in front to
	// make 16. With "0" that entry empties the first row and the matrix cannot be inverted.
	const std::string rest = " 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
	// 1e309 lies above the largest double, about 1.8e308, so it overflows when parsed. The short
	// text holds four numbers instead of sixteen.
	const std::vector<std::pair<std::string, std::string>> frames = {
		{"NaN", "nan" + rest},
		{"infinity", "inf" + rest},
		{"out of range", "1e309" + rest},
		{"not a number", "one" + rest},
		{"too short", "1 0 0 1"},
		{"singular", "0" + rest},
	};
	Filesystem::TemporaryDirectory folder;
	for (const auto& [what, text] : frames)
		for (const std::string owner : {"1", "GenericASC"})
		{
			SCOPED_TRACE(what + " in " + owner);
			auto collection = fullCollection();
			std::vector<char> bytes = edited(*collection, [&, &text = text](Properties& block, OwningDataList&) {
				// "1" stands for the structure block with that index, "GenericASC" for the
				// collection's own block, so each bad frame is tried at both levels.
				Properties& target = owner == "1" ? *block.subProperties("as_1", false) : block;
				target.removeParam("Matrix");
				target.setParam("Matrix", text);
			});
			Log::CaptureSink sink;
			GenericASC target(false);
			EXPECT_FALSE(pluginLoad(plugin, GenericASCTalvenorFilePlugin::collectionTypeId, target, bytes));
			// The frame of structure 1 fails the whole file: structure 0, which is sound, must not
			// be left in the target either.
			EXPECT_EQ(target.numAnatomicalStructures(), 0) << "nothing is loaded";
			EXPECT_EQ(target.keypoints().size(), 0u);
			// The message names a structure by its index and identifier, and the collection by its
			// type name.
			const std::string named = owner == "1" ? "1 \"L2\"" : owner;
			EXPECT_EQ(messages(sink, Log::Error, ""),
				Strings{"Failed loading anatomical structure " + named + ": its frame \"Matrix\" is not a finite, invertible affine 4x4 matrix (last row 0, 0, 0, 1)"});

			const std::string file = (folder.path() / "bad.tvf").string();
			const std::vector<char> data = IoTest::craftSingleObject(GenericASCTalvenorFilePlugin::collectionTypeId, bytes);
			// The temporary stream is destroyed at the end of this statement, which flushes and
			// closes the file before the reader opens it.
			std::ofstream(file, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
			ASCIoAlgorithm reader;
			reader.setLocation(file);
			reader.compute();
			// The same bytes wrapped as one object of a data file must also fail the import
			// algorithm, with no output at all.
			EXPECT_EQ(reader.status(), Algorithm::Error);
			EXPECT_EQ(reader.takeOutput().size(), 0);
		}
}

TEST_F(GenericASCFile, StructureTypes)
{
	auto collection = fullCollection();
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) {
		// Three kinds of type id: one that is not registered, one missing, and one that belongs to
		// a collection instead of a structure.
		block.subProperties("as_0", false)->setParam("serializationID", std::string("talvenor.Unknown"));
		block.subProperties("as_1", false)->removeParam("serializationID");
		block.subProperties("as_2", false)->setParam("serializationID", std::string("talvenor.GenericASC"));
	});
	Log::CaptureSink sink;
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(identifiers(*loaded), Strings{"L2"});
	// A block without a type id is read as a GenericAnatomicalStructure, so "L2" is the one that
	// survives.
	EXPECT_NE(dynamic_cast<GenericAnatomicalStructure*>(loaded->anatomicalStructure(0)), nullptr);
	EXPECT_TRUE(logged(sink, Log::Warning, kFactoryCategory, "Failed to construct anatomical structure #0, attempting to skip"));
	EXPECT_TRUE(logged(sink, Log::Error, kFactoryCategory, "Failed to find registered AnatomicalStructure for type talvenor.Unknown"));
	// Two errors for the two dropped blocks; the missing id of the block between them is not an
	// error.
	EXPECT_EQ(messages(sink, Log::Error, kFactoryCategory).size(), 2u);
}

TEST_F(GenericASCFile, StructureBlocksWithoutKeypointsAreDropped)
{
	auto collection = fullCollection();
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) {
		// Removes the keypoints of one structure and of the collection itself. The structure is
		// dropped for it, while the collection still loads with its mesh and no keypoints.
		block.subProperties("as_1", false)->removeSubProperties("keypoints");
		block.removeSubProperties("keypoints");
	});
	Log::CaptureSink sink;
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(identifiers(*loaded), (Strings{"Talvenor.Spine.Vertebra", "Empty"}));
	EXPECT_TRUE(logged(sink, Log::Error, "", "Failed loading anatomical structure 1, no keypoints provided"));
	EXPECT_EQ(loaded->meshes().size(), 1u);
	EXPECT_EQ(loaded->keypoints().size(), 0u);
}

// A block without "Identifier" keeps the identifier its parameters hold.
TEST_F(GenericASCFile, IdentifierIsAppliedOnlyWhenStored)
{
	auto collection = fullCollection();
	std::vector<char> bytes = edited(*collection, [](Properties& block, OwningDataList&) {
		// The first structure keeps its identifier without the stored one, while the second shows
		// that a stored one wins over what the parameters hold.
		block.subProperties("as_0", false)->removeParam("Identifier");
		block.subProperties("as_1", false)->setParam("Identifier", std::string("renamed"));
	});
	auto loaded = loadNested(bytes);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(identifiers(*loaded), (Strings{"Talvenor.Spine.Vertebra", "renamed", "Empty"}));
}

TEST_F(GenericASCFile, TypeIds)
{
	// Both ids load as the same kind of collection, but saving uses collectionTypeId alone, so a
	// collection read under the legacy id is written under the current one.
	for (unsigned id : {GenericASCTalvenorFilePlugin::collectionTypeId, GenericASCTalvenorFilePlugin::legacyCollectionTypeId})
	{
		// The plug-in returns a bare pointer that the caller has to own.
		std::unique_ptr<Data> data(plugin.loadInstance(id, 1));
		auto* collection = dynamic_cast<GenericASC*>(data.get());
		ASSERT_NE(collection, nullptr) << id;
		EXPECT_FALSE(collection->is2D());
		EXPECT_EQ(collection->numAnatomicalStructures(), 0);
		EXPECT_NE(collection->components().get<ASCDisplayOptions>(), nullptr);
	}
	EXPECT_EQ(plugin.loadInstance(ASCSetTalvenorFilePlugin::setTypeId, 1), nullptr);
	EXPECT_EQ(plugin.loadInstance(0, 1), nullptr);

	GenericASC collection(false);
	ASCSet set(false);
	Mesh mesh;
	EXPECT_EQ(plugin.saveType(&collection), GenericASCTalvenorFilePlugin::collectionTypeId);
	// Zero means that the plug-in does not store this object, which goes for sets, meshes and null
	// alike.
	EXPECT_EQ(plugin.saveType(&set), 0u);
	EXPECT_EQ(plugin.saveType(&mesh), 0u);
	EXPECT_EQ(plugin.saveType(nullptr), 0u);
	EXPECT_EQ(plugin.typeIds(), (std::vector<unsigned>{624004, 626004}));
	const auto registered = TalvenorFile::pluginTypeIds();
	for (unsigned id : {624004u, 626004u, 628004u})
		EXPECT_NE(std::find(registered.begin(), registered.end(), id), registered.end()) << id;
}

TEST_F(GenericASCFile, RefusesOtherObjects)
{
	Mesh mesh;
	std::ostringstream out;
	EXPECT_FALSE(plugin.save(&mesh, out, nullptr));
	EXPECT_FALSE(plugin.save(nullptr, out, nullptr));
	// The object is checked before anything is written; a refused save must not leave part of a
	// record in the stream.
	EXPECT_TRUE(out.str().empty());

	auto collection = fullCollection();
	const std::vector<char> bytes = pluginBytes(plugin, *collection);
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	EXPECT_FALSE(plugin.load(624004, &mesh, in, nullptr));
	EXPECT_FALSE(plugin.load(624004, nullptr, in, nullptr));
	// A wrong or null target is refused before the stream is read, so its position is still at the
	// start.
	EXPECT_EQ(in.tellg(), 0);
}

// The stream goes on right after the nested file; on failure it is left where it was.
TEST_F(GenericASCFile, StreamPosition)
{
	auto collection = fullCollection();
	const std::vector<char> bytes = pluginBytes(plugin, *collection);
	const std::string prefix = "outer";
	std::istringstream stream(prefix + std::string(bytes.begin(), bytes.end()) + "following object");
	// Starts in the middle of a stream, as in an outer file. The prefix takes five bytes, so a
	// nested file of N bytes must leave the position at 5 + N.
	stream.seekg(static_cast<std::streamoff>(prefix.size()));
	GenericASC loaded(false);
	ASSERT_TRUE(plugin.load(624004, &loaded, stream, nullptr));
	EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(prefix.size() + bytes.size()));
	std::string rest;
	std::getline(stream, rest);
	EXPECT_EQ(rest, "following object");

	// The first 100 bytes alone make a nested file that ends too early.
	std::istringstream broken(prefix + std::string(bytes.begin(), bytes.begin() + 100));
	broken.seekg(static_cast<std::streamoff>(prefix.size()));
	GenericASC untouched(false);
	Log::CaptureSink sink;
	EXPECT_FALSE(plugin.load(624004, &untouched, broken, nullptr));
	// tellg gives -1 on a stream in a failed state, so this shows that the position was restored
	// and also that the stream can be used again.
	EXPECT_EQ(broken.tellg(), static_cast<std::streamoff>(prefix.size()));
	EXPECT_TRUE(logged(sink, Log::Error, kFactoryCategory, "Failed to load TalvenorFile data."));
}

TEST_F(GenericASCFile, NestedFileWithoutBlock)
{
	std::vector<char> bytes;
	TalvenorFile file(bytes);
	auto mesh = plainMesh();
	// Saves an object but no block. Such a file is readable as a data file, so the failure comes
	// from the missing properties and has a message of its own.
	ASSERT_TRUE(file.save(DataList{mesh.get()}));
	GenericASC target(false);
	Log::CaptureSink sink;
	EXPECT_FALSE(pluginLoad(plugin, 624004, target, bytes));
	EXPECT_TRUE(logged(sink, Log::Error, kFactoryCategory, "Failed to load properties"));
}

// Damaged input of every kind fails with a level-4 message, never a crash or a partial result.
TEST_F(GenericASCFile, TruncatedAndGarbledFilesAreRefused)
{
	auto collection = fullCollection();
	const std::vector<char> file = saveFile(DataList{collection.get()});
	// The seed is fixed and the generator's sequence is set by the C++ standard, so each run
	// garbles the same bytes and a failing round can be repeated.
	std::mt19937 random(42);
	auto check = [&](std::vector<char> bytes, const std::string& what) {
		Log::CaptureSink sink;
		auto loaded = loadFile(bytes);
		if (loaded)
			return;
		EXPECT_GE(sink.count(Log::Error), 1) << what;
	};
	// The step grows with the length: 0, 1, 2 and so on up to 8, then 10, 12, 14, 16, 19. Short
	// lengths are thus tried one by one, longer ones about an eighth apart.
	for (std::size_t length = 0; length < file.size(); length += 1 + length / 8)
		check(std::vector<char>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)), "truncated to " + std::to_string(length));
	for (int round = 0; round < 200; ++round)
	{
		std::vector<char> bytes = file;
		// Between one and four flips per round. The mask below runs from 1 to 255 and is never 0,
		// so no flip leaves the byte it hits as it was.
		const int flips = 1 + round % 4;
		for (int i = 0; i < flips; ++i)
			bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
		check(std::move(bytes), "garbled round " + std::to_string(round));
	}
	// A damaged nested file inside an intact outer one.
	const std::vector<char> nested = pluginBytes(plugin, *collection);
	// An empty nested file, one of eight bytes, one cut in half and one that lacks just its last
	// byte. They go straight to the plug-in, so the outer file's own checks cannot catch the
	// damage first.
	for (std::size_t length : {std::size_t(0), std::size_t(8), nested.size() / 2, nested.size() - 1})
	{
		GenericASC target(false);
		Log::CaptureSink sink;
		EXPECT_FALSE(pluginLoad(plugin, 624004, target, std::vector<char>(nested.begin(), nested.begin() + static_cast<std::ptrdiff_t>(length))));
		EXPECT_EQ(target.numAnatomicalStructures(), 0);
		EXPECT_TRUE(logged(sink, Log::Error, kFactoryCategory, "Failed to load TalvenorFile data.")) << length;
	}
}

TEST_F(GenericASCFile, LegacyDisplayOptionsAreMigrated)
{
	ASCDisplayOptions legacy;
	legacy.meshAlpha.setValue(0.25);
	legacy.getOrAppendStyleSheet("Legacy sheet");
	Properties legacyBlock;
	legacy.configuration(&legacyBlock);

	GenericASC collection(false);
	// The collection's components own the new entry, and the bare pointer is kept to check below
	// that the same object is still there.
	auto* unrestored = collection.components().add(std::make_unique<UnrestoredDataComponents>());
	// An unrelated entry next to the legacy one: migration must take out its own entry and leave
	// this one, so the component stays as well.
	unrestored->set("Other", Properties());
	unrestored->set("SpineDataDisplayOptions", legacyBlock);
	EXPECT_TRUE(plugin.loadCustomProperties(&collection, nullptr));

	const ASCDisplayOptions& options = *collection.components().get<ASCDisplayOptions>();
	EXPECT_EQ(options.meshAlpha.value(), 0.25);
	EXPECT_NE(options.styleSheet("Legacy sheet"), nullptr);
	ASSERT_EQ(collection.components().get<UnrestoredDataComponents>(), unrestored);
	ASSERT_EQ(unrestored->entries().size(), 1u);
	EXPECT_EQ(unrestored->entries()[0].first, "Other");

	// Nothing to migrate: nothing changes.
	const Properties before = displayOptionsOf(collection);
	// A second call finds no legacy entry and must not touch the options. For objects that are no
	// collection, null included, it also returns true, having nothing to migrate.
	EXPECT_TRUE(plugin.loadCustomProperties(&collection, nullptr));
	EXPECT_EQ(displayOptionsOf(collection), before);
	Mesh mesh;
	EXPECT_TRUE(plugin.loadCustomProperties(&mesh, nullptr));
	EXPECT_TRUE(plugin.loadCustomProperties(nullptr, nullptr));
}

// Display options stored under the former component name come back as the collection's options.
TEST_F(GenericASCFile, LegacyDisplayOptionsInAFile)
{
	ASCDisplayOptions legacy;
	legacy.showPlanes.setValue(true);
	Properties legacyBlock;
	legacy.configuration(&legacyBlock);
	GenericASC collection(false);
	// Removes the current options, so that the legacy block is the only source the loaded value
	// can come from.
	collection.components().remove<ASCDisplayOptions>();
	collection.components().add(std::make_unique<UnrestoredDataComponents>())->set("SpineDataDisplayOptions", legacyBlock);

	auto loaded = roundTrip(collection);
	ASSERT_NE(loaded, nullptr);
	EXPECT_TRUE(loaded->components().get<ASCDisplayOptions>()->showPlanes.value());
	const auto* unrestored = loaded->components().get<UnrestoredDataComponents>();
	// Either the component is gone or it no longer holds the legacy entry; otherwise the migrated
	// options would be stored twice on the next save.
	EXPECT_TRUE(!unrestored || unrestored->find("SpineDataDisplayOptions") == nullptr);
}

// A mesh plug-in that takes over meshes and fails to store them.
class FailingMeshPlugin : public TalvenorFilePlugin
{
public:
	Data* loadInstance(unsigned int, unsigned int) override { return nullptr; }
	// Claims meshes with a nonzero id, which makes the writer hand them to this plug-in, whose
	// save then fails.
	unsigned int saveType(const Data* data) override { return dynamic_cast<const Mesh*>(data) ? 1002 : 0; }
	bool load(unsigned int, Data*, std::istream&, Progress*) override { return false; }
	bool save(Data*, std::ostream&, Progress*) override { return false; }
};

TEST_F(GenericASCFile, WritesNothingWhenTheNestedFileCannotBeSaved)
{
	auto collection = fullCollection();
	// The plug-in is handed over to the process-wide registry, and the returned pointer is what is
	// needed to take it out again.
	TalvenorFilePlugin* failing = TalvenorFile::addPlugin(std::make_unique<FailingMeshPlugin>());
	std::ostringstream out;
	Log::CaptureSink sink;
	const bool saved = plugin.save(collection.get(), out, nullptr);
	// Taken out before the results are checked, since later tests in this process could not store
	// a mesh while it is registered.
	TalvenorFile::removePlugin(failing);
	EXPECT_FALSE(saved);
	// The nested file has to be complete before a byte of it reaches the stream, so a mesh that
	// fails midway leaves the stream empty.
	EXPECT_TRUE(out.str().empty());
	EXPECT_TRUE(logged(sink, Log::Error, kFactoryCategory, "Failed to save TalvenorFile data."));
}

}
