// Runs the host application's show on 2-D collections: their structures are drawn in slice views,
// and a volume view refuses them.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/Pictures.h"

#include "collections/ASCSet.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/io/TalvenorFile.h"

#include <QImage>

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace PluginTest;

namespace {

RunResult runWithAnatomyPlugins(const std::string& arguments)
{
	return runTalvenor(arguments + kAnatomyPlugins);
}

// The plane the collection lies in; away from z = 0, so that a slice through the origin would miss it.
constexpr double planeZ = 7.0;

// A flat square of the given corner and side in the collection's plane.
std::unique_ptr<Talvenor::Mesh> square(double x, double y, double side)
{
	auto mesh = std::make_unique<Talvenor::Mesh>();
	for (const Eigen::Vector2d& corner : {Eigen::Vector2d(x, y), Eigen::Vector2d(x + side, y), Eigen::Vector2d(x + side, y + side),
			 Eigen::Vector2d(x, y + side)})
		mesh->addVertex(Eigen::Vector3d(corner.x(), corner.y(), planeZ));
	mesh->addFace(Eigen::Vector3i(0, 1, 2));
	mesh->addFace(Eigen::Vector3i(0, 2, 3));
	return mesh;
}

// Stores the value under the key, drawn in that colour whatever the style sheets say.
template <class Store, class T>
void putColoured(Store& store, const std::string& key, T value, const std::string& colour)
{
	auto& entry = store[key];
	entry = std::move(value);
	entry.modify([&](Talvenor::Properties& attributes) { attributes.setParam("color", colour); });
}

// Three structures in the plane z = planeZ: a red square on the left, a green square on the right
// and, above both, two blue keypoints; after a first structure "Empty" without content when asked.
std::unique_ptr<Talvenor::GenericASC> flatCollection(bool emptyFirst = false)
{
	auto collection = std::make_unique<Talvenor::GenericASC>(true);
	if (emptyFirst)
		collection->addAnatomicalStructure(std::make_unique<Talvenor::GenericAnatomicalStructure>("Empty"));
	auto left = std::make_unique<Talvenor::GenericAnatomicalStructure>("Left");
	putColoured(left->meshes(), "Shape", square(0, 0, 20), "#ff0000");
	auto right = std::make_unique<Talvenor::GenericAnatomicalStructure>("Right");
	putColoured(right->meshes(), "Shape", square(40, 0, 20), "#00ff00");
	auto marks = std::make_unique<Talvenor::GenericAnatomicalStructure>("Marks");
	putColoured(marks->keypoints(), "Upper left", Eigen::Vector3d(10, 40, planeZ), "#0000ff");
	putColoured(marks->keypoints(), "Upper right", Eigen::Vector3d(50, 40, planeZ), "#0000ff");
	collection->addAnatomicalStructure(std::move(left));
	collection->addAnatomicalStructure(std::move(right));
	collection->addAnatomicalStructure(std::move(marks));
	return collection;
}

// Two red squares in the plane z = planeZ, the first left of the second, as structures of those
// identifiers in a collection that is 2-D or not.
std::unique_ptr<Talvenor::GenericASC> redSquares(bool is2D, const char* first, const char* second)
{
	auto collection = std::make_unique<Talvenor::GenericASC>(is2D);
	for (const auto& [identifier, x] : {std::pair<const char*, double>{first, 0.0}, {second, 40.0}})
	{
		auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>(identifier);
		putColoured(structure->meshes(), "Shape", square(x, 0, 20), "#ff0000");
		collection->addAnatomicalStructure(std::move(structure));
	}
	return collection;
}

// A 3-D collection beside the 2-D one: a white box far to the right and well above its plane, so
// that a slice through the box misses the 2-D collection.
std::unique_ptr<Talvenor::GenericASC> deepCollection()
{
	auto box = std::make_unique<Talvenor::Mesh>();
	std::vector<Eigen::Vector3d> corners;
	for (int i = 0; i < 8; ++i)
		corners.emplace_back(i & 1 ? 220.0 : 200.0, i & 2 ? 20.0 : 0.0, i & 4 ? planeZ + 40.0 : planeZ + 20.0);
	box->setGeometry(corners, {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3}, {0, 4, 6},
								  {0, 6, 2}, {1, 3, 7}, {1, 7, 5}});
	auto collection = std::make_unique<Talvenor::GenericASC>(false);
	auto solid = std::make_unique<Talvenor::GenericAnatomicalStructure>("Solid");
	putColoured(solid->meshes(), "Shape", std::move(box), "#ffffff");
	collection->addAnatomicalStructure(std::move(solid));
	return collection;
}

