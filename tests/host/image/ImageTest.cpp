/*
 * Exercises the image types from the bottom up: descriptors and their pixel, image and world
 * mappings, typed and type-erased pixel memory, images with a pose, then sets of such images with
 * masks. Each test builds its own objects and depends on no other test. Small helpers supply the
 * poses and float images that the tests share. Where a call is expected to fail, a capture sink is
 * created just before it, and the test checks the number of errors logged along with the returned
 * value.
 */
#include "host/core/Log.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace Talvenor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These mappings are checked at compile time, so a wrong one stops the build. Plain char and
// signed char share a code, and a const qualifier does not change the result.
static_assert(Utils::pixelTypeId<char>() == 5120);
static_assert(Utils::pixelTypeId<signed char>() == 5120);
static_assert(Utils::pixelTypeId<unsigned char>() == 5121);
static_assert(Utils::pixelTypeId<short>() == 5122);
static_assert(Utils::pixelTypeId<unsigned short>() == 5123);
static_assert(Utils::pixelTypeId<int>() == 5124);
static_assert(Utils::pixelTypeId<const unsigned int>() == 5125);
static_assert(Utils::pixelTypeId<float>() == 5126);
static_assert(Utils::imageTypeId<double>() == 5130);

Eigen::Matrix4d translation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// For column vectors the translation is the last column of the homogeneous matrix, so in a
	// product the right-hand factor acts first.
	m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
	return m;
}

Eigen::Matrix4d rotationZ90()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// Maps (x, y, z) to (-y, x, z). The cosine of M_PI / 2 is not exactly zero in floating point,
	// so results that pass through this matrix need a tolerance.
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	return m;
}

void expectNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tolerance = 1e-12)
{
	// A NaN in either vector makes the norm NaN, and the less-than check then fails instead of
	// passing unnoticed.
	EXPECT_LT((actual - expected).norm(), tolerance) << "actual " << actual.transpose() << ", expected " << expected.transpose();
}

// Builds a single-channel float image with its own pixel memory. The result of setMatrixToWorld is
// not checked, so pass an invertible pose: a singular one is refused and the image keeps the pose
// it had.
std::shared_ptr<SharedImage> image(int width, int height, int slices, const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity())
{
	auto result = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, width, height, slices));
	result->setMatrixToWorld(pose);
	return result;
}

TEST(ImageDescriptor, SizesAre64Bit)
{
	// 2048 * 2048 * 1024 is 2^32 pixels, times 4 channels is 2^34 elements, times 8 bytes is 2^37
	// bytes. Every one of these overflows 32 bits, and a descriptor can state them without
	// allocating the pixels.
	const ImageDescriptor big(PixelDouble, 2048, 2048, 1024, 4);
	EXPECT_EQ(big.numberOfPixels(), std::int64_t(1) << 32);
	EXPECT_EQ(big.numberOfElements(), std::int64_t(1) << 34);
	EXPECT_EQ(big.byteSize(), std::int64_t(1) << 37);
	EXPECT_EQ(big.index(2047, 2047, 1023, 3), (std::int64_t(1) << 34) - 1);

	struct Case
	{
		std::int32_t code;
		std::size_t size;
	};
	// A size of 0 stands for an unknown code, and isKnownPixelType has to agree with that for each
	// entry.
	const Case cases[] = {{5120, 1}, {5121, 1}, {5122, 2}, {5123, 2}, {5124, 4}, {5125, 4}, {5126, 4}, {5130, 8}, {5131, 4}, {5127, 0}, {0, 0}};
	for (const Case& c : cases)
	{
		EXPECT_EQ(pixelTypeElementSize(c.code), c.size) << c.code;
		EXPECT_EQ(isKnownPixelType(c.code), c.size != 0) << c.code;
	}
}

