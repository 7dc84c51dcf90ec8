#include "model/AnatomicalStructurePointwiseDeformation.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "model/SimilarityFitting.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvenor {

namespace {

const char* const kAnatomicalStructurePointwiseDeformationCategory = "AnatomyPlugin.AnatomicalStructurePointwiseDeformation";

// Residuals up to this length count as fitted exactly by the linear part.
constexpr double residualThreshold = 1e-5;

ScaledIso3 identityWithoutCenter()
{
	return ScaledIso3(std::nullopt);
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

// Whether every coordinate is finite: x * 0 is 0 for finite x and NaN otherwise, and a sum over
// the whole list runs in vector registers without a branch per value.
bool allPointsFinite(const std::vector<Eigen::Vector3d>& points)
{
	static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double));
	if (points.empty())
		return true;
	const Eigen::Map<const Eigen::ArrayXd> values(points.front().data(), Eigen::Index(3 * points.size()));
	return (values * 0.0).sum() == 0.0;
}

// m * p + t written out by hand, summed in the order a 4x4 product with (p, 1) sums: these run
// once per point of every mesh and cloud, where the general product is several times slower.
[[gnu::always_inline]] inline Eigen::Vector3d affine(const Eigen::Matrix3d& m, const Eigen::Vector3d& p, const Eigen::Vector3d& t)
{
	const double x = p[0], y = p[1], z = p[2];
	return Eigen::Vector3d(m(0, 0) * x + m(0, 1) * y + m(0, 2) * z + t[0], m(1, 0) * x + m(1, 1) * y + m(1, 2) * z + t[1], m(2, 0) * x + m(2, 1) * y + m(2, 2) * z + t[2]);
}

// The points of an object in world coordinates, one per column.
Eigen::Matrix3Xd worldPoints(const std::vector<Eigen::Vector3d>& local, const Eigen::Matrix4d& toWorld)
{
	const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
	Eigen::Matrix3Xd points(3, Eigen::Index(local.size()));
	for (std::size_t i = 0; i < local.size(); ++i)
		points.col(Eigen::Index(i)) = affine(linear, local[i], translation);
	return points;
}

