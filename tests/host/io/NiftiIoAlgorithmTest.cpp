/*
 * Tests NIfTI reading and writing by round trips, by patched header bytes and by exchanging files
 * with the Python package nibabel. makeSet fills image sets with values at the edges of their
 * types under an oblique pose; the fixture's write and read run one NiftiIoAlgorithm each, and
 * expectSameImages compares descriptors, poses and stored elements. Damaged input has to end in an
 * error with no output, and a refused write must leave no file behind. The last part gives sets a
 * deformation field with a known formula and checks the written images against values computed
 * from that formula.
 */
#include "PythonRunner.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/DataComponentList.h"
#include "host/image/DeformedSampling.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/ChildProcess.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// Rotates by 0.9 radians about an oblique axis and then translates, so swapped axes or a dropped
// offset show up in the comparisons. The deformation helpers below take its translation, with x =
// 12.5, as their origin.
Eigen::Matrix4d rotatedPose()
{
	const Eigen::Affine3d pose = Eigen::Translation3d(12.5, -30.0, 7.25) * Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized());
	return pose.matrix();
}

// A stored value for element e that reaches the limits of integer types and needs every bit of
// float and double.
double patternValue(PixelType type, std::int64_t e)
{
	switch (type)
	{
	// Half-float sets get float values too, because expectSameImages expects them back as
	// PixelFloat with the same bytes.
	case PixelFloat:
	case PixelHalfFloat: return static_cast<double>(static_cast<float>(e * 0.37 - 5.5));
	case PixelDouble: return e / 3.0 - 7.0;
	default: break;
	}
	// The rows are indexed by type - PixelByte, so they must follow the order of the enum: byte,
	// unsigned byte, short, unsigned short, int, unsigned int.
	static const double limits[][2] = {{-128, 127}, {0, 255}, {-32768, 32767}, {0, 65535}, {-2147483648.0, 2147483647.0}, {0, 4294967295.0}};
	const auto& range = limits[type - PixelByte];
	// Of four elements in a row, two hold the smallest and largest value and two vary. For
	// unsigned bytes, e = 0, 1, 2, 3 gives 0, 255, 74 and 10.
	switch (e % 4)
	{
	case 0: return range[0];
	case 1: return range[1];
	default: return range[0] + static_cast<double>((e * 37) % 101);
	}
}

// Builds 5 x 4 x 3 voxels per frame, with frames that share one descriptor and pose, as a single
// file requires. Adding 1000 per frame to the element number gives the frames different values:
// element 2 of an unsigned byte set is 74 in frame 0 and 7 in frame 1.
std::unique_ptr<SharedImageSet> makeSet(PixelType type, int channels = 1, int frames = 1, const Eigen::Matrix4d& pose = rotatedPose())
{
	ImageDescriptor descriptor(type, 5, 4, 3, channels);
	descriptor.setSpacing(Eigen::Vector3d(0.5, 1.25, 2.0), true);
	auto set = std::make_unique<SharedImageSet>();
	for (int frame = 0; frame < frames; ++frame)
	{
		std::unique_ptr<MemImage> mem = MemImage::create(descriptor);
		for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
			mem->setElement(e, patternValue(type, e + 1000 * frame));
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
		image->setMatrixToWorld(pose);
		set->add(std::move(image));
	}
	set->setName("image");
	return set;
}

// The voxel-to-world matrix that must land in the file: voxel centres at matrixToWorld ·
// pixelToImage.
Eigen::Matrix4d voxelToWorld(const SharedImage& image)
{
	return image.matrixToWorld() * image.descriptor().pixelToImageMatrix();
}

class NiftiIoAlgorithmTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(folder.valid()); }

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	std::string readFile(const std::string& name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	void writeFile(const std::string& name, const std::string& bytes) const
	{
		std::ofstream out(path(name), std::ios::binary);
		out << bytes;
	}

	int write(const SharedImageSet& set, const std::string& name)
	{
		// A set makes the algorithm a writer, and the null pointer in read() makes it a reader.
		NiftiIoAlgorithm writer(&set);
		EXPECT_EQ(writer.ioMode(), IoAlgorithm::Write);
		writer.setLocation(path(name));
		writer.compute();
		return writer.status();
	}

	// Runs a reader on the file and returns the one set it yields. With expectSuccess false, the
	// read must end in an error status, an empty output and a logged error, and the result is
	// null.
	std::unique_ptr<SharedImageSet> read(const std::string& name, bool expectSuccess = true)
	{
		Log::CaptureSink sink;
		NiftiIoAlgorithm reader(nullptr);
		EXPECT_EQ(reader.ioMode(), IoAlgorithm::Read);
		reader.setLocation(path(name));
		reader.compute();
		OwningDataList output = reader.takeOutput();
		if (!expectSuccess)
		{
			EXPECT_EQ(reader.status(), Algorithm::Error) << name;
			EXPECT_EQ(output.size(), 0) << name;
			EXPECT_GE(sink.count(Log::Error), 1) << name;
			return nullptr;
		}
		EXPECT_EQ(reader.status(), Algorithm::Success) << name;
		EXPECT_EQ(sink.count(Log::Error), 0) << name;
		auto images = output.extractAllImages(0, 0);
		EXPECT_EQ(images.size(), 1u) << name;
		if (images.size() != 1)
			return nullptr;
		return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(images.front().release()));
	}

	// Same images: descriptors (spacing to float precision), poses to float precision, elements
	// bit for bit.
	static void expectSameImages(const SharedImageSet& expected, const SharedImageSet& actual)
	{
		ASSERT_EQ(actual.size(), expected.size());
		for (int i = 0; i < expected.size(); ++i)
		{
			const SharedImage& a = *actual.get(i);
			const SharedImage& e = *expected.get(i);
			const ImageDescriptor& ad = a.descriptor();
			const ImageDescriptor& ed = e.descriptor();
			// NIfTI has no half-float type, so such images come back as float.
			EXPECT_EQ(ad.pixelType, ed.pixelType == PixelHalfFloat ? PixelFloat : ed.pixelType);
			EXPECT_EQ(ad.dimensions(), ed.dimensions());
			EXPECT_EQ(ad.channels, ed.channels);
			// The header keeps spacing, scaling and the sform as 32-bit floats, hence a small
			// tolerance here and exact comparison for the integers and flags.
			EXPECT_LT((ad.spacing - ed.spacing).norm(), 1e-6);
			EXPECT_EQ(ad.isMetric, ed.isMetric);
			// The tolerance is relative for large shifts but has a floor of 1e-6, since a shift of
			// 0 would otherwise allow no deviation at all.
			EXPECT_NEAR(ad.shift, ed.shift, 1e-6 * std::max(1.0, std::abs(ed.shift)));
			EXPECT_NEAR(ad.scale, ed.scale, 1e-6 * std::abs(ed.scale));
			EXPECT_LT((a.matrixToWorld() - e.matrixToWorld()).cwiseAbs().maxCoeff(), 1e-5) << a.matrixToWorld() << "\n\n" << e.matrixToWorld();
			// Works out the centre of voxel (0, 0, 0) from the pose and the pixel-to-image mapping
			// by hand, as an independent check of descriptorWorld() on the image that was read.
			const Eigen::Vector3d firstVoxel = e.matrixToWorld().topLeftCorner<3, 3>() * ed.pixelToImage(Eigen::Vector3d::Zero()) + e.matrixToWorld().topRightCorner<3, 1>();
			EXPECT_LT((a.descriptorWorld().pixelToWorld(Eigen::Vector3d::Zero()) - firstVoxel).norm(), 1e-5);
			// Equal sizes are asserted first, so that memcmp stays within both buffers.
			ASSERT_EQ(a.mem()->byteSize(), e.mem()->byteSize());
			EXPECT_EQ(std::memcmp(a.mem()->data(), e.mem()->data(), static_cast<std::size_t>(e.mem()->byteSize())), 0) << "elements differ";
		}
	}

	Filesystem::TemporaryDirectory folder;
};