TEST(ImageDescriptor, GeometryAndValidity)
{
	// A single slice makes the image two-dimensional; the later change to 5 slices makes it
	// three-dimensional.
	ImageDescriptor d(PixelUShort, 10, 20, 1);
	d.setSpacing({1, 1, 1}, true);
	EXPECT_EQ(d.dimension(), 2);
	EXPECT_EQ(d.extent(), Eigen::Vector3d(10, 20, 1));
	EXPECT_TRUE(d.isValid());
	d.setDimensions({10, 20, 5}, 3);
	EXPECT_EQ(d.dimension(), 3);
	EXPECT_EQ(d.channels, 3);
	d.setDimensions({4, 4, 4});
	EXPECT_EQ(d.channels, 3) << "channels 0 keeps the count";

	EXPECT_DOUBLE_EQ(d.storedToValue(d.valueToStored(-3.25)), -3.25);
	d.shift = 1000.0;
	d.scale = 0.5;
	// The scale is divided out before the shift is subtracted: 600 / 0.5 - 1000 = 200. Swapping
	// the two steps would give a different value.
	EXPECT_DOUBLE_EQ(d.storedToValue(600.0), 200.0);

	// One defect per descriptor: no width, an unknown pixel type, no channels.
	for (auto broken : {ImageDescriptor(PixelFloat, 0, 1, 1), ImageDescriptor(PixelType(5127), 1, 1, 1), ImageDescriptor(PixelFloat, 1, 1, 1, 0)})
		EXPECT_FALSE(broken.isValid());
	ImageDescriptor zeroSpacing(PixelFloat, 1, 1, 1);
	// A zero spacing on any axis has to be rejected because the way back from image to pixel
	// coordinates divides by it.
	zeroSpacing.setSpacing({1, 0, 1}, false);
	EXPECT_FALSE(zeroSpacing.isValid());
}

TEST(ImageDescriptor, PixelToImageIsCentredOnTheGrid)
{
	// Whole indices name pixel centres. For x, index 0 gives (0 - 4/2 + 0.5) * 2 = -3, and the
	// grid's edge lies half a pixel further out at -4. The single slice has its centre at z = 0.
	ImageDescriptor d(PixelFloat, 4, 3, 1);
	d.setSpacing({2.0, 1.0, 0.5}, true);
	struct Case
	{
		Eigen::Vector3d pixel;
		Eigen::Vector3d image;
	};
	// (i - n/2 + 0.5) * spacing per axis.
	const Case cases[] = {
		{{0, 0, 0}, {-3.0, -1.0, 0.0}},
		{{3, 2, 0}, {3.0, 1.0, 0.0}},
		{{1, 1, 0}, {-1.0, 0.0, 0.0}},
		{{1.5, 1, 0}, {0.0, 0.0, 0.0}},
		{{-0.5, -0.5, -0.5}, {-4.0, -1.5, -0.25}},  // the outer corner of the grid
	};
	// The point functions and the matrices are checked against the same table, so the two forms
	// cannot drift apart.
	for (const Case& c : cases)
	{
		expectNear(d.pixelToImage(c.pixel), c.image);
		expectNear((d.pixelToImageMatrix() * c.pixel.homogeneous()).head<3>(), c.image);
		expectNear(d.imageToPixel(c.image), c.pixel);
	}
	EXPECT_TRUE((d.imageToPixelMatrix() * d.pixelToImageMatrix()).isIdentity(1e-12));
}

TEST(ImageDescriptorWorld, PixelToWorldMatchesThePointForms)
{
	ImageDescriptor d(PixelFloat, 8, 6, 4);
	d.setSpacing({0.5, 1.0, 2.0}, true);
	// The pose turns first and moves second. Pixel (1, 2, 3) is (-1.25, -0.5, 3) in image space,
	// (0.5, -1.25, 3) after the turn and (10.5, -1.25, 3) in world.
	const ImageDescriptorWorld world(d, translation(10, 0, 0) * rotationZ90());
	const Eigen::Vector3d pixel(1, 2, 3);
	const Eigen::Vector3d expected = world.imageToWorld(d.pixelToImage(pixel));
	expectNear(world.pixelToWorld(pixel), expected);
	expectNear((world.pixelToWorldMatrix() * pixel.homogeneous()).head<3>(), expected);
	expectNear(world.worldToPixel(expected), pixel);
	EXPECT_TRUE((world.worldToPixelMatrix() * world.pixelToWorldMatrix()).isIdentity(1e-12));
	EXPECT_EQ(world.descriptor(), d);
	// With an identity pose, world and image space coincide, so the world mapping must reduce to
	// the descriptor's own.
	EXPECT_TRUE(ImageDescriptorWorld(d, Eigen::Matrix4d::Identity()).worldToPixelMatrix().isApprox(d.imageToPixelMatrix()));
}

