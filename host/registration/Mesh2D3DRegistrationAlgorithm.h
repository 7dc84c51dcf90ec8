// Registration of a mesh to X-ray views: the synthetic radiographs of the mesh and the pyramid of
// similarities that compares them with the views. It moves nothing itself; a caller changes the
// mesh, calls update() on the synthetic CT and evaluates a nested registration.
//
// The views must be float images of modality Xray carrying one projection per image
// (XRayProjectionComponent; projection i belongs to image i), at least two of them, no two
// projections that can project from the same source (they would see no depth), every pixel
// finite, and at least two of them usable; checkViews() says what is missing or names the view
// that cannot be used. A view is not usable when its projection cannot project (not finite, of
// rank below 3, with its source at infinity), when it shows nothing (its image is constant) or,
// given the points of the subject being registered (the world vertices of a whole collection,
// say), when it does not see the subject: no point projects in front of its source onto its
// detector. Such a view, beside two usable ones, is left out of the similarity (logged, level 3):
// compared with it, the synthetic radiographs would only ever show nothing, and the cost would
// stand on the other views alone while pretending to stand on all.
//
// A usable view with a few pixels far outside the values of the others (PixelOutliers.h) is named
// with them (logged, level 3); the similarity leaves them out.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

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

	// Views that checkViews() refuses (with the same subject) leave the algorithm with status
	// InvalidInput (logged, level 4 in "CT.Mesh2D3DRegistration"), no synthetic views and a cost
	// of 2 at every level. Without a subject every view is taken to see what is registered.
	Mesh2D3DRegistrationAlgorithm(SharedImageSet& views, Mesh& mesh, int levels = defaultLevels, const std::vector<Eigen::Vector3d>& subject = {});
	~Mesh2D3DRegistrationAlgorithm() override;

	// Re-renders and evaluates the selected level.
	void compute() override;

	// Empty when the views can be used for the subject (world points; none: not checked), else why
	// not.
	static std::string checkViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject = {});
	// Why the view's projection cannot be used, naming the view; empty when it can, for a view
	// out of range and for a view without a projection (checkViews() names those).
	static std::string projectionViewProblem(const SharedImageSet& views, int view);
	// The few pixels of the view far outside the values of the others, naming the view, how many,
	// how far and the range of the others; empty when there are none, for a view out of
	// range and for an image that is not a float image.
	static std::string outlierViewProblem(const SharedImageSet& views, int view);
	// Why the view shows nothing (its image is constant), naming it; empty when it shows
	// something, for a view out of range and for an image that is not a float image.
	static std::string blankViewProblem(const SharedImageSet& views, int view);
	// Why the view does not see the subject, naming it: every point lies at or behind its source,
	// or falls off its detector (the nearest how many pixels away), or projects to no finite
	// pixel. Empty when a point projects onto the detector, for no subject, and for a view out of
	// range or without a usable projection (checkViews() names those).
	static std::string unseenViewProblem(const SharedImageSet& views, int view, const std::vector<Eigen::Vector3d>& subject);
	// The indices of the views that show something and see the subject.
	static std::vector<int> usableViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject = {});

	SyntheticCTFromMeshAlgorithm& syntheticCT() { return *m_syntheticCT; }
	XRay2D3DRegistrationAlgorithm& xrayRegistration() { return *m_xray; }

	// Emitted by whoever changed the pose or shape being registered.
	Signal<> signalChanged;

private:
	std::unique_ptr<SyntheticCTFromMeshAlgorithm> m_syntheticCT;
	std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_xray;
};

}
