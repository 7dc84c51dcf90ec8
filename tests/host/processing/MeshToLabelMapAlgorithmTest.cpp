/*
 * Checks the label maps rasterised from meshes against analytic ellipsoids, against the grid of
 * the reference images and, when cropped, against the uncropped result. Tests with a reference
 * build their images first, then run the algorithm and read the voxels of the set taken from its
 * output. Voxel indices are turned into world positions through the image's own descriptor, so a
 * wrong pose or spacing shows up as misplaced labels. The last test feeds inputs that must end in
 * an error without output.
 */
#include "ProcessingTestSupport.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <gtest/gtest.h>

#include <numbers>

namespace Talvenor {
namespace {

using ProcessingTest::makeEllipsoid;

// Only the grid of this image matters to the tests: its pixel values are never set here.
std::unique_ptr<SharedImageSet> referenceGrid(const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing, const Eigen::Matrix4d& toWorld)
{
	ImageDescriptor descriptor(PixelFloat, dims);
	descriptor.setSpacing(spacing, true);
	auto image = std::make_shared<SharedImage>(descriptor);
	image->setMatrixToWorld(toWorld);
	return std::make_unique<SharedImageSet>(image);
}

// Rotates first and translates afterwards: a point p goes to R * p + translation.
Eigen::Matrix4d rotationAboutZ(double degrees, const Eigen::Vector3d& translation = Eigen::Vector3d::Zero())
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.block<3, 1>(0, 3) = translation;
	return m;
}

std::unique_ptr<SharedImageSet> rasterise(const Mesh& mesh, const SharedImageSet* reference)
{
	MeshToLabelMapAlgorithm algorithm(&mesh, reference);
	algorithm.compute();
	// A fatal assertion cannot be used in a function that returns a value, so a failure is only
	// recorded here and callers must check the returned pointer before using it.
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	auto output = algorithm.takeOutput();
	return output.extractFirst<SharedImageSet>();
}

// An ellipsoid on a grid rotated about z with anisotropic spacing: voxels disagree with the
// analytic inside test only next to the surface, and the labelled volume matches.
TEST(MeshToLabelMapAlgorithm, EllipsoidOnRotatedAnisotropicGrid)
{
	const double a = 30, b = 20, c = 12;
	auto mesh = makeEllipsoid(a, b, c);
	const Eigen::Vector3d spacing(0.8, 0.8, 1.5);
	// The grid measures 72 x 72 x 30 against the ellipsoid's 60 x 40 x 24. It has to hold the
	// whole body, or the volume check below would fail.
	auto reference = referenceGrid({90, 90, 20}, spacing, rotationAboutZ(30.0));
	auto labels = rasterise(*mesh, reference.get());
	ASSERT_TRUE(labels);
	ASSERT_EQ(labels->size(), 1);
	EXPECT_EQ(labels->modality(), Data::LabelMap);
	const SharedImage& image = *labels->get(0);
	EXPECT_EQ(image.descriptor().pixelType, PixelUByte);
	EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(90, 90, 20));
	EXPECT_TRUE(image.matrixToWorld().isApprox(rotationAboutZ(30.0)));