// The grid comparison that decides whether a stored image still lies where a new one would.
TEST(ImageDescriptorWorld, IsApproxComparesOnlyTheFlaggedParts)
{
	ImageDescriptor d(PixelFloat, 8, 6, 4);
	d.setSpacing({0.5, 1.0, 2.0}, true);
	const ImageDescriptorWorld base(d, translation(10, 0, 0) * rotationZ90());
	using W = ImageDescriptorWorld;
	// Applies one change to a fresh copy of base, so each case differs from it just in what its
	// lambda touches.
	const auto changed = [&](const std::function<void(ImageDescriptorWorld&)>& change) {
		ImageDescriptorWorld other = base;
		change(other);
		return other;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const auto flags = [](unsigned bits) { return Flags<W::Comparison>(bits); };
	struct Case
	{
		const char* what;
		ImageDescriptorWorld other;
		Flags<W::Comparison> flags;
		bool expected;
	};
	// Together the cases pin down that CompareGrid covers sizes, spacing and pose but neither
	// pixel type nor channels. They also bracket the tolerances: a spacing error of 1e-9 and a
	// pose error of 1e-12 pass, while 1e-3 fails for both. NaN in a compared part never matches,
	// and with no flags anything matches.
	const std::vector<Case> cases = {
		{"itself", base, Flags<W::Comparison>(4161), true},
		{"another pixel type and channel count on the grid", changed([](W& o) { o.pixelType = PixelUShort; o.channels = 3; }), flags(W::CompareGrid), true},
		{"another pixel type, compared", changed([](W& o) { o.pixelType = PixelUShort; }), flags(W::CompareGrid | W::ComparePixelType), false},
		{"another channel count, compared", changed([](W& o) { o.channels = 2; }), flags(W::CompareChannels), false},
		{"one slice more", changed([](W& o) { o.slices = 5; }), flags(W::CompareGrid), false},
		{"one slice more, sizes not compared", changed([](W& o) { o.slices = 5; }), flags(W::CompareSpacing | W::CompareMatrixToWorld), true},
		{"spacing off by rounding", changed([](W& o) { o.spacing.x() += 1e-9; }), flags(W::CompareGrid), true},
		{"spacing off by a micrometre per millimetre", changed([](W& o) { o.spacing.x() += 1e-3; }), flags(W::CompareGrid), false},
		{"pose off by rounding", changed([](W& o) { o.setMatrixToWorld(translation(10 + 1e-12, 0, 0) * rotationZ90()); }), flags(W::CompareGrid), true},
		{"pose moved by a micrometre", changed([](W& o) { o.setMatrixToWorld(translation(10.001, 0, 0) * rotationZ90()); }), flags(W::CompareGrid), false},
		{"pose moved, pose not compared", changed([](W& o) { o.setMatrixToWorld(translation(12, 0, 0)); }), flags(W::CompareDimensions | W::CompareSpacing), true},
		{"NaN spacing", changed([&](W& o) { o.spacing.y() = nan; }), flags(W::CompareSpacing), false},
		{"NaN in the pose", changed([&](W& o) { Eigen::Matrix4d m = o.matrixToWorld(); m(1, 3) = nan; o.setMatrixToWorld(m); }), flags(W::CompareMatrixToWorld), false},
		{"nothing compared", changed([](W& o) { o.width = 1; o.setMatrixToWorld(translation(50, 0, 0)); }), Flags<W::Comparison>(), true},
	};
	for (const Case& c : cases)
	{
		// Checked in both directions, because the answer must not depend on which side holds the
		// changed value or the NaN.
		EXPECT_EQ(base.isApprox(c.other, c.flags), c.expected) << c.what;
		EXPECT_EQ(c.other.isApprox(base, c.flags), c.expected) << c.what << " (swapped)";
	}
}

TEST(TypedImage, ElementsInterleavedByChannelThenXYZ)
{
	TypedImage<int> img(ImageDescriptor(PixelFloat, 3, 2, 2, 2));
	EXPECT_EQ(img.descriptor().pixelType, PixelInt) << "the element type decides the pixel type";
	ASSERT_EQ(img.numberOfElements(), 24);
	EXPECT_EQ(img.byteSize(), 24 * 4);
	for (int i = 0; i < 24; ++i)
		EXPECT_EQ(img.pointer()[i], 0);

	// Every element gets a value spelling out its own coordinates, so reading the raw memory
	// afterwards reveals the storage order.
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 2; ++y)
			for (int x = 0; x < 3; ++x)
				for (int c = 0; c < 2; ++c)
					img.at(x, y, z, c) = 1000 * z + 100 * y + 10 * x + c;
	// The strides are 1 for the channel, 2 for x, 2 * 3 = 6 for y and 6 * 2 = 12 for z. The last
	// element, at (2, 1, 1) in channel 1, therefore holds 1000 + 100 + 20 + 1 = 1121.
	const int* p = img.pointer();
	EXPECT_EQ(p[0], 0);
	EXPECT_EQ(p[1], 1);    // channel before x
	EXPECT_EQ(p[2], 10);   // then x
	EXPECT_EQ(p[6], 100);  // then y
	EXPECT_EQ(p[12], 1000);
	EXPECT_EQ(p[23], 1121);
	// The index is 1 * 6 + 2 * 2 + 1 = 11, and element() hands the int stored there back as a
	// double.
	EXPECT_EQ(img.element(img.descriptor().index(2, 1, 0, 1)), 121.0);
}

