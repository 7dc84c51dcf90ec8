#include "model/OpenTurns.h"

#include "host/geometry/Mesh.h"

#include <Eigen/Eigenvalues>

#include <cmath>

namespace Talvenor::AnatomyPluginUtils {

OpenRotation openTurnOfSamples(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& normals, const std::vector<double>& weights)
{
	OpenRotation open;
	const std::size_t n = std::min({points.size(), normals.size(), weights.size()});
	double total = 0.0;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < n; ++i)
		if (weights[i] > 0.0 && normals[i].allFinite() && points[i].allFinite() && normals[i].squaredNorm() > 0.0)
		{
			total += weights[i];
			centre += weights[i] * points[i];
		}
	if (!(total > 0.0) || !std::isfinite(total))
		return open;
	centre /= total;
	double spread = 0.0;
	for (std::size_t i = 0; i < n; ++i)
		if (weights[i] > 0.0 && normals[i].allFinite() && points[i].allFinite() && normals[i].squaredNorm() > 0.0)
			spread += weights[i] * (points[i] - centre).squaredNorm();
	const double radius = std::sqrt(spread / total);
	if (!(radius > 0.0) || !std::isfinite(radius))
		return open;

	// How far each sample moves across the surface under a small turn (in units of the radius)
	// and a shift, as in a least-squares alignment along the normals.
	using Vector6d = Eigen::Matrix<double, 6, 1>;
	using Matrix6d = Eigen::Matrix<double, 6, 6>;
	Matrix6d h = Matrix6d::Zero();
	for (std::size_t i = 0; i < n; ++i)
	{
		if (!(weights[i] > 0.0) || !normals[i].allFinite() || !points[i].allFinite() || !(normals[i].squaredNorm() > 0.0))
			continue;
		const Eigen::Vector3d normal = normals[i].normalized();
		Vector6d j;
		j << ((points[i] - centre) / radius).cross(normal), normal;
		h.selfadjointView<Eigen::Lower>().rankUpdate(j, weights[i] / total);
	}
	h = h.selfadjointView<Eigen::Lower>();
	const double largest = Eigen::SelfAdjointEigenSolver<Matrix6d>(h, Eigen::EigenvaluesOnly).eigenvalues().maxCoeff();
	if (!(largest > 0.0))
		return open;

	// The turns that the best shift cannot make up for: the Schur complement of the shifts.
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> shifts(h.bottomRightCorner<3, 3>());
	Eigen::Matrix3d shiftInverse = Eigen::Matrix3d::Zero();
	for (int k = 0; k < 3; ++k)
		if (shifts.eigenvalues()[k] > 1e-12 * largest)
			shiftInverse += shifts.eigenvectors().col(k) * shifts.eigenvectors().col(k).transpose() / shifts.eigenvalues()[k];
	const Eigen::Matrix3d turns = h.topLeftCorner<3, 3>() - h.topRightCorner<3, 3>() * shiftInverse * h.bottomLeftCorner<3, 3>();
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(turns);
	int openCount = 0;
	for (int k = 0; k < 3; ++k)
		if (eigen.eigenvalues()[k] < kOpenTurnShare * largest)
			++openCount;
	if (openCount == 0)
		return open;
	if (openCount == 1)
	{
		open.kind = OpenRotation::Kind::AboutAxis;
		// Eigenvalues come in increasing order.
		open.axis = eigen.eigenvectors().col(0).normalized();
		return open;
	}
	// Two turns open leave the third to the tessellation: no surface is open about two axes only.
	open.kind = OpenRotation::Kind::Whole;
	return open;
}

OpenRotation openTurnOfSurface(const Mesh& mesh)
{
	const int vertices = mesh.numberOfVertices();
	std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(vertices));
	std::vector<Eigen::Vector3d> normals(points.size(), Eigen::Vector3d::Zero());
	std::vector<double> weights(points.size(), 0.0);
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	for (int i = 0; i < vertices; ++i)
		points[static_cast<std::size_t>(i)] = toWorld.topLeftCorner<3, 3>() * mesh.vertex(i) + toWorld.topRightCorner<3, 1>();
	// Each triangle's area vector adds to its corners' normals and a third of its area to their
	// weights; the mesh's own normals are not asked for, since asking changes the mesh.
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i corners = mesh.faceVertices(f);
		if ((corners.array() < 0).any() || (corners.array() >= vertices).any())
			continue;
		const Eigen::Vector3d& a = points[static_cast<std::size_t>(corners[0])];
		const Eigen::Vector3d& b = points[static_cast<std::size_t>(corners[1])];
		const Eigen::Vector3d& c = points[static_cast<std::size_t>(corners[2])];
		const Eigen::Vector3d area = 0.5 * (b - a).cross(c - a);
		for (int k = 0; k < 3; ++k)
		{
			normals[static_cast<std::size_t>(corners[k])] += area;
			weights[static_cast<std::size_t>(corners[k])] += area.norm() / 3.0;
		}
	}
	return openTurnOfSamples(points, normals, weights);
}

OpenRotation openInBoth(const OpenRotation& a, const OpenRotation& b)
{
	using Kind = OpenRotation::Kind;
	if (a.kind == Kind::None || b.kind == Kind::None)
		return OpenRotation{};
	if (a.kind == Kind::Whole)
		return b;
	if (b.kind == Kind::Whole)
		return a;
	return a.axis.cross(b.axis).norm() <= kSameAxis ? a : OpenRotation{};
}

OpenRotation openInEither(const OpenRotation& a, const OpenRotation& b)
{
	using Kind = OpenRotation::Kind;
	if (a.kind == Kind::None)
		return b;
	if (b.kind == Kind::None)
		return a;
	if (a.kind == Kind::AboutAxis && b.kind == Kind::AboutAxis && a.axis.cross(b.axis).norm() <= kSameAxis)
		return a;
	OpenRotation whole;
	whole.kind = Kind::Whole;
	return whole;
}

OpenRotation turned(const OpenRotation& open, const Eigen::Matrix3d& rotation)
{
	OpenRotation result = open;
	if (open.kind == OpenRotation::Kind::AboutAxis)
		result.axis = (rotation * open.axis).normalized();
	return result;
}

}
