/*
 * Fits a moving structure to a fixed one from keypoints under common keys and, in one mode, planes
 * under common keys. The keypoint fit places the centroid; if common planes exist, its rotation
 * and scale are then discarded, the plane normals give the rotation, and the plane distances give
 * the scale unless the run is rigid. The open-turn query repeats the same choice of evidence, so a
 * change to how the rotation is chosen must be made in both places.
 */
#include "registration/PointsAndPlanes.h"

#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <set>

namespace Talvenor::AnatomicalStructureRegistrations {

namespace {

Eigen::Vector3d unitOrAsIs(const Eigen::Vector3d& v)
{
	// A zero vector has no direction and comes back unchanged, which avoids dividing by zero.
	const double n2 = v.squaredNorm();
	return n2 > 0.0 ? Eigen::Vector3d(v / std::sqrt(n2)) : v;
}

// The smallest rotation taking the unit vector a onto the unit vector b.
Eigen::Matrix3d minimalRotation(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	return Eigen::Quaterniond::FromTwoVectors(a, b).toRotationMatrix();
}

// Whether every normal pair is parallel to the first one, on both sides: the normals then fix no
// twist about them.
bool allParallel(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& normals)
{
	// For unit vectors the cross product's length is the sine of the angle, so opposite normals
	// such as (0,0,1) and (0,0,-1) count as parallel too.
	for (const auto& [source, target] : normals)
		if (source.cross(normals.front().first).norm() > 1e-9 || target.cross(normals.front().second).norm() > 1e-9)
			return false;
	return true;
}

}

PointsAndPlanes::PointsAndPlanes(Mode mode)
{
	p_mode = mode;
	p_mode.setType(8);
	p_mode.setAttribute("values", "OnlyTranslation,RotationWithoutPlanes,RotationWithPlanes");
}

bool PointsAndPlanes::canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const
{
	// One common key is enough in every mode, even though a single point can fix a translation but
	// no rotation.
	for (const auto& entry : fixed.keypoints())
		if (moving.keypoints().has(entry.first))
			return true;
	return false;
}

namespace {

// The keys of a store in words, for messages: "\"a\", \"b\"", or "none".
template <class Store>
std::string keysOf(const Store& store)
{
	std::string keys;
	for (const auto& entry : store)
		keys += (keys.empty() ? "\"" : ", \"") + entry.first + "\"";
	return keys.empty() ? "none" : keys;
}

}

std::string PointsAndPlanes::whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const
{
	// The planes only turn what the keypoints place: without a common keypoint they do nothing.
	const bool planes = p_mode.value() == RotationWithPlanes;
	std::string why = std::string("the method needs keypoints under keys common to both structures") +
		(planes ? " (and takes the rotation from the planes under common keys)" : "") + "; the fixed structure holds the keypoints " +
		keysOf(fixed.keypoints()) + ", the moving one " + keysOf(moving.keypoints());
	if (planes)
		why += "; the planes: fixed " + keysOf(fixed.planes()) + ", moving " + keysOf(moving.planes());
	return why;
}

std::optional<AnatomicalStructureDeformation> PointsAndPlanes::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	const Mode mode = p_mode.value();
	// The mode comes from a parameter, so it can hold a number outside the three known values;
	// such a number ends the call without a result.
	if (mode != OnlyTranslation && mode != RotationWithoutPlanes && mode != RotationWithPlanes)
	{
		Log::error("", "Unknown points and planes mode " + std::to_string(static_cast<int>(mode)));
		return std::nullopt;
	}
	if (!canRegister(fixed, moving, rigid, initial))
		return std::nullopt;
	const auto& fixedPoints = fixed.keypoints();
	const auto& movingPoints = moving.keypoints();
	// The set sorts the keys, so the order of the pairs and of the sum does not depend on how the
	// store iterates.
	std::set<std::string> keys;
	for (const auto& entry : fixedPoints)
		if (movingPoints.has(entry.first))
			keys.insert(entry.first);
	if (keys.empty())
		return std::nullopt;

	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	Eigen::Vector3d c = Eigen::Vector3d::Zero();
	for (const std::string& key : keys)
	{
		// Moving comes first, as the source of the fit, and fixed second, as its target; c becomes
		// the centroid of the moving points.
		pairs.emplace_back(movingPoints[key].value(), fixedPoints[key].value());
		c += pairs.back().first;
	}
	c /= static_cast<double>(pairs.size());

	// Scale needs at least two pairs and a fixed point more than 1e-6 away from the first one,
	// because coinciding fixed points carry no size to scale to.
	bool estimateScale = false;
	if (!rigid && mode != OnlyTranslation && pairs.size() >= 2)
		for (const auto& pair : pairs)
			if ((pair.second - pairs.front().second).norm() > 1e-6)
				estimateScale = true;

	const AnatomyPluginUtils::FitSubject subject("the keypoints of '" + moving.identifier() + "'");
	std::optional<ScaledIso3> fitted = AnatomyPluginUtils::fitScaledIso3UnlessOverflowing(pairs, estimateScale, true);
	if (!fitted)
	{
		// The fit's own identity fallback would pass for a registration.
		Log::warning("", "Cannot fit the keypoints of " + moving.identifier() + ": their coordinates are too large");
		return std::nullopt;
	}
	ScaledIso3 t = *fitted;
	if (mode == OnlyTranslation)
		t.rotation.setIdentity();
	// Expresses the transform about the moving centroid, so that the rotation and scale replaced
	// further down turn and stretch about that point and leave its image in place.
	t.recenter(c);
	AnatomicalStructureDeformation d(t);
	if (mode != RotationWithPlanes)
		return d;

