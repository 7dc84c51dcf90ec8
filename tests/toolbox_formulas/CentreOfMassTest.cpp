// Centre of mass, weighted and thresholded, on the CPU path against a brute-force double loop
// over the voxels' world positions.
#include "FormulasTestSupport.h"

#include <Eigen/Geometry>

#include <omp.h>

#include <limits>
#include <optional>

namespace Talvenor::FormulasTest {
namespace {

// A placed, anisotropic grid of 5 x 4 x 3 voxels.
std::shared_ptr<SharedImage> placedImage(PixelType type, int channels = 1)
{
	auto image = makeImage(type, 5, 4, 3, channels);
	// The spacings multiply to a voxel volume of 1, so the mass equals the plain sum of the
	// weights.
	image->setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The oblique axis makes each world coordinate depend on all three voxel indices, so swapped
	// axes cannot go unnoticed. The axis is normalized because AngleAxis expects a unit vector.
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -1, 2).normalized()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(12.0, -7.5, 3.25);
	image->setMatrixToWorld(pose);
	return image;
}

// The same centre and mass by a plain loop: channel 0 read as stored / scale - shift.
Eigen::Vector4d bruteForce(const SharedImage& image, std::optional<double> threshold = std::nullopt)
{
	const ImageDescriptor& d = image.descriptor();
	const ImageDescriptorWorld world = image.descriptorWorld();
	Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
	double total = 0.0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				// The inverse of how values are stored, (v + shift) * scale.
				const double value = image.mem()->element(d.index(x, y, z)) / d.scale - d.shift;
				// With a threshold each voxel weighs 1 or 0. The comparison is strict and false
				// for NaN, so a NaN voxel is not counted.
				const double w = threshold ? (value > *threshold ? 1.0 : 0.0) : value;
				weighted += w * world.pixelToWorld(Eigen::Vector3d(x, y, z));
				total += w;
			}
	Eigen::Vector4d result;
	// A zero total makes the centre 0 / 0, which is NaN; callers look at the mass before comparing
	// such a centre.
	result << weighted / total, d.spacing.prod() * total;
	return result;
}

void expectNear(const Eigen::Vector4d& found, const Eigen::Vector4d& expected)
{
	// The tolerance is purely relative, so an expected mass of 0 demands exactly 0.
	EXPECT_NEAR(found[3], expected[3], 1e-12 * std::abs(expected[3]));
	for (int a = 0; a < 3; ++a)
		EXPECT_NEAR(found[a], expected[a], 1e-9 * (1.0 + std::abs(expected[a]))) << "axis " << a;
}

// The form of an absent result: mass 0 together with NaN in all three coordinates.
void expectNothing(const Eigen::Vector4d& found)
{
	EXPECT_EQ(found[3], 0.0);
	EXPECT_TRUE(found.head<3>().array().isNaN().all()) << found.head<3>().transpose();
}

class CentreOfMassOnCpu : public ::testing::TestWithParam<PixelType>
{
protected:
	GpuSwitch m_cpu{false};
};

