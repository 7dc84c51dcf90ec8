/*
 * Feeds damaged and hand-made data files to the loader and expects each bad one to be refused with
 * a logged error. One group starts from a saved file with every host type in it and truncates it
 * or changes its bytes, with the checksum left alone or recomputed. The other group builds files
 * field by field, so that a single rule is broken in an otherwise plausible file. Valid files made
 * by the same builders are loaded as well, which shows that a refusal comes from the broken field
 * and not from the builder.
 */
#include "IoTestSupport.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/HostFilePlugins.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace Talvenor;
using namespace IoTest;

namespace {

// A small file that reaches every parser: a block with sub-blocks and defaults, and one object
// of each host type, with attributes and data components.
class SmallFile : public ::testing::Test
{
protected:
	// Builds the file once for each test and keeps it in `bytes`; the tests damage copies of it.
	void SetUp() override
	{
		block.setParam("name", std::string("small"));
		block.setParam("scale", 2.5, 1.0);
		block.setParamAttributes("scale", {{"min", "0"}});
		block.addSubProperties("child")->setParam("v", Eigen::Vector3d(1, 2, 3));

		mesh.setName("mesh");
		mesh.addVertex({0, 0, 0});
		mesh.addVertex({1, 0, 0});
		mesh.addVertex({0, 1, 0});
		mesh.addFace({0, 1, 2});
		mesh.setVertexColor(0, {1, 0, 0, 1});
		mesh.setFaceLabel(0, 3);
		mesh.setHalfedgeColor(1, 0, {0, 1, 0, 1});
		mesh.components().getOrCreate<UnrestoredDataComponents>().set("Legacy", block);

		cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}});
		// Only the second of the two points is given a normal, and below only the first node is
		// given features, so the file also holds partly filled attributes.
		cloud->setNormal(1, {0, 0, 1});

		graph.addNode(Graph::NodeInfo{{0, 0, 0}, {1.0, 2.0}});
		graph.addNode({1, 1, 1});
		graph.addEdge(0, 1);

		ImageDescriptor d(PixelShort, 3, 2, 2, 1);
		d.scale = 2;
		images.add(std::make_shared<SharedImage>(d));
		images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 1, 1, 1, 1), false));

		bytes = save({&mesh, cloud.get(), &graph, &images}, &block);
		// The undamaged bytes must load, or the refusals expected by the tests would prove
		// nothing.
		ASSERT_TRUE(TalvenorFile(bytes).load());
	}

	Properties block{"block"};
	Mesh mesh;
	std::unique_ptr<PointCloud> cloud;
	Graph graph;
	SharedImageSet images;
	std::vector<char> bytes;
};

}

TEST_F(SmallFile, EveryTruncationIsRefused)
{
	// Starts with no bytes at all and stops one byte short of the full file, which is valid.
	for (std::size_t size = 0; size < bytes.size(); ++size)
		expectRefused(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)), "truncated to " + std::to_string(size));
}

// The same cut inside the body of a file whose header and checksum are made to agree with it:
// the parsers themselves must notice.
TEST_F(SmallFile, EveryTruncatedBodyIsRefusedByTheParsers)
{
	// The last 8 bytes hold the checksum and the first 24 the header, so the cuts run from an
	// empty body to one that lacks its last byte. A cut at bodyEnd would give back the whole file.
	const std::size_t bodyEnd = bytes.size() - 8;
	for (std::size_t cut = 24; cut < bodyEnd; ++cut)
	{
		std::vector<char> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
		// Puts 8 bytes back at the end so that reseal has a checksum field to fill in.
		damaged.insert(damaged.end(), bytes.end() - 8, bytes.end());
		reseal(damaged);
		expectRefused(damaged, "body cut at " + std::to_string(cut));
	}
}

TEST_F(SmallFile, EveryFlippedByteIsRefused)
{
	for (std::size_t i = 0; i < bytes.size(); ++i)
	{
		std::vector<char> damaged = bytes;
		// XOR with a non-zero mask changes any byte, for example 0x00 to 0x5A. Header and checksum
		// bytes are flipped too.
		damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
		expectRefused(damaged, "byte " + std::to_string(i) + " flipped");
	}
}

