// The per-anatomy image-based refinement step: which pairs it refines from their initial state,
// the skips that stay silent, the failures that end the step, cancellation, and its place in a
// registration given both image sets.
#include "icp_refinement/PerAnatomyImageBasedRefine.h"

#include "RegistrationTestSupport.h"
#include "collections/AnatomicalKeys.h"
#include "registration/ASCRegistration.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "tests/support/RecordingProgress.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "tests/support/TestMeshes.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Talvenor;
using namespace RegistrationTest;
using ASCRegistrationMethods::PerAnatomyImageBasedRefine;

namespace {

// The step leaves a crop image under this key on the initial structure of each pair it refines, so
// its presence serves as the evidence that a pair was reached.
const std::string kCrop = std::string(Keys::Crop::key);

// Builds an n×n×n float volume from a fixed formula, so two calls with the same n give identical
// voxels. A fixed and a moving volume made here therefore differ only by the placement a test
// gives them.
std::unique_ptr<SharedImageSet> volume(int n)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, n, n, n), true);
	// The sine follows i % n and the cosine follows the integer quotient i / n, which keeps
	// counting across slices. With n = 24, voxel 600 has remainder 0 and quotient 25, so it gets
	// sin(0) + cos(2.75).
	for (std::int64_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
		image->mem()->setElement(i, std::sin(0.37 * static_cast<double>(i % n)) + std::cos(0.11 * static_cast<double>(i / n)));
	return std::make_unique<SharedImageSet>(image);
}

// Adds a new structure on each call, even for an identifier already present; the skip test relies
// on that to get a second "C". The tip is 3 above the centre, matching the sphere's size, so it
// moves with the mesh.
AnatomicalStructure& withSphere(GenericASC& collection, const std::string& id, const Eigen::Vector3d& centre)
{
	AnatomicalStructure& s = addStructure(collection, id);
	s.meshes()["surface"] = TestSupport::sphere(centre, 3.0, 6, 8);
	s.keypoints()["tip"] = centre + Eigen::Vector3d(0, 0, 3);
	return s;
}

// Cancels its progress when the step moves on to its second pair.
class CancelAtSecondPair : public Progress
{
protected:
	// The title check keeps tasks with other titles from cancelling. The step index counts from
	// zero, so 1 means that the first pair is complete and the second is about to start.
	void onTaskChanged(const TaskInfo& task) override
	{
		if (task.title == "Image-based registration" && task.currentStep == 1)
			cancel();
	}
};

// Owns the images and collections that a step works on. A run changes both the moving and the
// initial collection, so each case builds its own scene.
struct Scene
{
	std::unique_ptr<SharedImageSet> fixedImages = volume(24);
	std::unique_ptr<SharedImageSet> movingImages = volume(24);
	GenericASC fixed, moving, initial;

	// Structures "A", "B", "C" on both sides; the working copies have moved 1 mm along x since
	// the initial state.
	Scene()
	{
		const std::vector<std::pair<std::string, Eigen::Vector3d>> places{{"A", {-5, 0, 0}}, {"B", {0, 4, 0}}, {"C", {5, 0, 2}}};
		for (const auto& [id, centre] : places)
		{
			withSphere(fixed, id, centre);
			withSphere(initial, id, centre);
			withSphere(moving, id, centre + Eigen::Vector3d(1, 0, 0));
		}
	}

	// With the measure set to NONE no optimisation runs, so tests see only pairing, cropping and
	// bookkeeping. The step writes its crops into this scene's initial collection, so the scene
	// must outlive it.
	std::unique_ptr<PerAnatomyImageBasedRefine> step()
	{
		auto s = std::make_unique<PerAnatomyImageBasedRefine>(*fixedImages, *movingImages, initial);
		s->method.p_similarityMeasure = ASImageBasedRefine::NONE;
		return s;
	}

	bool refined(const std::string& id) const { return initial.anatomicalStructureByIdentifier(id)->images().has(kCrop); }
};

}

TEST(PerAnatomyImageBasedRefine, NamesAndParameters)
{
	Scene scene;
	auto step = scene.step();
	EXPECT_EQ(step->identifier(), "PerAnatomyImageBasedRefine");
	EXPECT_EQ(step->name(), "Per-Anatomy Image-based refine");
	Properties written;
	step->configuration(&written);
	EXPECT_EQ(written.paramNames(), (std::vector<std::string>{"similarityMeasure", "cropResolution", "cropMargin", "weightMargin", "weightDecay", "useDistanceVolumesAsTargetChannel"}));
}

