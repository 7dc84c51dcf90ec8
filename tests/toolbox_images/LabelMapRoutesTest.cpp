// Label maps painted on the GPU, on the CPU and on a thread without GL context, against each
// mesh rasterised on the whole reference grid and painted by hand.
#include "../image_math/ImageMathTestSupport.h"
#include "../support/TestMeshes.h"
#include "../toolbox/ToolboxTestSupport.h"

#include "toolbox/ConvertToMultiLabelMap.h"

#include "host/gl/Context.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <Eigen/Geometry>

#include <numbers>
#include <thread>

namespace Talvenor {
namespace {

using AnatomicalStructureProcessing::ConvertToMultiLabelMap;
using ToolboxTestSupport::addStructure;
using ToolboxTestSupport::box;

// The function returns a value, so it can use only non-fatal checks. Callers have to assert that
// the result is not null before they use it.
std::unique_ptr<SharedImageSet> convert(const SharedImageSet& reference, const GenericASC& collection)
{
	ConvertToMultiLabelMap converter(reference, collection);
	converter.compute();
	EXPECT_EQ(converter.status(), Algorithm::Success);
	return converter.takeOutput().extractFirst<SharedImageSet>();
}

TEST(LabelMapRoutes, AgreeWithEachMeshPaintedOnTheWholeGrid)
{
	ImageMathTest::glContext();
	// Overlapping meshes, one reaching past the grid's edge, one wholly outside, one of two
	// meshes; the grid is turned and its voxels are not cubes.
	GenericASC collection;
	addStructure(collection, "ball").meshes().set("surface", TestSupport::sphere({-3, 2, 0}, 9.0, 30, 60));
	addStructure(collection, "slab").meshes().set("surface", box({-4, -20, -3}, {30, 4, 5}));
	// It paints no voxel but still takes number 3, so the structure after it must be painted with
	// 4. Labels follow the position in the collection, not what is visible.
	addStructure(collection, "away").meshes().set("surface", box({200, 200, 200}, {210, 210, 210}));
	AnatomicalStructure& pair = addStructure(collection, "pair");
	// Both meshes belong to one structure and are painted with the same label.
	pair.meshes().set("a", TestSupport::sphere({8, 8, 1}, 4.0, 16, 32));
	pair.meshes().set("b", box({-20, -2, -1}, {-10, 1.5, 2}));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(std::numbers::pi / 7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(1.3, -0.4, 0.2);
	ImageDescriptor descriptor(PixelFloat, 41, 37, 13);
	descriptor.setSpacing(Eigen::Vector3d(0.9, 1.1, 1.5), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	image->setMatrixToWorld(pose);
	SharedImageSet reference(image);

	// Each mesh rasterised on the whole grid, painted in structure and key order.
	std::vector<unsigned char> expected(static_cast<std::size_t>(descriptor.numberOfPixels()), 0);
	unsigned char label = 0;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
	{
		// Raised once for each structure, outside the loop over its meshes, so the first structure
		// gets 1 and 0 remains for the background.
		++label;
		for (const auto& [key, entry] : structure->meshes())
		{
			MeshToLabelMapAlgorithm rasteriser(entry.value().get(), &reference);
			rasteriser.compute();
			auto inside = rasteriser.takeOutput().extractFirst<SharedImageSet>();
			ASSERT_TRUE(inside);
			// The mask is read as unsigned bytes, where nonzero means inside. Writing the label
			// over whatever is there lets a later structure win where meshes overlap, as the slab
			// does over the ball.
			const auto* mask = static_cast<const TypedImage<unsigned char>*>(inside->get(0)->mem())->pointer();
			for (std::size_t i = 0; i < expected.size(); ++i)
				if (mask[i])
					expected[i] = label;
		}
	}
	// Makes sure the last structure is really visible; without it the comparison could agree on a
	// map that never shows label 4.
	ASSERT_GT(std::count(expected.begin(), expected.end(), 4), 0);

	std::unique_ptr<SharedImageSet> onGpu, onCpu, withoutContext;
	{
		ImageMathTest::GpuSwitch gpu(true);
		onGpu = convert(reference, collection);
		ASSERT_TRUE(onGpu);
		EXPECT_TRUE(onGpu->get(0)->glIsCurrent()) << "the GPU declined";
		// The labels should stay on the GPU until memory is asked for, which happens only in the
		// comparison at the end.
		EXPECT_FALSE(onGpu->get(0)->hasMem()) << "read back before anyone asked";
	}
	{
		ImageMathTest::GpuSwitch cpu(false);
		onCpu = convert(reference, collection);
		ASSERT_TRUE(onCpu);
	}
	// A GL context is current for one thread only, so a new thread starts without any. The join
	// comes before the result is read. A fatal assertion in the lambda leaves only the lambda,
	// which is why the result is asserted again outside.
	std::thread([&] {
		ASSERT_EQ(GL::Context::current(), nullptr);
		withoutContext = convert(reference, collection);
	}).join();
	ASSERT_TRUE(withoutContext);
	EXPECT_FALSE(withoutContext->get(0)->hasGl());

	// The label map has the reference's size, spacing and pose, but unsigned bytes as pixels
	// whatever the reference holds.
	ImageDescriptor labelGrid(PixelUByte, 41, 37, 13);
	labelGrid.setSpacing(descriptor.spacing, true);
	for (const auto* labels : {onGpu.get(), onCpu.get(), withoutContext.get()})
	{
		const SharedImage& painted = *labels->get(0);
		EXPECT_EQ(painted.descriptorWorld(), ImageDescriptorWorld(labelGrid, pose));
		// For the GPU result this is the request that brings the labels into memory.
		const auto mem = painted.sharedMem();
		ASSERT_TRUE(mem);
		const auto* values = mem->typed<unsigned char>()->pointer();
		// Differences are counted over all 41 · 37 · 13 = 19721 voxels, so a failure reports one
		// number instead of a message for each voxel.
		std::int64_t differences = 0;
		for (std::size_t i = 0; i < expected.size(); ++i)
			differences += values[i] != expected[i];
		EXPECT_EQ(differences, 0);
	}
}

}
}
