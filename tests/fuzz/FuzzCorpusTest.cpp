// Replays the corpus of every fuzz target (tests/fixtures/fuzz-corpus*) through the target, with
// deterministic mutations, and checks that the seeds named "valid-*" are accepted, so that fuzzing
// starts from inputs that reach deep into the readers. The disabled test RegenerateSeeds rewrites
// the generated seeds (archives, images, binary meshes) after a change of a stored format:
//   <build>/bin/test_fuzz --gtest_also_run_disabled_tests --gtest_filter='*RegenerateSeeds*'
#include "CorpusReplay.h"

#include "tests/persistence/ASCIoTestSupport.h"

#include "host/core/PropertiesIO.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "style/Selector.h"

#include <functional>
#include <string>

using namespace Talvenor;

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = TALVENOR_TEST_FIXTURES;

struct Corpus
{
	std::string name;
	std::string folder;
	FuzzTargets::Entry target;
	// A lower bound, so inputs can be added without a change here; it also fails a folder that is
	// missing or has lost its files.
	std::size_t minimumInputs;
	// Whether an input is accepted by the reader the target drives; null: not checked here.
	std::function<bool(const fs::path&)> accepts;
};

// Runs a reader on one file and asks for success together with exactly one output. takeOutput is
// reached only after success, and it hands the output over, so nothing is left for the caller.
template <class Reader>
bool readerSucceeds(Reader& reader, const fs::path& path)
{
	reader.setLocation(path.string());
	reader.compute();
	return reader.status() == Algorithm::Success && reader.takeOutput().count() == 1;
}

std::string text(const fs::path& path)
{
	const std::vector<char> bytes = CorpusReplay::readFile(path);
	return std::string(bytes.begin(), bytes.end());
}

// Built on first use, because the suite instantiation below and ValidSeedsAreAccepted both read
// it, the former before any test runs.
const std::vector<Corpus>& corpora()
{
	static const std::vector<Corpus> all = {
		{"CollectionFile", "fuzz-corpus", &FuzzTargets::collectionFile, 8, nullptr},  // valid inputs: CollectionFileCorpusTest
		{"ZipImport", "fuzz-corpus-zip-import", &FuzzTargets::zipImport, 3,
			[](const fs::path& path) {
				PersistenceTest::registerPersistence();
				ASCIoAlgorithm import;
				return readerSucceeds(import, path);
			}},
		{"JsonBlock", "fuzz-corpus-json-block", &FuzzTargets::jsonBlock, 4, [](const fs::path& path) { return PropertiesIO::loadFromString(text(path)) != nullptr; }},
		{"SelectorText", "fuzz-corpus-selector-text", &FuzzTargets::selectorText, 4,
			[](const fs::path& path) { return AnatomyPlugin::Selector::parse(text(path)).has_value(); }},
		{"NiftiImage", "fuzz-corpus-nifti-image", &FuzzTargets::niftiImage, 3,
			[](const fs::path& path) {
				NiftiIoAlgorithm reader(nullptr);
				return readerSucceeds(reader, path);
			}},
		{"StlMesh", "fuzz-corpus-stl-mesh", &FuzzTargets::stlMesh, 3,
			[](const fs::path& path) {
				MeshIoAlgorithm reader;
				return readerSucceeds(reader, path);
			}},
	};
	return all;
}

// Instantiated tests run as Targets/FuzzCorpus, plain TEST cases as FuzzCorpus, so the filter
// FuzzCorpus.* leaves out the replays.
class FuzzCorpus : public ::testing::TestWithParam<Corpus>
{
};

}

TEST_P(FuzzCorpus, EveryInputAndItsMutationsAreHandled)
{
	// With the default of 12 mutations, a non-empty input is run 13 times: once as it is and 12
	// times edited.
	CorpusReplay::replay(kFixtures / GetParam().folder, GetParam().target, GetParam().minimumInputs);
}

// GoogleTest takes only letters, digits and underscores in a parameter name, and no duplicates, so
// the hyphenated folder could not serve as the name.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(corpora()),
	[](const ::testing::TestParamInfo<Corpus>& info) { return info.param.name; });

TEST(FuzzCorpus, ValidSeedsAreAccepted)
{
	for (const Corpus& corpus : corpora())
	{
		if (!corpus.accepts)
			continue;
		SCOPED_TRACE(corpus.folder);
		int valid = 0;
		for (const fs::path& path : CorpusReplay::corpusFiles(kFixtures / corpus.folder))
		{
			if (path.filename().string().rfind("valid-", 0) != 0)
				continue;
			++valid;
			Log::CaptureSink sink;
			EXPECT_TRUE(corpus.accepts(path)) << path.filename();
			EXPECT_EQ(sink.count(Log::Error), 0) << path.filename();
		}
		EXPECT_GE(valid, 2);
	}
}