// With a matching checksum a changed byte reaches the parsers: they either read a valid file
// (a changed value) or refuse it with a message, and never read outside the data.
TEST_F(SmallFile, ChangedBytesBehindAValidChecksumNeverCrash)
{
	int refused = 0;
	// Covers the body only. The sum i + 8 stands on the left because a subtraction from the
	// unsigned size could wrap for a short file.
	for (std::size_t i = 24; i + 8 < bytes.size(); ++i)
		for (unsigned char mask : {0x01, 0x80, 0xFF})
		{
			std::vector<char> damaged = bytes;
			// The masks flip the lowest bit, the highest bit or all eight, so a count changes by
			// one or a lot and a sign can turn over.
			damaged[i] = static_cast<char>(damaged[i] ^ mask);
			reseal(damaged);
			Log::CaptureSink sink;
			TalvenorFile file(damaged);
			if (!file.load())
			{
				++refused;
				EXPECT_TRUE(hasError(sink)) << "byte " << i << " mask " << int(mask);
			}
		}
	// Shows that some changes did reach a check in the parsers; how many depends on the fixture's
	// data.
	EXPECT_GT(refused, 0);
}

TEST(TalvenorFileRefusals, ForeignAndEmptyInput)
{
	expectRefused({}, "empty");
	// At 60 bytes the text is longer than the 24-byte header and the 8-byte checksum together, so
	// it cannot be turned away merely for being short.
	const std::string text = "This is not a data file, only some text that is long enough.";
	expectRefused(std::vector<char>(text.begin(), text.end()), "text");

	// A file without objects is enough here, since each copy below changes one header field: the
	// version at offset 8, the flags at 12 and the body length at 16.
	std::vector<char> bytes = save({});
	std::vector<char> newer = bytes;
	putLittle<std::uint32_t>(newer, 8, 2);
	expectRefused(newer, "newer version");
	std::vector<char> flagged = bytes;
	putLittle<std::uint32_t>(flagged, 12, 1);
	expectRefused(flagged, "unknown flags");
	std::vector<char> tooLong = bytes;
	// The largest value also tests the arithmetic: adding the 24 header bytes to it in 64 bits
	// would wrap round to 23, which looks like a small length.
	putLittle<std::uint64_t>(tooLong, 16, std::numeric_limits<std::uint64_t>::max());
	expectRefused(tooLong, "declared length beyond the data");
}

