// What the program does with inputs at the edges of what it takes: a zip whose "asOrder" repeats
// a name up to a million times, runs under an address-space limit (ulimit -v), and numbers at the
// bounds of the range that `describe` states.
#include "CommandLineTestSupport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/HandMadeZip.h"

#include "host/core/Filesystem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace PluginTest;

namespace BoundsTest {

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

const std::string kIdentity = "[1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]";

std::string structureJSON(const std::string& identifier)
{
	return R"({"matrixToWorld": )" + kIdentity + R"(, "serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": ")" +
		   identifier + R"("}}})";
}

std::string triangleSTL()
{
	return "solid s\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\nendsolid s\n";
}

// Binary STL of a grid of side^2 vertices, two triangles a cell.
std::string gridSTL(int side)
{
	const std::uint32_t triangles = 2u * std::uint32_t(side - 1) * std::uint32_t(side - 1);
	std::string stl(80, '\0');
	stl.append(reinterpret_cast<const char*>(&triangles), 4);
	const auto vertex = [&](int x, int y) {
		const float v[3] = {float(x), float(y), 0.01f * float((x * 7 + y * 13) % 17)};
		stl.append(reinterpret_cast<const char*>(v), sizeof v);
	};
	for (int y = 0; y + 1 < side; ++y)
		for (int x = 0; x + 1 < side; ++x)
		{
			stl.append(12, '\0');
			vertex(x, y), vertex(x + 1, y), vertex(x, y + 1);
			stl.append(2, '\0');
			stl.append(12, '\0');
			vertex(x + 1, y), vertex(x + 1, y + 1), vertex(x, y + 1);
			stl.append(2, '\0');
		}
	return stl;
}

// The address sanitizer reserves terabytes of address space when a program starts: under an
// address-space limit a sanitized program cannot start at all, and its memory is not the
// program's own.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string limitOf(std::uint64_t kilobytes)
{
	return kSanitized ? std::string() : "ulimit -v " + std::to_string(kilobytes) + "; ";
}

// A program that hangs must not hang the suite: the shell's run is killed after a minute.
RunResult runLimited(std::uint64_t kilobytes, const std::string& arguments)
{
	return runCommand("timeout -s KILL 60 sh -c '" + limitOf(kilobytes) + "exec " + kProgramAsRun + " " + arguments + "'");
}

// The zip import of `archive` run with its output discarded, with how much memory it held at most.
// Within 2 GB of address space and a minute: an import whose memory follows a list's length
// fails here instead of taking the machine's memory.
TestSupport::ProgramRun importMeasured(const std::string& archive, const std::string& output)
{
	return TestSupport::runProgram({"/bin/sh", "-c",
									   limitOf(2000000) + "exec timeout -s KILL 60 " + kProgramAsRun + " run 'IO;Anatomy;ASC File' --param location=" + archive +
										   " --output " + output + " --no-gpu --plugins " + TALVENOR_PLUGIN_DIR},
		{}, true);
}

class BoundsCommandLine : public ::testing::Test
{
protected:
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const std::string importZip = "run \"IO;Anatomy;ASC File\" --param location=";
};

