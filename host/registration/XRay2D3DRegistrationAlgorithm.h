// The pyramid of 2-D/3-D similarities: nested registration i compares at level i, so index
// count - 1 is the coarsest (quickest, widest capture range) and 0 the finest. The "nested index"
// parameter selects the one a caller optimises.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Talvenor {
class SharedImageSet;
}

namespace Talvenor::CT {

class Gl2D3DRegistration;
struct PixelOutliers;
class SyntheticCTFromMeshAlgorithm;

class XRay2D3DRegistrationAlgorithm : public Algorithm
{
public:
	// The views listed in `leftOut` take no part in any level's similarity. `outliers` holds the far
	// pixels of each view as found (Gl2D3DRegistration).
	XRay2D3DRegistrationAlgorithm(const SharedImageSet& views, SyntheticCTFromMeshAlgorithm& syntheticCT, int levels, const std::vector<int>& leftOut = {},
		const std::vector<PixelOutliers>& outliers = {});
	~XRay2D3DRegistrationAlgorithm() override;

	// Evaluates the selected nested registration; its cost is kept in lastCost().
	void compute() override;
	double lastCost() const { return m_lastCost; }

	int numberOfNestedRegistrations() const { return static_cast<int>(m_nested.size()); }
	// Null (logged, level 4) for an index out of range.
	Gl2D3DRegistration* nestedRegAlg(int index) const;

	Parameter<int> nestedIndex{"nested index", 0, this};

private:
	std::vector<std::unique_ptr<Gl2D3DRegistration>> m_nested;
	double m_lastCost = 0.0;
};

}