// The fit when the target's points are the source's own, scaled alike in their own coordinates:
// a structure moved in place by similarities keeps its points there and lets its frame take the
// rotation and translation. The world relation is then the ratio of the two frames, which a pass
// over the points confirms without making them in world coordinates. Empty (the caller fits as
// usual) unless that relation reproduces every point to rounding and the points fix a rotation
// (not all on one line), so that the least-squares fit would find the same transform.
std::optional<ScaledIso3> fitByFrames(const std::vector<Eigen::Vector3d>& target, const Eigen::Matrix4d& targetFrame, const std::vector<Eigen::Vector3d>& source, const Eigen::Matrix4d& sourceFrame, bool rigid)
{
	const std::size_t n = source.size();
	if (n < 3 || target.size() != n || !targetFrame.allFinite() || !sourceFrame.allFinite())
		return std::nullopt;
	const Eigen::FullPivLU<Eigen::Matrix4d> sourceLu(sourceFrame);
	if (!sourceLu.isInvertible())
		return std::nullopt;

	// The common scale of the points (least squares), their centroid and their scatter.
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	Eigen::Matrix3d moments = Eigen::Matrix3d::Zero();
	double along = 0.0, squares = 0.0;
	for (std::size_t i = 0; i < n; ++i)
	{
		const Eigen::Vector3d& p = source[i];
		sum += p;
		moments.noalias() += p * p.transpose();
		along += target[i].dot(p);
		squares += p.squaredNorm();
	}
	if (!(squares > 0.0))
		return std::nullopt;
	const Eigen::Vector3d mean = sum / double(n);
	const Eigen::Matrix3d sourceLinear = sourceFrame.topLeftCorner<3, 3>();
	const Eigen::Matrix3d scatter = sourceLinear * (moments - double(n) * mean * mean.transpose()) * sourceLinear.transpose();
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread;
	spread.computeDirect(scatter, Eigen::EigenvaluesOnly);
	const Eigen::Vector3d extents = spread.eigenvalues();
	if (!(extents[1] > 1e-6 * extents[2]) || !(extents[1] > 1e-3))
		return std::nullopt;

	Eigen::Matrix4d scaling = Eigen::Matrix4d::Identity();
	scaling.topLeftCorner<3, 3>() *= along / squares;
	const Eigen::Matrix4d relation = targetFrame * scaling * sourceLu.inverse();
	const Eigen::Matrix3d linear = relation.topLeftCorner<3, 3>();
	const double determinant = linear.determinant();
	if (!(determinant > 0.0))
		return std::nullopt;
	double scale = std::cbrt(determinant);
	const Eigen::Matrix3d rotation = linear / scale;
	if (!((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-9))
		return std::nullopt;
	if (rigid)
	{
		if (!(std::abs(scale - 1.0) <= 1e-9))
			return std::nullopt;
		scale = 1.0;
	}
	const Eigen::Vector3d center = affine(sourceLinear, mean, sourceFrame.topRightCorner<3, 1>());
	const Eigen::Vector3d moved = affine(linear, center, relation.topRightCorner<3, 1>());
	const ScaledIso3 fitted(center, rotation, moved - center, scale);

	// What the general fit would keep as residuals, against rounding of the world coordinates.
	const Eigen::Matrix4d back = fitted.inverse().toMatrix() * targetFrame;
	const Eigen::Matrix3d backLinear = back.topLeftCorner<3, 3>();
	const Eigen::Vector3d backTranslation = back.topRightCorner<3, 1>();
	const Eigen::Vector3d sourceTranslation = sourceFrame.topRightCorner<3, 1>();
	double largest = 0.0, size = 0.0;
	for (std::size_t i = 0; i < n; ++i)
	{
		const Eigen::Vector3d world = affine(sourceLinear, source[i], sourceTranslation);
		largest = std::max(largest, (affine(backLinear, target[i], backTranslation) - world).cwiseAbs().maxCoeff());
		size = std::max(size, world.cwiseAbs().maxCoeff());
	}
	if (!(largest <= 1e-12 * (1.0 + size)))
		return std::nullopt;
	return fitted;
}

Eigen::Matrix3Xd graphWorldPoints(const Graph& graph)
{
	const Eigen::Matrix4d toWorld = graph.matrixToWorld();
	Eigen::Matrix3Xd points(3, graph.numberOfNodes());
	Eigen::Index k = 0;
	graph.forEachNode([&](const Graph::NodeInfo& node) { points.col(k++) = transformPoint(toWorld, node.position); });
	return points;
}

Eigen::Matrix3Xd splinePoints(const Spline& spline)
{
	Eigen::Matrix3Xd points(3, spline.numberOfPoints());
	for (int i = 0; i < spline.numberOfPoints(); ++i)
		points.col(i) = spline.points()[std::size_t(i)];
	return points;
}

// Whether the deformation can be applied to an object of `count` points: one finite displacement
// per point, if any, and a finite linear part. Logs why not.
bool applicable(const AnatomicalStructurePointwiseDeformation& deformation, int count)
{
	if (deformation.displacements)
	{
		const auto& d = *deformation.displacements;
		if (d.size() != std::size_t(count))
		{
			Log::error(kAnatomicalStructurePointwiseDeformationCategory, fmt::format("Cannot apply a deformation with {} displacements to an object with {} points", d.size(), count));
			return false;
		}
		if (!allPointsFinite(d))
		{
			Log::error(kAnatomicalStructurePointwiseDeformationCategory, "Cannot apply a deformation with non-finite displacements");
			return false;
		}
	}
	if (!deformation.linearPart.toMatrix().allFinite())
	{
		Log::error(kAnatomicalStructurePointwiseDeformationCategory, "Cannot apply a deformation with a non-finite transform");
		return false;
	}
	return true;
}

Eigen::Vector3d displaced(const AnatomicalStructurePointwiseDeformation& deformation, const Eigen::Vector3d& p, std::size_t i)
{
	return deformation.displacements ? Eigen::Vector3d(p + (*deformation.displacements)[i]) : p;
}

// The moved frame N and the matrix Q = N^-1 * G that takes displaced world points into N's
// coordinates; empty (logged) when N has no finite inverse.
struct Placement
{
	Eigen::Matrix4d frame;
	Eigen::Matrix4d worldToLocal;
};

// Source point (in the source's coordinates) to target point (in the moved frame's), in one affine
// step: Q * (F * p + d) = (Q * F) * p + Q_3x3 * d, Q and F being affine. Written out by hand: this
// runs once per point of every mesh and cloud.
//
// Without displacements Q * F is, in exact arithmetic, the transform's scale times the identity
// (the moved frame takes the rotation and translation): points are then only scaled, not passed
// through the rounding of the product, so a rigid move leaves them exactly where they are.
struct LocalMapping
{
	LocalMapping(const Placement& placed, const Eigen::Matrix4d& sourceFrame, const ScaledIso3& g)
		: pointLinear((placed.worldToLocal * sourceFrame).topLeftCorner<3, 3>())
		, pointOffset((placed.worldToLocal * sourceFrame).topRightCorner<3, 1>())
		, displacementLinear(placed.worldToLocal.topLeftCorner<3, 3>())
		, uniformScale(g.center ? g.scale : 1.0)
	{
	}

	Eigen::Vector3d operator()(const Eigen::Vector3d& p, const Eigen::Vector3d& d) const { return affine(displacementLinear, d, affine(pointLinear, p, pointOffset)); }
	// The same when the object's own matrix only translates (the common case): one product.
	Eigen::Vector3d sameLinearPart(const Eigen::Vector3d& p, const Eigen::Vector3d& d) const { return affine(pointLinear, Eigen::Vector3d(p + d), pointOffset); }

	Eigen::Matrix3d pointLinear;
	Eigen::Vector3d pointOffset;
	Eigen::Matrix3d displacementLinear;
	bool sameLinear = pointLinear == displacementLinear;
	double uniformScale;
};

// Writes the mapped points through `set` (the source may be the target: each point is read
// before it is written); with `inPlace`, points that stay where they are are not written.
template <class Set>
void mapPoints(const LocalMapping& mapping, const std::vector<Eigen::Vector3d>& points, const AnatomicalStructurePointwiseDeformation& deformation, bool inPlace, Set set)
{
	const int n = int(points.size());
	if (!deformation.displacements)
	{
		const double s = mapping.uniformScale;
		if (s != 1.0)
			for (int i = 0; i < n; ++i)
				set(i, Eigen::Vector3d(s * points[std::size_t(i)]));
		else if (!inPlace)
			for (int i = 0; i < n; ++i)
				set(i, points[std::size_t(i)]);
	}
	else
	{
		const std::vector<Eigen::Vector3d>& d = *deformation.displacements;
		if (mapping.sameLinear)
			for (int i = 0; i < n; ++i)
				set(i, mapping.sameLinearPart(points[std::size_t(i)], d[std::size_t(i)]));
		else
			for (int i = 0; i < n; ++i)
				set(i, mapping(points[std::size_t(i)], d[std::size_t(i)]));
	}
}

std::optional<Placement> placement(const ScaledIso3& g, const Eigen::Matrix4d& sourceFrame)
{
	const Eigen::Matrix4d frame = applyDeformation(g, sourceFrame);
	const Eigen::FullPivLU<Eigen::Matrix4d> lu(frame);
	if (!frame.allFinite() || !lu.isInvertible())
	{
		Log::error(kAnatomicalStructurePointwiseDeformationCategory, "Cannot apply a deformation that leaves the object without an invertible frame");
		return std::nullopt;
	}
	const Eigen::Matrix4d worldToLocal = lu.inverse() * g.toMatrix();
	if (!worldToLocal.allFinite())
	{
		Log::error(kAnatomicalStructurePointwiseDeformationCategory, "Cannot apply a deformation with a non-finite transform");
		return std::nullopt;
	}
	return Placement{frame, worldToLocal};
}

}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const Eigen::Vector3d& center)
	: linearPart(center)
{
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const ScaledIso3& linearPart, std::optional<std::vector<Eigen::Vector3d>> displacements)
	: linearPart(linearPart)
	, displacements(std::move(displacements))
{
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const Eigen::Matrix3Xd& target, const Eigen::Matrix3Xd& source, bool rigid, double)
	: linearPart(identityWithoutCenter())
{
	if (target.cols() != source.cols() || source.cols() == 0)
		return;
	if (!target.allFinite() || !source.allFinite())
	{
		Log::error(kAnatomicalStructurePointwiseDeformationCategory, "Cannot fit a deformation to non-finite points");
		return;
	}

	linearPart = AnatomyPluginUtils::fitScaledIso3(source, target, !rigid, true);
	const Eigen::Matrix4d inverse = linearPart.inverse().toMatrix();
	const Eigen::Matrix3d inverseLinear = inverse.topLeftCorner<3, 3>();
	const Eigen::Vector3d inverseTranslation = inverse.topRightCorner<3, 1>();
	const auto residual = [&](Eigen::Index i) -> Eigen::Vector3d { return affine(inverseLinear, target.col(i), inverseTranslation) - source.col(i); };
	// Most fits leave nothing worth keeping (a structure moved rigidly): the largest residual is
	// looked for first, and the list of them is only made when it is kept.
	double largest = 0.0;
	for (Eigen::Index i = 0; i < source.cols(); ++i)
		largest = std::max(largest, residual(i).norm());
	if (largest <= residualThreshold)
		return;
	std::vector<Eigen::Vector3d> residuals(std::size_t(source.cols()));
	for (Eigen::Index i = 0; i < source.cols(); ++i)
		residuals[std::size_t(i)] = residual(i);
	displacements = std::move(residuals);
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const Mesh& target, const Mesh& source, bool rigid)
	: linearPart(identityWithoutCenter())
{
	if (target.numberOfVertices() == 0 || target.numberOfVertices() != source.numberOfVertices())
		return;
	if (const std::optional<ScaledIso3> fitted = fitByFrames(target.vertices(), target.matrixToWorld(), source.vertices(), source.matrixToWorld(), rigid))
	{
		linearPart = *fitted;
		return;
	}
	*this = AnatomicalStructurePointwiseDeformation(worldPoints(target.vertices(), target.matrixToWorld()), worldPoints(source.vertices(), source.matrixToWorld()), rigid, residualThreshold);
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const PointCloud& target, const PointCloud& source, bool rigid)
	: linearPart(identityWithoutCenter())
{
	if (target.empty() || target.size() != source.size())
		return;
	if (const std::optional<ScaledIso3> fitted = fitByFrames(target.points(), target.matrixToWorld(), source.points(), source.matrixToWorld(), rigid))
	{
		linearPart = *fitted;
		return;
	}
	*this = AnatomicalStructurePointwiseDeformation(worldPoints(target.points(), target.matrixToWorld()), worldPoints(source.points(), source.matrixToWorld()), rigid, residualThreshold);
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const Graph& target, const Graph& source, bool rigid)
	: linearPart(identityWithoutCenter())
{
	if (target.numberOfNodes() == 0 || target.numberOfNodes() != source.numberOfNodes())
		return;
	*this = AnatomicalStructurePointwiseDeformation(graphWorldPoints(target), graphWorldPoints(source), rigid, residualThreshold);
}