// Runs the fixture's round trip once per pixel type; GetParam() supplies the type.
class NiftiPixelTypes
	: public NiftiIoAlgorithmTest
	, public ::testing::WithParamInterface<PixelType>
{
};

}

TEST_P(NiftiPixelTypes, WriteThenReadKeepsValuesSpacingAndPlacement)
{
	// The first pair gives a plain volume. The second needs the frame and channel dimensions as
	// well, and its unequal numbers would reveal a swap of the two. It overwrites the file of the
	// first pass.
	for (const auto& [channels, frames] : std::vector<std::pair<int, int>>{{1, 1}, {3, 2}})
	{
		SCOPED_TRACE("channels " + std::to_string(channels) + ", frames " + std::to_string(frames));
		const auto set = makeSet(GetParam(), channels, frames);
		ASSERT_EQ(write(*set, "image.nii"), Algorithm::Success);
		const auto back = read("image.nii");
		ASSERT_TRUE(back);
		EXPECT_EQ(back->name(), "image");
		expectSameImages(*set, *back);
	}
}

// googletest accepts only letters, digits and underscores in these names, so the type appears as
// its number.
INSTANTIATE_TEST_SUITE_P(EveryPixelType, NiftiPixelTypes,
	::testing::Values(PixelByte, PixelUByte, PixelShort, PixelUShort, PixelInt, PixelUInt, PixelFloat, PixelDouble, PixelHalfFloat),
	[](const ::testing::TestParamInfo<PixelType>& info) { return "Type" + std::to_string(static_cast<int>(info.param)); });

TEST_F(NiftiIoAlgorithmTest, ValueMappingLabelMapsTwoDimensionalImagesAndCompression)
{
	auto scaled = makeSet(PixelShort);
	// The mapping must come back in shift and scale while the stored elements stay untouched;
	// expectSameImages checks both.
	scaled->get(0)->mem()->setShiftAndScale(-5.0, 2.0);
	ASSERT_EQ(write(*scaled, "scaled.nii.gz"), Algorithm::Success);
	EXPECT_EQ(readFile("scaled.nii.gz").substr(0, 2), "\x1f\x8b") << "gzip";
	const auto scaledBack = read("scaled.nii.gz");
	ASSERT_TRUE(scaledBack);
	// Both parts of ".nii.gz" are dropped from the name.
	EXPECT_EQ(scaledBack->name(), "scaled");
	expectSameImages(*scaled, *scaledBack);

	auto labels = makeSet(PixelUByte);
	labels->setModality(Data::LabelMap);
	ASSERT_EQ(write(*labels, "labels.nii"), Algorithm::Success);
	const auto labelsBack = read("labels.nii");
	ASSERT_TRUE(labelsBack);
	EXPECT_EQ(labelsBack->modality(), Data::LabelMap);

	// A single slice with non-metric spacing: the set has to come back as a 2D image, with the
	// metric flag still off.
	ImageDescriptor flat(PixelFloat, 6, 5, 1, 1);
	flat.setSpacing(Eigen::Vector3d(0.25, 0.75, 1.0), false);
	auto plane = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(flat));
	plane->get(0)->mem()->setElement(7, 3.5);
	plane->get(0)->setMatrixToWorld(rotatedPose());
	ASSERT_EQ(write(*plane, "plane.nii"), Algorithm::Success);
	const auto planeBack = read("plane.nii");
	ASSERT_TRUE(planeBack);
	expectSameImages(*plane, *planeBack);
	EXPECT_EQ(planeBack->kind(), Data::KindImage);
}