TEST(MemImage, CreateMatchesThePixelType)
{
	// The second argument matters just for its type, which selects the typed view. A failed ASSERT
	// leaves this lambda alone, so the remaining types are still checked.
	auto check = [](PixelType type, auto element) {
		using T = decltype(element);
		auto mem = MemImage::create(ImageDescriptor(type, 2, 2, 1));
		ASSERT_NE(mem, nullptr) << type;
		EXPECT_NE(mem->typed<T>(), nullptr) << type;
		EXPECT_EQ(mem->descriptor().pixelType, type);
		EXPECT_EQ(mem->byteSize(), std::int64_t(4 * sizeof(T)));
	};
	check(PixelByte, char());
	check(PixelUByte, static_cast<unsigned char>(0));
	check(PixelShort, short());
	check(PixelUShort, static_cast<unsigned short>(0));
	check(PixelInt, int());
	check(PixelUInt, 0u);
	check(PixelFloat, 0.0f);
	check(PixelDouble, 0.0);
	check(PixelHalfFloat, 0.0f);  // half floats live as floats on the CPU

	// Asking for the wrong element type yields null; the pixels are not converted.
	EXPECT_EQ(MemImage::create(ImageDescriptor(PixelFloat, 2, 2, 1))->typed<double>(), nullptr);

	// A negative size and an unknown type each give a null image and one logged error.
	Log::CaptureSink sink;
	EXPECT_EQ(MemImage::create(ImageDescriptor(PixelFloat, 2, -2, 1)), nullptr);
	EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType(5129), 2, 2, 1)), nullptr);
	EXPECT_EQ(sink.count(Log::Error), 2);
}

TEST(MemImage, IntegerWritesRoundAndSaturate)
{
	auto bytes = MemImage::create(ImageDescriptor(PixelUByte, 8, 1, 1));
	auto shorts = MemImage::create(ImageDescriptor(PixelShort, 8, 1, 1));
	auto floats = MemImage::create(ImageDescriptor(PixelFloat, 8, 1, 1));
	struct Case
	{
		double in;
		double asByte;
		double asShort;
	};
	// Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Values outside the target
	// range, infinity included, stop at its nearest limit, and NaN is stored as 0.
	const Case cases[] = {
		{2.5, 3, 3}, {2.4, 2, 2}, {-2.5, 0, -3}, {300, 255, 300}, {-70000, 0, -32768}, {70000, 255, 32767}, {kNaN, 0, 0},
		{std::numeric_limits<double>::infinity(), 255, 32767},
	};
	// Also serves as the element index. The images are 8 pixels wide for the 8 cases, so a further
	// case needs wider images.
	int i = 0;
	for (const Case& c : cases)
	{
		bytes->setElement(i, c.in);
		shorts->setElement(i, c.in);
		floats->setElement(i, c.in);
		EXPECT_EQ(bytes->element(i), c.asByte) << c.in;
		EXPECT_EQ(shorts->element(i), c.asShort) << c.in;
		// NaN compares unequal even to itself, so an equality check on the float image would fail
		// although the value was kept.
		if (!std::isnan(c.in)) {
			EXPECT_EQ(floats->element(i), static_cast<float>(c.in));
		}
		++i;
	}
}

