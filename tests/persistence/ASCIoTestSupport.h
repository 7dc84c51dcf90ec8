// Helpers of the import/export algorithm tests: running an export or an import, a collection with
// meshes and images, comparisons in world space, and hand-made archives (entry by entry, so that
// names no writer produces can be tested).
#pragma once

#include "PersistenceTestSupport.h"

#include "persistence/ASCIoAlgorithm.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/io/ZipArchive.h"
#include "tests/support/HandMadeZip.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ASCIoTest {

using namespace Talvenor;
using Compression::zip::ZipArchive;

// Only messages logged under exactly this category pass the filter in messagesStartingWith.
inline const char* const kCategory = "AnatomyPlugin.ASCIoAlgorithm";

// Outcome of one importFrom call. It owns the collection, so the result stays usable after the
// algorithm that read it has gone.
struct Imported
{
	// Placeholder until importFrom copies the algorithm's own status over it.
	int status = -1;
	std::unique_ptr<AnatomicalStructureCollection> collection;
	int outputs = 0;  // items handed out by takeOutput
};

// Runs an export of the collection to the location.
inline int exportTo(const AnatomicalStructureCollection& collection, const std::string& location,
	const std::function<void(ASCIoAlgorithm&)>& setup = {})
{
	ASCIoAlgorithm algorithm(collection);
	algorithm.setLocation(location);
	// The hook runs after the location is set and before compute, so a test can change any
	// setting, the location included.
	if (setup)
		setup(algorithm);
	algorithm.compute();
	// An export has nothing to hand out. A failed EXPECT does not leave the function, so the
	// caller still gets the status.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
	return algorithm.status();
}

// Runs an import of the location and takes its output.
inline Imported importFrom(const std::string& location, const std::function<void(ASCIoAlgorithm&)>& setup = {})
{
	// Built without a collection, where exportTo passes one to the constructor.
	ASCIoAlgorithm algorithm;
	algorithm.setLocation(location);
	if (setup)
		setup(algorithm);
	algorithm.compute();
	Imported result;
	result.status = algorithm.status();
	OwningDataList items = algorithm.takeOutput();
	// Counted before extractFirst takes an item out of the list, so the number is what the
	// algorithm really delivered.
	result.outputs = items.count();
	result.collection = items.extractFirst<AnatomicalStructureCollection>(0);
	// The first call handed over the whole output, so a second one must find nothing left.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
	return result;
}

// A triangle fan with its own pose.
inline std::unique_ptr<Mesh> posedMesh(const Eigen::Matrix4d& matrix, double size)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex({0, 0, 0});
	mesh->addVertex({size, 0, 0});
	mesh->addVertex({0, size, 0});
	mesh->addVertex({0, 0, 2 * size});
	// The four faces close a tetrahedron, each wound so that its normal points outwards: {0, 2, 1}
	// lies in the plane z = 0 and gives a normal along -z. The apex at 2 * size makes the edges
	// unequal, so swapped axes show up in comparisons.
	mesh->addFace({0, 2, 1});
	mesh->addFace({0, 1, 3});
	mesh->addFace({0, 3, 2});
	mesh->addFace({1, 2, 3});
	// The vertices stay in local coordinates and only the matrix carries the pose, which is why
	// comparisons go through worldVertices.
	mesh->setMatrixToWorld(matrix);
	return mesh;
}

