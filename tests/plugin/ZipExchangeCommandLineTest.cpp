// The zip exchange form through the command line: attribute groups of the collection, a structure
// and a stored mesh go from the folder tree into the data file and back, and a small archive
// that inflates to half a gigabyte of meshes is refused without holding all of it.
#include "CommandLineTestSupport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/HandMadeZip.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/io/Crc32.h"
#include "host/io/ZipArchive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace PluginTest;

namespace {

const std::string kConvertZip = "run \"IO;Anatomy;ASC File\" --input ";

void writeArchiveFile(const std::string& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::unique_ptr<Properties> jsonEntry(const std::string& archivePath, const std::string& name)
{
	const Compression::zip::ZipArchive archive(Filesystem::Path(archivePath), Compression::zip::ZipArchive::OpenExisting);
	const auto bytes = archive.extractSingle(name);
	return bytes ? PropertiesIO::loadFromString(bytes->toString()) : nullptr;
}

// One triangle, as the ASCII form of STL writes it.
const char* const kTriangleStl = "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";

}

// The groups of the collection's "Attributes", of the structure's "Configuration"/"attributes"
// and of a mesh's "Attributes", beside plain values, come back from zip -> data file -> zip.
TEST(ZipExchangeCommandLine, AttributeGroupsSurviveTheDataFile)
{
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const std::string identity = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]";
	writeArchiveFile(root + "in.zip",
		TestSupport::rawZip({
			{"metadata.json", R"({"version": "1.0", "name": "Grouped", "serializationID": "talvenor.GenericASC", "asOrder": ["L1"],
				"Attributes": {"plain": "p", "group": {"a": 1, "b": "x", "inner": {"deep": "y"}}}})"},
			{"L1/metadata.json", R"({"Meshes": {"body": {"name": "body", "Attributes": {"fit": {"rms": "0.5"}}}}, "Images": {},
				"matrixToWorld": )" + identity + R"(, "serializationID": "talvenor.GenericAnatomicalStructure",
				"Configuration": {"attributes": {"level": "L1", "sub": {"k": "v"}}, "parameters": {"identifier": "L1"}}})"},
			{"L1/body.stl", kTriangleStl},
		}));

	const RunResult in = runTalvenor(kConvertZip + root + "in.zip --output " + root + "mid.tvf" + kAnatomyPlugins);
	ASSERT_EQ(in.exitCode, 0) << in.output;
	const RunResult out = runTalvenor(kConvertZip + root + "mid.tvf --output " + root + "out.zip" + kAnatomyPlugins);
	ASSERT_EQ(out.exitCode, 0) << out.output;

	const std::unique_ptr<Properties> collection = jsonEntry(root + "out.zip", "metadata.json");
	const std::unique_ptr<Properties> structure = jsonEntry(root + "out.zip", "L1/metadata.json");
	ASSERT_TRUE(collection && structure);
	const Properties* attributes = collection->subProperties("Attributes");
	ASSERT_NE(attributes, nullptr);
	EXPECT_EQ(attributes->param<std::string>("plain"), "p");
	EXPECT_EQ(attributes->param<int>("group/a"), 1);
	EXPECT_EQ(attributes->param<std::string>("group/b"), "x");
	EXPECT_EQ(attributes->param<std::string>("group/inner/deep"), "y");
	EXPECT_EQ(structure->param<std::string>("Configuration/attributes/level"), "L1");
	EXPECT_EQ(structure->param<std::string>("Configuration/attributes/sub/k"), "v");
	EXPECT_EQ(structure->param<std::string>("Configuration/parameters/identifier"), "L1");
	EXPECT_EQ(structure->param<std::string>("Meshes/body/Attributes/fit/rms"), "0.5");
}

// 8 mesh entries of 64 MiB of zeros, 3.4 MB deflated: the import writes what passes its memory
// budget (256 MiB) to the temporary folder, and refuses the files, which are no meshes, with exit
// code 1. Holding every entry in memory, it took more than 550 MB.
TEST(ZipExchangeCommandLine, ASmallArchiveOfLargeMeshesIsRefusedWithinItsBudget)
{
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	constexpr std::uint64_t size = std::uint64_t(64) << 20;
	const std::string deflated = TestSupport::deflatedZeros(size);
	const std::uint32_t crc = [] {
		const std::vector<char> zeros(size, 0);
		return Crc32::compute(zeros.data(), zeros.size());
	}();
	std::vector<TestSupport::RawEntry> entries = {
		{"metadata.json", R"({"version": "1.0", "name": "Bomb", "serializationID": "talvenor.GenericASC"})"},
		{"L1/metadata.json", R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1],
			"Configuration": {"parameters": {"identifier": "L1"}}})"},
	};
	for (int i = 0; i < 8; ++i)
		entries.push_back({"L1/m" + std::to_string(100 + i) + ".stl", "", 8, size, crc, deflated});
	writeArchiveFile(root + "bomb.zip", TestSupport::buildArchive(entries));

	const TestSupport::ProgramRun run = TestSupport::runProgram({std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor", "run", "IO;Anatomy;ASC File",
		"--input", root + "bomb.zip", "--output", root + "out.tvf", "--plugins", TALVENOR_PLUGIN_DIR}, {}, true);
	EXPECT_EQ(run.exitCode, 1);
	EXPECT_FALSE(Filesystem::Path(root + "out.tvf").exists());
	EXPECT_LT(run.peakMegabytes, 400.0) << "peak resident memory of the import";
	std::printf("peak resident memory of a zip import of 8 x 64 MiB mesh entries: %.0f MB\n", run.peakMegabytes);
}
