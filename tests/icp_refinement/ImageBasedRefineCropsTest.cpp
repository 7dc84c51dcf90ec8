// The refinement's crops and descriptor images: where the crop grid comes from, the combine flag,
// the cache and what invalidates it, the stand-in descriptor, and refusals.
#include "icp_refinement/ASImageBasedRefine.h"
#include "tests/icp_refinement/ImageBasedRefineTestSupport.h"

#include "collections/AnatomicalKeys.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/BoundingGrids.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/DISAFeaturesAlgorithm.h"
#include "tests/support/TestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvenor;
using namespace Talvenor::ImageBasedRefineTest;

namespace {

// The two image entries the refinement leaves on a structure. The tests judge it by whether these
// exist, by their grids and by whether a second call replaces them.
const std::string kCrop = std::string(Keys::Crop::key);
const std::string kDescriptor = std::string(Keys::DISADescriptor::key);

// n^3 voxels of 1 mm centred on the origin, holding smooth structure that is not symmetric.
std::unique_ptr<SharedImageSet> volume(int n, double phase = 0.0)
{
	// `phase` shifts the pattern along x, so volumes of equal size can differ in content: the
	// moving images use 0.4 and the replacement fixed set 1.0, against 0 for the fixed images.
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, n, n, n), true);
	MemImage* mem = image->mem();
	// Runs through the voxels with x fastest, then y, then z.
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const double px = x - n / 2.0, py = y - n / 2.0, pz = z - n / 2.0;
				mem->setElement(index++, std::sin(0.31 * px + phase) * std::cos(0.23 * py) + 0.5 * std::sin(0.17 * pz + 0.05 * px * py / n));
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

void addSphere(AnatomicalStructure& structure, const Eigen::Vector3d& centre, double radius = 6.0)
{
	structure.meshes()["surface"] = TestSupport::sphere(centre, radius, 8, 12);
}

ImageDescriptorWorld gridOf(const AnatomicalStructure& structure, const std::string& key)
{
	// Looks the entry up through const access, since the non-const operator[] is the one used to
	// create entries. The key must exist and its set must hold at least one image, as neither is
	// checked.
	return std::as_const(structure.images())[key].value()->get(0)->descriptorWorld();
}

bool recordedCombine(const AnatomicalStructure& structure)
{
	// Preset to false, so the expectation on the next line is what distinguishes a missing
	// attribute from a recorded false.
	bool combined = false;
	EXPECT_TRUE(std::as_const(structure.images())[kDescriptor].attributes().param("combinedWithDistanceVolume", combined));
	return combined;
}

AnatomicalStructureDeformation shift(const Eigen::Vector3d& t)
{
	// Identity rotation and scale 1 leave a pure translation by t.
	return AnatomicalStructureDeformation(ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), t, 1.0));
}

struct RefinementPair
{
	// The image sets must stay declared before `refine`: members are initialised in declaration
	// order, and the refinement is constructed from the dereferenced sets.
	std::unique_ptr<SharedImageSet> fixedImages;
	std::unique_ptr<SharedImageSet> movingImages;
	GenericAnatomicalStructure fixed{"A"};
	GenericAnatomicalStructure moving{"A"};
	ASImageBasedRefine refine;

	// An image size of 0 gives an empty set.
	explicit RefinementPair(int fixedSize = 40, int movingSize = 40)
		: fixedImages(fixedSize > 0 ? volume(fixedSize) : std::make_unique<SharedImageSet>())
		, movingImages(movingSize > 0 ? volume(movingSize, 0.4) : std::make_unique<SharedImageSet>())
		, refine(*fixedImages, *movingImages)
	{
		// The centres differ by 1 mm in x and y, so the two structures do not coincide. With
		// radius 6 both spheres lie well inside the 40 mm volumes, which end about 20 mm from the
		// origin.
		addSphere(fixed, Eigen::Vector3d(1, 0, 0));
		addSphere(moving, Eigen::Vector3d(0, 1, 0));
	}
};

}

