// Every writer of the host replaces its output the same way: never a device, FIFO or folder,
// through symbolic links, one complete output when two write one file at once, and the system's
// reason when a write fails, with the old file kept.
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"
#include "host/io/ZipArchive.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace Talvenor;
using Talvenor::Compression::zip::ZipArchive;
namespace fs = std::filesystem;

namespace {

using TestSupport::fileBytes;
using TestSupport::namesIn;
using TestSupport::writeBytes;

bool loggedError(const Log::CaptureSink& sink, const std::string& path, const std::string& reason)
{
	for (const auto& entry : sink.entries())
		if (entry.level == Log::Error && entry.message.find(path) != std::string::npos && entry.message.find(reason) != std::string::npos)
			return true;
	return false;
}

// The outputs of the writers in two variants of different sizes, large enough that two writers
// of one file overlap.
std::unique_ptr<SharedImageSet> image(int variant)
{
	ImageDescriptor descriptor(PixelFloat, 64, 64, 16 + 16 * variant, 1);
	std::unique_ptr<MemImage> mem = MemImage::create(descriptor);
	for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
		mem->setElement(e, static_cast<double>((e * 7 + variant) % 1000));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
	set->setName("image");
	return set;
}

std::unique_ptr<Mesh> mesh(int variant)
{
	auto mesh = std::make_unique<Mesh>();
	const int n = 4000 * (1 + variant);
	for (int i = 0; i < n + 2; ++i)
		mesh->addVertex({double(i), double(i % 7), double(variant)});
	for (int i = 0; i < n; ++i)
		mesh->addFace({i, i + 1, i + 2});
	return mesh;
}

bool runWriter(IoAlgorithm& writer, const std::string& path)
{
	writer.setLocation(path);
	writer.compute();
	return writer.status() == Algorithm::Success;
}

struct Writer
{
	std::string name;
	std::string extension;
	// Writes the variant (0 or 1) to the path; false when the writer failed.
	std::function<bool(const std::string& path, int variant)> write;
};

// The zip writer adds a file of the variant's size, made in `sources`.
std::vector<Writer> writers(const fs::path& sources)
{
	for (int variant = 0; variant < 2; ++variant)
		writeBytes(sources / ("entry" + std::to_string(variant) + ".bin"), std::string(std::size_t(1 + variant) << 18, char('a' + variant)));
	return {
		{"data file", "tvf",
			[](const std::string& path, int variant) {
				PointCloud cloud;
				for (int i = 0; i < 10000 * (1 + variant); ++i)
					cloud.addPoint({double(i), 1.0, double(variant)});
				return TalvenorFile::saveToFile(path, nullptr, DataList{&cloud});
			}},
		{"NIfTI", "nii",
			[](const std::string& path, int variant) {
				auto set = image(variant);
				NiftiIoAlgorithm writer(set.get());
				return runWriter(writer, path);
			}},
		{"compressed NIfTI", "nii.gz",
			[](const std::string& path, int variant) {
				auto set = image(variant);
				NiftiIoAlgorithm writer(set.get());
				return runWriter(writer, path);
			}},
		{"STL", "stl",
			[](const std::string& path, int variant) {
				auto data = mesh(variant);
				MeshIoAlgorithm writer(DataList{data.get()});
				return runWriter(writer, path);
			}},
		{"zip", "zip",
			[sources](const std::string& path, int variant) {
				const fs::path source = sources / ("entry" + std::to_string(variant) + ".bin");
				ZipArchive archive(Filesystem::Path(path), ZipArchive::CreateOrOverwrite);
				return archive.isOpen() && archive.add(Filesystem::Path(source), ZipArchive::Store, 0) && archive.close();
			}},
		{"empty zip", "zip",
			[](const std::string& path, int) {
				ZipArchive archive(Filesystem::Path(path), ZipArchive::CreateOrOverwrite);
				return archive.isOpen() && archive.close();
			}},
	};
}

class ReplacedOutputs : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(folder.valid());
		ASSERT_TRUE(sourceFolder.valid());
	}

	fs::path root() const { return folder.path().native(); }

	Filesystem::TemporaryDirectory folder;
	Filesystem::TemporaryDirectory sourceFolder;
};

}

TEST_F(ReplacedOutputs, NoWriterReplacesADeviceOrAFifo)
{
	const bool root = ::geteuid() == 0;
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		const fs::path fifo = this->root() / ("fifo." + writer.extension);
		const fs::path device = this->root() / ("device." + writer.extension);
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
		// The numbers of the null device, in the test's own folder.
		std::vector<fs::path> nodes{fifo};
		if (root && ::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
			nodes.push_back(device);
		for (const fs::path& node : nodes)
		{
			const fs::file_type type = fs::symlink_status(node).type();
			Log::CaptureSink sink;
			EXPECT_FALSE(writer.write(node.string(), 0)) << writer.name << " " << node;
			EXPECT_TRUE(loggedError(sink, node.string(), "it is not a regular file")) << writer.name << " " << node;
			EXPECT_EQ(fs::symlink_status(node).type(), type) << writer.name << " " << node;
		}
		EXPECT_EQ(namesIn(this->root()).size(), nodes.size()) << writer.name << ": no temporary is left";
		for (const fs::path& node : nodes)
			fs::remove(node);
	}
}