TEST(SharedImage, PoseMemoryAndClone)
{
	auto img = image(4, 4, 1, translation(1, 2, 3));
	ASSERT_TRUE(img->hasMem());
	EXPECT_FALSE(img->hasGl());
	EXPECT_TRUE(img->matrixFromWorld().isApprox(translation(-1, -2, -3)));

	Log::CaptureSink sink;
	Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
	// Flattening the z axis leaves the matrix without an inverse, which matrixFromWorld needs. The
	// call must be refused and the former pose kept.
	singular(2, 2) = 0.0;
	EXPECT_FALSE(img->setMatrixToWorld(singular));
	EXPECT_EQ(img->matrixToWorld(), translation(1, 2, 3));
	EXPECT_EQ(sink.count(Log::Error), 1);

	// The image and its pixel memory each report a descriptor, and a change of spacing has to
	// reach both.
	img->setSpacing({2, 2, 2}, true);
	EXPECT_EQ(img->descriptor().spacing, Eigen::Vector3d(2, 2, 2));
	EXPECT_EQ(img->mem()->descriptor().spacing, Eigen::Vector3d(2, 2, 2));

	// The value is written before cloning and changed in the clone afterwards, which shows that
	// the clone owns separate pixels.
	img->mem()->typed<float>()->at(1, 1, 0) = 5.0f;
	const auto copy = img->clone();
	copy->mem()->typed<float>()->at(1, 1, 0) = 7.0f;
	EXPECT_EQ(img->mem()->typed<float>()->at(1, 1, 0), 5.0f);
	EXPECT_EQ(copy->matrixToWorld(), img->matrixToWorld());
	EXPECT_EQ(copy->descriptor(), img->descriptor());

	const std::uint64_t version = img->memVersion();
	img->setDirtyMem();
	EXPECT_EQ(img->memVersion(), version + 1);

	// Passing false leaves out the pixel memory but keeps the descriptor. The later assign takes
	// over the source's size and copies its pixels into memory of its own.
	SharedImage withoutMemory(ImageDescriptor(PixelFloat, 3, 3, 3), false);
	EXPECT_FALSE(withoutMemory.hasMem());
	EXPECT_EQ(withoutMemory.sharedMem(), nullptr);
	EXPECT_EQ(withoutMemory.descriptor().slices, 3);
	withoutMemory.assign(*img);
	ASSERT_TRUE(withoutMemory.hasMem());
	EXPECT_EQ(withoutMemory.descriptor().width, 4);
	EXPECT_NE(withoutMemory.mem(), img->mem());
	EXPECT_EQ(withoutMemory.mem()->typed<float>()->at(1, 1, 0), 5.0f);
}

TEST(SharedImageSet, CopySharesImagesCloneCopiesThem)
{
	SharedImageSet set;
	set.setName("ct");
	set.setModality(Data::CT);
	set.add(image(2, 2, 2));
	set.add(image(2, 2, 2, translation(0, 0, 10)));
	set.get(1)->mem()->typed<float>()->at(0, 0, 0) = 1.0f;
	int signals = 0;
	set.signalMatrixToWorldChanged.connect([&](const Data*) { ++signals; });

	SharedImageSet copy(set);
	EXPECT_EQ(copy.size(), 2);
	EXPECT_EQ(copy.name(), "ct");
	EXPECT_EQ(copy.modality(), Data::CT);
	EXPECT_EQ(copy.get(0), set.get(0));
	EXPECT_EQ(copy.getShared(1), set.getShared(1));
	copy.get(1)->mem()->typed<float>()->at(0, 0, 0) = 2.0f;
	EXPECT_EQ(set.get(1)->mem()->typed<float>()->at(0, 0, 0), 2.0f) << "the copy lists the same images";
	// Writes the pose back unchanged, because the images are shared with the original set and a
	// real move would shift them there too.
	copy.setMatrixToWorld(copy.matrixToWorld());
	EXPECT_EQ(signals, 0) << "the copy's signal is its own";

	// With or without CloneDeep, the clone must have its own images and pixel memory, so writing 3
	// there leaves the original at 2.
	for (auto options : {Flags<SharedImageSet::CloneOptions>(), Flags(SharedImageSet::CloneDeep)})
	{
		const auto clone = set.clone(options);
		ASSERT_EQ(clone->size(), 2);
		EXPECT_EQ(clone->name(), "ct");
		EXPECT_NE(clone->get(1), set.get(1));
		EXPECT_NE(clone->mem(1), set.mem(1));
		EXPECT_EQ(clone->get(1)->matrixToWorld(), translation(0, 0, 10));
		clone->get(1)->mem()->typed<float>()->at(0, 0, 0) = 3.0f;
		EXPECT_EQ(set.get(1)->mem()->typed<float>()->at(0, 0, 0), 2.0f);
	}

	set.setMatrixToWorld(translation(5, 0, 0));
	const auto bare = set.clone(SharedImageSet::CloneWithoutImages);
	EXPECT_EQ(bare->size(), 0);
	EXPECT_EQ(bare->name(), "ct");
	EXPECT_EQ(bare->matrixToWorld(), translation(5, 0, 0));
}