namespace {

// An object's payload with a valid start, stored-form version 1 and an identity matrix, followed
// by what the callback writes. Cases with a wrong version or matrix have to write these fields
// themselves.
std::vector<char> payload(const std::function<void(StreamWriter&)>& write)
{
	return bytesOf([&](StreamWriter& w) {
		w.write(std::uint32_t(1));
		const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
		w.writeArray(identity, 16);
		write(w);
	});
}

// About 1.1 million million. As a length or count it fits its 64-bit field but is far more than
// the few bytes that follow, so it must be checked against them before memory is requested.
constexpr std::uint64_t kHuge = std::uint64_t(1) << 40;

struct CraftedCase
{
	const char* what;
	std::vector<char> bytes;
};

// A file body is a flag for the block, the block as a section with its length if the flag is set,
// the number of objects, then their records. Each case breaks one of these or a field further in,
// and keeps the fields around it valid so that nothing else explains the refusal.
std::vector<CraftedCase> craftedCases()
{
	using Ids = std::uint32_t;
	std::vector<CraftedCase> cases;
	cases.push_back({"huge object count", craftFile([](StreamWriter& w) {
						 w.writeBool(false);
						 w.write(std::numeric_limits<std::uint32_t>::max());
					 })});
	cases.push_back({"block flag neither 0 nor 1", craftFile([](StreamWriter& w) {
						 w.write(std::uint8_t(7));
						 w.write(std::uint32_t(0));
					 })});
	// The length is written by hand in place of a section, and only the 4 bytes of the object
	// count follow it.
	cases.push_back({"huge block length", craftFile([](StreamWriter& w) {
						 w.writeBool(true);
						 w.write(kHuge);
						 w.write(std::uint32_t(0));
					 })});
	// The section's own length is right here, so the parser gets as far as the text length. That
	// is 16 below 2^32: adding 16 or more to it in 32 bits would wrap to a small number.
	cases.push_back({"huge text length in a block", craftFile([](StreamWriter& w) {
						 w.writeBool(true);
						 writeSection(w, bytesOf([](StreamWriter& b) { b.write(std::uint32_t(0xFFFFFFF0u)); }));
						 w.write(std::uint32_t(0));
					 })});
	cases.push_back({"huge sub-block count", craftFile([](StreamWriter& w) {
						 w.writeBool(true);
						 writeSection(w, bytesOf([](StreamWriter& b) {
										  b.writeString("");
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(0xFFFFFFFFu));
									  }));
						 w.write(std::uint32_t(0));
					 })});
	// A block with one parameter "p" that is complete except for its value kind of 200, so the
	// reader cannot blame missing bytes.
	cases.push_back({"unknown value kind", craftFile([](StreamWriter& w) {
						 w.writeBool(true);
						 writeSection(w, bytesOf([](StreamWriter& b) {
										  b.writeString("");
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(1));
										  b.writeString("p");
										  b.write(std::uint8_t(200));
										  b.writeString("1");
										  b.writeBool(false);
										  b.write(std::int32_t(0));
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(0));
									  }));
						 w.write(std::uint32_t(0));
					 })});
	cases.push_back({"blocks nested too deeply", craftFile([](StreamWriter& w) {
						 w.writeBool(true);
						 writeSection(w, bytesOf([](StreamWriter& b) {
										  // Each round writes a block with no parameters and one
										  // sub-block, which the next round then supplies; the
										  // block after the loop closes the chain at 301. The
										  // bytes are well formed throughout, so only a limit on
										  // depth can refuse them, before a recursive reader uses
										  // up its stack.
										  for (int i = 0; i < 300; ++i)
										  {
											  b.writeString("");
											  b.write(std::uint32_t(0));
											  b.write(std::uint32_t(0));
											  b.write(std::uint32_t(1));
										  }
										  b.writeString("");
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(0));
										  b.write(std::uint32_t(0));
									  }));
						 w.write(std::uint32_t(0));
					 })});
	cases.push_back({"huge record length", craftFile([](StreamWriter& w) {
						 w.writeBool(false);
						 w.write(std::uint32_t(1));
						 w.write(Ids(HostFileTypeIds::Mesh));
						 w.write(kHuge);
						 w.writeBytes(std::string(64, 'x').data(), 64);
					 })});
	// The object count is 0, so the 4 bytes after it belong to nothing. The length and checksum
	// cover them, and only a check for the end of the body notices.
	cases.push_back({"bytes after the last object", craftFile([](StreamWriter& w) {
						 w.writeBool(false);
						 w.write(std::uint32_t(0));
						 w.write(std::uint32_t(0));
					 })});
	cases.push_back({"unknown type id", craftSingleObject(424242, payload([](StreamWriter&) {}))});
	cases.push_back({"type id zero", craftSingleObject(0, payload([](StreamWriter&) {}))});
	// Written without payload(), which would put version 1 in front.
	cases.push_back({"unknown stored-form version", craftSingleObject(HostFileTypeIds::Mesh, bytesOf([](StreamWriter& w) { w.write(std::uint32_t(7)); }))});
	// Apart from the all-zero matrix this is a complete mesh with no vertices, no faces and no
	// attributes.
	cases.push_back({"singular matrix", craftSingleObject(HostFileTypeIds::Mesh, bytesOf([](StreamWriter& w) {
											   w.write(std::uint32_t(1));
											   const double zeros[16] = {};
											   w.writeArray(zeros, 16);
											   w.write(std::uint64_t(0));
											   w.write(std::uint64_t(0));
											   w.write(std::uint8_t(0));
										   }))});
	cases.push_back({"huge vertex count", craftSingleObject(HostFileTypeIds::Mesh, payload([](StreamWriter& w) { w.write(kHuge); }))});
	// Three vertices allow the indices 0 to 2, and the face names 3, the first one past the end.
	cases.push_back({"face naming a missing vertex", craftSingleObject(HostFileTypeIds::Mesh, payload([](StreamWriter& w) {
														  w.write(std::uint64_t(3));
														  const double v[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
														  w.writeArray(v, 9);
														  w.write(std::uint64_t(1));
														  const std::int32_t f[3] = {0, 1, 3};
														  w.writeArray(f, 3);
														  w.write(std::uint8_t(0));
													  }))});
	// The mesh is empty, so the attribute byte is the only thing left to object to.
	cases.push_back({"unknown mesh attribute flag", craftSingleObject(HostFileTypeIds::Mesh, payload([](StreamWriter& w) {
														 w.write(std::uint64_t(0));
														 w.write(std::uint64_t(0));
														 w.write(std::uint8_t(8));
													 }))});
	cases.push_back({"non-finite point", craftSingleObject(HostFileTypeIds::PointCloud, payload([](StreamWriter& w) {
											  w.write(std::uint64_t(1));
											  const double p[3] = {0, std::numeric_limits<double>::infinity(), 0};
											  w.writeArray(p, 3);
											  w.write(std::uint8_t(0));
										  }))});
	cases.push_back({"huge feature count", craftSingleObject(HostFileTypeIds::Graph, payload([](StreamWriter& w) {
												w.write(std::uint64_t(1));
												const double p[3] = {0, 0, 0};
												w.writeArray(p, 3);
												w.write(kHuge);
											}))});
	// One node without features, then one edge from node 0, which exists, to node 5, which does
	// not.
	cases.push_back({"edge to a missing node", craftSingleObject(HostFileTypeIds::Graph, payload([](StreamWriter& w) {
													w.write(std::uint64_t(1));
													const double p[3] = {0, 0, 0};
													w.writeArray(p, 3);
													w.write(std::uint64_t(0));
													w.write(std::uint64_t(1));
													w.write(std::int32_t(0));
													w.write(std::int32_t(5));
												}))});
	// One image record with the given fields. The record always carries 16 bytes of data, while
	// storedBytes is what it claims to carry, so the two can be made to disagree.
	auto image = [](std::int32_t type, std::int32_t width, std::int32_t height, std::int32_t slices, std::int32_t channels, double scale,
					std::uint64_t storedBytes) {
		return payload([=](StreamWriter& w) {
			w.write(std::uint64_t(1));
			w.write(type);
			w.write(width);
			w.write(height);
			w.write(slices);
			w.write(channels);
			const double spacing[3] = {1, 1, 1};
			w.writeArray(spacing, 3);
			w.writeBool(false);
			w.write(0.0);
			w.write(scale);
			const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
			w.writeArray(identity, 16);
			w.writeBool(true);
			w.write(storedBytes);
			w.writeBytes(std::string(16, '\0').data(), 16);
		});
	};
	// 2^60 voxels of 1000 channels and 8 bytes make 500 times 2^64 bytes. A plain 64-bit product
	// would wrap to exactly 0, so the size has to be checked for overflow while it is worked out.
	cases.push_back({"huge image", craftSingleObject(HostFileTypeIds::SharedImageSet, image(PixelDouble, 1 << 20, 1 << 20, 1 << 20, 1000, 1, 16))});
	// Size and claim agree at 2^40 bytes, so comparing the two is not enough; the claim must also
	// be held against the 16 bytes that are there.
	cases.push_back({"huge image claiming its bytes", craftSingleObject(HostFileTypeIds::SharedImageSet,
																		  image(PixelUByte, 1 << 20, 1 << 20, 1, 1, 1, std::uint64_t(1) << 40))});
	// A 2x2 image of single bytes needs 4 bytes, not the 16 that are stored.
	cases.push_back({"image bytes not matching its size", craftSingleObject(HostFileTypeIds::SharedImageSet, image(PixelUByte, 2, 2, 1, 1, 1, 16))});
	cases.push_back({"image with a zero scale", craftSingleObject(HostFileTypeIds::SharedImageSet, image(PixelUByte, 4, 2, 2, 1, 0, 16))});
	cases.push_back({"image of an unknown pixel type", craftSingleObject(HostFileTypeIds::SharedImageSet, image(1234, 4, 2, 2, 1, 1, 16))});
	// -4 x -2 x 2 is 16, which matches the stored bytes, so each dimension must be checked on its
	// own and not just the product.
	cases.push_back({"negative image size", craftSingleObject(HostFileTypeIds::SharedImageSet, image(PixelUByte, -4, -2, 2, 1, 1, 16))});
	cases.push_back({"huge image count", craftSingleObject(HostFileTypeIds::SharedImageSet, payload([](StreamWriter& w) { w.write(kHuge); }))});
	return cases;
}

}

