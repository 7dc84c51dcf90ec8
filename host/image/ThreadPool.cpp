/*
 * Workers share one task queue guarded by a mutex. run() appends a task and wakes a worker, work()
 * takes tasks from the front, and waitUntilFinished() sleeps until nothing is queued or running.
 * The destructor raises a stop flag and joins the workers once the queue has drained.
 */
#include "host/image/ThreadPool.h"

#include <algorithm>
#include <chrono>

namespace Talvenor {

namespace Threading {

namespace {

thread_local bool t_isPoolThread = false;

}

ThreadPool::ThreadPool(unsigned threads)
{
	// hardware_concurrency() may return 0 when the count is unknown.
	if (threads == 0)
		threads = std::max(1u, std::thread::hardware_concurrency());
	m_workers.reserve(threads);
	for (unsigned i = 0; i < threads; ++i)
		m_workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool()
{
	{
		std::lock_guard lock(m_mutex);
		m_stop = true;
	}
	m_wake.notify_all();
	for (auto& worker : m_workers)
		worker.join();
}

void ThreadPool::run(std::function<void()> task)
{
	{
		std::lock_guard lock(m_mutex);
		m_tasks.push_back(std::move(task));
	}
	m_wake.notify_one();
}

bool ThreadPool::waitUntilFinished(int milliseconds)
{
	std::unique_lock lock(m_mutex);
	auto idle = [this] { return m_tasks.empty() && m_running == 0; };
	if (milliseconds <= 0)
	{
		m_idle.wait(lock, idle);
		return true;
	}
	return m_idle.wait_for(lock, std::chrono::milliseconds(milliseconds), idle);
}

bool ThreadPool::isPoolThread()
{
	return t_isPoolThread;
}

void ThreadPool::work()
{
	t_isPoolThread = true;
	for (;;)
	{
		std::function<void()> task;
		{
			std::unique_lock lock(m_mutex);
			// Stop alone does not end a worker: tasks still queued at destruction are run first.
			m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
			if (m_tasks.empty())
				return;
			task = std::move(m_tasks.front());
			m_tasks.pop_front();
			// Counted under the same lock as the removal, so a waiter cannot take the pool for
			// idle in between.
			++m_running;
		}
		task();
		{
			std::lock_guard lock(m_mutex);
			--m_running;
		}
		m_idle.notify_all();
	}
}

}

namespace ImageMath::internal {

void dispatchThread(const std::function<void()>& fn, std::unique_ptr<Threading::ThreadPool>& pool)
{
	if (!pool)
		pool = std::make_unique<Threading::ThreadPool>();
	pool->run(fn);
}

}

}
