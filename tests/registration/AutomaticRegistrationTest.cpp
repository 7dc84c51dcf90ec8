#include "registration/AutomaticRegistration.h"

#include "RegistrationTestSupport.h"
#include "../support/TestMeshes.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "registration/PerAnatomy.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace RegistrationTest;
using AnatomicalStructureRegistrations::AutomaticRegistration;

namespace {

enum Content
{
	KeypointsOnly,
	ClosedMesh,
	ImageAndKeypoints,
	Nothing
};

void fill(AnatomicalStructure& s, Content content)
{
	switch (content)
	{
	case KeypointsOnly:
		s.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
		break;
	case ClosedMesh:
		s.meshes()["m"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 10.0, 6, 8);
		break;
	case ImageAndKeypoints:
		s.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
		s.images()["i"] = std::make_unique<SharedImageSet>();
		break;
	case Nothing:
		s.planes()["p"] = Eigen::Vector4d(0, 0, 1, 0);
		break;
	}
}

}

TEST(AutomaticRegistration, ChoosesByContentAndAllowedKinds)
{
	GenericASC fixedC, movingC;
	ASCRegistration owner(fixedC, movingC);
	AutomaticRegistration automatic(&owner);
	const auto& c = automatic.candidates();
	// Expected candidate index per content, or -1 for none.
	struct Case
	{
		int allowed;
		std::array<int, 4> chosen;  // KeypointsOnly, ClosedMesh, ImageAndKeypoints, Nothing
	};
	const std::vector<Case> cases = {
		{0, {0, 0, 0, 0}},
		{7, {2, 3, 4, -1}},
		{4, {2, 3, 4, -1}},
		{3, {2, 3, 4, -1}},
		{1, {2, 3, 4, -1}},
	};
	for (const Case& k : cases)
	{
		owner.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(k.allowed);
		EXPECT_EQ(automatic.registrationType(), k.allowed);
		for (int content = 0; content < 4; ++content)
		{
			GenericASC f, m;
			AnatomicalStructure& fs = addStructure(f, "A");
			AnatomicalStructure& ms = addStructure(m, "A");
			fill(fs, static_cast<Content>(content));
			fill(ms, static_cast<Content>(content));
			const AnatomicalStructureRegistration* chosen = automatic.selectRegistrationMethod(fs, ms, nullptr);
			const int expected = k.chosen[static_cast<std::size_t>(content)];
			EXPECT_EQ(chosen, expected < 0 ? nullptr : c[static_cast<std::size_t>(expected)].get()) << k.allowed << " " << content;
			EXPECT_EQ(automatic.canRegister(fs, ms, false, nullptr), expected >= 0);
		}
	}
	// A mesh with keypoints: deformable when allowed, else the points.
	GenericASC f, m;
	AnatomicalStructure& fs = addStructure(f, "A");
	AnatomicalStructure& ms = addStructure(m, "A");
	fill(fs, ClosedMesh);
	fill(ms, ClosedMesh);
	fill(fs, KeypointsOnly);
	fill(ms, KeypointsOnly);
	owner.p_registrationType = AnatomicalStructureRegistration::Everything;
	EXPECT_EQ(automatic.selectRegistrationMethod(fs, ms, nullptr), c[3].get());
	owner.p_registrationType = AnatomicalStructureRegistration::LocalLinear;
	EXPECT_EQ(automatic.selectRegistrationMethod(fs, ms, nullptr), c[2].get());

	Log::CaptureSink log;
	GenericASC f2, m2;
	EXPECT_FALSE(automatic.computeRegistration(addStructure(f2, "B"), addStructure(m2, "B"), false, nullptr));
	EXPECT_TRUE(log.contains(2, "", "Failed to find suitable registration method for B"));
}

TEST(AutomaticRegistration, WithoutOwnerOnlyDeformableCounts)
{
	AutomaticRegistration automatic;
	EXPECT_EQ(automatic.registrationType(), 4);
	ASCRegistrationMethods::PerAnatomy<AutomaticRegistration> step("Automatic", "Automatic");
	Properties written;
	step.configuration(&written);
	EXPECT_TRUE(written.params().empty());
}

TEST(AutomaticRegistration, TheDriverOwnsTheStepsItMakesFromIdentifiers)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	GenericASC fixed, moving;
	for (const char* id : {"A", "B"})
	{
		addKeypoints(fixed, id, {{"k", Eigen::Vector3d(5, 0, 0)}});
		addKeypoints(moving, id, {{"k", Eigen::Vector3d(0, 0, 0)}});
	}
	ASCRegistration r(fixed, moving);
	auto* step = dynamic_cast<ASCRegistrationMethods::PerAnatomy<AutomaticRegistration>*>(r.registrationSequence.back().get());
	ASSERT_NE(step, nullptr);
	EXPECT_EQ(step->method.owner(), &r);
	// Nothing allowed: every pair gets the identity, and the run succeeds without moving.
	r.p_registrationType = AnatomicalStructureRegistration::None;
	r.p_registrationMode = ASCRegistration::MoveMoving;
	r.compute();
	EXPECT_EQ(r.status(), 0);
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["k"].value(), Eigen::Vector3d(0, 0, 0));
}
