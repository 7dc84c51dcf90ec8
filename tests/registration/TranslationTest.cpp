/*
 * Runs a translation step on small hand-made collections and checks where the moving content lands
 * or what the step logs. Most tests fill a fixed and a moving collection, call computeRegistration
 * and read a moving keypoint or mesh vertex back. Moving points mostly start at the origin, so the
 * position read back is the applied shift itself. Tests of messages keep a capture sink alive
 * around the call, and the refusal test compares the exact texts and their order.
 */
#include "registration/AlignStructuresByTranslation.h"

#include "RegistrationTestSupport.h"
#include "../support/LabelImages.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace RegistrationTest;
using ASCRegistrationMethods::AlignStructuresByTranslation;

namespace {

// Reads a keypoint after the step has run. The structure pointer is dereferenced without a check,
// so the identifier must exist in the collection.
Eigen::Vector3d keypoint(const AnatomicalStructureCollection& c, const std::string& id, const std::string& key = "p")
{
	return c.anatomicalStructureByIdentifier(id)->keypoints()[key].value();
}

}

// With an even count the larger of the two middle values is taken, not their mean: -4, 0, 2, 7
// gives 2, and 1, 3 gives 3. The case 3, 1 shows that the order of the structures does not matter.
TEST(AlignStructuresByTranslation, TakesThePerAxisUpperMedian)
{
	struct Case
	{
		std::vector<double> xs;
		double expected;
	};
	for (const Case& c : std::vector<Case>{{{1, 2, 100}, 2}, {{1, 3}, 3}, {{3, 1}, 3}, {{5}, 5}, {{-4, 7, 0, 2}, 2}})
	{
		GenericASC fixed, moving;
		for (std::size_t i = 0; i < c.xs.size(); ++i)
		{
			const std::string id = "S" + std::to_string(i);
			addKeypoints(fixed, id, {{"p", Eigen::Vector3d(c.xs[i], -2.0 * c.xs[i], 0)}});
			// With the moving point at the origin, each structure's offset equals its fixed point,
			// and S0 ends up at the chosen shift.
			addKeypoints(moving, id, {{"p", Eigen::Vector3d::Zero()}});
		}
		AlignStructuresByTranslation step;
		ASSERT_TRUE(step.computeRegistration(fixed, moving));
		const Eigen::Vector3d t = keypoint(moving, "S0");
		EXPECT_EQ(t.x(), c.expected);
		EXPECT_EQ(t.z(), 0.0);
	}
	// Axes are taken separately: y's median comes from another structure than x's.
	EXPECT_EQ(AlignStructuresByTranslation::upperMedian({{1, 30, 0}, {2, 10, 0}, {3, 20, 0}}), Eigen::Vector3d(2, 20, 0));
}

// Structure A offers three kinds of content with different answers: keypoints without a common
// key, graphs 10 apart and meshes 50 apart. Landing at 10 shows that unmatched keypoints are
// passed over, that the graphs then decide, and that the meshes are not mixed in, which would give
// 30 as a mean or 50 as an upper median.
TEST(AlignStructuresByTranslation, FirstSharedKindDecides)
{
	GenericASC fixed, moving;
	AnatomicalStructure& f = addKeypoints(fixed, "A", {{"only_fixed", Eigen::Vector3d(100, 100, 100)}});
	AnatomicalStructure& m = addKeypoints(moving, "A", {{"only_moving", Eigen::Vector3d(0, 0, 0)}});
	// Both graphs have the same shape, so their node centres differ by the same 10 as their first
	// nodes.
	auto graph = [](const Eigen::Vector3d& at) {
		auto g = std::make_unique<Graph>();
		g->addNode(at);
		g->addNode(at + Eigen::Vector3d(2, 0, 0));
		return g;
	};
	f.graphs()["g"] = graph({10, 0, 0});
	m.graphs()["g"] = graph({0, 0, 0});
	auto mesh = [](double x) {
		auto mm = std::make_unique<Mesh>();
		mm->addVertex({x, 0, 0});
		return mm;
	};
	f.meshes()["m"] = mesh(50);
	m.meshes()["m"] = mesh(0);

	AlignStructuresByTranslation step;
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	const Mesh& moved = *moving.anatomicalStructureByIdentifier("A")->meshes()["m"].value();
	// The vertex goes through matrixToWorld, so the check holds whether the step changes the
	// mesh's matrix or its vertices.
	EXPECT_EQ((moved.matrixToWorld() * moved.vertex(0).homogeneous()).x(), 10.0);
}

TEST(AlignStructuresByTranslation, SkipsNonContributingAndRepeatedStructuresWarningOnce)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "A", {{"p", Eigen::Vector3d(1, 0, 0)}});
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(0, 0, 0)}});
	addKeypoints(fixed, "B", {{"p", Eigen::Vector3d(50, 0, 0)}});
	// The flag is set on the moving structure alone, and that is enough to leave the pair out.
	addKeypoints(moving, "B", {{"p", Eigen::Vector3d(0, 0, 0)}}).attributes().setParam<bool>("_contributesToRegistration", false);
	// Two fixed structures named C face one moving C, so there is no one-to-one pair to take an
	// offset from.
	addKeypoints(fixed, "C", {{"p", Eigen::Vector3d(70, 0, 0)}});
	addKeypoints(fixed, "C", {{"p", Eigen::Vector3d(70, 0, 0)}});
	addKeypoints(moving, "C", {{"p", Eigen::Vector3d(0, 0, 0)}});

	AlignStructuresByTranslation step;
	Log::CaptureSink log;
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	// Counting B or C as well would pull the upper median away from 1: the offsets 1 and 50 give
	// 50, and 1 and 70 give 70.
	EXPECT_EQ(keypoint(moving, "A"), Eigen::Vector3d(1, 0, 0));
	const std::string warning = "Ignoring non one-to-one mapping of anatomical structure C for translation alignment.";
	// Once per process: an earlier test of this process may already have used it up.
	EXPECT_LE(log.count(3), 1);
	log.clear();
	// The second run meets the same repeated C, but by now the warning has been used up, so the
	// cleared log must stay free of it. The step must still succeed although A already lies on its
	// target.
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	EXPECT_FALSE(log.contains(3, "", warning));
}

