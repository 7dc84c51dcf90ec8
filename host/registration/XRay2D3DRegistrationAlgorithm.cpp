/*
 * Builds one Gl2D3DRegistration per pyramid level over the same views and synthetic CT; compute()
 * runs the one the nested index parameter selects and stores its cost.
 */
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"

#include "host/core/Log.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/PixelOutliers.h"

namespace Talvenor::CT {

XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(const SharedImageSet& views, SyntheticCTFromMeshAlgorithm& syntheticCT, int levels, const std::vector<int>& leftOut,
	const std::vector<PixelOutliers>& outliers)
{
	for (int level = 0; level < levels; ++level)
		m_nested.push_back(std::make_unique<Gl2D3DRegistration>(views, syntheticCT, level, leftOut, outliers));
}

XRay2D3DRegistrationAlgorithm::~XRay2D3DRegistrationAlgorithm() = default;

void XRay2D3DRegistrationAlgorithm::compute()
{
	Gl2D3DRegistration* nested = nestedRegAlg(nestedIndex.value());
	// An index out of range fails the run and leaves m_lastCost untouched, so lastCost() then
	// still reports the previous evaluation.
	if (!nested)
	{
		setStatus(Error);
		return;
	}
	m_lastCost = nested->evaluate();
	setStatus(Success);
}

Gl2D3DRegistration* XRay2D3DRegistrationAlgorithm::nestedRegAlg(int index) const
{
	if (index < 0 || index >= numberOfNestedRegistrations())
	{
		Log::error("CT.XRay2D3DRegistration", "No nested registration " + std::to_string(index));
		return nullptr;
	}
	return m_nested[static_cast<std::size_t>(index)].get();
}

}
