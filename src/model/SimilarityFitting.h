// Closed-form, unweighted similarity fits between corresponding point sets.
// 3-D: source and target are 3xN matrices, column i of the source corresponding to column i of
// the target. 2-D: two equally long lists of points.
#pragma once

#include "model/ScaledIso3.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor::AnatomyPluginUtils {

// Whether a fit with estimated scale warns when one of its point sets has no spread: the source
// points coincide while their targets do not (no similarity reaches the targets), or the targets
// collapse onto one point. When both coincide the translation is the exact answer and nothing is
// said. A caller that only splits a transform into parts, exact whatever part it picks, accepts.
enum class DegenerateSets
{
	Warn,
	Accept
};

// Names, in those warnings, what the fits made on this thread while it lives concern ("mesh
// 'Body' of 'L1'"); the innermost one counts. Without one the warnings say "Warning: singular
// transformation" (source) and "Warning, singular transformation" (target) alone.
class FitSubject
{
public:
	explicit FitSubject(std::string subject);
	~FitSubject();
	FitSubject(const FitSubject&) = delete;
	FitSubject& operator=(const FitSubject&) = delete;

private:
	std::string m_subject;
};

// While one lives on this thread (nested ones join the outermost), each of those warnings is
// logged once: a registration names every cause once, however many of its steps meet it.
class SingularFitWarningsOnce
{
public:
	SingularFitWarningsOnce();
	~SingularFitWarningsOnce();
	SingularFitWarningsOnce(const SingularFitWarningsOnce&) = delete;
	SingularFitWarningsOnce& operator=(const SingularFitWarningsOnce&) = delete;

private:
	bool m_outermost;
};

// Similarity taking the source points onto the target points in the least-squares sense, with a
// proper rotation (never a reflection). estimateScale: the scale is the ratio of the root-mean-
// square spreads, else exactly 1. useCentroids: both sets are centred and the result is expressed
// about the source centroid, else rotation and scale act about the origin with no translation.
// The result always carries a centre and is always finite: no points, sets of different sizes and
// non-finite coordinates give the identity about the origin; degenerate spreads fall back to the
// centroid translation (with useCentroids) or to scale 1. Points that leave part of the rotation
// open get the rotation closest to the identity (see rotationFromCrossCovariance); coinciding
// points, on either side, no rotation at all. The scale stays the ratio of the spreads, which for
// points on a line is the ratio of their lengths along it.
ScaledIso3 fitScaledIso3(Eigen::Matrix3Xd source, Eigen::Matrix3Xd target, bool estimateScale, bool useCentroids,
	DegenerateSets degenerate = DegenerateSets::Warn);

// The proper rotation R that best turns source directions into target directions: the one that
// maximises trace(R^T * covariance), covariance being the sum over point pairs of (weighted)
// target_i * source_i^T, and sourceMoments and targetMoments the sums of source_i * source_i^T
// and of target_i * target_i^T over the same (weighted, centred where the fit centres) points.
// Where the points leave part of the rotation open (one point, two, sources or targets on one
// line, a covariance of rank one or less) the rotation closest to the identity among the equally
// good ones is taken: none at all for a covariance of rank zero, else the smallest rotation
// carrying the one determined source direction onto its target direction, so that nothing turns
// about that direction. Points count as on a line when their spread across it is at most 1e-4
// of their spread along it.
Eigen::Matrix3d rotationFromCrossCovariance(const Eigen::Matrix3d& covariance, const Eigen::Matrix3d& sourceMoments, const Eigen::Matrix3d& targetMoments);

// The same fit over (source, target) pairs.
ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids,
	DegenerateSets degenerate = DegenerateSets::Warn);

// What the points of a fit left open of its rotation, where it took the turn closest to the
// identity among equally good ones.
struct OpenRotation
{
	enum class Kind
	{
		// The points determine the rotation (or the fit failed and gave the identity).
		None,
		// Any turn about `axis`, applied before the fit's rotation, fits as well: points or targets
		// on a line, or a cross-covariance of rank one.
		AboutAxis,
		// Any rotation fits as well: one point, points that coincide on either side, or a
		// cross-covariance of rank zero.
		Whole
	};
	Kind kind = Kind::None;
	// For AboutAxis: a unit direction in the source's coordinates.
	Eigen::Vector3d axis = Eigen::Vector3d::Zero();
	// For AboutAxis: whether a half turn across the axis fits as well (content that matches itself
	// turned end over end, as an ellipsoid of revolution or a torus does; a cone does not).
	bool flips = false;
	// Whether the turn was judged on a structure's images: it keeps their content's centre of mass,
	// which may stand a part of a voxel off the centre of the structure's other content (the label
	// drawn on a lattice from a mesh).
	bool ofImages = false;
};

// The same fit over (source, target) pairs, telling in `open` what of the rotation its points left
// open.
ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids,
	DegenerateSets degenerate, OpenRotation& open);

// The same fit, or nothing when it overflows (coordinates near the limit of doubles), so that a
// caller can tell that case from a fit that found the identity. The overflow is logged at level 4
// as by fitScaledIso3; every other case gives what fitScaledIso3 gives.
std::optional<ScaledIso3> fitScaledIso3UnlessOverflowing(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale,
														 bool useCentroids, DegenerateSets degenerate = DegenerateSets::Warn);

// Result of the 2-D fit: a source point p maps to scale * rotation * p + translation.
struct ScaleAndRotation
{
	Eigen::Matrix2d rotation = Eigen::Matrix2d::Identity();
	float scale = 1.0f;
	Eigen::Vector2d translation = Eigen::Vector2d::Zero();
};

// 2-D similarity fit of source onto target; the rotation is not corrected for reflections.
// Lists of different lengths, empty lists and non-finite coordinates give the identity; a source
// whose points all coincide gives the translation between the centroids.
ScaleAndRotation fitScaleAndRotation(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target);

// The half turn the fits take to reverse the unit direction `direction` exactly: every half turn
// about an axis at right angles to it does, and the one about the coordinate axis least aligned
// with it, made perpendicular, is taken.
Eigen::Matrix3d halfTurnAcross(const Eigen::Vector3d& direction);

}
