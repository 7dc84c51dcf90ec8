// Runs test code in a child process: to let it die without harming the test, or to give it
// little memory to spare, so that a test can show that a reader does not take memory from sizes
// a file merely claims (allocating such a size fails in the child, and an uncaught
// std::bad_alloc aborts it, instead of taking gigabytes from the machine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <fcntl.h>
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

// How a program run by runProgram ended, and the most memory it held at once.
struct ProgramRun
{
	// The exit code; -1 when it died by a signal, -2 when it could not be run.
	int exitCode = -2;
	double peakMegabytes = 0.0;
};

// Runs the program `arguments[0]` with its arguments and the environment of this process plus
// `extraEnvironment` ("NAME=VALUE"), its output to /dev/null when `quiet`, and waits for it.
// Everything the child needs is made before the fork: the child only replaces itself.
inline ProgramRun runProgram(std::vector<std::string> arguments, const std::vector<std::string>& extraEnvironment = {}, bool quiet = false)
{
	std::vector<std::string> environment;
	for (char** e = environ; *e; ++e)
		environment.emplace_back(*e);
	environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
	std::vector<char*> envp, argv;
	for (std::string& e : environment)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	for (std::string& a : arguments)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::fflush(nullptr);
	const pid_t child = ::fork();
	if (child == 0)
	{
		if (quiet)
		{
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(null, STDOUT_FILENO);
			::dup2(null, STDERR_FILENO);
		}
		::execve(argv[0], argv.data(), envp.data());
		::_exit(127);
	}
	ProgramRun run;
	int status = 0;
	rusage usage{};
	if (child < 0 || ::wait4(child, &status, 0, &usage) != child)
		return run;
	run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	run.peakMegabytes = usage.ru_maxrss / 1024.0;
	return run;
}

}
