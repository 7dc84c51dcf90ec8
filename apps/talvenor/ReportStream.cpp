/*
 * Flushes standard output and, only if that failed, checks descriptors and signal disposition
 * before ending the process.
 */
#include "apps/talvenor/ReportStream.h"

#include "host/core/TemporaryRegistry.h"

#include <csignal>
#include <cstdio>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Talvenor::App {

namespace {

// Whether the descriptor is the writing end of a pipe or socket that nobody reads any more.
bool readerGone(int descriptor)
{
	// POLLERR is reported without being requested, and the zero timeout keeps this from blocking.
	pollfd state{descriptor, 0, 0};
	return ::poll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0;
}

bool sameFile(int one, int other)
{
	struct stat a{}, b{};
	return ::fstat(one, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool ignored(int signal)
{
	struct sigaction current{};
	// With SA_SIGINFO set, sa_handler is not the valid member, so the flag is tested first.
	return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}

void flushReport()
{
	// The sticky error flag also catches writes that failed before this flush.
	const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
	if (!failed || !readerGone(STDOUT_FILENO) || sameFile(STDOUT_FILENO, STDERR_FILENO) || ignored(SIGPIPE))
		return;
	TemporaryRegistry::endBySignal(SIGPIPE);
}

}
