// libFuzzer target for the NIfTI reader: the input is the file, read as ".nii.gz" when it starts
// like gzip and as ".nii" otherwise. A read ends with a status and hands out one image set exactly
// when it succeeds. How to fuzz: FuzzTargets.h; corpus: tests/fixtures/fuzz-corpus-nifti-image.
#include "FuzzTargets.h"

#include "host/core/OwningDataList.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <cstdlib>

using namespace Talvenor;

int FuzzTargets::niftiImage(const std::uint8_t* data, std::size_t size)
{
	const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
	NiftiIoAlgorithm reader(nullptr);
	reader.setLocation(inputFile(data, size, gzip ? "input.nii.gz" : "input.nii"));
	reader.compute();
	const OwningDataList output = reader.takeOutput();
	if ((reader.status() == Algorithm::Success) != (output.count() == 1))
		std::abort();
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(niftiImage)