TEST_F(NiftiIoAlgorithmTest, DamagedHeadersAreRefused)
{
	ASSERT_EQ(write(*makeSet(PixelUByte), "good.nii"), Algorithm::Success);
	const std::string good = readFile("good.nii");
	// 348 bytes of header and 4 extension bytes put the data at 352, followed by 5 * 4 * 3 voxels
	// of one byte each.
	ASSERT_EQ(good.size(), 352u + 60u);
	// Returns a copy of the good file with one header value overwritten. The dimension count is a
	// 16-bit number at 40 and width, height, slices, frames and channels follow at 42 to 50; the
	// data type is at 70, its bits per voxel at 72, and the three spacings start at 80.
	const auto patched = [&good](std::size_t offset, auto value) {
		std::string bytes = good;
		std::memcpy(bytes.data() + offset, &value, sizeof(value));
		return bytes;
	};
	// Some patches set neighbouring fields in one go. The absurd size fills the four 16-bit sizes
	// from width to frames with 32767 each, and the type cases write data type and bits per voxel
	// together. The wider type, 64 bits per voxel, asks for 480 bytes where the file has 60, so it
	// must be refused for its missing data.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"garbage", std::string(400, '\x55')},
		{"empty", ""},
		{"truncated data", good.substr(0, good.size() - 10)},
		{"truncated header", good.substr(0, 200)},
		{"header size", patched(0, std::int32_t(100))},
		{"zero width", patched(42, std::int16_t(0))},
		{"negative height", patched(44, std::int16_t(-4))},
		{"no dimensions", patched(40, std::int16_t(0))},
		{"absurd size", patched(42, std::int64_t(0x7fff7fff7fff7fff))},
		{"six dimensions", patched(52, std::int32_t(0x00020002)).replace(40, 2, std::string("\x06\x00", 2))},
		{"complex data", patched(70, std::int32_t(32 | (64 << 16)))},
		{"wider type than the data", patched(70, std::int32_t(64 | (64 << 16)))},
		{"two-file header", patched(344, std::int32_t(0x00316e69))},
		{"data offset inside the header", patched(108, 100.0f)},
		{"zero frames in use", patched(40, std::int16_t(4)).replace(48, 2, std::string("\0\0", 2))},
		{"NaN spacing", patched(80, std::numeric_limits<float>::quiet_NaN())},
		{"infinite spacing", patched(84, std::numeric_limits<float>::infinity())},
		{"zero spacing", patched(88, 0.0f)},
		{"negative spacing", patched(80, -0.5f)},
		{"NaN spacing of a flat axis", patched(46, std::int16_t(1)).replace(88, 4, std::string("\0\0\xc0\x7f", 4))},
	};
	for (const auto& [label, bytes] : cases)
	{
		SCOPED_TRACE(label);
		writeFile(label + ".nii", bytes);
		read(label + ".nii", false);
	}
	// The bytes are those of the good file; the .img extension alone has to cause the refusal.
	writeFile("good.img", good);
	read("good.img", false);

	// Sizes beyond dim[0] are unused; 0 there once divided by zero.
	const std::vector<std::pair<std::string, std::string>> unused = {
		{"zero frames unused", patched(48, std::int16_t(0))},
		{"zero channels unused", patched(50, std::int16_t(0))},
		{"negative sizes unused", patched(52, std::int32_t(-1))},
		{"frames unused", patched(48, std::int16_t(9))},
	};
	for (const auto& [label, bytes] : unused)
	{
		SCOPED_TRACE(label);
		writeFile(label + ".nii", bytes);
		// The good file uses three dimensions, so whatever stands from offset 48 on must not
		// matter. Even 9 claimed frames have to give one image.
		const auto image = read(label + ".nii");
		ASSERT_TRUE(image);
		EXPECT_EQ(image->size(), 1);
		EXPECT_EQ(image->get(0)->descriptor().dimensions(), Eigen::Vector3i(5, 4, 3));
		EXPECT_EQ(image->get(0)->descriptor().channels, 1);
	}

	// Sine values in double precision compress poorly, so cutting the packed file in half removes
	// real data and not just padding.
	SharedImageSet large(std::make_shared<SharedImage>(ImageDescriptor(PixelDouble, 64, 64, 16)));
	for (std::int64_t e = 0; e < 64 * 64 * 16; ++e)
		large.mem()->setElement(e, std::sin(double(e)));
	ASSERT_EQ(write(large, "packed.nii.gz"), Algorithm::Success);
	const std::string packed = readFile("packed.nii.gz");
	writeFile("cut.nii.gz", packed.substr(0, packed.size() / 2));
	read("cut.nii.gz", false);
	std::string badChecksum = packed;
	// A gzip file ends with a 4-byte CRC-32 and a 4-byte length. The sixth byte from the end lies
	// in the CRC, so the data itself still unpacks and only the checksum disagrees.
	badChecksum[badChecksum.size() - 6] ^= 0x40;
	writeFile("bad checksum.nii.gz", badChecksum);
	read("bad checksum.nii.gz", false);
	// The undamaged file still reads, so the two refusals above come from the damage.
	ASSERT_TRUE(read("packed.nii.gz"));
	read("missing.nii", false);
}

