// Rough centres, in world coordinates, of every kind of content: one host object, a structure, a
// collection. An empty optional means that the argument holds nothing to take a centre of.
// The centre of mass of one image is the formula centerOfMass() (toolbox/ImageFormulas.h).
#pragma once

#include "toolbox/ImageFormulas.h"

#include <Eigen/Core>

#include <optional>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class Graph;
class Mesh;
class PointCloud;
class SharedImageSet;
class Spline;

namespace AnatomyPluginUtils {

// The mean of the vertices, points or nodes, mapped to world by the object's matrix.
std::optional<Eigen::Vector3d> approximateCenter(const Mesh& mesh);
std::optional<Eigen::Vector3d> approximateCenter(const PointCloud& cloud);
std::optional<Eigen::Vector3d> approximateCenter(const Graph& graph);
// The mean of the spline's points as stored (splines hold world points).
std::optional<Eigen::Vector3d> approximateCenter(const Spline& spline);
// The mean of the centres of mass of the images whose mass is positive.
std::optional<Eigen::Vector3d> approximateCenter(const SharedImageSet& images);
// The mean of the centres of the first kind, in the order keypoints, splines, graphs, point
// clouds, meshes, images, that yields any; each object counts once, whatever its size. Planes and
// deformations never count.
std::optional<Eigen::Vector3d> approximateCenter(const AnatomicalStructure& structure);
// The mean of the collection's own centre (its content as a structure) and the centres of its
// structures, each counting once.
std::optional<Eigen::Vector3d> approximateCenter(const AnatomicalStructureCollection& collection);

}
}
