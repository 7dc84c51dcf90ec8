// The temporaries of this process that an interrupted run must not leave behind: files written
// beside an output before they replace it, folders an archive is extracted into. A temporary is
// recorded while it exists; removeOnInterrupt() makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove
// every recorded one and end the process as the signal would have.
//
// Creating a temporary and publishing it (renaming it over its target) happen under the
// registry's lock, and the interrupt cleanup takes that lock and keeps it until the process has
// ended: a temporary is either recorded and removed, or already published whole, never left
// behind or published behind the cleanup's back.
#pragma once

#include <filesystem>
#include <functional>

namespace Talvenor::TemporaryRegistry {

// Runs `make`, which creates the temporary at `path`, under the lock, and records the path when
// it gives true. Gives what `make` gave.
bool create(const std::filesystem::path& path, const std::function<bool()>& make);

// Runs `publish` (a rename of the temporary over its target) under the lock, and forgets the
// path when it gives true; a temporary that was not published stays recorded. Gives what
// `publish` gave.
bool publish(const std::filesystem::path& path, const std::function<bool()>& publish);

// Removes the temporary (a file, or a folder with its contents), then forgets it.
void discard(const std::filesystem::path& path);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, and so in every thread it
// starts afterwards, and waits for them in a thread of its own, which removes every temporary this
// process recorded (a forked child leaves its parent's alone) and ends the process by the signal
// (the exit status a shell shows is 130, 143, 129 or 131; SIGQUIT writes no core file). For a
// program's main()
// before it starts any thread; calls after the first do nothing. A signal the process was started
// to ignore stays ignored. False when the waiting thread cannot be started (the signals then keep
// their default action).
bool removeOnInterrupt();

}
