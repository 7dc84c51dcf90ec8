// Writing deformed structures, and moving image sets and image descriptors by a similarity.
#include "deformation/ApplyDeformation.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Log.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <limits>

using namespace DeformationTest;

namespace {

// The scale of 1.5 makes a missing or doubled scale visible, which a rigid transform would hide.
const ScaledIso3 similarity(Eigen::Vector3d(1, 0, 2), rotationAbout({0, 1, 1}, 0.6), Eigen::Vector3d(3, -2, 1), 1.5);

// Builds images that can be told apart by content and by pose, so that a mix-up between them shows
// in the tests.
std::unique_ptr<SharedImageSet> imageSet(int images)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < images; ++i)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), true);
		// The first element identifies the image: 1.5 for image 0, 2.5 for image 1.
		image->mem()->setElement(0, 1.5 + i);
		// Image 0 gets angle 0 and no translation. Image 2 gets angle 0.2 and translation (2, 4,
		// 0).
		image->setMatrixToWorld(pose(0.1 * i, {0, 0, 1}, Eigen::Vector3d(i, 2 * i, 0)));
		set->add(image);
	}
	return set;
}

// A template, because the entry type differs from store to store.
void setAttribute(auto& entry, const std::string& name, int value)
{
	entry.modify([&](Properties& a) { a.setParam(name, value); });
}

// A structure with one entry in each store, every entry carrying the attribute "n".
std::unique_ptr<GenericAnatomicalStructure> everyStore()
{
	// The fixed seed keeps the structure the same on each run, so two calls give comparable
	// structures.
	std::mt19937 rng(11);
	auto s = makeStructure("S", {1, 2, 3}, rng, {true, true, true, true, true, 3, 5, 10});
	// Coefficients (0, 0, 1, -2) describe the points with z - 2 = 0, that is the plane z = 2.
	s->planes()["plane"].replace(Eigen::Vector4d(0, 0, 1, -2));
	s->images().set("images", imageSet(2));
	AnatomicalStructureDeformation stored(translation({1, 1, 1}));
	stored.keypointDeformations.insert_or_assign("k0", std::make_pair(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)));
	s->deformations()["stored"].replace(stored);
	// Counts on across all stores, so no two entries share a value: the four keypoints get 1 to 4,
	// the plane 5, and the stored deformation 11. An attribute copied to the wrong entry would
	// then be noticed.
	int n = 0;
	for (auto& [key, entry] : s->keypoints())
		setAttribute(entry, "n", ++n);
	setAttribute(s->planes()["plane"], "n", ++n);
	setAttribute(s->splines()["spline"], "n", ++n);
	setAttribute(s->graphs()["graph"], "n", ++n);
	setAttribute(s->pointClouds()["cloud"], "n", ++n);
	setAttribute(s->meshes()["mesh"], "n", ++n);
	setAttribute(s->images()["images"], "n", ++n);
	setAttribute(s->deformations()["stored"], "n", ++n);
	// The frame is not the identity, so the tests can tell T * frame from T alone.
	s->setMatrixToWorld(pose(0.3, {1, 0, 0}, {0, 0, 5}), false);
	return s;
}

// The lambda holds the counter by reference, so the caller's variable goes on counting after this
// returns and must live as long as signals can arrive.
template <class T>
int countChanges(KeyValueStore<T>& store, SignalReceiver& receiver, int& counter)
{
	store.signalEntryChanged.connect(&receiver, [&counter](const std::string&, typename KeyValueStore<T>::Reference, KeyValueStoreEntry<T>&) { ++counter; });
	return counter;
}

}

