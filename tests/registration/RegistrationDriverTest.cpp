/*
 * Runs the registration driver on small collections: a test fills a fixed and a moving one,
 * installs a sequence of steps, calls compute and checks the status, the log, the moving input,
 * the deformation and the output handed out. Small step classes replace real methods where a test
 * needs a known effect, such as cancelling, bending the working copy or recording what a step
 * receives. Presets and insertions name their steps by identifier, so the fixture fills the shared
 * factory before its first test. Steps given as objects pass to the driver, and tests keep raw
 * pointers to look at them afterwards.
 */
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "plugin/RegistrationMethods.h"
#include "registration/AlignStructuresByTranslation.h"
#include "registration/ModifyBehavior.h"
#include "registration/PerAnatomy.h"
#include "registration/PointsAndPlanes.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

using namespace Talvenor;
using namespace RegistrationTest;

namespace {

// Stands in for the start-up steps this test does not exercise; each succeeds without moving.
class PassStep : public ASCRegistrationMethod
{
public:
	// The identifier is a constructor argument, so one class can be registered under several
	// names, and the sequence still reports the name it was asked for.
	explicit PassStep(std::string id)
		: m_id(std::move(id))
	{
	}
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection&) override { return true; }
	std::string identifier() const override { return m_id; }
	std::string m_id;
};

// Cancels the registration's progress, as a user would while it runs.
class CancelStep : public ASCRegistrationMethod
{
public:
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection& moving) override
	{
		// Moves the working copy first, so that a leak of it into the output would show.
		if (moving.numAnatomicalStructures() > 0)
			moving.anatomicalStructure(0)->keypoints()["p"] = Eigen::Vector3d(99, 99, 99);
		// The pointer is set only while a driver with a progress runs the step, so it can be null.
		if (progress)
			progress->cancel();
		// Reports success, so that the driver can learn of the cancellation from the progress
		// alone.
		return true;
	}
	std::string identifier() const override { return "Cancel"; }
};

// Carries every keypoint of the working copy 1e300 mm away: a result no collection can be moved by.
class TeleportStep : public ASCRegistrationMethod
{
public:
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection& moving) override
	{
		// 1e300 is still a finite double, but its square is far beyond the range of one, so a fit
		// that squares distances overflows. The step itself reports success: the failure has to be
		// found when its result is used.
		for (AnatomicalStructure* structure : moving.anatomicalStructures())
			for (auto& [key, entry] : structure->keypoints())
				entry = Eigen::Vector3d(entry.value() + Eigen::Vector3d(1e300, 0, 0));
		return true;
	}
	std::string identifier() const override { return "Teleport"; }
};

// Records what the driver hands each step.
class ProbeStep : public ASCRegistrationMethod
{
public:
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection&) override
	{
		// Kept in members because the driver clears progress again after the run. A test reads
		// them through a raw pointer, the driver being the owner of the step.
		sawRigid = rigid;
		sawProgress = progress;
		return true;
	}
	std::string identifier() const override { return "Probe"; }
	bool sawRigid = false;
	// Stays null if the step never runs, which the cancellation test uses as its proof.
	Progress* sawProgress = nullptr;
};

// Registers perfectly: every keypoint of the working copy goes where the fixed structure of its
// identifier has it.
class MatchStep : public ASCRegistrationMethod
{
public:
	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override
	{
		// Structures without a fixed partner stay where they are. For a structure with a partner,
		// the fixed side must have each key of the moving one, as the value is read without a
		// check.
		for (AnatomicalStructure* structure : moving.anatomicalStructures())
			if (const AnatomicalStructure* f = fixed.anatomicalStructureByIdentifier(structure->identifier()))
				for (auto& [key, entry] : structure->keypoints())
					entry = f->keypoints()[key].value();
		return true;
	}
	std::string identifier() const override { return "Match"; }
};

}

class RegistrationDriver : public ::testing::Test
{
protected:
	// Runs once, before the first test of the suite. What it registers stays in the factory for
	// the later tests.
	static void SetUpTestSuite()
	{
		auto& factory = ASCRegistrationMethod::factory();
		// All but "ICP" are names the presets put into a sequence. Without an entry a name would
		// yield a ReturnError step, and each run of such a preset would fail.
		for (const char* id : {"ICP", "PerAnatomyPointsAndPlanes", "PerAnatomyDeformableMesh", "PerAnatomyRigidImages", "PerAnatomyAutomatic"})
			factory.registerType<PassStep>(std::string(id));
		AnatomyPlugin::registerRegistrationMethods(factory);
	}

	// Five structures; the moving one is the fixed one shifted by -t.
	void makeShiftedPair(const Eigen::Vector3d& t)
	{
		// The square in y keeps the structures off a common line: S1 is at (10, 3, -2), S2 at (20,
		// 12, -4). As the moving side is p - t, the translation a registration has to find is +t.
		for (int i = 0; i < 5; ++i)
		{
			const Eigen::Vector3d p(10.0 * i, 3.0 * i * i, -2.0 * i);
			addKeypoints(fixed, "S" + std::to_string(i), {{"p", p}, {"q", p + Eigen::Vector3d(1, 2, 3)}});
			addKeypoints(moving, "S" + std::to_string(i), {{"p", p - t}, {"q", p - t + Eigen::Vector3d(1, 2, 3)}});
		}
	}

	// Lists the steps in the order they run. It dereferences each of them, which relies on the
	// driver replacing null steps when a sequence is installed.
	static std::vector<std::string> sequence(const ASCRegistration& r)
	{
		std::vector<std::string> ids;
		for (const auto& step : r.registrationSequence)
			ids.push_back(step->identifier());
		return ids;
	}

	static Eigen::Vector3d point(const AnatomicalStructureCollection& c, int i, const std::string& key = "p")
	{
		return c.anatomicalStructure(i)->keypoints()[key].value();
	}

	// A new fixture object is made for each test, so both start empty. They outlive the drivers,
	// which are locals of the test bodies and keep referring to them.
	GenericASC fixed, moving;
};