TEST(TalvenorFileRefusals, CraftedFilesAreRefused)
{
	for (const CraftedCase& c : craftedCases())
		expectRefused(c.bytes, c.what);
}

TEST(TalvenorFileRefusals, CraftedFileOfTheDocumentedFormatIsRead)
{
	// The hand-made layout the refusal cases start from is the format the reader accepts.
	std::vector<char> bytes = craftFile([](StreamWriter& w) {
		w.writeBool(false);
		w.write(std::uint32_t(1));
		writeRecord(w, HostFileTypeIds::PointCloud, payload([](StreamWriter& p) {
						p.write(std::uint64_t(1));
						const double point[3] = {1, 2, 3};
						p.writeArray(point, 3);
						p.write(std::uint8_t(0));
					}));
	});
	auto loaded = TalvenorFile(bytes).load();
	ASSERT_TRUE(loaded);
	auto* cloud = dynamic_cast<PointCloud*>((*loaded)[0]);
	ASSERT_TRUE(cloud);
	// The test passes no name, so "crafted" comes from the record helper.
	EXPECT_EQ(cloud->name(), "crafted");
	EXPECT_EQ(cloud->point(0), Eigen::Vector3d(1, 2, 3));
}

namespace {

// The fields of one stored image record.
struct ImageFields
{
	// With these defaults an image is valid and takes 4 x 4 x 4 = 64 bytes; a case changes only
	// the field it is about.
	std::int32_t pixelType = PixelUByte;
	std::int32_t width = 4, height = 4, slices = 4, channels = 1;
	Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	double shift = 0.0;
	double scale = 1.0;
};

// Writes the fields in their stored order. Without memory the record ends at the flag, with no
// length and no values after it.
void writeImageRecord(StreamWriter& w, const ImageFields& f, bool withMemory)
{
	w.write(f.pixelType);
	w.write(f.width);
	w.write(f.height);
	w.write(f.slices);
	w.write(f.channels);
	w.writeArray(f.spacing.data(), 3);
	w.writeBool(false);
	w.write(f.shift);
	w.write(f.scale);
	const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
	w.writeArray(identity, 16);
	w.writeBool(withMemory);
	if (!withMemory)
		return;
	// The bytes a 4x4x4 image of one byte per voxel needs, whatever the fields claim.
	w.write(std::uint64_t(64));
	w.writeBytes(std::string(64, '\0').data(), 64);
}

std::string loggedText(const Log::CaptureSink& sink)
{
	std::string text;
	for (const auto& entry : sink.entries())
		text += entry.message + "\n";
	return text;
}

// A set of one valid image whose mask has the fields (stored-form version 2), or of one image
// with the fields.
std::vector<char> imageSetFile(const ImageFields& fields, bool withMemory, bool asMask)
{
	return craftSingleObject(HostFileTypeIds::SharedImageSet, bytesOf([&](StreamWriter& w) {
		// Form 1 ends after the images; form 2 adds the mask part written below.
		w.write(std::uint32_t(asMask ? 2 : 1));
		const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
		w.writeArray(identity, 16);
		w.write(std::uint64_t(1));
		// When the fields are meant for the mask, the image itself gets the valid defaults and its
		// memory, so only the mask can be refused.
		writeImageRecord(w, asMask ? ImageFields() : fields, asMask || withMemory);
		if (!asMask)
			return;
		w.writeBool(true);
		w.write(0.5);
		w.write(1.0);
		writeImageRecord(w, fields, withMemory);
	}));
}

}