TEST(ApplyStructureDeformation, IdentityInPlaceChangesNoValueAndAnnouncesEachValueEntry)
{
	auto s = everyStore();
	// The keypoints are the last four points of this list. The exact comparison below relies on
	// that: with N points, "k2" is found at N - 4 + 2.
	const std::vector<Eigen::Vector3d> before = worldPoints(*s);
	const Eigen::Vector4d plane = s->planes()["plane"].value();
	const Eigen::Matrix4d frame = s->matrixToWorld();
	SignalReceiver receiver;
	int keypoints = 0, planes = 0, deformations = 0, frames = 0;
	// Connected after the setup, so that filling the stores does not count.
	countChanges(s->keypoints(), receiver, keypoints);
	countChanges(s->planes(), receiver, planes);
	countChanges(s->deformations(), receiver, deformations);
	s->signalMatrixChanged.connect(&receiver, [&frames] { ++frames; });

	EXPECT_TRUE(applyDeformation(*s, AnatomicalStructureDeformation(ScaledIso3(std::nullopt)), *s, false));
	// Keypoints and planes are written as computed; objects pass through their frame and back.
	for (const auto& [key, entry] : s->keypoints())
		EXPECT_EQ(entry.value(), before[before.size() - 4 + std::size_t(key[1] - '0')]) << key;
	EXPECT_LT(largestDistance(worldPoints(*s), before), 1e-12);
	EXPECT_EQ(s->planes()["plane"].value(), plane);
	EXPECT_EQ(s->matrixToWorld(), frame);
	// Each entry is announced once even though its value stays the same. Listeners cannot take the
	// signal as proof of a different value.
	EXPECT_EQ(keypoints, 4);
	EXPECT_EQ(planes, 1);
	EXPECT_EQ(deformations, 1);
	EXPECT_EQ(frames, 1);
}

TEST(ApplyStructureDeformation, MissingKeysFollowCreateMissingObjects)
{
	auto source = everyStore();
	const AnatomicalStructureDeformation d(similarity);
	// The transform multiplies from the left, since it acts in world coordinates on top of the
	// existing frame.
	const Eigen::Matrix4d frame = similarity.toMatrix() * source->matrixToWorld();

	GenericAnatomicalStructure untouched("S");
	// Without creation no object appears, but the frame of the target is still set from the
	// source, not from its own former frame.
	EXPECT_TRUE(applyDeformation(*source, d, untouched, false));
	EXPECT_TRUE(untouched.empty());
	EXPECT_LT((untouched.matrixToWorld() - frame).norm(), 1e-12);

	GenericAnatomicalStructure created("S");
	EXPECT_TRUE(applyDeformation(*source, d, created, true));
	EXPECT_LT((created.matrixToWorld() - frame).norm(), 1e-12);
	std::vector<Eigen::Vector3d> expected;
	for (const auto& p : worldPoints(*source))
		expected.push_back(similarity * p);
	// Compares world positions across the structure, so a wrong frame and wrong local coordinates
	// would both show. The tolerance is wider than for the frame because objects pass through
	// their own frames.
	EXPECT_LT(largestDistance(worldPoints(created), expected), 1e-9);
	// A generic lambda, since the entries have different types. The template keyword is required
	// because the entry type is dependent.
	const auto attribute = [](const auto& entry) { return entry.attributes().template param<int>("n"); };
	for (const auto& [key, entry] : source->keypoints())
		EXPECT_EQ(attribute(created.keypoints()[key]), attribute(entry)) << key;
	EXPECT_EQ(attribute(created.planes()["plane"]), attribute(source->planes()["plane"]));
	EXPECT_EQ(attribute(created.splines()["spline"]), attribute(source->splines()["spline"]));
	EXPECT_EQ(attribute(created.graphs()["graph"]), attribute(source->graphs()["graph"]));
	EXPECT_EQ(attribute(created.pointClouds()["cloud"]), attribute(source->pointClouds()["cloud"]));
	EXPECT_EQ(attribute(created.meshes()["mesh"]), attribute(source->meshes()["mesh"]));
	EXPECT_EQ(attribute(created.images()["images"]), attribute(source->images()["images"]));
	// Unlike the other stores, a stored deformation is created without the attributes of its
	// source entry.
	EXPECT_FALSE(attribute(created.deformations()["stored"]));
	// The image set is a copy of its own, moved by the transform.
	const SharedImageSet& images = *created.images()["images"].value();
	// An assertion, because the checks below index into the set.
	ASSERT_EQ(images.size(), 2);
	EXPECT_NE(images.get(0), source->images()["images"].value()->get(0));
	// Element 0 of image 1 was set to 1.5 + 1 = 2.5, so the pixel data came along with the copy.
	EXPECT_EQ(images.get(1)->mem()->element(0), 2.5);
	EXPECT_LT((images.get(1)->matrixToWorld() - similarity.toMatrix() * source->images()["images"].value()->get(1)->matrixToWorld()).norm(), 1e-12);
	// The stored deformation is re-expressed: its keypoint pair moves with the structure.
	EXPECT_LT((created.deformations()["stored"].value().keypointDeformations.at("k0").first - similarity * Eigen::Vector3d::Zero()).norm(), 1e-12);
}

