/*
 * Runs short tasks on a lazily created pool and checks that a wait of zero milliseconds has no
 * time limit.
 */
#include "host/image/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Talvenor {
namespace {

TEST(ThreadPool, WaitingForZeroMillisecondsWaitsForEveryTask)
{
	// Starts null; the first dispatchThread call has to create it.
	std::unique_ptr<Threading::ThreadPool> pool;
	std::atomic<int> done{0};
	std::atomic<int> onPool{0};
	for (int i = 0; i < 12; ++i)
		ImageMath::internal::dispatchThread(
			[&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				onPool += Threading::ThreadPool::isPoolThread() ? 1 : 0;
				++done;
			},
			pool);
	ASSERT_TRUE(pool);
	EXPECT_TRUE(pool->waitUntilFinished(0));
	EXPECT_EQ(done, 12);
	EXPECT_EQ(onPool, 12);
	EXPECT_FALSE(Threading::ThreadPool::isPoolThread());

	pool->run([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
	// One millisecond runs out during the 200 ms task, so the wait reports false.
	EXPECT_FALSE(pool->waitUntilFinished(1));
	EXPECT_TRUE(pool->waitUntilFinished(0));
}

}
}