// A and B share no identifier, so no pair exists and the collections' centres are used instead:
// the shift is (3, 2, 1), taking (1, 2, 3) to (4, 4, 4).
TEST(AlignStructuresByTranslation, FallsBackToCollectionCentresOrFails)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "A", {{"p", Eigen::Vector3d(4, 4, 4)}});
	addKeypoints(moving, "B", {{"p", Eigen::Vector3d(1, 2, 3)}});
	AlignStructuresByTranslation step;
	ASSERT_TRUE(step.computeRegistration(fixed, moving));
	EXPECT_TRUE(keypoint(moving, "B").isApprox(Eigen::Vector3d(4, 4, 4)));

	GenericASC emptyFixed, emptyMoving;
	Log::CaptureSink log;
	// Two empty collections have no centres either, so the fallback fails too and the step reports
	// it at level 4.
	EXPECT_FALSE(step.computeRegistration(emptyFixed, emptyMoving));
	EXPECT_TRUE(log.contains(4, "", "No structures to align"));

	// A frozen structure stays where it is.
	GenericASC f2, m2;
	addKeypoints(f2, "A", {{"p", Eigen::Vector3d(5, 0, 0)}});
	addKeypoints(m2, "A", {{"p", Eigen::Vector3d(0, 0, 0)}}).attributes().setParam<bool>("_frozen", true);
	// A frozen structure does not make the step fail: it returns true although nothing has moved.
	ASSERT_TRUE(step.computeRegistration(f2, m2));
	EXPECT_EQ(keypoint(m2, "A"), Eigen::Vector3d(0, 0, 0));
}

// Refused with "No structures to align": before it, each structure that offers no position is
// named with its side and the cause, so that an image-only structure whose label map holds no
// label is found; a structure that offers one is not named.
TEST(AlignStructuresByTranslation, TheRefusalIsPrecededByWhatGivesNoPosition)
{
	// What the one structure of a collection contains. Labelled is the only content here that
	// gives a position; Absent leaves the collection without a structure.
	enum Holds
	{
		Labelled,
		EmptyLabelMap,
		EmptyMesh,
		PlaneOnly,
		Absent
	};
	// Builds one side of a case. Labelled and EmptyLabelMap use the same cube and differ only in
	// the predicate: a ball of radius 3 is labelled in the first, no voxel in the second.
	const auto fill = [](GenericASC& collection, Holds holds) {
		if (holds == Absent)
			return;
		AnatomicalStructure& s = addStructure(collection, "L1");
		const bool labelled = holds == Labelled;
		if (holds == Labelled || holds == EmptyLabelMap)
			s.images()["label"] = std::make_unique<SharedImageSet>(TestSupport::labelCube(8, 1.0, [&](const Eigen::Vector3d& p) { return labelled && p.norm() < 3.0; }));
		else if (holds == EmptyMesh)
			s.meshes()["body"] = std::make_unique<Mesh>();
		else
			s.planes()["mid"] = Eigen::Vector4d(0, 0, 1, 0);
	};
	const std::string emptyLabels = "the image set \"label\" holds nothing to centre it by (its voxels sum to 0 or less, as in a label map without a label)";
	struct Case
	{
		Holds fixed, moving;
		// The expected level 3 messages in the order they are logged, the fixed side before the
		// moving side.
		std::vector<std::string> said;
	};
	// Each case has at least one side without a position, which is enough for a refusal even when
	// the other side is labelled.
	const std::vector<Case> cases = {
		{Labelled, EmptyLabelMap, {"The moving structure L1 gives no position to align by: " + emptyLabels}},
		{EmptyLabelMap, Labelled, {"The fixed structure L1 gives no position to align by: " + emptyLabels}},
		{EmptyLabelMap, EmptyLabelMap,
			{"The fixed structure L1 gives no position to align by: " + emptyLabels, "The moving structure L1 gives no position to align by: " + emptyLabels}},
		{Labelled, EmptyMesh, {"The moving structure L1 gives no position to align by: the mesh \"body\" has no vertices"}},
		{PlaneOnly, Labelled, {"The fixed structure L1 gives no position to align by: it holds no keypoint, mesh, image or other content to place it by"}},
		{Labelled, Absent, {"The moving collection holds no structure"}},
		{Absent, Absent, {"The fixed collection holds no structure", "The moving collection holds no structure"}},
	};
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		SCOPED_TRACE(::testing::Message() << "case " << i);
		const Case& c = cases[i];
		GenericASC fixed, moving;
		fill(fixed, c.fixed);
		fill(moving, c.moving);
		AlignStructuresByTranslation step;
		Log::CaptureSink log;
		EXPECT_FALSE(step.computeRegistration(fixed, moving));
		const std::vector<Log::Entry> entries = log.entries();
		ASSERT_FALSE(entries.empty());
		// The refusal must be the last entry, so the explaining warnings come before it.
		EXPECT_EQ(entries.back().level, 4);
		EXPECT_EQ(entries.back().message, "No structures to align");
		std::vector<std::string> warnings;
		for (const Log::Entry& entry : entries)
			if (entry.level == 3)
				warnings.push_back(entry.message);
		// Comparing the whole list also catches a surplus warning, such as one naming the labelled
		// side.
		EXPECT_EQ(warnings, c.said);
	}
}
