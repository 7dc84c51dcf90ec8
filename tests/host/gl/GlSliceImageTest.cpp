// Image sets in slice views: every picture pixel shows the grey of the image pixel whose cell
// holds the point of the plane at the pixel's centre, whatever the lattice's turn and spacing, for
// flat images, layers of volumes, oblique volumes and a seeded space of turns, spacings and planes;
// a label on a turned lattice covers as much of the slice as on an unturned one, without gaps; and
// a large slice is drawn within a small multiple of its own size.
#include "host/gl/GlObject.h"
#include "host/gl/GlSliceView.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "tests/host/gl/GlTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/GlTestContext.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// Pixels of an image placed by its lattice's turn and shift about the lattice's centre.
struct Lattice
{
	Eigen::Vector3i size;
	Eigen::Vector3d spacing;
	Eigen::Matrix4d matrix;
};

// A float image whose pixel at (x, y, z) holds (37 x + 101 y + 53 z) mod 256: neighbours along
// every axis differ by far more than a grey level, so that a pixel taken for its neighbour shows.
std::shared_ptr<SharedImageSet> hashedImage(const Lattice& lattice)
{
	ImageDescriptor d(PixelFloat, lattice.size.x(), lattice.size.y(), lattice.size.z(), 1);
	d.setSpacing(lattice.spacing, true);
	std::shared_ptr<MemImage> mem = MemImage::create(d);
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				mem->setElement(d.index(x, y, z, 0), (37 * x + 101 * y + 53 * z) % 256);
	auto image = std::make_shared<SharedImage>(mem);
	image->setMatrixToWorld(lattice.matrix);
	return std::make_shared<SharedImageSet>(image);
}

// A label map (unsigned bytes) of 1 inside the ball of that radius about the lattice's centre
// and 0 elsewhere: the same ball in the world however the lattice is turned about its centre.
std::shared_ptr<SharedImageSet> ballLabel(const Lattice& lattice, double radius)
{
	ImageDescriptor d(PixelUByte, lattice.size.x(), lattice.size.y(), lattice.size.z(), 1);
	d.setSpacing(lattice.spacing, true);
	std::shared_ptr<MemImage> mem = MemImage::create(d);
	const Eigen::Vector3d centre = (lattice.size.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d offset = (Eigen::Vector3d(x, y, z) - centre).cwiseProduct(lattice.spacing);
				mem->setElement(d.index(x, y, z, 0), offset.norm() <= radius ? 1 : 0);
			}
	auto image = std::make_shared<SharedImage>(mem);
	image->setMatrixToWorld(lattice.matrix);
	return std::make_shared<SharedImageSet>(image);
}

// Grey levels (0 to 255) that a slice picture shows against those of sampling the image at each
// pixel's point of the plane: the grey of the image pixel whose cell holds the point, black outside
// the image; pixels whose point lies within `tie` of a cell's side are not compared (the GPU and
// the CPU may round either way there). The checker of every test below.
struct Comparison
{
	int compared = 0;  // pixels whose expected grey is known
	int shown = 0;	   // of these, pixels that show the image
	int wrong = 0;	   // of these, pixels that differ by more than a grey level
	std::string firstWrong;  // the first few of them, for the failure's message
};

// The points of the plane that a picture's pixels show: the centre of pixel (x, y), counted from
// the top-left corner, lies at `first + x * right + y * down`. Tests are built without
// optimisation: per pixel they add, and leave matrices to the three points taken here.
struct PicturePoints
{
	Eigen::Vector3d first, right, down;

	PicturePoints(const Eigen::Matrix4d& viewProjection, const Eigen::Vector4d& plane, int width, int height)
	{
		const Eigen::Matrix4d fromClip = viewProjection.inverse();
		const auto at = [&](double x, double y) {
			const Eigen::Vector4d world = fromClip * Eigen::Vector4d((x + 0.5) / width * 2 - 1, 1 - (y + 0.5) / height * 2, 0, 1);
			const Eigen::Vector3d point = world.head<3>() / world[3];
			return Eigen::Vector3d(point - plane.head<3>() * (plane.head<3>().dot(point) + plane[3]));
		};
		first = at(0, 0);
		right = at(1, 0) - first;
		down = at(0, 1) - first;
	}
};