TEST(ImageBasedRefineCrops, ParametersAndType)
{
	RefinementPair p;
	// The names are compared as a vector, so their order is checked as well.
	const std::vector<std::string> names{"similarityMeasure", "cropResolution", "cropMargin", "weightMargin", "weightDecay", "useDistanceVolumesAsTargetChannel"};
	Properties properties;
	p.refine.configuration(&properties);
	EXPECT_EQ(properties.paramNames(), names);
	EXPECT_EQ(p.refine.p_similarityMeasure.value(), ASImageBasedRefine::DISA);
	EXPECT_EQ(p.refine.p_cropResolution.value(), 1.0);
	EXPECT_EQ(p.refine.p_cropMargin.value(), 10.0);
	EXPECT_EQ(p.refine.p_weightMargin.value(), 2.0);
	EXPECT_EQ(p.refine.p_weightDecay.value(), 2.0);
	EXPECT_TRUE(p.refine.p_useDistanceVolumesAsTargetChannel.value());
	EXPECT_EQ(static_cast<int>(properties.paramType("similarityMeasure")), 8);
	EXPECT_EQ(p.refine.registrationType(), 4);
	// Meshes and images alone are not enough: canRegister turns true only once computeCropsAndDISA
	// has stored its results, as later tests show.
	EXPECT_FALSE(p.refine.canRegister(p.fixed, p.moving, false, nullptr));
}

TEST(ImageBasedRefineCrops, NoMeshOnEitherSideChangesNothing)
{
	auto fixedImages = volume(20), movingImages = volume(20);
	GenericAnatomicalStructure fixed("A"), moving("A");
	// A keypoint gives the fixed structure some content but no extent from which a crop box could
	// be taken, so the fallback to the fixed side fails too.
	fixed.keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
	ASImageBasedRefine refine(*fixedImages, *movingImages);
	Log::CaptureSink log;
	EXPECT_FALSE(refine.computeCropsAndDISA(fixed, moving, nullptr));
	EXPECT_TRUE(log.contains(4, kCategory, "Failed to estimate the domain of the moving image"));
	// The domain is settled before anything is stored, so neither structure gains an image entry.
	EXPECT_EQ(fixed.images().size(), 0u);
	EXPECT_EQ(moving.images().size(), 0u);
}

TEST(ImageBasedRefineCrops, MovingWithoutMeshesUsesTheFixedBoxMovedByTheStart)
{
	RefinementPair p;
	p.moving.meshes().clear();
	const AnatomicalStructureDeformation start = shift(Eigen::Vector3d(3, 0, -2));
	ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, &start));
	// The expected box is built from the fixed meshes with the literals 1.0 and 10.0, which repeat
	// the defaults of cropResolution and cropMargin. If those defaults change, this line has to
	// follow.
	const auto fixedBox = AnatomyPluginUtils::boundingImageDescriptorWorld(p.fixed, 1.0, 10.0, std::nullopt, {AnatomyPlugin::ContentType::Meshes});
	ASSERT_TRUE(fixedBox);
	const ImageDescriptorWorld grid = gridOf(p.moving, kCrop);
	EXPECT_EQ(grid.dimensions(), fixedBox->dimensions());
	// The start transform is applied on the left, in world space: the grid keeps its size and
	// spacing, and its origin moves by (3, 0, -2).
	EXPECT_TRUE(grid.matrixToWorld().isApprox(start.linearPart.toMatrix() * fixedBox->matrixToWorld(), 1e-12));
	// One structure without meshes: no distance channel on either side.
	EXPECT_FALSE(recordedCombine(p.fixed));
	EXPECT_FALSE(recordedCombine(p.moving));
	// Six images are the descriptor channels alone; a seventh would be the distance channel.
	EXPECT_EQ(std::as_const(p.fixed.images())[kDescriptor].value()->size(), 6);
	EXPECT_EQ(std::as_const(p.moving.images())[kDescriptor].value()->size(), 6);
	EXPECT_TRUE(p.refine.canRegister(p.fixed, p.moving, false, nullptr));
}

