// Signals sent to a child process as users and programs send them, for tests of what an
// interrupted process leaves behind.
#pragma once

#include "host/core/TemporaryRegistry.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// As a program is started from a terminal, whatever ran the tests: every signal with its default
// action, none blocked.
inline void defaultSignals()
{
	for (int signal = 1; signal < SIGRTMIN; ++signal)
		if (signal != SIGKILL && signal != SIGSTOP)
			std::signal(signal, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// How a signal comes to a process.
enum class Delivery
{
	Once,
	// The same signal again right after.
	Twice,
	// As timeout passes on what it is sent: to the process, to its process group (the process is
	// the leader of its own), then SIGCONT to both.
	AsTimeoutPassesItOn,
};

inline constexpr Delivery kDeliveries[] = {Delivery::Once, Delivery::Twice, Delivery::AsTimeoutPassesItOn};

inline void deliver(pid_t process, int signal, Delivery delivery)
{
	::kill(process, signal);
	if (delivery == Delivery::Twice)
		::kill(process, signal);
	if (delivery == Delivery::AsTimeoutPassesItOn)
	{
		::kill(-process, signal);
		::kill(process, SIGCONT);
		::kill(-process, SIGCONT);
	}
}

// Forks a child that runs `body` (which never returns) as a program started from a terminal whose
// main() asked for the cleanup of its temporaries on a signal, in a process group of its own.
// Once the child has begun `body`, lets `moment` pass, sends `signal` as `delivery` says and waits
// for the child's end: its status as waitpid() gives it; -1 when no child could be started.
inline int interruptedRun(const std::function<void()>& body, std::chrono::duration<double> moment, int signal, Delivery delivery)
{
	int ready[2];
	if (::pipe(ready) != 0)
		return -1;
	std::fflush(nullptr);
	const pid_t child = ::fork();
	if (child == 0)
	{
		defaultSignals();
		::setpgid(0, 0);
		if (!Talvenor::TemporaryRegistry::removeOnInterrupt())
			::_exit(2);
		const char started = 's';
		if (::write(ready[1], &started, 1) != 1)
			::_exit(3);
		body();
		::_exit(4);
	}
	::close(ready[1]);
	char started = 0;
	const bool began = child > 0 && ::read(ready[0], &started, 1) == 1;
	::close(ready[0]);
	if (child < 0)
		return -1;
	if (began)
		std::this_thread::sleep_for(moment);
	deliver(child, signal, delivery);
	int status = 0;
	return ::waitpid(child, &status, 0) == child ? status : -1;
}

}
