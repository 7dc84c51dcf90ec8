#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/io/ZipArchive.h"
#include "tests/support/HandMadeZip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;
using Talvenor::Compression::zip::ZipArchive;
using TestSupport::buildArchive;
using TestSupport::RawEntry;

namespace {

const char* kCategory = "Core.ZipArchive";

class ZipArchiveTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(folder.valid()); }

	Filesystem::Path path(const std::string& relative) const { return folder.path() / relative; }

	void writeFile(const std::string& relative, const std::string& content) const
	{
		const Filesystem::Path p = path(relative);
		ASSERT_TRUE(Filesystem::createDirectories(p.parentPath()));
		std::ofstream out(p.native(), std::ios::binary);
		out << content;
	}

	static std::string readFile(const Filesystem::Path& p)
	{
		std::ifstream in(p.native(), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	// Every file and folder below root, by relative path; folders map to "<folder>".
	static std::map<std::string, std::string> treeOf(const Filesystem::Path& root)
	{
		std::map<std::string, std::string> tree;
		for (const auto& item : std::filesystem::recursive_directory_iterator(root.native()))
		{
			const std::string relative = std::filesystem::relative(item.path(), root.native()).generic_string();
			tree[relative] = item.is_directory() ? "<folder>" : readFile(Filesystem::Path(item.path()));
		}
		return tree;
	}

	static bool loggedError(const Log::CaptureSink& sink)
	{
		for (const auto& entry : sink.entries())
			if (entry.level == Log::Error && entry.category == kCategory)
				return true;
		return false;
	}

	Filesystem::TemporaryDirectory folder;
};

}

