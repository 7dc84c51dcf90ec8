// Runs test code in a child process with little memory to spare, so that a test can show that a
// reader does not take memory from sizes a file merely claims: allocating such a size fails in
// the child (an uncaught std::bad_alloc aborts it) instead of taking gigabytes from the machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// The exit code of `body` run in a forked child whose address space may grow by at most
// `headroom` bytes past what it held at the fork; -1 when the child died by a signal.
inline int runWithMemoryHeadroom(std::uint64_t headroom, const std::function<int()>& body)
{
	std::fflush(nullptr);
	const pid_t child = ::fork();
	if (child == 0)
	{
		std::uint64_t pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
		rlimit limit{};
		limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(used + headroom);
		if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
			::_exit(125);
		const int code = body();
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

}