TEST_F(RegistrationDriver, PresetsInstallTheirSequences)
{
	// No method is set here: a new driver already has the sequence of the automatic preset and no
	// deformation.
	ASCRegistration r(fixed, moving);
	EXPECT_EQ(sequence(r), (std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyAutomatic"}));
	EXPECT_FALSE(r.deformation);

	// Indexed by the numeric value of the method, so the order of the rows must follow the
	// enumeration.
	const std::vector<std::vector<std::string>> expected = {
		{"AlignStructuresByTranslation", "PerAnatomyAutomatic"},
		{"AlignStructuresByTranslation", "PerAnatomyPointsAndPlanes"},
		{"AlignStructuresByTranslation", "PerAnatomyDeformableMesh"},
		{"AlignStructuresByTranslation", "PerAnatomyRigidImages"},
		{"AlignStructuresByTranslation", "PerAnatomyPointsAndPlanes"},
		{},
	};
	int signals = 0;
	r.signalRegistrationSequenceChanged.connect([&signals] { ++signals; });
	// Counts down because the driver starts with method 0. This way each of the six assignments
	// changes the value and gives one signal; counting up, the first would change nothing and the
	// total would be five.
	for (int method = 5; method >= 0; --method)
	{
		r.p_registrationMethod = static_cast<ASCRegistration::RegistrationMethod>(method);
		EXPECT_EQ(sequence(r), expected[static_cast<std::size_t>(method)]) << method;
	}
	EXPECT_EQ(signals, 6);
	r.p_registrationMethod = ASCRegistration::Automatic;  // unchanged: no signal, no new sequence
	EXPECT_EQ(signals, 6);

	// Index 2 is the length of the sequence, so this appends.
	r.insertIntoRegistrationSequence(2, "ModifyBehavior", true);
	// Unlike the other methods, this one installs nothing: it keeps the steps as they are, the one
	// added by hand included.
	r.p_registrationMethod = ASCRegistration::Sequence;
	EXPECT_EQ(sequence(r), (std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyAutomatic", "ModifyBehavior"}));
}

TEST_F(RegistrationDriver, ParametersPersistWithTypesAndAttributes)
{
	ASCRegistration r(fixed, moving);
	Properties stored;
	r.configuration(&stored);
	std::vector<std::string> names;
	for (const ParameterBase* parameter : r.parameters())
		names.push_back(parameter->name());
	// The order is checked along with the names, so a new parameter has to be entered here at its
	// place.
	EXPECT_EQ(names, (std::vector<std::string>{"registrationType", "registrationMethod", "registrationMode", "createMissingObjects", "createMissingAnatomicalStructures", "identifiers", "globalUnitScaling", "rigid",
						  "deformationFieldResolution"}));
	for (const char* name : {"registrationType", "registrationMethod", "registrationMode"})
		EXPECT_EQ(r.parameter(name)->type(), 8) << name;
	EXPECT_EQ(r.p_registrationMode.attribute("values"), "MoveMoving, CreateCopy, RawResult");
	EXPECT_EQ(r.p_identifiers.attribute("hidden"), "true");
	EXPECT_EQ(r.p_deformationFieldResolution.attribute("hidden"), "true");
	EXPECT_EQ(r.p_registrationType.value(), 7);
	EXPECT_EQ(r.p_registrationMode.value(), ASCRegistration::CreateCopy);
	// Read as a plain int, the form in which an enumeration is stored.
	int type = 0;
	EXPECT_TRUE(stored.param("registrationType", type));
	EXPECT_EQ(type, 7);

	SharedImageSet images;
	// With an image set the attribute is absent altogether, not merely set to another value.
	ASCRegistration withImages(fixed, moving, nullptr, &images);
	EXPECT_FALSE(withImages.p_deformationFieldResolution.attribute("hidden"));
}

TEST_F(RegistrationDriver, IdentifiersPutOneBehaviourStepFirst)
{
	ASCRegistration r(fixed, moving);
	Log::CaptureSink log;
	// Setting the parameter changes the sequence at once, without waiting for compute, and logs
	// the advice against using it.
	r.p_identifiers = std::optional<std::vector<std::string>>(std::vector<std::string>{"S1"});
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", "Using the p_identifiers member of the ASCRegistration class is deprecated. Use a ModifyBehavior registration operation directly."));
	ASSERT_EQ(sequence(r).size(), 3u);
	// This raw pointer is used again after the second assignment. That works only because the
	// driver changes the settings of this step and does not put a new one in its place.
	auto* behaviour = dynamic_cast<ASCRegistrationMethods::ModifyBehavior*>(r.registrationSequence[0].get());
	ASSERT_NE(behaviour, nullptr);
	// The default is off and the listed names are the exceptions, so only S1 contributes.
	EXPECT_FALSE(behaviour->p_contribute->p_default.value());
	EXPECT_EQ(behaviour->p_contribute->p_selected.value(), std::vector<std::string>{"S1"});

	r.p_identifiers = std::optional<std::vector<std::string>>(std::vector<std::string>{"S2", "S3"});
	EXPECT_EQ(sequence(r).size(), 3u);  // the same step is reused
	EXPECT_EQ(behaviour->p_contribute->p_selected.value(), (std::vector<std::string>{"S2", "S3"}));

	// A preset replaces the steps behind the behaviour step, while that one stays first as long as
	// identifiers is set.
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	EXPECT_EQ(sequence(r), (std::vector<std::string>{"ModifyBehavior", "AlignStructuresByTranslation", "PerAnatomyPointsAndPlanes"}));
}

// A name in "identifiers" that no structure carries leaves out what the user meant to register:
// the run names it, with what the registration then takes.
TEST_F(RegistrationDriver, IdentifiersThatMatchNoStructureAreNamed)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	struct Case
	{
		std::vector<std::string> names;
		std::string message;
		int status;
	};
	const std::string unmatched = "identifiers lists names that no structure of the moving collection carries: ";
	// An unmatched name alone does not fail the run; a run that is left without a structure does.
	// In the fourth case "L9" is listed twice but named once, and S1 and S3 are still registered,
	// so the status is 0. An empty list has its own message, there being no name to report.
	const Case cases[] = {
		{{"L9"}, unmatched + "\"L9\"; the registration takes no structure.", 1},
		{{""}, unmatched + "\"\"; the registration takes no structure.", 1},
		{{}, "identifiers lists no name: the registration takes no structure.", 1},
		{{"S1", "L9", "S3", "L9"}, unmatched + "\"L9\"; the registration takes only \"S1\", \"S3\".", 0},
		{{"S1", "S2"}, "", 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		ASCRegistration r(fixed, moving);
		r.p_registrationMethod = ASCRegistration::PointsPlanes;
		r.p_identifiers = std::optional<std::vector<std::string>>(c.names);
		Log::CaptureSink log;
		r.compute();
		EXPECT_EQ(r.status(), c.status);
		// Only messages that begin with "identifiers lists" count, as the run may log other
		// things. The total below then proves that the warning comes once, or not at all when no
		// message is expected.
		int named = 0;
		for (const Log::Entry& entry : log.entries())
			if (entry.message.rfind("identifiers lists", 0) == 0)
			{
				++named;
				EXPECT_EQ(entry.level, Log::Warning);
				EXPECT_EQ(entry.category, "AnatomyPlugin.ASCRegistration");
				EXPECT_EQ(entry.message, c.message);
			}
		EXPECT_EQ(named, c.message.empty() ? 0 : 1);
	}
}

// Follows one driver through a chain of changes, so each check depends on the sequence the steps
// before it left behind.
TEST_F(RegistrationDriver, SequenceOperationsCheckIndexesAndNullSteps)
{
	ASCRegistration r(fixed, moving);
	int signals = 0;
	r.signalRegistrationSequenceChanged.connect([&signals] { ++signals; });
	// An index may equal the length, which appends: 2 fits the two preset steps. With three steps
	// in place, 4 is past the end and -1 before the start; both are refused without a signal,
	// although signals are asked for.
	EXPECT_TRUE(r.insertIntoRegistrationSequence(2, "ModifyBehavior", true));
	EXPECT_FALSE(r.insertIntoRegistrationSequence(4, "ModifyBehavior", true));
	EXPECT_FALSE(r.insertIntoRegistrationSequence(-1, "ModifyBehavior", true));
	EXPECT_EQ(sequence(r).size(), 3u);
	EXPECT_EQ(signals, 1);

	// An unknown name returns false and yet puts in a ReturnError step, so a later run fails
	// instead of silently leaving the step out. The last argument is false, hence no signal.
	EXPECT_FALSE(r.insertIntoRegistrationSequence(0, "NoSuchStep", false));
	EXPECT_EQ(r.registrationSequence[0]->identifier(), "ReturnError");
	EXPECT_EQ(signals, 1);

	Log::CaptureSink log;
	r.removeFromRegistrationSequence(7, true);
	EXPECT_EQ(log.count(4), 1);
	// Takes out the ReturnError step, which brings back the three steps from before.
	r.removeFromRegistrationSequence(0, true);
	EXPECT_EQ(sequence(r), (std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyAutomatic", "ModifyBehavior"}));

	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	// A null step is accepted into the list and becomes a ReturnError step at the same index, so
	// the positions of the others do not shift.
	steps.push_back(nullptr);
	steps.push_back(std::make_unique<ASCRegistrationMethods::ModifyBehavior>());
	r.replaceRegistrationSequence(std::move(steps), false);
	EXPECT_EQ(sequence(r), (std::vector<std::string>{"ReturnError", "ModifyBehavior"}));

	// Gives the run a pair it could register, so that the failure below is due to the step and not
	// to empty collections.
	addKeypoints(fixed, "A", {{"p", Eigen::Vector3d(1, 0, 0)}});
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(0, 0, 0)}});
	log.clear();
	r.compute();
	EXPECT_EQ(r.status(), 1);
	// Two messages are expected: the step tells why it fails, under an empty category, and the
	// driver then names the step by its display name, not by its identifier.
	EXPECT_TRUE(log.contains(4, "", "Error: nullptr passed as registration method"));
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", "Registration method Return an error failed, aborting."));
	EXPECT_TRUE(r.takeOutput().empty());
	EXPECT_FALSE(r.deformation);

	// One set of properties is offered to the sequence as a whole. The step at index 0 has no use
	// for it, and the ModifyBehavior step behind it must still receive its "frozen" group.
	Properties config;
	config.subProperties("frozen", true)->setParam<bool>("default", true);
	r.configureRegistrationMethodProperties(config);
	EXPECT_TRUE(static_cast<ASCRegistrationMethods::ModifyBehavior&>(*r.registrationSequence[1]).p_frozen->p_default.value());
	r.replaceRegistrationSequence(std::vector<std::string>{}, false);
	r.configureRegistrationMethodProperties(config);  // nothing to configure
}

TEST_F(RegistrationDriver, CreateCompatibleTakesCollectionsAndUpToTwoImageSets)
{
	GenericASC third;
	SharedImageSet a, b, c;
	Mesh mesh;
	struct Case
	{
		DataList data;
		bool accepted;
	};
	// Two collections are the minimum and a third does no harm. Up to two image sets may stand
	// anywhere in the list, while a third image set or data of another type, here a mesh, refuses
	// the whole list.
	const std::vector<Case> cases = {
		{DataList{&fixed}, false},
		{DataList{&fixed, &moving}, true},
		{DataList{&fixed, &moving, &third}, true},
		{DataList{&fixed, &moving, &a, &b}, true},
		{DataList{&a, &fixed, &b, &moving}, true},
		{DataList{&fixed, &moving, &a, &b, &c}, false},
		{DataList{&fixed, &moving, &mesh}, false},
		{DataList{}, false},
	};
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		// With a null pointer the call only answers whether the data fits; with an address it also
		// creates the algorithm. Both must give the same answer.
		EXPECT_EQ(ASCRegistration::createCompatible(cases[i].data, nullptr), cases[i].accepted) << i;
		Algorithm* out = nullptr;
		EXPECT_EQ(ASCRegistration::createCompatible(cases[i].data, &out), cases[i].accepted) << i;
		// The caller owns what was created. Taking it over before the checks avoids a leak; after
		// a refusal the pointer is still null.
		std::unique_ptr<Algorithm> owned(out);
		EXPECT_EQ(out != nullptr, cases[i].accepted) << i;
	}
	Algorithm* out = nullptr;
	// Roles follow the order within each type: the first collection is the fixed one and the
	// second the moving one, and likewise the first image set belongs to the fixed side and the
	// second to the moving side, whatever stands between them.
	ASSERT_TRUE(ASCRegistration::createCompatible(DataList{&a, &fixed, &b, &moving, &third}, &out));
	std::unique_ptr<Algorithm> owned(out);
	auto* r = dynamic_cast<ASCRegistration*>(out);
	EXPECT_EQ(r->fixedASC(), &fixed);
	EXPECT_EQ(r->movingASC(), &moving);
	EXPECT_EQ(r->fixedData()[0], &a);
	EXPECT_EQ(r->movingData()[0], &b);
	ASCRegistration plain(fixed, moving);
	EXPECT_TRUE(plain.fixedData().empty());
	EXPECT_TRUE(plain.movingData().empty());
}

TEST_F(RegistrationDriver, ModesDecideWhatMoves)
{
	const Eigen::Vector3d t(12.5, -7, 3.25);
	makeShiftedPair(t);
	const Eigen::Vector3d before = point(moving, 2);
	struct Case
	{
		ASCRegistration::RegistrationMode mode;
		bool movingMoves, output, deformation;
	};
	// MoveMoving changes the input, CreateCopy and RawResult hand out a collection, and
	// DeformationOnly leaves just the transform. RawResult is the one mode that gives no
	// deformation.
	for (const Case& c : std::vector<Case>{{ASCRegistration::MoveMoving, true, false, true},
			 {ASCRegistration::CreateCopy, false, true, true},
			 {ASCRegistration::RawResult, false, true, false},
			 {ASCRegistration::DeformationOnly, false, false, true}})
	{
		// Built anew for each mode, since MoveMoving changes its input and would hand the next
		// mode a collection that is already aligned.
		GenericASC movingCopy;
		for (int i = 0; i < moving.numAnatomicalStructures(); ++i)
			addKeypoints(movingCopy, moving.anatomicalStructure(i)->identifier(), {{"p", point(moving, i)}, {"q", point(moving, i, "q")}});
		ASCRegistration r(fixed, movingCopy);
		// Empties the sequence, so the insertion at index 0 leaves the translation as the only
		// step.
		r.p_registrationMethod = ASCRegistration::NoMethod;
		r.insertIntoRegistrationSequence(0, "AlignStructuresByTranslation", false);
		r.p_registrationMode = c.mode;
		r.compute();
		EXPECT_EQ(r.status(), 0) << c.mode;
		// One comparison serves both outcomes: S2 starts at (7.5, 19, -7.25) and has to be at (20,
		// 12, -4) exactly when the mode moves the input.
		EXPECT_EQ(point(movingCopy, 2).isApprox(before + t, 1e-12), c.movingMoves) << c.mode;
		EXPECT_EQ(r.deformation.has_value(), c.deformation) << c.mode;
		if (c.deformation)
		{
			EXPECT_TRUE(r.deformation->linearPart.translation.isApprox(t, 1e-12)) << c.mode;
		}
		OwningDataList out = r.takeOutput();
		EXPECT_EQ(out.size(), c.output ? 1 : 0) << c.mode;
		if (c.output)
		{
			auto collection = out.extractFirst<AnatomicalStructureCollection>();
			ASSERT_TRUE(collection);
			EXPECT_TRUE(point(*collection, 2).isApprox(before + t, 1e-12)) << c.mode;
			// Handing out the output passes on ownership, but the driver goes on knowing the
			// collection for as long as it exists.
			EXPECT_EQ(r.lastResult(), collection.get());
		}
		EXPECT_TRUE(r.takeOutput().empty()) << "handed out once";
	}
}

// A collection moved as a whole and made 1.5 times its size. Every type that keeps the global
// linear kind and parts of the structures' own brings it back at its size, whether the scale is
// kept in the collection's part or moved into the structures'. The global kind alone keeps one
// transform for the whole collection: moving the scale into the structures drops it, which the
// run says with the figure; without that the scale comes back too.
TEST_F(RegistrationDriver, TheCollectionsScaleComesBackWhereAPartCanCarryIt)
{
	const Eigen::Vector3d centre(4, -2, 7);
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
	Eigen::Vector3d fixedCentroid = Eigen::Vector3d::Zero();
	for (int i = 0; i < 4; ++i)
	{
		const Eigen::Vector3d p(10.0 * i, 3.0 * i * i, -2.0 * i);
		const Eigen::Vector3d q = p + Eigen::Vector3d(1, 2, 3 + i);
		// Turns and enlarges about the centre, then shifts. Bringing the collection back therefore
		// needs a scale of 1/1.5, the 0.6667 in the warning below.
		auto moved = [&](const Eigen::Vector3d& x) { return Eigen::Vector3d(centre + 1.5 * turn * (x - centre) + Eigen::Vector3d(3, -1, 2)); };
		addKeypoints(fixed, "S" + std::to_string(i), {{"p", p}, {"q", q}});
		addKeypoints(moving, "S" + std::to_string(i), {{"p", moved(p)}, {"q", moved(q)}});
		// Four structures with two keypoints each make eight points of equal weight.
		fixedCentroid += (p + q) / 8.0;
	}
	const std::string dropped = "The registration type keeps one transform for the whole collection and no part of the structures' own: globalUnitScaling drops its scale of "
								"0.6667; globalUnitScaling=false keeps it.";
	// The odd types are those that contain the global linear kind.
	for (int type : {1, 3, 5, 7})
		for (bool unitScaling : {true, false})
		{
			SCOPED_TRACE("type " + std::to_string(type) + (unitScaling ? " with" : " without") + " unit scaling");
			ASCRegistration r(fixed, moving);
			std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
			// This step puts the working copy exactly on the fixed keypoints, so a remaining
			// difference comes from the way the driver turns that result into a deformation.
			steps.push_back(std::make_unique<MatchStep>());
			r.replaceRegistrationSequence(std::move(steps), false);
			r.p_registrationMode = ASCRegistration::CreateCopy;
			r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(type);
			r.p_globalUnitScaling = unitScaling;
			Log::CaptureSink log;
			r.compute();
			ASSERT_EQ(r.status(), 0);
			auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
			ASSERT_TRUE(out);
			// Only here is there no part left to hold the scale: type 1 has no transforms for
			// single structures, and unit scaling takes it out of the common one.
			const bool scaleDropped = type == 1 && unitScaling;
			EXPECT_EQ(log.contains(Log::Warning, "AnatomyPlugin.ASCRegistration", dropped), scaleDropped);
			if (type == 1)
			{
				EXPECT_TRUE(r.deformation->structureDeformations.empty());
			}
			// Without its scale the common part still takes the sample points' centroid where it
			// belongs and turns nothing: the fixed keypoints come back 1.5 times as far from it.
			for (int i = 0; i < 4; ++i)
				for (const char* key : {"p", "q"})
				{
					const Eigen::Vector3d expected = scaleDropped ? Eigen::Vector3d(fixedCentroid + 1.5 * (point(fixed, i, key) - fixedCentroid)) : point(fixed, i, key);
					EXPECT_LT((point(*out, i, key) - expected).norm(), 1e-6) << "S" << i << key;
				}
		}
}

// S3 lies 100 mm off in x. A plain mean over the five structures would be pulled by 20 mm; a
// tolerance of 1e-9 is met only if the outlier has no weight at all.
TEST_F(RegistrationDriver, OutlierStructureDoesNotPullTheTranslation)
{
	const Eigen::Vector3d t(12.5, -7, 3.25);
	makeShiftedPair(t);
	// Both keypoints get the same offset, so the structure keeps its shape and is merely in the
	// wrong place.
	moving.anatomicalStructure(3)->keypoints()["p"] = point(moving, 3) + Eigen::Vector3d(100, 0, 0);
	moving.anatomicalStructure(3)->keypoints()["q"] = point(moving, 3, "q") + Eigen::Vector3d(100, 0, 0);
	ASCRegistration r(fixed, moving);
	r.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	r.p_registrationMode = ASCRegistration::RawResult;
	r.compute();
	ASSERT_EQ(r.status(), 0);
	auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(out);
	// S3 is left out because the common translation cannot bring it home; it stays 100 mm away.
	for (int i : {0, 1, 2, 4})
		for (const char* key : {"p", "q"})
			EXPECT_LT((point(*out, i, key) - point(fixed, i, key)).norm(), 1e-9) << i << key;
}

TEST_F(RegistrationDriver, FiltersDropWhatTheFixedSideLacks)
{
	// Three kinds of mismatch: "A" has a keypoint the fixed side lacks, "Unpaired" has no fixed
	// structure at all, and "Empty" has a fixed one without objects, which counts as missing too.
	addKeypoints(fixed, "A", {{"p", Eigen::Vector3d(1, 0, 0)}});
	addStructure(fixed, "Empty");
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(0, 0, 0)}, {"extra", Eigen::Vector3d(5, 5, 5)}});
	addKeypoints(moving, "Unpaired", {{"p", Eigen::Vector3d(0, 0, 0)}});
	addKeypoints(moving, "Empty", {{"p", Eigen::Vector3d(0, 0, 0)}});
	struct Case
	{
		bool objects, structures;
		int count;
		bool extra;
	};
	// With structures off only "A" remains, and objects decides whether its "extra" keypoint
	// stays. With both on, all three structures come through.
	for (const Case& c : std::vector<Case>{{true, false, 1, true}, {false, false, 1, false}, {true, true, 3, true}})
	{
		ASCRegistration r(fixed, moving);
		// No step runs, so what is missing from the result was taken out by the filters.
		r.p_registrationMethod = ASCRegistration::NoMethod;
		r.p_registrationMode = ASCRegistration::RawResult;
		r.p_createMissingObjects = c.objects;
		r.p_createMissingAnatomicalStructures = c.structures;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out);
		EXPECT_EQ(out->numAnatomicalStructures(), c.count);
		EXPECT_EQ(out->anatomicalStructureByIdentifier("A")->keypoints().has("extra"), c.extra);
	}
	// The filters work on a copy, so the input still has its three structures.
	EXPECT_EQ(moving.numAnatomicalStructures(), 3);
}