// The target starts with a "k0" that has attributes of its own and a key the source lacks. This
// separates replacing from merging.
TEST(ApplyStructureDeformation, AttributesAreReplacedAndTargetOnlyKeysKept)
{
	auto source = everyStore();
	GenericAnatomicalStructure target("S");
	target.keypoints()["k0"] = Eigen::Vector3d(9, 9, 9);
	// Neither attribute exists on the source entry, so both must disappear. Merging the two sets
	// would keep them.
	target.keypoints()["k0"].modify([](Properties& a) {
		a.setParam("hidden", true);
		a.setParam("own", 5);
	});
	target.keypoints()["onlyHere"] = Eigen::Vector3d(1, 2, 3);
	EXPECT_TRUE(applyDeformation(*source, AnatomicalStructureDeformation(similarity), target, false));
	const Properties& attributes = target.keypoints()["k0"].attributes();
	EXPECT_EQ(attributes.param<int>("n"), source->keypoints()["k0"].attributes().param<int>("n"));
	EXPECT_FALSE(attributes.hasParam("hidden"));
	EXPECT_FALSE(attributes.hasParam("own"));
	// A key without counterpart in the source is not moved by the transform either.
	EXPECT_LT((target.keypoints()["onlyHere"].value() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-12);
	// Only "k0" and "onlyHere" remain: the other source keypoints are missing here, and creation
	// is off.
	EXPECT_EQ(target.keypoints().size(), 2u);
}

TEST(ApplyStructureDeformation, KeypointsUseTheirDisplacementAndPlanesTheInverseTranspose)
{
	auto s = everyStore();
	AnatomicalStructureDeformation d(similarity);
	// The stored position differs from the keypoint: only the displacement counts.
	d.keypointDeformations.insert_or_assign("k1", std::make_pair(Eigen::Vector3d(100, 100, 100), Eigen::Vector3d(0.5, -1, 2)));
	// Copied before the call, because the structure is deformed in place and the old value would
	// be lost.
	const Eigen::Vector3d k1 = s->keypoints()["k1"].value();
	// Three points on the plane z = 2.
	const std::vector<Eigen::Vector3d> onPlane = {{0, 0, 2}, {5, -1, 2}, {-3, 7, 2}};
	ASSERT_TRUE(applyDeformation(*s, d, *s, false));
	// The displacement is added before the similarity, so it is rotated and scaled along with the
	// point.
	EXPECT_LT((s->keypoints()["k1"].value() - similarity * Eigen::Vector3d(k1 + Eigen::Vector3d(0.5, -1, 2))).norm(), 1e-12);
	// If points move by T, plane coefficients must move by the inverse transpose of T to keep the
	// dot product. For (5, -1, 2) it is 2 - 2 = 0 before the move and must stay 0 after it.
	const Eigen::Vector4d plane = s->planes()["plane"].value();
	for (const auto& p : onPlane)
		EXPECT_NEAR(plane.dot((similarity * p).homogeneous()), 0.0, 1e-12);
}

TEST(ApplyStructureDeformation, AMeshOfAnotherSizeIsLeftAndTheResultIsFalse)
{
	auto source = everyStore();
	// A clone has the same keys as the source, so replacing the mesh below leaves that entry as
	// the only mismatch.
	auto target = source->cloneImpl();
	target->meshes().set("mesh", sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero()));
	// A copy of the vertices, taken before the call so that the comparison does not read the mesh
	// against itself.
	const std::vector<Eigen::Vector3d> smallMesh = target->meshes()["mesh"].value()->vertices();
	Log::CaptureSink capture;
	// One object that does not fit makes the result false but does not stop the others: the checks
	// below find keypoints and points moved.
	EXPECT_FALSE(applyDeformation(*source, AnatomicalStructureDeformation(similarity), *target, false));
	EXPECT_EQ(target->meshes()["mesh"].value()->vertices(), smallMesh);
	EXPECT_LT((target->keypoints()["k0"].value() - similarity * source->keypoints()["k0"].value()).norm(), 1e-12);
	const PointCloud& from = *source->pointClouds()["cloud"].value();
	const PointCloud& to = *target->pointClouds()["cloud"].value();
	// Points are stored relative to the frame of their cloud, so both sides are brought to world
	// coordinates before they are compared.
	for (int i = 0; i < from.size(); ++i)
		EXPECT_LT((toWorld(to.matrixToWorld(), to.point(i)) - similarity * toWorld(from.matrixToWorld(), from.point(i))).norm(), 1e-9);
}