TEST_P(CentreOfMassOnCpu, MatchesTheVoxelLoop)
{
	const PixelType type = GetParam();
	// For signed types the weights run from -20 to 10, mixing both signs. Over the 60 voxels they
	// add up to -330, well away from 0, so the division by the total stays well conditioned.
	const double low = isSigned(type) ? -20.0 : 0.0;
	struct Case
	{
		const char* name;
		std::function<double(std::int64_t)> value;
		double shift = 0.0, scale = 1.0;
		int channels = 1;
	};
	// The ramp is x + 2z, as a row has 5 voxels and a slice 20. With shift -1.5 and scale 4 a
	// stored 1 reads as 1 / 4 + 1.5 = 1.75. In the two-channel case the odd elements hold 100,
	// large enough to change the result visibly if the second channel were summed.
	const std::vector<Case> cases{
		{"constant", [](std::int64_t) { return 3.0; }},
		{"ramp", [](std::int64_t i) { return static_cast<double>(i % 5 + 2 * (i / 20)); }},
		{"signed weights", [&](std::int64_t i) { return low + static_cast<double>(i % 7) * 5.0; }},
		{"shift and scale", [](std::int64_t i) { return static_cast<double>(i % 11 + 1); }, -1.5, 4.0},
		{"channel 0 only", [](std::int64_t i) { return i % 2 ? 100.0 : static_cast<double>(i % 9); }, 0.0, 1.0, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto image = placedImage(type, c.channels);
		fill(*image, c.value);
		image->mem()->setShiftAndScale(c.shift, c.scale);
		const Eigen::Vector4d expected = bruteForce(*image);
		expectNear(centerOfMass(*image), expected);
		if (std::string(c.name) == "constant")
		{
			// The grid centre mapped by the pose; the value times the grid's volume.
			const Eigen::Vector3d centre = image->matrixToWorld().topRightCorner<3, 1>();
			EXPECT_NEAR((centerOfMass(*image).head<3>() - centre).norm(), 0.0, 1e-9);
			// 60 voxels of value 3 and volume 1 give 180.
			EXPECT_DOUBLE_EQ(centerOfMass(*image)[3], 3.0 * 60 * 1.0);
		}
	}
}

TEST_P(CentreOfMassOnCpu, OneVoxelGivesItsWorldPosition)
{
	auto image = placedImage(GetParam());
	// The remaining voxels must be 0 for this to hold, so the test relies on makeImage returning
	// zeroed elements.
	image->mem()->setElement(image->descriptor().index(3, 1, 2), 7.0);
	const Eigen::Vector4d found = centerOfMass(*image);
	EXPECT_NEAR((found.head<3>() - image->descriptorWorld().pixelToWorld(Eigen::Vector3d(3, 1, 2))).norm(), 0.0, 1e-9);
	EXPECT_DOUBLE_EQ(found[3], 7.0 * 1.0);
}

TEST_P(CentreOfMassOnCpu, AllZeroGivesNoMassAndNoCentre)
{
	auto image = placedImage(GetParam());
	expectNothing(centerOfMass(*image));
	// The comparison is strict, so a threshold of 0 counts no zero voxel either.
	expectNothing(centerOfMass(*image, 0.0));
}

TEST_P(CentreOfMassOnCpu, ThresholdCountsVoxelsStrictlyAbove)
{
	const PixelType type = GetParam();
	auto image = placedImage(type);
	fill(*image, [](std::int64_t i) { return static_cast<double>(i % 6); });
	// Each value from 0 to 5 occurs 10 times. Thresholds 2.0 and 2.5 both leave 30 voxels and 3.0
	// leaves 20, as a voxel equal to the threshold is out; 4.999 leaves the ten fives, and 5.0
	// none, which takes the empty branch.
	for (double t : {-1.0, 2.0, 2.5, 3.0, 4.999, 5.0})
	{
		SCOPED_TRACE(t);
		const Eigen::Vector4d expected = bruteForce(*image, t);
		const Eigen::Vector4d found = centerOfMass(*image, t);
		if (expected[3] == 0.0)
			expectNothing(found);
		else
			expectNear(found, expected);
	}
	// Below every value: every voxel counts once, so the centre is the grid centre.
	const Eigen::Vector4d all = centerOfMass(*image, -1.0);
	EXPECT_EQ(all[3], 60.0);
	EXPECT_NEAR((all.head<3>() - image->matrixToWorld().topRightCorner<3, 1>()).norm(), 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, CentreOfMassOnCpu, ::testing::ValuesIn(cpuTypes()),
						 [](const ::testing::TestParamInfo<PixelType>& info) { return typeName(info.param); });

TEST(CentreOfMass, StoredBitPatternsReadAsTheirType)
{
	GpuSwitch cpu(false);
	// 0xFF in a signed 8-bit image is -1: a negative mass.
	auto chars = makeImage(PixelByte, 3, 3, 1);
	elements<char>(*chars)[4] = static_cast<char>(0xFF);
	EXPECT_EQ(centerOfMass(*chars)[3], -1.0);
	// The largest unsigned 32-bit value is read exactly.
	auto words = makeImage(PixelUInt, 3, 3, 1);
	// A float would round this value to 4294967296, and a signed 32-bit read would give -1.
	elements<unsigned int>(*words)[4] = 4294967295u;
	EXPECT_EQ(centerOfMass(*words)[3], 4294967295.0);
}

TEST(CentreOfMass, ThresholdAtFloatStepsAndNaN)
{
	GpuSwitch cpu(false);
	const float t = 1.75f;
	const float nan = std::numeric_limits<float>::quiet_NaN();
	auto image = makeImage(PixelFloat, 4, 1, 1);
	// Only the second value counts: the first equals the threshold, the third is NaN and the last
	// lies one float step below.
	const float values[] = {t, std::nextafter(t, 10.0f), nan, std::nextafter(t, -10.0f)};
	std::copy(std::begin(values), std::end(values), elements<float>(*image));
	const Eigen::Vector4d found = centerOfMass(*image, t);
	EXPECT_EQ(found[3], 1.0);
	EXPECT_EQ(found.head<3>(), image->descriptorWorld().pixelToWorld(Eigen::Vector3d(1, 0, 0)));
	// No comparison with NaN is true, so no voxel is counted.
	expectNothing(centerOfMass(*image, std::numeric_limits<double>::quiet_NaN()));
}

TEST(CentreOfMass, CountIsExactWhateverTheThreads)
{
	GpuSwitch cpu(false);
	auto image = makeImage(PixelShort, 41, 29, 17);
	// 7919 is not a multiple of the prime 101, so each run of 101 elements holds every value from
	// 0 to 100 once, and voxels above 50 are scattered over the whole image.
	fill(*image, [](std::int64_t i) { return static_cast<double>((i * 7919) % 101); });
	std::int64_t above = 0;
	for (std::int64_t i = 0; i < image->descriptor().numberOfElements(); ++i)
		above += image->mem()->element(i) > 50.0;
	// The thread setting outlives this test, so it is saved here and put back before the
	// expectations run.
	const int threads = omp_get_max_threads();
	std::vector<double> masses;
	for (int n : {1, 2, 3, 7})
	{
		omp_set_num_threads(n);
		masses.push_back(centerOfMass(*image, 50.0)[3]);
	}
	omp_set_num_threads(threads);
	for (double mass : masses)
		EXPECT_EQ(mass, static_cast<double>(above));
}

TEST(CentreOfMass, ImagesThatCannotBeSummedGiveNothing)
{
	GpuSwitch cpu(false);
	Log::CaptureSink log;
	// Pixel types without an evaluation, and an image without memory.
	for (int code : {5127, 5128, 5129})
	{
		SCOPED_TRACE(code);
		SharedImage image(ImageDescriptor(static_cast<PixelType>(code), 3, 3, 3), false);
		expectNothing(centerOfMass(image));
		expectNothing(centerOfMass(image, 0.5));
	}
	SharedImage withoutMemory(ImageDescriptor(PixelFloat, 3, 3, 3), false);
	expectNothing(centerOfMass(withoutMemory));
	// Three codes with two calls each, and one call for the image without memory.
	EXPECT_GE(log.count(Log::Error), 7);
	EXPECT_EQ(errorCategories(log), std::set<std::string>{""});
}

}
}
