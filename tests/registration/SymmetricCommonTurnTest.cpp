// Cubes about one centre that hold only a label image, moved alike by seeded turns and shifts,
// through the automatic method with the types that keep both the common part and the structures'
// own. Each cube's image registration keeps one of the 24 poses its content fits equally, the same
// for all, and names it; the innermost structure (a ball, or a sphere about the shared centre)
// leaves its own turn open. The cubes' parts then match the common part the first factoring makes
// and are dropped, yet the common part made again once the kinds are filtered must keep the pose
// they fixed, not fall back to the smallest turn the ball alone allows.
#include "RegistrationTestSupport.h"
#include "tests/support/RegistrationExplorer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace RegistrationTest;

TEST(SymmetricCommonTurn, CubesMovedAlikeKeepThePoseTheirImagesFix)
{
	std::mt19937 random(135);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int i = 0; i < 6; ++i)
	{
		Explore::Case c;
		c.id = "cubes-alike-" + std::to_string(i);
		c.build = Explore::namedShape(Explore::Shape::BoxCoarse, 0.7 + 0.8 * unit(random), 0.0);
		c.layout = i % 2 ? Explore::Layout::SharedCentre : Explore::Layout::Nested;
		c.motionKind = Explore::MotionKind::Alike;
		Explore::Motion motion;
		motion.axis = randomDirection(random);
		motion.degrees = 30.0 + 150.0 * unit(random);
		motion.shift = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 20.0 - Eigen::Vector3d::Constant(10.0);
		c.motions = {motion};
		c.method = 0;
		c.type = i % 3 == 2 ? 7 : 3;
		c.imageOnly = true;
		const Explore::Outcome outcome = Explore::run(c);
		EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	}
}
