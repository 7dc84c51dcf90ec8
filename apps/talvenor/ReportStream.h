// The run's report on standard output, and what happens when nobody reads it any more.
#pragma once

namespace Talvenor::App {

// Flushes standard output. When it is a pipe whose reader has gone, the process ends as a program
// whose output nobody reads does, by SIGPIPE, after the temporaries of the outputs being written
// are removed. A pipe that the log writes to as well (standard error on the same pipe) is the
// log's, and a process started with SIGPIPE ignored has asked to go on: then the run goes on and
// finishes its outputs, and only what it says is lost.
void flushReport();

}
