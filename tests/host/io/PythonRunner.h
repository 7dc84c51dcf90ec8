// Runs a Python script with the system interpreter, for tests that check our files against other
// tools (nibabel, meshio). scripts/install-deps.sh installs those modules for /usr/bin/python3
// from the Debian packages; a python3 found first on PATH (pyenv, a virtual environment) may
// not have them, so the interpreter is named by its full path.
#pragma once

#include "host/core/Filesystem.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace PythonRunner {

using Result = TestSupport::CommandResult;

inline std::string shellQuoted(const std::string& text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Writes the script into the folder and runs it with the arguments.
inline Result run(const Talvenor::Filesystem::Path& folder, const std::string& script, const std::vector<std::string>& arguments)
{
	const Talvenor::Filesystem::Path file = folder / "check.py";
	{
		std::ofstream out(file.native());
		out << script;
	}
	std::string command = "/usr/bin/python3 " + shellQuoted(file.string());
	for (const std::string& argument : arguments)
		command += " " + shellQuoted(argument);
	return TestSupport::runCommand(command);
}

// The whitespace-separated numbers of a text.
inline std::vector<double> numbers(const std::string& text)
{
	std::istringstream in(text);
	std::vector<double> values;
	double value = 0.0;
	while (in >> value)
		values.push_back(value);
	return values;
}

}