Comparison compare(const GlPicture& picture, const Eigen::Matrix4d& viewProjection, const Eigen::Vector4d& plane, const SharedImage& image,
	const DisplayOptions2d& options, double tie = 1e-3)
{
	const ImageDescriptor& d = image.descriptor();
	const Eigen::Matrix4d worldToPixel = (image.matrixToWorld() * d.pixelToImageMatrix()).inverse();
	const PicturePoints points(viewProjection, plane, picture.width, picture.height);
	// Where the pixels' points fall among the image's pixels (their centres at whole numbers).
	const Eigen::Vector3d first = (worldToPixel * points.first.homogeneous()).head<3>();
	const Eigen::Vector3d right = worldToPixel.topLeftCorner<3, 3>() * points.right, down = worldToPixel.topLeftCorner<3, 3>() * points.down;
	const int size[3] = {d.width, d.height, d.slices};
	Comparison result;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
		{
			bool known = true, inside = true;
			int cell[3];
			for (int a = 0; a < 3; ++a)
			{
				const double at = first[a] + x * right[a] + y * down[a];
				const double nearest = std::round(at);
				known = known && std::abs(std::abs(at - nearest) - 0.5) >= tie;
				cell[a] = static_cast<int>(nearest);
				inside = inside && cell[a] >= 0 && cell[a] < size[a];
			}
			if (!known)
				continue;
			++result.compared;
			int grey = 0;
			if (inside)
			{
				++result.shown;
				grey = static_cast<int>(std::lround(options.grey(d.storedToValue(image.mem()->element(d.index(cell[0], cell[1], cell[2], 0)))) * 255));
			}
			const std::uint32_t rgb = picture.pixel(x, y) >> 8;
			const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 0xff), b = static_cast<int>(rgb & 0xff);
			if ((std::abs(r - grey) > 1 || std::abs(g - grey) > 1 || std::abs(b - grey) > 1) && ++result.wrong <= 3)
				result.firstWrong += " at (" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(r) + ", " + std::to_string(g) +
									 ", " + std::to_string(b) + " instead of grey " + std::to_string(grey) + ";";
		}
	return result;
}

// A view of the plane through `origin` across `normal` showing the set in the options.
struct Drawn
{
	GlPicture picture;
	Eigen::Matrix4d viewProjection;
	Eigen::Vector4d plane;
};

// An object that draws nothing in a box: views that hold it frame at least that box.
class Frame : public GlObject
{
public:
	explicit Frame(const Geometry::AlignedBox& box)
		: m_box(box)
	{
	}
	void draw(const GlView&) override {}
	Geometry::AlignedBox bounds() const override { return m_box; }
	std::string typeName() const override { return "Frame"; }

private:
	Geometry::AlignedBox m_box;
};

Drawn draw(SharedImageSet& set, DisplayOptions2d& options, const Eigen::Vector3d& origin, const Eigen::Vector3d& normal, int width, int height,
	const Geometry::AlignedBox& frame = {})
{
	GlSliceView view;
	Frame framing(frame);
	view.addObject(&framing);
	EXPECT_TRUE(view.setSlicePlane(origin, normal));
	view.slice().setData({{&set, &options}});
	Drawn drawn;
	drawn.picture = view.render(width, height);
	drawn.viewProjection = view.viewProjection(width, height);
	const Eigen::Vector3d n = normal.normalized();
	drawn.plane << n, -n.dot(origin);
	return drawn;
}

