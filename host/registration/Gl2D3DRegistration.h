// The similarity of the X-ray views and the synthetic radiographs at one pyramid level: the cost
// 1 - mean over the views of their normalised cross-correlation, 0 for a perfect match and up to
// 2. A view whose X-ray image is constant at this level shows nothing and is left out of the mean
// (1 when every view is); a constant synthetic image correlates 0. At least two views from
// different directions are needed for the depth of a structure to matter at all: one view's
// cost barely changes when the structure moves along the rays.
//
// A few pixels of a view far outside the values of its others (PixelOutliers.h) are left out of
// its correlation, and so is every pixel of a coarser level made of them alone (a coarse pixel
// averages the others it covers): left in, they would make the view's correlation a measure of
// themselves alone, and any value put in their place would be a value the view never showed.
//
// While the "optimization" switch is 1 (an optimiser run), evaluations are not logged; otherwise
// each logs its cost at level 1 in "CT.Gl2D3DRegistration".
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/registration/PixelOutliers.h"

#include <atomic>
#include <vector>

namespace Talvenor {
class SharedImageSet;
}

namespace Talvenor::CT {

class SyntheticCTFromMeshAlgorithm;

class Gl2D3DRegistration : public Configurable
{
public:
	// Averages the views' float images, without their outliers, down to the level. The views listed in
	// `leftOut` are left out of the mean like constant ones (a view that does not see what is
	// registered, or whose projection cannot be used). `outliers` holds each view's far pixels as
	// its caller found them (measured by the anatomy, say); a view beyond it has them found by its
	// own values.
	Gl2D3DRegistration(const SharedImageSet& views, SyntheticCTFromMeshAlgorithm& syntheticCT, int level, const std::vector<int>& leftOut = {},
		const std::vector<PixelOutliers>& outliers = {});

	int level() const { return m_level; }
	// Renders what the synthetic CT has not rendered yet at this level; 2 without views.
	double evaluate();
	// The result of the last evaluate() (2 before the first); safe to read from any thread.
	double lastCost() const { return m_lastCost; }

	Parameter<int> optimization{"optimization", 0, this};

	// The X-ray image of a view at this level (row major); empty out of range. A pixel left out
	// (see compared()) holds 0.
	const std::vector<float>& xray(int view) const;
	// Per pixel of xray(view), whether it is compared; empty when every pixel is.
	const std::vector<char>& compared(int view) const;

	// Whether the view takes part in the similarity at this level.
	bool shows(int view) const;
	// The normalised cross-correlation of the view's X-ray image and its synthetic radiograph as
	// last rendered, over the pixels compared that `region` marks (all when it is empty; else one
	// flag per pixel of this level); 0 for a view that takes no part or a region of another size.
	double correlation(int view, const std::vector<char>& region = {});

	// Normalised cross-correlation of two images of the same size over the pixels `compared`
	// marks (all of them when it is empty); 0 when either is constant there or the sizes differ.
	static double normalizedCrossCorrelation(const std::vector<float>& a, const std::vector<float>& b, const std::vector<char>& compared = {});

private:
	SyntheticCTFromMeshAlgorithm& m_syntheticCT;
	int m_level;
	std::vector<std::vector<float>> m_xrays;
	std::vector<std::vector<char>> m_compared;
	// Per view, whether it takes part: its X-ray image at this level is not constant, and it was
	// not left out.
	std::vector<bool> m_shows;
	std::atomic<double> m_lastCost = 2.0;
};

}
