// Image sets in slice views: every picture pixel shows the grey of the image pixel whose square it
// falls in (the pixels whose centres lie within half a pixel of the plane, each a square in the
// plane, drawn in the order of the image's pixels), for a flat image, a slice through a volume and
// an oblique volume; and a large slice is drawn within a small multiple of its own size.
#include "host/gl/GlSliceView.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/GlTestContext.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// A float image of the size whose pixel at (x, y, z) holds x + 10 y + 100 z, placed by `matrix`.
std::shared_ptr<SharedImageSet> numberedImage(int width, int height, int slices, const Eigen::Vector3d& spacing, const Eigen::Matrix4d& matrix)
{
	ImageDescriptor d(PixelFloat, width, height, slices, 1);
	d.setSpacing(spacing, true);
	std::shared_ptr<MemImage> mem = MemImage::create(d);
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				mem->setElement(d.index(x, y, z, 0), x + 10.0 * y + 100.0 * z);
	auto image = std::make_shared<SharedImage>(mem);
	image->setMatrixToWorld(matrix);
	return std::make_shared<SharedImageSet>(image);
}

// The grey that the picture should show at a point of the plane, taken from the image pixel last
// drawn whose square (seen along the normal) holds it; nothing where no square does, and nothing
// known where the point lies within `tie` of a square's side (the rasteriser may pick either).
struct Expected
{
	bool known = true;
	std::optional<double> grey;
};

Expected expectedAt(const SharedImage& image, const DisplayOptions2d& options, const Eigen::Vector4d& plane, const Eigen::Vector3d& point, double tie)
{
	const ImageDescriptor& d = image.descriptor();
	const Eigen::Matrix4d toWorld = image.matrixToWorld() * d.pixelToImageMatrix();
	const Eigen::Vector3d normal = plane.head<3>();
	const Eigen::Matrix3d axes = toWorld.topLeftCorner<3, 3>();
	int cut = 0;
	for (int a = 1; a < 3; ++a)
		if (std::abs(axes.col(a).normalized().dot(normal)) > std::abs(axes.col(cut).normalized().dot(normal)))
			cut = a;
	const int u = (cut + 1) % 3, v = (cut + 2) % 3;
	const double halfThickness = std::max(std::abs(axes.col(cut).dot(normal)) * 0.5, 1e-9);
	// The square's sides seen along the normal.
	const auto flat = [&](const Eigen::Vector3d& w) { return Eigen::Vector3d(w - normal * normal.dot(w)); };
	Eigen::Matrix<double, 3, 2> sides;
	sides << flat(axes.col(u)), flat(axes.col(v));
	const Eigen::Matrix<double, 2, 3> inSides = (sides.transpose() * sides).inverse() * sides.transpose();
	const Eigen::Vector3i size = d.dimensions();
	Expected expected;
	expected.known = true;
	Eigen::Vector3i p;
	for (p[cut] = 0; p[cut] < size[cut]; ++p[cut])
		for (p[v] = 0; p[v] < size[v]; ++p[v])
			for (p[u] = 0; p[u] < size[u]; ++p[u])
			{
				const Eigen::Vector3d centre = (toWorld * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0)).head<3>();
				if (std::abs(normal.dot(centre) + plane[3]) > halfThickness)
					continue;
				const Eigen::Vector2d ab = inSides * flat(point - centre);
				const double outside = std::max(std::abs(ab[0]), std::abs(ab[1])) - 0.5;
				if (std::abs(outside) < tie)
					expected.known = false;
				if (outside < 0)
					expected.grey = options.grey(image.mem()->element(d.index(p.x(), p.y(), p.z(), 0)) / d.scale - d.shift);
			}
	return expected;
}

}

