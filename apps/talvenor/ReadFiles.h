// The files a run reads, so that no output replaces one of them.
#pragma once

#include <string>
#include <vector>

namespace Talvenor {
class Algorithm;
}

namespace Talvenor::App {

// A file or a folder that a run reads, and what names it there: an input (empty `parameter`) or a
// parameter. Of a folder, the files its reader reads: with an `extension`, those at the top of the
// folder whose extension (as Filesystem::Path::extension() gives it) it is; without one, every
// file at any depth.
struct ReadSource
{
	std::string path;
	std::string parameter;
	std::string extension;
};

// What the configured algorithm reads through its parameters: a parameter whose editor type (its
// "type" attribute) is "OpenFile" names a file, one whose type is "OpenDirectory" a folder (of
// which the reader reads the files at its top with the extension its "extension" attribute names,
// when it names one), and a reading file algorithm reads its location, a file or a folder.
std::vector<ReadSource> parameterSources(const Algorithm& algorithm);

// Empty when writing `output` replaces none of the files of `sources`; else why it would, for
// "cannot write 'OUTPUT': ...". Files are compared by what they are (device and inode): a symbolic
// or hard link to one, or a path through "..", is caught as well. A file that does not exist yet
// replaces nothing.
std::string replacedSource(const std::string& output, const std::vector<ReadSource>& sources);

}