// A refused descriptor is named by the field and value that are wrong, and an image record
// without memory is held to the same rules as one with memory.
TEST(TalvenorFileRefusals, ImageDescriptorsAreCheckedWithOrWithoutMemory)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double infinity = std::numeric_limits<double>::infinity();
	struct Case
	{
		// `change` spoils one field of a valid record, and `cause` is the end of the message, with
		// the wrong value in it as text.
		const char* what;
		std::function<void(ImageFields&)> change;
		std::string cause;
	};
	const Case cases[] = {
		{"zero spacing", [](ImageFields& f) { f.spacing = {1, 0, 1}; }, "spacing (1, 0, 1) is not finite and positive"},
		{"NaN spacing", [&](ImageFields& f) { f.spacing = {1, 1, nan}; }, "spacing (1, 1, nan) is not finite and positive"},
		{"infinite shift", [&](ImageFields& f) { f.shift = -infinity; }, "shift -inf is not finite"},
		{"zero scale", [](ImageFields& f) { f.scale = 0.0; }, "scale 0 is not finite and non-zero"},
		{"unknown pixel type", [](ImageFields& f) { f.pixelType = 9999; }, "pixel type 9999 is not known"},
		{"negative size", [](ImageFields& f) { f.width = -4; }, "size -4x4x4 is not positive"},
		{"zero size", [](ImageFields& f) { f.slices = 0; }, "size 4x4x0 is not positive"},
		{"no channels", [](ImageFields& f) { f.channels = 0; }, "channel count 0 is not positive"},
	};
	// Each of the 8 cases runs four times, with and without memory, as image and as mask. The
	// message may differ only in the words "image 0" or "the mask of image 0".
	for (const Case& c : cases)
		for (const bool withMemory : {true, false})
			for (const bool asMask : {false, true})
			{
				SCOPED_TRACE(std::string(c.what) + (withMemory ? ", with memory" : ", without memory") + (asMask ? ", in a mask" : ""));
				ImageFields fields;
				c.change(fields);
				std::vector<char> bytes = imageSetFile(fields, withMemory, asMask);
				Log::CaptureSink sink;
				EXPECT_FALSE(TalvenorFile(bytes).load());
				const std::string expected = "Cannot read an image set: " + std::string(asMask ? "the mask of image 0" : "image 0") + " has an invalid descriptor: " + c.cause;
				EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", expected)) << loggedText(sink);
			}

	// A size that no memory could hold is refused without memory too.
	ImageFields huge;
	// Each side is a valid number by itself, but together they need 10^15 bytes, far above the
	// limit of 2^34. No memory is stored, so the refusal has to come from the size alone.
	huge.width = huge.height = huge.slices = 100000;
	for (const bool asMask : {false, true})
	{
		std::vector<char> bytes = imageSetFile(huge, false, asMask);
		Log::CaptureSink sink;
		EXPECT_FALSE(TalvenorFile(bytes).load());
		EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile",
			"Cannot read an image set: " + std::string(asMask ? "the mask of image 0" : "image 0") +
				" of 100000x100000x100000 with 1 channels is larger than the limit of 17179869184 bytes"))
			<< loggedText(sink);
	}

	// The valid fields themselves load, with memory and without.
	for (const bool withMemory : {true, false})
		for (const bool asMask : {false, true})
		{
			std::vector<char> bytes = imageSetFile(ImageFields(), withMemory, asMask);
			EXPECT_TRUE(TalvenorFile(bytes).load()) << withMemory << asMask;
		}
}