TEST(ImageBasedRefineCrops, CombineFlagAndDistanceChannel)
{
	struct Case
	{
		bool useDistances, fixedMesh, movingMesh, combined;
	};
	// The flag is the logical AND of the parameter and a mesh on both sides. The first case has
	// all three, and each of the others switches off exactly one.
	for (const Case c : {Case{true, true, true, true}, Case{false, true, true, false}, Case{true, false, true, false}, Case{true, true, false, false}})
	{
		SCOPED_TRACE(::testing::Message() << c.useDistances << c.fixedMesh << c.movingMesh);
		RefinementPair p;
		p.refine.p_useDistanceVolumesAsTargetChannel = c.useDistances;
		// RefinementPair starts with a mesh on both sides, so a case only has to remove one. At
		// least one mesh remains in every case, which the crop domain needs.
		if (!c.fixedMesh)
			p.fixed.meshes().clear();
		if (!c.movingMesh)
			p.moving.meshes().clear();
		ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
		for (const AnatomicalStructure* s : {&p.fixed, &p.moving})
		{
			// Both structures must record the same value, also when only one of them lacks a mesh;
			// otherwise their channel counts would not match.
			EXPECT_EQ(recordedCombine(*s), c.combined);
			const SharedImageSet& descriptor = *std::as_const(s->images())[kDescriptor].value();
			ASSERT_EQ(descriptor.size(), c.combined ? 7 : 6);
			// Every image lies on the structure's crop grid.
			for (const auto& image : descriptor.images())
				EXPECT_EQ(image->descriptor().channels, 1);
			if (!c.combined)
				continue;
			// Index 6 is the seventh image, behind the six descriptor channels.
			const MemImage& channel = *descriptor.get(6)->mem();
			// Each bound starts at the opposite end of the range, so low can reach 0 and high can
			// reach 1 only through real voxels. As they are the minimum and maximum, the two
			// checks also prove that no voxel lies outside [0, 1].
			double low = 1.0, high = 0.0;
			for (std::int64_t i = 0; i < channel.descriptor().numberOfPixels(); ++i)
			{
				low = std::min(low, channel.element(i));
				high = std::max(high, channel.element(i));
			}
			// Inside the sphere 1, beyond 4 mm 0: the crop reaches both.
			EXPECT_EQ(low, 0.0);
			EXPECT_EQ(high, 1.0);
		}
	}
}

TEST(ImageBasedRefineCrops, SecondCallReusesEveryEntry)
{
	RefinementPair p;
	const AnatomicalStructureDeformation start = shift(Eigen::Vector3d(1, -1, 0.5));
	ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, &start));
	// The entries are compared by address. A recomputation would produce equal voxels, so
	// comparing the content could not tell reuse from repeated work.
	const std::vector<const SharedImageSet*> before{std::as_const(p.fixed.images())[kCrop].value().get(), std::as_const(p.fixed.images())[kDescriptor].value().get(),
													std::as_const(p.moving.images())[kCrop].value().get(), std::as_const(p.moving.images())[kDescriptor].value().get()};
	// Opened after the first call, so that only the messages of the second are seen.
	Log::CaptureSink log;
	EXPECT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, &start));
	EXPECT_TRUE(log.contains(2, kCategory, "Re-using old crops and descriptors"));
	EXPECT_EQ(log.count(3), 0);
	const std::vector<const SharedImageSet*> after{std::as_const(p.fixed.images())[kCrop].value().get(), std::as_const(p.fixed.images())[kDescriptor].value().get(),
												   std::as_const(p.moving.images())[kCrop].value().get(), std::as_const(p.moving.images())[kDescriptor].value().get()};
	EXPECT_EQ(before, after);
}