TEST(ApplyStructureDeformation, NonFiniteKeypointsAreRefusedByTheStore)
{
	// Both kinds of non-finite number are covered, since a check for NaN alone would let infinity
	// pass.
	for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
	{
		auto s = everyStore();
		const Eigen::Vector3d k0 = s->keypoints()["k0"].value();
		const Eigen::Vector3d k1 = s->keypoints()["k1"].value();
		AnatomicalStructureDeformation d(similarity);
		d.keypointDeformations.insert_or_assign("k0", std::make_pair(k0, Eigen::Vector3d(bad, 0, 0)));
		Log::CaptureSink capture;
		// The result stays true: a value refused by the store shows up only in the log, so callers
		// cannot detect it from the return value.
		EXPECT_TRUE(applyDeformation(*s, d, *s, false));
		EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.KeyValueStore", "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!"));
		// The refused keypoint keeps its old position and does not even get the similarity, while
		// "k1" moves as usual.
		EXPECT_EQ(s->keypoints()["k0"].value(), k0);
		EXPECT_LT((s->keypoints()["k1"].value() - similarity * k1).norm(), 1e-12);
	}
}

TEST(ApplyStructureDeformation, TransformsWithoutInverseAreRefused)
{
	const double inf = std::numeric_limits<double>::infinity();
	// Three ways to fail: a zero scale, an infinite translation and a rotation of NaN. The second
	// has a linear part that can be inverted, so checking that part alone would not be enough.
	const ScaledIso3 refused[] = {
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0),
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d(inf, 0, 0), 1.0),
		ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Constant(NAN), Eigen::Vector3d::Zero(), 1.0),
	};
	for (const ScaledIso3& bad : refused)
	{
		auto s = everyStore();
		const std::vector<Eigen::Vector3d> before = worldPoints(*s);
		const Eigen::Matrix4d frame = s->matrixToWorld();
		Log::CaptureSink capture;
		// The bad transform comes in as a separate argument here and inside the deformation in the
		// next call. Both routes must refuse it.
		EXPECT_FALSE(applyDeformation(*s, bad, AnatomicalStructureDeformation(ScaledIso3(std::nullopt)), *s, false));
		EXPECT_FALSE(applyDeformation(*s, AnatomicalStructureDeformation(bad), *s, true));
		// One error for each of the two calls.
		EXPECT_EQ(capture.count(Log::Error), 2);
		// Compared exactly, because the refusal has to come before the first write. The structure
		// is its own target and could not be restored.
		EXPECT_EQ(worldPoints(*s), before);
		EXPECT_EQ(s->matrixToWorld(), frame);
	}
}

