/*
 * Runs the conversion on small images built in memory and compares the meshes with shapes known in
 * advance: boxes in a label map, and a sphere given as a float distance field. The tests set the
 * parameters, call compute(), read the status and only then take the output, which can be taken
 * once. Further tests expect an error or a cancelled status with no output, and one carries the
 * label list through stored properties without running anything. Images and progress objects are
 * declared before the algorithms that point to them, so they outlive them.
 */
#include "ProcessingTestSupport.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/LabelToMeshAlgorithm.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvenor {
namespace {

using ProcessingTest::meshCentroid;
using ProcessingTest::meshVolume;

// A label map 20×16×12 (spacing 1, 2, 0.5) holding a box of 1s, a box of 2s touching the
// image border and no 3s.
std::unique_ptr<SharedImageSet> makeLabelMap(const Eigen::Matrix4d& pose)
{
	ImageDescriptor descriptor(PixelUByte, Eigen::Vector3i(20, 16, 12));
	descriptor.setSpacing(Eigen::Vector3d(1.0, 2.0, 0.5), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	// The cast is not checked at run time; it holds because the descriptor above asks for
	// PixelUByte.
	auto* voxels = static_cast<TypedImage<unsigned char>*>(image->mem())->pointer();
	for (int z = 0; z < 12; ++z)
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 20; ++x)
			{
				unsigned char v = 0;
				// The upper bounds are exclusive, so label 1 fills 6 x 4 x 8 = 192 voxels. Label 2
				// fills x 12-19, y 8-15 and every slice, and so reaches four faces of the image.
				if (x >= 2 && x < 8 && y >= 2 && y < 6 && z >= 2 && z < 10)
					v = 1;
				else if (x >= 12 && y >= 8)
					v = 2;
				voxels[descriptor.index(x, y, z)] = v;
			}
	image->setMatrixToWorld(pose);
	auto set = std::make_unique<SharedImageSet>(image);
	set->setModality(Data::LabelMap);
	return set;
}

// Mesh vertices are relative to the mesh's matrix; this brings a point into the space in which the
// grid gives its positions.
Eigen::Vector3d toWorld(const Mesh& mesh, const Eigen::Vector3d& p)
{
	return (mesh.matrixToWorld() * p.homogeneous()).head<3>();
}

TEST(LabelToMeshAlgorithm, OneClosedMeshPerPresentLabelInWorldSpace)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// An oblique axis and a shift involve all three coordinates, so a mesh that lost its pose
	// would miss the expected centre.
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	auto labels = makeLabelMap(pose);
	// Label 2 gets no entry in the table, which is why its mesh is expected under the fallback
	// name "Label2".
	auto& table = labels->components().getOrCreate<LabelDataComponent>();
	table.setLabelConfig(0, {"Background", Eigen::Vector4d::Zero()});
	table.setLabelConfig(1, {"Liver", Eigen::Vector4d(1, 0, 0, 1)});

	Progress progress;
	LabelToMeshAlgorithm algorithm(labels.get(), nullptr);
	algorithm.setProgress(&progress);
	algorithm.p_labelMode.setValue(true);
	// Label 3 does not occur in the image and 1 is listed twice, so four entries yield two meshes.
	algorithm.p_labels.setValue({1, 2, 3, 1});
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto meshes = algorithm.takeOutput().extractAll<Mesh>();
	ASSERT_EQ(meshes.size(), 2u);
	EXPECT_EQ(meshes[0]->name(), "Liver");
	EXPECT_EQ(meshes[1]->name(), "Label2");

	const ImageDescriptorWorld grid = labels->get(0)->descriptorWorld();
	for (const auto& mesh : meshes)
	{
		SCOPED_TRACE(mesh->name());
		EXPECT_TRUE(mesh->isWatertight(true));
		EXPECT_TRUE(mesh->matrixToWorld().isApprox(pose));
		EXPECT_GT(meshVolume(*mesh), 0.0);
	}
	// Label 1 spans voxels 2..7, 2..5, 2..9: 6·1 × 4·2 × 8·0.5 mm. Its surface runs half-way
	// between voxel centres, so it encloses between the voxel centres' box and the voxels' box.
	const double boxVolume = 6.0 * 8.0 * 4.0;
	// The voxel centres span 5 steps of 1 mm, 3 of 2 mm and 7 of 0.5 mm: 105 mm³, against 192 mm³
	// for the whole voxels. The 1e-9 allows for rounding.
	EXPECT_GT(meshVolume(*meshes[0]), 5.0 * 6.0 * 3.5 - 1e-9);
	EXPECT_LT(meshVolume(*meshes[0]), boxVolume);
	// The middle of the index ranges: (2 + 7) / 2, (2 + 5) / 2 and (2 + 9) / 2. The centroid is in
	// mesh coordinates and has to pass through toWorld() before the two can be compared.
	const Eigen::Vector3d centre = grid.pixelToWorld(Eigen::Vector3d(4.5, 3.5, 5.5));
	EXPECT_LT((toWorld(*meshes[0], meshCentroid(*meshes[0])) - centre).norm(), 1e-6);
	// Label 2 touches the border and is still closed.
	EXPECT_TRUE(meshes[1]->isClosed());
	// The first call moved the meshes out, so a second one must find nothing.
	EXPECT_EQ(algorithm.takeOutput().count(), 0);
}