TEST_F(RegistrationDriver, CancellationAndFailureLeaveEverythingAsItWas)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	const Eigen::Vector3d before = point(moving, 0);
	// The rules are the same whether the mode would have moved the input, made a copy or handed
	// out the working copy.
	for (auto mode : {ASCRegistration::MoveMoving, ASCRegistration::CreateCopy, ASCRegistration::RawResult})
	{
		ASCRegistration r(fixed, moving);
		Progress progress;
		r.setProgress(&progress);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		// The first step cancels and still reports success. The driver has to look at the progress
		// before it goes on, or the translation and the probe would run.
		steps.push_back(std::make_unique<CancelStep>());
		steps.push_back(std::make_unique<ASCRegistrationMethods::AlignStructuresByTranslation>());
		auto probe = std::make_unique<ProbeStep>();
		// Taken before the pointer is moved into the list, where the driver becomes the owner.
		ProbeStep* probed = probe.get();
		steps.push_back(std::move(probe));
		r.replaceRegistrationSequence(std::move(steps), false);
		r.p_registrationMode = mode;
		r.compute();
		EXPECT_EQ(r.status(), 1);
		// Compared without a tolerance: the input must not be moved and moved back, but left
		// alone. The cancelling step has put this very keypoint of the working copy at (99, 99,
		// 99).
		EXPECT_EQ(point(moving, 0), before);
		EXPECT_FALSE(r.deformation);
		EXPECT_TRUE(r.takeOutput().empty());
		EXPECT_EQ(r.lastResult(), nullptr);
		EXPECT_EQ(probed->sawProgress, nullptr) << "never ran";
		// Covers the step that ran as well as those that did not: none may keep a pointer to a
		// progress that ends with this block.
		for (const auto& step : r.registrationSequence)
			EXPECT_EQ(step->progress, nullptr);
	}
}