// A lattice's matrix: images are centred on their frame's origin, so that the turn is about the
// lattice's centre, which the shift then moves.
Eigen::Matrix4d turnAboutCentre(const Eigen::AngleAxisd& turn, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
{
	Eigen::Affine3d pose = Eigen::Affine3d::Identity();
	pose.translate(shift).rotate(turn);
	return pose.matrix();
}

// The options showing the hashed image's values 0 to 255 as those grey levels.
DisplayOptions2d greyLevels()
{
	DisplayOptions2d options;
	options.setWindow(255.0);
	options.setLevel(127.5);
	return options;
}

}

TEST(GlSliceViewImages, EveryPicturePixelShowsTheImagePixelAtItsPointOfThePlane)
{
	TestSupport::glContext();
	struct Case
	{
		const char* name;
		Lattice lattice;
		Eigen::Vector3d origin, normal;
	};
	Eigen::Affine3d moved = Eigen::Affine3d::Identity();
	moved.translate(Eigen::Vector3d(5, -3, 2));
	Eigen::Affine3d oblique = Eigen::Affine3d::Identity();
	oblique.rotate(Eigen::AngleAxisd(0.45, Eigen::Vector3d::UnitX())).rotate(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
	Eigen::Affine3d sideways = Eigen::Affine3d::Identity();
	sideways.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
	Eigen::Affine3d turnedX = Eigen::Affine3d::Identity();
	turnedX.rotate(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitX()));
	const Case cases[] = {
		{"flat", {{3, 2, 1}, {1, 1, 1}, Eigen::Matrix4d::Identity()}, {0, 0, 0}, Eigen::Vector3d::UnitZ()},
		{"volume-layer", {{4, 3, 3}, {2, 1, 1.5}, moved.matrix()}, {5, -3, 2.1}, Eigen::Vector3d::UnitZ()},
		{"turned-in-plane", {{5, 4, 1}, {1, 2, 1}, sideways.matrix()}, {0, 0, 0}, Eigen::Vector3d::UnitZ()},
		{"oblique-volume", {{6, 5, 6}, {1, 1, 1}, oblique.matrix()}, {0.2, 0.1, 0.3}, Eigen::Vector3d::UnitZ()},
		{"across-a-volume", {{4, 5, 6}, {1, 1, 1}, Eigen::Matrix4d::Identity()}, {0.3, 0, 0}, Eigen::Vector3d::UnitX()},
		{"turned-30-about-x", {{12, 12, 12}, {1, 1, 1}, turnedX.matrix()}, {0.1, 0.2, 0.05}, Eigen::Vector3d::UnitZ()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = hashedImage(c.lattice);
		DisplayOptions2d options = greyLevels();
		const Drawn drawn = draw(*set, options, c.origin, c.normal, 97, 71);
		ASSERT_FALSE(drawn.picture.isEmpty());
		const Comparison comparison = compare(drawn.picture, drawn.viewProjection, drawn.plane, *set->get(-1), options);
		EXPECT_EQ(comparison.wrong, 0) << comparison.firstWrong;
		EXPECT_GT(comparison.compared, 97 * 71 * 9 / 10);
		EXPECT_GT(comparison.shown, 500);
		GlTest::save(drawn.picture, std::string("slice-image-") + c.name);
	}
}

// The checker above catches what it is for: the slice of a turned lattice drawn as if the lattice
// were not turned, and a slice with rows missing (the stripes a cut along the lattice left where
// the plane crosses from one layer of pixels to the next).
TEST(GlSliceViewImages, TheComparisonCatchesAnUnturnedLatticeAndStripes)
{
	TestSupport::glContext();
	const Lattice unturned{{12, 12, 12}, {1, 1, 1}, Eigen::Matrix4d::Identity()};
	Lattice turned = unturned;
	turned.matrix = turnAboutCentre(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitX()));
	auto straight = hashedImage(unturned), tilted = hashedImage(turned);
	DisplayOptions2d options = greyLevels();
	const Eigen::Vector3d origin(0.1, 0.2, 0.05);
	const Drawn drawn = draw(*tilted, options, origin, Eigen::Vector3d::UnitZ(), 97, 71);
	const Drawn asIfUnturned = draw(*straight, options, origin, Eigen::Vector3d::UnitZ(), 97, 71);
	GlPicture striped = drawn.picture;
	for (int y = 0; y < striped.height; y += 6)
		std::fill_n(striped.rgba.begin() + static_cast<std::ptrdiff_t>(y) * striped.width * 4, striped.width * 4, std::uint8_t(0));
	const SharedImage& image = *tilted->get(-1);
	for (const GlPicture* faulty : std::initializer_list<const GlPicture*>{&asIfUnturned.picture, &striped})
		EXPECT_GT(compare(*faulty, drawn.viewProjection, drawn.plane, image, options).wrong, 100);
	const Comparison right = compare(drawn.picture, drawn.viewProjection, drawn.plane, image, options);
	EXPECT_EQ(right.wrong, 0) << right.firstWrong;
}