TEST(LabelToMeshAlgorithm, IsoSurfaceOfASphereIsSmoothedAndOriented)
{
	ImageDescriptor descriptor(PixelFloat, Eigen::Vector3i(40, 40, 40));
	descriptor.setSpacing(Eigen::Vector3d::Constant(0.5), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	auto* values = static_cast<TypedImage<float>*>(image->mem())->pointer();
	// Each voxel holds its signed distance to a sphere of radius 7 about the origin, negative
	// inside, so the iso-value 0 is the sphere itself: 14 mm across in a grid of 20 mm.
	for (int z = 0; z < 40; ++z)
		for (int y = 0; y < 40; ++y)
			for (int x = 0; x < 40; ++x)
				values[descriptor.index(x, y, z)] = static_cast<float>(descriptor.pixelToImage(Eigen::Vector3d(x, y, z)).norm() - 7.0);
	SharedImageSet set(image);
	// One pass keeps the size as well as none or many (the windowed-sinc filter of degree one
	// alone shrinks the sphere to a fifth).
	for (int smoothing : {0, 1, 2, 3, 20})
	{
		SCOPED_TRACE(smoothing);
		LabelToMeshAlgorithm algorithm(&set, nullptr);
		algorithm.p_isoValue.setValue(0.0f);
		algorithm.p_smoothing.setValue(smoothing);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto meshes = algorithm.takeOutput().extractAll<Mesh>();
		ASSERT_EQ(meshes.size(), 1u);
		const Mesh& mesh = *meshes[0];
		EXPECT_TRUE(mesh.isWatertight(true));
		// 343 is 7 cubed, giving about 1436.8 mm³; the 3 % tolerance is about 43 mm³.
		const double expected = 4.0 / 3.0 * std::numbers::pi * 343.0;
		EXPECT_NEAR(meshVolume(mesh), expected, 0.03 * expected);
		// The volume alone could hide dents that cancel bulges, so each vertex must also lie
		// within 0.25 mm, half a voxel, of the sphere.
		double worst = 0.0;
		for (const auto& v : mesh.vertices())
			worst = std::max(worst, std::abs(v.norm() - 7.0));
		EXPECT_LT(worst, 0.25);
	}
}

TEST(LabelToMeshAlgorithm, RefusesUnsuitableImages)
{
	auto labels = makeLabelMap(Eigen::Matrix4d::Identity());
	SharedImageSet empty;
	ImageDescriptor twoChannels(PixelUByte, Eigen::Vector3i(4, 4, 4), 2);
	SharedImageSet twoChannelSet(std::make_shared<SharedImage>(twoChannels));
	ImageDescriptor floats(PixelFloat, Eigen::Vector3i(4, 4, 4));
	SharedImageSet floatSet(std::make_shared<SharedImage>(floats));
	struct Case
	{
		const char* what;
		const SharedImageSet* image;
		bool labelMode;
		float iso;
	};
	// The NaN case uses the valid label map with label mode off, so that only the iso-value can be
	// the reason for the refusal.
	const Case cases[] = {
		{"no image", nullptr, true, 0.5f},
		{"empty set", &empty, true, 0.5f},
		{"two channels", &twoChannelSet, true, 0.5f},
		{"float label map", &floatSet, true, 0.5f},
		{"NaN iso-value", labels.get(), false, std::nanf("")},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A new sink for each case, in place before compute(), so errors from earlier cases do not
		// count.
		Log::CaptureSink sink;
		LabelToMeshAlgorithm algorithm(c.image, nullptr);
		algorithm.p_labelMode.setValue(c.labelMode);
		algorithm.p_labels.setValue({1});
		algorithm.p_isoValue.setValue(c.iso);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(algorithm.takeOutput().count(), 0);
		EXPECT_GE(sink.count(Log::Error), 1);
	}
}

TEST(LabelToMeshAlgorithm, CancelledRunHandsOutNothing)
{
	auto labels = makeLabelMap(Eigen::Matrix4d::Identity());
	Progress progress;
	// Cancelled before the run starts, so the result does not depend on timing. The status has to
	// be Canceled, not Error.
	progress.cancel();
	LabelToMeshAlgorithm algorithm(labels.get(), nullptr);
	algorithm.setProgress(&progress);
	algorithm.p_labelMode.setValue(true);
	algorithm.p_labels.setValue({1, 2});
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Canceled);
	EXPECT_EQ(algorithm.takeOutput().count(), 0);
}

TEST(LabelToMeshAlgorithm, LabelListPersistsAsWholeNumbers)
{
	// No image is needed, as compute() is not called; only the parameters are written and read
	// back.
	LabelToMeshAlgorithm algorithm(nullptr, nullptr);
	algorithm.p_labels.setValue({0, 7, 255});
	Properties stored;
	algorithm.configuration(&stored);
	LabelToMeshAlgorithm restored(nullptr, nullptr);
	restored.configure(&stored);
	// 0 and 255 are the ends of the range of unsigned char. Written as characters instead of
	// numbers, 0 and 7 would be control characters in the stored text.
	EXPECT_EQ(restored.p_labels.value(), (std::vector<unsigned char>{0, 7, 255}));
	std::vector<unsigned char> out;
	// Neither 256 nor -1 fits an unsigned char; a plain conversion would wrap them to 0 and 255,
	// so the parser has to report failure.
	EXPECT_FALSE(PropertyValueTraits<std::vector<unsigned char>>::fromText("1 256", out));
	EXPECT_FALSE(PropertyValueTraits<std::vector<unsigned char>>::fromText("-1", out));
}

}
}