TEST(GlSliceViewImages, EveryPicturePixelShowsTheGreyOfTheImagePixelUnderIt)
{
	TestSupport::glContext();
	struct Case
	{
		const char* name;
		Eigen::Vector3i size;
		Eigen::Vector3d spacing;
		Eigen::Matrix4d matrix;
		Eigen::Vector3d origin, normal;
	};
	Eigen::Affine3d moved = Eigen::Affine3d::Identity();
	moved.translate(Eigen::Vector3d(5, -3, 2));
	Eigen::Affine3d oblique = Eigen::Affine3d::Identity();
	oblique.rotate(Eigen::AngleAxisd(0.45, Eigen::Vector3d::UnitX())).rotate(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
	Eigen::Affine3d sideways = Eigen::Affine3d::Identity();
	sideways.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
	const Case cases[] = {
		{"flat", {3, 2, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity(), {0, 0, 0}, Eigen::Vector3d::UnitZ()},
		{"volume-layer", {4, 3, 3}, {2, 1, 1.5}, moved.matrix(), {5, -3, 2.1}, Eigen::Vector3d::UnitZ()},
		{"turned-in-plane", {5, 4, 1}, {1, 2, 1}, sideways.matrix(), {0, 0, 0}, Eigen::Vector3d::UnitZ()},
		{"oblique-volume", {6, 5, 6}, {1, 1, 1}, oblique.matrix(), {0.2, 0.1, 0.3}, Eigen::Vector3d::UnitZ()},
		{"across-a-volume", {4, 5, 6}, {1, 1, 1}, Eigen::Matrix4d::Identity(), {0.3, 0, 0}, Eigen::Vector3d::UnitX()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = numberedImage(c.size.x(), c.size.y(), c.size.z(), c.spacing, c.matrix);
		DisplayOptions2d options;
		options.setWindow(400.0);
		options.setLevel(250.0);
		GlSliceView view;
		ASSERT_TRUE(view.setSlicePlane(c.origin, c.normal));
		view.slice().setData({{set.get(), &options}});
		constexpr int width = 97, height = 71;
		const GlPicture picture = view.render(width, height);
		ASSERT_FALSE(picture.isEmpty());
		const Eigen::Matrix4d toWorld = view.viewProjection(width, height).inverse();
		const Eigen::Vector4d plane(c.normal.x(), c.normal.y(), c.normal.z(), -c.normal.dot(c.origin));
		int compared = 0, drawn = 0, wrong = 0;
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				const Eigen::Vector4d ndc((x + 0.5) / width * 2 - 1, 1 - (y + 0.5) / height * 2, 0, 1);
				const Eigen::Vector4d world = toWorld * ndc;
				const Eigen::Vector3d point = world.head<3>() / world[3];
				const Expected expected = expectedAt(*set->get(-1), options, plane, point, 1e-3);
				if (!expected.known)
					continue;
				++compared;
				const std::uint32_t rgb = picture.pixel(x, y) >> 8;
				const std::uint32_t grey = expected.grey ? static_cast<std::uint32_t>(std::lround(*expected.grey * 255)) : 0u;
				drawn += expected.grey ? 1 : 0;
				if (rgb != (grey << 16 | grey << 8 | grey))
				{
					if (++wrong <= 5)
						ADD_FAILURE() << "at (" << x << ", " << y << "): " << std::hex << rgb << " instead of " << (grey << 16 | grey << 8 | grey);
				}
			}
		EXPECT_EQ(wrong, 0);
		EXPECT_GT(compared, width * height * 9 / 10);
		EXPECT_GT(drawn, 500);
		const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "visualisation-pictures";
		std::filesystem::create_directories(folder);
		picture.savePng((folder / (std::string("slice-image-") + c.name + ".png")).string());
	}
}

// Run alone in a child process of this program (see below): draws a slice of 2048 x 2048 pixels.
TEST(GlSliceViewImages, LargeSliceInAChildProcess)
{
	if (!std::getenv("TALVENOR_DRAW_LARGE_SLICE"))
		GTEST_SKIP() << "drawn in a child process by LargeSliceIsDrawnWithinAGigabyte";
	TestSupport::glContext();
	constexpr int side = 2048;
	auto set = numberedImage(side, side, 1, {1, 1, 1}, Eigen::Matrix4d::Identity());
	DisplayOptions2d options;
	options.setWindow(side * 11.0);
	options.setLevel(side * 5.5);
	GlSliceView view;
	view.slice().setData({{set.get(), &options}});
	const GlPicture picture = view.render(512, 512);
	ASSERT_FALSE(picture.isEmpty());
	// Dark at the first pixel, bright at the last, mid-grey in between.
	const std::uint32_t middle = (picture.pixel(256, 256) >> 24) & 0xff;
	EXPECT_GT(middle, 100u);
	EXPECT_LT(middle, 155u);
}

// The peak memory of a child drawing a 2048 x 2048 slice (16 MB of floats): the cut was once six
// vertices a pixel, 2.8 GB.
TEST(GlSliceViewImages, LargeSliceIsDrawnWithinAGigabyte)
{
	const TestSupport::ProgramRun run = TestSupport::runProgram(
		{"/proc/self/exe", "--gtest_filter=GlSliceViewImages.LargeSliceInAChildProcess"}, {"TALVENOR_DRAW_LARGE_SLICE=1"});
	EXPECT_EQ(run.exitCode, 0);
	const double megabytes = run.peakMegabytes;
	RecordProperty("peak_megabytes", static_cast<int>(megabytes));
	EXPECT_LT(megabytes, 1024.0) << "peak resident memory of the child";
	std::printf("peak resident memory drawing a 2048 x 2048 slice: %.0f MB\n", megabytes);
}