AnatomicalStructurePointwiseDeformation::AnatomicalStructurePointwiseDeformation(const Spline& target, const Spline& source, bool rigid)
	: linearPart(identityWithoutCenter())
{
	if (target.empty() || target.numberOfPoints() != source.numberOfPoints())
		return;
	*this = AnatomicalStructurePointwiseDeformation(splinePoints(target), splinePoints(source), rigid, residualThreshold);
}

Eigen::Matrix4d applyDeformation(const ScaledIso3& transform, const Eigen::Matrix4d& frame)
{
	Eigen::Matrix4d moved = frame;
	const Eigen::Vector3d origin = frame.block<3, 1>(0, 3);
	if (transform.center)
	{
		const Eigen::Vector3d& c = *transform.center;
		moved.block<3, 3>(0, 0) = transform.rotation * frame.block<3, 3>(0, 0);
		moved.block<3, 1>(0, 3) = transform.scale * (transform.rotation * (origin - c)) + c + transform.translation;
	}
	else
		moved.block<3, 1>(0, 3) = origin + transform.translation;
	return moved;
}

bool applyDeformation(const Mesh& source, const ScaledIso3& outer, const AnatomicalStructurePointwiseDeformation& deformation, Mesh& target)
{
	const int n = source.numberOfVertices();
	if (n != target.numberOfVertices() || !applicable(deformation, n))
		return false;
	const ScaledIso3 g = outer * deformation.linearPart;
	const Eigen::Matrix4d sourceFrame = source.matrixToWorld();
	const std::optional<Placement> placed = placement(g, sourceFrame);
	if (!placed)
		return false;

	target.beginUpdate();
	mapPoints(LocalMapping(*placed, sourceFrame, g), source.vertices(), deformation, &source == &target, [&target](int i, const Eigen::Vector3d& p) { target.setVertex(i, p); });
	target.endUpdate();

	target.beginUpdate();
	target.setMatrixToWorld(placed->frame);
	target.computeFaceNormals();
	target.computeVertexNormals(Mesh::VertexNormalWeighting::AngleAndArea);
	target.endUpdate();
	return true;
}

