// Fixed cases of the registration explorer, run with every test run: cases of seed 1 that cover
// each registration method, the image warp of a label map and of an image, every layout and
// shape, and the hand-made cases of misses met before. Every case must come back, or be named by
// a warning where its inputs leave the answer open; a case that goes wrong in silence, or warns
// about a structure that came back and whose pose its inputs determine, fails.
//
// Cases known to go wrong today are listed in kKnownFaults, each with what goes wrong: they run
// and their outcome is printed, but they do not fail the test. A fix takes its case off that
// list, which then holds it to the same standard as the others.
#include "tests/support/RegistrationExplorer.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Seed 1's cases, by index, chosen to cover the space and to run within a few seconds together.
const char* const kSeededCases[] = {
	// Automatic: the vertebrae's common linear part, a coarse box, an ellipsoid of revolution
	// without the common part.
	"1:13", "1:84", "1:206",
	// Points + Planes: keypoints determine every shape, a sphere's and the vertebrae's included.
	"1:0", "1:4", "1:9", "1:24", "1:48", "1:131", "1:254",
	// Deformable Mesh.
	"1:52", "1:162", "1:199", "1:280",
	// Rigid Images.
	"1:258", "1:286", "1:289",
	// The warp of a label map and of an image that is not one.
	"1:10", "1:22", "1:138", "1:41",
};

// The cases that go wrong today, with what goes wrong; a fix takes its line away.
const std::map<std::string, std::string> kKnownFaults = {};

void expectCase(const Explore::Case& c)
{
	const Explore::Outcome outcome = Explore::run(c);
	const auto known = kKnownFaults.find(c.id);
	if (known != kKnownFaults.end())
	{
		std::printf("[ known    ] %s (%s): %s\n", c.id.c_str(), known->second.c_str(),
			Explore::isFault(outcome.verdict()) ? "still goes wrong" : "now passes: take it off kKnownFaults");
		std::printf("             %s\n", outcome.row().c_str());
		return;
	}
	EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	for (const Explore::StructureVerdict& s : outcome.judgement.structures)
		if (Explore::isFault(s.verdict))
			ADD_FAILURE() << c.id << ": " << s.identifier << " " << Explore::verdictText(s.verdict) << ", " << s.meanError << " mm (tolerance " << s.tolerance
						  << "), " << s.degrees << " degrees, scale " << s.scale << (s.why.empty() ? "" : ": " + s.why);
}

}

TEST(ExploreFixedSeeds, SeededCasesComeBackOrAreNamed)
{
	for (const char* id : kSeededCases)
	{
		std::uint64_t seed = 0, index = 0;
		ASSERT_TRUE(Explore::parseCaseId(id, seed, index)) << id;
		const Explore::Case c = Explore::makeCase(seed, index);
		SCOPED_TRACE(id);
		expectCase(c);
	}
}

TEST(ExploreFixedSeeds, CasesOfMissesMetBefore)
{
	for (const std::string& name : Explore::knownCaseNames())
	{
		Explore::Case c;
		ASSERT_TRUE(Explore::knownCase(name, c)) << name;
		SCOPED_TRACE(name);
		expectCase(c);
	}
}

// A case is the same case wherever it is drawn: its seed and index say all of it, so that a row
// of a run is reproduced alone.
TEST(ExploreFixedSeeds, ACaseIsDrawnFromItsSeedAndIndexAlone)
{
	for (std::uint64_t index : {0u, 7u, 123u})
	{
		const Explore::Case a = Explore::makeCase(5, index), b = Explore::makeCase(5, index);
		EXPECT_EQ(a.shapeText() + a.motionText() + a.pathText(), b.shapeText() + b.motionText() + b.pathText());
		EXPECT_EQ(a.id, "5:" + std::to_string(index));
	}
	EXPECT_NE(Explore::makeCase(5, 0).motionText(), Explore::makeCase(6, 0).motionText());
	std::uint64_t seed = 0, index = 0;
	EXPECT_FALSE(Explore::parseCaseId("5:", seed, index));
	EXPECT_FALSE(Explore::parseCaseId("x:1", seed, index));
	EXPECT_TRUE(Explore::parseCaseId("17:42", seed, index));
	EXPECT_EQ(seed, 17u);
	EXPECT_EQ(index, 42u);
}
