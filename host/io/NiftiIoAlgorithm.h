// Reads and writes image sets as single-file NIfTI-1 images (".nii", or ".nii.gz" compressed).
//
// Constructed on an image set it writes that set; constructed on null it reads.
//
// Layout: the images of a set are the fourth dimension (time) and the channels the fifth (with
// the intent "vector"), so a set is written only when all its images share one descriptor and
// one pose. Pixel types: 8-, 16- and 32-bit signed and unsigned integers, 32- and 64-bit floats
// (half-float images are written as 32-bit floats). Reading also accepts RGB24 and RGBA32 as
// unsigned 8-bit images of 3 and 4 channels. A label map (modality LabelMap, one channel) is
// written with the intent "label" and read back as one.
//
// Placement: the world of the host is NIfTI's world (x, y, z as they are, no axis flips). Voxel
// (i, j, k) has its centre at matrixToWorld · pixelToImage(i, j, k) (see ImageDescriptor for the
// centred image coordinates); that voxel-to-world matrix is written as the sform and, when it is
// a rotation (or rotation with reflection) times the spacing plus a translation, also as the
// qform; otherwise the qform code is 0 ("unknown"), since a qform cannot express shear or
// scaling. pixdim holds the spacing. Reading takes the sform when its code is set, else the
// qform, and gives back matrixToWorld = voxel-to-world · imageToPixel. NIfTI-1 stores these as
// 32-bit floats, so a round trip keeps matrices and spacing to float precision.
//
// Values: the element mapping value = stored / scale - shift is written as scl_slope = 1 / scale
// and scl_inter = -shift (float), and read back the same way; a slope of 0 means no scaling.
// Spacing in millimetres (isMetric) is written with the unit "mm"; files in metres or microns
// are converted to millimetres, files without a unit give non-metric spacing.
//
// compute() ends with status 0 (Success) or 1 (Error, with a level-4 message in
// "Core.IoAlgorithm"). Reading refuses headers that are not single-file NIfTI-1, dimensions
// that are not positive, spatial spacings that are not positive numbers, more than five
// dimensions, unsupported data types, images larger than maxBytes and files shorter than their
// header says (compressed files too, before memory for the image is taken). Sizes and spacings
// beyond dim[0] are unused, as the format says: sizes there count as 1. A write goes to a file
// beside the target that is renamed at the end, so a failed write leaves no partial file.
//
// Deformed sets: NIfTI holds no displacement field, so a set that carries a deformation (a warp's
// field) is written as it shows (resampleDeformed in DeformedSampling.h), on the image's own
// lattice carried along with its content (deformedLatticeGrid): a grid of its own spacing and
// voxels, carried by the rigid motion that best follows the content and sized to hold where the
// content is shown. A label map takes at each voxel the label of the nearest voxel of the point the
// field sends it to, so that only its label values appear and labels that move rigidly come back
// voxel for voxel; other images are resampled trilinearly. A
// field that moves none of the voxels (by more than 1e-6 voxel) leaves the images as they are.
// The file then holds the warped images, and reading it back gives them without a deformation.
#pragma once

#include "host/core/IoAlgorithm.h"
#include "host/core/OwningDataList.h"
#include "host/image/DeformedSampling.h"

#include <optional>

#include <cstdint>
#include <string>
#include <vector>

namespace Talvenor {

class SharedImageSet;

class NiftiIoAlgorithm : public IoAlgorithm
{
public:
	// Largest image data read or written, in bytes.
	static constexpr std::uint64_t maxBytes = std::uint64_t(16) << 30;

	// Reading when images is null; otherwise writing the set, which must outlive the algorithm.
	explicit NiftiIoAlgorithm(const SharedImageSet* images = nullptr);
	~NiftiIoAlgorithm() override;

	void compute() override;
	// The image set of the last successful read, once.
	OwningDataList takeOutput() override;

	std::vector<std::string> supportedFileExtensions() const override;
	// Writing: the set's name with ".nii", made portable; reading: empty.
	std::string suggestedSaveFileName() const override;
	// A reading algorithm claims names ending in ".nii" or ".nii.gz" (any case).
	bool canLoad(const Filesystem::Path& path) const override;

	// What of the set a NIfTI file does not hold, one item in words each ("the mask of its
	// image", "its modality (CT)", "its display options (window and level)", "its data component
	// 'X'"), so that a writer can say what a data file (.tvf) would have kept. The label names and
	// colours of a label map are held when they are the ones reading gives anyway. Empty when the
	// file holds all of it.
	static std::vector<std::string> notHeld(const SharedImageSet& set);
	// How writing resamples the set through its deformation; none for a set without one.
	static std::optional<Resampling> resamplingOf(const SharedImageSet& set);

	// What the last successful write did with the set's deformation: how it resampled, and whether
	// the field moved any voxel (when not, the images were written as they are). Empty for a set
	// without a deformation, and after a read or a failed write.
	struct DeformedWriting
	{
		Resampling resampling;
		bool moved;
	};
	const std::optional<DeformedWriting>& deformedWriting() const { return m_deformedWriting; }

private:
	void read(const Filesystem::Path& path);
	void write(const Filesystem::Path& path);

	const SharedImageSet* m_input;
	OwningDataList m_output;
	std::optional<DeformedWriting> m_deformedWriting;
};

}
