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
// Given the anatomy itself (the first meshes of a collection, say, where they stand), each view is
// also judged on its own by how its image correlates with the anatomy's radiograph, shifted across
// the detector a little (matchViewProblem()): a view that matches nothing of it (noise, another
// patient) or matches it only with its contrast inverted is not usable either. A fit on it would
// follow whatever it shows, and an average over the views would hide it behind the others.
//
// A usable view with pixels far outside the values of the others (PixelOutliers.h), however many,
// is named with them (logged, level 3); the similarity leaves them out. Given the anatomy, "the
// others" are measured where the view shows it, so that the anatomy itself is never far. A view
// that this leaves with fewer than a quarter of its pixels is not usable. Views of any shape are
// taken, down to a single row or column.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"
#include "host/registration/PixelOutliers.h"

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
	Mesh2D3DRegistrationAlgorithm(SharedImageSet& views, Mesh& mesh, int levels = defaultLevels, const std::vector<Eigen::Vector3d>& subject = {},
		const Mesh* anatomy = nullptr);
	~Mesh2D3DRegistrationAlgorithm() override;

	// Re-renders and evaluates the selected level.
	void compute() override;

	// Empty when the views can be used for the subject (world points; none: not checked), else why
	// not.
	static std::string checkViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject = {}, const Mesh* anatomy = nullptr);
	// Why the view's projection cannot be used, naming the view; empty when it can, for a view
	// out of range and for a view without a projection (checkViews() names those).
	static std::string projectionViewProblem(const SharedImageSet& views, int view);
	// The pixels of the view far outside the values of the others (PixelOutliers.h), measured by
	// the values where the view shows the anatomy (its radiograph where it stands covers at least
	// 8 pixels), else by the whole view; none for a view out of range and for an image that is not
	// a float image.
	static PixelOutliers viewOutliers(const SharedImageSet& views, int view, const Mesh* anatomy = nullptr);
	// Those pixels, naming the view, how many, how far and the range of the others; empty when
	// there are none, for a view out of range and for an image that is not a float image.
	static std::string outlierViewProblem(const SharedImageSet& views, int view, const Mesh* anatomy = nullptr);
	// Why the view shows nothing (its image is constant), naming it; empty when it shows
	// something, for a view out of range and for an image that is not a float image.
	static std::string blankViewProblem(const SharedImageSet& views, int view);
	// Why the view does not see the subject, naming it: every point lies at or behind its source,
	// or falls off its detector (the nearest how many pixels away), or projects to no finite
	// pixel. Empty when a point projects onto the detector, for no subject, and for a view out of
	// range or without a usable projection (checkViews() names those).
	static std::string unseenViewProblem(const SharedImageSet& views, int view, const std::vector<Eigen::Vector3d>& subject);
	// Why the view's far pixels leave it too few to compare (fewer than a quarter of its pixels),
	// naming it and the counts; empty otherwise.
	static std::string tooFewPixelsLeftProblem(const SharedImageSet& views, int view, const Mesh* anatomy = nullptr);
	// Why the view, judged on its own, does not show the anatomy (a mesh in world coordinates):
	// the anatomy's radiograph where it stands, shifted by up to an eighth of the detector each
	// way, correlates with the view's image by less than matchedViewCorrelation at every shift
	// ("it matches nothing of the anatomy"), or by that much only negatively ("it shows the anatomy
	// with its contrast inverted"); with the figures. Empty when it matches, without an anatomy
	// and where another check names the view.
	static std::string matchViewProblem(const SharedImageSet& views, int view, const Mesh* anatomy);
	// The first of the problems above that the view has; empty when it is usable.
	static std::string viewProblem(const SharedImageSet& views, int view, const std::vector<Eigen::Vector3d>& subject, const Mesh* anatomy = nullptr);
	// The indices of the views that show something, see the subject and match the anatomy.
	static std::vector<int> usableViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject = {}, const Mesh* anatomy = nullptr);

	// The least correlation of a view with the anatomy's radiograph by which it shows the anatomy.
	// Views rendered from the anatomy a few millimetres and degrees off correlate by 0.5 and more;
	// noise stays below 0.15 at every shift.
	static constexpr double matchedViewCorrelation = 0.3;

	// The views the similarity compares: those that the checks above left in.
	const std::vector<int>& comparedViews() const { return m_compared; }

	SyntheticCTFromMeshAlgorithm& syntheticCT() { return *m_syntheticCT; }
	XRay2D3DRegistrationAlgorithm& xrayRegistration() { return *m_xray; }

	// Emitted by whoever changed the pose or shape being registered.
	Signal<> signalChanged;

private:
	std::unique_ptr<SyntheticCTFromMeshAlgorithm> m_syntheticCT;
	std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_xray;
	std::vector<int> m_compared;
};

}