TEST(SharedImageSet, SetMatrixMovesEveryImageRigidly)
{
	SharedImageSet set;
	// Set before the counter is connected, so it is not counted. Adding the first image then
	// replaces this pose, while the second image leaves the set's pose alone.
	set.setMatrixToWorld(translation(0, 0, 1));
	int signals = 0;
	set.signalMatrixToWorldChanged.connect([&](const Data*) { ++signals; });

	EXPECT_TRUE(set.add(image(2, 2, 2, translation(1, 0, 0))));
	EXPECT_EQ(signals, 1) << "the first image's pose became the set's";
	EXPECT_EQ(set.matrixToWorld(), translation(1, 0, 0));
	set.add(image(2, 2, 2, translation(1, 0, 4)));
	EXPECT_EQ(signals, 1);

	// Each image keeps its place relative to the set. The second lies at (1, 0, 4) in a set at (1,
	// 0, 0), so it ends at the new pose times a shift of 4 along z.
	const Eigen::Matrix4d pose = translation(0, 3, 0) * rotationZ90();
	set.setMatrixToWorld(pose);
	EXPECT_EQ(signals, 2);
	EXPECT_EQ(set.matrixToWorld(), pose);
	EXPECT_TRUE(set.get(0)->matrixToWorld().isApprox(pose));
	EXPECT_TRUE(set.get(1)->matrixToWorld().isApprox(pose * translation(0, 0, 4))) << "relative poses are kept";
	EXPECT_TRUE(set.matrixFromWorld().isApprox(pose.inverse()));

	Log::CaptureSink sink;
	// A matrix without an inverse is refused: one error, no signal, and the pose stays.
	set.setMatrixToWorld(Eigen::Matrix4d::Zero());
	EXPECT_EQ(sink.count(Log::Error), 1);
	EXPECT_EQ(signals, 2);
	EXPECT_EQ(set.matrixToWorld(), pose);
}

TEST(SharedImageSet, BoundsCoverEveryImageInWorld)
{
	SharedImageSet set;
	EXPECT_TRUE(set.bounds().isEmpty());
	EXPECT_EQ(set.kind(), Data::KindImage);

	// A 10 x 20 image (2-D) turned by 90° about z and moved by (5, 0, 0): flat at z = 0.
	set.add(image(10, 20, 1, translation(5, 0, 0) * rotationZ90()));
	EXPECT_EQ(set.kind(), Data::KindImage);
	// Unturned, the image reaches 5 either way in x and 10 in y. The quarter turn swaps these, and
	// the move by 5 gives x from -5 to 15 and y from -5 to 5.
	Geometry::AlignedBox box = set.bounds();
	EXPECT_LT((box.min() - Eigen::Vector3d(-5, -5, 0)).norm(), 1e-12);
	EXPECT_LT((box.max() - Eigen::Vector3d(15, 5, 0)).norm(), 1e-12);

	// Four slices of spacing 1 around z = 100 reach from 98 to 102. No rotation is involved, so
	// exact comparison works here.
	SharedImageSet volume(image(2, 2, 4, translation(0, 0, 100)));
	EXPECT_EQ(volume.kind(), Data::KindVolume);
	box = volume.bounds();
	EXPECT_EQ(box.min(), Eigen::Vector3d(-1, -1, 98));
	EXPECT_EQ(box.max(), Eigen::Vector3d(1, 1, 102));

	// The same image now belongs to both sets. The joint box takes its top from the volume and
	// keeps its lower x from the flat image.
	set.add(volume.getShared(0));
	box = set.bounds();
	EXPECT_EQ(box.max().z(), 102.0);
	EXPECT_LT(std::abs(box.min().x() + 5.0), 1e-12);
}

