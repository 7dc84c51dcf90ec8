// Replays a fuzz corpus through its target in the normal test run: every input as it is and a few
// deterministic mutations of each (bytes replaced, some also cut short), so that the targets and
// the inputs fuzzing found worth keeping are exercised without libFuzzer.
#pragma once

#include "FuzzTargets.h"

#include <filesystem>
#include <vector>

namespace CorpusReplay {

// The regular files of a corpus folder, sorted by name.
std::vector<std::filesystem::path> corpusFiles(const std::filesystem::path& folder);

std::vector<char> readFile(const std::filesystem::path& path);
// False when the file cannot be written.
bool writeFile(const std::filesystem::path& path, const std::vector<char>& bytes);

// Runs the target on every input of the folder and on `mutations` mutations of each, the same ones
// in every run; expects a result of 0 each time and at least `minimumInputs` inputs.
void replay(const std::filesystem::path& folder, FuzzTargets::Entry target, std::size_t minimumInputs, int mutations = 12);

}