// The step succeeds and only applying its result fails, which is late in the run. Even then the
// input, the deformation and the output must look as if the run had not happened.
TEST_F(RegistrationDriver, AResultThatCannotBeAppliedFailsTheRun)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	const Eigen::Vector3d before = point(moving, 0);
	const std::pair<ASCRegistration::RegistrationMode, std::string> modes[] = {
		{ASCRegistration::MoveMoving, "The moving collection could not be moved by the registration result"},
		{ASCRegistration::CreateCopy, "The registered copy could not be made from the registration result"},
	};
	for (const auto& [mode, message] : modes)
	{
		SCOPED_TRACE(message);
		ASCRegistration r(fixed, moving);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		steps.push_back(std::make_unique<TeleportStep>());
		r.replaceRegistrationSequence(std::move(steps), false);
		r.p_registrationMode = mode;
		Log::CaptureSink log;
		r.compute();
		EXPECT_EQ(r.status(), 1);
		// The failure is logged twice, first by the deformation with the cause and then by the
		// driver with what it was about to do in this mode.
		EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCDeformation", "Cannot apply a collection deformation whose transform is not finite or has no inverse"));
		EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", message));
		EXPECT_EQ(point(moving, 0), before);
		EXPECT_FALSE(r.deformation);
		EXPECT_TRUE(r.takeOutput().empty());
	}
}