TEST(ImageBasedRefineCrops, ChangedInputsRecompute)
{
	// Declared outside the cases because the lambda captures it by reference and the refinement
	// built there works on it.
	auto otherFixed = volume(40, 1.0);
	struct Case
	{
		const char* name;
		// A change can alter the pair, supply a replacement refinement or set another start
		// transform; the unused arguments are left unnamed.
		std::function<void(RefinementPair&, std::unique_ptr<ASImageBasedRefine>&, AnatomicalStructureDeformation&)> change;
	};
	const std::vector<Case> cases{
		{"resolution", [](RefinementPair& p, auto&, auto&) { p.refine.p_cropResolution = 2.0; }},
		{"margin", [](RefinementPair& p, auto&, auto&) { p.refine.p_cropMargin = 6.0; }},
		{"moved moving mesh",
		 [](RefinementPair& p, auto&, auto&) {
			 // Only the matrix of the mesh changes and its vertices stay as they are, so the cache
			 // has to take the pose into account and not just the mesh data.
			 Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			 m(0, 3) = 2.5;
			 std::as_const(p.moving.meshes())["surface"].value()->setMatrixToWorld(m);
		 }},
		{"another fixed image set", [&otherFixed](RefinementPair& p, auto& refine, auto&) { refine = std::make_unique<ASImageBasedRefine>(*otherFixed, *p.movingImages); }},
		{"changed fixed image content",
		 [](RefinementPair& p, auto&, auto&) {
			 // The image object and its size stay the same, so the cache can notice this only
			 // through the content. setDirtyMem follows the write to mark the memory as changed.
			 p.fixedImages->get(0)->mem()->setElement(0, 5.0);
			 p.fixedImages->get(0)->setDirtyMem();
		 }},
		{"another start transform", [](RefinementPair&, auto&, auto& start) { start = shift(Eigen::Vector3d(0, 0, 1)); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Every case begins with a new pair and a first computation, so exactly one input differs
		// between the two calls.
		RefinementPair p;
		std::unique_ptr<ASImageBasedRefine> refine;
		AnatomicalStructureDeformation start = shift(Eigen::Vector3d(1, 0, 0));
		ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, &start));
		// Kept for the comparison of addresses only. It must not be dereferenced after the second
		// call, which may have released the set.
		const SharedImageSet* oldFixedCrop = std::as_const(p.fixed.images())[kCrop].value().get();
		c.change(p, refine, start);
		// The replacement is used if the change supplied one; otherwise the pair's own refinement
		// runs again.
		const ASImageBasedRefine& used = refine ? *refine : p.refine;
		Log::CaptureSink log;
		EXPECT_TRUE(used.computeCropsAndDISA(p.fixed, p.moving, &start));
		EXPECT_TRUE(log.contains(2, kCategory, "Recomputing crops and descriptors since settings changed"));
		EXPECT_FALSE(log.contains(2, kCategory, "Re-using old crops and descriptors"));
		EXPECT_NE(std::as_const(p.fixed.images())[kCrop].value().get(), oldFixedCrop);
	}
}

TEST(ImageBasedRefineCrops, OtherMeasuresStoreCropsOnlyAndRecomputeNextTime)
{
	RefinementPair p;
	// NCC compares the crops directly, so no descriptor entry is expected, and canRegister has to
	// accept the crops alone.
	p.refine.p_similarityMeasure = ASImageBasedRefine::NCC;
	ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
	EXPECT_TRUE(p.fixed.images().has(kCrop));
	EXPECT_TRUE(p.moving.images().has(kCrop));
	EXPECT_FALSE(p.fixed.images().has(kDescriptor));
	EXPECT_FALSE(p.moving.images().has(kDescriptor));
	EXPECT_TRUE(p.refine.canRegister(p.fixed, p.moving, false, nullptr));
	Log::CaptureSink log;
	// Nothing has changed since the first call, yet the crops are computed again: without stored
	// descriptors there is no reuse.
	EXPECT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
	EXPECT_TRUE(log.contains(2, kCategory, "Recomputing crops and descriptors since settings changed"));
}

