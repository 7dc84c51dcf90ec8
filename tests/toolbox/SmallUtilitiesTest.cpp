/*
 * Covers small helpers that find or add a structure by name, load data through a resource
 * repository, split image channels, mesh a label and run a keypoint model. The inputs are built in
 * memory, with a map-backed repository and a model that records what it receives standing in for
 * real ones. Failure paths are checked next to the working ones: they return an empty list or
 * null, and for resources the log message tells which step failed.
 */
#include "ToolboxTestSupport.h"

#include "toolbox/SmallUtilities.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFile.h"
#include "host/ml/MachineLearningModel.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using namespace AnatomyPluginUtils;
using namespace ToolboxTestSupport;

TEST(SmallUtilities, GetOrCreateFindsTheFirstOrAddsOne)
{
	GenericASC collection;
	AnatomicalStructure* created = getOrCreate(collection, "Liver");
	ASSERT_TRUE(created);
	// Asking again returns the same object and adds nothing.
	EXPECT_EQ(getOrCreate(collection, "Liver"), created);
	EXPECT_EQ(collection.numAnatomicalStructures(), 1);
	// The collection accepts a second structure with the same name; the lookup must then settle on
	// the one at index 0.
	addStructure(collection, "Liver");
	EXPECT_EQ(getOrCreate(collection, "Liver"), collection.anatomicalStructure(0));
}

// Serves resources from a map that the test fills directly. An unknown name gives nullopt, which
// leads to the retrieval error, while a known name with unreadable bytes gets as far as the
// parsing error.
class Repository : public Resource::Repository
{
public:
	std::string name() const override { return "Test"; }
	// The map compares std::string keys only, so the view has to be converted before the lookup.
	bool contains(const std::string_view& resource) const override { return m_bytes.count(std::string(resource)) != 0; }
	std::optional<ByteBuffer> query(const std::string_view& resource) const override
	{
		auto it = m_bytes.find(std::string(resource));
		if (it == m_bytes.end())
			return std::nullopt;
		return ByteBuffer(it->second);
	}
	std::map<std::string, std::vector<char>> m_bytes;
};

TEST(SmallUtilities, LoadFromResource)
{
	registerHostFilePlugins();
	Repository repository;
	auto mesh = box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
	std::vector<char> bytes;
	// The file writes into bytes, so they are copied to the repository only after the save.
	TalvenorFile file(bytes);
	ASSERT_TRUE(file.save(DataList{mesh.get()}));
	repository.m_bytes["box.tvf"] = bytes;
	repository.m_bytes["junk"] = std::vector<char>{'n', 'o', 't'};
	ASSERT_TRUE(Resource::addRepository(&repository));
	OwningDataList loaded = loadFromResource("Test", "box.tvf");
	ASSERT_EQ(loaded.count(), 1);
	// Six sides of two triangles each.
	EXPECT_EQ(dynamic_cast<Mesh*>(loaded[0])->numberOfFaces(), 12);
	for (const auto& [name, message] : {std::pair{"absent", "Failed to retrieve the resource"}, std::pair{"junk", "Failed to load resource as TalvenorFile"}})
	{
		SCOPED_TRACE(name);
		// A new sink for each name, so a message from the previous pass cannot satisfy this one.
		Log::CaptureSink sink;
		EXPECT_EQ(loadFromResource("Test", name).count(), 0);
		EXPECT_TRUE(sink.contains(Log::Error, "", message));
	}
	// The repository was registered by the address of a local, so it has to be withdrawn before
	// that local is destroyed.
	Resource::removeRepository(&repository);
}

TEST(SmallUtilities, SplitChannelsAndLabelToMesh)
{
	ImageDescriptor descriptor(PixelUByte, 6, 6, 6, 2);
	auto image = std::make_shared<SharedImage>(descriptor);
	auto* values = static_cast<unsigned char*>(image->mem()->data());
	// Channels are interleaved, so odd elements belong to channel 1: it becomes all ones and
	// channel 0 all zeros.
	for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
		values[e] = e % 2 ? 1 : 0;
	SharedImageSet set(image);
	auto channels = splitChannels(set);
	ASSERT_EQ(channels.size(), 2u);
	EXPECT_EQ(channels[1]->get(0)->descriptor().channels, 1);

	// Channel 1 is all foreground up to the border: padding closes the surface.
	SharedImageSet& labels = *channels[1];
	// A copy, so it still holds the old dimensions if the image is changed by the meshing.
	const auto before = labels.get(0)->descriptor();
	auto mesh = labelToMesh(labels, 0.5);
	ASSERT_TRUE(mesh);
	EXPECT_TRUE(mesh->isWatertight(true));
	EXPECT_EQ(labels.get(0)->descriptor().dimensions(), before.dimensions());
	const auto* kept = static_cast<const unsigned char*>(labels.get(0)->mem()->data());
	// 216 is 6 * 6 * 6 voxels of one channel; the padding must not leak into the caller's labels.
	EXPECT_TRUE(std::all_of(kept, kept + 216, [](unsigned char v) { return v == 1; }));
	// The surface lies half a voxel outside the outer voxel centres, in world.
	const Geometry::AlignedBox bounds = mesh->bounds();
	// Outer voxel centres are 5 apart, plus half a voxel at each end gives 6.
	EXPECT_TRUE(bounds.extent().isApprox(Eigen::Vector3d::Constant(6.0), 1e-6));
	EXPECT_TRUE(bounds.center().isZero(1e-9));

	SharedImageSet empty;
	Log::CaptureSink sink;
	EXPECT_TRUE(splitChannels(empty).empty());
	EXPECT_EQ(labelToMesh(empty, 0.5), nullptr);
}

// Keeps the last input for inspection and answers with an image under either the expected name or
// another one.
class KeypointModel : public ML::MachineLearningModel
{
public:
	explicit KeypointModel(bool answers)
		: MachineLearningModel("test.model", {"test", "keypoints", {}, {}}, ML::PredictionOutput::Processed)
		, m_answers(answers)
	{
	}
	ML::DataItem predict(const ML::DataItem& input) override
	{
		received = input;
		ML::DataItem answer;
		// Both branches return the same kind of element, so only the missing "Prediction" entry
		// can explain a null result.
		if (m_answers)
			answer.set("Prediction", std::make_shared<ML::ImageElement>(std::make_shared<SharedImageSet>()));
		else
			answer.set("Other", std::make_shared<ML::ImageElement>(std::make_shared<SharedImageSet>()));
		return answer;
	}
	ML::DataItem received;

private:
	bool m_answers;
};

TEST(SmallUtilities, RunKeypointModel)
{
	auto images = std::make_shared<SharedImageSet>();
	// Groups of unequal length, so flattening or regrouping the points would be noticed.
	const std::vector<std::vector<Eigen::Vector3d>> keypoints = {{{1, 2, 3}}, {{4, 5, 6}, {7, 8, 9}}};
	KeypointModel answering(true);
	EXPECT_TRUE(runKeypointModel(answering, images, keypoints));
	const auto* input = dynamic_cast<ML::ImageElement*>(answering.received.get("Input"));
	ASSERT_TRUE(input);
	EXPECT_EQ(input->sis(), images);
	const auto* points = dynamic_cast<ML::KeypointSet*>(answering.received.get("keypoints"));
	ASSERT_TRUE(points);
	// The whole nested list arrives as a single entry of the keypoint set.
	ASSERT_EQ(points->keypoints().size(), 1u);
	EXPECT_EQ(points->keypoints()[0], keypoints);
	KeypointModel silent(false);
	EXPECT_EQ(runKeypointModel(silent, images, keypoints), nullptr);
}

}
}