// A collection of three structures: two with meshes and images (dotted keys included), one empty.
inline std::unique_ptr<GenericASC> exchangeCollection()
{
	PersistenceTest::registerPersistence();
	auto collection = std::make_unique<GenericASC>(false);
	collection->setName("Exchange test");
	collection->attributes().setParam("patient", std::string("P-7"));
	collection->attributes().addSubProperties("study")->setParam("date", std::string("2024-01-02"));

	auto liver = std::make_unique<GenericAnatomicalStructure>();
	liver->setMatrixToWorld(PersistenceTest::rigid(0.4, {0, 0, 1}, {10, -5, 3}), true);
	liver->attributes().setParam("volume", 1.5e3);
	liver->meshes()["Talvenor.Liver.Surface"] = posedMesh(PersistenceTest::rigid(0.3, {1, 0, 0}, {1, 2, 3}), 2.0);
	liver->meshes()["Talvenor.Liver.Surface"].value()->setName("liver surface");
	PersistenceTest::editAttributes(liver->meshes()["Talvenor.Liver.Surface"], [](Properties& a) {
		// These fractions are exact in binary, so the strict equality of attributes in
		// expectSameExchange cannot fail through rounding of the values themselves.
		a.setParam("color", Eigen::Vector4d(0.5, 0.25, 0.125, 1.0));
		a.addSubProperties("fit")->setParam("rms", 0.5);
	});
	// A second mesh beside the dotted one, with identity pose and neither name nor attributes set,
	// covers the plain case within the same structure.
	liver->meshes()["A"] = posedMesh(Eigen::Matrix4d::Identity(), 1.0);
	liver->images()["Talvenor.Liver.Mask"] = PersistenceTest::imageSet(PersistenceTest::rigid(-0.2, {0, 1, 0}, {4, 5, 6}));
	liver->images()["Talvenor.Liver.Mask"].value()->setName("mask");
	PersistenceTest::editAttributes(liver->images()["Talvenor.Liver.Mask"], [](Properties& a) { a.setParam("labelmap", true); });
	collection->addAnatomicalStructure("Talvenor.Liver", std::move(liver));

	auto kidney = std::make_unique<GenericAnatomicalStructure>();
	kidney->setMatrixToWorld(PersistenceTest::rigid(-0.7, {1, 1, 0}, {-3, 8, 0.5}), true);
	kidney->meshes()["Talvenor.Kidney"] = posedMesh(PersistenceTest::rigid(1.1, {0, 1, 1}, {-2, 0, 7}), 3.0);
	kidney->images()["scan"] = PersistenceTest::imageSet(Eigen::Matrix4d::Identity());
	collection->addAnatomicalStructure("Kidney left", std::move(kidney));

	// With neither meshes nor images there is no geometry to stand for this structure, yet
	// expectSameExchange still demands it at its position.
	collection->addAnatomicalStructure("Empty", std::make_unique<GenericAnatomicalStructure>());

	collection->setMatrixToWorld(PersistenceTest::rigid(0.1, {0, 1, 1}, {-7, 8, 9}), false);
	// expectSameExchange does not look at the display options, so a test that cares about them has
	// to compare them itself.
	ASCDisplayOptions& options = collection->components().getOrCreate<ASCDisplayOptions>();
	options.meshAlpha.setValue(0.25);
	options.getOrAppendStyleSheet("Exchange").appendOrModify(AnatomyPlugin::Selector::parse("Meshes#Empty"),
		[](Properties& d) { d.setParam("color", std::string("blue")); });
	return collection;
}

// Applies the rotation part and then the translation; the bottom row is ignored, so the matrix
// must be affine. With an identity rotation and translation (1, 2, 3), vertex (2, 0, 0) lands at
// (3, 2, 3). The result keeps the mesh's vertex order, so face indices can be used on it directly.
inline std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	std::vector<Eigen::Vector3d> world;
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	for (const Eigen::Vector3d& v : mesh.vertices())
		world.push_back(m.topLeftCorner<3, 3>() * v + m.topRightCorner<3, 1>());
	return world;
}

// The same triangles, corner by corner, at the same world positions to the precision of STL
// (32-bit floats); STL does not keep vertex numbers, so vertices may be numbered otherwise.
inline void expectSameWorldMesh(const Mesh& expected, const Mesh& actual)
{
	EXPECT_EQ(expected.numberOfVertices(), actual.numberOfVertices());
	// The loop reads faces of both meshes by one index, so a different count has to stop here.
	// ASSERT leaves only this helper; the calling test goes on.
	ASSERT_EQ(expected.numberOfFaces(), actual.numberOfFaces());
	const auto a = worldVertices(expected);
	const auto b = worldVertices(actual);
	for (int f = 0; f < expected.numberOfFaces(); ++f)
		for (int c = 0; c < 3; ++c)
		{
			// Each mesh looks up its corner through its own faces, which makes vertex numbering
			// irrelevant. The order of faces and of corners still counts: {0, 2, 1} read back as
			// {2, 1, 0} fails.
			const Eigen::Vector3d& x = a[static_cast<std::size_t>(expected.faceVertices(f)[c])];
			const Eigen::Vector3d& y = b[static_cast<std::size_t>(actual.faceVertices(f)[c])];
			EXPECT_LT((x - y).norm(), 1e-5) << "face " << f << " corner " << c << ": " << x.transpose() << " vs " << y.transpose();
		}
}

