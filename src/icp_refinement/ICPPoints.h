// The multi-class ICP's point classes and its least-squares fits of one 4x4 matrix to paired
// points. A class is the points of one object (key and content type) of one structure; two class
// lists pair point j of class k of the source with point j of class k of the target. Matrices map
// a point x to A x + b (A the upper 3x3 block, b the upper part of the last column); every fit
// writes the last row 0, 0, 0, 1.
#pragma once

#include "model/ContentType.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Talvenor::ASCRegistrationMethods::ICPUtils {

// The value list of parameters that use it: "Translation,Rigid,RigidScaling,VolumePreserving,FullAffine".
enum class DeformationModel : int
{
	Translation = 0,
	Rigid = 1,
	RigidScaling = 2,
	VolumePreserving = 3,
	FullAffine = 4
};

// Which side is searched for partners: each moving point mapped onto its nearest fixed point, each
// fixed point mapped back onto its nearest moving point, or both (all pairs of the first kind,
// then all of the second, in one list).
enum class CorrespondenceDirection : int
{
	ProjectOntoFixed = 0,
	ProjectOntoMoving = 1,
	Symmetric = 2
};

struct PointsWithMetadata
{
	PointsWithMetadata(AnatomyPlugin::ContentType contentType, const std::string& identifier, const std::string& key, std::vector<Eigen::Vector3d> points);

	std::string identifier;
	std::string key;
	AnatomyPlugin::ContentType contentType;
	std::vector<Eigen::Vector3d> points;  // world coordinates
};

// A view pairing two class lists point by point; it owns only its offsets. The three referenced
// containers must outlive the view and stay unchanged while it is used.
struct PairedPointsWithMetadataVector
{
	PairedPointsWithMetadataVector(const std::vector<PointsWithMetadata>& source, const std::vector<PointsWithMetadata>& target,
								   const std::vector<std::vector<double>>& pointWeights);

	const std::vector<PointsWithMetadata>& source;
	const std::vector<PointsWithMetadata>& target;
	const std::vector<std::vector<double>>& pointWeights;
	// classOffsets[k] points of the source precede class k; the last entry is the total.
	std::vector<std::int32_t> classOffsets;
};

// (class index k, point index j): source[k].points[j] paired with target[k].points[j].
using Correspondences = std::vector<std::pair<int, int>>;

// The weighted least-squares matrix of model M taking the paired source points onto their targets;
// a correspondence (k, j) weighs pointWeights[k][j] * classWeights[k]. With `robust` every weight
// is further multiplied by robustWeight(r, sigma)^2, r being the pair's residual under `current`
// and sigma = 1.4826 * medianOfMedians of all residuals; without it `current` is not read.
// `result` may be the same object as `current`. Degenerate input falls back to a simpler model:
// VolumePreserving to RigidScaling when a per-axis spread is at most 1e-5, FullAffine to
// RigidScaling below 4 correspondences or at a rank below 12, RigidScaling to a translation when
// the weighted source points coincide. False, with `result` the identity, when no correspondence
// carries weight (none given, or all weights 0); true otherwise. Indexes must be valid.
template <DeformationModel M>
bool fitMatrixToPoints(const PairedPointsWithMetadataVector& pairs, const Eigen::Matrix4d& current, const Correspondences& correspondences,
					   Eigen::Matrix4d& result, const std::vector<double>& classWeights, bool robust);

// The factor f = 1 / ((r / sigma)^2 + 1) of a residual r under the robust scale sigma, which
// multiplies a weight as f^2: 1 at r = 0, 1/2 at r = sigma. A scale that is not finite and positive (every residual 0) gives 1: an exact
// match is weighed plainly instead of dividing by zero.
double robustWeight(double residual, double sigma);

// The median, over classes, of each class's median residual (the mean of the two middle values for
// an even count); reads the residual and the class index of each (residual, class, weight) triple.
// 0 for an empty list.
double medianOfMedians(const std::vector<std::tuple<double, int, double>>& residuals);

}
