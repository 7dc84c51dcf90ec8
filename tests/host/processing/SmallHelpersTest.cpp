/*
 * Runs the channel split, padding, mesh and point cloud combination and volume compounding on
 * inputs small enough to work out by hand. The algorithm tests share one pattern: build inputs
 * that the test itself owns, pass raw pointers to the algorithm, call compute, check the status,
 * and only then take the output and compare values. Padding is a plain function that returns its
 * image directly. Each test also feeds in input that must be refused, with a log sink created
 * beforehand so that the resulting errors can be checked.
 */
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/CombineMeshesAlgorithm.h"
#include "host/processing/CombinePointCloudsAlgorithm.h"
#include "host/processing/GlVolumeCompounding.h"
#include "host/processing/ImageProcessing.h"
#include "host/processing/SplitChannelsAlgorithm.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The offset fills the top three entries of the last column, so with column vectors a point x
	// maps to x + t.
	m.block<3, 1>(0, 3) = t;
	return m;
}

TEST(SplitChannelsAlgorithm, OneSetPerChannelKeepingPoses)
{
	ImageDescriptor descriptor(PixelShort, 3, 2, 2, 3);
	descriptor.setSpacing(Eigen::Vector3d(1, 2, 3), true);
	SharedImageSet set;
	set.setModality(Data::CT);
	for (int i = 0; i < 2; ++i)
	{
		auto image = std::make_shared<SharedImage>(descriptor);
		auto* values = static_cast<TypedImage<short>*>(image->mem())->pointer();
		// Channels are interleaved, so element e is channel e % 3 of pixel e / 3. The offset of
		// 100 per image exceeds the largest element index, 35, so no value occurs in both images
		// and a mix-up would show.
		for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
			values[e] = static_cast<short>(100 * i + e);
		image->setMatrixToWorld(translation({double(i), 0, 0}));
		set.add(image);
	}
	SplitChannelsAlgorithm algorithm(&set);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto output = algorithm.takeOutput();
	// Fatal, because the loop below indexes the output by channel.
	ASSERT_EQ(output.count(), 3);
	for (int c = 0; c < 3; ++c)
	{
		auto* channel = dynamic_cast<SharedImageSet*>(output[c]);
		ASSERT_TRUE(channel);
		EXPECT_EQ(channel->modality(), Data::CT);
		ASSERT_EQ(channel->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			const SharedImage& image = *channel->get(i);
			EXPECT_EQ(image.descriptor().channels, 1);
			EXPECT_EQ(image.descriptor().spacing, descriptor.spacing);
			EXPECT_TRUE(image.matrixToWorld().isApprox(translation({double(i), 0, 0})));
			const auto* values = static_cast<const TypedImage<short>*>(image.mem())->pointer();
			// Channel c of pixel p was element 3 * p + c of the source. For image 1, pixel 2,
			// channel 1 that is element 7, so the value must be 107.
			for (std::int64_t p = 0; p < descriptor.numberOfPixels(); ++p)
				ASSERT_EQ(values[p], 100 * i + 3 * p + c);
		}
	}
	SharedImageSet empty;
	Log::CaptureSink sink;
	SplitChannelsAlgorithm refused(&empty);
	refused.compute();
	EXPECT_EQ(refused.status(), Algorithm::Error);
	EXPECT_EQ(refused.takeOutput().count(), 0);
	EXPECT_TRUE(sink.contains(Log::Error, "Processing.SplitChannels", "No images to split"));
}

