/*
 * Checks how the automatic registration method picks, for one pair of structures, among its
 * candidate methods. Structures are filled with chosen content, and the candidate returned is
 * compared by address with an entry of the candidates list. The allowed kinds are read through the
 * owning ASCRegistration, so changing the owner's type between calls changes the choice. Further
 * tests run the method inside its per-anatomy step, without an owner, under a whole collection
 * registration, and on seeded pairs that it has to refuse with an explanation in the log.
 */
#include "registration/AutomaticRegistration.h"

#include "RegistrationTestSupport.h"
#include "../support/TestMeshes.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "registration/DeformableMesh.h"
#include "registration/ImageRegistration.h"
#include "registration/PerAnatomy.h"
#include "registration/PointsAndPlanes.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace RegistrationTest;
using AnatomicalStructureRegistrations::AutomaticRegistration;

namespace {

// The order matters: each enumerator's value, 0 to 3, is both the content loop's counter and the
// index into Case::chosen.
enum Content
{
	KeypointsOnly,
	ClosedMesh,
	ImageAndKeypoints,
	Nothing
};

// Adds to the structure without clearing it, so two calls with different contents combine them.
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
	// The structure still holds a plane, so this shows that one plane alone gives no method to
	// choose, not that an empty structure is refused.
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
	// With allowed 0 candidate 0 is chosen whatever the content, even for Nothing. With the other
	// values the content decides: keypoints give 2, a closed mesh 3, and images beside keypoints
	// 4, so images win over points.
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
			// New collections for each content, since fill only adds and an earlier mesh or image
			// would otherwise affect the next choice.
			GenericASC f, m;
			AnatomicalStructure& fs = addStructure(f, "A");
			AnatomicalStructure& ms = addStructure(m, "A");
			fill(fs, static_cast<Content>(content));
			fill(ms, static_cast<Content>(content));
			const AnatomicalStructureRegistration* chosen = automatic.selectRegistrationMethod(fs, ms, nullptr);
			const int expected = k.chosen[static_cast<std::size_t>(content)];
			// The sign is tested before indexing, because -1 cast to std::size_t would lie far
			// outside the candidates.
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
	// Added to the mesh already there, so both candidates 2 and 3 could serve and the allowed kind
	// has to settle it.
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
	// The factory is filled before the driver is built, because the sequence already has a last
	// step right after construction.
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	GenericASC fixed, moving;
	for (const char* id : {"A", "B"})
	{
		addKeypoints(fixed, id, {{"k", Eigen::Vector3d(5, 0, 0)}});
		addKeypoints(moving, id, {{"k", Eigen::Vector3d(0, 0, 0)}});
	}
	ASCRegistration r(fixed, moving);
	// The ASSERT below ends the test on a failed cast, before the step is dereferenced.
	auto* step = dynamic_cast<ASCRegistrationMethods::PerAnatomy<AutomaticRegistration>*>(r.registrationSequence.back().get());
	ASSERT_NE(step, nullptr);
	EXPECT_EQ(step->method.owner(), &r);
	// Nothing allowed: every pair gets the identity, and the run succeeds without moving.
	r.p_registrationType = AnatomicalStructureRegistration::None;
	// The moving collection is the one that would change: matching the keypoints would carry (0,
	// 0, 0) to (5, 0, 0), so an unchanged point shows that the identity was used.
	r.p_registrationMode = ASCRegistration::MoveMoving;
	r.compute();
	EXPECT_EQ(r.status(), 0);
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["k"].value(), Eigen::Vector3d(0, 0, 0));
}

namespace {

// A closed tetrahedron: 4 vertices, each face wound outwards.
std::unique_ptr<Mesh> tetrahedron()
{
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0), Eigen::Vector3d(0, 0, 10)},
		{Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 3)});
	return mesh;
}

// What a structure of a seeded pair holds: keypoints, a mesh and an image set, each under one of
// two keys or not at all; the mesh closed with more than 4 vertices, a closed tetrahedron, or open.
struct Holding
{
	// Index into the keys of hold(): 0 is "a", 1 is "b", and -1 leaves the item out. The cases
	// initialise these by position, so {-1, 0, -1, 1} is a tetrahedron under "a" and nothing else.
	int keypoint = -1, mesh = -1, image = -1;
	int meshKind = 0;  // 0 sphere, 1 tetrahedron, 2 open triangle
};

