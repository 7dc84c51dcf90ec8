/*
 * Runs the algorithm for tvf files as a caller does: build it with data to write or without data
 * to read, set the location, call compute, then check the status and take the output. The fixture
 * gives each test a mesh, a one-point cloud and a temporary folder of its own, so the number of
 * files in that folder shows what a run left behind. One test puts the same kinds of bad location
 * to the NIfTI, STL and zip readers too. A failed run of the algorithm is expected to show both as
 * an Error status and as a logged error.
 */
#include "IoTestSupport.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFileIoAlgorithm.h"
#include "host/io/ZipArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <sys/stat.h>

using namespace Talvenor;
using namespace IoTest;

namespace {

class TalvenorFileIoAlgorithmTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp keeps the test body from running, so no test goes on without a
		// valid folder.
		ASSERT_TRUE(folder.valid());
		mesh.setName("liver");
		mesh.addVertex({0, 0, 0});
		mesh.addVertex({1, 0, 0});
		mesh.addVertex({0, 1, 0});
		mesh.addFace({0, 1, 2});
		cloud.setName("points");
	}

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	std::size_t filesInFolder() const { return Filesystem::Directory(folder.path()).scan().size(); }

	void writeText(const std::string& name, const std::string& text) const
	{
		// Binary mode keeps the bytes as given, and the stream closes when the function ends, so a
		// reader started afterwards finds the whole text on disk.
		std::ofstream out(path(name), std::ios::binary);
		out << text;
	}

	Filesystem::TemporaryDirectory folder;
	Mesh mesh;
	PointCloud cloud{{{1, 2, 3}}};
};

}

TEST_F(TalvenorFileIoAlgorithmTest, WritesAndReadsBack)
{
	TalvenorFileIoAlgorithm writer({&mesh, &cloud});
	EXPECT_EQ(writer.ioMode(), IoAlgorithm::Write);
	// The suggestion takes the name of the first object, "liver", and adds the extension; the
	// reader below has no data and suggests an empty name.
	EXPECT_EQ(writer.suggestedSaveFileName(), "liver.tvf");
	Properties block("scene");
	block.setParam("version", 3);
	writer.setBlock(block);
	writer.setLocation(path("scene.tvf"));
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);
	EXPECT_EQ(writer.takeOutput().size(), 0);

	TalvenorFileIoAlgorithm reader;
	EXPECT_EQ(reader.ioMode(), IoAlgorithm::Read);
	EXPECT_EQ(reader.suggestedSaveFileName(), "");
	reader.setLocation(path("scene.tvf"));
	reader.compute();
	ASSERT_EQ(reader.status(), Algorithm::Success);
	OwningDataList output = reader.takeOutput();
	// Objects come back in the order of the written list, the mesh at 0 and the cloud at 1.
	ASSERT_EQ(output.size(), 2);
	EXPECT_EQ(output[0]->name(), "liver");
	EXPECT_EQ(dynamic_cast<Mesh*>(output[0])->faces(), mesh.faces());
	EXPECT_EQ(dynamic_cast<PointCloud*>(output[1])->points(), cloud.points());
	auto readBlock = reader.takeBlock();
	ASSERT_TRUE(readBlock);
	EXPECT_TRUE(*readBlock == block);
	// The first takeOutput moved the objects out, so a second call finds nothing.
	EXPECT_EQ(reader.takeOutput().size(), 0);
	// Only scene.tvf may remain; a second entry would be something the writer left beside it.
	EXPECT_EQ(filesInFolder(), 1u);
}

TEST_F(TalvenorFileIoAlgorithmTest, FailedReadsEndWithAnErrorAndNoOutput)
{
	writeText("garbage.tvf", "not a data file at all, just text");
	for (const std::string& location : {path("missing.tvf"), path("garbage.tvf"), folder.path().string(), std::string()})
	{
		// A new sink for each location, so an error logged for one cannot satisfy the check of the
		// next.
		Log::CaptureSink sink;
		TalvenorFileIoAlgorithm reader;
		reader.setLocation(location);
		reader.compute();
		EXPECT_EQ(reader.status(), Algorithm::Error) << location;
		EXPECT_TRUE(hasError(sink, "Core.IoAlgorithm")) << location;
		EXPECT_EQ(reader.takeOutput().size(), 0) << location;
		EXPECT_EQ(reader.takeBlock(), nullptr) << location;
	}
}