// Same images, values and spacing, and every voxel at the same world position (NIfTI keeps
// poses as 32-bit floats).
inline void expectSameWorldImages(const SharedImageSet& expected, const SharedImageSet& actual)
{
	ASSERT_EQ(expected.size(), actual.size());
	for (int i = 0; i < expected.size(); ++i)
	{
		const SharedImage& x = *expected.get(i);
		const SharedImage& y = *actual.get(i);
		EXPECT_EQ(x.descriptor().pixelType, y.descriptor().pixelType);
		EXPECT_EQ(x.descriptor().dimensions(), y.descriptor().dimensions());
		EXPECT_EQ(x.descriptor().channels, y.descriptor().channels);
		EXPECT_TRUE(x.descriptor().spacing.isApprox(y.descriptor().spacing, 1e-6)) << y.descriptor().spacing.transpose();
		EXPECT_EQ(x.descriptor().isMetric, y.descriptor().isMetric);
		// Comparing the product of both matrices lets a reader split the pose between them
		// differently, as long as voxels end up in the same place.
		const Eigen::Matrix4d px = x.matrixToWorld() * x.descriptor().pixelToImageMatrix();
		const Eigen::Matrix4d py = y.matrixToWorld() * y.descriptor().pixelToImageMatrix();
		// The limit holds for each matrix entry, not for a distance: an error of 1e-6 in a column
		// already moves the voxel at index 100 by 1e-4.
		EXPECT_LT((px - py).cwiseAbs().maxCoeff(), 1e-5) << px << "\n\n" << py;
		// The element loop dereferences mem() of both images, so missing pixel data has to stop
		// the comparison first.
		ASSERT_TRUE(x.hasMem() && y.hasMem());
		for (std::int64_t e = 0; e < x.descriptor().numberOfElements(); ++e)
			EXPECT_EQ(x.mem()->element(e), y.mem()->element(e)) << "element " << e;
	}
}

// Structures, keys, names, entry attributes, geometry and images, in world space.
inline void expectSameExchange(const AnatomicalStructureCollection& expected, const AnatomicalStructureCollection& actual, bool meshes = true, bool images = true)
{
	EXPECT_EQ(expected.name(), actual.name());
	EXPECT_EQ(expected.serializationID(), actual.serializationID());
	// Poses of the collection and its structures must survive at nearly full double precision, far
	// tighter than the 1e-5 allowed for geometry.
	EXPECT_TRUE(expected.matrixToWorld().isApprox(actual.matrixToWorld(), 1e-12));
	EXPECT_EQ(expected.attributes(), actual.attributes());
	ASSERT_EQ(expected.numAnatomicalStructures(), actual.numAnatomicalStructures());
	// Structures are paired by position, so a changed order fails even if the same ones are
	// present.
	for (int i = 0; i < expected.numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& a = *expected.anatomicalStructure(i);
		const AnatomicalStructure& b = *actual.anatomicalStructure(i);
		SCOPED_TRACE("structure " + a.identifier());
		EXPECT_EQ(a.identifier(), b.identifier());
		EXPECT_EQ(a.serializationID(), b.serializationID());
		EXPECT_TRUE(a.matrixToWorld().isApprox(b.matrixToWorld(), 1e-12)) << b.matrixToWorld();
		EXPECT_EQ(a.attributes(), b.attributes());
		// With the flag off, the result must hold no meshes at all, whatever the expected
		// collection has. The images flag works the same way.
		if (meshes)
		{
			// Equal key sets are required first, so that each lookup by key below finds an entry.
			ASSERT_EQ(PersistenceTest::keysOf(a.meshes()), PersistenceTest::keysOf(b.meshes()));
			for (const auto& [key, entry] : a.meshes())
			{
				SCOPED_TRACE("mesh " + key);
				const auto& other = b.meshes()[key];
				ASSERT_TRUE(other.isValid());
				EXPECT_EQ(entry.value()->name(), other.value()->name());
				EXPECT_EQ(entry.attributes(), other.attributes());
				expectSameWorldMesh(*entry.value(), *other.value());
			}
		}
		else
			EXPECT_EQ(b.meshes().size(), 0u);
		if (images)
		{
			ASSERT_EQ(PersistenceTest::keysOf(a.images()), PersistenceTest::keysOf(b.images()));
			for (const auto& [key, entry] : a.images())
			{
				SCOPED_TRACE("image " + key);
				const auto& other = b.images()[key];
				ASSERT_TRUE(other.isValid());
				EXPECT_EQ(entry.value()->name(), other.value()->name());
				EXPECT_EQ(entry.attributes(), other.attributes());
				expectSameWorldImages(*entry.value(), *other.value());
			}
		}
		else
			EXPECT_EQ(b.images().size(), 0u);
	}
}