	// The order here is fixed first, moving second, the reverse of the keypoint pairs above.
	std::vector<std::pair<Eigen::Vector4d, Eigen::Vector4d>> planes;
	for (const auto& entry : fixed.planes())
		if (moving.planes().has(entry.first))
			planes.emplace_back(entry.second.value(), moving.planes()[entry.first].value());
	if (planes.empty())
		return d;

	// The translation of the keypoint fit stays; its rotation is dropped so that the planes alone
	// decide the turn, and the scale restarts at 1, which is also the final value for a rigid run.
	d.linearPart.rotation.setIdentity();
	d.linearPart.scale = 1.0;

	const Eigen::Matrix4d m = d.linearPart.inverse().toMatrix();
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> normals;
	for (const auto& [fixedPlane, movingPlane] : planes)
	{
		// A plane is carried along by the transposed inverse of the point transform. For a shift
		// by 5 along z, the plane (0,0,1,-2), that is z = 2, becomes (0,0,1,-7), that is z = 7.
		const Eigen::Vector4d mapped = m.transpose() * movingPlane;
		normals.emplace_back(unitOrAsIs(mapped.head<3>()), unitOrAsIs(fixedPlane.head<3>()));
	}
	// One plane, or normals all parallel, fix no twist about the normal: the smallest rotation
	// between the normals is the only one they support.
	Eigen::Matrix3d r;
	if (allParallel(normals))
		r = minimalRotation(normals.front().first, normals.front().second);
	else
		r = AnatomyPluginUtils::fitScaledIso3(normals, true, false).rotation;
	if (!r.allFinite())
	{
		Log::error("", "The plane normals give no rotation");
		return std::nullopt;
	}
	d.linearPart.rotation = r * d.linearPart.rotation;
	if (rigid)
		return d;

	// The image of the moving centroid, the point that stays put under scaling and from which the
	// plane distances are measured.
	const Eigen::Vector3d q = c + d.linearPart.translation;
	// Computed anew because the rotation has changed since the first inverse; the scale is still 1
	// here.
	const Eigen::Matrix4d m2 = d.linearPart.inverse().toMatrix();
	double p = 0.0, qq = 0.0;
	for (const auto& [fixedPlane, movingPlane] : planes)
	{
		const auto offset = [&q](const Eigen::Vector4d& plane) -> Eigen::Vector3d {
			// Dividing all four coefficients by the normal's length makes the last one a true
			// distance. The result is the vector from q to the nearest point of the plane: for n =
			// (0,0,1), offset -7 and q = (0,0,4) it is (0,0,3). Flipping the plane's sign gives
			// the same vector.
			const Eigen::Vector4d unit = plane / plane.head<3>().norm();
			const Eigen::Vector3d n = unit.head<3>();
			return n * (-(n.dot(q) + unit[3]));
		};
		const Eigen::Vector3d f = offset(fixedPlane);
		const Eigen::Vector3d g = offset(m2.transpose() * movingPlane);
		// Sums for the least-squares scale that best takes the moving offsets g onto the fixed
		// offsets f. With offsets 3 and 4 on the fixed side against 2 and 2 on the moving side, p
		// = 14 and qq = 8, giving 1.75.
		p += f.dot(g);
		qq += g.squaredNorm();
	}
	// Written as negated comparisons so that NaN also lands here. Moving planes through q give no
	// distance to scale, and a p that is not positive would give a zero or mirrored scale; the
	// result then keeps scale 1.
	if (!(qq >= 1e-6) || !(p >= 1e-6))
	{
		Log::warning("", "Singular transformation encountered");
		return d;
	}
	d.linearPart.scale = p / qq;
	return d;
}

AnatomyPluginUtils::OpenRotation PointsAndPlanes::openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation&) const
{
	using AnatomyPluginUtils::OpenRotation;
	OpenRotation open;
	const Mode mode = p_mode.value();
	// A pure translation takes no evidence about the turn, so all of it is open.
	if (mode == OnlyTranslation)
	{
		open.kind = OpenRotation::Kind::Whole;
		return open;
	}
	if (mode == RotationWithPlanes)
	{
		// The planes give the turn whenever there are common ones; their offsets do not turn.
		std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> normals;
		// The normals are used without mapping them first, since the translation applied in the
		// registration does not change a normal.
		for (const auto& entry : fixed.planes())
			if (moving.planes().has(entry.first))
				normals.emplace_back(unitOrAsIs(moving.planes()[entry.first].value().head<3>()), unitOrAsIs(entry.second.value().head<3>()));
		if (!normals.empty())
		{
			if (allParallel(normals))
			{
				open.kind = OpenRotation::Kind::AboutAxis;
				// The axis is the fixed structure's normal, so it describes the turn left open
				// after the moving structure has been placed.
				open.axis = normals.front().second;
				return open;
			}
			// The fit reports in open what the normals leave undetermined, and its rotation is
			// then applied to that.
			const ScaledIso3 r = AnatomyPluginUtils::fitScaledIso3(normals, true, false, AnatomyPluginUtils::DegenerateSets::Accept, open);
			return AnatomyPluginUtils::turned(open, r.rotation);
		}
	}
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	for (const auto& entry : fixed.keypoints())
		if (moving.keypoints().has(entry.first))
			pairs.emplace_back(moving.keypoints()[entry.first].value(), entry.second.value());
	if (pairs.empty())
		return open;
	// Reached in the keypoint mode, and in the plane mode when no plane key is common. Scale is
	// left out because it has no bearing on the turn.
	const ScaledIso3 t = AnatomyPluginUtils::fitScaledIso3(pairs, false, true, AnatomyPluginUtils::DegenerateSets::Accept, open);
	return AnatomyPluginUtils::turned(open, t.rotation);
}

}
