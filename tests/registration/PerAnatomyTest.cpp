#include "registration/PerAnatomy.h"

#include "RegistrationTestSupport.h"
#include "registration/ASCRegistration.h"
#include "registration/PointsAndPlanes.h"
#include "tests/support/RecordingProgress.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace Talvenor;
using namespace RegistrationTest;
using ASCRegistrationMethods::PerAnatomy;

namespace {

bool listed(const std::vector<std::string>& ids, const AnatomicalStructure& structure)
{
	return std::find(ids.begin(), ids.end(), structure.identifier()) != ids.end();
}

// Translates a structure onto its counterpart by their keypoint "p"; fails for identifiers listed
// in `failing` or `unrelated` (which it also cannot register), answers a translation that is not
// finite for those in `overflowing`, and cancels the progress after `cancelAfter` calls when set.
class ShiftByKeypoint : public AnatomicalStructureRegistration
{
public:
	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const override
	{
		++calls;
		if (progressToCancel && calls == cancelAfter)
			progressToCancel->cancel();
		if (listed(failing, moving) || listed(unrelated, moving))
			return std::nullopt;
		ScaledIso3 t;
		t.translation = fixed.keypoints()["p"].value() - moving.keypoints()["p"].value();
		if (listed(overflowing, moving))
			t.translation.x() = std::numeric_limits<double>::infinity();
		return AnatomicalStructureDeformation(t);
	}
	bool canRegister(const AnatomicalStructure&, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const override { return !listed(unrelated, moving); }
	RegistrationType registrationType() const override { return LocalLinear; }
	bool namesItsFailures(const AnatomicalStructure&, AnatomicalStructure&) const override { return namesFailures; }

	std::vector<std::string> failing, unrelated, overflowing;
	bool namesFailures = false;
	mutable int calls = 0;
	int cancelAfter = 0;
	Progress* progressToCancel = nullptr;
};

Eigen::Vector3d at(const AnatomicalStructureCollection& c, int i)
{
	return c.anatomicalStructure(i)->keypoints()["p"].value();
}

}

TEST(PerAnatomy, NamesAndPersistsAsItsMethod)
{
	PerAnatomy<AnatomicalStructureRegistrations::PointsAndPlanes> step("PointsAndPlanes", "Points and Planes");
	EXPECT_EQ(step.identifier(), "PerAnatomyPointsAndPlanes");
	EXPECT_EQ(step.name(), "Per-Anatomy Points and Planes");
	Properties stored;
	stored.setParam<int>("mode", 0);
	step.configure(&stored);
	EXPECT_EQ(step.method.p_mode.value(), AnatomicalStructureRegistrations::PointsAndPlanes::OnlyTranslation);
	Properties written;
	step.configuration(&written);
	int mode = -1;
	EXPECT_TRUE(written.param("mode", mode));
	EXPECT_EQ(mode, 0);
	EXPECT_TRUE(static_cast<const Properties&>(written).subProperties().empty());
}

TEST(PerAnatomy, RegistersUniquePairsAndMovesTheRestByTheCommonPart)
{
	GenericASC fixed, moving;
	// A and B move by (5, 0, 0); C is unpaired, D does not contribute, E is frozen; F, G and H
	// stay unregistered, each for its own cause.
	for (const char* id : {"A", "B", "D", "E", "F", "G", "H"})
		addKeypoints(fixed, id, {{"p", Eigen::Vector3d(5, 0, 0)}});
	for (const char* id : {"A", "B", "C", "D", "E", "F", "G", "H"})
		addKeypoints(moving, id, {{"p", Eigen::Vector3d(0, 0, 0)}});
	moving.anatomicalStructureByIdentifier("D")->attributes().setParam<bool>("_contributesToRegistration", false);
	moving.anatomicalStructureByIdentifier("E")->attributes().setParam<bool>("_frozen", true);

	PerAnatomy<ShiftByKeypoint> step("Shift", "Shift by keypoint");
	step.method.failing = {"F"};
	step.method.overflowing = {"G"};
	step.method.unrelated = {"H"};
	Log::CaptureSink log;
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	for (const auto& [id, cause] : {std::pair{"F", "the method found no result"}, std::pair{"G", "its result is not finite or cannot be inverted"},
			 std::pair{"H", "the two structures hold nothing the method registers by"}})
		EXPECT_TRUE(log.contains(3, "", std::string("Registering ") + id + " with method Per-Anatomy Shift by keypoint failed: " + cause + ".")) << id;
	EXPECT_EQ(step.method.calls, 6);  // A, B, E, F, G, H
	for (const char* id : {"A", "B", "C", "D", "F", "G", "H"})
		EXPECT_TRUE(moving.anatomicalStructureByIdentifier(id)->keypoints()["p"].value().isApprox(Eigen::Vector3d(5, 0, 0))) << id;
	EXPECT_EQ(moving.anatomicalStructureByIdentifier("E")->keypoints()["p"].value(), Eigen::Vector3d(0, 0, 0));
}

// A method that names the structure and the cause of a missing result itself: the step records
// that failure at level 2 only, so that the user reads it once; what the method does not say (a
// pair it cannot register, a result that cannot be applied) the step still names at level 3.
TEST(PerAnatomy, AFailureTheMethodNamesIsNotNamedTwice)
{
	GenericASC fixed, moving;
	for (const char* id : {"A", "F", "G", "H"})
	{
		addKeypoints(fixed, id, {{"p", Eigen::Vector3d(5, 0, 0)}});
		addKeypoints(moving, id, {{"p", Eigen::Vector3d(0, 0, 0)}});
	}
	PerAnatomy<ShiftByKeypoint> step("Shift", "Shift");
	step.method.namesFailures = true;
	step.method.failing = {"F"};
	step.method.overflowing = {"G"};
	step.method.unrelated = {"H"};
	Log::CaptureSink log;
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	EXPECT_TRUE(log.contains(2, "", "Registering F with method Per-Anatomy Shift failed."));
	for (const auto& [id, cause] : {std::pair{"G", "its result is not finite or cannot be inverted"}, std::pair{"H", "the two structures hold nothing the method registers by"}})
		EXPECT_TRUE(log.contains(3, "", std::string("Registering ") + id + " with method Per-Anatomy Shift failed: " + cause + ".")) << id;
	EXPECT_EQ(log.count(Log::Warning), 2);
}

TEST(PerAnatomy, RepeatedIdentifiers)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "A", {{"p", Eigen::Vector3d(1, 0, 0)}});
	addKeypoints(fixed, "B", {{"p", Eigen::Vector3d(2, 0, 0)}});
	addKeypoints(fixed, "B", {{"p", Eigen::Vector3d(2, 0, 0)}});
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(0, 0, 0)}});
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(0, 0, 0)}});
	addKeypoints(moving, "B", {{"p", Eigen::Vector3d(0, 0, 0)}});
	addKeypoints(moving, "B", {{"p", Eigen::Vector3d(0, 0, 0)}});
	PerAnatomy<ShiftByKeypoint> step("Shift", "Shift");
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	// Both A are registered (unique pairs onto one fixed A); the B pairs are not unique.
	EXPECT_EQ(step.method.calls, 2);
	// A is repeated in the moving collection, so both move by the common part, which is A's shift.
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(at(moving, i).isApprox(Eigen::Vector3d(1, 0, 0))) << i;
}