void save(const std::string& path, const std::vector<Talvenor::Data*>& data)
{
	TestSupport::registerPersistence();
	Talvenor::DataList list;
	for (Talvenor::Data* object : data)
		list.add(object);
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(path, nullptr, list));
}

enum Hue
{
	Red,
	Green,
	Blue,
	White,
	Hues
};

// Where each pure hue lies in a picture: how many pixels show it and their mean position.
struct Spread
{
	int count[Hues] = {};
	Eigen::Vector2d mean[Hues] = {};
};

Spread spreadOf(const QImage& picture)
{
	Spread spread;
	Eigen::Vector2d sum[Hues] = {Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()};
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QRgb p = picture.pixel(x, y);
			const int r = qRed(p), g = qGreen(p), b = qBlue(p);
			int hue = Hues;
			// White, lit or not: a grey of some brightness.
			if (r > 60 && std::abs(r - g) < 10 && std::abs(r - b) < 10)
				hue = White;
			else if (r > 150 && g < 60 && b < 60)
				hue = Red;
			else if (g > 150 && r < 60 && b < 60)
				hue = Green;
			else if (b > 150 && r < 60 && g < 60)
				hue = Blue;
			if (hue == Hues)
				continue;
			++spread.count[hue];
			sum[hue] += Eigen::Vector2d(x, y);
		}
	for (int h = 0; h < Hues; ++h)
		if (spread.count[h] > 0)
			spread.mean[h] = sum[h] / spread.count[h];
	return spread;
}

class ShowTwoDimensional : public ::testing::Test
{
protected:
	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	Talvenor::Filesystem::TemporaryDirectory folder;
};

}

// The structures of a 2-D collection lying in a plane away from z = 0 are drawn where they lie,
// in a slice view chosen without asking when the file holds nothing else: the red square left of
// the green one, the blue keypoints above both. The same holds for the collection read from its
// zip folder tree (which carries no keypoints), for a set of 2-D collections and for --view slice.
TEST_F(ShowTwoDimensional, AFlatCollectionIsDrawnInASliceView)
{
	auto collection = flatCollection();
	save(path("flat.tvf"), {collection.get()});
	Talvenor::ASCSet set(true);
	set.add(flatCollection());
	save(path("set.tvf"), {&set});
	const RunResult zip = runWithAnatomyPlugins("run \"IO;Anatomy;ASC File\" --input " + path("flat.tvf") + " --output " + path("flat.zip"));
	ASSERT_EQ(zip.exitCode, 0) << zip.output;

	struct Case
	{
		const char* name;
		std::string file;
		std::string view;
		bool keypoints;
	};
	const Case cases[] = {
		{"collection", path("flat.tvf"), "", true},
		{"collection-slice", path("flat.tvf"), " --view slice", true},
		{"zip", path("flat.zip"), "", false},
		{"set", path("set.tvf"), "", true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string picture = TestSupport::picturePath(std::string("talvenor-show-2d-") + c.name + ".png");
		const RunResult run = runWithAnatomyPlugins("show " + c.file + c.view + " --size 320x240 --output " + picture);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("shown 1 of 1 objects in a slice view"), std::string::npos) << run.output;
		const QImage image(QString::fromStdString(picture));
		ASSERT_FALSE(image.isNull());
		const Spread spread = spreadOf(image);
		// Each square covers a good part of the picture, the keypoints a few pixels each.
		EXPECT_GT(spread.count[Red], 2000);
		EXPECT_GT(spread.count[Green], 2000);
		EXPECT_LT(spread.mean[Red].x(), image.width() / 2);
		EXPECT_GT(spread.mean[Green].x(), image.width() / 2);
		EXPECT_NEAR(spread.mean[Red].y(), spread.mean[Green].y(), 2.0);
		if (c.keypoints)
		{
			EXPECT_GT(spread.count[Blue], 20);
			EXPECT_LT(spread.mean[Blue].y(), spread.mean[Red].y() - 50);
			EXPECT_NEAR(spread.mean[Blue].x(), (spread.mean[Red].x() + spread.mean[Green].x()) / 2, 5.0);
		}
		else
			EXPECT_EQ(spread.count[Blue], 0);
		EXPECT_EQ(image.pixel(0, 0) & 0xffffff, 0u);
	}
}

