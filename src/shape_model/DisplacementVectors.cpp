/*
 * Vertex k occupies rows 3k to 3k+2 in both directions; only the way back scales.
 */
#include "shape_model/DisplacementVectors.h"

namespace Talvenor {

bool displacementsToColumn(const std::vector<Eigen::Vector3d>& displacements, Eigen::Ref<Eigen::VectorXd> column)
{
	const Eigen::Index v = static_cast<Eigen::Index>(displacements.size());
	if (column.size() != 3 * v)
		return false;
	for (Eigen::Index k = 0; k < v; ++k)
		column.segment<3>(3 * k) = displacements[static_cast<std::size_t>(k)];
	return true;
}

std::vector<Eigen::Vector3d> columnToDisplacements(const Eigen::Ref<const Eigen::VectorXd>& column, double scale)
{
	// The integer division drops an incomplete last triple: 8 rows give 2 vectors, and fewer than
	// 3 give an empty result.
	const Eigen::Index v = column.size() / 3;
	std::vector<Eigen::Vector3d> out(static_cast<std::size_t>(v));
	for (Eigen::Index k = 0; k < v; ++k)
		out[static_cast<std::size_t>(k)] = scale * column.segment<3>(3 * k);
	return out;
}

}