TEST(SharedImageSet, IndexMinusOneIsTheCurrentImage)
{
	SharedImageSet set;
	EXPECT_EQ(set.getShared(-1), nullptr);
	EXPECT_EQ(set.mem(-1), nullptr);
	set.add(image(1, 1, 1));
	set.add(image(1, 1, 1));
	EXPECT_EQ(set.get(-1), set.get(0));
	set.setFocus(1);
	EXPECT_EQ(set.get(-1), set.get(1));
	set.setFocus(7);
	EXPECT_EQ(set.get(-1), set.get(0)) << "a focus outside the set falls back to the first image";

	// Counts one error for each of the next three calls. Apart from -1, negative indices are
	// invalid and do not count from the end.
	Log::CaptureSink sink;
	EXPECT_EQ(set.get(2), nullptr);
	EXPECT_EQ(set.get(-2), nullptr);
	EXPECT_FALSE(set.add(nullptr));
	EXPECT_EQ(sink.count(Log::Error), 3);
	EXPECT_EQ(set.size(), 2);
}

}
}

TEST(SharedImageSet, MasksPerImage)
{
	using namespace Talvenor;
	SharedImageSet set(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4)));
	set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4)));
	auto maskImage = std::make_unique<SharedImage>(ImageDescriptor(PixelUByte, 4, 4, 4));
	// Just the last voxel is set. Since new pixel memory starts at zero, the rest fall outside the
	// intensity range of 0.5 to 1 chosen below.
	maskImage->mem()->setElement(ImageDescriptor(PixelUByte, 4, 4, 4).index(3, 3, 3), 1.0);
	// The mask refers to the set's first image and takes ownership of the mask image, yet it is
	// assigned to index 1 below. The image it is built on and the slot it fills are independent.
	auto mask = std::make_shared<ExplicitIntensityMask>(*set.get(0), std::move(maskImage));
	mask->setIntensityRange(0.5, 1.0);
	EXPECT_FALSE(set.mask(0));
	EXPECT_TRUE(set.setMask(mask, 1));
	EXPECT_EQ(set.mask(1), mask);
	EXPECT_FALSE(set.mask(0));
	EXPECT_FALSE(set.mask(2));
	{
		// Reading a mask past the end gives an empty result, whereas setting one there also logs
		// an error.
		Log::CaptureSink sink;
		EXPECT_FALSE(set.setMask(mask, 2));
		EXPECT_EQ(sink.count(Log::Error), 1);
	}
	// Voxel (3, 3, 3) of a 4-voxel grid centred on the origin lies at (1.5, 1.5, 1.5).
	EXPECT_TRUE(mask->contains({1.5, 1.5, 1.5}));
	// This is the centre of voxel (2, 2, 2), inside the grid but holding 0. The next point lies
	// outside the grid, which also counts as not contained.
	EXPECT_FALSE(mask->contains({0.5, 0.5, 0.5}));
	EXPECT_FALSE(mask->contains({10, 10, 10}));

	// A copy shares the masks; a clone has its own, on its own first image, and outlives the set.
	EXPECT_EQ(SharedImageSet(set).mask(1), mask);
	auto clone = set.clone();
	ASSERT_TRUE(clone->mask(1));
	EXPECT_NE(clone->mask(1), mask);
	// The clone's mask must point at the clone's own image; a reference to the original's would
	// dangle once that set is gone.
	EXPECT_EQ(&clone->mask(1)->image(), clone->get(0));
	EXPECT_NE(clone->mask(1)->maskImage(), mask->maskImage());
	EXPECT_EQ(clone->mask(1)->intensityRange(), Eigen::Vector2d(0.5, 1.0));
	EXPECT_TRUE(clone->mask(1)->contains({1.5, 1.5, 1.5}));
	EXPECT_FALSE(set.clone(SharedImageSet::CloneWithoutImages)->mask(1));
}