inline std::vector<std::string> archiveEntries(const Filesystem::Path& path)
{
	const ZipArchive archive(path, ZipArchive::OpenExisting);
	return archive.entries();
}

// An entry that cannot be extracted and an empty one both give an empty string; use archiveEntries
// to tell whether a name is present.
inline std::string archiveText(const Filesystem::Path& path, const std::string& name)
{
	const ZipArchive archive(path, ZipArchive::OpenExisting);
	const auto bytes = archive.extractSingle(name);
	return bytes ? bytes->toString() : std::string();
}

inline void writeText(const Filesystem::Path& file, const std::string& text)
{
	// An ofstream does not create missing folders, so they have to exist before it opens the file.
	Filesystem::createDirectories(file.parentPath());
	// Binary mode keeps line ends as given, where Windows text mode would turn "\n" into "\r\n".
	// Existing content is replaced.
	std::ofstream out(file.native(), std::ios::binary);
	out << text;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readText(const Filesystem::Path& file)
{
	std::ifstream in(file.native(), std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// Zips every file and folder of `tree` under names relative to it.
inline bool zipTree(const Filesystem::Path& tree, const Filesystem::Path& archivePath)
{
	ZipArchive archive(archivePath, ZipArchive::CreateOrOverwrite);
	for (const Filesystem::Path& path : Filesystem::Directory(tree).scan())
		if (!archive.add(path))
			return false;
	// The result of closing is passed on, so a failure at this last step also counts as a failed
	// zip.
	return archive.close();
}

using TestSupport::rawZip;

// Messages of the algorithm's category at this level that begin with the text.
inline std::vector<std::string> messagesStartingWith(const Log::CaptureSink& sink, int level, const std::string& prefix)
{
	std::vector<std::string> found;
	// Searching backwards from position 0 can match only at the very start, so text that merely
	// contains the prefix is left out.
	for (const std::string& message : PersistenceTest::messages(sink, level, kCategory))
		if (message.rfind(prefix, 0) == 0)
			found.push_back(message);
	return found;
}

// A progress whose user cancels once a task reaches the given step.
class CancelAtStep : public Progress
{
public:
	explicit CancelAtStep(int step) : m_step(step) {}
	// Notifications must stop while this object is still whole: once this destructor has finished,
	// m_step is gone and calls no longer reach the override below.
	~CancelAtStep() override { stopNotifications(); }

protected:
	void onTaskChanged(const TaskInfo& task) override
	{
		// Testing for at least the step, not for equality, still cancels when a task jumps from 1
		// to 3 and the limit is 2.
		if (task.currentStep >= m_step)
			cancel();
	}

private:
	int m_step;
};

}