TEST(ImageProcessing, CreatePaddedByModes)
{
	ImageDescriptor descriptor(PixelUByte, 2, 2, 1, 2);
	auto image = MemImage::create(descriptor);
	auto* values = static_cast<unsigned char*>(image->data());
	for (int e = 0; e < 8; ++e)
		values[e] = static_cast<unsigned char>(e + 1);
	// Padding before and after adds to each axis: 2 + 1 + 1 = 4, 2 + 1 + 0 = 3 and 1 + 1 + 1 = 3.
	// Source voxel (0, 0, 0) therefore lands at (1, 1, 1).
	auto zero = ImageProcessing::createPadded(*image, ImageProcessing::PadZero, {1, 1, 1}, {1, 0, 1}, true);
	ASSERT_TRUE(zero);
	EXPECT_EQ(zero->descriptor().dimensions(), Eigen::Vector3i(4, 3, 3));
	const auto& d = zero->descriptor();
	const auto* padded = static_cast<const unsigned char*>(zero->data());
	EXPECT_EQ(padded[d.index(1, 1, 1, 0)], 1);
	// This is source voxel (1, 1, 0), channel 1: element (1 + 2 * 1) * 2 + 1 = 7, which holds 8.
	EXPECT_EQ(padded[d.index(2, 2, 1, 1)], 8);
	EXPECT_EQ(padded[d.index(0, 0, 0, 0)], 0);
	EXPECT_EQ(padded[d.index(3, 2, 2, 1)], 0);
	auto replicated = ImageProcessing::createPadded(*image, ImageProcessing::PadReplicate, {1, 1, 1}, {1, 0, 1}, true);
	ASSERT_TRUE(replicated);
	// The padding amounts are the same as for the zero-filled image, so its descriptor also
	// indexes this one.
	const auto* edge = static_cast<const unsigned char*>(replicated->data());
	// Positions outside the source take the nearest source voxel of the same channel: this corner
	// clamps to (0, 0, 0), channel 1, and the opposite one below to (1, 1, 0), channel 0, giving 2
	// and 7.
	EXPECT_EQ(edge[d.index(0, 0, 0, 1)], 2);
	EXPECT_EQ(edge[d.index(3, 2, 2, 0)], 7);
	// With the last argument false the source is not copied in, so the voxel that would have held
	// 1 stays 0.
	auto blank = ImageProcessing::createPadded(*image, ImageProcessing::PadZero, {1, 1, 1}, {1, 1, 1}, false);
	ASSERT_TRUE(blank);
	EXPECT_EQ(static_cast<const unsigned char*>(blank->data())[blank->descriptor().index(1, 1, 1)], 0);

	Log::CaptureSink sink;
	// A negative padding amount and an unknown mode each give a null result and one logged error.
	EXPECT_FALSE(ImageProcessing::createPadded(*image, 0, {-1, 0, 0}, {0, 0, 0}, true));
	EXPECT_FALSE(ImageProcessing::createPadded(*image, 7, {0, 0, 0}, {0, 0, 0}, true));
	EXPECT_EQ(sink.count(Log::Error), 2);
}

TEST(CombineMeshesAlgorithm, CombinesInWorldWithAttributes)
{
	Mesh a, b;
	a.setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
	// Only a gets a face label and only b a vertex colour, so the combined mesh has to carry over
	// attributes that one input lacks; b's face must read back as label 0.
	a.setFaceLabel(0, 51);
	b.setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 2, 1}});
	b.setMatrixToWorld(translation({1, 0, 0}));
	b.setVertexColor(1, Eigen::Vector4f(1, 0, 0, 1));
	for (bool merge : {true, false})
	{
		SCOPED_TRACE(merge);
		CombineMeshesAlgorithm algorithm({&a, &b});
		algorithm.p_mergeVertices.setValue(merge);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto mesh = algorithm.takeOutput().extractFirst<Mesh>();
		ASSERT_TRUE(mesh);
		// The input poses are already applied to the vertices, so the result needs none of its
		// own.
		EXPECT_TRUE(mesh->matrixToWorld().isIdentity());
		// (1, 0, 0) of a and (0, 0, 0) of b are one point in world.
		EXPECT_EQ(mesh->numberOfVertices(), merge ? 5 : 6);
		ASSERT_EQ(mesh->numberOfFaces(), 2);
		EXPECT_EQ(mesh->faceLabel(0), 51u);
		EXPECT_EQ(mesh->faceLabel(1), 0u);
		// Merging can renumber vertices, so they are looked up through the face. The second face
		// was {0, 2, 1} in b, so its last corner is b's vertex 1, moved from (1, 0, 0) to (2, 0,
		// 0) and coloured red.
		const Eigen::Vector3i second = mesh->faceVertices(1);
		EXPECT_EQ(mesh->vertex(second[0]), Eigen::Vector3d(1, 0, 0));
		EXPECT_EQ(mesh->vertex(second[2]), Eigen::Vector3d(2, 0, 0));
		EXPECT_EQ(mesh->vertexColor(second[2]), Eigen::Vector4f(1, 0, 0, 1));
	}
	Log::CaptureSink sink;
	CombineMeshesAlgorithm none({});
	none.compute();
	CombineMeshesAlgorithm withNull({&a, nullptr});
	withNull.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
	EXPECT_EQ(withNull.status(), Algorithm::Error);
	EXPECT_EQ(withNull.takeOutput().count(), 0);
	// One error for the empty list and one for the list with a null entry, although that list also
	// holds a usable mesh.
	EXPECT_EQ(sink.count(Log::Error), 2);
}

