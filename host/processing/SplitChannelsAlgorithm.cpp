/*
 * Separates interleaved channels by copying one element per pixel into new single-channel images.
 * compute first checks that the images have memory and agree on the channel count, then goes
 * channel by channel over the images. The sets are built in a local list and handed to m_output
 * once complete, so a failed allocation leaves the output empty.
 */
#include "host/processing/SplitChannelsAlgorithm.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"

#include <cstring>

namespace Talvenor {

namespace {

const char* const kSplitChannelsAlgorithmCategory = "Processing.SplitChannels";

}

SplitChannelsAlgorithm::SplitChannelsAlgorithm(const SharedImageSet* images)
	: m_images(images)
{
}

SplitChannelsAlgorithm::~SplitChannelsAlgorithm() = default;

void SplitChannelsAlgorithm::compute()
{
	m_output.clear();
	setStatus(Error);
	if (!m_images || m_images->empty())
	{
		Log::error(kSplitChannelsAlgorithmCategory, "No images to split");
		return;
	}
	// The first image sets the count the others must match; the check above ensures there is one.
	const int channels = m_images->get(0)->descriptor().channels;
	for (const auto& image : m_images->images())
	{
		if (!image->sharedMem())
		{
			Log::error(kSplitChannelsAlgorithmCategory, "An image has no memory to split");
			return;
		}
		if (image->descriptor().channels != channels)
		{
			Log::error(kSplitChannelsAlgorithmCategory, "The images have different numbers of channels");
			return;
		}
	}
	std::vector<std::unique_ptr<SharedImageSet>> output;
	for (int c = 0; c < channels; ++c)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(m_images->modality());
		set->setName(m_images->name() + " channel " + std::to_string(c));
		for (const auto& image : m_images->images())
		{
			const auto source = image->sharedMem();
			ImageDescriptor descriptor = source->descriptor();
			descriptor.channels = 1;
			auto target = MemImage::create(descriptor);
			if (!target)
			{
				Log::error(kSplitChannelsAlgorithmCategory, "The channel images could not be allocated");
				return;
			}
			const std::size_t size = descriptor.elementSize();
			// Starts at channel c of the first pixel; the loop then steps over whole pixels. With
			// 3 channels of 2 bytes and c = 1, pixel 4 is read at byte 2 + 4 * 3 * 2 = 26 and
			// written at byte 8.
			const auto* from = static_cast<const unsigned char*>(source->data()) + c * size;
			auto* to = static_cast<unsigned char*>(target->data());
			for (std::int64_t i = 0; i < descriptor.numberOfPixels(); ++i)
				std::memcpy(to + i * size, from + i * channels * size, size);
			auto split = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(target)));
			split->setMatrixToWorld(image->matrixToWorld());
			set->add(std::move(split));
		}
		output.push_back(std::move(set));
	}
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList SplitChannelsAlgorithm::takeOutput()
{
	OwningDataList list;
	for (auto& set : m_output)
		list.add(std::move(set));
	// The moves leave empty pointers behind; clearing them makes a second call return an empty
	// list.
	m_output.clear();
	return list;
}

}