// A run cancelled before its first step fails as a failed run does: at level 4, with nothing moved
// and nothing handed out.
TEST_F(RegistrationDriver, ACancelledRunFailsAndHandsOutNothing)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	const Eigen::Vector3d before = point(moving, 0);
	ASCRegistration r(fixed, moving);
	Progress progress;
	// Cancelled before the driver even gets it, so the run has to check before the first step and
	// not only between steps.
	progress.cancel();
	r.setProgress(&progress);
	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	// Would spoil the working copy if it ran.
	steps.push_back(std::make_unique<TeleportStep>());
	r.replaceRegistrationSequence(std::move(steps), false);
	Log::CaptureSink log;
	r.compute();
	EXPECT_NE(r.status(), 0);
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", "Registration cancelled"));
	EXPECT_EQ(point(moving, 0), before);
	EXPECT_TRUE(r.takeOutput().empty());
}

TEST_F(RegistrationDriver, StepsGetRigidAndProgressOnlyWhileTheyRun)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	ASCRegistration r(fixed, moving);
	Progress progress;
	r.setProgress(&progress);
	// The probe starts with rigid off and no progress, so both values seen below must have been
	// handed over by the driver for this run.
	auto probe = std::make_unique<ProbeStep>();
	ProbeStep* probed = probe.get();
	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	steps.push_back(std::move(probe));
	r.replaceRegistrationSequence(std::move(steps), false);
	r.p_rigid = true;
	r.compute();
	EXPECT_EQ(r.status(), 0);
	EXPECT_TRUE(probed->sawRigid);
	EXPECT_EQ(probed->sawProgress, &progress);
	// Cleared after the run: the step stays in the sequence and may outlive the progress.
	EXPECT_EQ(probed->progress, nullptr);
}

