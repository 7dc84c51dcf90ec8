// Runs test code in a child process: to let it die without harming the test, or to give it
// little memory to spare, so that a test can show that a reader does not take memory from sizes
// a file merely claims (allocating such a size fails in the child, and an uncaught
// std::bad_alloc aborts it, instead of taking gigabytes from the machine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// The exit code of `body` run in a forked child after `prepare` (which gives 0, or the exit code
// to stop with); -1 when the child died by a signal.
inline int runInChild(const std::function<int()>& body, const std::function<int()>& prepare = {})
{
	std::fflush(nullptr);
	const pid_t child = ::fork();
	if (child == 0)
	{
		const int prepared = prepare ? prepare() : 0;
		const int code = prepared != 0 ? prepared : body();
		std::fflush(nullptr);
		::_exit(code);
	}
	if (child < 0)
		return -2;
	int status = 0;
	if (::waitpid(child, &status, 0) != child)
		return -2;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit code of `body` run in a forked child whose address space may grow by at most
// `headroom` bytes past what it held at the fork; -1 when the child died by a signal.
inline int runWithMemoryHeadroom(std::uint64_t headroom, const std::function<int()>& body)
{
	return runInChild(body, [headroom] {
		std::uint64_t pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
		rlimit limit{};
		limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(used + headroom);
		return pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0 ? 125 : 0;
	});
}

}
