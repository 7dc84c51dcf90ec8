// Registration of a mesh to X-ray views: the synthetic radiographs of the mesh and the pyramid of
// similarities that compares them with the views. It moves nothing itself; a caller changes the
// mesh, calls update() on the synthetic CT and evaluates a nested registration.
//
// The views must be float images of modality Xray carrying one projection per image
// (XRayProjectionComponent), at least two of them, each projection finite and of rank 3 with a
// finite source, no two from the same source (they would see no depth), every pixel finite, and
// at least two of them not constant; checkViews() says what is missing or names the view that
// cannot be used. A constant view shows nothing: with two others that show something, it is left
// out of the similarity (logged, level 3).
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {
class Mesh;
class SharedImageSet;
}

namespace Talvenor::CT {

class SyntheticCTFromMeshAlgorithm;
class XRay2D3DRegistrationAlgorithm;

class Mesh2D3DRegistrationAlgorithm : public Algorithm
{
public:
	static constexpr int defaultLevels = 2;

	// Views that checkViews() refuses leave the algorithm with status InvalidInput (logged, level 4
	// in "CT.Mesh2D3DRegistration"), no synthetic views and a cost of 2 at every level.
	Mesh2D3DRegistrationAlgorithm(SharedImageSet& views, Mesh& mesh, int levels = defaultLevels);
	~Mesh2D3DRegistrationAlgorithm() override;

	// Re-renders and evaluates the selected level.
	void compute() override;

	// Empty when the views can be used, else why not.
	static std::string checkViews(const SharedImageSet& views);
	// Why the view shows nothing (its image is constant), naming it; empty when it shows
	// something, for a view out of range and for an image that is not a float image.
	static std::string blankViewProblem(const SharedImageSet& views, int view);
	// The indices of the views that show something.
	static std::vector<int> usableViews(const SharedImageSet& views);

	SyntheticCTFromMeshAlgorithm& syntheticCT() { return *m_syntheticCT; }
	XRay2D3DRegistrationAlgorithm& xrayRegistration() { return *m_xray; }

	// Emitted by whoever changed the pose or shape being registered.
	Signal<> signalChanged;

private:
	std::unique_ptr<SyntheticCTFromMeshAlgorithm> m_syntheticCT;
	std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_xray;
};

}
