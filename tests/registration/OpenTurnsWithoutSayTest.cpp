// Long bones whose small bumps their coarse labels hide (rows of a few voxels, round about their
// long axis), three on a line, registered by Rigid Images with the types that keep the common part
// and no part of the structures' own. The centres leave the common part's turn about their line
// open, and the bones' own turns about their long axes, which their labels leave open, have no say
// there: the turn kept comes from what the labels fix, and each structure ends turned by the common
// part alone. The run must say which structures' turns it took as open, or their result is judged
// as if their bumps fixed them (a silent 0.02 mm off, or 46 mm where they were turned far). The
// cases are the explorer's own, drawn by its seeded generator.
#include "RegistrationTestSupport.h"
#include "tests/support/RegistrationExplorer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

TEST(OpenTurnsWithoutSay, CoarseBonesWithHiddenBumpsAreNamed)
{
	// One bone moved 13 degrees (type 1); each moved its own way by up to 162 degrees (type 1).
	for (const auto& [seed, index] : {std::pair<std::uint64_t, std::uint64_t>{67343, 653}, {80021, 607}})
	{
		const Explore::Outcome outcome = Explore::run(Explore::makeCase(seed, index));
		EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	}
}