namespace {

std::vector<char> bytesOf(const std::string& text)
{
	return std::vector<char>(text.begin(), text.end());
}

void writeSeed(const std::string& folder, const std::string& name, const std::vector<char>& bytes)
{
	fs::create_directories(kFixtures / folder);
	ASSERT_TRUE(CorpusReplay::writeFile(kFixtures / folder / name, bytes)) << name;
}

// The file a reader or writer made in a temporary folder.
std::vector<char> written(const std::function<int(const std::string& path)>& write, const std::string& name)
{
	// The temporary folder holds the file and must outlive the read below; what leaves the
	// function is a copy of the bytes in memory.
	Filesystem::TemporaryDirectory folder;
	const std::string path = (folder.path() / name).string();
	EXPECT_EQ(write(path), Algorithm::Success) << name;
	return CorpusReplay::readFile(path);
}

std::vector<char> niftiFile(const SharedImageSet& set, const std::string& name)
{
	return written(
		[&set](const std::string& path) {
			NiftiIoAlgorithm writer(&set);
			writer.setLocation(path);
			writer.compute();
			return writer.status();
		},
		name);
}

std::vector<char> stlFile(const Mesh& mesh)
{
	return written(
		[&mesh](const std::string& path) {
			// DataList takes pointers to non-const data, hence the cast; the mesh stays owned by
			// the caller.
			MeshIoAlgorithm writer(DataList{const_cast<Mesh*>(&mesh)});
			writer.setLocation(path);
			writer.compute();
			return writer.status();
		},
		"mesh.stl");
}

// A small image: few voxels, so that mutations land in the header as often as in the data.
std::unique_ptr<SharedImageSet> smallImages(PixelType type, int frames, int channels)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int frame = 0; frame < frames; ++frame)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(type, 2, 2, 2, channels), true);
		// One channel gives 2 x 2 x 2 = 8 elements, valued 0 to 7 in frame 0 and 1 to 8 in frame
		// 1, so the frames can be told apart.
		for (std::int64_t i = 0; i < image->descriptor().numberOfElements(); ++i)
			image->mem()->setElement(i, static_cast<double>(i + frame));
		image->setSpacing({0.5, 1.0, 2.0}, true);
		image->setMatrixToWorld(PersistenceTest::rigid(0.3, {0, 0, 1}, {1, 2, 3}));
		set->add(image);
	}
	return set;
}

}

TEST(FuzzCorpus, DISABLED_RegenerateSeeds)
{
	PersistenceTest::registerPersistence();
	const std::string nifti = "fuzz-corpus-nifti-image";
	// The temporary image set lives until the end of the full statement, so the reference
	// niftiFile takes stays valid while the writer runs.
	writeSeed(nifti, "valid-ubyte.nii", niftiFile(*smallImages(PixelUByte, 1, 1), "image.nii"));
	writeSeed(nifti, "valid-float-frames-channels.nii", niftiFile(*smallImages(PixelFloat, 2, 2), "image.nii"));
	writeSeed(nifti, "valid-short.nii.gz", niftiFile(*smallImages(PixelShort, 1, 1), "image.nii.gz"));

	const std::string stl = "fuzz-corpus-stl-mesh";
	const auto mesh = ASCIoTest::posedMesh(PersistenceTest::rigid(0.3, {1, 0, 0}, {1, 2, 3}), 2.0);
	writeSeed(stl, "valid-binary.stl", stlFile(*mesh));

	const std::string zip = "fuzz-corpus-zip-import";
	auto collection = std::make_unique<GenericASC>(false);
	auto structure = std::make_unique<GenericAnatomicalStructure>();
	structure->setMatrixToWorld(PersistenceTest::rigid(0.4, {0, 0, 1}, {10, -5, 3}), true);
	structure->meshes()["surface"] = ASCIoTest::posedMesh(Eigen::Matrix4d::Identity(), 1.0);
	structure->images()["mask"] = smallImages(PixelUByte, 1, 1);
	// Moves the structure away, so its pose, mesh and mask have to be in place before.
	collection->addAnatomicalStructure("S", std::move(structure));
	writeSeed(zip, "valid-export.zip", written([&collection](const std::string& path) { return ASCIoTest::exportTo(*collection, path); }, "export.zip"));

	// The name "S" ties the handmade archive together: it stands in asOrder, as the folder of the
	// entries and as the identifier. The mesh "m" is described in the folder's metadata, while
	// S/i.nii has no entry under Images, and the seed is still expected to load.
	const std::string root = R"({"version": "1.0", "name": "Hand made", "serializationID": "talvenor.GenericASC", "asOrder": ["S"]})";
	const std::string folder = R"({"matrixToWorld": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],)"
							   R"( "serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": "S"}},)"
							   R"( "Meshes": {"m": {"name": "triangle", "Attributes": {"color": [1.0, 0.0, 0.0, 1.0]}}}, "Images": {}})";
	// One facet in the plane z = 0, its corners counterclockwise as seen from the side the normal
	// 0 0 1 points to.
	const std::string triangle = "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
	const std::vector<char> image = niftiFile(*smallImages(PixelUByte, 1, 1), "image.nii");
	// The image goes in through its iterators because its bytes may contain zeros, at which a C
	// string would end.
	writeSeed(zip, "valid-stored.zip",
		bytesOf(TestSupport::rawZip({{"metadata.json", root}, {"S/metadata.json", folder}, {"S/m.stl", triangle},
			{"S/i.nii", std::string(image.begin(), image.end())}})));
	// The second entry's name leads out of the archive's own folder. The prefix "refused-" keeps
	// the seed out of ValidSeedsAreAccepted, while the replay still runs it with its mutations.
	writeSeed(zip, "refused-outside-names.zip", bytesOf(TestSupport::rawZip({{"metadata.json", root}, {"../S/metadata.json", folder}})));
}