// A seeded space of lattices (3 to 20 pixels a side, spacings of 0.5 to 2 along each axis) turned
// by 0 to 90 degrees about x, y, z or an axis drawn at random, of intensities or of a label ball,
// cut by planes across z or across a normal drawn at random: every picture pixel shows the image
// pixel at its point of the plane. A ball turned with its lattice about its centre is the same
// ball: its slice across z covers as many pixels as on the unturned lattice, within the pixels of
// its edge, and has no gap inside.
TEST(GlSliceViewImages, TurnedAndAnisotropicLatticesAreSampledAlongThePlane)
{
	TestSupport::glContext();
	std::mt19937 random(20261214);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto between = [&](double low, double high) { return low + (high - low) * unit(random); };
	const auto direction = [&] {
		Eigen::Vector3d d;
		do
			d = Eigen::Vector3d(between(-1, 1), between(-1, 1), between(-1, 1));
		while (d.norm() < 0.2 || d.norm() > 1.0);
		return Eigen::Vector3d(d.normalized());
	};
	constexpr int width = 128, height = 112;
	for (int i = 0; i < 48; ++i)
	{
		const int axisKind = i % 4;
		const bool label = i % 8 >= 4;
		const Eigen::Vector3d axis = axisKind < 3 ? Eigen::Vector3d::Unit(axisKind) : direction();
		const double degrees = between(0.0, 90.0);
		Lattice lattice;
		lattice.spacing = Eigen::Vector3d(between(0.5, 2.0), between(0.5, 2.0), between(0.5, 2.0));
		// A ball at least twelve pixels across along the coarsest axis, on a lattice that holds it.
		const double radius = 6.0 * lattice.spacing.maxCoeff();
		if (label)
			lattice.size = (2.0 * radius * lattice.spacing.cwiseInverse()).array().ceil().cast<int>() + 3;
		else
			lattice.size = Eigen::Vector3i(3 + random() % 18, 3 + random() % 18, 3 + random() % 18);
		const Eigen::Vector3d shift(between(-5, 5), between(-5, 5), between(-5, 5));
		lattice.matrix = turnAboutCentre(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis), shift);
		const bool acrossZ = label || random() % 3 > 0;
		const Eigen::Vector3d normal = acrossZ ? Eigen::Vector3d::UnitZ() : direction();
		const Eigen::Vector3d origin = shift + normal * between(-0.5, 0.5) * lattice.spacing.minCoeff();
		SCOPED_TRACE(testing::Message() << "case " << i << (label ? ": label" : ": intensities") << ", " << degrees << " degrees about ("
										<< axis.transpose() << "), spacing (" << lattice.spacing.transpose() << "), size ("
										<< lattice.size.transpose() << "), normal (" << normal.transpose() << ")");
		auto set = label ? ballLabel(lattice, radius) : hashedImage(lattice);
		DisplayOptions2d options = greyLevels();
		if (label)
		{
			options.setWindow(1.0);
			options.setLevel(0.5);
		}
		// Labels are seen in the box of every turn of their lattice, so that both pictures below
		// show a millimetre in as many pixels.
		const Eigen::Vector3d reach = Eigen::Vector3d::Constant(0.5 * lattice.size.cast<double>().cwiseProduct(lattice.spacing).norm());
		const Geometry::AlignedBox frame = label ? Geometry::AlignedBox(shift - reach, shift + reach) : Geometry::AlignedBox();
		const Drawn drawn = draw(*set, options, origin, normal, width, height, frame);
		ASSERT_FALSE(drawn.picture.isEmpty());
		const Comparison comparison = compare(drawn.picture, drawn.viewProjection, drawn.plane, *set->get(-1), options);
		EXPECT_EQ(comparison.wrong, 0) << comparison.firstWrong;
		EXPECT_GT(comparison.compared, width * height * 8 / 10);
		if (i < 8)
			GlTest::save(drawn.picture, "slice-image-seeded-" + std::to_string(i));
		if (!label)
			continue;

		// The same ball on the unturned lattice, seen in the same plane.
		Lattice straight = lattice;
		straight.matrix = turnAboutCentre(Eigen::AngleAxisd(0.0, Eigen::Vector3d::UnitZ()), shift);
		auto reference = ballLabel(straight, radius);
		const Drawn unturned = draw(*reference, options, origin, normal, width, height, frame);
		const auto white = [](const GlPicture& picture, int x, int y) { return (picture.pixel(x, y) >> 24) > 128; };
		int turnedArea = 0, unturnedArea = 0, edge = 0, gaps = 0;
		// The disc the plane cuts from the ball, shrunk by a lattice pixel's diagonal, holds no gap.
		const double discRadius = std::sqrt(std::max(0.0, radius * radius - std::pow(origin.z() - shift.z(), 2)));
		const double inner = discRadius - lattice.spacing.norm();
		const PicturePoints points(drawn.viewProjection, drawn.plane, width, height);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				turnedArea += white(drawn.picture, x, y);
				unturnedArea += white(unturned.picture, x, y);
				if (white(unturned.picture, x, y) && (!white(unturned.picture, x - 1, y) || !white(unturned.picture, x + 1, y) ||
														  !white(unturned.picture, x, y - 1) || !white(unturned.picture, x, y + 1)))
					++edge;
				const double dx = points.first.x() + x * points.right.x() + y * points.down.x() - shift.x();
				const double dy = points.first.y() + x * points.right.y() + y * points.down.y() - shift.y();
				if (dx * dx + dy * dy < inner * inner && !white(drawn.picture, x, y))
					++gaps;
			}
		EXPECT_NEAR(turnedArea, unturnedArea, edge) << edge << " pixels on the edge";
		EXPECT_GT(unturnedArea, 400);
		EXPECT_EQ(gaps, 0);
	}
}

// Run alone in a child process of this program (see below): draws a slice of 2048 x 2048 pixels.
TEST(GlSliceViewImages, LargeSliceInAChildProcess)
{
	if (!std::getenv("TALVENOR_DRAW_LARGE_SLICE"))
		GTEST_SKIP() << "drawn in a child process by LargeSliceIsDrawnWithinAGigabyte";
	TestSupport::glContext();
	constexpr int side = 2048;
	ImageDescriptor d(PixelFloat, side, side, 1, 1);
	std::shared_ptr<MemImage> mem = MemImage::create(d);
	for (int y = 0; y < side; ++y)
		for (int x = 0; x < side; ++x)
			mem->setElement(d.index(x, y, 0, 0), x + 10.0 * y);
	SharedImageSet set(std::make_shared<SharedImage>(mem));
	DisplayOptions2d options;
	options.setWindow(side * 11.0);
	options.setLevel(side * 5.5);
	GlSliceView view;
	view.slice().setData({{&set, &options}});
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
