// What a structure's content leaves open of its own turn: a registration that matches a surface
// cannot tell a sphere turned about its centre, or a surface of revolution turned about its axis,
// from the unturned one, and whatever turn it reports there is not a measurement. Collections use
// this to keep such turns out of what their structures say about the turn they share.
#pragma once

#include "model/SimilarityFitting.h"

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

class Mesh;
class SharedImage;

namespace AnatomyPluginUtils {

// Turns whose least-squares curvature is below this share of the steepest direction's (in units
// of the surface's radius) count as open. Tessellated spheres (12 to 24 rings, or icospheres)
// curve at up to 4e-4 about their centre from their tessellation alone, ellipsoids of revolution
// at up to 5e-5 about their axis, while the least determined turn of the lopsided ellipsoid
// curves at 2e-2 and that of an ellipsoid of axes 1, 0.8 and 0.62 at 3e-2.
constexpr double kOpenTurnShare = 1e-3;

// What a surface leaves open of its turn, in world coordinates: the turns that carry it onto
// itself, judged by the surface alignment's own test on samples spread over its area (a sphere:
// everything; a surface of revolution: the turn about its axis; anything else, a coarse box or a
// long bone with a small knob among them, or a mesh without area: nothing).
OpenRotation openTurnOfSurface(const Mesh& mesh);

// What an image's content leaves open of its turn, in world coordinates: the same judgement on
// the voxels of its first channel, smoothed by a Gaussian of two voxels (with a looser share, since
// voxels blur what is open), each turned along its
// gradient and weighed by the gradient's length (a label ball: everything; content turned about
// an axis alike: the turn about it). Nothing for an image without memory or content.
OpenRotation openTurnOfImage(const SharedImage& image);

// The same from points with unit normals and weights (surface samples in any coordinates; the
// axis is in those coordinates), counting turns that curve below `openShare` of the steepest
// direction as open. Points without weight or normal count for nothing.
OpenRotation openTurnOfSamples(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& normals, const std::vector<double>& weights,
	double openShare = kOpenTurnShare);

// Axes closer than this (sine of the angle between them) count as one.
constexpr double kSameAxis = 1e-3;

// What is open in both: a turn that one of them determines is determined.
OpenRotation openInBoth(const OpenRotation& a, const OpenRotation& b);
// What is open in either: an axis open in one only, or two different axes, leave the whole turn
// open, as far as a turn about one axis is concerned.
OpenRotation openInEither(const OpenRotation& a, const OpenRotation& b);
// The same openness with its axis turned by `rotation` (from the coordinates the axis is in to
// other ones).
OpenRotation turned(const OpenRotation& open, const Eigen::Matrix3d& rotation);

}

}