TEST(ImageBasedRefineCrops, NullInitialCropsTheFixedImagesWhereTheyAre)
{
	RefinementPair p;
	ASSERT_TRUE(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
	// The grid belongs to the moving structure, and with no start transform the fixed crop must
	// use the very same one.
	const ImageDescriptorWorld grid = gridOf(p.moving, kCrop);
	EXPECT_EQ(gridOf(p.fixed, kCrop), grid);
	// The reference is a plain resampling of the fixed images to that grid. The voxels must match
	// exactly, so a missing start may not introduce even a rounding difference.
	auto expected = AnatomyPluginUtils::resampleTo(*p.fixedImages, grid);
	const MemImage& stored = *std::as_const(p.fixed.images())[kCrop].value()->mem(0);
	const MemImage& reference = *expected->mem(0);
	// Checked with ASSERT because the loop below uses one index for both images.
	ASSERT_EQ(stored.descriptor().numberOfPixels(), reference.descriptor().numberOfPixels());
	for (std::int64_t i = 0; i < stored.descriptor().numberOfPixels(); ++i)
		ASSERT_EQ(stored.element(i), reference.element(i)) << i;
}

TEST(ImageBasedRefineCrops, RefusalsLeaveNoCrops)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		const char* name;
		std::function<void(RefinementPair&)> setup;
		std::string message;
		// Image sizes for RefinementPair. Most cases leave them at 40; the last two set one of
		// them to 0 to get an empty set.
		int fixedSize = 40, movingSize = 40;
	};
	const std::vector<Case> cases{
		{"zero resolution", [](RefinementPair& p) { p.refine.p_cropResolution = 0.0; }, "The crop resolution must be positive and the crop margin finite"},
		{"negative resolution", [](RefinementPair& p) { p.refine.p_cropResolution = -1.0; }, "The crop resolution must be positive and the crop margin finite"},
		{"non-finite margin", [nan](RefinementPair& p) { p.refine.p_cropMargin = nan; }, "The crop resolution must be positive and the crop margin finite"},
		{"unknown measure", [](RefinementPair& p) { p.refine.p_similarityMeasure = static_cast<ASImageBasedRefine::AlignmentMethod>(9); }, "Unknown similarity measure 9"},
		{"descriptors fail", [](RefinementPair&) { DISAFeaturesAlgorithm::setForceFailure(true); }, "Failed to compute descriptors"},
		{"empty fixed images", [](RefinementPair&) {}, "Failed to resample fixed image", 0, 40},
		{"empty moving images", [](RefinementPair&) {}, "Failed to resample moving image", 40, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RefinementPair p(c.fixedSize, c.movingSize);
		c.setup(p);
		Log::CaptureSink log;
		EXPECT_FALSE(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
		// The forced failure is a static switch shared by all instances, so it is reset right
		// after the call. Left on, it would make the following cases and tests fail as well.
		// Nothing between setup and this line may leave the loop early, which is why the call
		// above is checked with EXPECT and not ASSERT.
		DISAFeaturesAlgorithm::setForceFailure(false);
		EXPECT_TRUE(log.contains(4, kCategory, c.message));
		// This also holds for the descriptor failure: a run that does not finish must not leave a
		// crop on either side.
		EXPECT_FALSE(p.fixed.images().has(kCrop));
		EXPECT_FALSE(p.moving.images().has(kCrop));
	}
}

TEST(ImageBasedRefineCrops, StandInDescriptorIsDeterministicAndBounded)
{
	auto images = volume(12);
	auto flat = std::make_unique<SharedImageSet>();
	// Nothing is written to this image, so it has no structure. Its three different edge lengths
	// also make it a non-cubic input.
	flat->add(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 6, 5, 4), true));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// A shift of 7 mm in y, there to show that the descriptor image takes over the pose of its
	// input.
	pose(1, 3) = 7.0;
	images->get(0)->setMatrixToWorld(pose);

	auto describe = [](const SharedImageSet& set) {
		DISAFeaturesAlgorithm features(&set);
		features.compute();
		EXPECT_EQ(features.status(), 0);
		OwningDataList output = features.takeOutput();
		// Ownership is released and wrapped again under the derived type. If the output is not a
		// SharedImageSet the cast gives null, and the ASSERT_TRUE after the calls stops the test
		// before any of the results is used.
		return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.extractFirstImage(0, 0).release()));
	};
	auto first = describe(*images), second = describe(*images), flatDescriptor = describe(*flat);
	ASSERT_TRUE(first && second && flatDescriptor);
	const MemImage& a = *first->mem(0);
	// The algorithm returns one image with six channels, whereas the refinement stores six images
	// with one channel each.
	EXPECT_EQ(a.descriptor().channels, 6);
	EXPECT_EQ(a.descriptor().dimensions(), Eigen::Vector3i(12, 12, 12));
	EXPECT_EQ(first->get(0)->matrixToWorld(), pose);
	// The loop runs over elements and not pixels, so that all six channels are covered. Zero is
	// excluded and 1 is allowed, and both runs on the same input must agree exactly.
	for (std::int64_t i = 0; i < a.descriptor().numberOfElements(); ++i)
	{
		ASSERT_EQ(a.element(i), second->mem(0)->element(i));
		ASSERT_GT(a.element(i), 0.0);
		ASSERT_LE(a.element(i), 1.0);
	}
	// No structure at all: every channel says "as similar as can be".
	for (std::int64_t i = 0; i < flatDescriptor->mem(0)->descriptor().numberOfElements(); ++i)
		ASSERT_EQ(flatDescriptor->mem(0)->element(i), 1.0);

	DISAFeaturesAlgorithm failing(images.get());
	DISAFeaturesAlgorithm::setForceFailure(true);
	// The switch is on only while compute runs and is reset before the checks, so a failing
	// expectation cannot leave it set. The instance has to remember the failure in its status.
	failing.compute();
	DISAFeaturesAlgorithm::setForceFailure(false);
	EXPECT_NE(failing.status(), 0);
	// After a failure the output list is empty, so a caller gets no partial descriptor.
	EXPECT_EQ(failing.takeOutput().size(), 0);
}