// A volume view does not draw 2-D collections: asked for one, show fails and says where they are
// drawn, and writes no picture. So for a set that is not 2-D itself but holds a 2-D collection in
// focus (as a combination of 2-D collections is), which a slice view draws like the collection.
TEST_F(ShowTwoDimensional, AVolumeViewRefusesFlatCollections)
{
	auto collection = flatCollection();
	save(path("flat.tvf"), {collection.get()});
	Talvenor::ASCSet set(true);
	set.add(flatCollection());
	save(path("set.tvf"), {&set});
	Talvenor::ASCSet mixed(false);
	mixed.add(flatCollection());
	save(path("mixed.tvf"), {&mixed});
	{
		const std::string picture = TestSupport::picturePath("talvenor-show-2d-in-3d-set.png");
		const RunResult run = runWithAnatomyPlugins("show " + path("mixed.tvf") + " --size 320x240 --output " + picture);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("shown 1 of 1 objects in a slice view"), std::string::npos) << run.output;
		const Spread spread = spreadOf(QImage(QString::fromStdString(picture)));
		EXPECT_GT(spread.count[Red], 2000);
		EXPECT_GT(spread.count[Green], 2000);
	}
	for (const char* name : {"flat.tvf", "set.tvf", "mixed.tvf"})
	{
		SCOPED_TRACE(name);
		const std::string picture = path(std::string(name) + ".png");
		const RunResult run = runWithAnatomyPlugins("show " + path(name) + " --view volume --output " + picture);
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find("talvenor: nothing in '" + path(name) + "' can be shown in a volume view; 2-D collections are drawn in "
								  "slice views (--view slice)"),
			std::string::npos)
			<< run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(picture).isFile());
	}
}

// A file holding a 2-D and a 3-D collection is shown in a volume view, which draws the 3-D one
// only. A slice view is one of 2-D or of 3-D data as the focused structure's collection is, and
// draws that kind of collection only, through the focused structure's content, else through the
// middle of the collections of its kind.
TEST_F(ShowTwoDimensional, AFileOfBothKindsShowsTheKindOfTheFocusedStructure)
{
	auto flat = flatCollection(), flatEmptyFirst = flatCollection(true);
	auto deep = deepCollection();
	save(path("flat-first.tvf"), {flat.get(), deep.get()});
	save(path("deep-first.tvf"), {deep.get(), flatEmptyFirst.get()});

	struct Case
	{
		const char* name;
		std::string arguments;
		std::string view;
		bool flatShown;
	};
	const Case cases[] = {
		{"default", "flat-first.tvf", "volume", false},
		{"first-slice", "flat-first.tvf --view slice", "slice", true},
		{"focus-flat", "flat-first.tvf --view slice --focus Right", "slice", true},
		{"focus-deep", "flat-first.tvf --view slice --focus Solid", "slice", false},
		{"deep-first-slice", "deep-first.tvf --view slice", "slice", false},
		{"focus-flat-empty", "deep-first.tvf --view slice --focus Empty", "slice", true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string picture = TestSupport::picturePath(std::string("talvenor-show-both-") + c.name + ".png");
		const RunResult run = runWithAnatomyPlugins("show " + path(c.arguments) + " --size 320x240 --output " + picture);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("shown 1 of 2 objects in a " + c.view + " view"), std::string::npos) << run.output;
		const Spread spread = spreadOf(QImage(QString::fromStdString(picture)));
		EXPECT_EQ(spread.count[Red] > 2000 && spread.count[Green] > 2000, c.flatShown) << spread.count[Red] << " " << spread.count[Green];
		EXPECT_EQ(spread.count[White] > 0, !c.flatShown);
	}
}

