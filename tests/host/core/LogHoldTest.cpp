#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Talvenor;

namespace {

std::vector<std::string> messages(const Log::CaptureSink& sink)
{
	std::vector<std::string> out;
	for (const auto& entry : sink.entries())
		out.push_back(entry.message);
	return out;
}

}

// A hold keeps its thread's messages until it ends: released in their order (into an enclosing
// hold first), or dropped. Other threads log as usual meanwhile.
TEST(LogHold, KeepsMessagesUntilReleasedOrDiscarded)
{
	Log::CaptureSink sink;
	{
		Log::Hold outer;
		Log::error("Test", "one");
		{
			Log::Hold inner;
			Log::warning("Test", "two");
			std::thread([] { Log::error("Test", "elsewhere"); }).join();
			EXPECT_EQ(messages(sink), std::vector<std::string>{"elsewhere"});
		}
		{
			Log::Hold dropped;
			Log::error("Test", "never");
			dropped.discard();
			Log::error("Test", "three");
		}
		EXPECT_EQ(messages(sink), std::vector<std::string>{"elsewhere"});
	}
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"elsewhere", "one", "two", "three"}));
	ASSERT_EQ(sink.entries()[2].level, Log::Warning);

	sink.clear();
	{
		Log::Hold all;
		Log::error("Test", "gone");
		all.discard();
		all.release();
	}
	Log::error("Test", "after");
	EXPECT_EQ(messages(sink), std::vector<std::string>{"after"});
}
