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

// What a surface leaves open of its turn, in world coordinates: the turns that carry it onto
// itself, judged by the surface alignment's own test on samples spread over its area (a sphere:
// everything; a surface of revolution: the turn about its axis; anything else, a coarse box or a
// long bone with a small knob among them, or a mesh without area: nothing). A sphere with one small
// round feature, whose rim its triangles cut differently at each turn, is told by its vertices,
// which lie on the smooth surface: on the sphere, and on one profile about an axis through its
// centre; that axis is then the one open, to rounding.
OpenRotation openTurnOfSurface(const Mesh& mesh);

// What a registration that lays the moving surface onto the fixed one leaves open of its turn, in
// world coordinates: what either surface leaves open (openInEither), the moving one's axis taken
// where `toFixed` turns it. The two surfaces' axes are each found on its own meshing, and where the
// registration brings them together they still differ by what those estimates leave, often by more
// than kSameAxis: where each surface turns onto itself as well about the axis halfway between them
// (by the test that found them), they are one axis, that one.
OpenRotation openTurnOfSurfaces(const Mesh& fixed, const Mesh& moving, const Eigen::Matrix3d& toFixed);

// What an image's content leaves open of its turn, in world coordinates: from the voxels of its
// first channel, smoothed by a Gaussian of two voxels, each turned along its gradient and weighed
// by the gradient's length, the turns that curve the match little; of those, only the ones across
// which the content's second moments differ no more than voxelising alone makes them (a near-round
// label whose long axes differ by a third of a voxel fixes its turn); each such turn is then tried
// on the content itself (a label ball: everything; content turned about an axis alike: the turn
// about it; a small feature fixes it). Nothing for an image without memory or content.
OpenRotation openTurnOfImage(const SharedImage& image);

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
