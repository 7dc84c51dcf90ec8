/*
 * Stores keypoints in a property block as a count plus one sub-block per keypoint, numbered from
 * 0, and reads them back by the same names, so both functions must change together.
 */
#include "persistence/ASCTalvenorFileUtils.h"

#include "collections/DependentKeypoint.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <fmt/format.h>

#include <string>

namespace Talvenor::ASCTalvenorFileUtils {

namespace {

const char* const kDependentKeypointBlockCategory = "";
const char* const kFailed = "Failed to load dependent keypoints";

}

void saveDependentKeypoints(const KeyValueStore<DependentKeypoint>& store, Properties& block)
{
	// Written for an empty store too, since loading fails on a block without a count.
	block.setParam("nDepKeypoints", static_cast<int>(store.size()));
	int i = 0;
	for (const auto& [key, entry] : store)
	{
		Properties* sub = block.addSubProperties(fmt::format("depKeypoint{}", i++));
		// The sub-block's name holds only the position, so the key needs its own parameter.
		sub->setParam("name", key);
		entry.value().configuration(sub);
	}
}

bool loadDependentKeypoints(KeyValueStore<DependentKeypoint>& store, const Properties& block)
{
	int count = 0;
	if (!block.param("nDepKeypoints", count))
	{
		Log::error(kDependentKeypointBlockCategory, kFailed);
		return false;
	}
	if (count < 0)
	{
		Log::error(kDependentKeypointBlockCategory, fmt::format("{}: the block announces {} dependent keypoints", kFailed, count));
		return false;
	}
	// A count larger than the sub-blocks present ends at the first missing one.
	for (int i = 0; i < count; ++i)
	{
		const std::string blockName = fmt::format("depKeypoint{}", i);
		const Properties* sub = block.subProperties(blockName);
		if (!sub)
		{
			Log::error(kDependentKeypointBlockCategory, kFailed);
			// Earlier keypoints stay in the store: with a count of 3 and only depKeypoint0 and
			// depKeypoint1 present, both are loaded before this returns false.
			return false;
		}
		std::string key = blockName;
		sub->param("name", key);
		DependentKeypoint keypoint;
		keypoint.configure(sub);
		// When two sub-blocks carry the same name, the later one wins.
		store[key].replace(std::move(keypoint));
	}
	return true;
}

}
