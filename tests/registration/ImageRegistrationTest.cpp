/*
 * Tests image registration between a fixed and a moving structure on synthetic volumes, from the
 * check on shared image keys through the logged messages to the accuracy of the recovered motion.
 * The volumes come from a seeded generator, so two of the same side length hold equal voxels and
 * differ only in their matrix to world; that matrix is therefore the exact truth a result can be
 * measured against. Each test puts the volumes under named keys on structures of two collections,
 * runs the method on the pair, and inspects the returned deformation or the messages caught by a
 * log sink that has to exist before the call.
 */
#include "registration/ImageRegistration.h"

#include "RegistrationTestSupport.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace Talvenor;
using namespace RegistrationTest;
using AnatomicalStructureRegistrations::ImageRegistration;

namespace {

// A smooth, textured phantom of n^3 voxels of 1 mm: Gaussian blobs of assorted sizes and weights.
std::unique_ptr<SharedImageSet> texturedPhantom(int n, const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, n, n, n), true);
	ImageDescriptor d = image->descriptor();
	// The fixed seed makes repeated calls with the same n draw the same blobs. Seeding from a
	// varying source would give the fixed and the moving side different content, and no motion
	// would align them.
	std::mt19937 random(11);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	struct Blob
	{
		Eigen::Vector3d c;
		double s, w;
	};
	std::vector<Blob> blobs;
	// Centres stay within 0.3 n of the middle on each axis, for n = 96 within 28.8 mm of a 48 mm
	// half side, so the content keeps clear of the border. Widths run from 3 to 8 mm whatever n
	// is, and weights from 0.1 to 0.9, so no blob is negative.
	for (int b = 0; b < 40; ++b)
		blobs.push_back({Eigen::Vector3d(unit(random), unit(random), unit(random)) * 0.3 * n, 3.0 + 2.5 * (unit(random) + 1.0), 0.5 + unit(random) * 0.4});
	MemImage* mem = image->mem();
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				// Voxel centres are measured from the middle of the volume: for n = 96, x runs
				// from -47.5 to 47.5.
				const Eigen::Vector3d p(x - n / 2.0 + 0.5, y - n / 2.0 + 0.5, z - n / 2.0 + 0.5);
				double v = 0.0;
				for (const Blob& b : blobs)
					v += b.w * std::exp(-(p - b.c).squaredNorm() / (2.0 * b.s * b.s));
				mem->setElement(index++, v);
			}
	(void)d;
	// The motion goes into the matrix and the voxels are not resampled, so no interpolation error
	// enters the comparison.
	image->setMatrixToWorld(placement);
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

// Turns about an axis through the origin first and then shifts by t. The axis may have any length
// but zero, because it is normalised here.
Eigen::Matrix4d rigid(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

}

// A common key is enough for canRegister, even if the set under it is empty. The emptiness only
// shows in computeRegistration, which then returns no deformation and logs the key it skipped.
TEST(ImageRegistration, CommonKeysAndEmptySets)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	ImageRegistration method;
	EXPECT_EQ(method.registrationType(), 2);
	EXPECT_FALSE(method.canRegister(f, m, false, nullptr));
	f.images()["ct"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
	m.images()["ct"] = std::make_unique<SharedImageSet>();
	EXPECT_TRUE(method.canRegister(f, m, false, nullptr));
	Log::CaptureSink log;
	EXPECT_FALSE(method.computeRegistration(f, m, false, nullptr));
	EXPECT_TRUE(log.contains(1, "", "Skipping image with key ct because moving image is empty"));
}