// Values outside an enumeration can get in through stored settings, which hold plain ints. The run
// has to refuse them before it touches the moving collection.
TEST_F(RegistrationDriver, UnknownEnumerationsAndBadNumbersAreRefused)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	const Eigen::Vector3d before = point(moving, 0);
	SharedImageSet images;
	struct Case
	{
		const char* name;
		int value;
		double resolution;
	};
	// The first three rows have a bad enumeration and a valid resolution of 4.0, the last two the
	// reverse. NaN has a row of its own because it compares false with everything, so a test for
	// "not greater than zero" and one for "less than or equal to zero" treat it differently.
	for (const Case& c : std::vector<Case>{{"registrationMode", 4, 4.0}, {"registrationMode", -1, 4.0}, {"registrationType", 8, 4.0}, {"registrationType", 1, 0.0}, {"registrationType", 1, std::nan("")}})
	{
		ASCRegistration r(fixed, moving, nullptr, &images);
		Properties stored;
		stored.setParam<int>(c.name, c.value);
		r.configure(&stored);
		r.p_deformationFieldResolution = c.resolution;
		// With this mode a run that wrongly went ahead would move the input and be noticed below.
		// The assignment also overwrites a bad mode read from the settings, so in those rows they
		// are read once more.
		r.p_registrationMode = ASCRegistration::MoveMoving;
		if (std::string(c.name) == "registrationMode")
			r.configure(&stored);
		Log::CaptureSink log;
		// Goes through refine, which has to make the same checks as compute.
		r.refine();
		EXPECT_EQ(r.status(), 1) << c.name << c.value;
		// One message and no more: the run stops at the first refusal.
		EXPECT_EQ(log.count(4), 1) << c.name << c.value;
		EXPECT_EQ(point(moving, 0), before);
	}
}