// A name that "asOrder" repeats gives one structure, with a warning naming it, and the result
// exports back. A million repetitions cost what the list's text costs, not a structure each.
TEST_F(BoundsCommandLine, ANameRepeatedInTheOrderIsReadOnce)
{
	struct Case
	{
		std::size_t times;
		double mostMegabytes;
	};
	for (const Case& c : {Case{2, 0.0}, Case{1000000, 300.0}})
	{
		SCOPED_TRACE(c.times);
		std::string order;
		for (std::size_t i = 0; i < c.times; ++i)
			order += "\"L1\", ";
		const std::string archive = root + "repeated.zip";
		TestSupport::writeBytes(archive, TestSupport::buildArchive({
			{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "asOrder": [)" + order + R"("L2"]})"},
			{"L1/metadata.json", structureJSON("L1")},
			{"L1/body.stl", triangleSTL()},
			{"L2/metadata.json", structureJSON("L2")},
		}));
		const RunResult imported = runLimited(2000000, importZip + archive + " --output " + root + "read.tvf --no-gpu" + kAnatomyPlugins);
		ASSERT_EQ(imported.exitCode, 0) << imported.output;
		EXPECT_TRUE(contains(imported.output, "Reading the structure folder \"L1\" once: \"asOrder\" names it " + std::to_string(c.times) + " times"))
			<< imported.output.substr(0, 2000);

		const RunResult exported = runTalvenor("run \"IO;Anatomy;ASC File\" --input " + root + "read.tvf --output " + root + "back.zip" + kAnatomyPlugins);
		ASSERT_EQ(exported.exitCode, 0) << exported.output;
		if (c.mostMegabytes > 0.0)
		{
			const TestSupport::ProgramRun run = importMeasured(archive, root + "again.tvf");
			EXPECT_EQ(run.exitCode, 0);
			if (!kSanitized)
			{
				EXPECT_LT(run.peakMegabytes, c.mostMegabytes);
			}
		}
	}

	// A style sheet stored again and again alike in the collection's display options is one sheet.
	std::string sheets;
	for (int i = 0; i < 100000; ++i)
		sheets += R"({"enabled": true, "name": "Again"}, )";
	const std::string styled = root + "styled.zip";
	TestSupport::writeBytes(styled, TestSupport::buildArchive({
		{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "DataComponents": {"ASCDisplayOptions": {"StyleSheets": [)" + sheets +
							  R"({"enabled": true, "name": "Last"}]}}})"},
		{"L1/metadata.json", structureJSON("L1")},
	}));
	const TestSupport::ProgramRun styledRun = importMeasured(styled, root + "styled.tvf");
	EXPECT_EQ(styledRun.exitCode, 0);
	if (!kSanitized)
	{
		EXPECT_LT(styledRun.peakMegabytes, 150.0);
	}
	const RunResult styledWords = runLimited(2000000, importZip + styled + " --output " + root + "styled.tvf --no-gpu" + kAnatomyPlugins);
	EXPECT_TRUE(contains(styledWords.output, "Reading the style sheet \"Again\" once: it is stored 100000 times alike, the last is kept")) << styledWords.output;

	// Two folders that give one identifier: the import is refused, naming both.
	const std::string shared = root + "shared.zip";
	TestSupport::writeBytes(shared, TestSupport::buildArchive({
		{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC"})"},
		{"A/metadata.json", structureJSON("X")},
		{"B/metadata.json", structureJSON("X")},
	}));
	const RunResult refused = runTalvenor(importZip + shared + " --param includeMeshes=false --output " + root + "shared.tvf --no-gpu" + kAnatomyPlugins);
	EXPECT_EQ(refused.exitCode, 1) << refused.output;
	EXPECT_TRUE(contains(refused.output, "'B/metadata.json' of '" + shared + "' gives the identifier \"X\" that 'A/metadata.json' of '" + shared + "' gave already"))
		<< refused.output;
}

// Under any address-space limit the program ends with its status: 0 with its output, or 1 with
// the cause. The BLAS started workers that cannot map their buffers under such a limit and waited
// for them at the exit for ever, after the output was written; the renderer crashed making a
// context with too little room left.
TEST_F(BoundsCommandLine, UnderAMemoryLimitTheProgramEndsWithItsStatus)
{
	if (kSanitized)
		GTEST_SKIP() << "a sanitized program cannot start under an address-space limit";
	const std::string big = root + "big.zip";
	TestSupport::writeBytes(big, TestSupport::buildArchive({
		{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "asOrder": ["L1"]})"},
		{"L1/metadata.json", structureJSON("L1")},
		{"L1/body.stl", gridSTL(600)},
	}));
	int failedBig = 0;
	for (const std::uint64_t kilobytes : {200000u, 250000u, 300000u, 350000u, 400000u, 450000u, 600000u, 1000000u})
		for (const std::string& input : {kSample, big})
		{
			SCOPED_TRACE(std::to_string(kilobytes) + " KB, " + input);
			const std::string output = root + std::to_string(kilobytes) + (input == big ? "-big.tvf" : "-sample.tvf");
			const RunResult run = runLimited(kilobytes, importZip + input + " --output " + output + kAnatomyPlugins);
			ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "hung, crashed or was killed: " << run.exitCode << "\n" << run.output;
			if (run.exitCode == 0)
			{
				EXPECT_TRUE(contains(run.output, "status 0")) << run.output;
				EXPECT_TRUE(Talvenor::Filesystem::Path(output).isFile());
			}
			else
			{
				EXPECT_TRUE(contains(run.output, "[error]") || contains(run.output, "talvenor: ")) << "a cause is given\n" << run.output;
				EXPECT_FALSE(Talvenor::Filesystem::Path(output).exists());
				failedBig += input == big;
			}
		}
	EXPECT_GT(failedBig, 0) << "the large import ran out of memory under some limit";
}

