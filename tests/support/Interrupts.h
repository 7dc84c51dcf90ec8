// Signals sent to a child process as users and programs send them, for tests of what an
// interrupted process leaves behind.
#pragma once

#include <csignal>

#include <pthread.h>
#include <sys/types.h>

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

}
