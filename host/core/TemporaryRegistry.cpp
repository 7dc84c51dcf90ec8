#include "host/core/TemporaryRegistry.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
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

// SIGINT, SIGTERM, SIGHUP (a closed terminal or connection) and SIGQUIT, but not one the process
// was started to ignore (a shell runs background jobs with SIGINT ignored, nohup ignores SIGHUP):
// that one stays ignored.
sigset_t interruptSignals()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
	{
		struct sigaction current{};
		if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
			sigaddset(&set, signal);
	}
	return set;
}

// Waits for an interrupt, removes the temporaries and ends the process by the signal. The lock
// is taken and never given back: a writer that is about to create or publish a temporary waits
// on it until the process is gone.
[[noreturn]] void waitForInterrupt(sigset_t set)
{
	int signal = 0;
	while (sigwait(&set, &signal) != 0)
	{
	}
	State& s = state();
	s.mutex.lock();
	const pid_t self = ::getpid();
	// A folder that another thread is still filling may gain an entry while it is removed: it is
	// removed again until it is gone.
	for (const Entry& entry : s.entries)
		if (entry.owner == self)
			for (int attempt = 0; attempt < 3; ++attempt)
			{
				std::error_code ignored;
				fs::remove_all(entry.path, ignored);
				if (!fs::exists(fs::symlink_status(entry.path, ignored)))
					break;
			}
	std::signal(signal, SIG_DFL);
	// SIGQUIT would dump the process's memory into a core file: after the cleanup that is nothing
	// anyone asked for, and a file of the size of the process left behind.
	const rlimit noCore{0, 0};
	setrlimit(RLIMIT_CORE, &noCore);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, signal);
	pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	_exit(128 + signal);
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
	// Removed before it is forgotten, so that an interrupt in between still finds it.
	std::error_code ignored;
	fs::remove_all(path, ignored);
	State& s = state();
	std::lock_guard lock(s.mutex);
	forget(s, path);
}

bool removeOnInterrupt()
{
	static const bool started = [] {
		const sigset_t set = interruptSignals();
		if (sigisemptyset(&set) || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
			return false;
		try
		{
			std::thread(waitForInterrupt, set).detach();
			return true;
		}
		catch (const std::system_error&)
		{
			pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
			return false;
		}
	}();
	return started;
}

}
