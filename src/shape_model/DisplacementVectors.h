// Conversion between a mesh's per-vertex displacements (V 3-vectors, vertex order) and one column
// of 3V doubles (x0, y0, z0, x1, ...), the form in which the shape model's statistics see a shape.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

// Writes the V displacements into the column; false (nothing written) when it does not hold 3V
// rows.
bool displacementsToColumn(const std::vector<Eigen::Vector3d>& displacements, Eigen::Ref<Eigen::VectorXd> column);

// The V = rows / 3 displacements of the column, each multiplied by `scale`.
std::vector<Eigen::Vector3d> columnToDisplacements(const Eigen::Ref<const Eigen::VectorXd>& column, double scale);

}