TEST_F(RegistrationDriver, DeletedInputsAndOutputsAreLetGo)
{
	makeShiftedPair(Eigen::Vector3d(1, 2, 3));
	// On the heap, so that the collection can be deleted while the driver still refers to it.
	auto doomed = std::make_unique<GenericASC>();
	addKeypoints(*doomed, "S0", {{"p", Eigen::Vector3d(0, 0, 0)}});
	ASCRegistration r(fixed, *doomed);
	r.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	r.compute();
	ASSERT_EQ(r.status(), 0);
	auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(out);
	EXPECT_EQ(r.lastResult(), out.get());
	// The output belongs to the test by now. Deleting it must reach the driver, or lastResult
	// would return a dangling pointer.
	out.reset();
	EXPECT_EQ(r.lastResult(), nullptr);
	r.interpolate(0.5, true);  // no output left to write into

	// The moving collection goes next. The accessor turns null, and compute reports the loss with
	// status 1 instead of reading freed memory.
	doomed.reset();
	EXPECT_EQ(r.movingASC(), nullptr);
	Log::CaptureSink log;
	r.compute();
	EXPECT_EQ(r.status(), 1);
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", "The fixed or the moving collection no longer exists"));
	// Has no moving collection to work on and must simply return.
	r.perturb(0.5, true);
}

namespace {

// Moves the working copy by a shift and bends its mesh, point cloud and keypoint.
class BendStep : public ASCRegistrationMethod
{
public:
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection& moving) override
	{
		// The terms in sin(y) and x squared cannot be reproduced by a linear transform, so
		// something is left for the deformable part. For example (5, 0, 0) goes to (15, 0.5, 0):
		// 10 of shift in x, and 0.2 * 25 / 10 of bend in y.
		const auto bend = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(p.x() + 10.0 + 0.3 * std::sin(p.y()), p.y() + 0.2 * p.x() * p.x() / 10.0, p.z()); };
		for (AnatomicalStructure* s : moving.anatomicalStructures())
		{
			for (auto& [key, entry] : s->meshes())
			{
				Mesh& mesh = *entry.value();
				for (int i = 0; i < mesh.numberOfVertices(); ++i)
					mesh.setVertex(i, bend(mesh.vertex(i)));
			}
			for (auto& [key, entry] : s->pointClouds())
			{
				PointCloud& cloud = *entry.value();
				for (int i = 0; i < cloud.size(); ++i)
					cloud.setPoint(i, bend(cloud.point(i)));
			}
			for (auto& [key, entry] : s->keypoints())
				entry = bend(entry.value());
		}
		return true;
	}
	std::string identifier() const override { return "Bend"; }
};

}

TEST_F(RegistrationDriver, RegistrationTypeKeepsOnlyTheAllowedKinds)
{
	// Two structures with the same content, so that a common part and parts of their own can be
	// told apart.
	for (const char* id : {"A", "B"})
	{
		AnatomicalStructure& f = addKeypoints(fixed, id, {{"k", Eigen::Vector3d(1, 2, 3)}});
		AnatomicalStructure& m = addKeypoints(moving, id, {{"k", Eigen::Vector3d(1, 2, 3)}, {"j", Eigen::Vector3d(-2, 1, 0)}});
		f.keypoints()["j"] = Eigen::Vector3d(0, 0, 0);
		std::vector<Eigen::Vector3d> points;
		// Twelve points winding upwards, not in one plane, so that a linear fit is determined in
		// all directions.
		for (int i = 0; i < 12; ++i)
			points.emplace_back(std::cos(i) * 5.0, std::sin(i * 1.3) * 4.0, i * 0.5);
		auto mesh = std::make_unique<Mesh>();
		for (const auto& p : points)
			mesh->addVertex(p);
		m.meshes()["m"] = std::move(mesh);
		// Copied from the entry of the moving structure, because the local pointer is empty after
		// the move above.
		f.meshes()["m"] = std::make_unique<Mesh>(*m.meshes()["m"].value());
		m.pointClouds()["c"] = std::make_unique<PointCloud>(points);
		f.pointClouds()["c"] = std::make_unique<PointCloud>(points);
	}
	struct Case
	{
		int type;
		bool globalShift, entries, meshDisplacements, keypointDisplacements;
	};
	// The type is a sum of kinds: 1 for the global linear part, 2 for linear parts of single
	// structures, 4 for deformable parts. So 3 gives entries without displacements of meshes or
	// keypoints, while 5 and 7 include them, and 0 leaves nothing.
	for (const Case& c : std::vector<Case>{{0, false, false, false, false}, {1, true, false, false, false}, {7, true, true, true, true}, {5, true, true, true, true}, {3, true, true, false, false}})
	{
		ASCRegistration r(fixed, moving);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		steps.push_back(std::make_unique<BendStep>());
		r.replaceRegistrationSequence(std::move(steps), false);
		r.p_registrationMode = ASCRegistration::DeformationOnly;
		r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(c.type);
		r.compute();
		ASSERT_EQ(r.status(), 0);
		ASSERT_TRUE(r.deformation);
		const ASCDeformation& d = *r.deformation;
		// The bend shifts by about 10 mm in x, so a common part that was kept is well above the
		// limit of 1, and one that was dropped is zero.
		EXPECT_EQ(d.linearPart.translation.norm() > 1.0, c.globalShift) << c.type;
		// Without the local and deformable kinds the result is one transform for the whole
		// collection.
		EXPECT_EQ(!d.structureDeformations.empty(), c.entries) << c.type;
		for (const auto& [id, s] : d.structureDeformations)
		{
			// A mesh entry left without displacements may be cleaned away as the identity.
			const bool meshDisplaced = s.meshDeformations.count("m") && s.meshDeformations.at("m").displacements.has_value();
			EXPECT_EQ(meshDisplaced, c.meshDisplacements) << c.type;
			EXPECT_EQ(!s.keypointDeformations.empty(), c.keypointDisplacements) << c.type;
			// Point clouds pass the kind filter as they are.
			ASSERT_TRUE(s.pointCloudDeformations.count("c")) << c.type;
			EXPECT_TRUE(s.pointCloudDeformations.at("c").displacements.has_value()) << c.type;
		}
		// This mode hands out no collection, whatever kinds are kept.
		EXPECT_EQ(r.takeOutput().size(), 0);
	}
}