// A 2-D collection merged by Merge Anatomical Structures, with another or into a group structure
// (two red squares joined into one mesh), is 2-D still, and a slice view draws it whole, its
// points too.
TEST_F(ShowTwoDimensional, AMergedFlatCollectionIsDrawnInASliceView)
{
	auto collection = flatCollection();
	save(path("flat.tvf"), {collection.get()});
	auto vertebrae = redSquares(true, "L1", "L2");
	// Points lying in the plane too, blue above the squares, which the join leaves as they are.
	auto points = std::make_unique<Talvenor::GenericAnatomicalStructure>("Points");
	putColoured(points->pointClouds(), "Marks",
		std::make_unique<Talvenor::PointCloud>(std::vector<Eigen::Vector3d>{{10, 40, planeZ}, {50, 40, planeZ}}), "#0000ff");
	vertebrae->addAnatomicalStructure(std::move(points));
	save(path("vertebrae.tvf"), {vertebrae.get()});
	struct Case
	{
		const char* name;
		std::string inputs;
		std::string parameters;
	};
	const Case cases[] = {
		{"two-collections", " --input " + path("flat.tvf") + " --input " + path("vertebrae.tvf"), ""},
		{"spine-join", " --input " + path("vertebrae.tvf"), " --param mergeSpine=true"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string merged = path(std::string(c.name) + ".tvf");
		const RunResult merge =
			runWithAnatomyPlugins("run \"Anatomy;Merge Anatomical Structures\"" + c.inputs + c.parameters + " --output " + merged);
		ASSERT_EQ(merge.exitCode, 0) << merge.output;
		const std::string picture = TestSupport::picturePath(std::string("talvenor-show-2d-merged-") + c.name + ".png");
		const RunResult run = runWithAnatomyPlugins("show " + merged + " --view slice --size 320x240 --output " + picture);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("shown 1 of 1 objects in a slice view"), std::string::npos) << run.output;
		const Spread spread = spreadOf(QImage(QString::fromStdString(picture)));
		EXPECT_GT(spread.count[Red], 2000);
		EXPECT_GT(spread.count[Blue], 20);
		EXPECT_LT(spread.mean[Blue].y(), spread.mean[Red].y() - 50);
	}
}

// A picture in which nothing is drawn is refused as an empty collection's is, naming why: flat
// squares in a 3-D collection, which a slice of 3-D data cuts to nothing, and a collection whose
// style sheets hide every structure, in either kind of view.
TEST_F(ShowTwoDimensional, APictureInWhichNothingIsDrawnIsRefused)
{
	auto deepFlat = redSquares(false, "Left", "Right");
	save(path("deep-flat.tvf"), {deepFlat.get()});
	auto hidden = flatCollection();
	for (Talvenor::AnatomicalStructure* structure : hidden->anatomicalStructures())
		structure->attributes().setParam("hidden", std::string("true"));
	save(path("hidden.tvf"), {hidden.get()});
	auto hiddenDeep = deepCollection();
	hiddenDeep->anatomicalStructure(0)->attributes().setParam("hidden", std::string("true"));
	save(path("hidden-deep.tvf"), {hiddenDeep.get()});

	struct Case
	{
		const char* name;
		std::string arguments;
		std::string cause;
	};
	const Case cases[] = {
		{"flat-in-3d", "deep-flat.tvf --view slice", "nothing shown crosses the slice at z = 7"},
		{"hidden-2d", "hidden.tvf", "its style sheets hide all that is shown of it"},
		{"hidden-3d", "hidden-deep.tvf", "its style sheets hide all that is shown of it"},
		{"hidden-3d-slice", "hidden-deep.tvf --view slice", "its style sheets hide all that is shown of it"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string picture = path(std::string(c.name) + ".png");
		const std::string file = path(c.arguments.substr(0, c.arguments.find(' ')));
		const RunResult run = runWithAnatomyPlugins("show " + path(c.arguments) + " --size 320x240 --output " + picture);
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find("talvenor: nothing to draw in '" + file + "': " + c.cause + "; no picture written"), std::string::npos)
			<< run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(picture).isFile());
	}
}