TEST(PerAnatomy, NothingRegisteredOrCancelledLeavesTheCollection)
{
	GenericASC fixed, moving;
	PerAnatomy<ShiftByKeypoint> step("Shift", "Shift");
	EXPECT_FALSE(step.computeRegistration(fixed, moving));

	for (const char* id : {"A", "B", "C"})
	{
		addKeypoints(fixed, id, {{"p", Eigen::Vector3d(3, 0, 0)}});
		addKeypoints(moving, id, {{"p", Eigen::Vector3d(0, 0, 0)}});
	}
	step.method.failing = {"A", "B", "C"};
	EXPECT_FALSE(step.computeRegistration(fixed, moving));
	EXPECT_EQ(at(moving, 0), Eigen::Vector3d(0, 0, 0));

	Progress progress;
	step.method.failing.clear();
	step.method.calls = 0;
	step.method.cancelAfter = 2;
	step.method.progressToCancel = &progress;
	step.progress = &progress;
	EXPECT_FALSE(step.computeRegistration(fixed, moving));
	EXPECT_EQ(step.method.calls, 2);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(at(moving, i), Eigen::Vector3d(0, 0, 0));
}

// The bar of the structures ends full when the last pair ends, whether that pair was registered or
// skipped, and so does every bar of a run through the registration; a cancelled run stops short.
TEST(PerAnatomy, ItsProgressEndsFullWhenTheLastPairEnds)
{
	GenericASC fixed, moving;
	for (const char* id : {"A", "B", "C"})
	{
		addKeypoints(fixed, id, {{"p", Eigen::Vector3d(3, 0, 0)}});
		addKeypoints(moving, id, {{"p", Eigen::Vector3d(0, 0, 0)}});
	}
	for (const std::vector<std::string>& failing : {std::vector<std::string>{}, std::vector<std::string>{"C"}})
	{
		GenericASC copy;
		for (const char* id : {"A", "B", "C"})
			addKeypoints(copy, id, {{"p", Eigen::Vector3d(0, 0, 0)}});
		TestSupport::RecordingProgress progress;
		PerAnatomy<ShiftByKeypoint> step("Shift", "Shift");
		step.method.failing = failing;
		step.progress = &progress;
		Log::CaptureSink log;
		ASSERT_TRUE(step.computeRegistration(fixed, copy));
		const auto ended = progress.endedAs("Registering individual structures");
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0].steps, 3);
		EXPECT_EQ(ended[0].currentStep, 3) << failing.size() << " failing";
		int last = 0;
		for (const Progress::TaskInfo& report : progress.reports)
		{
			EXPECT_GE(report.currentStep, last) << "the bar never goes back";
			last = report.currentStep;
		}
	}

	TestSupport::RecordingProgress progress;
	ASCRegistration r(fixed, moving);
	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	steps.push_back(std::make_unique<PerAnatomy<ShiftByKeypoint>>("Shift", "Shift"));
	r.replaceRegistrationSequence(std::move(steps), false);
	r.setProgress(&progress);
	r.compute();
	ASSERT_EQ(r.status(), 0);
	EXPECT_EQ(progress.endedAs("Registering individual structures").size(), 1u);
	EXPECT_EQ(progress.endedAs("Running registrations...").size(), 1u);
	EXPECT_EQ(progress.endedShort(), std::vector<std::string>{});

	TestSupport::RecordingProgress cancelled;
	PerAnatomy<ShiftByKeypoint> step("Shift", "Shift");
	step.method.cancelAfter = 2;
	step.method.progressToCancel = &cancelled;
	step.progress = &cancelled;
	EXPECT_FALSE(step.computeRegistration(fixed, moving));
	const auto ended = cancelled.endedAs("Registering individual structures");
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_LT(ended[0].currentStep, ended[0].steps);
}

