// The temporaries of this process that an interrupted run must not leave behind: files written
// beside an output before they replace it, folders an archive is extracted into. A temporary is
// recorded while it exists; removeOnInterrupt() makes every signal that would end the process
// remove every recorded one first and then end the process as the signal would have.
//
// Creating a temporary, creating anything inside a temporary folder and publishing a temporary
// (renaming it over its target) happen under the registry's lock, and the interrupt cleanup takes
// that lock and keeps it until the process has ended: a temporary is either recorded and removed,
// or already published whole, never left behind, refilled or published behind the cleanup's back,
// whichever thread writes and however many signals come.
#pragma once

#include <filesystem>
#include <functional>

namespace Talvenor::TemporaryRegistry {

// Runs `make`, which creates the temporary at `path`, under the lock, and records the path when
// it gives true. Gives what `make` gave.
bool create(const std::filesystem::path& path, const std::function<bool()>& make);

// Runs `make`, which creates a file or folder inside a recorded temporary folder (an archive's
// entry being extracted, an export being laid out), under the lock, so that once the cleanup has
// begun nothing appears in the folders it removes. Gives what `make` gave.
bool createInside(const std::function<bool()>& make);

// Runs `publish` (a rename of the temporary over its target) under the lock, and forgets the
// path when it gives true; a temporary that was not published stays recorded. Gives what
// `publish` gave.
bool publish(const std::filesystem::path& path, const std::function<bool()>& publish);

// Removes the temporary (a file, or a folder with its contents) and forgets it, under the lock.
void discard(const std::filesystem::path& path);

// Blocks the signals whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT;
// SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2; SIGIO, SIGPWR and
// SIGSTKFLT) in the calling thread, and so in every thread it starts afterwards, and waits for them
// in a thread of its own, which removes every temporary this process recorded (a forked child
// leaves its parent's alone) and ends the process by the signal (the exit status a shell shows is
// 128 + the signal's number; no core file is written). For a program's main() before it starts any
// thread; calls after the first do nothing. A signal the process was started to ignore stays
// ignored, and one something in the process already handles is left to it. False when the waiting
// thread cannot be started: the signals then keep their default action, except SIGPIPE and
// SIGXFSZ, which are ignored.
//
// SIGPIPE and SIGXFSZ that a write of the process itself raises are kept for the thread that
// wrote and never delivered: the write fails instead, with EPIPE (a pipe nobody reads any more)
// or EFBIG (past the file size limit), for the writer to handle (a writer of an output removes
// its temporary; the log stops writing to a closed pipe). Sent by another process, they end the
// process like the others.
bool removeOnInterrupt();

// Removes every temporary this process recorded and ends the process by `signal` with its default
// action, without a core file; for a program that finds, for instance, that the reader of its
// standard output has gone (SIGPIPE). Waits while a temporary is created or published, and never
// returns.
[[noreturn]] void endBySignal(int signal);

}
