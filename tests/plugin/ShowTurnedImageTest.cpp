// The host application's show draws a label on a turned lattice in a slice view as it draws the
// same label unturned: the disc the slice cuts from a ball covers as many pixels, within the
// pixels of its edge, and has no gap, turned about x and about an oblique axis. (The space of
// turns, spacings and planes is the slice view's own test's.)
#include "CommandLineTestSupport.h"

#include "tests/support/PersistenceRegistration.h"
#include "tests/support/Pictures.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFile.h"

#include <QImage>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace PluginTest;

namespace {

// A lattice of unsigned bytes, `side` pixels of `spacing` a side (`slices` deep), turned about its
// centre, which lies at the origin; `value` gives each pixel's value from its offset from the
// centre in millimetres.
template <class Value>
std::unique_ptr<Talvenor::SharedImageSet> lattice(int side, int slices, double spacing, const Eigen::AngleAxisd& turn, Value value)
{
	Talvenor::ImageDescriptor d(Talvenor::PixelUByte, side, side, slices, 1);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<Talvenor::MemImage> mem = Talvenor::MemImage::create(d);
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const Eigen::Vector3d offset = (Eigen::Vector3d(x, y, z) - Eigen::Vector3d(side - 1, side - 1, slices - 1) * 0.5) * spacing;
				mem->setElement(d.index(x, y, z, 0), value(offset, x, y, z));
			}
	auto image = std::make_shared<Talvenor::SharedImage>(mem);
	Eigen::Affine3d pose = Eigen::Affine3d::Identity();
	pose.rotate(turn);
	image->setMatrixToWorld(pose.matrix());
	auto set = std::make_unique<Talvenor::SharedImageSet>(image);
	set->setName("label");
	return set;
}

struct Disc
{
	int area = 0;
	int edge = 0;  // white pixels beside a black one
	int gaps = 0;  // black pixels well inside the disc
};

// The white disc of a picture; the gaps are counted within its radius less a lattice pixel's
// diagonal (`rim`, as a share of the radius), inside which the ball's pixels leave no notch.
Disc discOf(const QImage& picture, double rim)
{
	const auto white = [&](int x, int y) {
		return x >= 0 && y >= 0 && x < picture.width() && y < picture.height() && qRed(picture.pixel(x, y)) > 128;
	};
	Disc disc;
	Eigen::Vector2d centre = Eigen::Vector2d::Zero();
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			if (white(x, y))
			{
				++disc.area;
				centre += Eigen::Vector2d(x, y);
				disc.edge += !white(x - 1, y) || !white(x + 1, y) || !white(x, y - 1) || !white(x, y + 1);
			}
	if (disc.area == 0)
		return disc;
	centre /= disc.area;
	const double inner = std::sqrt(disc.area / M_PI) * (1.0 - rim);
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			disc.gaps += (Eigen::Vector2d(x, y) - centre).norm() < inner && !white(x, y);
	return disc;
}

}

TEST(ShowTurnedImage, ALabelOnATurnedLatticeCoversItsSliceAsUnturned)
{
	TestSupport::registerPersistence();
	Talvenor::Filesystem::TemporaryDirectory folder;
	// An empty image about every turn of the label's lattice, drawn first, under it, so that every
	// picture frames the same box and shows a millimetre in as many pixels; one pixel in a corner
	// holds 1, so that show's grey ramp over each image's values spans 0 to 1.
	const auto frame = lattice(60, 40, 2.0, Eigen::AngleAxisd::Identity(), [](const Eigen::Vector3d&, int x, int y, int z) {
		return x == 0 && y == 0 && z == 0 ? 1 : 0;
	});
	struct Case
	{
		const char* name;
		double degrees;
		Eigen::Vector3d axis;
	};
	const Case cases[] = {
		{"unturned", 0, Eigen::Vector3d::UnitX()},
		{"30-about-x", 30, Eigen::Vector3d::UnitX()},
		{"75-oblique", 75, Eigen::Vector3d(1, -2, 0.5).normalized()},
	};
	Disc unturned;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A ball of 12 mm on 32^3 pixels of 1.25 mm, turned about its centre: the same ball.
		const auto label = lattice(32, 32, 1.25, Eigen::AngleAxisd(c.degrees * M_PI / 180.0, c.axis),
			[](const Eigen::Vector3d& offset, int, int, int) { return offset.norm() <= 12.0 ? 1 : 0; });
		const std::string file = (folder.path() / (std::string(c.name) + ".tvf")).string();
		Talvenor::DataList list;
		list.add(frame.get());
		list.add(label.get());
		ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(file, nullptr, list));
		const std::string picture = TestSupport::picturePath(std::string("talvenor-show-turned-label-") + c.name + ".png");
		const RunResult run = runTalvenor("show " + file + " --size 640x480 --output " + picture + kAnatomyPlugins);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("shown 2 of 2 objects in a slice view"), std::string::npos) << run.output;
		const Disc disc = discOf(QImage(QString::fromStdString(picture)), 1.25 * std::sqrt(3.0) / 12.0);
		EXPECT_EQ(disc.gaps, 0);
		if (c.degrees == 0)
		{
			unturned = disc;
			// The disc of 12 mm in a picture of about 2 pixels a millimetre.
			EXPECT_GT(disc.area, 2000);
			continue;
		}
		EXPECT_NEAR(disc.area, unturned.area, unturned.edge) << "pixels of the disc against " << unturned.area << " unturned";
	}
}
