/*
 * Loads files through a registry that picks a reader by file extension. The test writes a real
 * data file, loads it, then tries broken, missing and unknown files, which give an empty result.
 * Last it registers a reader of its own and removes it again, since the registry is reached
 * through static functions and outlives the test.
 */
#include "IoTestSupport.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/io/FileLoader.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFileIoAlgorithm.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvenor;

namespace {

// A reader that makes one empty mesh named after its location, whatever the file holds.
class NamingReader : public IoAlgorithm
{
public:
	NamingReader() : IoAlgorithm(Read) {}
	void compute() override
	{
		auto mesh = std::make_unique<Mesh>();
		mesh->setName(location());
		m_output.add(std::move(mesh));
	}
	OwningDataList takeOutput() override { return std::move(m_output); }

private:
	OwningDataList m_output;
};

}

TEST(FileLoader, DispatchesByExtensionAndReturnsNothingOnFailure)
{
	registerHostFilePlugins();
	Filesystem::TemporaryDirectory folder;
	Log::CaptureSink log;
	Mesh mesh;
	mesh.setName("liver");
	mesh.addVertex({0, 0, 0});
	// The upper-case extension must find the same reader as "tvf".
	const std::string data = (folder.path() / "liver.TVF").string();
	TalvenorFileIoAlgorithm writer({&mesh});
	writer.setLocation(data);
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);

	auto loaded = IO::FileLoader::load(data);
	ASSERT_TRUE(loaded);
	ASSERT_EQ(loaded->size(), 1);
	EXPECT_EQ((*loaded)[0]->name(), "liver");

	const std::string broken = (folder.path() / "broken.tvf").string();
	// The temporary stream closes at the end of the statement, so the text is on disk before the
	// load.
	std::ofstream(broken) << "not a data file";
	EXPECT_FALSE(IO::FileLoader::load(broken));
	EXPECT_FALSE(IO::FileLoader::load((folder.path() / "missing.tvf").string()));

	const std::string other = (folder.path() / "shape.xyz").string();
	EXPECT_FALSE(IO::FileLoader::load(other));
	EXPECT_TRUE(log.contains(4, "Core.FileLoader", "No file reader for '" + other + "'"));

	EXPECT_FALSE(IO::FileLoader::registerReader("", [] { return std::make_unique<NamingReader>(); }));
	ASSERT_TRUE(IO::FileLoader::registerReader("XYZ", [] { return std::make_unique<NamingReader>(); }));
	// No file exists at this path; the load succeeds because NamingReader never opens it.
	loaded = IO::FileLoader::load(other);
	ASSERT_TRUE(loaded);
	EXPECT_EQ((*loaded)[0]->name(), other);
	EXPECT_TRUE(IO::FileLoader::unregisterReader("xyz"));
	EXPECT_FALSE(IO::FileLoader::load(other));
}