// A pair without a keypoint key in common is said with what the method needs and what each side
// holds; the planes are named where the mode turns by them.
TEST(PerAnatomy, APairWithoutCommonKeypointsSaysWhatTheMethodNeeds)
{
	using AnatomicalStructureRegistrations::PointsAndPlanes;
	GenericASC fixed, moving;
	addKeypoints(fixed, "L1", {{"tip", Eigen::Vector3d(1, 0, 0)}});
	addKeypoints(moving, "L1", {{"base", Eigen::Vector3d(0, 0, 0)}});
	moving.anatomicalStructureByIdentifier("L1")->planes()["top"] = Eigen::Vector4d(0, 0, 1, 0);
	const std::string start = "Registering L1 with method Per-Anatomy Points and Planes failed: the method needs keypoints under keys common to both structures";
	struct Case
	{
		PointsAndPlanes::Mode mode;
		std::string said;
	};
	for (const Case& c : {Case{PointsAndPlanes::RotationWithoutPlanes, start + "; the fixed structure holds the keypoints \"tip\", the moving one \"base\"."},
			 Case{PointsAndPlanes::RotationWithPlanes, start + " (and takes the rotation from the planes under common keys); the fixed structure holds the "
																  "keypoints \"tip\", the moving one \"base\"; the planes: fixed none, moving \"top\"."}})
	{
		PerAnatomy<PointsAndPlanes> step("PointsAndPlanes", "Points and Planes");
		step.method.p_mode = c.mode;
		Log::CaptureSink log;
		EXPECT_FALSE(step.computeRegistration(fixed, moving));
		EXPECT_TRUE(log.contains(3, "", c.said)) << c.said;
	}
}
