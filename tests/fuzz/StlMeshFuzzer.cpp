// libFuzzer target for the STL reader: the input is the file, binary or ASCII. A read ends with a
// status and hands out one mesh exactly when it succeeds. How to fuzz: FuzzTargets.h; corpus:
// tests/fixtures/fuzz-corpus-stl-mesh.
#include "FuzzTargets.h"

#include "host/core/OwningDataList.h"
#include "host/io/MeshIoAlgorithm.h"

#include <cstdlib>

using namespace Talvenor;

int FuzzTargets::stlMesh(const std::uint8_t* data, std::size_t size)
{
	MeshIoAlgorithm reader;
	reader.setLocation(inputFile(data, size, "input.stl"));
	reader.compute();
	const OwningDataList output = reader.takeOutput();
	if ((reader.status() == Algorithm::Success) != (output.count() == 1))
		std::abort();
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(stlMesh)
