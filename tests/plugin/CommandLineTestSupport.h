// Running the host program from the plug-in tests: the plug-in folders and the shipped sample they
// pass it, and the ways they start it.
#pragma once

#include "tests/support/CommandOutput.h"

#include "host/core/String.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <memory>
#include <string>

namespace PluginTest {

using RunResult = TestSupport::CommandResult;

// The sample collection shipped with the sources, a spine.
inline const std::string kSample = std::string(TALVENOR_SOURCE_DIR) + "/examples/spine.zip";

// The folder of the anatomy plug-in, and the one the tests' own run plug-ins are built into, as
// options of the program.
inline const std::string kAnatomyPlugins = " --plugins " + std::string(TALVENOR_PLUGIN_DIR);
inline const std::string kTestRunPlugins = " --plugins " + std::string(TALVENOR_BINARY_DIR) + "/test-run-plugins";

// The program as the tests call it, which its messages name where they point to another command
// line of it ("see '.../bin/talvenor --help'").
inline const std::string kProgramAsRun = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor";

// Runs a shell command line, standard error captured with the output. The log level the tests
// run with is dropped, so that the programs log to standard error as they do for a user, and so is
// a command name that a wrapper hands the program.
inline RunResult runCommand(const std::string& commandLine)
{
	return TestSupport::runCommand("env -u TALVENOR_LOG_LEVEL -u TALVENOR_COMMAND sh -c '" + Talvenor::String::replaceAllCopy(commandLine, "'", "'\\''") + "'");
}

// Runs the program as a user does, with the log level the tests run with dropped.
inline RunResult runTalvenor(const std::string& arguments)
{
	return runCommand(std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments);
}

// Runs the program with the anatomy plug-in at the default log level (warnings and errors),
// whatever level the test environment sets, standard error captured too.
inline RunResult runShowingWarnings(const std::string& arguments)
{
	return TestSupport::runCommand("env -u TALVENOR_COMMAND TALVENOR_LOG_LEVEL=3 " + std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments +
								   " --plugins " + TALVENOR_PLUGIN_DIR);
}

inline std::unique_ptr<Talvenor::SharedImageSet> readNifti(const std::string& path)
{
	Talvenor::NiftiIoAlgorithm reader;
	reader.setLocation(path);
	reader.compute();
	return reader.takeOutput().extractFirst<Talvenor::SharedImageSet>();
}

}
