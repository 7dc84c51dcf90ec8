// Deformation of one anatomical structure: a similarity for the whole structure, applied after
// one pointwise deformation per mesh, point-cloud, graph and spline key, and a displacement per
// keypoint key. In world coordinates, point i of the object under key k goes to
// linearPart(P_k(p)) (linearPart(p) without an entry for k); a keypoint entry (a, e) records the
// keypoint's source position a and its displacement e, so a keypoint at q goes to
// linearPart(q + e).
#pragma once

#include "model/AnatomicalStructurePointwiseDeformation.h"
#include "model/ContentType.h"
#include "model/ScaledIso3.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;

class AnatomicalStructureDeformation
{
public:
	using PointwiseDeformations = std::map<std::string, AnatomicalStructurePointwiseDeformation>;
	// Position in the source state and displacement.
	using KeypointDeformations = std::map<std::string, std::pair<Eigen::Vector3d, Eigen::Vector3d>>;

	struct DeformationKeys
	{
		std::set<std::string> meshKeys;
		std::set<std::string> pointCloudKeys;
		std::set<std::string> keypointKeys;
		std::set<std::string> graphKeys;
		std::set<std::string> splineKeys;
	};

	// The identity deformation (the default ScaledIso3, all maps empty); what a store holds before
	// an entry receives its value.
	AnatomicalStructureDeformation() = default;
	explicit AnatomicalStructureDeformation(const ScaledIso3& linearPart);

	// The deformation taking the second structure onto the first: one pointwise fit per mesh,
	// point-cloud, graph and spline key whose object in the second structure has points and whose
	// key the first structure also holds (the first's object may be empty or of another size: the
	// entry is then the identity), a pair (b, a - b) per keypoint key both hold, and the common
	// linear part factored out. Objects are compared in world coordinates, splines and keypoints
	// as stored. Empty when no key qualifies.
	static std::optional<AnatomicalStructureDeformation> create(const AnatomicalStructure& first, const AnatomicalStructure& second, bool rigid);

	// Adds or replaces the entry of one key: for meshes, point clouds, graphs and splines the
	// similarity fit (scale estimated) of the source points onto the target points plus its
	// residuals; for keypoints the pair (s, t - s) of exactly one source and one target point.
	// Other types and keypoint lists of another length change nothing. Lists of different
	// lengths or with non-finite coordinates are refused (level 4) and change nothing.
	void emplacePointwiseDeformation(const std::string& key, AnatomyPlugin::ContentType type, const std::vector<Eigen::Vector3d>& sourcePoints, const std::vector<Eigen::Vector3d>& targetPoints);

	// Removes the pointwise entries without displacements whose matrix is within the tolerance
	// of the identity (Frobenius norm of M - I, strictly below), and the keypoint pairs whose
	// displacement is strictly shorter than the tolerance. linearPart stays.
	void clean(double tolerance);

	// True when no entry of any kind is held (an entry without displacements still counts).
	bool isLinear() const;

	// Whether it can be applied: every linear part is finite and invertible (with a centre, a
	// scale other than 0), and every displacement and keypoint pair is finite.
	bool isUsable() const;

	// Moves the linear part shared by the entries into linearPart: A is the average of the
	// pointwise entries' linear parts (the keypoint fit when there are none), linearPart becomes
	// linearPart * A (scale 1 when rigid) and every entry is re-expressed relative to it, so that
	// every point and keypoint maps as before (up to the scale dropped by rigid).
	void factorOutCommonLinearPart(bool rigid);

	DeformationKeys getDeformationKeys() const;

	ScaledIso3 linearPart;
	PointwiseDeformations meshDeformations;
	PointwiseDeformations pointCloudDeformations;
	PointwiseDeformations graphDeformations;
	PointwiseDeformations splineDeformations;
	KeypointDeformations keypointDeformations;
};

// A copy of d whose linear part is g after d's; the entries are unchanged.
AnatomicalStructureDeformation operator*(const ScaledIso3& g, const AnatomicalStructureDeformation& d);

// Re-expresses a stored deformation when the structure that stores it is moved by
// G = outer * applied.linearPart (only the linear part of `applied` is used): the result maps
// G(x) to G(stored(x)). Linear parts are conjugated by G, displacements turned by G's linear part
// s*R, and each keypoint pair (a, e) becomes (G(a), G(a + e) - G(a)). `result` may be `stored` or
// `applied` itself. A G that cannot be inverted (zero or non-finite scale, non-finite values) is
// refused with a level-4 message and false, leaving `result` unchanged.
bool applyDeformation(const AnatomicalStructureDeformation& stored, const ScaledIso3& outer, const AnatomicalStructureDeformation& applied, AnatomicalStructureDeformation& result);

}