TEST_F(ZipArchiveTest, FolderTreeRoundTrip)
{
	std::string binary;
	for (int i = 0; i < 256; ++i)
		binary += char(i);
	const std::string large(3 << 20, 'x');
	writeFile("tree/metadata.json", "{\"version\": \"1.0\"}");
	writeFile("tree/Talvenor.Liver/metadata.json", "{}");
	writeFile("tree/Talvenor.Liver/Talvenor.Liver.Surface.stl", binary);
	writeFile("tree/Talvenor.Liver/big.nii", large);
	writeFile("tree/Nested/Deep/empty.txt", "");
	ASSERT_TRUE(Filesystem::createDirectories(path("tree/EmptyFolder")));
	const auto original = treeOf(path("tree"));

	{
		ZipArchive archive(path("out.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.isOpen());
		for (const Filesystem::Path& item : Filesystem::Directory(path("tree")).scan({}, Filesystem::Directory::Sort::ByName))
			EXPECT_TRUE(archive.add(item, ZipArchive::Deflate, 0)) << item.string();
		EXPECT_TRUE(archive.close());
	}
	EXPECT_LT(std::filesystem::file_size(path("out.zip").native()), large.size() / 10) << "deflate was not applied";

	ZipArchive archive(path("out.zip"), ZipArchive::OpenExisting);
	ASSERT_TRUE(archive.isOpen());
	EXPECT_EQ(archive.entries(), (std::vector<std::string>{"EmptyFolder/", "Nested/", "Nested/Deep/", "Nested/Deep/empty.txt", "Talvenor.Liver/",
		"Talvenor.Liver/Talvenor.Liver.Surface.stl", "Talvenor.Liver/big.nii", "Talvenor.Liver/metadata.json", "metadata.json"}));
	const auto single = archive.extractSingle("metadata.json");
	ASSERT_TRUE(single);
	EXPECT_EQ(ByteBufferView(*single).toString(), "{\"version\": \"1.0\"}");
	const auto surface = archive.extractSingle("Talvenor.Liver/Talvenor.Liver.Surface.stl");
	ASSERT_TRUE(surface);
	EXPECT_EQ(surface->toString(), binary);

	ASSERT_TRUE(archive.extractAll(Filesystem::Directory(path("extracted"))));
	EXPECT_EQ(treeOf(path("extracted")), original);
}

TEST_F(ZipArchiveTest, CreatingReplacesAnExistingArchiveAndAnEmptyOneStaysReadable)
{
	writeFile("a.txt", "a");
	writeFile("b.txt", "b");
	{
		ZipArchive archive(path("x.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.add(path("a.txt")));
	}
	{
		ZipArchive archive(path("x.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.add(path("b.txt")));
		ASSERT_TRUE(archive.close());
	}
	EXPECT_EQ(ZipArchive(path("x.zip"), ZipArchive::OpenExisting).entries(), std::vector<std::string>{"b.txt"});

	{
		ZipArchive archive(path("empty.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.close());
	}
	ZipArchive empty(path("empty.zip"), ZipArchive::OpenExisting);
	ASSERT_TRUE(empty.isOpen());
	EXPECT_TRUE(empty.entries().empty());
	EXPECT_TRUE(empty.extractAll(Filesystem::Directory(path("none"))));
}

TEST_F(ZipArchiveTest, UnsafeArchivesAreRefusedBeforeAnythingIsExtracted)
{
	const std::vector<std::pair<std::string, std::vector<RawEntry>>> cases = {
		{"parent", {{"../x", "evil"}}},
		{"absolute", {{"/abs", "evil"}}},
		{"parent inside", {{"a/../../b", "evil"}}},
		{"good entries before the bad one", {{"ok.txt", "fine"}, {"sub/", ""}, {"sub/../../x", "evil"}}},
		{"backslash", {{"a\\..\\..\\b", "evil"}}},
		{"drive", {{"C:/x", "evil"}}},
		{"dot component", {{"a/./b", "evil"}}},
		{"empty component", {{"a//b", "evil"}}},
		{"NUL", {{"ok.txt", "fine"}, {std::string("evil\0.txt", 9), "evil"}}},
		{"duplicate", {{"x", "one"}, {"x", "two"}}},
		{"over 4 GiB", {{"bomb", "", 8, std::uint64_t(5) << 30}}},
		{"over the total", {{"a", "", 8, 0xF0000000ull}, {"b", "", 8, 0xF0000000ull}, {"c", "", 8, 0xF0000000ull}, {"d", "", 8, 0xF0000000ull},
			{"e", "", 8, 0xF0000000ull}}},
	};
	for (const auto& [label, entries] : cases)
	{
		SCOPED_TRACE(label);
		const Filesystem::Path work = path(label);
		ASSERT_TRUE(Filesystem::createDirectories(work / "deep/target"));
		{
			std::ofstream out((work / "hand.zip").native(), std::ios::binary);
			out << buildArchive(entries);
		}
		Log::CaptureSink sink;
		ZipArchive archive(work / "hand.zip", ZipArchive::OpenExisting);
		EXPECT_FALSE(archive.isOpen() && archive.extractAll(Filesystem::Directory(work / "deep/target")));
		EXPECT_TRUE(loggedError(sink));
		EXPECT_EQ(treeOf(work), (std::map<std::string, std::string>{{"deep", "<folder>"}, {"deep/target", "<folder>"}, {"hand.zip", readFile(work / "hand.zip")}}));
	}
	EXPECT_FALSE(Filesystem::Path("/abs").exists());
}

TEST_F(ZipArchiveTest, DamagedEntriesFailAndTakeBackWhatWasExtracted)
{
	const std::vector<std::pair<std::string, std::vector<RawEntry>>> cases = {
		{"wrong checksum", {{"first.txt", "fine"}, {"dir/second.txt", "damaged", 0, std::nullopt, 1234u}}},
		{"longer than declared", {{"first.txt", "fine"}, {"dir/long.txt", std::string(100000, 'z'), 8, 10}}},
	};
	for (const auto& [label, entries] : cases)
	{
		SCOPED_TRACE(label);
		const Filesystem::Path work = path(label);
		ASSERT_TRUE(Filesystem::createDirectories(work / "target"));
		{
			std::ofstream out((work / "hand.zip").native(), std::ios::binary);
			out << buildArchive(entries);
		}
		Log::CaptureSink sink;
		ZipArchive archive(work / "hand.zip", ZipArchive::OpenExisting);
		ASSERT_TRUE(archive.isOpen());
		EXPECT_FALSE(archive.extractAll(Filesystem::Directory(work / "target")));
		EXPECT_TRUE(loggedError(sink));
		EXPECT_TRUE(treeOf(work / "target").empty());
		EXPECT_FALSE(archive.extractSingle(entries[1].name));
	}
}

TEST_F(ZipArchiveTest, ExtractionNeverFollowsLinksInTheTarget)
{
	ASSERT_TRUE(Filesystem::createDirectories(path("outside")));
	ASSERT_TRUE(Filesystem::createDirectories(path("target")));
	writeFile("outside/file.txt", "original");
	std::filesystem::create_directory_symlink(path("outside").native(), path("target/folder").native());
	std::filesystem::create_symlink(path("outside/file.txt").native(), path("target/file.txt").native());
	for (const std::string name : {"folder/x.txt", "file.txt"})
	{
		SCOPED_TRACE(name);
		{
			std::ofstream out(path("hand.zip").native(), std::ios::binary | std::ios::trunc);
			out << buildArchive({{"first.txt", "first"}, {name, "evil"}});
		}
		Log::CaptureSink sink;
		ZipArchive archive(path("hand.zip"), ZipArchive::OpenExisting);
		ASSERT_TRUE(archive.isOpen());
		EXPECT_FALSE(archive.extractAll(Filesystem::Directory(path("target"))));
		EXPECT_TRUE(loggedError(sink));
		EXPECT_EQ(treeOf(path("outside")), (std::map<std::string, std::string>{{"file.txt", "original"}}));
		EXPECT_FALSE(path("target/first.txt").exists()) << "taken back";
	}
}

TEST_F(ZipArchiveTest, ExtractSingleRefusesMissingNamesFoldersAndOversizedEntries)
{
	{
		std::ofstream out(path("hand.zip").native(), std::ios::binary);
		out << buildArchive({{"dir/", ""}, {"dir/a.txt", "alpha"}, {"huge", "", 8, std::uint64_t(5) << 30}});
	}
	ZipArchive archive(path("hand.zip"), ZipArchive::OpenExisting);
	ASSERT_TRUE(archive.isOpen());
	ASSERT_TRUE(archive.extractSingle("dir/a.txt"));
	EXPECT_EQ(archive.extractSingle("dir/a.txt")->toString(), "alpha");
	for (const std::string name : {"missing.json", "dir/", "dir", "huge", ""})
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(archive.extractSingle(name)) << name;
		EXPECT_TRUE(loggedError(sink)) << name;
	}
}

TEST_F(ZipArchiveTest, FailedAdditionsAreReportedAndNothingIsWritten)
{
	writeFile("good.txt", "good");
	writeFile("odd\\name.txt", "backslash in a file name");
	std::filesystem::create_symlink(path("good.txt").native(), path("link.txt").native());
	writeFile("tree/inside.txt", "x");
	std::filesystem::create_symlink(path("good.txt").native(), path("tree/link.txt").native());
	writeFile("previous.zip", "previous content");

	const std::vector<std::pair<std::string, Filesystem::Path>> cases = {
		{"missing file", path("missing.txt")},
		{"symbolic link", path("link.txt")},
		{"backslash in the name", path("odd\\name.txt")},
		{"link inside a folder", path("tree")},
	};
	for (const auto& [label, item] : cases)
	{
		SCOPED_TRACE(label);
		Log::CaptureSink sink;
		ZipArchive archive(path("previous.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.isOpen());
		EXPECT_TRUE(archive.add(path("good.txt")));
		EXPECT_FALSE(archive.add(item));
		EXPECT_FALSE(archive.close());
		EXPECT_FALSE(archive.close());
		EXPECT_TRUE(loggedError(sink));
		EXPECT_EQ(readFile(path("previous.zip")), "previous content");
	}

	Log::CaptureSink sink;
	{
		ZipArchive archive(path("fresh.zip"), ZipArchive::CreateOrOverwrite);
		EXPECT_FALSE(archive.add(path("missing.txt")));
	}
	EXPECT_TRUE(loggedError(sink));
	EXPECT_FALSE(path("fresh.zip").exists());
}

TEST_F(ZipArchiveTest, FailedCommitIsReported)
{
	writeFile("sub/a.txt", "a");
	ZipArchive archive(path("gone/x.zip"), ZipArchive::CreateOrOverwrite);
	EXPECT_FALSE(archive.isOpen()) << "the folder of the archive does not exist";

	ASSERT_TRUE(Filesystem::createDirectories(path("gone")));
	ZipArchive later(path("gone/x.zip"), ZipArchive::CreateOrOverwrite);
	ASSERT_TRUE(later.add(path("sub/a.txt")));
	ASSERT_TRUE(Filesystem::remove(path("gone")));
	Log::CaptureSink sink;
	EXPECT_FALSE(later.close());
	EXPECT_TRUE(loggedError(sink));
}

TEST_F(ZipArchiveTest, OpeningRefusesMissingFilesGarbageAndUnknownPolicies)
{
	writeFile("garbage.zip", "this is not a zip archive at all");
	for (const auto& [file, policy] : std::vector<std::pair<std::string, int>>{{"missing.zip", 0}, {"garbage.zip", 0}, {"new.zip", 2}})
	{
		Log::CaptureSink sink;
		ZipArchive archive(path(file), policy);
		EXPECT_FALSE(archive.isOpen()) << file;
		EXPECT_TRUE(loggedError(sink)) << file;
		EXPECT_FALSE(archive.extractSingle("x"));
		EXPECT_FALSE(archive.extractAll(Filesystem::Directory(path("target"))));
		EXPECT_FALSE(archive.add(path("garbage.zip")));
		EXPECT_FALSE(archive.close());
	}
	EXPECT_FALSE(path("new.zip").exists());
	EXPECT_FALSE(path("target").exists());
}

TEST(ZipArchiveNames, SafeEntryNames)
{
	for (const char* name : {"a", "a/", "a/b.txt", "Talvenor.Liver/Talvenor.Liver.Surface.stl", "..a", "a..", "a/..b/c", "with space/x"})
		EXPECT_TRUE(ZipArchive::isSafeEntryName(name)) << name;
	for (const char* name : {"", "/", "/a", "..", "../a", "a/..", "a/../b", ".", "./a", "a/./b", "a//b", "a\\b", "C:/a", "c:a", "//a"})
		EXPECT_FALSE(ZipArchive::isSafeEntryName(name)) << name;
	EXPECT_FALSE(ZipArchive::isSafeEntryName(std::string("a\0b", 3)));
}
