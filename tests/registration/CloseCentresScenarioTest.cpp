// A body with a small bump or knob, a half-size copy and a ball about one centre, moved alike by
// seeded turns, shifts and scales, registered by their surfaces. The bump moves the mean of each
// body's vertices a few hundredths of a millimetre off the centre, so the registered centres stand
// on a line that short: its direction and length follow the registrations' noise, and a common
// part taken from them turned the collection by tenths of a degree and scaled it by tenths of a
// percent. The structures' own parts must give that turn and scale, under the type that keeps one
// transform for the whole collection and under those that keep the structures' own parts.
#include "RegistrationTestSupport.h"
#include "tests/support/RegistrationExplorer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace RegistrationTest;

TEST(CloseCentresScenario, BodiesAboutOneCentreMovedAlikeComeBack)
{
	std::mt19937 random(2027);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const int types[] = {1, 5};
	for (int i = 0; i < 2; ++i)
	{
		Explore::Case c;
		c.id = "close-centres-" + std::to_string(i);
		const double size = 0.8 + 0.5 * unit(random);
		const double detail = i % 2 ? 4.0 + 3.0 * unit(random) : 1.2 + 1.5 * unit(random);
		c.build = Explore::namedShape(i % 2 ? Explore::Shape::LongBone : Explore::Shape::Bumped, size, detail);
		c.layout = Explore::Layout::SharedCentre;
		c.motionKind = Explore::MotionKind::Alike;
		Explore::Motion motion;
		motion.axis = randomDirection(random);
		motion.degrees = 15.0 + 150.0 * unit(random);
		motion.shift = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 20.0 - Eigen::Vector3d::Constant(10.0);
		motion.scale = 0.8 + 0.4 * unit(random);
		c.motions = {motion};
		c.method = 2;
		c.type = types[i];
		const Explore::Outcome outcome = Explore::run(c);
		EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	}
}

// The same bodies each moved its own way, so that their centres stand apart in the moving copy:
// their registrations bring the centres back within a few hundredths of a millimetre of one spot,
// and the common part's turn must come from the structures' own parts there too.
TEST(CloseCentresScenario, BodiesAboutOneCentreMovedEachTheirOwnWayComeBack)
{
	std::mt19937 random(1013);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	Explore::Case c;
	c.id = "close-centres-each";
	const double size = 0.8 + 0.5 * unit(random);
	const double detail = 1.2 + 1.5 * unit(random);
	c.build = Explore::namedShape(Explore::Shape::Bumped, size, detail);
	c.layout = Explore::Layout::SharedCentre;
	c.motionKind = Explore::MotionKind::Each;
	for (int i = 0; i < 3; ++i)
	{
		Explore::Motion motion;
		motion.axis = randomDirection(random);
		motion.degrees = 10.0 + 80.0 * unit(random);
		motion.shift = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 20.0 - Eigen::Vector3d::Constant(10.0);
		c.motions.push_back(motion);
	}
	c.method = 2;
	c.type = 1;
	const Explore::Outcome outcome = Explore::run(c);
	EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
}
