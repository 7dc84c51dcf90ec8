// Compounds image sets into one volume covering all of them.
//
// Modes:
// - 3 (MaximumMode), the only one built: every image of every input is resampled (trilinear,
//   first channel, shift and scale applied) onto the union grid, and each voxel takes the
//   largest value any image gives it; voxels that no image covers hold 0. The union grid is
//   axis-aligned in world, spans the world boxes of all images and has cubic voxels of the
//   smallest spacing among the inputs (widened, if needed, so that it stays within
//   "maxVoxels" voxels). The output is one single-channel float image set.
// Other modes, no input, a null or empty set, or an image without memory end with status
// Error, a level-4 message in "Processing.VolumeCompounding" and no output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Talvenor {

class SharedImageSet;

class GlVolumeCompounding : public Algorithm
{
public:
	enum Mode : int
	{
		MaximumMode = 3
	};

	// The sets must outlive the algorithm.
	explicit GlVolumeCompounding(std::vector<SharedImageSet*> images);
	~GlVolumeCompounding() override;

	void setMode(int mode) { p_mode.setValue(mode); }
	int mode() const { return p_mode.value(); }

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<int> p_mode{"mode", MaximumMode, this};
	Parameter<double> p_maxVoxels{"maxVoxels", 512.0 * 512.0 * 512.0, this};

private:
	std::vector<SharedImageSet*> m_images;
	std::unique_ptr<SharedImageSet> m_output;
};

}
