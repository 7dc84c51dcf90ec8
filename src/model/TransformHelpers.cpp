/*
 * Carries points, planes, splines, deformations and object poses between world coordinates and a
 * frame's coordinates. Points and splines go through mapPoint(), planes through the transposed
 * matrix or its inverse, and object poses through a matrix product. Deformations take a longer
 * path: reexpress() reduces the frame to a similarity with frameSimilarity() and applies that. The
 * functions share no state, so they can be called in any order.
 */
#include "model/TransformHelpers.h"

#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"
#include "model/ScaledIso3.h"

#include "host/core/Data.h"
#include "host/core/Log.h"
#include "host/geometry/Spline.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <optional>

namespace Talvenor::TransformHelpers {

namespace {

const char* const kTransformHelpersCategory = "AnatomyPlugin.TransformHelpers";

// Adds the last column to the product with the linear block and never reads the bottom row. A
// matrix that doubles and then shifts by (1, 0, 0) takes (1, 1, 1) to (3, 2, 2).
Eigen::Vector3d mapPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

Spline::Points mapPoints(const Eigen::Matrix4d* m, const Spline::Points& points)
{
	// Taking null as "copy" lets the spline version of localToWorld() pass its frame on untested.
	if (!m)
		return points;
	Spline::Points mapped;
	mapped.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		mapped.push_back(mapPoint(*m, p));
	return mapped;
}

// Re-expresses the deformation by the similarity of the frame (inverted for world to local).
void reexpress(const AnatomicalStructureDeformation& deformation, const Eigen::Matrix4d* frame, bool inverse, AnatomicalStructureDeformation& out)
{
	if (!frame)
	{
		out = deformation;
		return;
	}
	const ScaledIso3 g = frameSimilarity(*frame);
	// A determinant of 0 arrives here as scale 0 and a non-finite linear part as a NaN scale. The
	// translation needs its own test because frameSimilarity() passes the last column on
	// unchecked. Both directions are refused alike, though only world to local takes the inverse.
	if (!g.rotation.allFinite() || !g.translation.allFinite() || !std::isfinite(g.scale) || g.scale == 0.0)
	{
		Log::error(kTransformHelpersCategory, "Cannot convert a deformation with a frame that has no inverse");
		return;
	}
	// The identity deformation contributes nothing to the re-expressing transform.
	const AnatomicalStructureDeformation identity{ScaledIso3(std::nullopt)};
	applyDeformation(deformation, inverse ? g.inverse() : g, identity, out);
}

}

void worldToLocal(const Eigen::Vector3d& point, const Eigen::Matrix4d* frame, Eigen::Vector3d& local)
{
	local = frame ? mapPoint(frame->inverse(), point) : point;
}

void localToWorld(const Eigen::Vector3d& point, const Eigen::Matrix4d* frame, Eigen::Vector3d& world)
{
	world = frame ? mapPoint(*frame, point) : point;
}

void worldToLocal(const Eigen::Vector4d& plane, const Eigen::Matrix4d* frame, Eigen::Vector4d& local)
{
	// With a frame that shifts by (0, 0, 5), the world plane z = 7, (0, 0, 1, -7), becomes (0, 0,
	// 1, -2), which is z = 2 in the frame.
	local = frame ? Eigen::Vector4d(frame->transpose() * plane) : plane;
}

void localToWorld(const Eigen::Vector4d& plane, const Eigen::Matrix4d* frame, Eigen::Vector4d& world)
{
	world = frame ? Eigen::Vector4d(frame->inverse().transpose() * plane) : plane;
}

void worldToLocal(const Spline& spline, const Eigen::Matrix4d* frame, Spline& local)
{
	if (frame)
	{
		// Inverted once here rather than once per point.
		const Eigen::Matrix4d inverse = frame->inverse();
		local.setPoints(mapPoints(&inverse, spline.points()));
	}
	else
		local.setPoints(spline.points());
}

void localToWorld(const Spline& spline, const Eigen::Matrix4d* frame, Spline& world)
{
	world.setPoints(mapPoints(frame, spline.points()));
}

void worldToLocal(const AnatomicalStructureDeformation& deformation, const Eigen::Matrix4d* frame, AnatomicalStructureDeformation& local)
{
	reexpress(deformation, frame, true, local);
}

void localToWorld(const AnatomicalStructureDeformation& deformation, const Eigen::Matrix4d* frame, AnatomicalStructureDeformation& world)
{
	reexpress(deformation, frame, false, world);
}

void worldToLocal(const DependentKeypoint&, const Eigen::Matrix4d*, DependentKeypoint&)
{
}

void localToWorld(const DependentKeypoint&, const Eigen::Matrix4d*, DependentKeypoint&)
{
}

ScaledIso3 frameSimilarity(const Eigen::Matrix4d& frame)
{
	const Eigen::Matrix3d linear = frame.topLeftCorner<3, 3>();
	if (!linear.allFinite())
		return ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), frame.topRightCorner<3, 1>(), std::nan(""));
	// cbrt() keeps the sign of the determinant. For a linear part of -2 times the identity the
	// determinant is -8 and the scale -2; the rotation below first comes out as minus the
	// identity, is negated to the identity, and the product is the linear part again.
	const double scale = std::cbrt(linear.determinant());
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d rotation = svd.matrixU() * svd.matrixV().transpose();
	// A reflection is carried by a negative scale, so that the rotation stays proper.
	if (rotation.determinant() < 0.0)
		rotation = -rotation;
	return ScaledIso3(Eigen::Vector3d::Zero(), rotation, frame.topRightCorner<3, 1>(), scale);
}

namespace Detail {

Eigen::Matrix4d localPose(const Data& object, const Eigen::Matrix4d* frame)
{
	return frame ? Eigen::Matrix4d(frame->inverse() * object.matrixToWorld()) : object.matrixToWorld();
}

void placeObject(const Eigen::Matrix4d& local, const Eigen::Matrix4d* frame, Data& object)
{
	object.setMatrixToWorld(frame ? Eigen::Matrix4d(*frame * local) : local);
}

}

// The DataObject concept shuts structures out of the template, so they arrive here.
void localToWorld(Eigen::Matrix4d local, const Eigen::Matrix4d* frame, AnatomicalStructure& structure)
{
	structure.setMatrixToWorld(frame ? Eigen::Matrix4d(*frame * local) : local, true);
}

}