namespace {

// A set of one 4x4x4 label image without mask and, in stored-form version 3, a displacement
// field of 2x2x2 voxels whose record is written by `field`.
std::vector<char> fieldFile(const std::function<void(StreamWriter&)>& field, std::uint32_t version = 3)
{
	// The callback writes everything after the image's mask flag: the has-field flag first, then
	// the field's record if there is one. The version can be set apart from the layout to test a
	// form the reader does not know.
	return craftSingleObject(HostFileTypeIds::SharedImageSet, bytesOf([&](StreamWriter& w) {
		w.write(version);
		const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
		w.writeArray(identity, 16);
		w.write(std::uint64_t(1));
		writeImageRecord(w, ImageFields(), true);
		w.writeBool(false);
		field(w);
	}));
}

// The field's image record: pixel type, channels and values as given, 2 mm voxels moved by
// (10, 0, 0).
void writeFieldRecord(StreamWriter& w, std::int32_t pixelType, std::int32_t channels, const std::vector<float>* values)
{
	for (std::int32_t v : {pixelType, 2, 2, 2, channels})
		w.write(v);
	const double spacing[3] = {2, 2, 2};
	w.writeArray(spacing, 3);
	w.writeBool(true);
	w.write(0.0);
	w.write(1.0);
	const double matrix[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
	w.writeArray(matrix, 16);
	// A null pointer stands for a record that describes a field but has no values.
	w.writeBool(values != nullptr);
	if (!values)
		return;
	// The length counts bytes, not values: 24 floats give 96.
	w.write(static_cast<std::uint64_t>(values->size() * sizeof(float)));
	w.writeArray(values->data(), values->size());
}

}

// The stored field as the format page describes it is read into the set's deformation, value for
// value; a field record that is not three finite float channels with values is refused by name.
TEST(TalvenorFileRefusals, DisplacementFieldsAreReadAsDocumentedAndCheckedByName)
{
	// 2 x 2 x 2 voxels of 3 channels. The values run from -2 to 3.75 in steps of a quarter, all
	// different and exact as floats, so they can be compared without tolerance and a swapped pair
	// would show.
	std::vector<float> values(24);
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = 0.25f * static_cast<float>(i) - 2.0f;
	{
		std::vector<char> bytes = fieldFile([&](StreamWriter& w) {
			w.writeBool(true);
			writeFieldRecord(w, PixelFloat, 3, &values);
		});
		auto loaded = TalvenorFile(bytes).load();
		ASSERT_TRUE(loaded);
		auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
		ASSERT_TRUE(set);
		const auto field = std::dynamic_pointer_cast<GlDenseDeformation>(set->deformation());
		ASSERT_TRUE(field);
		EXPECT_EQ(std::memcmp(field->displacementField().mem()->data(), values.data(), values.size() * sizeof(float)), 0);
		// Voxel (1, 0, 1) of the 2-voxel grid of 2 mm centred on (10, 0, 0) lies at (11, -1, 1).
		EXPECT_EQ(field->displacement({11, -1, 1}), Eigen::Vector3d(values[15], values[16], values[17]));
	}
	{
		// A has-field flag of false is valid: the images load and the set has no deformation.
		std::vector<char> bytes = fieldFile([](StreamWriter& w) { w.writeBool(false); });
		auto loaded = TalvenorFile(bytes).load();
		ASSERT_TRUE(loaded);
		EXPECT_FALSE(dynamic_cast<SharedImageSet*>((*loaded)[0])->deformation());
	}

	// Copies of the good field with one value spoiled in each, one early and one at the very end,
	// so a check that stops before the last value is caught. Two channels over 8 voxels need 16
	// values.
	std::vector<float> notFinite = values, infinite = values, twoChannels(16, 0.5f);
	notFinite[7] = std::numeric_limits<float>::quiet_NaN();
	infinite[23] = -std::numeric_limits<float>::infinity();
	std::vector<double> doubles(24, 0.5);
	const struct
	{
		const char* what;
		std::function<void(StreamWriter&)> field;
		std::uint32_t version;
		// Left empty where the test asks for some logged error but not for a certain text.
		std::string cause;
	} cases[] = {
		{"two channels", [&](StreamWriter& w) { w.writeBool(true); writeFieldRecord(w, PixelFloat, 2, &twoChannels); }, 3,
			"the displacement field has 2 channels of pixel type 5126, not 3 of 32-bit floats"},
		{"doubles", [&](StreamWriter& w) {
			 w.writeBool(true);
			 for (std::int32_t v : {std::int32_t(PixelDouble), 2, 2, 2, 3})
				 w.write(v);
			 // Spacing, then shift and scale, then the matrix, in one array. It is written in two
			 // pieces because a flag stands between the spacing and the shift. The record is made
			 // by hand since writeFieldRecord stores floats only.
			 const double rest[3 + 2 + 16] = {2, 2, 2, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
			 w.writeArray(rest, 3);
			 w.writeBool(true);
			 w.writeArray(rest + 3, 2 + 16);
			 w.writeBool(true);
			 // 24 doubles of 8 bytes, the right length for this type, so the pixel type is the
			 // only thing wrong.
			 w.write(std::uint64_t(24 * 8));
			 w.writeArray(doubles.data(), doubles.size());
		 }, 3, "the displacement field has 3 channels of pixel type 5130, not 3 of 32-bit floats"},
		{"no values", [&](StreamWriter& w) { w.writeBool(true); writeFieldRecord(w, PixelFloat, 3, nullptr); }, 3, "the displacement field holds no values"},
		{"NaN", [&](StreamWriter& w) { w.writeBool(true); writeFieldRecord(w, PixelFloat, 3, &notFinite); }, 3, "the displacement field holds a value that is not finite"},
		{"infinity", [&](StreamWriter& w) { w.writeBool(true); writeFieldRecord(w, PixelFloat, 3, &infinite); }, 3, "the displacement field holds a value that is not finite"},
		{"a has-field flag of 2", [&](StreamWriter& w) { w.write(std::uint8_t(2)); }, 3, ""},
		{"a later stored form", [&](StreamWriter& w) { w.writeBool(true); writeFieldRecord(w, PixelFloat, 3, &values); }, 4, "stored form version 4 is not supported"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The case with version 4 uses the good values, so the same field that loads as version 3
		// is refused for its version alone.
		std::vector<char> bytes = fieldFile(c.field, c.version);
		Log::CaptureSink sink;
		EXPECT_FALSE(TalvenorFile(bytes).load());
		if (!c.cause.empty())
			EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read an image set: " + c.cause)) << loggedText(sink);
		else
			EXPECT_TRUE(hasError(sink)) << loggedText(sink);
	}
}

