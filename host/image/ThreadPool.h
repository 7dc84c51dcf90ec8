// A small pool of worker threads for image-set evaluations: tasks run in submission order on
// any worker; waitUntilFinished(0) waits for every task submitted so far.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Talvenor {

namespace Threading {

class ThreadPool
{
public:
	// 0 threads: one per hardware thread.
	explicit ThreadPool(unsigned threads = 0);
	~ThreadPool();
	ThreadPool(const ThreadPool&) = delete;
	ThreadPool& operator=(const ThreadPool&) = delete;

	void run(std::function<void()> task);
	// Waits until every task has finished, at most milliseconds (0: no limit). True when idle.
	bool waitUntilFinished(int milliseconds);
	unsigned threadCount() const { return static_cast<unsigned>(m_workers.size()); }

	// Whether the calling thread is a worker of some pool.
	static bool isPoolThread();

private:
	void work();

	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::condition_variable m_idle;
	std::deque<std::function<void()>> m_tasks;
	int m_running = 0;
	bool m_stop = false;
	std::vector<std::thread> m_workers;
};

}

namespace ImageMath::internal {

// Runs fn as a task of pool, creating the pool on first use.
void dispatchThread(const std::function<void()>& fn, std::unique_ptr<Threading::ThreadPool>& pool);

}

}