// A location that exists but is no regular file is not reported as missing, by any reader.
TEST_F(TalvenorFileIoAlgorithmTest, ReadersSayWhenALocationIsNotARegularFile)
{
	struct Reader
	{
		std::string extension;
		std::function<void(const std::string&)> read;
		// Builds the exact message expected for a location, in the wording for a missing file or
		// for one that is not regular.
		std::function<std::string(const std::string&, bool missing)> message;
	};
	// Taking the reader by rvalue reference lets each entry pass a temporary of its own class. The
	// zip archive opens in its constructor and is no IoAlgorithm, so its entry checks isOpen
	// instead.
	auto run = [](IoAlgorithm&& reader, const std::string& location) {
		reader.setLocation(location);
		reader.compute();
		EXPECT_EQ(reader.status(), Algorithm::Error) << location;
	};
	const Reader readers[] = {
		{"tvf", [&](const std::string& p) { run(TalvenorFileIoAlgorithm(), p); },
			[](const std::string& p, bool missing) { return "The data file '" + p + (missing ? "' does not exist" : "' is not a regular file"); }},
		{"nii", [&](const std::string& p) { run(NiftiIoAlgorithm(), p); },
			[](const std::string& p, bool missing) { return "Cannot read the NIfTI file '" + p + "': " + (missing ? "no such file" : "not a regular file"); }},
		{"stl", [&](const std::string& p) { run(MeshIoAlgorithm(), p); },
			[](const std::string& p, bool missing) { return "Cannot read the STL file '" + p + "': " + (missing ? "no such file" : "not a regular file"); }},
		{"zip", [](const std::string& p) { EXPECT_FALSE(Compression::zip::ZipArchive(p, Compression::zip::ZipArchive::OpenExisting).isOpen()); },
			[](const std::string& p, bool missing) { return "Cannot open the zip archive '" + p + "': " + (missing ? "no such file" : "not a regular file"); }},
	};
	for (const Reader& reader : readers)
	{
		const std::string fifo = path("fifo." + reader.extension);
		const std::string folderPath = path("folder." + reader.extension);
		// Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever; a
		// reader has to look at the file type first.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		ASSERT_TRUE(Filesystem::createDirectories(folderPath));
		for (const auto& [location, missing] : {std::pair{fifo, false}, std::pair{folderPath, false}, std::pair{path("missing." + reader.extension), true}})
		{
			SCOPED_TRACE(location);
			Log::CaptureSink sink;
			reader.read(location);
			bool found = false;
			// The whole message is compared, not a part of it, but other entries may be logged
			// around it.
			for (const auto& entry : sink.entries())
				found = found || (entry.level == Log::Error && entry.message == reader.message(location, missing));
			EXPECT_TRUE(found) << reader.message(location, missing);
		}
	}
}

TEST_F(TalvenorFileIoAlgorithmTest, FailedWritesLeaveNoFile)
{
	// A kind of data the file format has no stored form for, which makes the write fail.
	class Orphan : public Data
	{
	public:
		int kind() const override { return KindUnknown; }
	} orphan;

	{
		Log::CaptureSink sink;
		// The mesh comes first and can be stored, so the failure arises when the output has
		// already been started.
		TalvenorFileIoAlgorithm writer({&mesh, &orphan});
		writer.setLocation(path("partial.tvf"));
		writer.compute();
		EXPECT_EQ(writer.status(), Algorithm::Error);
		EXPECT_TRUE(hasError(sink, "Core.IoAlgorithm"));
		EXPECT_EQ(filesInFolder(), 0u);
	}
	{
		// An existing file stays as it was.
		writeText("kept.tvf", "old content");
		TalvenorFileIoAlgorithm writer({&orphan});
		writer.setLocation(path("kept.tvf"));
		Log::CaptureSink sink;
		writer.compute();
		EXPECT_EQ(writer.status(), Algorithm::Error);
		std::ifstream in(path("kept.tvf"));
		std::string text;
		std::getline(in, text);
		EXPECT_EQ(text, "old content");
		// Just kept.tvf itself, with no temporary next to it.
		EXPECT_EQ(filesInFolder(), 1u);
	}
	for (const std::string& location : {folder.path().string(), std::string(), path("no/such/folder/x.tvf")})
	{
		Log::CaptureSink sink;
		TalvenorFileIoAlgorithm writer({&mesh});
		writer.setLocation(location);
		writer.compute();
		EXPECT_EQ(writer.status(), Algorithm::Error) << location;
		EXPECT_TRUE(hasError(sink, "Core.IoAlgorithm")) << location;
	}
	// Still only kept.tvf: the failed write to no/such/folder did not create the missing folders
	// either.
	EXPECT_EQ(filesInFolder(), 1u);
}

TEST_F(TalvenorFileIoAlgorithmTest, ClaimsOnlyDataFiles)
{
	TalvenorFileIoAlgorithm writer({&mesh});
	writer.setLocation(path("real.tvf"));
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);
	// Both copies have the content of a real data file and differ in name only, so the checks
	// below show that the extension counts whatever its case, and that good content under another
	// extension is not claimed.
	std::filesystem::copy_file(path("real.tvf"), path("UPPER.TVF"));
	std::filesystem::copy_file(path("real.tvf"), path("real.zip"));
	// The reverse case: the right extension over content that is not a data file.
	writeText("fake.tvf", "text");

	TalvenorFileIoAlgorithm reader;
	EXPECT_EQ(reader.supportedFileExtensions(), std::vector<std::string>{"tvf"});
	EXPECT_TRUE(reader.canLoad(path("real.tvf")));
	EXPECT_TRUE(reader.canLoad(path("UPPER.TVF")));
	EXPECT_FALSE(reader.canLoad(path("real.zip")));
	EXPECT_FALSE(reader.canLoad(path("fake.tvf")));
	EXPECT_FALSE(reader.canLoad(path("missing.tvf")));
	// An algorithm built for writing does not offer to load, even the file it has just written.
	EXPECT_FALSE(writer.canLoad(path("real.tvf")));
}