TEST(PerAnatomyImageBasedRefine, RefinesEachPairFromItsInitialState)
{
	Scene scene;
	// Copied before the run, because the step changes the moving collection in place.
	const Eigen::Vector3d before = scene.moving.anatomicalStructureByIdentifier("B")->keypoints()["tip"].value();
	auto step = scene.step();
	TestSupport::RecordingProgress progress;
	step->progress = &progress;
	Log::CaptureSink log;
	EXPECT_TRUE(step->computeRegistration(scene.fixed, scene.moving));
	EXPECT_EQ(log.count(3), 0);
	for (const std::string id : {"A", "B", "C"})
		EXPECT_TRUE(scene.refined(id)) << id;
	// The bar of the pairs ends full with the last pair.
	const auto ended = progress.endedAs("Image-based registration");
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].currentStep, 3);
	EXPECT_EQ(ended[0].steps, 3);
	// Without a registration measure the result is the first guess: the working state comes back.
	EXPECT_LE((scene.moving.anatomicalStructureByIdentifier("B")->keypoints()["tip"].value() - before).norm(), 1e-9);
	// The working tip of B is at (1, 4, 3) and its initial one at (0, 4, 3). A step that handed
	// back the initial state would give x = 0 here, and the comparison is exact.
	EXPECT_EQ(scene.moving.anatomicalStructureByIdentifier("B")->keypoints()["tip"].value().x(), before.x());
}

// Each pair is ruled out by a different cause: A is frozen, B does not contribute, C is ambiguous.
// With nothing left to refine the step returns false, yet logs nothing even at level 2.
TEST(PerAnatomyImageBasedRefine, SkippedPairsStayUntouchedAndSilent)
{
	Scene scene;
	scene.moving.anatomicalStructureByIdentifier("A")->attributes().setParam("_frozen", true);
	scene.moving.anatomicalStructureByIdentifier("B")->attributes().setParam("_contributesToRegistration", false);
	// A second fixed "C" makes that pair not unique.
	withSphere(scene.fixed, "C", Eigen::Vector3d(0, 0, 0));
	auto step = scene.step();
	Log::CaptureSink log;
	EXPECT_FALSE(step->computeRegistration(scene.fixed, scene.moving));
	EXPECT_EQ(log.count(2), 0);
	for (const std::string id : {"A", "B", "C"})
		EXPECT_FALSE(scene.refined(id)) << id;
}

TEST(PerAnatomyImageBasedRefine, FailuresAndCancellation)
{
	{
		SCOPED_TRACE("missing initial structure ends the step after the first pair");
		Scene scene;
		// D exists in fixed and moving but not in the initial collection, so it forms a valid pair
		// whose starting state cannot be found. That makes the whole step return false, although A
		// has already been refined.
		withSphere(scene.fixed, "D", Eigen::Vector3d(0, -5, 0));
		withSphere(scene.moving, "D", Eigen::Vector3d(0, -5, 0));
		auto step = scene.step();
		Log::CaptureSink log;
		EXPECT_FALSE(step->computeRegistration(scene.fixed, scene.moving));
		EXPECT_TRUE(log.contains(4, "", "Failed to find corresponding initial structure for D"));
		EXPECT_TRUE(scene.refined("A"));
	}
	{
		SCOPED_TRACE("no pair at all");
		Scene scene;
		GenericASC other;
		withSphere(other, "Z", Eigen::Vector3d::Zero());
		auto step = scene.step();
		Log::CaptureSink log;
		EXPECT_FALSE(step->computeRegistration(other, scene.moving));
		EXPECT_EQ(log.count(1), 0);
	}
	{
		SCOPED_TRACE("crops that cannot be made");
		Scene scene;
		// The structure stays in all three collections, so the pair is still found and only the
		// cropping fails. Unlike a missing initial structure, this is logged and the step carries
		// on to B.
		scene.fixed.anatomicalStructureByIdentifier("A")->meshes().clear();
		scene.initial.anatomicalStructureByIdentifier("A")->meshes().clear();
		scene.moving.anatomicalStructureByIdentifier("A")->meshes().clear();
		auto step = scene.step();
		Log::CaptureSink log;
		EXPECT_TRUE(step->computeRegistration(scene.fixed, scene.moving));
		EXPECT_TRUE(log.contains(4, "", "Failed to compute crops/DISA features for structure A"));
		EXPECT_TRUE(scene.refined("B"));
	}
	{
		SCOPED_TRACE("cancelled after the first pair");
		Scene scene;
		CancelAtSecondPair progress;
		auto step = scene.step();
		step->progress = &progress;
		// Cancelling still returns true, because the pair finished before it counts as a result.
		EXPECT_TRUE(step->computeRegistration(scene.fixed, scene.moving));
		EXPECT_TRUE(scene.refined("A"));
		EXPECT_FALSE(scene.refined("B"));
		EXPECT_FALSE(scene.refined("C"));
	}
}