TEST_F(NiftiIoAlgorithmTest, CompressedDataIsReadThroughBeforeMemoryIsTaken)
{
	ASSERT_EQ(write(*makeSet(PixelUByte), "good.nii"), Algorithm::Success);
	std::string file = readFile("good.nii");
	// Written from offset 40: three dimensions, then 2000 x 2000 x 1000 voxels of one byte each.
	const std::int16_t claimed[4] = {3, 2000, 2000, 1000};  // 4 GB of voxels, 60 bytes there
	std::memcpy(file.data() + 40, claimed, sizeof(claimed));
	// Builds the gzip file by hand: header, stored data, then the CRC and the length of the
	// unpacked bytes. Both match, so the refusal has to come from comparing the claimed size with
	// the data that is there.
	std::string gzip("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
	gzip += TestSupport::deflateStored(file);
	TestSupport::put32(gzip, Crc32::compute(file.data(), file.size()));
	TestSupport::put32(gzip, static_cast<std::uint32_t>(file.size()));
	writeFile("claims.nii.gz", gzip);

	const std::string location = path("claims.nii.gz");
	// The child process gets 256 MB to spare. A reader that reserved the claimed 4 GB before it
	// had seen the data would run out of memory there, without harm to the test process.
	const int code = TestSupport::runWithMemoryHeadroom(std::uint64_t(256) << 20, [&location] {
		Log::CaptureSink sink;
		NiftiIoAlgorithm reader(nullptr);
		reader.setLocation(location);
		reader.compute();
		// Success means an error status, exactly one logged error and the message about missing
		// data; a refusal for another reason returns 1.
		const bool refused = reader.status() == Algorithm::Error && sink.count(Log::Error) == 1 &&
			sink.entries().back().message.find("shorter than its header says") != std::string::npos;
		return refused ? 0 : 1;
	});
	EXPECT_EQ(code, 0) << "1: not refused for its missing data; -1: the child died, most likely of an uncaught std::bad_alloc";
}

// nifticlib reads a quaternion or offset that is not a number as 0: such a file would load at
// the origin. The transform in use is refused, naming its field; the unused one is not looked at.
TEST_F(NiftiIoAlgorithmTest, TransformsThatAreNotNumbersAreRefusedByField)
{
	ASSERT_EQ(write(*makeSet(PixelUByte), "good.nii"), Algorithm::Success);
	const std::string good = readFile("good.nii");
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// Takes the bytes by value, unlike the helper of the previous tests, so that calls can be
	// nested to change several fields.
	const auto patched = [](std::string bytes, std::size_t offset, auto value) {
		std::memcpy(bytes.data() + offset, &value, sizeof(value));
		return bytes;
	};
	// qform_code 1, sform_code 0: the quaternion and its offsets place the image.
	const std::string qformOnly = patched(patched(good, 252, std::int16_t(1)), 254, std::int16_t(0));
	// The loop covers the six floats from 256 to 276, that is three quaternion parts and three
	// offsets. The check has to name the first of them, quatern_b.
	std::string allNan = qformOnly;
	for (std::size_t offset = 256; offset < 280; offset += 4)
		allNan = patched(allNan, offset, nan);
	// field is the name that must follow directly after the common text of the error message.
	struct Case
	{
		std::string label, bytes, field;
	};
	const std::vector<Case> cases = {
		{"NaN qoffset_x", patched(qformOnly, 268, nan), "qoffset_x"},
		{"infinite quatern_c", patched(qformOnly, 260, std::numeric_limits<float>::infinity()), "quatern_c"},
		{"every quaternion and offset NaN", allNan, "quatern_b"},
		{"NaN sform", patched(good, 280 + 12, nan), "srow_x[3]"},
	};
	for (const auto& [label, bytes, field] : cases)
	{
		SCOPED_TRACE(label);
		writeFile(label + ".nii", bytes);
		Log::CaptureSink sink;
		NiftiIoAlgorithm reader(nullptr);
		reader.setLocation(path(label + ".nii"));
		reader.compute();
		EXPECT_EQ(reader.status(), Algorithm::Error);
		EXPECT_EQ(reader.takeOutput().size(), 0);
		const auto entries = sink.entries();
		// Asserted because back() on an empty list is undefined.
		ASSERT_FALSE(entries.empty());
		EXPECT_NE(entries.back().message.find("its voxel-to-world transform is not invertible: " + field), std::string::npos)
			<< entries.back().message;
	}

	// A NaN qform beside an sform in use changes nothing.
	writeFile("unused qform.nii", patched(good, 268, nan));
	EXPECT_TRUE(read("unused qform.nii"));
}

TEST_F(NiftiIoAlgorithmTest, WritingRefusesSetsOneFileCannotHoldAndLeavesNoFile)
{
	// One file has a single pixel type and a single transform, so a set of mixed types and a set
	// whose second frame has another pose cannot be stored. tooWide has 40000 voxels in a row,
	// above the 32767 that a 16-bit dimension holds.
	const SharedImageSet empty;
	auto mixed = makeSet(PixelFloat);
	mixed->add(makeSet(PixelDouble)->getShared(0));
	auto moved = makeSet(PixelFloat, 1, 2);
	moved->get(1)->setMatrixToWorld(Eigen::Matrix4d::Identity());
	const SharedImageSet noMemory(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4), false));
	const SharedImageSet tooWide(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 40000, 1, 1)));
	const auto good = makeSet(PixelFloat);
	ASSERT_TRUE(Filesystem::createDirectories(folder.path() / "folder.nii"));

	const std::vector<std::pair<const SharedImageSet*, std::string>> cases = {
		{&empty, "empty.nii"},
		{mixed.get(), "mixed.nii"},
		{moved.get(), "moved.nii"},
		{&noMemory, "nomemory.nii"},
		{&tooWide, "wide.nii"},
		{good.get(), "good.img"},
		{good.get(), "folder.nii"},
	};
	// The last two cases pair a writable set with an unsuitable target: a .img name and a path
	// that is already a directory.
	for (const auto& [set, name] : cases)
	{
		Log::CaptureSink sink;
		EXPECT_EQ(write(*set, name), Algorithm::Error) << name;
		EXPECT_GE(sink.count(Log::Error), 1) << name;
	}
	// The directory made above must be all that is left, so a temporary file under another name
	// would fail the test too.
	std::vector<std::string> left;
	for (const auto& item : std::filesystem::directory_iterator(folder.path().native()))
		left.push_back(item.path().filename().string());
	EXPECT_EQ(left, std::vector<std::string>{"folder.nii"});
}