TEST(ApplyScaledIso3, ImageSets)
{
	SignalReceiver receiver;
	// In place, without base matrix: every image moves, one announcement.
	{
		auto set = imageSet(3);
		// Keeps the original poses, which the call overwrites because input and output are the
		// same set.
		const auto copy = set->clone();
		int signals = 0;
		// Counts signals of the set, not of its images. Three images move, but listeners hear of
		// it once.
		set->signalMatrixToWorldChanged.connect(&receiver, [&signals](const Data*) { ++signals; });
		ASSERT_TRUE(applyScaledIso3(*set, similarity, *set, nullptr));
		EXPECT_EQ(signals, 1);
		for (int i = 0; i < 3; ++i)
			EXPECT_LT((set->get(i)->matrixToWorld() - similarity.toMatrix() * copy->get(i)->matrixToWorld()).norm(), 1e-12);
	}
	// With a base matrix the first image ends at T * B, the others keep their relative pose.
	{
		auto input = imageSet(2);
		auto output = input->clone();
		const Eigen::Matrix4d base = pose(1.0, {1, 1, 1}, {7, 8, 9});
		ASSERT_TRUE(applyScaledIso3(*input, similarity, *output, &base));
		// The base matrix replaces the pose of the first input image, so that pose does not show
		// in the result.
		EXPECT_LT((output->get(0)->matrixToWorld() - similarity.toMatrix() * base).norm(), 1e-12);
		// The pose of image 1 seen from image 0, inverse(M0) * M1. Moving both by the same matrix
		// from the left cancels out in this product, so the scale in T does not disturb it.
		const Eigen::Matrix4d relative = input->get(0)->matrixFromWorld() * input->get(1)->matrixToWorld();
		EXPECT_LT((output->get(0)->matrixFromWorld() * output->get(1)->matrixToWorld() - relative).norm(), 1e-9);
	}
	// Counts that differ, empty sets and unusable transforms move nothing.
	{
		auto two = imageSet(2);
		auto three = imageSet(3);
		const auto copy = three->clone();
		Log::CaptureSink capture;
		EXPECT_FALSE(applyScaledIso3(*two, similarity, *three, nullptr));
		EXPECT_TRUE(capture.contains(Log::Warning, "AnatomyPlugin.ASCDeformation", "Input and output sizes (3 vs 2) need to match for applyScaledIso3"));
		SharedImageSet empty, otherEmpty;
		// Two empty sets have matching counts and are still refused, so false does not always mean
		// a mismatch.
		EXPECT_FALSE(applyScaledIso3(empty, similarity, otherEmpty, nullptr));
		const Eigen::Matrix4d singular = Eigen::Matrix4d::Zero();
		// The clone has as many images as the output, so the count check passes and the zero base
		// matrix is what causes the refusal. The next call does the same with a NaN translation.
		EXPECT_FALSE(applyScaledIso3(*copy, similarity, *three, &singular));
		EXPECT_FALSE(applyScaledIso3(*copy, ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d(NAN, 0, 0), 1.0), *three, nullptr));
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(three->get(i)->matrixToWorld(), copy->get(i)->matrixToWorld());
	}
}

TEST(ApplyScaledIso3, DescriptorsWithAndWithoutScaleIntoSpacing)
{
	const ImageDescriptorWorld input(ImageDescriptor(PixelFloat, 4, 4, 4), pose(0.5, {0, 0, 1}, {1, 2, 3}));
	const ScaledIso3 doubling(Eigen::Vector3d::Zero(), rotationAbout({1, 0, 0}, 0.25), Eigen::Vector3d(1, 1, 1), 2.0);

	ImageDescriptorWorld spaced = input;
	// With the last argument true, the scale goes into the spacing, 1 * 2 = 2, and the matrix
	// stays rigid.
	ASSERT_TRUE(applyScaledIso3(input, doubling, spaced, true));
	EXPECT_EQ(spaced.spacing, Eigen::Vector3d(2, 2, 2));
	const Eigen::Matrix3d block = spaced.matrixToWorld().topLeftCorner<3, 3>();
	// A rotation R satisfies R * R^T = I. Had the factor 2 stayed in the matrix, the product would
	// be 4 * I.
	EXPECT_LT((block * block.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
	// The same world region as with the full similarity.
	for (const Eigen::Vector3d& pixel : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3, 1, 2)})
		EXPECT_LT((spaced.pixelToWorld(pixel) - doubling * input.pixelToWorld(pixel)).norm(), 1e-9);

	ImageDescriptorWorld scaled = input;
	// With false, the spacing keeps its value of 1 and the matrix takes the whole similarity,
	// scale included.
	ASSERT_TRUE(applyScaledIso3(input, doubling, scaled, false));
	EXPECT_EQ(scaled.spacing, Eigen::Vector3d(1, 1, 1));
	EXPECT_LT((scaled.matrixToWorld() - doubling.toMatrix() * input.matrixToWorld()).norm(), 1e-12);

	Log::CaptureSink capture;
	// Starts as a copy of the input, so the equality below shows that a refused call leaves its
	// output untouched.
	ImageDescriptorWorld refused = input;
	// Only the scale is NaN here; rotation and translation are valid.
	EXPECT_FALSE(applyScaledIso3(input, ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), NAN), refused, true));
	EXPECT_EQ(refused, input);
	EXPECT_EQ(capture.count(Log::Error), 1);
}
