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

// A fault said for each of many entries is said once per kind: the first occurrence in full, then
// how many more there were and the first few of them. Counters opened inside an open one add to
// it; one opened inside a hold says its kinds into the hold when it ends.
TEST(LogRepeats, SaysEachKindOnceWithTheCountAndTheFirstNames)
{
	const auto skip = [](int i) {
		const std::string name = "\"e" + std::to_string(i) + "\"";
		Log::repeated(Log::Warning, "Test", "skip", "Skipping the entry " + name + ": it is not read", name);
	};
	Log::CaptureSink sink;
	{
		Log::Repeats repeats;
		for (int i = 0; i < 20000; ++i)
		{
			Log::Repeats part;
			skip(i);
			if (i % 2 == 0)
				Log::repeated(Log::Error, "Test", "bad", "Entry #" + std::to_string(i) + " is bad", "#" + std::to_string(i));
		}
		Log::repeated(Log::Warning, "Test", "once", "Only once", "x");
		Log::warning("Test", "said at once");
		EXPECT_EQ(messages(sink), std::vector<std::string>{"said at once"});
	}
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"said at once",
		"Skipping the entry \"e0\": it is not read; the same for 19999 more: \"e1\", \"e2\", \"e3\", \"e4\" and 19995 others",
		"Entry #0 is bad; the same for 9999 more: #2, #4, #6, #8 and 9995 others", "Only once"}));
	EXPECT_EQ(sink.entries()[2].level, Log::Error);

	// Up to the number named, every later one is named; without a counter each is said at once.
	sink.clear();
	{
		Log::Repeats repeats;
		for (int i = 0; i < 3; ++i)
			skip(i);
	}
	skip(7);
	skip(8);
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"Skipping the entry \"e0\": it is not read; the same for 2 more: \"e1\", \"e2\"",
		"Skipping the entry \"e7\": it is not read", "Skipping the entry \"e8\": it is not read"}));

	// Inside a hold a message goes to the hold as it is, unless a counter was opened in it, whose
	// messages the hold then keeps or drops.
	sink.clear();
	{
		Log::Repeats outer;
		{
			Log::Hold hold;
			skip(1);
			skip(2);
			{
				Log::Repeats inner;
				skip(3);
				skip(4);
			}
			hold.discard();
		}
		{
			Log::Hold hold;
			Log::Repeats inner;
			skip(5);
			skip(6);
		}
		skip(9);
		{
			Log::Repeats dropped;
			skip(10);
		}
		outer.discard();
	}
	EXPECT_EQ(messages(sink), std::vector<std::string>{"Skipping the entry \"e5\": it is not read; the same for 1 more: \"e6\""});
}

// What repeats under one name, as a fault of one declaration met for every item it styles, is
// counted but named once.
TEST(LogRepeats, ANameIsSaidOnce)
{
	Log::CaptureSink sink;
	{
		Log::Repeats repeats;
		for (const char* value : {"abc%", "abc%", "abc%", "x%", "abc%", "x%"})
			Log::repeated(Log::Error, "", "percentage", std::string("Could not parse as percentage ") + value, value);
		for (int i = 0; i < 3; ++i)
			Log::repeated(Log::Error, "", "alone", "Alone", "a");
	}
	EXPECT_EQ(messages(sink), (std::vector<std::string>{"Could not parse as percentage abc%; the same for 5 more: x% and 4 others", "Alone; the same for 2 more"}));
}
