// Running out of memory while reading a file fails the run (status 1, a level-4 message, no
// output) instead of leaving the algorithm by an exception.
#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFileIoAlgorithm.h"
#include "tests/support/FailingAllocations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace Talvenor;

namespace {

// A flat grid of 2·n² triangles.
std::unique_ptr<Mesh> gridMesh(int n)
{
	auto mesh = std::make_unique<Mesh>();
	for (int y = 0; y <= n; ++y)
		for (int x = 0; x <= n; ++x)
			mesh->addVertex(Eigen::Vector3d(x, y, 0));
	for (int y = 0; y < n; ++y)
		for (int x = 0; x < n; ++x)
		{
			// Matches the vertex order above: rows of n + 1 vertices, x running fastest. With n =
			// 100, the cell x = 2, y = 1 gives v = 103 and the triangles (103, 104, 205) and (103,
			// 205, 204), which share a diagonal and wind the same way.
			const int v = y * (n + 1) + x;
			mesh->addFace(Eigen::Vector3i(v, v + 1, v + n + 2));
			mesh->addFace(Eigen::Vector3i(v, v + n + 2, v + n + 1));
		}
	return mesh;
}

std::unique_ptr<SharedImageSet> cubeImage(int size)
{
	auto set = std::make_unique<SharedImageSet>();
	std::unique_ptr<MemImage> memory = MemImage::create(ImageDescriptor(PixelFloat, size, size, size, 1));
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(memory))));
	return set;
}

TEST(OutOfMemory, ReadingFailsTheRun)
{
	Filesystem::TemporaryDirectory folder;
	const std::unique_ptr<Mesh> mesh = gridMesh(100);
	const std::unique_ptr<SharedImageSet> image = cubeImage(64);
	DataList meshes;
	// The list gets a raw pointer while the unique_ptr keeps ownership, so the mesh has to outlive
	// every writer run.
	meshes.add(mesh.get());

	struct Case
	{
		std::string file;
		std::function<std::unique_ptr<IoAlgorithm>(const DataList*)> make;  // writing with data, reading without
	};
	const Case cases[] = {
		{"grid.stl", [](const DataList* data) -> std::unique_ptr<IoAlgorithm> {
			 return data ? std::make_unique<MeshIoAlgorithm>(*data) : std::make_unique<MeshIoAlgorithm>();
		 }},
		{"cube.nii", [&](const DataList* data) -> std::unique_ptr<IoAlgorithm> {
			 // Here data only selects the mode: the image written is the captured one, and null
			 // means reading.
			 return std::make_unique<NiftiIoAlgorithm>(data ? image.get() : nullptr);
		 }},
		{"grid.tvf", [](const DataList* data) -> std::unique_ptr<IoAlgorithm> {
			 return data ? std::make_unique<TalvenorFileIoAlgorithm>(*data) : std::make_unique<TalvenorFileIoAlgorithm>();
		 }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		const std::string location = (folder.path() / c.file).string();
		const std::unique_ptr<IoAlgorithm> writer = c.make(&meshes);
		writer->setLocation(location);
		writer->compute();
		// The read below needs this file, so a failed write ends the whole test, later cases
		// included.
		ASSERT_EQ(writer->status(), Algorithm::Success);

		const std::unique_ptr<IoAlgorithm> reader = c.make(nullptr);
		reader->setLocation(location);
		Log::CaptureSink sink;
		// Results are copied out so that the expectations run after the block, when the allocation
		// limit is gone and gtest can build its messages.
		int status = -1;
		int outputs = -1;
		{
			// The limit is 65536 bytes. The inputs must stay well above it: 64³ float voxels take
			// 1 MiB, and 20000 triangles of three ints take 240000 bytes.
			TestSupport::FailLargeAllocations failing(std::size_t(64) << 10);
			reader->compute();
			status = reader->status();
			outputs = reader->takeOutput().size();
		}
		EXPECT_EQ(status, Algorithm::Error);
		EXPECT_EQ(outputs, 0);
		EXPECT_FALSE(sink.entries().empty());

		// The same reader runs again without a new location, so a failed run must leave it
		// reusable.
		reader->compute();
		EXPECT_EQ(reader->status(), Algorithm::Success) << "with memory again it reads";
		EXPECT_EQ(reader->takeOutput().size(), 1);
	}
}

}
