#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/io/ZipArchive.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ZipReadLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;
using Talvenor::Compression::zip::ZipArchive;
using TestSupport::buildArchive;
using TestSupport::RawEntry;
using TestSupport::ScopedZipReadLimits;

namespace {

const char* kCategory = "Core.ZipArchive";

bool loggedErrorContaining(const Log::CaptureSink& sink, const std::string& text)
{
	for (const auto& entry : sink.entries())
		if (entry.level == Log::Error && entry.category == kCategory && entry.message.find(text) != std::string::npos)
			return true;
	return false;
}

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

TEST_F(ZipArchiveTest, AnEntryHeldTwiceIsNamed)
{
	{
		std::ofstream out(path("twice.zip").native(), std::ios::binary);
		out << buildArchive({{"a.txt", "one"}, {"dir/b.txt", "two"}, {"dir/b.txt", "three"}});
	}
	Log::CaptureSink sink;
	ZipArchive archive(path("twice.zip"), ZipArchive::OpenExisting);
	EXPECT_FALSE(archive.isOpen());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.ZipArchive", "Cannot open the zip archive '" + path("twice.zip").string() + "': it holds the entry 'dir/b.txt' twice"));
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

// Extraction by placement writes only the files chosen for the disk, hands the chosen ones over
// in memory, and still reads every entry through, so that a damaged entry refuses the archive
// wherever it was to go and takes back what was written.
TEST_F(ZipArchiveTest, ExtractionByPlacementWritesOnlyWhatIsChosenAndChecksEverything)
{
	using Placement = ZipArchive::Placement;
	const auto placeOf = [](const std::string& name, std::uint64_t) {
		if (name.ends_with(".nii"))
			return Placement::File;
		if (name.ends_with(".txt"))
			return Placement::Check;
		return Placement::Memory;
	};
	const std::vector<RawEntry> good = {{"metadata.json", "{}"}, {"Empty/", ""}, {"L1/", ""}, {"L1/a.stl", std::string(70000, 's'), 8},
		{"L1/scan.nii", "image", 8}, {"L1/notes.txt", "not read"}, {"L1/empty.stl", ""}};
	const auto run = [&](const std::string& label, const std::vector<RawEntry>& entries, std::vector<std::pair<std::string, std::string>>& taken) {
		const Filesystem::Path work = path(label);
		EXPECT_TRUE(Filesystem::createDirectories(work / "target"));
		{
			std::ofstream out((work / "hand.zip").native(), std::ios::binary);
			out << buildArchive(entries);
		}
		ZipArchive archive(work / "hand.zip", ZipArchive::OpenExisting);
		EXPECT_TRUE(archive.isOpen());
		return archive.extractAll(Filesystem::Directory(work / "target"), placeOf,
			[&taken](const std::string& name, ByteBuffer bytes) { taken.emplace_back(name, bytes.toString()); });
	};

	{
		std::vector<std::pair<std::string, std::string>> taken;
		ASSERT_TRUE(run("good", good, taken));
		EXPECT_EQ(treeOf(path("good/target")), (std::map<std::string, std::string>{{"L1", "<folder>"}, {"L1/scan.nii", "image"}}));
		EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::string>>{
							 {"metadata.json", "{}"}, {"L1/a.stl", std::string(70000, 's')}, {"L1/empty.stl", ""}}));
	}

	const std::vector<std::pair<std::string, RawEntry>> damaged = {
		{"checked entry with a wrong checksum", {"L1/other.txt", "damaged", 0, std::nullopt, 1234u}},
		{"entry in memory longer than declared", {"L1/z.stl", std::string(100000, 'z'), 8, 10}},
		{"checked entry longer than declared", {"L1/z.txt", std::string(100000, 'z'), 8, 10}},
	};
	for (const auto& [label, entry] : damaged)
	{
		SCOPED_TRACE(label);
		std::vector<RawEntry> entries = good;
		entries.push_back(entry);
		Log::CaptureSink sink;
		std::vector<std::pair<std::string, std::string>> taken;
		EXPECT_FALSE(run(label, entries, taken));
		EXPECT_TRUE(loggedError(sink));
		EXPECT_TRUE(treeOf(path(label) / "target").empty()) << "the image written before is taken back";
	}

