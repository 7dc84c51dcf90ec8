// Conversions of stored content between world coordinates and the coordinates of a frame.
//
// The frame F is a 4x4 matrix mapping frame (local) coordinates to world coordinates, passed by
// pointer; a null pointer means no frame, and every conversion then copies its input. The third
// argument receives the result; the input is never modified.
// - Points convert as (p, 1) and keep the first three coordinates, without dividing by the fourth.
// - Planes are homogeneous 4-vectors pi (pi . (x, 1) = 0 on the plane) and convert as covectors:
//   world to local by F^T pi, local to world by F^-T pi. They are not renormalised.
// - Host data objects keep their own world matrix W; their local form is the pose F^-1 W.
// - Deformations are re-expressed by the similarity of F about the origin (world to local by its
//   inverse, local to world by itself), so a round trip gives the deformation back.
#pragma once

#include <Eigen/Core>

#include <concepts>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureDeformation;
class Data;
class DependentKeypoint;
class ScaledIso3;
class Spline;

namespace TransformHelpers {

// Host data objects that are not themselves structures (collections are placed as structures).
template <class T>
concept DataObject = std::derived_from<T, Data> && !std::derived_from<T, AnatomicalStructure>;

void worldToLocal(const Eigen::Vector3d& point, const Eigen::Matrix4d* frame, Eigen::Vector3d& local);
void localToWorld(const Eigen::Vector3d& point, const Eigen::Matrix4d* frame, Eigen::Vector3d& world);

void worldToLocal(const Eigen::Vector4d& plane, const Eigen::Matrix4d* frame, Eigen::Vector4d& local);
void localToWorld(const Eigen::Vector4d& plane, const Eigen::Matrix4d* frame, Eigen::Vector4d& world);

// Only the output's points are set (one per input point, in order); nothing else of it changes.
void worldToLocal(const Spline& spline, const Eigen::Matrix4d* frame, Spline& local);
void localToWorld(const Spline& spline, const Eigen::Matrix4d* frame, Spline& world);

// A frame without a finite inverse is refused (level 4, "AnatomyPlugin.TransformHelpers") and
// leaves the output unchanged.
void worldToLocal(const AnatomicalStructureDeformation& deformation, const Eigen::Matrix4d* frame, AnatomicalStructureDeformation& local);
void localToWorld(const AnatomicalStructureDeformation& deformation, const Eigen::Matrix4d* frame, AnatomicalStructureDeformation& world);

// A dependent keypoint has no pose of its own: both conversions leave the output as it is.
void worldToLocal(const DependentKeypoint& keypoint, const Eigen::Matrix4d* frame, DependentKeypoint& local);
void localToWorld(const DependentKeypoint& keypoint, const Eigen::Matrix4d* frame, DependentKeypoint& world);

// The similarity about the origin closest to the linear part of the frame: scale the signed cube
// root of its determinant, rotation the orthogonal polar factor (so s * R equals the linear part
// of a similarity frame, reflections included), translation the frame's last column. A frame
// with non-finite entries gives a NaN scale.
ScaledIso3 frameSimilarity(const Eigen::Matrix4d& frame);

namespace Detail {
Eigen::Matrix4d localPose(const Data& object, const Eigen::Matrix4d* frame);
void placeObject(const Eigen::Matrix4d& local, const Eigen::Matrix4d* frame, Data& object);
}

// The object's pose in the frame, F^-1 times its world matrix.
template <DataObject T>
void worldToLocal(const T& object, const Eigen::Matrix4d* frame, Eigen::Matrix4d& local)
{
	local = Detail::localPose(static_cast<const Data&>(object), frame);
}

// Sets the object's world matrix to F times the local pose; the object announces it itself.
template <DataObject T>
void localToWorld(Eigen::Matrix4d local, const Eigen::Matrix4d* frame, T& object)
{
	Detail::placeObject(local, frame, static_cast<Data&>(object));
}

// Sets the structure's frame to F times the relative pose, carrying its content along.
void localToWorld(Eigen::Matrix4d local, const Eigen::Matrix4d* frame, AnatomicalStructure& structure);

}

}