TEST_F(NiftiIoAlgorithmTest, NibabelReadsOurFilesWhereWePlacedThem)
{
	const auto rigid = makeSet(PixelFloat, 1, 1);
	const auto vectors = makeSet(PixelShort, 2, 3);
	Eigen::Matrix4d sheared = rotatedPose();
	// Changing one matrix element makes the image axes oblique to each other. A quaternion with
	// spacings cannot express that, so this file must carry its placement in the sform and have a
	// qform code of 0.
	sheared(0, 1) += 0.4;
	const auto shearedSet = makeSet(PixelUByte, 1, 1, sheared);
	ASSERT_EQ(write(*rigid, "rigid.nii"), Algorithm::Success);
	ASSERT_EQ(write(*vectors, "vectors.nii.gz"), Algorithm::Success);
	ASSERT_EQ(write(*shearedSet, "sheared.nii"), Algorithm::Success);

	// Per file: the shape padded to five numbers, qform and sform codes, the sform and qform
	// affines, the zooms and every value in NIfTI order (x fastest).
	const char* script = R"(import sys, nibabel, numpy
for name in sys.argv[1:]:
    image = nibabel.load(name)
    shape = list(image.shape) + [1] * (5 - len(image.shape))
    print(*shape)
    print(int(image.header["qform_code"]), int(image.header["sform_code"]))
    print(*image.affine.ravel())
    print(*image.get_qform().ravel())
    print(*image.header.get_zooms()[:3])
    print(*numpy.asarray(image.dataobj).ravel(order="F"))
)";
	const auto result = PythonRunner::run(folder.path(), script, {path("rigid.nii"), path("vectors.nii.gz"), path("sheared.nii")});
	ASSERT_EQ(result.exitCode, 0) << result.output;
	const std::vector<double> values = PythonRunner::numbers(result.output);

	std::size_t at = 0;
	// Hands out the next n numbers of the script's output. If the output is short, the failure is
	// recorded and zeros fill the gap, so the code below can index the result without further
	// checks.
	const auto next = [&](std::size_t n) {
		EXPECT_LE(at + n, values.size());
		std::vector<double> out(values.begin() + static_cast<std::ptrdiff_t>(std::min(at, values.size())),
			values.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, values.size())));
		at += n;
		out.resize(n);
		return out;
	};
	// numpy's ravel() lists a matrix row by row, so element (r, c) is number 4 * r + c.
	const auto matrixOf = [](const std::vector<double>& v) {
		Eigen::Matrix4d m;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				m(r, c) = v[static_cast<std::size_t>(4 * r + c)];
		return m;
	};
	for (const auto& [set, rigidPose] : std::vector<std::pair<const SharedImageSet*, bool>>{{rigid.get(), true}, {vectors.get(), true}, {shearedSet.get(), false}})
	{
		const ImageDescriptor& d = set->get(0)->descriptor();
		const int frames = set->size();
		// For the vectors file this is 5, 4, 3, 3, 2: frames come fourth and channels fifth. A
		// plain volume has 1 in both places, through the script's padding.
		EXPECT_EQ(next(5), (std::vector<double>{5, 4, 3, double(frames), double(d.channels)}));
		EXPECT_EQ(next(2), (std::vector<double>{rigidPose ? 1.0 : 0.0, 1.0}));
		const Eigen::Matrix4d expected = voxelToWorld(*set->get(0));
		EXPECT_LT((matrixOf(next(16)) - expected).cwiseAbs().maxCoeff(), 1e-5) << "sform";
		const Eigen::Matrix4d qform = matrixOf(next(16));
		// The sheared set has no valid qform, so its numbers are consumed but not compared.
		if (rigidPose)
		{
			EXPECT_LT((qform - expected).cwiseAbs().maxCoeff(), 1e-5) << "qform";
		}
		const std::vector<double> zooms = next(3);
		EXPECT_LT((Eigen::Vector3d(zooms[0], zooms[1], zooms[2]) - d.spacing).norm(), 1e-6);
		const std::vector<double> data = next(static_cast<std::size_t>(d.numberOfElements() * frames));
		// k runs through the file's order, with x fastest and the channel slowest. The set keeps
		// its frames as separate images, so the loops have to pick frame t and channel c for each
		// value; the vectors file has 60 * 2 * 3 = 360 of them.
		std::size_t k = 0;
		for (int c = 0; c < d.channels; ++c)
			for (int t = 0; t < frames; ++t)
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x, ++k)
							ASSERT_EQ(float(data[k]), float(set->get(t)->mem()->element(d.index(x, y, z, c)))) << x << " " << y << " " << z << " " << t << " " << c;
	}
	// All numbers must be used up; a remainder would mean that nibabel saw more data than was
	// written.
	EXPECT_EQ(at, values.size());
}

TEST_F(NiftiIoAlgorithmTest, WeReadNibabelsFilesWhereItPlacedThem)
{
	// Along the first axis the numbers grow by 6, along the second by 2 and along the third by 1,
	// less 5, which gives each voxel a value of its own. The third column of the affine points
	// along -z, so the voxel axes are left-handed.
	const char* script = R"(import sys, nibabel, numpy
data = numpy.arange(24, dtype=numpy.int16).reshape(4, 3, 2) - 5
c, s = numpy.cos(0.6), numpy.sin(0.6)
affine = numpy.array([[0.8 * c, -1.5 * s, 0, 10], [0.8 * s, 1.5 * c, 0, -20], [0, 0, -3.0, 30], [0, 0, 0, 1]])
for name in sys.argv[1:]:
    header = nibabel.Nifti1Header(endianness=">" if "big" in name else "<")
    image = nibabel.Nifti1Image(data, affine, header)
    image.set_data_dtype(numpy.int16)
    image.header.set_xyzt_units("mm")
    nibabel.save(image, name)
)";
	const auto result = PythonRunner::run(folder.path(), script, {path("theirs.nii"), path("theirs.nii.gz"), path("theirs big-endian.nii")});
	ASSERT_EQ(result.exitCode, 0) << result.output;
	const double c = std::cos(0.6), s = std::sin(0.6);
	Eigen::Matrix4d affine;
	affine << 0.8 * c, -1.5 * s, 0, 10, 0.8 * s, 1.5 * c, 0, -20, 0, 0, -3.0, 30, 0, 0, 0, 1;
	// Confirms that nibabel really swapped the bytes; otherwise the third file would repeat the
	// first.
	ASSERT_EQ(readFile("theirs big-endian.nii").substr(0, 4), std::string("\0\0\x01\x5c", 4)) << "header size 348, big-endian";
	for (const char* name : {"theirs.nii", "theirs.nii.gz", "theirs big-endian.nii"})
	{
		SCOPED_TRACE(name);
		const auto set = read(name);
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 1);
		const SharedImage& image = *set->get(0);
		const ImageDescriptor& d = image.descriptor();
		EXPECT_EQ(d.pixelType, PixelShort);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(4, 3, 2));
		EXPECT_EQ(d.channels, 1);
		EXPECT_TRUE(d.isMetric);
		// The spacings are the lengths of the affine's columns. The minus sign of -3.0 cannot
		// appear in a length, so it has to survive in the pose, which the positions below check.
		EXPECT_LT((d.spacing - Eigen::Vector3d(0.8, 1.5, 3.0)).norm(), 1e-6);
		EXPECT_EQ(d.scale, 1.0);
		EXPECT_EQ(d.shift, 0.0);
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 4; ++x)
				{
					// The script's formula by index: voxel (3, 2, 1) holds 18 + 4 + 1 - 5 = 18.
					EXPECT_EQ(image.mem()->element(d.index(x, y, z)), x * 6 + y * 2 + z - 5);
					const Eigen::Vector3d voxel(x, y, z);
					EXPECT_LT((image.descriptorWorld().pixelToWorld(voxel) - (affine * voxel.homogeneous()).head<3>()).norm(), 1e-5);
				}
	}
}