// Each fact of a failure is said once, at level 3, naming the structure. A pair without a common
// key is left to the caller, which says what the method needs with whyNotRegistrable; a key the
// host's registration refuses is named with its cause, in the one message that says no key was
// left, or, where another key is registered, in one that says which keys were left out.
TEST(ImageRegistration, AFailureIsSaidOnceWithWhatIsMissingAndWhy)
{
	struct Case
	{
		const char* what;
		std::function<void(AnatomicalStructure& fixed, AnatomicalStructure& moving)> fill;
		bool registered;
		std::string message;  // the one warning; empty for none
		std::string whyNot;   // what whyNotRegistrable says; empty where the pair has a common key
	};
	// A single slice of intensities, which the host's registration cannot place in 3-D.
	const auto slice = [] { return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 8, 8, 1), true)); };
	const Case cases[] = {
		{"no shared key",
			[](AnatomicalStructure& f, AnatomicalStructure& m) {
				f.images()["ct"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
				m.images()["mr"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
			},
			false, "", "the method needs an image set under a key common to both structures; the fixed structure holds \"ct\", the moving one \"mr\""},
		{"no images at all", [](AnatomicalStructure&, AnatomicalStructure&) {}, false, "",
			"the method needs an image set under a key common to both structures; the fixed structure holds none, the moving one none"},
		{"the host registration refuses the only key with images",
			[&](AnatomicalStructure& f, AnatomicalStructure& m) {
				// Both keys are common, but neither can be used: "ct" meets a single slice and
				// "us" an empty set. The expected message has to give both reasons, in the order
				// "ct", "us".
				f.images()["ct"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
				m.images()["ct"] = slice();
				m.images()["us"] = std::make_unique<SharedImageSet>();
				f.images()["us"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
			},
			false,
			"Image registration of \"A\" failed: no image key could be registered (\"ct\": Linear image registration failed: an image is only 1 voxel thick along an "
			"axis, too few to determine how it turns out of that plane and where it lies across it; \"us\": moving image is empty)",
			""},
		{"the host registration refuses one key of two",
			[&](AnatomicalStructure& f, AnatomicalStructure& m) {
				// This key only has to succeed, so that the refused "mr" becomes a remark on a
				// result instead of a failure. How well the 3 degrees are recovered is not checked
				// here.
				f.images()["ct"] = texturedPhantom(16, Eigen::Matrix4d::Identity());
				m.images()["ct"] = texturedPhantom(16, rigid(3.0, {0, 0, 1}, {1, 0, 0}));
				f.images()["mr"] = texturedPhantom(8, Eigen::Matrix4d::Identity());
				m.images()["mr"] = slice();
			},
			true,
			"Image registration of \"A\" left out \"mr\" (Linear image registration failed: an image is only 1 voxel thick along an axis, too few to determine how it "
			"turns out of that plane and where it lies across it) and stands on the other keys",
			""},
	};
	// Each case gets its own collections and its own sink, so neither images nor messages carry
	// over into the next count.
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		GenericASC fixedC, movingC;
		AnatomicalStructure& f = addStructure(fixedC, "A");
		AnatomicalStructure& m = addStructure(movingC, "A");
		c.fill(f, m);
		Log::CaptureSink log;
		const ImageRegistration method;
		EXPECT_EQ(method.computeRegistration(f, m, true, nullptr).has_value(), c.registered);
		// The count is what proves that a failure is said once; the search for the text below
		// would also pass if the message came twice.
		EXPECT_EQ(log.count(Log::Warning), c.message.empty() ? 0 : 1);
		if (!c.message.empty())
		{
			EXPECT_TRUE(log.contains(Log::Warning, "", c.message));
		}
		// Asked separately, because computeRegistration logs no warning for a pair without a
		// common key.
		if (!c.whyNot.empty())
		{
			EXPECT_EQ(method.whyNotRegistrable(f, m), c.whyNot);
		}
		EXPECT_EQ(method.namesItsFailures(f, m), true);
	}
}

// Moves a copy of the phantom by 5 degrees and a shift of about 5.4 mm, and expects the
// deformation to undo that within half a degree and half a millimetre.
TEST(ImageRegistration, RecoversARigidMotionAndRestoresThePlacement)
{
	GenericASC fixedC, movingC;
	AnatomicalStructure& f = addStructure(fixedC, "A");
	AnatomicalStructure& m = addStructure(movingC, "A");
	const Eigen::Matrix4d motion = rigid(5.0, {1, 2, 3}, {4, -3, 2});
	f.images()["ct"] = texturedPhantom(96, Eigen::Matrix4d::Identity());
	m.images()["ct"] = texturedPhantom(96, motion);
	// Held by value, so that it still shows the old placement if the registration changes the
	// image's matrix and fails to put it back.
	const Eigen::Matrix4d before = m.images()["ct"].value()->get(0)->matrixToWorld();

	auto d = ImageRegistration().computeRegistration(f, m, false, nullptr);
	ASSERT_TRUE(d);
	EXPECT_EQ(m.images()["ct"].value()->get(0)->matrixToWorld(), before);

	// The result takes the moved content back: it is the inverse of the motion.
	const Eigen::Matrix4d expected = motion.inverse();
	const Eigen::Matrix4d got = d->linearPart.toMatrix();
	// Dividing by the scale leaves a pure rotation. Its product with the transposed expected
	// rotation is the identity when the two agree.
	const Eigen::Matrix3d residual = got.topLeftCorner<3, 3>() / d->linearPart.scale * expected.topLeftCorner<3, 3>().transpose();
	// A rotation by angle a has trace 1 + 2 cos a, so trace 3 means 0 degrees. Rounding can push
	// the cosine slightly above 1, where acos would return NaN and fail the test on a perfect
	// result; the clamp prevents that.
	const double angle = std::acos(std::clamp((residual.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
	EXPECT_LT(angle, 0.5);
	// The origin shows the error of the translation alone. The second point lies about 27 mm out,
	// where errors of rotation and scale add to it: half a degree there moves a point by about
	// 0.24 mm.
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(20, -15, 10)})
		EXPECT_LT(((got - expected) * p.homogeneous()).norm(), 0.5) << p.transpose();
}