bool applyDeformation(const Mesh& source, const AnatomicalStructurePointwiseDeformation& deformation, Mesh& target)
{
	return applyDeformation(source, identityWithoutCenter(), deformation, target);
}

bool applyDeformation(const PointCloud& source, const AnatomicalStructurePointwiseDeformation& deformation, PointCloud& target)
{
	const int n = source.size();
	if (n != target.size() || !applicable(deformation, n))
		return false;
	const Eigen::Matrix4d sourceFrame = source.matrixToWorld();
	const std::optional<Placement> placed = placement(deformation.linearPart, sourceFrame);
	if (!placed)
		return false;

	target.beginUpdate();
	mapPoints(LocalMapping(*placed, sourceFrame, deformation.linearPart), source.points(), deformation, &source == &target, [&target](int i, const Eigen::Vector3d& p) { target.setPoint(i, p); });
	target.endUpdate();
	target.setMatrixToWorld(placed->frame);
	return true;
}

bool applyDeformation(const Graph& source, const AnatomicalStructurePointwiseDeformation& deformation, Graph& target)
{
	const int n = source.numberOfNodes();
	if (n != target.numberOfNodes() || !applicable(deformation, n))
		return false;
	const Eigen::Matrix4d sourceFrame = source.matrixToWorld();
	const std::optional<Placement> placed = placement(deformation.linearPart, sourceFrame);
	if (!placed)
		return false;

	// Collected first, so that the source may be the target itself.
	const Eigen::Matrix3Xd world = graphWorldPoints(source);
	std::size_t k = 0;
	target.editEachNode([&](Graph::NodeInfo& node) {
		node.position = transformPoint(placed->worldToLocal, displaced(deformation, world.col(Eigen::Index(k)), k));
		++k;
	});
	target.setMatrixToWorld(placed->frame);
	return true;
}

bool applyDeformation(const Spline& source, const AnatomicalStructurePointwiseDeformation& deformation, Spline& target)
{
	const int n = source.numberOfPoints();
	if (n != target.numberOfPoints() || !applicable(deformation, n))
		return false;
	Spline::Points points = source.getPoints();
	for (std::size_t i = 0; i < points.size(); ++i)
		points[i] = deformation.linearPart * displaced(deformation, points[i], i);
	target.setPoints(std::move(points));
	return true;
}

AnatomicalStructurePointwiseDeformation operator*(const ScaledIso3& g, const AnatomicalStructurePointwiseDeformation& d)
{
	return AnatomicalStructurePointwiseDeformation(g * d.linearPart, d.displacements);
}

}