TEST(PerAnatomyImageBasedRefine, OfferedOnlyWithBothImageSets)
{
	Scene scene;
	// The process-wide factory stays as it is (the ordered listing of a started plug-in is checked
	// with the plug-in); the registration's own copy gains the step.
	const std::vector<std::string> base = ASCRegistrationMethod::factory().identifiers();
	std::vector<std::string> withRefine = base;
	// Inserting at the upper bound keeps the list sorted, which assumes that the factory lists its
	// identifiers in sorted order.
	withRefine.insert(std::upper_bound(withRefine.begin(), withRefine.end(), std::string("PerAnatomyImageBasedRefine")), "PerAnatomyImageBasedRefine");
	ASCRegistration both(scene.fixed, scene.moving, scene.fixedImages.get(), scene.movingImages.get());
	ASCRegistration movingOnly(scene.fixed, scene.moving, nullptr, scene.movingImages.get());
	ASCRegistration none(scene.fixed, scene.moving);
	EXPECT_EQ(both.methodFactory.identifiers(), withRefine);
	EXPECT_EQ(movingOnly.methodFactory.identifiers(), base);
	EXPECT_EQ(ASCRegistrationMethod::factory().identifiers(), base);
	EXPECT_NE(both.methodFactory.create("PerAnatomyImageBasedRefine"), nullptr);
}

// Image and mesh on the moving side are displaced by the same shift, so a correct refinement has
// to undo it and bring the moving mesh back onto the fixed one.
TEST(PerAnatomyImageBasedRefine, RegistrationWithBothImageSetsRefinesAShiftedStructure)
{
	const Eigen::Vector3d shift(1.5, -1, 0.5);
	auto fixedImages = volume(40);
	auto movingImages = volume(40);
	Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
	placement.topRightCorner<3, 1>() = shift;
	movingImages->get(0)->setMatrixToWorld(placement);
	GenericASC fixed, moving;
	addStructure(fixed, "A").meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(1, 0, -1), 7.0, 8, 12);
	AnatomicalStructure& m = addStructure(moving, "A");
	m.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(1, 0, -1) + shift, 7.0, 8, 12);

	ASCRegistration registration(fixed, moving, fixedImages.get(), movingImages.get());
	// Leaves the sequence empty, so the step inserted next is the only one that can move the
	// structure.
	registration.p_registrationMethod = ASCRegistration::NoMethod;
	registration.insertIntoRegistrationSequence(0, "PerAnatomyImageBasedRefine", false);
	ASSERT_EQ(registration.registrationSequence.size(), 1u);
	Properties settings;
	settings.setParam<int>("similarityMeasure", ASImageBasedRefine::NCC);
	registration.registrationSequence[0]->configure(&settings);
	// The result is read from the moving collection below, so that is the side the registration
	// has to move.
	registration.p_registrationMode = ASCRegistration::MoveMoving;
	registration.compute();
	EXPECT_EQ(registration.status(), 0);

	const Mesh& expected = *std::as_const(fixed.anatomicalStructure(0)->meshes())["surface"].value();
	const Mesh& refined = *std::as_const(moving.anatomicalStructure(0)->meshes())["surface"].value();
	ASSERT_EQ(refined.numberOfVertices(), expected.numberOfVertices());
	double error = 0.0;
	// Both spheres have the same subdivision, so vertices correspond by index. They are compared
	// in world space, which counts a correction whether it lands in the matrix or in the vertices.
	for (int j = 0; j < refined.numberOfVertices(); ++j)
		error += ((refined.matrixToWorld() * refined.vertex(j).homogeneous()).head<3>() - (expected.matrixToWorld() * expected.vertex(j).homogeneous()).head<3>()).norm();
	// The shift is about 1.87 long, the root of 2.25 + 1 + 0.25, so a run that moved nothing would
	// fail this bound.
	EXPECT_LE(error / refined.numberOfVertices(), 0.5);
}