// What of a set a NIfTI file cannot hold is named, so that a writer can say it; what the file
// holds, and what reading gives back anyway, is not.
TEST(NiftiNotHeld, NamesWhatOfASetTheFileCannotHold)
{
	const auto set = [](int images) {
		auto made = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
			made->add(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 2, 2, 2)));
		return made;
	};
	// The mask covers the first image of the set and uses a copy of that image as its content.
	const auto mask = [](const SharedImageSet& images) {
		return std::make_shared<ExplicitIntensityMask>(*images.get(0), images.get(0)->clone());
	};
	struct Case
	{
		const char* what;
		// A function and not a finished set, because an initializer list copies its elements and a
		// unique_ptr cannot be copied.
		std::function<std::unique_ptr<SharedImageSet>()> make;
		std::vector<std::string> notHeld;
	};
	const std::vector<Case> cases = {
		{"plain", [&] { return set(1); }, {}},
		{"a mask", [&] {
			 auto s = set(1);
			 s->setMask(mask(*s), 0);
			 return s;
		 },
			{"the mask of its image"}},
		{"one mask of two", [&] {
			 // Here the message must count the masked images instead of speaking of a single one.
			 auto s = set(2);
			 s->setMask(mask(*s), 1);
			 return s;
		 },
			{"the masks of 1 of its 2 images"}},
		{"a modality", [&] {
			 auto s = set(1);
			 s->setModality(Data::CT);
			 return s;
		 },
			{"its modality (CT)"}},
		{"default label names", [&] {
			 auto s = set(1);
			 s->setModality(Data::LabelMap);
			 // Label 1 gets exactly the name and colour it has by default. Reading gives those
			 // back anyway, so nothing may be reported.
			 s->components().getOrCreate<LabelDataComponent>().setLabelConfig(1, LabelDataComponent::defaultLabelConfig(1));
			 return s;
		 },
			{}},
		{"own label names", [&] {
			 auto s = set(1);
			 s->setModality(Data::LabelMap);
			 s->components().getOrCreate<LabelDataComponent>().setLabelConfig(1, {"Liver", Eigen::Vector4d(1, 0, 0, 1)});
			 return s;
		 },
			{"the names and colours of its labels"}},
		{"display options", [&] {
			 auto s = set(1);
			 // The component exists with its default values, and that is enough for it to be
			 // named.
			 s->components().getOrCreate<DisplayOptions2d>();
			 return s;
		 },
			{"its display options (window and level)"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		EXPECT_EQ(NiftiIoAlgorithm::notHeld(*c.make()), c.notHeld);
	}
}

// The displacement of unevenField at a world point of its grid: (1.4, -0.6, 0.3) mm at the pose's
// origin, growing by 0.08 per mm along x in the direction (1, 1, -1). It is affine, so the field's
// trilinear values between its grid points are exactly this.
Eigen::Vector3d unevenDisplacement(const Eigen::Vector3d& world)
{
	// Only x matters, measured from the pose's origin. At 10 mm along x the displacement is (1.4 +
	// 0.8, -0.6 + 0.8, 0.3 - 0.8) = (2.2, 0.2, -0.5).
	const double x = world.x() - rotatedPose()(0, 3);
	return Eigen::Vector3d(1.4, -0.6, 0.3) + 0.08 * x * Eigen::Vector3d(1, 1, -1);
}

// A field of unevenDisplacement on a grid of 1.5 mm, centred on the pose's origin, that covers the
// sets made above and the points that show them.
std::shared_ptr<GlDenseDeformation> unevenField()
{
	// Sixteen points of 1.5 mm span 24 mm per axis, with three channels for the components of the
	// displacement.
	ImageDescriptor grid(PixelFloat, 16, 16, 16, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(1.5), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	SharedImage& image = field->displacementField();
	image.setMatrixToWorld(rotatedPose());
	// Taken after the pose is set, because the world positions in the loop depend on it.
	const ImageDescriptorWorld world = image.descriptorWorld();
	auto* u = static_cast<float*>(image.mem()->data());
	for (int z = 0; z < 16; ++z)
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 16; ++x)
			{
				const Eigen::Vector3d d = unevenDisplacement(world.pixelToWorld(Eigen::Vector3d(x, y, z)));
				for (int c = 0; c < 3; ++c)
					u[grid.index(x, y, z, c)] = static_cast<float>(d[c]);
			}
	// The loop wrote through a raw pointer, past the image's own setters, so the change is
	// announced here, after the last write.
	image.setDirtyMem();
	return field;
}

// The point at which the deformed set shows what its image holds at `world`: p with
// p + unevenDisplacement(p) = world, solved in closed form.
Eigen::Vector3d unevenPreimage(const Eigen::Vector3d& world)
{
	// From p.x + 1.4 + 0.08 * (p.x - origin) = world.x follows the line below. With origin 12.5
	// and world.x = 13.9 it gives 13.5 / 1.08 = 12.5. The displacement does not depend on y and z,
	// so they can be 0 in the last step.
	const double origin = rotatedPose()(0, 3);
	const double x = (world.x() - 1.4 + 0.08 * origin) / 1.08;
	return world - unevenDisplacement(Eigen::Vector3d(x, 0, 0));
}

// Intensities that vary linearly in the world, one function per frame and channel, so that the
// expected value of a resampled voxel needs no interpolation: f(p) = 100 + g . (p - o).
double linearIntensity(const Eigen::Vector3d& world, int frame, int channel)
{
	// At the pose's origin the value is 100 for all frames and channels. The gradient tells them
	// apart: frame 1, channel 2 has (2.5, -0.5, 0).
	const Eigen::Vector3d g = Eigen::Vector3d(2.0, -1.5, 1.0) + 0.5 * Eigen::Vector3d(frame, channel, -channel);
	return 100.0 + g.dot(world - rotatedPose().topRightCorner<3, 1>());
}

// Labels 1 to 3 in bands of the voxel index, with a voxel of zeros between the bands.
int bandLabel(int x, int y, int z)
{
	// Along x the result cycles through 0, 1, 2, 3. Voxel (3, 1, 2) gives 7 % 4 = 3.
	const int band = (x + 2 * y + z) % 4;
	return band;
}

// A set that carries a deformation is written as it shows, checked against what the field must
// give, computed here from the field's formula: a label map's labels lie where the field sends
// their voxels (each written label voxel pulls back into a voxel of that label, and each label's
// centroid is where its voxels' centroid is sent), other images hold at each voxel the intensity
// at the point the field pulls it back to. The written images differ from the unwarped ones; the
// set's own images stay as they were, and the file reads back without a deformation.
TEST_F(NiftiIoAlgorithmTest, DeformedSetsAreWrittenAsTheyShow)
{
	const struct
	{
		PixelType type;
		int channels, frames;
		Data::Modality modality;
		Resampling resampling;
		// For integer types, rounding the source values costs at most 0.5 and rounding the
		// interpolated result another 0.5, so 1.0 covers both. Labels have no tolerance, as
		// nearest-neighbour sampling may not invent values.
		double tolerance;  // of a resampled intensity: integers are rounded when stored and when resampled
	} cases[] = {
		{PixelUByte, 1, 1, Data::LabelMap, Resampling::Nearest, 0.0},
		{PixelUByte, 1, 2, Data::LabelMap, Resampling::Nearest, 0.0},
		{PixelUByte, 1, 1, Data::NoModality, Resampling::Trilinear, 1.0 + 1e-9},
		{PixelShort, 1, 2, Data::CT, Resampling::Trilinear, 1.0 + 1e-9},
		{PixelFloat, 3, 1, Data::NoModality, Resampling::Trilinear, 1e-3},
	};
	const auto field = unevenField();
	for (const auto& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "pixel type " << c.type << ", modality " << c.modality << ", " << c.frames << " frames");
		const bool labels = c.modality == Data::LabelMap;
		// Images large enough that most of their voxels pull back within them.
		ImageDescriptor descriptor(c.type, 9, 8, 6, c.channels);
		descriptor.setSpacing(Eigen::Vector3d(0.5, 1.25, 2.0), true);
		auto set = std::make_unique<SharedImageSet>();
		for (int frame = 0; frame < c.frames; ++frame)
		{
			auto image = std::make_shared<SharedImage>(descriptor);
			image->setMatrixToWorld(rotatedPose());
			set->add(std::move(image));
		}
		set->setName("image");
		set->setModality(c.modality);
		// Frame 0 stands for all frames here, since they share one descriptor and pose.
		const ImageDescriptorWorld placed = set->get(0)->descriptorWorld();
		const ImageDescriptor& d = placed.descriptor();
		for (int frame = 0; frame < c.frames; ++frame)
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						for (int channel = 0; channel < d.channels; ++channel)
							set->get(frame)->mem()->setElement(d.index(x, y, z, channel),
								labels ? (bandLabel(x, y, z) + frame) % 4 : linearIntensity(placed.pixelToWorld(Eigen::Vector3d(x, y, z)), frame, channel));
		// Cloned before the field is attached, so plain keeps the original values without a
		// deformation. It is the reference for the label lookups and for the final check that the
		// set did not change.
		const auto plain = set->clone();
		ASSERT_TRUE(set->setDeformation(field));
		ASSERT_EQ(NiftiIoAlgorithm::resamplingOf(*set), c.resampling);
		EXPECT_EQ(NiftiIoAlgorithm::resamplingOf(*plain), std::nullopt);

		Log::CaptureSink sink;
		NiftiIoAlgorithm writer(set.get());
		writer.setLocation(path("deformed.nii"));
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
		ASSERT_TRUE(writer.deformedWriting());
		EXPECT_EQ(writer.deformedWriting()->resampling, c.resampling);
		EXPECT_TRUE(writer.deformedWriting()->moved);
		EXPECT_EQ(sink.count(Log::Warning), 0);
		auto written = read("deformed.nii");
		ASSERT_TRUE(written);
		EXPECT_FALSE(written->deformation());
		ASSERT_EQ(written->size(), c.frames);
		ASSERT_EQ(write(*plain, "plain.nii"), Algorithm::Success);
		auto unwarped = read("plain.nii");
		ASSERT_TRUE(unwarped);

		for (int frame = 0; frame < c.frames; ++frame)
		{
			SCOPED_TRACE(::testing::Message() << "frame " << frame);
			const SharedImage& out = *written->get(frame);
			// The comparison goes through world positions, so the written grid need not match the
			// source grid voxel for voxel.
			const ImageDescriptorWorld at = out.descriptorWorld();
			const ImageDescriptor& od = out.descriptor();
			EXPECT_EQ(od.spacing, d.spacing);
			EXPECT_EQ(od.channels, d.channels);
			const SharedImage& before = *plain->get(frame);
			int checked = 0, differing = 0;
			// Indexed by label; entry 0 stays unused because background voxels are not summed.
			std::vector<Eigen::Vector3d> writtenSum(4, Eigen::Vector3d::Zero()), expectedSum(4, Eigen::Vector3d::Zero());
			std::vector<int> writtenCount(4, 0), expectedCount(4, 0);
			for (int z = 0; z < od.slices; ++z)
				for (int y = 0; y < od.height; ++y)
					for (int x = 0; x < od.width; ++x)
					{
						const Eigen::Vector3d p = at.pixelToWorld(Eigen::Vector3d(x, y, z));
						// Where the field pulls this voxel back to, in the image's voxels.
						const Eigen::Vector3d q = placed.worldToPixel(p + unevenDisplacement(p));
						const Eigen::Vector3d sourceSize(d.width, d.height, d.slices);
						// inside means between the outermost voxel centres, where interpolation
						// has all its neighbours; beyond means more than half a voxel outside
						// them. For a width of 9 that is 0 to 8 against below -0.5 or above 8.5.
						// Intensities in the margin between the two are not checked.
						const bool inside = (q.array() >= -1e-6).all() && (q.array() <= sourceSize.array() - 1.0 + 1e-6).all();
						const bool beyond = (q.array() < -0.5 - 1e-6).any() || (q.array() > sourceSize.array() - 0.5 + 1e-6).any();
						for (int channel = 0; channel < od.channels; ++channel)
						{
							const double value = out.mem()->element(od.index(x, y, z, channel));
							// What the unwarped image shows at the same point (its content there).
							const Eigen::Vector3d own = placed.worldToPixel(p);
							if (labels)
							{
								const int label = static_cast<int>(value);
								// A written 0 is not compared here. A label that was lost
								// altogether shows up later, through its count and centroid.
								if (label != 0)
								{
									// Rounds to the nearest voxel, as nearest-neighbour sampling
									// does: 3.4 gives 3 and 3.6 gives 4. contains() must hold
									// before the index is used.
									const Eigen::Vector3i n = (q.array() + 0.5).floor().cast<int>().matrix();
									ASSERT_TRUE(d.contains(n.x(), n.y(), n.z())) << "a label where the field pulls back to no voxel: " << p.transpose();
									EXPECT_EQ(label, static_cast<int>(before.mem()->element(d.index(n.x(), n.y(), n.z())))) << p.transpose();
									writtenSum[static_cast<std::size_t>(label)] += p;
									++writtenCount[static_cast<std::size_t>(label)];
								}
								++checked;
								const Eigen::Vector3i m = (own.array() + 0.5).floor().cast<int>().matrix();
								// Counts voxels whose label differs from what the undeformed image
								// has at the same world point, with 0 outside it.
								differing += label != (d.contains(m.x(), m.y(), m.z()) ? static_cast<int>(before.mem()->element(d.index(m.x(), m.y(), m.z()))) : 0);
								continue;
							}
							if (inside)
							{
								const double expected = linearIntensity(p + unevenDisplacement(p), frame, channel);
								EXPECT_NEAR(value, expected, c.tolerance) << p.transpose();
								// A change has to exceed 1.0 to count, so that rounding of integer
								// types cannot pass for a deformation.
								differing += std::abs(value - linearIntensity(p, frame, channel)) > 1.0;
								++checked;
							}
							else if (beyond)
							{
								EXPECT_EQ(value, 0.0) << p.transpose();
								++checked;
							}
						}
					}
			// Guards against a test that passes because hardly any voxel met the conditions: more
			// than 216 checks are needed for 9 x 8 x 6 source voxels.
			EXPECT_GT(checked, d.numberOfPixels() / 2);
			EXPECT_GT(differing, 0) << "the written image is the unwarped one";
			if (labels)
			{
				// Each label's voxels where the field sends them, against the written label.
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
							if (const int label = static_cast<int>(before.mem()->element(d.index(x, y, z))); label != 0)
							{
								// Goes the other way from the loop above: it takes a source voxel
								// and asks where the deformed set shows it. Agreement of both
								// directions rules out a field applied with the wrong sign.
								expectedSum[static_cast<std::size_t>(label)] += unevenPreimage(placed.pixelToWorld(Eigen::Vector3d(x, y, z)));
								++expectedCount[static_cast<std::size_t>(label)];
							}
				for (std::size_t label = 1; label < 4; ++label)
				{
					SCOPED_TRACE(::testing::Message() << "label " << label);
					// Both counts are divisors below.
					ASSERT_GT(expectedCount[label], 0);
					ASSERT_GT(writtenCount[label], 0);
					const Eigen::Vector3d expected = expectedSum[label] / expectedCount[label];
					const Eigen::Vector3d got = writtenSum[label] / writtenCount[label];
					// Within half a voxel along each of the image's axes.
					EXPECT_LT(((placed.worldToPixelMatrix().topLeftCorner<3, 3>() * (got - expected)).array().abs() - 0.5).maxCoeff(), 0.0) << got.transpose() << " vs " << expected.transpose();
				}
			}
		}
		// Writing must not resample the set in place, so its elements are compared bit for bit
		// with the clone.
		expectSameImages(*plain, *set);
	}
}