	// On disk a file cannot stand where another entry needs a folder; in memory neither may.
	for (const auto& [label, entries] : std::vector<std::pair<std::string, std::vector<RawEntry>>>{
			 {"file then folder", {{"L1", "x"}, {"L1/a.stl", "y"}}}, {"folder entry then file", {{"L1/", ""}, {"L1", "x"}}}})
	{
		SCOPED_TRACE(label);
		Log::CaptureSink sink;
		std::vector<std::pair<std::string, std::string>> taken;
		EXPECT_FALSE(run(label, entries, taken));
		EXPECT_TRUE(loggedErrorContaining(sink, "is a file and a folder"));
		EXPECT_TRUE(taken.empty());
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

TEST_F(ZipArchiveTest, AnExceptionLeavingTheScopeWritesNothing)
{
	writeFile("a.txt", "a");
	try
	{
		ZipArchive archive(path("half.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.add(path("a.txt")));
		throw std::bad_alloc();
	}
	catch (const std::bad_alloc&)
	{
	}
	EXPECT_FALSE(path("half.zip").exists());
	{
		ZipArchive archive(path("whole.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(archive.add(path("a.txt")));
	}
	EXPECT_TRUE(path("whole.zip").isFile()) << "going out of scope normally still writes";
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

// A recorded size is a claim: reading streams what really comes out and never sets memory aside
// for the claim. Under little spare memory a claimed 4 GiB would abort the process.
TEST_F(ZipArchiveTest, RecordedSizesAreNeverAllocated)
{
	const std::uint64_t claimed = (std::uint64_t(4) << 30) - 1;
	{
		std::ofstream out(path("liar.zip").native(), std::ios::binary);
		out << buildArchive({{"image.nii", std::string(4000, 'x'), 8, claimed}, {"metadata.json", "{}", 8, claimed}});
	}
	const Filesystem::Path archivePath = path("liar.zip");
	const Filesystem::Path target = path("target");
	const int code = TestSupport::runWithMemoryHeadroom(std::uint64_t(256) << 20, [&] {
		ZipArchive archive(archivePath, ZipArchive::OpenExisting);
		if (!archive.isOpen())
			return 10;
		if (archive.extractSingle("image.nii") || archive.extractSingle("metadata.json"))
			return 11;
		return archive.extractAll(Filesystem::Directory(target)) ? 12 : 0;
	});
	EXPECT_EQ(code, 0) << "-1: the child died, most likely of an uncaught std::bad_alloc";
	EXPECT_FALSE(target.exists());
}

TEST_F(ZipArchiveTest, ReadLimitsAreHostSettings)
{
	const ZipArchive::ReadLimits defaults;
	EXPECT_EQ(defaults.totalSize, std::uint64_t(16) << 30);
	EXPECT_EQ(defaults.jsonFileSize, std::uint64_t(64) << 20);
	EXPECT_EQ(defaults.compressionRatio, 1100.0);
	EXPECT_EQ(defaults.compressionRatioFromSize, std::uint64_t(1) << 20);
	{
		const ZipArchive::ReadLimits read = ZipArchive::readLimits();
		EXPECT_EQ(read.totalSize, defaults.totalSize);
		EXPECT_EQ(read.jsonFileSize, defaults.jsonFileSize);
	}
	{
		ScopedZipReadLimits set({{"maxTotalSize", "5000"}, {"maxJsonFileSize", "100"}, {"maxCompressionRatio", "20"}, {"compressionRatioFromSize", "64"}});
		const ZipArchive::ReadLimits read = ZipArchive::readLimits();
		EXPECT_EQ(read.totalSize, 5000u);
		EXPECT_EQ(read.jsonFileSize, 100u);
		EXPECT_EQ(read.compressionRatio, 20.0);
		EXPECT_EQ(read.compressionRatioFromSize, 64u);
	}
	{
		ScopedZipReadLimits bad({{"maxTotalSize", "-1"}, {"maxJsonFileSize", "lots"}, {"maxCompressionRatio", "nan"}});
		Log::CaptureSink sink;
		const ZipArchive::ReadLimits read = ZipArchive::readLimits();
		EXPECT_EQ(read.totalSize, defaults.totalSize);
		EXPECT_EQ(read.jsonFileSize, defaults.jsonFileSize);
		EXPECT_EQ(read.compressionRatio, defaults.compressionRatio);
		EXPECT_EQ(sink.entries().size(), 3u) << "one warning per unusable setting";
	}
}

// Each limit refuses an archive whole, extractAll() writes nothing, and extractSingle() refuses
// the entry; entries within the limits still read.
TEST_F(ZipArchiveTest, ReadLimitsRefuseWhatIsTooLarge)
{
	writeFile("zeros/blank.raw", std::string(64 << 10, '\0'));
	{
		ZipArchive deflated(path("zeros.zip"), ZipArchive::CreateOrOverwrite);
		ASSERT_TRUE(deflated.add(path("zeros/blank.raw"), ZipArchive::Deflate, 9));
		ASSERT_TRUE(deflated.close());
	}
	{
		std::ofstream out(path("json.zip").native(), std::ios::binary);
		out << buildArchive({{"a/ok.json", std::string(100, ' ')}, {"a/big.JSON", std::string(2000, ' ')}, {"a/big.bin", std::string(2000, ' ')}});
	}
	{
		std::ofstream out(path("total.zip").native(), std::ios::binary);
		out << buildArchive({{"one.bin", std::string(2000, 'a')}, {"two.bin", std::string(2000, 'b')}});
	}
	{
		// 2 MiB of zeros in 48 bytes of bzip2: a method without deflate's ceiling of about 1030:1.
		const unsigned char bzip2[] = {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x7e, 0xe1, 0x91, 0xb1, 0x00, 0x10, 0x10, 0x60, 0x00, 0xc0,
			0x00, 0x00, 0x04, 0x00, 0x08, 0x20, 0x00, 0x30, 0xcc, 0x05, 0x29, 0xa6, 0x04, 0x03, 0x62, 0x08, 0x07, 0x8b, 0xb9, 0x22, 0x9c, 0x28, 0x48, 0x3f,
			0x70, 0xc8, 0xd8, 0x80};
		std::ofstream out(path("bzip2.zip").native(), std::ios::binary);
		out << buildArchive({{"zeros.raw", std::string(reinterpret_cast<const char*>(bzip2), sizeof(bzip2)), 12, std::uint64_t(2) << 20, 0x8d89877eu}});
	}
	struct Case
	{
		std::string label;
		std::vector<std::pair<std::string, std::string>> settings;
		std::string archive;
		std::string refusedEntry;  // empty: the archive reads
		std::string message;
	};
	const std::vector<Case> cases = {
		{"json file", {{"maxJsonFileSize", "1000"}}, "json.zip", "a/big.JSON", "exceeds the limit of 1000 bytes"},
		{"json file within", {{"maxJsonFileSize", "2000"}}, "json.zip", "", ""},
		{"total", {{"maxTotalSize", "3000"}}, "total.zip", "two.bin", "over the limit of 3000 bytes in all"},
		{"total within", {{"maxTotalSize", "4000"}}, "total.zip", "", ""},
		{"ratio", {{"maxCompressionRatio", "20"}, {"compressionRatioFromSize", "4096"}}, "zeros.zip", "blank.raw", "compression ratio limit of 20:1"},
		{"ratio below its size", {{"maxCompressionRatio", "20"}, {"compressionRatioFromSize", "65536"}}, "zeros.zip", "", ""},
		{"ratio by default", {}, "zeros.zip", "", ""},
		{"bzip2 ratio by default", {}, "bzip2.zip", "zeros.raw", "compression ratio limit of 1100:1"},
		{"bzip2 ratio allowed", {{"maxCompressionRatio", "100000"}}, "bzip2.zip", "", ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		ScopedZipReadLimits limits(c.settings);
		const Filesystem::Path target = path("out-" + c.label);
		ZipArchive archive(path(c.archive), ZipArchive::OpenExisting);
		ASSERT_TRUE(archive.isOpen());
		Log::CaptureSink sink;
		const bool extracted = archive.extractAll(Filesystem::Directory(target));
		if (c.refusedEntry.empty())
		{
			EXPECT_TRUE(extracted);
			EXPECT_FALSE(loggedError(sink));
			continue;
		}
		EXPECT_FALSE(extracted);
		EXPECT_TRUE(loggedErrorContaining(sink, c.message));
		EXPECT_FALSE(target.exists() && !treeOf(target).empty());
		if (c.label != "total")
		{
			EXPECT_FALSE(archive.extractSingle(c.refusedEntry));
		}
	}
}

// However large the setting, an extraction never takes more than the target's free space.
TEST_F(ZipArchiveTest, TotalSizeNeverExceedsTheFreeSpace)
{
	const std::uint64_t free = std::filesystem::space(folder.path().native()).available;
	const std::uint64_t claimed = 0xF0000000ull;
	const std::uint64_t count = free / claimed + 2;
	if (count > 1000)
		GTEST_SKIP() << "the temporary folder has too much free space for a small archive to claim more";
	std::vector<RawEntry> entries;
	for (std::uint64_t i = 0; i < count; ++i)
		entries.push_back({"part" + std::to_string(i), "", 8, claimed});
	{
		std::ofstream out(path("claims.zip").native(), std::ios::binary);
		out << buildArchive(entries);
	}
	ScopedZipReadLimits limits({{"maxTotalSize", std::to_string(std::uint64_t(1) << 62)}, {"maxCompressionRatio", "1e300"}});
	ZipArchive archive(path("claims.zip"), ZipArchive::OpenExisting);
	ASSERT_TRUE(archive.isOpen());
	Log::CaptureSink sink;
	EXPECT_FALSE(archive.extractAll(Filesystem::Directory(path("target"))));
	EXPECT_TRUE(loggedErrorContaining(sink, "bytes in all"));
	EXPECT_FALSE(loggedErrorContaining(sink, std::to_string(std::uint64_t(1) << 62))) << "the free space is the limit";
	EXPECT_FALSE(path("target").exists());
}
