// libFuzzer target for the zip import: the input is the archive, imported with its meshes and
// images. Whatever the bytes, the import ends with a status and hands out a collection exactly
// when it reports success. How to fuzz: FuzzTargets.h; corpus: tests/fixtures/fuzz-corpus-zip-import.
#include "FuzzTargets.h"

#include "tests/support/PersistenceRegistration.h"

#include "persistence/ASCIoAlgorithm.h"

#include "host/core/OwningDataList.h"

#include <cstdlib>

using namespace Talvenor;

int FuzzTargets::zipImport(const std::uint8_t* data, std::size_t size)
{
	TestSupport::registerPersistence();
	ASCIoAlgorithm import;
	import.setLocation(inputFile(data, size, "input.zip"));
	import.compute();
	const OwningDataList output = import.takeOutput();
	if ((import.status() == Algorithm::Success) != (output.count() == 1))
		std::abort();
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(zipImport)
