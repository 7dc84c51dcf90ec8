#include "host/core/TemporaryRegistry.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Talvenor::TemporaryRegistry {

namespace {

struct Entry
{
	fs::path path;
	// The process that made it: a forked child leaves its parent's temporaries alone.
	pid_t owner;
};

struct State
{
	std::mutex mutex;
	std::vector<Entry> entries;
};

// Never destroyed: the interrupt thread may use it while the process runs its exit handlers.
State& state()
{
	static State* instance = new State;
	return *instance;
}

void forget(State& s, const fs::path& path)
{
	const auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const Entry& entry) { return entry.path == path; });
	if (it != s.entries.end())
		s.entries.erase(it);
}

// Every signal whose default action ends the process and that comes from outside it (another
// process, a terminal, a timer, a resource limit): the signals of faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT) stay the system's, and so do the real-time signals, which
// libraries use for their own purposes.
constexpr int kEndingSignals[] = {
	SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
#ifdef SIGIO
	SIGIO,
#endif
#ifdef SIGPWR
	SIGPWR,
#endif
#ifdef SIGSTKFLT
	SIGSTKFLT,
#endif
};

// The ending signals that still have their default action: one the process was started to ignore
// stays ignored (a shell runs background jobs with SIGINT ignored, nohup ignores SIGHUP), and one
// that a library has taken over is left to it.
sigset_t interruptSignals()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int signal : kEndingSignals)
	{
		struct sigaction current{};
		if (sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
			sigaddset(&set, signal);
	}
	return set;
}

// Removes the temporaries of this process and ends it by the signal. The lock is taken and never
// given back: a writer that is about to create, fill or publish a temporary waits on it until the
// process is gone, and so does a second thread that ends the process at the same time. Nothing
// is made in the temporaries while they are removed, so one pass removes them whole.
[[noreturn]] void removeAndEnd(int signal)
{
	State& s = state();
	s.mutex.lock();
	const pid_t self = ::getpid();
	for (const Entry& entry : s.entries)
		if (entry.owner == self)
		{
			std::error_code ignored;
			fs::remove_all(entry.path, ignored);
		}
	std::signal(signal, SIG_DFL);
	// SIGQUIT, SIGXCPU and SIGXFSZ would dump the process's memory into a core file: after the
	// cleanup that is nothing anyone asked for, and a file of the size of the process left behind.
	// A process that may not dump writes none, also where the system pipes core files to a program
	// and so does not go by the size limit.
	const rlimit noCore{0, 0};
	setrlimit(RLIMIT_CORE, &noCore);
	prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, signal);
	// A signal raised by a write of this thread may be waiting: it ends the process here too.
	pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	_exit(128 + signal);
}

// Waits for an ending signal sent to the process, then removes the temporaries and ends it.
[[noreturn]] void waitForInterrupt(sigset_t set)
{
	int signal = 0;
	while (sigwait(&set, &signal) != 0)
	{
	}
	removeAndEnd(signal);
}

}

bool create(const fs::path& path, const std::function<bool()>& make)
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	if (!make())
		return false;
	s.entries.push_back({path, ::getpid()});
	return true;
}

bool createInside(const std::function<bool()>& make)
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	return make();
}

bool publish(const fs::path& path, const std::function<bool()>& publish)
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	if (!publish())
		return false;
	forget(s, path);
	return true;
}

void discard(const fs::path& path)
{
	// Removed under the lock, so that an interrupt's cleanup never removes it at the same time: two
	// removals of one folder at once each give up where the other took an entry away, and the
	// process could end with the rest of the folder still there.
	State& s = state();
	std::lock_guard lock(s.mutex);
	std::error_code ignored;
	fs::remove_all(path, ignored);
	forget(s, path);
}

void endBySignal(int signal)
{
	removeAndEnd(signal);
}

bool removeOnInterrupt()
{
	static const bool started = [] {
		const sigset_t set = interruptSignals();
		if (!sigisemptyset(&set) && pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0)
		{
			try
			{
				std::thread(waitForInterrupt, set).detach();
				return true;
			}
			catch (const std::system_error&)
			{
				pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
			}
		}
		// Without the cleanup a write to a closed pipe or past the file size limit still fails
		// as a write, instead of ending the process with its temporaries left behind.
		for (const int signal : {SIGPIPE, SIGXFSZ})
			if (sigismember(&set, signal) == 1)
				std::signal(signal, SIG_IGN);
		return false;
	}();
	return started;
}

}
