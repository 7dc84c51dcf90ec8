// The largest connected components of a thresholded image, by their settings.
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/ConnectedComponentsAlgorithm.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using namespace Talvenor;

// Three blobs on a 12 x 6 x 1 image, values 10: a row of 5 voxels (y = 0), a block of 2 x 2 (x 7-8,
// y 2-3), and 3 voxels touching only by corners (the diagonal x = 0-2, y = 3-5).
std::shared_ptr<SharedImage> blobs()
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 12, 6, 1));
	const ImageDescriptor& d = image->descriptor();
	const std::vector<std::pair<int, int>> voxels{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {7, 2}, {8, 2}, {7, 3}, {8, 3}, {0, 3}, {1, 4}, {2, 5}};
	for (const auto& [x, y] : voxels)
		image->mem()->setElement(d.index(x, y, 0), 10.0);
	return image;
}

// Runs the algorithm and turns its mask into the set of (x, y) positions that hold 1, so that a
// test can compare it with a list of voxels. The mask does not tell the kept components apart;
// they arrive as one set.
std::set<std::pair<int, int>> kept(ConnectedComponentsAlgorithm& algorithm)
{
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	OwningDataList output = algorithm.takeOutput();
	auto set = output.extractFirst<SharedImageSet>(0);
	std::set<std::pair<int, int>> result;
	// Returns before the image is dereferenced. ASSERT macros need a function returning void,
	// hence ADD_FAILURE and an explicit return.
	if (!set || set->size() != 1)
	{
		ADD_FAILURE() << "one image expected";
		return result;
	}
	const SharedImage& mask = *set->get(0);
	EXPECT_EQ(mask.descriptor().pixelType, PixelUByte);
	for (int y = 0; y < 6; ++y)
		for (int x = 0; x < 12; ++x)
		{
			const double v = mask.mem()->element(mask.descriptor().index(x, y, 0));
			// Comparing exactly is fine here, as 0 and 1 have exact representations in a double.
			EXPECT_TRUE(v == 0.0 || v == 1.0);
			if (v == 1.0)
				result.insert({x, y});
		}
	return result;
}

TEST(ConnectedComponentsAlgorithm, KeepsTheLargestComponents)
{
	const std::set<std::pair<int, int>> row{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
	const std::set<std::pair<int, int>> block{{7, 2}, {8, 2}, {7, 3}, {8, 3}};
	const std::set<std::pair<int, int>> diagonal{{0, 3}, {1, 4}, {2, 5}};
	struct Case
	{
		const char* name;
		float threshold;
		int components;
		bool fully;
		std::set<std::pair<int, int>> expected;
	};
	std::set<std::pair<int, int>> rowAndBlock = row;
	rowAndBlock.insert(block.begin(), block.end());
	// The blobs hold 10, so a threshold of 5 selects all of them, while in the last case 10 is not
	// above 10: the run must still succeed, with an empty mask.
	const std::vector<Case> cases{
		{"the largest", 5.0f, 1, false, row},
		{"the two largest", 5.0f, 2, false, rowAndBlock},
		{"corners do not join by faces", 5.0f, 3, false, [&] {
			 // Joined by faces only, the diagonal falls into three components of one voxel each,
			 // which tie for third place. The expected winner is (0, 3), first in the set and also
			 // the one with the lowest y, which makes 5 + 4 + 1 = 10 voxels.
			 auto s = rowAndBlock;
			 s.insert(*diagonal.begin());
			 return s;
		 }()},
		{"corners join when fully connected", 5.0f, 3, true, [&] {
			 // Joined by corners the diagonal is one component of 3 voxels, third after 5 and 4,
			 // so all 12 voxels stay.
			 auto s = rowAndBlock;
			 s.insert(diagonal.begin(), diagonal.end());
			 return s;
		 }()},
		{"strictly above the threshold", 10.0f, 1, false, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Declared before the algorithm, which is given its address, and therefore destroyed after
		// it.
		SharedImageSet images(blobs());
		ConnectedComponentsAlgorithm algorithm(&images);
		algorithm.threshold = c.threshold;
		algorithm.numberOfComponents = c.components;
		algorithm.fullyConnected = c.fully;
		EXPECT_EQ(kept(algorithm), c.expected);
	}
}

TEST(ConnectedComponentsAlgorithm, RefusesWhatItCannotLabel)
{
	SharedImageSet two(blobs());
	two.add(blobs());
	SharedImageSet none;
	SharedImageSet withoutMemory(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4), false));
	SharedImageSet one(blobs());
	// Each pair has one reason for refusal: two images, no image, an image without memory, and
	// zero components asked of an otherwise suitable set.
	for (auto [set, components] : {std::pair{&two, 1}, std::pair{&none, 1}, std::pair{&withoutMemory, 1}, std::pair{&one, 0}})
	{
		ConnectedComponentsAlgorithm algorithm(set);
		algorithm.numberOfComponents = components;
		// Created anew for each pair and before compute(), so the count covers this run alone:
		// exactly one error.
		Log::CaptureSink sink;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(sink.count(Log::Error), 1);
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
	}
}

}