TEST(CombinePointCloudsAlgorithm, CombinesInWorld)
{
	PointCloud a({{0, 0, 0}, {1, 0, 0}});
	PointCloud b({{0, 0, 1}});
	b.setMatrixToWorld(translation({0, 5, 0}));
	b.setColor(0, Eigen::Vector4f(0, 1, 0, 1));
	CombinePointCloudsAlgorithm algorithm({&a, &b});
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto cloud = algorithm.takeOutput().extractFirst<PointCloud>();
	ASSERT_TRUE(cloud);
	ASSERT_EQ(cloud->size(), 3);
	// The points of a come first, so index 2 is b's only point, (0, 0, 1) shifted by (0, 5, 0).
	EXPECT_EQ(cloud->point(2), Eigen::Vector3d(0, 5, 1));
	EXPECT_EQ(cloud->color(2), Eigen::Vector4f(0, 1, 0, 1));
	PointCloud empty;
	Log::CaptureSink sink;
	CombinePointCloudsAlgorithm refused({&empty});
	refused.compute();
	EXPECT_EQ(refused.status(), Algorithm::Error);
	EXPECT_EQ(sink.count(Log::Error), 1);
}

// Two constant volumes side by side, overlapping in the middle: the union grid covers both and
// the overlap takes the larger value.
TEST(GlVolumeCompounding, MaximumOnTheUnionGrid)
{
	auto constant = [](float value, const Eigen::Vector3d& centre, double spacing) {
		ImageDescriptor descriptor(PixelFloat, Eigen::Vector3i(10, 10, 10));
		descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
		auto image = std::make_shared<SharedImage>(descriptor);
		auto* values = static_cast<TypedImage<float>*>(image->mem())->pointer();
		// 1000 is the 10 x 10 x 10 voxels of the descriptor and must change with it.
		std::fill(values, values + 1000, value);
		image->setMatrixToWorld(translation(centre));
		return std::make_unique<SharedImageSet>(image);
	};
	auto left = constant(2.0f, {0, 0, 0}, 1.0);
	auto right = constant(5.0f, {12, 0, 0}, 2.0);
	GlVolumeCompounding compounding({left.get(), right.get()});
	compounding.setMode(GlVolumeCompounding::MaximumMode);
	compounding.compute();
	ASSERT_EQ(compounding.status(), Algorithm::Success);
	auto set = compounding.takeOutput().extractFirst<SharedImageSet>();
	ASSERT_TRUE(set);
	const SharedImage& image = *set->get(0);
	const ImageDescriptorWorld grid = image.descriptorWorld();
	EXPECT_EQ(grid.spacing, Eigen::Vector3d::Constant(1.0));
	// The pose places the volume's centre, so left spans -5 to 5 on each axis, while right spans 2
	// to 22 in x and -10 to 10 in y and z. The union is 27 x 20 x 20 mm at the finer spacing of 1.
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(27, 20, 20));
	auto valueAt = [&](const Eigen::Vector3d& world) {
		const Eigen::Vector3i index = grid.worldToPixel(world).array().round().cast<int>();
		return static_cast<const TypedImage<float>*>(image.mem())->pointer()[grid.index(index.x(), index.y(), index.z())];
	};
	// In order: a point in left only, one in the overlap where 5 beats 2, one in right only, and
	// one inside the grid but outside both volumes, which stays 0.
	EXPECT_FLOAT_EQ(valueAt({-4, 0, 0}), 2.0f);
	EXPECT_FLOAT_EQ(valueAt({3, 0, 0}), 5.0f);
	EXPECT_FLOAT_EQ(valueAt({20, 0, 0}), 5.0f);
	EXPECT_FLOAT_EQ(valueAt({-4, 8, 0}), 0.0f);

	Log::CaptureSink sink;
	GlVolumeCompounding otherMode({left.get()});
	otherMode.setMode(1);
	otherMode.compute();
	EXPECT_EQ(otherMode.status(), Algorithm::Error);
	EXPECT_EQ(otherMode.takeOutput().count(), 0);
	EXPECT_TRUE(sink.contains(Log::Error, "Processing.VolumeCompounding", "Compounding mode 1 is not supported"));
}

}
}
