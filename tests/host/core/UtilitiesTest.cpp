/*
 * Checks the core helpers for text, random numbers, file paths and folders, and logging. The text
 * and path tests are mostly tables of cases run through one loop, with SCOPED_TRACE naming the
 * case that failed. The random tests combine fixed reference values with statistical bounds, and
 * fixed seeds keep their results repeatable. The folder tests work inside temporary directories
 * that clean up after themselves unless told to keep their contents. The log tests share a
 * process-wide level, so their fixture saves it before each test and restores it afterwards.
 */
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/core/String.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

using Strings = std::vector<std::string>;

// Creates a one-byte file. The temporary stream closes at the end of the statement, so the file is
// on disk when this returns. The parent folder must exist already, since a failed open is not
// reported.
void touch(const Filesystem::Path& path)
{
	std::ofstream(path.string()) << "x";
}

// Keeps the order of the input, so the result can also be used to check sorting.
Strings filenames(const std::vector<Filesystem::Path>& paths)
{
	Strings names;
	for (const auto& p : paths)
		names.push_back(p.filename());
	return names;
}

}

TEST(String, Split)
{
	struct Case
	{
		std::string text;
		std::string separators;
		bool skipEmpty;
		Strings expected;
	};
	// Each character of the separators counts on its own, so ",;" splits at commas and at
	// semicolons, while an empty set leaves the text whole. With empty parts kept, n separators
	// give n + 1 parts: ";;" gives three. The exception is empty text, which gives no parts at
	// all.
	const std::vector<Case> cases = {
		{"a;b;c", ";", true, {"a", "b", "c"}},
		{"a;;b;", ";", true, {"a", "b"}},
		{"a;;b;", ";", false, {"a", "", "b", ""}},
		{";a", ";", false, {"", "a"}},
		{";;", ";", true, {}},
		{";;", ";", false, {"", "", ""}},
		{"", ";", false, {}},
		{"abc", ";", true, {"abc"}},
		{"a,b;c", ",;", true, {"a", "b", "c"}},
		{"a b", "", true, {"a b"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE("'" + c.text + "' at '" + c.separators + "'" + (c.skipEmpty ? " skipping empty" : ""));
		EXPECT_EQ(String::split(c.text, c.separators, c.skipEmpty), c.expected);
	}
	EXPECT_EQ(String::split("x;;y", ";"), (Strings{"x", "y"})) << "empty parts are skipped by default";
}

TEST(String, ReplaceAllCopy)
{
	struct Case
	{
		std::string text, from, to, expected;
	};
	// Traced for "aaa" with "aa" -> "b": the match at index 0 becomes "b", the search goes on at
	// index 2, and the single "a" left there is copied, which gives "ba".
	const std::vector<Case> cases = {
		{"a.b.c", ".", "::", "a::b::c"},
		{"aaa", "aa", "b", "ba"},     // overlapping occurrences: left to right, no overlap
		{"aaaa", "aa", "b", "bb"},
		{"aa", "a", "aa", "aaaa"},    // the replacement is not searched again
		{"abc", "", "x", "abc"},      // empty `from` changes nothing
		{"abab", "ab", "", ""},
		{"xyz", "q", "r", "xyz"},
		{"", "a", "b", ""},
		{"Keys.a.b", "Keys.", "", "a.b"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE("'" + c.text + "': '" + c.from + "' -> '" + c.to + "'");
		EXPECT_EQ(String::replaceAllCopy(c.text, c.from, c.to), c.expected);
	}
}

// Figures in messages: what is below the precision shown reads as 0, with no sign and no
// exponent; every other value is the nearest figure of that precision.
TEST(String, FigureRoundsBelowItsPrecisionToZero)
{
	struct Case
	{
		double value;
		int decimals;
		std::string expected;
	};
	// Two neighbouring cases show the rule: -0.04 at one decimal is 0.4 units of the last digit,
	// rounds to zero and loses its sign, while -0.06 is 0.6 units and becomes "-0.1". The case 2.5
	// -> "3" pins halves to round away from zero, where rounding half to even would give "2". From
	// 1e15 on, the exponent form is expected.
	const std::vector<Case> cases = {
		{7.79e-11, 1, "0.0"},
		{3.74e-16, 2, "0.00"},
		{-3.74e-16, 1, "0.0"},
		{-0.0, 1, "0.0"},
		{-0.04, 1, "0.0"},
		{-0.049, 2, "-0.05"},
		{0.005, 2, "0.01"},
		{-0.06, 1, "-0.1"},
		{59.99, 1, "60.0"},
		{179.96, 1, "180.0"},
		{2.5, 0, "3"},
		{-0.4, 0, "0"},
		{123456.789, 2, "123456.79"},
		{1e15, 2, "1e+15"},
		{-3e300, 1, "-3e+300"},
		{std::numeric_limits<double>::infinity(), 2, "not finite"},
		{-std::numeric_limits<double>::infinity(), 2, "not finite"},
		{std::numeric_limits<double>::quiet_NaN(), 2, "not finite"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.value << " at " << c.decimals);
		EXPECT_EQ(String::figure(c.value, c.decimals), c.expected);
	}

	// Values of every size below 1e15, of both signs: no exponent, no "-0", and the figure read
	// back lies within half a unit of its last digit.
	std::mt19937 rng(4711u);
	// An upper exponent of 14.9 keeps magnitudes below about 8e14, short of the 1e15 where the
	// table above expects an exponent.
	std::uniform_real_distribution<double> exponent(-300.0, 14.9);
	std::uniform_int_distribution<int> digits(0, 4);
	for (int i = 0; i < 2000; ++i)
	{
		// Drawing the exponent rather than the value spreads the cases evenly over the magnitudes,
		// so tiny values that must read as zero come up often. The sign alternates with i.
		const double value = ((i % 2) ? -1.0 : 1.0) * std::pow(10.0, exponent(rng));
		const int decimals = digits(rng);
		const std::string text = String::figure(value, decimals);
		SCOPED_TRACE(::testing::Message() << value << " at " << decimals << ": " << text);
		EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
		const double unit = std::pow(10.0, -decimals);
		const double back = std::stod(text);
		// Half a unit is the rounding bound itself. The factor 1 + 1e-9 allows for halves that
		// land on the limit, and the term relative to the value allows for the limited precision
		// of a double, which matters for the largest values.
		EXPECT_LE(std::abs(back - value), 0.5 * unit * (1.0 + 1e-9) + 1e-15 * std::abs(value));
		// Values within a hair of half a unit may round either way, so the margin leaves them out.
		// For the rest a leading '0' also proves that no minus sign was written.
		if (std::abs(value) < 0.5 * unit * (1.0 - 1e-9))
		{
			EXPECT_EQ(text.front(), '0');
		}
		const std::size_t point = text.find('.');
		// With 0 decimals there must be no point at all; otherwise the digits after it are
		// counted.
		EXPECT_EQ(point == std::string::npos ? 0 : text.size() - point - 1, static_cast<std::size_t>(decimals));
	}
}

TEST(String, CaseFoldingTouchesOnlyAscii)
{
	// These bytes are negative where char is signed, and a locale-aware conversion could alter
	// them, so they are appended to both input and expected text.
	const std::string utf8 = "\xC3\x84\xC3\xA4\xFF\x80";  // bytes >= 0x80 stay as they are
	EXPECT_EQ(String::toLowerCopy("AbC-09_Z" + utf8), "abc-09_z" + utf8);
	EXPECT_EQ(String::toUpperCopy("aBc-09_z" + utf8), "ABC-09_Z" + utf8);

	EXPECT_TRUE(String::iContains("Hello World", "WORLD"));
	EXPECT_TRUE(String::iContains("Hello World", "lo w"));
	// An empty needle counts as found, just as an empty prefix does in startsWith.
	EXPECT_TRUE(String::iContains("abc", ""));
	EXPECT_FALSE(String::iContains("", "a"));
	EXPECT_FALSE(String::iContains("abc", "abcd"));
	EXPECT_FALSE(String::iContains("\xC3\x84", "\xC3\xA4")) << "no folding beyond ASCII";
}

TEST(String, PrefixSuffixTrim)
{
	EXPECT_TRUE(String::startsWith("abc", "ab"));
	EXPECT_TRUE(String::startsWith("abc", ""));
	EXPECT_FALSE(String::startsWith("ab", "abc"));
	EXPECT_TRUE(String::endsWith("abc", "bc"));
	EXPECT_FALSE(String::endsWith("c", "bc"));
	// Trimming removes spaces, tabs and newlines at both ends and leaves the inner space alone;
	// text made of nothing else becomes empty.
	EXPECT_EQ(String::trimCopy(" \t a b \n"), "a b");
	EXPECT_EQ(String::trimCopy(" \t\n "), "");
	EXPECT_EQ(String::trimCopy(""), "");
}

TEST(Random, SameSeedSameSequence)
{
	Random::Generator a(7);
	Random::Generator b(7);
	Random::Generator c(8);
	std::vector<std::uint64_t> first, second, third;
	for (int i = 0; i < 100; ++i)
	{
		first.push_back(a.next());
		second.push_back(b.next());
		third.push_back(c.next());
	}
	EXPECT_EQ(first, second);
	EXPECT_NE(first, third);

	a.normal();  // leaves a spare value behind, which seed() must drop
	a.seed(7);
	// Comparing normal() first would expose a leftover spare value. The next() after it shows that
	// both generators have used up the same number of raw values.
	Random::Generator fresh(7);
	EXPECT_EQ(a.normal(), fresh.normal());
	EXPECT_EQ(a.next(), fresh.next());

	// Checked at compile time: meeting this concept is what lets the generator drive the
	// distributions of the standard library.
	static_assert(std::uniform_random_bit_generator<Random::Generator>);
}

// Reference values computed independently from the definition of PCG64 (XSL-RR 128/64): multiplier
// 2549297995355413924 * 2^64 + 4865540595714422341, increment (6364136223846793005 * 2^64 +
// 1442695040888963407) | 1, seeding state = 0, step, state += seed, step; each value steps first
// and outputs the new state.
TEST(Random, ReferenceSequenceForSeed42)
{
	Random::Generator generator(42);
	const std::vector<std::uint64_t> expected = {
		0x287472e87ff5705aULL,
		0xbbd190b04ed0b545ULL,
		0xb6cee3580db14880ULL,
		0xbf5f7d7e4c3d1864ULL,
		0x734eedbe7e50bbc5ULL,
	};
	for (std::uint64_t value : expected)
		EXPECT_EQ(generator.next(), value);

	// A seed of 0 must work too: the increment is odd and therefore not zero, so the state moves
	// on from 0.
	Random::Generator zero(0);
	EXPECT_EQ(zero.next(), 0x01070196e695f8f1ULL);
	EXPECT_EQ(zero.next(), 0x703ec840c59f4493ULL);

	// Restarts the sequence of seed 42, so each double can be matched to one raw value above. The
	// first one starts with 0x2874, and 10356 / 65536 is about 0.1580.
	Random::Generator doubles(42);
	EXPECT_DOUBLE_EQ(doubles.uniformDouble(), 0.15802686859384152);
	EXPECT_DOUBLE_EQ(doubles.uniformDouble(), 0.7336664610327854);
	EXPECT_DOUBLE_EQ(doubles.uniformDouble(), 0.7140943613027889);
}

TEST(Random, UniformIntBounds)
{
	Random::Generator g(1);
	// The form with one argument excludes its bound, so a bound of 1 leaves only 0, and a bound of
	// 0 gives 0 as well. The form with two arguments includes both ends. The explicit casts select
	// the overload.
	EXPECT_EQ(g.uniformInt(std::uint64_t(0)), 0u);
	EXPECT_EQ(g.uniformInt(std::uint64_t(1)), 0u);
	EXPECT_EQ(g.uniformInt(std::int64_t(5), std::int64_t(5)), 5);
	EXPECT_EQ(g.uniformInt(std::int64_t(5), std::int64_t(4)), 5) << "hi < lo gives lo";
	EXPECT_EQ(g.uniformInt(std::int64_t(-1), std::int64_t(-9)), -1);

	// Only one full run of this bound fits into the 2^64 raw values. The 2^63 - 1 values beyond it
	// would favour small results if they were folded back instead of drawn again.
	const std::uint64_t huge = (std::uint64_t(1) << 63) + 1;  // rejects almost half of the raw values
	for (int i = 0; i < 1000; ++i)
		EXPECT_LT(g.uniformInt(huge), huge);

	std::vector<int> counts(7, 0);
	constexpr int draws = 70000;
	for (int i = 0; i < draws; ++i)
	{
		const std::int64_t v = g.uniformInt(std::int64_t(-3), std::int64_t(3));
		// The range is asserted before the value is used as an index: -3 to 3 maps to the seven
		// slots 0 to 6, and anything else would write outside the vector.
		ASSERT_GE(v, -3);
		ASSERT_LE(v, 3);
		++counts[std::size_t(v + 3)];
	}
	// Each slot expects 10000 hits with a tolerance of 1000. The standard deviation is about 93,
	// so an even generator stays well inside.
	for (int c : counts)
		EXPECT_NEAR(c, draws / 7, draws / 7 / 10);

	// The number of values in this range is 2^64, which wraps to 0 in 64 bits. Taken as a plain
	// bound, that 0 would give the lowest value every time, so both signs have to turn up.
	constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
	constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
	bool negative = false, positive = false;
	for (int i = 0; i < 64; ++i)
	{
		const std::int64_t v = g.uniformInt(lowest, highest);
		negative |= v < 0;
		positive |= v > 0;
	}
	EXPECT_TRUE(negative && positive) << "the full range is covered";
	for (int i = 0; i < 100; ++i)
	{
		// Ranges that touch the limits of the type catch overflow in the arithmetic. One
		// comparison each is enough, because the type itself rules out values beyond the other
		// end.
		const std::int64_t v = g.uniformInt(highest - 2, highest);
		EXPECT_GE(v, highest - 2);
		const std::int64_t w = g.uniformInt(lowest, lowest + 2);
		EXPECT_LE(w, lowest + 2);
	}
}

TEST(Random, UniformDoubleAndNormal)
{
	Random::Generator g(3);
	double sum = 0.0;
	constexpr int draws = 20000;
	for (int i = 0; i < draws; ++i)
	{
		const double u = g.uniformDouble();
		ASSERT_GE(u, 0.0);
		ASSERT_LT(u, 1.0);
		sum += u;
		const double v = g.uniformDouble(-2.0, 6.0);
		ASSERT_GE(v, -2.0);
		ASSERT_LT(v, 6.0);
	}
	// The standard error of this mean is about 0.002, so 0.01 leaves roughly five of them as room.
	EXPECT_NEAR(sum / draws, 0.5, 0.01);

	double mean = 0.0, square = 0.0;
	for (int i = 0; i < draws; ++i)
	{
		// The second argument is the standard deviation, not the variance: 2.0 here leads to the
		// variance of 4.0 expected below.
		const double x = g.normal(10.0, 2.0);
		ASSERT_TRUE(std::isfinite(x));
		mean += x;
		square += x * x;
	}
	mean /= draws;
	// The mean of the squares less the square of the mean, so the mean must already be divided by
	// the number of draws.
	const double variance = square / draws - mean * mean;
	EXPECT_NEAR(mean, 10.0, 0.05);
	EXPECT_NEAR(variance, 4.0, 0.15);
}

TEST(Filesystem, PathParts)
{
	struct Case
	{
		std::string path, filename, extension, fullBaseName, parent;
	};
	// The extension starts after the last dot of the filename. A dot in a folder name does not
	// count, and neither does a leading dot, so ".hidden" has no extension while ".hidden.cfg" has
	// "cfg". A path that ends in a slash has an empty filename and the folder itself as its
	// parent.
	const std::vector<Case> cases = {
		{"a/b.tar.gz", "b.tar.gz", "gz", "b.tar", "a"},
		{".hidden", ".hidden", "", ".hidden", ""},
		{"dir/.hidden.cfg", ".hidden.cfg", "cfg", ".hidden", "dir"},
		{"noext", "noext", "", "noext", ""},
		{"dir.d/file", "file", "", "file", "dir.d"},
		{"/abs/x.TXT", "x.TXT", "TXT", "x", "/abs"},
		{"file.", "file.", "", "file", ""},
		{"a/b/", "", "", "", "a/b"},
		{"", "", "", "", ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE("'" + c.path + "'");
		const Filesystem::Path p(c.path);
		EXPECT_EQ(p.filename(), c.filename);
		EXPECT_EQ(p.extension(), c.extension);
		EXPECT_EQ(p.fullBaseName(), c.fullBaseName);
		EXPECT_EQ(p.parentPath().string(), c.parent);
	}
}

TEST(Filesystem, JoinUsesOneSeparator)
{
	struct Case
	{
		std::string left, right, expected;
	};
	// A leading slash on the right side does not make it replace the left side, unlike the
	// operator of std::filesystem::path. An empty side adds no separator, so "" with "b" stays
	// relative, and a trailing slash on the right is kept.
	const std::vector<Case> cases = {
		{"a", "b", "a/b"},
		{"a/", "b", "a/b"},
		{"a", "/b", "a/b"},
		{"a/", "//b", "a/b"},
		{"a", "b/", "a/b/"},
		{"/", "b", "/b"},
		{"", "b", "b"},
		{"a", "", "a"},
		{"a/b", "c/d.txt", "a/b/c/d.txt"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE("'" + c.left + "' / '" + c.right + "'");
		EXPECT_EQ((Filesystem::Path(c.left) / Filesystem::Path(c.right)).string(), c.expected);
	}
	// The plus operator appends plain text and puts no separator in between.
	EXPECT_EQ((Filesystem::Path("a/b") + ".bak").string(), "a/b.bak");
}

TEST(Filesystem, TemporaryDirectoryLifetime)
{
	// Declared outside the block so that the path can still be checked after the directory object
	// is gone.
	Filesystem::Path removed;
	{
		Filesystem::TemporaryDirectory tmp;
		ASSERT_TRUE(tmp.valid());
		removed = tmp.path();
		EXPECT_TRUE(removed.isDirectory());
		ASSERT_TRUE(Filesystem::createDirectories(removed / "sub/deeper"));
		touch(removed / "sub/deeper/file.txt");

		Filesystem::TemporaryDirectory second;
		EXPECT_NE(second.path(), tmp.path());
	}
	EXPECT_FALSE(removed.exists()) << "removed with its contents";

	Filesystem::Path kept;
	{
		Filesystem::TemporaryDirectory tmp;
		kept = tmp.path();
		// Gives up the automatic removal, so from here on the test itself has to delete the
		// folder.
		tmp.keep();
		touch(kept / "file.txt");
	}
	EXPECT_TRUE((kept / "file.txt").isFile());

	{
		// The first argument names the folder to create the new one in. The block ends before that
		// parent is removed below.
		Filesystem::TemporaryDirectory nested(kept.string());
		ASSERT_TRUE(nested.valid());
		EXPECT_EQ(nested.path().parentPath(), kept);
	}
	// Removes the folder although it still holds a file.
	EXPECT_TRUE(Filesystem::remove(kept));
	EXPECT_FALSE(kept.exists());
}

// Only old folders of the prefix go; fresh ones, other names, files and links stay.
TEST(Filesystem, StaleTemporaryDirectoriesAreRemoved)
{
	Filesystem::TemporaryDirectory parent;
	// Twice the limit of 24 hours used below, so the clock and timestamp resolution cannot tip the
	// result.
	const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
	// The folder is aged last, because creating an entry inside it sets its modification time to
	// the present.
	const auto make = [&](const std::string& name, bool aged) {
		const Filesystem::Path folder = parent.path() / name;
		EXPECT_TRUE(Filesystem::createDirectories(folder / "inside"));
		touch(folder / "inside/file.txt");
		if (aged)
			std::filesystem::last_write_time(folder.native(), old);
		return folder;
	};
	const Filesystem::Path stale = make("run-1", true);
	const Filesystem::Path fresh = make("run-2", false);
	const Filesystem::Path foreign = make("other-1", true);
	touch(parent.path() / "run-file");
	// The link has the right prefix and leads to an aged folder, so code that followed links would
	// take it for a stale one.
	std::filesystem::create_directory_symlink(foreign.native(), (parent.path() / "run-link").native());

	const Filesystem::TemporaryDirectory made(parent.path().string(), true, "run-");
	EXPECT_EQ(made.path().filename().rfind("run-", 0), 0u);

	// An empty prefix would match every name, so the call must remove nothing, although two aged
	// folders are there. It runs first, while both still exist.
	EXPECT_EQ(Filesystem::removeStaleTemporaryDirectories("", std::chrono::hours(24), parent.path().string()), 0);
	// Of the entries that start with "run-", just run-1 is a real folder older than the limit,
	// hence the count of 1.
	EXPECT_EQ(Filesystem::removeStaleTemporaryDirectories("run-", std::chrono::hours(24), parent.path().string()), 1);
	EXPECT_FALSE(stale.exists());
	EXPECT_TRUE(fresh.isDirectory());
	EXPECT_TRUE(made.path().isDirectory());
	// The contents are checked as well, since a removal through run-link would have emptied this
	// folder.
	EXPECT_TRUE((foreign / "inside/file.txt").isFile());
	EXPECT_TRUE((parent.path() / "run-file").isFile());
	EXPECT_TRUE(std::filesystem::is_symlink((parent.path() / "run-link").native()));
}

TEST(Filesystem, DirectoryScan)
{
	Filesystem::TemporaryDirectory tmp;
	ASSERT_TRUE(tmp.valid());
	const Filesystem::Path root = tmp.path();
	// Written out of alphabetical order, so a sorted result cannot come from the order of
	// creation.
	touch(root / "b.txt");
	touch(root / "a.txt");
	touch(root / "c");
	ASSERT_TRUE(Filesystem::createDirectories(root / "sub/deep"));
	touch(root / "sub/z.txt");
	touch(root / "sub/deep/y.txt");

	const Filesystem::Directory dir(root);
	EXPECT_TRUE(dir.exists());
	const auto all = dir.scan();
	EXPECT_EQ(filenames(all), (Strings{"a.txt", "b.txt", "c", "sub"})) << "sorted by name, not recursive";
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all.front(), root / "a.txt") << "full paths";

	const auto txt = dir.scan([](const Filesystem::Path& p) { return p.extension() == "txt"; });
	EXPECT_EQ(filenames(txt), (Strings{"a.txt", "b.txt"}));

	auto unsorted = filenames(dir.scan({}, Filesystem::Directory::Sort::None));
	// Compared as sets, because the order of an unsorted scan is up to the file system.
	EXPECT_EQ(std::set<std::string>(unsorted.begin(), unsorted.end()), (std::set<std::string>{"a.txt", "b.txt", "c", "sub"}));

	const auto files = dir.scanRecursive();
	// Paths are compared as a whole, so sub/deep/y.txt comes before sub/z.txt although its
	// filename is the smaller one only by chance of "y" and "z"; the folders sub and sub/deep are
	// left out.
	EXPECT_EQ(files, (std::vector<Filesystem::Path>{root / "a.txt", root / "b.txt", root / "c", root / "sub/deep/y.txt", root / "sub/z.txt"}))
		<< "files only, at any depth, sorted by path";
	EXPECT_EQ(filenames(dir.scanRecursive([](const Filesystem::Path& p) { return p.filename() < "c"; })), (Strings{"a.txt", "b.txt"}));

	// A folder that does not exist gives empty results rather than an exception.
	const Filesystem::Directory missing(root / "missing");
	EXPECT_FALSE(missing.exists());
	EXPECT_TRUE(missing.scan().empty());
	EXPECT_TRUE(missing.scanRecursive().empty());
}

TEST(Filesystem, PortableFilename)
{
	EXPECT_EQ(Filesystem::makePortableFilename("a/b\\c:d*e?f\"g<h>i|j\tk"), "a_b_c_d_e_f_g_h_i_j_k");
	// Spaces and dots are allowed, so the replacement character given here is not used.
	EXPECT_EQ(Filesystem::makePortableFilename("ok name.txt", '-'), "ok name.txt");
}

// The global level is shared by the whole process. Saving and restoring it around each test keeps
// one test's filter from hiding the messages another one expects.
class LogTest : public ::testing::Test
{
protected:
	void SetUp() override { m_savedLevel = Log::globalLevel(); }
	void TearDown() override { Log::setGlobalLevel(m_savedLevel); }

private:
	int m_savedLevel = 1;
};

TEST_F(LogTest, CaptureSinkRecordsLevelCategoryAndMessage)
{
	// Lets even notes, at level 1, reach the sink, whatever level was set before.
	Log::setGlobalLevel(1);
	Log::CaptureSink sink;
	Log::write(Log::Warning, "Core.Test", "first");
	Log::error("Core.Other", "second");
	Log::note("", "third");

	const auto entries = sink.entries();
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(entries[0].level, 3);
	EXPECT_EQ(entries[0].category, "Core.Test");
	EXPECT_EQ(entries[0].message, "first");
	EXPECT_EQ(entries[1].level, 4);
	EXPECT_EQ(entries[2].level, 1);
	EXPECT_EQ(entries[2].category, "");

	EXPECT_TRUE(sink.contains(4, "Core.Other", "second"));
	EXPECT_FALSE(sink.contains(3, "Core.Other", "second"));
	// A message has to match as a whole; a prefix of it is not enough.
	EXPECT_FALSE(sink.contains(4, "Core.Other", "secon"));
	EXPECT_EQ(sink.count(), 3);
	// Counts entries at this level or above: the warning at 3 and the error at 4.
	EXPECT_EQ(sink.count(3), 2);
	EXPECT_EQ(sink.count(4), 1);

	sink.clear();
	EXPECT_TRUE(sink.entries().empty());
}

TEST_F(LogTest, GlobalLevelFiltersWrite)
{
	Log::CaptureSink sink;
	Log::setGlobalLevel(3);
	EXPECT_FALSE(Log::isAccepted(2, "Core.Test"));
	// The threshold is inclusive, so a message at exactly the global level passes.
	EXPECT_TRUE(Log::isAccepted(3, "Core.Test"));
	Log::info("Core.Test", "dropped");
	Log::warning("Core.Test", "kept");
	Log::error("Core.Test", "kept too");
	EXPECT_EQ(sink.count(), 2);
	EXPECT_FALSE(sink.contains(2, "Core.Test", "dropped"));

	// Errors are level 4, so a threshold of 5 silences them as well.
	Log::setGlobalLevel(5);
	Log::error("Core.Test", "silenced");
	EXPECT_EQ(sink.count(), 2);

	// log() is the step after the checks: it passes everything on.
	Log::log(1, "Core.Test", "direct");
	EXPECT_TRUE(sink.contains(1, "Core.Test", "direct"));
}

TEST_F(LogTest, SinksRecordIndependently)
{
	Log::setGlobalLevel(1);
	Log::CaptureSink first;
	Log::write(2, "A", "one");
	{
		Log::CaptureSink second;
		Log::write(3, "B", "two");
		EXPECT_EQ(first.count(), 2);
		ASSERT_EQ(second.count(), 1) << "a sink sees only what comes after it";
		EXPECT_TRUE(second.contains(3, "B", "two"));
		second.clear();
		EXPECT_EQ(first.count(), 2) << "clearing one sink leaves the other";
	}
	// The second sink is gone by now, and the first must go on recording without it.
	Log::write(4, "C", "three");
	EXPECT_EQ(first.count(), 3);
	EXPECT_TRUE(first.contains(4, "C", "three"));
}