// Three vertebrae of keypoints, turned and shifted; in the moving L2 a keypoint far out (up to the
// limit of doubles), which no fit can take: L2 follows the common part of L1 and L3, and the
// warning that says so gives the turn and a finite shift of its centre no larger than what the
// part does to its other keypoints, a few millimetres, where the mean of its keypoints had made it
// "inf mm". Named cases and seeded motions and far points.
TEST(RegistrationFollowers, AStrayPointFarOutLeavesTheShiftOfTheCentreFiniteAndTrue)
{
	struct Case
	{
		Eigen::Vector3d far;
		Eigen::Vector3d axis;
		double degrees;
		Eigen::Vector3d shift;
		bool fourth;  // L2 holds a fourth ordinary keypoint: an even count of points
	};
	// The largest double is about 1.8e308. These values are finite, but adding two of them or
	// squaring one overflows, which is what turned a mean into "inf".
	std::vector<Case> cases = {
		{{1e308, -1e308, 1e308}, Eigen::Vector3d::UnitZ(), 10.0, {6, -4, 2}, false},
		{{1e300, 0, 0}, Eigen::Vector3d::UnitZ(), 10.0, {6, -4, 2}, false},
		{{0, -1.7e308, 0}, Eigen::Vector3d::UnitX(), 4.0, {1, 2, -3}, true},
	};
	// The seed is fixed, so a failing case comes back on the next run. The standard does not
	// prescribe the exact output of the distribution, so another library may draw other cases.
	std::mt19937 rng(80u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), magnitude(200.0, 308.0);
	for (int i = 0; i < 6; ++i)
	{
		// One axis at a time, taken in turn by i % 3, with a random sign and a size between 1e200
		// and 1e308. The exponent must not go beyond 308, or the point itself would be infinite.
		Eigen::Vector3d far = Eigen::Vector3d::Zero();
		far[i % 3] = (unit(rng) < 0 ? -1.0 : 1.0) * std::pow(10.0, magnitude(rng));
		cases.push_back({far, Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized(), 15.0 * unit(rng), 8.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)), i % 2 == 1});
	}
	for (std::size_t n = 0; n < cases.size(); ++n)
	{
		const Case& c = cases[n];
		SCOPED_TRACE(::testing::Message() << "case " << n << ", far point " << c.far.transpose());
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(c.degrees * M_PI / 180.0, c.axis).toRotationMatrix();
		GenericASC fixed, moving;
		std::vector<Eigen::Vector3d> ordinary;  // L2's keypoints but the far one, where they start
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			std::vector<std::pair<std::string, Eigen::Vector3d>> f, m;
			// The vertebrae stand 30 mm apart along z.
			const Eigen::Vector3d base(0, 0, 30.0 * i);
			std::vector<std::pair<std::string, Eigen::Vector3d>> offsets = {{"left", {-10, 0, 0}}, {"right", {10, 0, 0}}, {"front", {0, 12, 3}}};
			if (c.fourth)
				offsets.push_back({"back", {0, -9, -2}});
			for (const auto& [key, offset] : offsets)
			{
				f.emplace_back(key, base + offset);
				// The moving side is the turned and shifted one, so the registration has to find
				// the inverse of this motion.
				m.emplace_back(key, Eigen::Vector3d(turn * (base + offset) + c.shift));
				// i == 1 is L2. Its "front" is left out because the far point takes its place
				// below.
				if (i == 1 && key != "front")
					ordinary.push_back(m.back().second);
			}
			addKeypoints(fixed, id, f);
			addKeypoints(moving, id, m);
		}
		moving.anatomicalStructureByIdentifier("L2")->keypoints()["front"] = c.far;

		ASCRegistration r(fixed, moving);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		// Made directly and not by identifier: this test is outside the fixture that fills the
		// factory.
		steps.push_back(std::make_unique<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::PointsAndPlanes>>("PointsAndPlanes", "Points and Planes"));
		r.replaceRegistrationSequence(std::move(steps), false);
		Log::CaptureSink log;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		const std::string said = "L2 was not registered itself: it follows the common linear part of the other structures, which turns it by ";
		const auto entries = log.entries();
		const auto found = std::find_if(entries.begin(), entries.end(), [&](const Log::Entry& e) { return e.message.rfind(said, 0) == 0; });
		// Has to stop the test on failure, as the entry is dereferenced next.
		ASSERT_NE(found, entries.end());
		double degrees = -1.0, shift = -1.0;
		char end[8] = {};
		// The width 7 leaves room for the terminating zero in the eight characters of end. Reading
		// the text behind "mm" and expecting just "." shows that the message ends there. %lf also
		// accepts "inf", so three fields alone do not prove a finite shift; that is checked
		// further down.
		ASSERT_EQ(std::sscanf(found->message.c_str() + said.size(), "%lf degrees and shifts its centre by %lf mm%7s", &degrees, &shift, end), 3) << found->message;
		EXPECT_STREQ(end, ".") << found->message;
		// The message gives the size of the turn without its sense, while the seeded cases may
		// turn by a negative angle. The tolerance allows for the rounding of the printed figure.
		EXPECT_NEAR(degrees, std::abs(c.degrees), 0.01) << found->message;
		// The common part takes the moving vertebrae back: p -> turn^T (p - shift).
		double most = 0.0;
		// The centre lies among these points, and under a linear motion it cannot move further
		// than the one that moves most. In the first case "right" moves about 6.6 mm and "left"
		// about 8.6 mm, so the shift reported may not exceed 8.6 mm but for rounding.
		for (const Eigen::Vector3d& p : ordinary)
			most = std::max(most, (turn.transpose() * (p - c.shift) - p).norm());
		EXPECT_TRUE(std::isfinite(shift)) << found->message;
		EXPECT_LE(shift, most + 0.01) << found->message;
		EXPECT_EQ(found->message.find("inf"), std::string::npos) << found->message;
		EXPECT_EQ(found->message.find("nan"), std::string::npos) << found->message;
	}
}
