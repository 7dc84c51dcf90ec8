// Elementary deformation of one object's points: a similarity transform plus, optionally, one
// displacement per point index. Point i at world position p goes to linearPart(p + d_i).
// Correspondence is by index only; the deformation holds no point positions of its own.
//
// Points of the objects, in index order: mesh vertices, point-cloud points and graph nodes (in
// forEachNode order) in world coordinates (their matrixToWorld applied); spline control points as
// stored.
#pragma once

#include "model/ScaledIso3.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Talvenor {

class Graph;
class Mesh;
class PointCloud;
class Spline;

class AnatomicalStructurePointwiseDeformation
{
public:
	// The identity about the given centre, without displacements.
	explicit AnatomicalStructurePointwiseDeformation(const Eigen::Vector3d& center);
	AnatomicalStructurePointwiseDeformation(const ScaledIso3& linearPart, std::optional<std::vector<Eigen::Vector3d>> displacements);
	// Fit of the source points (3xn) onto the target points (3xn): the least-squares similarity
	// (scale kept at 1 when rigid) plus, when any residual exceeds 1e-5, the residuals of every
	// point as displacements, so that each source point then maps exactly onto its target. The
	// double is not read. Sets of different or zero size, or with non-finite coordinates, give the
	// identity without a centre and no displacements.
	AnatomicalStructurePointwiseDeformation(const Eigen::Matrix3Xd& target, const Eigen::Matrix3Xd& source, bool rigid, double unusedTolerance);
	// The same fit between the points of two objects of one kind (the second onto the first); the
	// identity without a centre when their point counts differ or the first has no point.
	AnatomicalStructurePointwiseDeformation(const Mesh& target, const Mesh& source, bool rigid);
	AnatomicalStructurePointwiseDeformation(const PointCloud& target, const PointCloud& source, bool rigid);
	AnatomicalStructurePointwiseDeformation(const Graph& target, const Graph& source, bool rigid);
	AnatomicalStructurePointwiseDeformation(const Spline& target, const Spline& source, bool rigid);

	ScaledIso3 linearPart;
	std::optional<std::vector<Eigen::Vector3d>> displacements;
};

// The frame moved by the transform: its origin maps as a point, its axes are rotated but not
// scaled (with a centre: block R*A, translation s*R*(m - c) + c + t; without: A, m + t), so the
// scale of a deformation ends up in the object's local coordinates.
Eigen::Matrix4d applyDeformation(const ScaledIso3& transform, const Eigen::Matrix4d& frame);

// Deformations of objects: the target (as a rule a copy of the source; it may be the source
// itself) receives the deformed points and the moved frame; mesh normals are recomputed. Each
// returns false and leaves the target untouched when the point counts of source and target
// differ, when the deformation carries a displacement count other than the point count or
// non-finite values (logged), or when the moved frame cannot be inverted (logged). The mesh form with an outer transform
// applies outer after the deformation's linear part.
bool applyDeformation(const Mesh& source, const ScaledIso3& outer, const AnatomicalStructurePointwiseDeformation& deformation, Mesh& target);
bool applyDeformation(const Mesh& source, const AnatomicalStructurePointwiseDeformation& deformation, Mesh& target);
bool applyDeformation(const PointCloud& source, const AnatomicalStructurePointwiseDeformation& deformation, PointCloud& target);
bool applyDeformation(const Graph& source, const AnatomicalStructurePointwiseDeformation& deformation, Graph& target);
bool applyDeformation(const Spline& source, const AnatomicalStructurePointwiseDeformation& deformation, Spline& target);

// A copy of d whose linear part is g after d's linear part; the displacements are unchanged.
AnatomicalStructurePointwiseDeformation operator*(const ScaledIso3& g, const AnatomicalStructurePointwiseDeformation& d);

}