	const auto* voxels = static_cast<const TypedImage<unsigned char>*>(image.mem())->pointer();
	const ImageDescriptorWorld grid = image.descriptorWorld();
	// About 0.94 here. A voxel centre farther than this from the surface has its whole box on one
	// side, so its label leaves no room for doubt.
	const double halfDiagonal = 0.5 * spacing.norm();
	std::int64_t count = 0, farMismatches = 0;
	for (int z = 0; z < 20; ++z)
		for (int y = 0; y < 90; ++y)
			for (int x = 0; x < 90; ++x)
			{
				const unsigned char v = voxels[grid.index(x, y, z)];
				// Labels must be 0 or 1 for the sum in count to be a number of voxels.
				ASSERT_LE(v, 1);
				count += v;
				const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
				const Eigen::Vector3d q(p.x() / a, p.y() / b, p.z() / c);
				const double f = q.squaredNorm();
				const bool inside = f <= 1.0;
				if (inside != (v == 1))
				{
					// First-order distance to the surface f = 1.
					const Eigen::Vector3d gradient(2 * p.x() / (a * a), 2 * p.y() / (b * b), 2 * p.z() / (c * c));
					// At p = (31, 0, 0), f - 1 is 0.0678 and the gradient 0.0689, which gives 0.98
					// for a true distance of 1. That is above the tolerance, so a label of 1 there
					// would count as a mismatch.
					if (std::abs(f - 1.0) / gradient.norm() > halfDiagonal)
						++farMismatches;
				}
			}
	EXPECT_EQ(farMismatches, 0);
	const double expected = 4.0 / 3.0 * std::numbers::pi * a * b * c;
	// A voxel has volume 0.96, so the expected 30159 corresponds to about 31416 voxels, with 1%
	// allowed either way.
	EXPECT_NEAR(count * spacing.prod(), expected, 0.01 * expected);
}

TEST(MeshToLabelMapAlgorithm, OneImagePerReferenceImageOnItsOwnGrid)
{
	auto mesh = makeEllipsoid(5, 5, 5, 16, 32);
	SharedImageSet reference;
	// Pose, width and y spacing differ from image to image, so reusing one image's grid for
	// another would be noticed.
	const std::vector<Eigen::Matrix4d> poses = {rotationAboutZ(0), rotationAboutZ(45, {2, 0, 0}), rotationAboutZ(90, {0, 0, 3})};
	for (int i = 0; i < 3; ++i)
	{
		ImageDescriptor descriptor(PixelShort, Eigen::Vector3i(20 + i, 22, 18));
		descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0 + 0.1 * i, 1.0), true);
		auto image = std::make_shared<SharedImage>(descriptor);
		image->setMatrixToWorld(poses[i]);
		reference.add(image);
	}
	auto labels = rasterise(*mesh, &reference);
	ASSERT_TRUE(labels);
	ASSERT_EQ(labels->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(i);
		const SharedImage& image = *labels->get(i);
		EXPECT_EQ(image.descriptor().dimensions(), reference.get(i)->descriptor().dimensions());
		EXPECT_EQ(image.descriptor().spacing, reference.get(i)->descriptor().spacing);
		EXPECT_TRUE(image.matrixToWorld().isApprox(poses[i]));
		// The voxel nearest the sphere's centre is inside.
		const Eigen::Vector3d centre = image.descriptorWorld().worldToPixel(Eigen::Vector3d::Zero());
		const Eigen::Vector3i index = centre.array().round().cast<int>();
		EXPECT_EQ(static_cast<const TypedImage<unsigned char>*>(image.mem())->pointer()[image.descriptor().index(index.x(), index.y(), index.z())], 1);
	}
}