// A field that moves none of the voxels leaves the images as they are, a label map voxel for
// voxel, and the writer says so instead of saying that it resampled them.
TEST_F(NiftiIoAlgorithmTest, AFieldThatMovesNothingLeavesTheImagesAsTheyAre)
{
	// No displacement is written into this field, so the test counts on a new field holding zeros.
	ImageDescriptor grid(PixelFloat, 4, 4, 4, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(3.0), true);
	auto zero = std::make_shared<GlDenseDeformation>(grid);
	zero->displacementField().setMatrixToWorld(rotatedPose());
	for (const Data::Modality modality : {Data::LabelMap, Data::CT})
	{
		SCOPED_TRACE(::testing::Message() << "modality " << modality);
		auto set = makeSet(PixelUByte, 1, 2);
		set->setModality(modality);
		// Taken before the field is attached, as the reference for the values in the file.
		const auto plain = set->clone();
		ASSERT_TRUE(set->setDeformation(zero));
		Log::CaptureSink sink;
		NiftiIoAlgorithm writer(set.get());
		writer.setLocation(path("unmoved.nii"));
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
		ASSERT_TRUE(writer.deformedWriting());
		// A deformation was present, so there is a report, but it has to state that no voxel
		// moved.
		EXPECT_FALSE(writer.deformedWriting()->moved);
		EXPECT_TRUE(sink.contains(Log::Info, "Core.IoAlgorithm",
			"Wrote '" + path("unmoved.nii") + "' with the images as they are: the image set's deformation field moves none of their voxels"));
		auto written = read("unmoved.nii");
		ASSERT_TRUE(written);
		// The set contains 0 and 255 and the comparison is bit for bit, so even a resampling that
		// rounds one value differently would fail.
		expectSameImages(*plain, *written);
	}
}