// Keypoint 0 in one structure and 1 in the other gives both a keypoint, but under "a" and "b", so
// no key is shared.
void hold(AnatomicalStructure& s, const Holding& h)
{
	const char* keys[] = {"a", "b"};
	if (h.keypoint >= 0)
		s.keypoints()[keys[h.keypoint]] = Eigen::Vector3d(1, 2, 3);
	if (h.mesh >= 0)
		s.meshes()[keys[h.mesh]] = h.meshKind == 0 ? TestSupport::sphere(Eigen::Vector3d::Zero(), 10.0, 6, 8) : h.meshKind == 1 ? tetrahedron() : TestSupport::triangle();
	if (h.image >= 0)
		s.images()[keys[h.image]] = std::make_unique<SharedImageSet>();
}

}

// A pair the automatic method cannot register is named with what each method it chooses among
// needs and what the two structures hold, in the words that method's own step uses: a closed
// tetrahedron of 4 vertices, an open mesh, keypoints or images under other keys. The closed
// tetrahedron and the open mesh are named as such. Seeded pairs of every kind of holding.
TEST(AutomaticRegistration, APairNoMethodCanRegisterIsNamedWithWhatEachMethodNeeds)
{
	using AnatomicalStructureRegistrations::DeformableMesh;
	using AnatomicalStructureRegistrations::ImageRegistration;
	using AnatomicalStructureRegistrations::PointsAndPlanes;
	struct Case
	{
		const char* what;
		Holding fixed, moving;
		std::string said;  // a part of the cause, or empty
	};
	// A closed mesh with more than 4 vertices is listed by key alone; the tetrahedron adds its
	// vertex count, and the open triangle also "not closed".
	std::vector<Case> cases = {
		{"closed tetrahedra", {-1, 0, -1, 1}, {-1, 0, -1, 1}, "the fixed structure holds the meshes \"a\" (4 vertices), the moving one \"a\" (4 vertices)"},
		{"open meshes", {-1, 0, -1, 2}, {-1, 0, -1, 2}, "the fixed structure holds the meshes \"a\" (not closed, 3 vertices), the moving one \"a\" (not closed, 3 vertices)"},
		{"a sphere and a tetrahedron", {-1, 0, -1, 0}, {-1, 0, -1, 1}, "the fixed structure holds the meshes \"a\", the moving one \"a\" (4 vertices)"},
		{"keypoints and images under other keys", {0, -1, 0, 0}, {1, -1, 1, 0}, ""},
		{"nothing", {}, {}, "the fixed structure holds the meshes none, the moving one none"},
	};
	std::mt19937 rng(8080u);
	std::uniform_int_distribution<int> key(-1, 1), kind(0, 2);
	for (int i = 0; i < 40; ++i)
	{
		Case c{"seeded", {}, {}, ""};
		// Braces evaluate their initialisers from left to right, so the draws keep a fixed order:
		// keypoint, mesh, image, kind.
		for (Holding* h : {&c.fixed, &c.moving})
			*h = Holding{key(rng), key(rng), key(rng), kind(rng)};
		cases.push_back(c);
	}
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	int refused = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		GenericASC fixed, moving;
		AnatomicalStructure& f = addStructure(fixed, "L1");
		AnatomicalStructure& m = addStructure(moving, "L1");
		hold(f, c.fixed);
		hold(m, c.moving);
		ASCRegistrationMethods::PerAnatomy<AutomaticRegistration> step("Automatic", "Automatic");
		// Registrable pairs are skipped, as only refusals are examined here.
		if (step.method.canRegister(f, m, false, nullptr))
			continue;
		++refused;
		Log::CaptureSink log;
		EXPECT_FALSE(step.computeRegistration(fixed, moving));
		// Built from the methods' own explanations, so the step must repeat them word for word and
		// in this order.
		const std::string cause = "none of the methods it chooses among can register the pair. Points and Planes: " +
			PointsAndPlanes(PointsAndPlanes::RotationWithPlanes).whyNotRegistrable(f, m) + ". Deformable Mesh: " + DeformableMesh().whyNotRegistrable(f, m) +
			". Rigid Images: " + ImageRegistration().whyNotRegistrable(f, m);
		EXPECT_TRUE(log.contains(3, "", "Registering L1 with method Per-Anatomy Automatic failed: " + cause + ".")) << cause;
		// The log check compares two texts from the same functions; this one holds the wording to
		// the literal in the case.
		EXPECT_NE(cause.find(c.said), std::string::npos) << cause;
		for (const auto& entry : log.entries())
			EXPECT_EQ(entry.message.find("hold nothing the method registers by"), std::string::npos) << entry.message;
	}
	// Keeps the skip above from emptying the test: at least 20 of the 45 pairs, 5 written out and
	// 40 seeded, must have been refused.
	EXPECT_GE(refused, 20);
}