// The mesh's own matrix places it: a sphere moved by its matrix lands where the matrix says.
TEST(MeshToLabelMapAlgorithm, WithoutReferenceTheGridCoversTheMeshInWorld)
{
	auto mesh = makeEllipsoid(6, 4, 3, 32, 64);
	Eigen::Matrix4d pose = rotationAboutZ(90, {100, -50, 20});
	mesh->setMatrixToWorld(pose);
	MeshToLabelMapAlgorithm algorithm(mesh.get(), nullptr);
	algorithm.p_spacing.setValue(0.5);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// The extracted set is owned by labels and so outlives the temporary output list.
	auto labels = algorithm.takeOutput().extractFirst<SharedImageSet>();
	ASSERT_TRUE(labels);
	const SharedImage& image = *labels->get(0);
	EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d::Constant(0.5));
	const auto* voxels = static_cast<const TypedImage<unsigned char>*>(image.mem())->pointer();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	std::int64_t count = 0;
	const ImageDescriptorWorld grid = image.descriptorWorld();
	bool borderTouched = false;
	for (int z = 0; z < grid.slices; ++z)
		for (int y = 0; y < grid.height; ++y)
			for (int x = 0; x < grid.width; ++x)
				if (voxels[grid.index(x, y, z)])
				{
					sum += grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					++count;
					// An inside voxel in the outermost layer would mean that the grid may have cut
					// the mesh off.
					borderTouched |= x == 0 || y == 0 || z == 0 || x == grid.width - 1 || y == grid.height - 1 || z == grid.slices - 1;
				}
	ASSERT_GT(count, 0);
	EXPECT_FALSE(borderTouched);
	// Half a voxel of tolerance for the centroid of the labelled voxels, which must lie at the
	// translation of the pose.
	EXPECT_LT((sum / count - Eigen::Vector3d(100, -50, 20)).norm(), 0.25);
	// Rotated by 90°, the long axis runs along y in world.
	EXPECT_NEAR(grid.width * 0.5, 8 + 1.5, 1.01);
	// With the tolerance, 25 to 29 voxels pass here and 17 to 21 for the width. Without the
	// rotation the two extents would be swapped and both checks would fail.
	EXPECT_NEAR(grid.height * 0.5, 12 + 1.5, 1.01);
	const double expected = 4.0 / 3.0 * std::numbers::pi * 6 * 4 * 3;
	EXPECT_NEAR(count * 0.125, expected, 0.03 * expected);
	// Taken once.
	EXPECT_EQ(algorithm.takeOutput().count(), 0);
}

// Cropped to the mesh, each image is a box of its reference's voxels: the same values where it
// lies, nothing inside the mesh beyond it.
TEST(MeshToLabelMapAlgorithm, CroppedToTheMeshOnTheReferenceGrid)
{
	auto ellipsoid = makeEllipsoid(9, 6, 4, 24, 48);
	struct Case
	{
		const char* what;
		Eigen::Matrix4d meshPose;
		Eigen::Vector3i size;  // expected box size; none when only its bounds matter
		bool clipped;
	};
	Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
	far.topRightCorner<3, 1>() = Eigen::Vector3d(500, -400, 300);
	// Moved by -24 in x with a semi-axis of 9, the mesh lies partly beyond a grid that is 44 wide.
	Eigen::Matrix4d atEdge = Eigen::Matrix4d::Identity();
	atEdge.topRightCorner<3, 1>() = Eigen::Vector3d(-24, 3, 0);
	const Case cases[] = {
		{"inside the grid", Eigen::Matrix4d::Identity(), Eigen::Vector3i::Zero(), false},
		{"across the grid's edge", atEdge, Eigen::Vector3i::Zero(), true},
		{"wholly outside", far, Eigen::Vector3i::Ones(), true},
	};
	// Turned and translated, with spacing that is not cubic.
	auto reference = referenceGrid({40, 36, 18}, Eigen::Vector3d(1.1, 0.9, 1.3), rotationAboutZ(25.0, {0.3, -0.2, 0.1}));
	const ImageDescriptorWorld grid = reference->get(0)->descriptorWorld();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A copy for each case, since the matrix set next would otherwise change the shared
		// ellipsoid.
		Mesh mesh(*ellipsoid);
		mesh.setMatrixToWorld(c.meshPose);
		// The uncropped result for the same mesh and reference is what the cropped one is measured
		// against.
		auto whole = rasterise(mesh, reference.get());
		MeshToLabelMapAlgorithm algorithm(&mesh, reference.get());
		algorithm.p_cropToMesh.setValue(true);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto cropped = algorithm.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(whole && cropped);
		const SharedImage& box = *cropped->get(0);
		const ImageDescriptorWorld boxGrid = box.descriptorWorld();
		EXPECT_EQ(boxGrid.spacing, grid.spacing);
		if (c.size != Eigen::Vector3i::Zero())
		{
			EXPECT_EQ(boxGrid.dimensions(), c.size);
		}
		EXPECT_TRUE((boxGrid.dimensions().array() <= grid.dimensions().array()).all());

		// The box's voxel centres are reference voxel centres, offset by whole voxels.
		const Eigen::Matrix4d toGrid = grid.worldToPixelMatrix() * boxGrid.pixelToWorldMatrix();
		EXPECT_TRUE((toGrid.topLeftCorner<3, 3>().isIdentity(1e-9)));
		const Eigen::Vector3d offset = toGrid.topRightCorner<3, 1>();
		EXPECT_LT((offset - offset.array().round().matrix()).norm(), 1e-9);
		// The reference voxel at which the box's voxel (0, 0, 0) lies. Rounding is harmless once
		// the check above has shown the offset to be whole.
		const Eigen::Vector3i first = offset.array().round().cast<int>();

		const auto* all = static_cast<const TypedImage<unsigned char>*>(whole->get(0)->mem())->pointer();
		const auto* part = static_cast<const TypedImage<unsigned char>*>(box.mem())->pointer();
		std::int64_t differences = 0, insideBeyond = 0, insideTotal = 0, insideBox = 0;
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					// The same voxel counted from the box's corner: with first = (5, 4, 2),
					// reference voxel (7, 4, 2) is (2, 0, 0) in the box. It can be negative or too
					// large, hence the test before indexing.
					const Eigen::Vector3i p = Eigen::Vector3i(x, y, z) - first;
					const std::uint8_t value = all[grid.index(x, y, z)];
					insideTotal += value;
					if (boxGrid.contains(p.x(), p.y(), p.z()))
					{
						differences += part[boxGrid.index(p.x(), p.y(), p.z())] != value;
						insideBox += value;
					}
					else
						insideBeyond += value;
				}
		EXPECT_EQ(differences, 0);
		EXPECT_EQ(insideBeyond, 0);
		EXPECT_EQ(insideBox, insideTotal);
		// True when the box starts at the grid's first voxel or ends at its last along some axis.
		const bool touchesEdge = (first.array() == 0).any() || ((first + boxGrid.dimensions()).array() == grid.dimensions().array()).any();
		EXPECT_EQ(touchesEdge, c.clipped);
		// The case expecting a single voxel is the mesh wholly outside: it still yields an image,
		// but one with nothing labelled.
		EXPECT_EQ(insideTotal > 0, c.size != Eigen::Vector3i::Ones());
	}
}