TEST_F(ReplacedOutputs, EveryWriterWritesThroughASymbolicLink)
{
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		const fs::path reference = root() / ("reference." + writer.extension);
		const fs::path real = root() / ("real." + writer.extension);
		const fs::path link = root() / ("link." + writer.extension);
		ASSERT_TRUE(writer.write(reference.string(), 0)) << writer.name;
		writeBytes(real, "the old file");
		fs::create_symlink(real.filename(), link);
		ASSERT_TRUE(writer.write(link.string(), 0)) << writer.name;
		EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink) << writer.name;
		EXPECT_TRUE(fileBytes(real) == fileBytes(reference)) << writer.name;
		EXPECT_EQ(namesIn(root()).size(), 3u) << writer.name;
		for (const fs::path& path : {reference, real, link})
			fs::remove(path);
	}
}

// Two writers of one file at once: the file is then what one of them writes alone.
TEST_F(ReplacedOutputs, WritersOfOneFileAtOnceLeaveOneCompleteOutput)
{
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		const fs::path references[2] = {root() / ("a." + writer.extension), root() / ("b." + writer.extension)};
		const fs::path target = root() / ("out." + writer.extension);
		ASSERT_TRUE(writer.write(references[0].string(), 0)) << writer.name;
		ASSERT_TRUE(writer.write(references[1].string(), 1)) << writer.name;
		const std::string expected[2] = {fileBytes(references[0]), fileBytes(references[1])};
		for (int round = 0; round < 3; ++round)
		{
			bool written[2] = {false, false};
			std::thread first([&] { written[0] = writer.write(target.string(), 0); });
			std::thread second([&] { written[1] = writer.write(target.string(), 1); });
			first.join();
			second.join();
			EXPECT_TRUE(written[0] && written[1]) << writer.name;
			const std::string result = fileBytes(target);
			EXPECT_TRUE(result == expected[0] || result == expected[1]) << writer.name << " round " << round << ": " << result.size() << " bytes";
		}
		EXPECT_EQ(namesIn(root()).size(), 3u) << writer.name << ": no temporary is left";
		for (const fs::path& path : {references[0], references[1], target})
			fs::remove(path);
	}
}

// A write that fails says why, in the system's words, and leaves the old file as it was.
TEST_F(ReplacedOutputs, AFailedWriteSaysWhyAndKeepsTheOldFile)
{
	writeBytes(root() / "plain", "a file where a folder should be");
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		// The zip writer refuses a location outside an existing folder before it looks further.
		if (writer.extension == "zip")
			continue;
		const std::string path = (root() / "plain" / ("out." + writer.extension)).string();
		Log::CaptureSink sink;
		EXPECT_FALSE(writer.write(path, 0)) << writer.name;
		EXPECT_TRUE(loggedError(sink, path, std::strerror(ENOTDIR))) << writer.name;
	}

	// Stopped by the file size limit half-way, as on a full disk.
	const std::string old = "the old file";
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		if (writer.name == "empty zip")
			continue;
		const fs::path target = root() / ("out." + writer.extension);
		writeBytes(target, old);
		const int outcome = TestSupport::runInChild(
			[&] {
				Log::CaptureSink sink;
				if (writer.write(target.string(), 0))
					return 2;
				return loggedError(sink, target.string(), std::strerror(EFBIG)) ? 0 : 3;
			},
			[] {
				std::signal(SIGXFSZ, SIG_IGN);
				rlimit limit{};
				limit.rlim_cur = limit.rlim_max = 512;
				return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 125;
			});
		EXPECT_EQ(outcome, 0) << writer.name;
		EXPECT_TRUE(fileBytes(target) == old) << writer.name;
		EXPECT_EQ(namesIn(root()), (std::vector<std::string>{"out." + writer.extension, "plain"})) << writer.name;
		fs::remove(target);
	}
}

// A file that the user may not write, or that nobody may (mode 444, refused for root too), is never
// replaced, although its folder would let the rename through; every writer says so and leaves no
// temporary.
TEST_F(ReplacedOutputs, NoWriterReplacesAWriteProtectedFile)
{
	const std::string old = "the old file";
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		const fs::path target = root() / ("protected." + writer.extension);
		writeBytes(target, old);
		ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
		Log::CaptureSink sink;
		EXPECT_FALSE(writer.write(target.string(), 0)) << writer.name;
		EXPECT_TRUE(loggedError(sink, target.string(), "it is write-protected")) << writer.name;
		EXPECT_TRUE(fileBytes(target) == old) << writer.name;
		EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0444)) << writer.name;
		EXPECT_EQ(namesIn(root()), std::vector<std::string>{target.filename().string()}) << writer.name << ": no temporary is left";
		fs::remove(target);
	}
}

// An output name of 250 bytes, which the temporary's suffix would take past the limit of a name.
TEST_F(ReplacedOutputs, EveryWriterWritesANameNearTheLimitOfAName)
{
	for (const Writer& writer : writers(sourceFolder.path().native()))
	{
		const std::string name = std::string(250 - writer.extension.size() - 1, 'n') + "." + writer.extension;
		const fs::path target = root() / name;
		writeBytes(target, "the old file");
		Log::CaptureSink sink;
		EXPECT_TRUE(writer.write(target.string(), 0)) << writer.name;
		EXPECT_FALSE(loggedError(sink, "", "")) << writer.name << ": nothing failed";
		EXPECT_NE(fileBytes(target), "the old file") << writer.name;
		EXPECT_EQ(namesIn(root()), std::vector<std::string>{name}) << writer.name << ": no temporary is left";
		fs::remove(target);
	}
}