// Each number at or beyond the bounds that `describe` states: one within is taken as given, one
// beyond is refused by the command line (exit 2) naming the range, before the run. The
// smoothing's resolution reached the distance volume as a single-precision number, so that 1e-50
// failed as "resolution 0".
TEST_F(BoundsCommandLine, NumbersAtTheStatedBoundsAreTakenOrRefusedBeforeTheRun)
{
	const RunResult described = runTalvenor("describe \"Anatomy;Smooth Meshes\"" + kAnatomyPlugins);
	ASSERT_EQ(described.exitCode, 0) << described.output;
	EXPECT_TRUE(contains(described.output, "resolution: number, default 1, range more than 0, within single precision")) << described.output;

	struct Case
	{
		std::string algorithm;
		std::string parameter;
		std::string value;
		int exitCode;
		std::string said;  // in the output
	};
	const std::string smooth = "Anatomy;Smooth Meshes";
	const std::string shapes = "Anatomy;Generate Linear Shape model";
	const std::vector<Case> cases = {
		{smooth, "resolution", "1e-50", 2, "expected a number, more than 0, within single precision"},
		{smooth, "resolution", "1e-46", 2, "expected a number, more than 0, within single precision"},
		{smooth, "resolution", "1e-39", 2, "expected a number, more than 0, within single precision"},
		{smooth, "resolution", "0", 2, "expected a number"},
		{smooth, "resolution", "3.5e38", 2, "expected a number, more than 0, within single precision"},
		// Within the range but far too fine for the sample: refused before the run, with the number given.
		{smooth, "resolution", "1.1754943508222875e-38", 2, "talvenor: resolution=1.1754943508222875e-38 asks for a distance volume of "},
		{smooth, "resolution", "0.75", 0, "status 0"},
		{smooth, "smoothing", "-1", 2, "0 to 1000"},
		{smooth, "smoothing", "2147483648", 2, "smoothing"},
		{shapes, "meanUpdateStepSize", "1.5", 2, "0 to 1"},
		{shapes, "meanUpdateStepSize", "-0.1", 2, "0 to 1"},
		{shapes, "meanUpdateBatchSize", "-1", 2, "0 or more"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.algorithm + " " + c.parameter + "=" + c.value);
		const RunResult run = runTalvenor("run \"" + c.algorithm + "\" --input " + kSample + " --param " + c.parameter + "=" + c.value + " --output " + root +
										  "out.tvf --no-gpu" + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
		EXPECT_TRUE(contains(run.output, c.said)) << run.output;
		EXPECT_FALSE(contains(run.output, "resolution 0 ")) << run.output;
		if (c.exitCode == 2)
		{
			EXPECT_FALSE(contains(run.output, "status")) << "refused before the run\n" << run.output;
		}
	}
}

}
