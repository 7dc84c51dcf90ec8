/*
 * Lists, reads and writes corpus files, and drives a fuzz target over them. replay takes the
 * sorted file list, runs each file as it is, then runs edited copies drawn from one seeded
 * generator. Sorting and the fixed seed together make the runs repeatable.
 */
#include "CorpusReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace CorpusReplay {

std::vector<fs::path> corpusFiles(const fs::path& folder)
{
	std::vector<fs::path> files;
	// With an error code, a missing folder yields an empty list instead of an exception; replay's
	// minimum then reports it.
	std::error_code ec;
	for (const auto& entry : fs::directory_iterator(folder, ec))
		if (entry.is_regular_file())
			files.push_back(entry.path());
	std::sort(files.begin(), files.end());
	return files;
}

std::vector<char> readFile(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const fs::path& path, const std::vector<char>& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	out.close();
	return out.good();
}

void replay(const fs::path& folder, FuzzTargets::Entry target, std::size_t minimumInputs, int mutations)
{
	const auto run = [target](const std::vector<char>& bytes) {
		return target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
	};
	const std::vector<fs::path> files = corpusFiles(folder);
	ASSERT_GE(files.size(), minimumInputs) << folder;
	// One generator serves the whole folder, so a new file changes the mutations of those sorted
	// after it.
	std::mt19937 random(2024);
	for (const fs::path& path : files)
	{
		SCOPED_TRACE(path.filename().string());
		const std::vector<char> bytes = readFile(path);
		EXPECT_EQ(run(bytes), 0);
		for (int round = 0; round < mutations && !bytes.empty(); ++round)
		{
			std::vector<char> mutated = bytes;
			const int edits = 1 + round % 3;
			for (int e = 0; e < edits; ++e)
				mutated[random() % mutated.size()] = static_cast<char>(random());
			// The cut may leave nothing, so targets can also see empty input.
			if (round % 4 == 3)
				mutated.resize(random() % mutated.size());
			EXPECT_EQ(run(mutated), 0);
		}
	}
}

}