TEST(MeshToLabelMapAlgorithm, RefusesWhatItCannotRasterise)
{
	auto mesh = makeEllipsoid(5, 5, 5, 8, 16);
	// One vertex but no face, so that it is the lack of faces that is refused, not an empty vertex
	// list.
	Mesh noFaces;
	noFaces.addVertex(Eigen::Vector3d::Zero());
	SharedImageSet emptySet;
	SharedImageSet noGrid(std::make_shared<SharedImage>(ImageDescriptor{}, false));
	struct Case
	{
		const char* what;
		const Mesh* mesh;
		const SharedImageSet* reference;
		double spacing;
	};
	// Cases with a reference use a valid spacing, so only the reference can cause their error. In
	// the last one, a sphere 10 across at 1e-5 would need about a million voxels per axis, or 1e18
	// in all.
	const Case cases[] = {
		{"no mesh", nullptr, nullptr, 1.0},
		{"no faces", &noFaces, nullptr, 1.0},
		{"empty reference", mesh.get(), &emptySet, 1.0},
		{"reference without grid", mesh.get(), &noGrid, 1.0},
		{"zero spacing", mesh.get(), nullptr, 0.0},
		{"NaN spacing", mesh.get(), nullptr, std::nan("")},
		{"huge grid", mesh.get(), nullptr, 1e-5},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Created anew for each case, so every refusal has to log an error of its own.
		Log::CaptureSink sink;
		MeshToLabelMapAlgorithm algorithm(c.mesh, c.reference);
		algorithm.p_spacing.setValue(c.spacing);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(algorithm.takeOutput().count(), 0);
		EXPECT_GE(sink.count(Log::Error), 1);
	}
}

}
}
