// The fuzz targets. Each is an ordinary function, so that the replay test (test_fuzz) links them
// all and runs their corpora in every test run; the fuzz build (TALVENOR_FUZZ) makes each one the
// libFuzzer entry point of its own program, fuzz_<name>, through TALVENOR_FUZZ_ENTRY_POINT at the
// end of its source. Every target returns 0 and must never crash, read out of bounds or leak,
// whatever the bytes; a target that checks a property of its own (the selector round trip) aborts
// when it does not hold.
//
// Programs and their corpora (under tests/fixtures/):
//   fuzz_collection_file   fuzz-corpus
//   fuzz_zip_import        fuzz-corpus-zip-import
//   fuzz_json_block        fuzz-corpus-json-block
//   fuzz_selector_text     fuzz-corpus-selector-text
//   fuzz_nifti_image       fuzz-corpus-nifti-image
//   fuzz_stl_mesh          fuzz-corpus-stl-mesh
//
// scripts/fuzz.sh [SECONDS] builds all six in build-fuzz and runs each from a copy of its corpus.
// By hand (clang-14 and its libFuzzer, `apt-get install clang-14 libclang-rt-14-dev`; the normal
// build needs neither), here the STL reader on three cores for ten minutes:
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DTALVENOR_FUZZ=ON -DTALVENOR_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_stl_mesh
//   mkdir -p /tmp/stl-corpus
//   build-fuzz/bin/fuzz_stl_mesh -max_total_time=600 -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=2048
//       -workers=3 -jobs=3 /tmp/stl-corpus tests/fixtures/fuzz-corpus-stl-mesh   (one line)
//
// New inputs land in the first folder; a crash leaves a crash-* file to replay with
// `build-fuzz/bin/fuzz_stl_mesh crash-...`. Small inputs worth keeping go into the target's corpus
// folder, which the replay test then runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzTargets {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Host data files of collections and sets, and the nested files their plug-ins read.
int collectionFile(const std::uint8_t* data, std::size_t size);
// A zip archive imported as a collection.
int zipImport(const std::uint8_t* data, std::size_t size);
// A JSON configuration block.
int jsonBlock(const std::uint8_t* data, std::size_t size);
// Selector text; what parses must give back its canonical text after a second parse.
int selectorText(const std::uint8_t* data, std::size_t size);
// A NIfTI-1 image (gzip-compressed when the bytes start like gzip).
int niftiImage(const std::uint8_t* data, std::size_t size);
// An STL mesh.
int stlMesh(const std::uint8_t* data, std::size_t size);

// Writes the input to `name` in a folder of this process and gives the file's path; the readers of
// files are fuzzed through real files, as users hand them over.
std::string inputFile(const std::uint8_t* data, std::size_t size, const std::string& name);

// Keeps the thousands of refusals a second away from the terminal.
void quietLog();

}

#ifdef TALVENOR_FUZZ_ENTRY
#define TALVENOR_FUZZ_ENTRY_POINT(target)                                                          \
	extern "C" int LLVMFuzzerInitialize(int*, char***)                                             \
	{                                                                                              \
		FuzzTargets::quietLog();                                                                   \
		return 0;                                                                                  \
	}                                                                                              \
	extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)              \
	{                                                                                              \
		return FuzzTargets::target(data, size);                                                    \
	}
#else
#define TALVENOR_FUZZ_ENTRY_POINT(target)
#endif
