#include "model/OpenTurns.h"

#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"

#include <Eigen/LU>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// From points with unit normals and weights (surface samples in any coordinates; the axis is in
// those coordinates): the turns that curve the least-squares match along the normals below
// `openShare` of its steepest direction, once the best shift has made up what it can. Points
// without weight or normal count for nothing.
OpenRotation openTurnOfSamples(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& normals, const std::vector<double>& weights, double openShare)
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
		if (eigen.eigenvalues()[k] < openShare * largest)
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

// The content's second moments about its centre, with the voxels on its border: a label turned
// about an axis it is round about keeps its moments across that axis equal, up to what voxelising
// alone makes of them, which each border voxel, that might as well have fallen on the other side,
// adds to.
struct Moments
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	std::vector<Eigen::Vector3d> border;
	// The moments' own axes (columns) and the moments about them.
	Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
	Eigen::Vector3d values = Eigen::Vector3d::Zero();

	void setMoments(const Eigen::Matrix3d& moments)
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(moments);
		axes = eigen.eigenvectors();
		values = eigen.eigenvalues();
	}

	// Which of the moments' own axes lies closest to `axis`.
	int closestAxis(const Eigen::Vector3d& axis) const
	{
		int along = 0;
		for (int k = 1; k < 3; ++k)
			if (std::abs(axes.col(k).dot(axis)) > std::abs(axes.col(along).dot(axis)))
				along = k;
		return along;
	}
};

// The axis of the content's moments closest to `axis`.
Eigen::Vector3d momentAxisClosestTo(const Moments& m, const Eigen::Vector3d& axis)
{
	const Eigen::Vector3d found = m.axes.col(m.closestAxis(axis)).normalized();
	return found.dot(axis) < 0.0 ? Eigen::Vector3d(-found) : found;
}

// How many times what voxelising can make of it the content's moments across `axis` differ:
// the difference of the two moments across the axis (those of the moments' own axes closest to
// it), against the spread that every border voxel falling either way would give it.
double lopsidednessAcross(const Moments& m, const Eigen::Vector3d& axis)
{
	const int along = m.closestAxis(axis);
	const int i = (along + 1) % 3, j = (along + 2) % 3;
	const Eigen::Vector3d ei = m.axes.col(i), ej = m.axes.col(j);
	const double difference = 0.5 * std::abs(m.values[i] - m.values[j]);
	// A border voxel is in or out by where the surface crosses it: a share of a voxel's content
	// that varies by 1/12 (in variance) over the crossings, half of it on each side's voxel.
	double variance = 0.0;
	for (const Eigen::Vector3d& p : m.border)
	{
		const Eigen::Vector3d d = p - m.centre;
		const double a = d.dot(ei), b = d.dot(ej);
		variance += (0.25 * (a * a - b * b) * (a * a - b * b) + a * a * b * b) / 24.0;
	}
	if (!(variance > 0.0))
		return difference > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
	return difference / std::sqrt(variance);
}

// Content of two values drawn from a ball (a voxel in where its centre lies inside) holds no voxel
// in farther from its centre than a voxel out: one radius parts them, but for what the centre of
// mass is off the ball's (a few hundredths of a voxel). A knob or a dent that reaches a voxel's
// centre a quarter of a voxel off the ball puts a voxel in beyond, or out within, every radius
// that parts the rest, and the label shows the turn it fixes, however little of the smoothed
// surface it carries off itself. Whether the farthest voxel in (`farthestIn` from the content's
// centre) lies more than a quarter of a voxel beyond the nearest voxel out.
bool offEveryRadius(double farthestIn, double nearestOut, double voxel)
{
	return farthestIn - nearestOut > 0.25 * voxel;
}

// How far a ball may leave a voxel in beyond a voxel out (a share of a voxel) and still count as
// parting them: what the search for its centre stops short of.
constexpr double kBallSlack = 0.05;

// Whether a ball parts the voxels in from those out, `in` and `out` those on either side of the
// content's border: whether, about some centre near `start`, the farthest voxel in lies no more
// than kBallSlack of a voxel beyond the nearest voxel out. Content of two values drawn from a ball
// is so parted by the ball it was drawn from. Its centre of mass lies a few hundredths of a voxel
// off that ball's, which offEveryRadius allows for; the centre is searched here, by steps along the
// axes from half a voxel down to a thousandth of one, so that a knob or a dent that puts a voxel in
// a fifth of a voxel beyond the ball, or out as far within, shows.
bool ballPartsThem(const std::vector<Eigen::Vector3d>& in, const std::vector<Eigen::Vector3d>& out, const Eigen::Vector3d& start, double voxel)
{
	if (in.empty() || out.empty())
		return true;
	const auto gap = [&](const Eigen::Vector3d& c) {
		double farthest = 0.0, nearest = std::numeric_limits<double>::infinity();
		for (const Eigen::Vector3d& p : in)
			farthest = std::max(farthest, (p - c).squaredNorm());
		for (const Eigen::Vector3d& q : out)
			nearest = std::min(nearest, (q - c).squaredNorm());
		return std::sqrt(farthest) - std::sqrt(nearest);
	};
	const double slack = kBallSlack * voxel;
	Eigen::Vector3d centre = start;
	double best = gap(centre);
	for (double step = 0.5 * voxel; step > 1e-3 * voxel && best > slack;)
	{
		bool moved = false;
		for (int a = 0; a < 3; ++a)
			for (const double sign : {-1.0, 1.0})
			{
				Eigen::Vector3d trial = centre;
				trial[a] += sign * step;
				const double g = gap(trial);
				if (g < best)
				{
					best = g;
					centre = trial;
					moved = true;
				}
			}
		if (!moved)
			step *= 0.5;
	}
	return best <= slack;
}

// The value of the voxels in, where every voxel is in or out (a label of one value over its
// background: the content holds two values only).
std::optional<double> labelValue(const std::vector<double>& raw)
{
	if (raw.empty())
		return std::nullopt;
	const auto range = std::minmax_element(raw.begin(), raw.end());
	const double lowest = *range.first, highest = *range.second;
	if (!std::all_of(raw.begin(), raw.end(), [&](double v) { return v == lowest || v == highest; }))
		return std::nullopt;
	return highest;
}

// Content of two values drawn from a surface of revolution holds, in each slab across its axis, no
// voxel in farther from the axis than a voxel out, but for what the profile rises or falls across
// the slab: a radius about the axis parts them there, as one radius parts a ball's. A knob or a
// dent that reaches a voxel's centre a quarter of a voxel off the profile puts a voxel in beyond,
// or out within, the radius that parts the rest of its slab. The slab's neighbours (half a voxel
// thick each) tell how far the profile moves across it: the feature must stand off by a quarter of
// a voxel more than their farthest voxel in, or their nearest voxel out, moves from the slab's
// (a knob moves the first, a dent the second, and a sloping profile both). A slab holding voxels
// out near the axis (a tube, or an end the slab cuts through) is not judged. Whether such a slab shows a feature off the profile about
// `axis` through `centre`; `at` gives a voxel's place.
template<typename At>
bool knobOffItsProfile(const std::vector<double>& raw, const Eigen::Vector3i& size, const At& at, const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double voxel)
{
	const std::optional<double> inside = labelValue(raw);
	if (!inside)
		return false;
	const double width = 0.5 * voxel;
	struct Slab
	{
		double farthestIn = -1.0, nearestOut = std::numeric_limits<double>::infinity();
	};
	const Eigen::Vector3d a = axis.normalized();
	std::vector<Slab> slabs;
	std::vector<std::pair<std::int64_t, Eigen::Vector2d>> placed;
	placed.reserve(raw.size());
	std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const Eigen::Vector3d d = at(x, y, z) - centre;
				const double h = d.dot(a);
				const std::int64_t b = std::int64_t(std::floor(h / width));
				const double in = raw[static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x)] == *inside ? 1.0 : 0.0;
				placed.emplace_back(b, Eigen::Vector2d((d - h * a).norm(), in));
				lo = std::min(lo, b);
				hi = std::max(hi, b);
			}
	if (placed.empty())
		return false;
	slabs.resize(static_cast<std::size_t>(hi - lo + 1));
	for (const auto& [b, rIn] : placed)
	{
		Slab& s = slabs[static_cast<std::size_t>(b - lo)];
		if (rIn[1] > 0.0)
			s.farthestIn = std::max(s.farthestIn, rIn[0]);
		else
			s.nearestOut = std::min(s.nearestOut, rIn[0]);
	}
	// A slab judged: voxels in, and those out all lie beyond half its farthest voxel in.
	const auto solid = [&](const Slab& s) { return s.farthestIn >= voxel && std::isfinite(s.nearestOut) && s.nearestOut > 0.5 * s.farthestIn; };
	for (std::size_t i = 1; i + 1 < slabs.size(); ++i)
	{
		const Slab& s = slabs[i];
		if (!solid(s) || !solid(slabs[i - 1]) || !solid(slabs[i + 1]))
			continue;
		double movesIn = 0.0, movesOut = 0.0;
		for (const Slab* n : {&slabs[i - 1], &slabs[i + 1]})
		{
			movesIn = std::max(movesIn, std::abs(n->farthestIn - s.farthestIn));
			movesOut = std::max(movesOut, std::abs(n->nearestOut - s.nearestOut));
		}
		const double moves = std::min(movesIn, movesOut);
		if (s.farthestIn - s.nearestOut > 0.25 * voxel + moves)
			return true;
	}
	return false;
}


std::vector<Eigen::Vector3d> worldPoints(const Mesh& mesh)
{
	std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(mesh.numberOfVertices()));
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		points[static_cast<std::size_t>(i)] = toWorld.topLeftCorner<3, 3>() * mesh.vertex(i) + toWorld.topRightCorner<3, 1>();
	return points;
}

std::vector<Eigen::Vector3i> facesOf(const Mesh& mesh)
{
	std::vector<Eigen::Vector3i> faces;
	faces.reserve(static_cast<std::size_t>(mesh.numberOfFaces()));
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
		faces.push_back(mesh.faceVertices(f));
	return faces;
}

// How far (sine of the angle) the axis the surface samples give may lie from the one its vertices
// give, for both to be the one axis.
constexpr double kNearTheSampledAxis = 0.05;

// As openTurnOfSurface, with whether the axis is the one the vertices show exactly.
OpenRotation openTurnOfSurface(const Mesh& mesh, bool& exact)
{
	exact = false;
	const std::vector<Eigen::Vector3d> points = worldPoints(mesh);
	const std::vector<Eigen::Vector3i> faces = facesOf(mesh);
	// The same judgement as the surface alignment's, which leaves exactly these turns alone.
	const TurnsOntoItself turns = turnsOntoItself(points, faces);
	OpenRotation open;
	if (turns.axes.size() >= 3)
		open.kind = OpenRotation::Kind::Whole;
	else if (turns.axes.size() == 1)
	{
		open.kind = OpenRotation::Kind::AboutAxis;
		open.axis = turns.axes.front().normalized();
		open.flips = turns.flips;
	}
	const std::optional<RoundFeatureOnSphere> found = open.kind == OpenRotation::Kind::Whole ? std::nullopt : roundFeatureOnSphere(points);
	if (!found)
		return open;
	if (open.kind == OpenRotation::Kind::AboutAxis)
	{
		// The samples place a small feature's axis to a part of a degree: where the vertices show it
		// exactly, it is that one.
		if (found->axis.cross(open.axis).norm() < kNearTheSampledAxis)
		{
			open.axis = found->axis;
			exact = true;
		}
	}
	else
	{
		// A round body with a small round feature on its axis, which the samples take for fixed:
		// its vertices show the axis by themselves.
		open.kind = OpenRotation::Kind::AboutAxis;
		open.axis = found->axis;
		open.flips = found->flips;
		exact = true;
	}
	return open;
}

}

OpenRotation openTurnOfSurface(const Mesh& mesh)
{
	bool exact = false;
	return openTurnOfSurface(mesh, exact);
}

OpenRotation openTurnOfSurfaces(const Mesh& fixed, const Mesh& moving, const Eigen::Matrix3d& toFixed)
{
	bool fixedExact = false, movingExact = false;
	const OpenRotation fixedOpen = openTurnOfSurface(fixed, fixedExact);
	const OpenRotation movingOpen = turned(openTurnOfSurface(moving, movingExact), toFixed);
	OpenRotation open = openInEither(fixedOpen, movingOpen);
	if (open.kind != OpenRotation::Kind::Whole || fixedOpen.kind != OpenRotation::Kind::AboutAxis || movingOpen.kind != OpenRotation::Kind::AboutAxis)
		return open;
	// Axes the vertices show exactly differ by what the registration's turn is off, not by what
	// the estimates leave: the content is open about the fixed surface's, where the result lands.
	if (fixedExact && movingExact)
	{
		open = fixedOpen;
		open.flips = fixedOpen.flips && movingOpen.flips;
		return open;
	}
	// Each estimate lies off the true axis by a part of the angle between them: the axis halfway
	// between them, where both surfaces turn onto themselves about it, is the one they share.
	const Eigen::Vector3d along = fixedOpen.axis.dot(movingOpen.axis) < 0.0 ? Eigen::Vector3d(-movingOpen.axis) : movingOpen.axis;
	const Eigen::Vector3d shared = (fixedOpen.axis + along).normalized();
	const bool fixedTurns = turnsOntoItselfAbout(worldPoints(fixed), facesOf(fixed), shared);
	const bool movingTurns = fixedTurns && turnsOntoItselfAbout(worldPoints(moving), facesOf(moving), toFixed.transpose() * shared);
	if (!fixedTurns || !movingTurns)
		return open;
	open = fixedOpen;
	open.axis = shared;
	open.flips = fixedOpen.flips || movingOpen.flips;
	return open;
}

// The smoothing of an image before its gradients are taken, in voxels: with less, the steps of a
// label's voxels turn its gradients off its surface by several degrees.
constexpr double kSmoothing = 2.0;
// Voxels blur what is open more than triangles do: label balls of 7 to 12 voxels' radius, so
// smoothed, curve at up to 2.4e-3 of the steepest direction about their centre, while the least
// determined turn of an ellipsoid of axes 1, 0.8 and 0.62 curves at 1e-2 and more.
constexpr double kOpenTurnShareOfVoxels = 5e-3;
// How many times the spread that voxelising alone gives them the moments across an open axis may
// differ. Over seeded label balls and ellipsoids of revolution of 8 to 24 voxels, turned inside
// their lattice, the difference came to at most 3.2 times that spread; the near-round ellipsoid of
// axes 10, 9.6 and 6 to 4.5 times at 8 voxels and far more above.
constexpr double kRoundWithinVoxelising = 4.0;
// The most voxels of content judged as a row of voxel centres.
constexpr std::size_t kRowVoxels = 64;

// The points within about a voxel of the surface: there the sharp values change across a voxel by
// at least this share of their whole step. Farther out they hardly change, and the distance their
// difference gives is noise, which puts a few parts in a thousand of a round label's surface "off
// itself" once turned: enough to hide a small feature.
constexpr double kNearTheSurface = 0.25;
// The share of the surface near it that a turn may carry off itself and still be one the content
// matches itself after. Round labels of 20 to 110 voxels turned about their axis left none of it
// off; a knob or a dent a voxel or two high on a ball of 40 voxels, a few thousandths.
constexpr double kFixedByShare = 1e-3;

// Content of voxels whose centres lie on one line (two voxels, or a row of them) is round about
// that line and about nothing else, whatever its smoothed surface suggests: smoothed, a pair looks
// round every way, and a long row's steps lopsided. A turn across the line carries its ends off by more than half a voxel once it
// passes a right angle, and the registration measures it.
OpenRotation openTurnOfARow(const std::vector<Eigen::Vector3d>& centres, const Moments& moments, double voxel)
{
	OpenRotation open;
	open.kind = OpenRotation::Kind::AboutAxis;
	open.axis = moments.axes.col(2).normalized();
	// Its half turn across the line carries every centre to within half a voxel of one where the
	// row is alike end to end.
	const Eigen::Matrix3d across = Eigen::AngleAxisd(M_PI, open.axis.unitOrthogonal()).toRotationMatrix();
	open.flips = std::all_of(centres.begin(), centres.end(), [&](const Eigen::Vector3d& p) {
		const Eigen::Vector3d turned = moments.centre + across * (p - moments.centre);
		return std::any_of(centres.begin(), centres.end(), [&](const Eigen::Vector3d& o) { return (o - turned).norm() <= 0.5 * voxel; });
	});
	return open;
}

// The most voxels of content judged as their centres.
constexpr std::size_t kFewVoxels = 27;

OpenRotation openTurnOfImage(const SharedImage& image)
{
	const MemImage* mem = image.hasMem() ? image.mem() : nullptr;
	const ImageDescriptor& descriptor = image.descriptor();
	const Eigen::Vector3i full = descriptor.dimensions();
	if (!mem || (full.array() < 3).any() || descriptor.channels < 1)
		return {};
	// The content is judged within its box: where every voxel of the image's faces holds one value,
	// the box of the voxels that hold another, a margin wider than the smoothing reaches (beyond it
	// the image holds that value alone, as the box's faces do). A structure's label on the lattice
	// of a whole scan is so judged at its own voxels, not at the steps the scan's size would take.
	Eigen::Vector3i low = Eigen::Vector3i::Zero(), span = full;
	{
		const auto valueOf = [&](int x, int y, int z) {
			const double v = mem->element(descriptor.index(x, y, z, 0));
			return std::isfinite(v) ? v : 0.0;
		};
		const double background = valueOf(0, 0, 0);
		bool uniformFaces = true;
		Eigen::Vector3i first = full, last = Eigen::Vector3i::Constant(-1);
		for (int z = 0; z < full[2] && uniformFaces; ++z)
			for (int y = 0; y < full[1] && uniformFaces; ++y)
				for (int x = 0; x < full[0]; ++x)
				{
					const bool face = x == 0 || y == 0 || z == 0 || x + 1 == full[0] || y + 1 == full[1] || z + 1 == full[2];
					if (valueOf(x, y, z) == background)
						continue;
					if (face)
					{
						uniformFaces = false;
						break;
					}
					first = first.cwiseMin(Eigen::Vector3i(x, y, z));
					last = last.cwiseMax(Eigen::Vector3i(x, y, z));
				}
		constexpr int margin = 8;
		if (uniformFaces && (last.array() >= 0).all())
		{
			low = (first - Eigen::Vector3i::Constant(margin)).cwiseMax(Eigen::Vector3i::Zero());
			span = (last + Eigen::Vector3i::Constant(margin + 1)).cwiseMin(full) - low;
		}
	}
	// Large content is judged on every step-th voxel along each axis, about 2^18 voxels in all.
	const double spanCount = double(span[0]) * span[1] * span[2];
	const int step = std::max(1, int(std::ceil(std::cbrt(spanCount / double(1 << 18)) - 1e-9)));
	const Eigen::Vector3i size = (span - Eigen::Vector3i::Ones()) / step + Eigen::Vector3i::Ones();
	if ((size.array() < 3).any())
		return {};
	const std::int64_t count = std::int64_t(size[0]) * size[1] * size[2];
	std::vector<double> values(static_cast<std::size_t>(count));
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const double v = mem->element(descriptor.index(low[0] + step * x, low[1] + step * y, low[2] + step * z, 0));
				values[static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x)] = std::isfinite(v) ? v : 0.0;
			}
	// A Gaussian along each axis in turn, so that the gradients of a label's steps follow its
	// surface rather than the voxel grid.
	const std::int64_t strides[] = {1, size[0], std::int64_t(size[0]) * size[1]};
	const auto smoothedBy = [&](std::vector<double> field, double sigma) {
		constexpr int reach = 6;
		double kernel[2 * reach + 1];
		double kernelSum = 0.0;
		for (int k = -reach; k <= reach; ++k)
			kernelSum += kernel[k + reach] = std::exp(-0.5 * k * k / (sigma * sigma));
		for (double& k : kernel)
			k /= kernelSum;
		std::vector<double> smoothed(field.size());
		for (int axis = 0; axis < 3; ++axis)
		{
			for (int z = 0; z < size[2]; ++z)
				for (int y = 0; y < size[1]; ++y)
					for (int x = 0; x < size[0]; ++x)
					{
						const int at[] = {x, y, z};
						const std::int64_t i = (std::int64_t(z) * size[1] + y) * size[0] + x;
						double sum = 0.0;
						for (int k = -reach; k <= reach; ++k)
						{
							const int j = std::clamp(at[axis] + k, 0, size[axis] - 1);
							sum += kernel[k + reach] * field[static_cast<std::size_t>(i + (j - at[axis]) * strides[axis])];
						}
						smoothed[static_cast<std::size_t>(i)] = sum;
					}
			field.swap(smoothed);
		}
		return field;
	};
	// The turns found open are tried on content smoothed only enough to interpolate it, so that a
	// small feature the judgement's smoothing blurs away still shows.
	const std::vector<double> sharp = smoothedBy(values, 0.7);
	const std::vector<double> raw = values;
	values = smoothedBy(std::move(values), kSmoothing);
	const Eigen::Matrix4d toWorld = image.matrixToWorld();
	const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>() * descriptor.spacing.asDiagonal();
	if (!linear.allFinite() || !(std::abs(linear.determinant()) > 0.0))
		return {};
	const Eigen::Matrix3d gradientToWorld = (double(step) * linear).inverse().transpose();
	// Voxel (i, j, k) of the box lies at matrixToWorld * ((low + step * index - full / 2 + 1/2) * spacing).
	const Eigen::Vector3d half = 0.5 * full.cast<double>() - Eigen::Vector3d::Constant(0.5) - low.cast<double>();
	std::vector<Eigen::Vector3d> points, normals;
	std::vector<double> weights;
	for (int z = 1; z + 1 < size[2]; ++z)
		for (int y = 1; y + 1 < size[1]; ++y)
			for (int x = 1; x + 1 < size[0]; ++x)
			{
				const std::size_t i = static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x);
				const Eigen::Vector3d g(0.5 * (values[i + 1] - values[i - 1]), 0.5 * (values[i + std::size_t(strides[1])] - values[i - std::size_t(strides[1])]),
					0.5 * (values[i + std::size_t(strides[2])] - values[i - std::size_t(strides[2])]));
				const Eigen::Vector3d world = gradientToWorld * g;
				const double length = world.norm();
				if (!(length > 0.0))
					continue;
				points.push_back(linear * (double(step) * Eigen::Vector3d(x, y, z) - half) + toWorld.topRightCorner<3, 1>());
				normals.push_back(world / length);
				weights.push_back(length);
			}
	// Gradients far below the steepest are the smoothing's tails: they only blur the judgement.
	const double steepest = weights.empty() ? 0.0 : *std::max_element(weights.begin(), weights.end());
	for (double& w : weights)
		if (w < 1e-3 * steepest)
			w = 0.0;
	OpenRotation open = openTurnOfSamples(points, normals, weights, kOpenTurnShareOfVoxels);
	// The content's moments: the voxels above the middle of its values, and those on their border.
	Moments moments;
	// The centres of those voxels, while they are few.
	std::vector<Eigen::Vector3d> row;
	{
		const auto [lowest, highest] = std::minmax_element(raw.begin(), raw.end());
		const double middle = 0.5 * (*lowest + *highest);
		if (!(*highest > *lowest))
			return OpenRotation{};
		const auto inside = [&](int x, int y, int z) { return raw[static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x)] > middle; };
		double count = 0.0;
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
		for (int z = 0; z < size[2]; ++z)
			for (int y = 0; y < size[1]; ++y)
				for (int x = 0; x < size[0]; ++x)
				{
					const bool in = inside(x, y, z);
					const Eigen::Vector3d p = linear * (double(step) * Eigen::Vector3d(x, y, z) - half);
					if (in)
					{
						count += 1.0;
						sum += p;
						squares += p * p.transpose();
						if (row.size() <= kRowVoxels)
							row.push_back(p);
					}
					if ((x > 0 && inside(x - 1, y, z) != in) || (x + 1 < size[0] && inside(x + 1, y, z) != in) || (y > 0 && inside(x, y - 1, z) != in)
						|| (y + 1 < size[1] && inside(x, y + 1, z) != in) || (z > 0 && inside(x, y, z - 1) != in) || (z + 1 < size[2] && inside(x, y, z + 1) != in))
						moments.border.push_back(p);
				}
		if (!(count > 0.0))
			return OpenRotation{};
		moments.centre = sum / count;
		moments.setMoments(squares - count * moments.centre * moments.centre.transpose());
	}
	// Centres on a line: the two lesser moments are nothing beside the greatest.
	// One voxel is a point, whose every turn is open.
	if (step == 1 && row.size() == 1)
	{
		OpenRotation whole;
		whole.kind = OpenRotation::Kind::Whole;
		return whole;
	}
	if (step == 1 && row.size() >= 2 && row.size() <= kRowVoxels && moments.values[1] <= 1e-9 * moments.values[2])
		return openTurnOfARow(row, moments, linear.colwise().norm().maxCoeff());
	// Content of a few voxels off one line is seen as their centres: smoothed, a block of two by
	// two by two looks round every way, yet it matches itself only after the turns of its lattice
	// that carry its voxels onto each other (which the registration names as fitting as well), and
	// a turn that carries every centre to within half a voxel of one still leaves those voxels off
	// each other, by which the registration measures it. None is open.
	if (step == 1 && row.size() >= 2 && row.size() <= kFewVoxels)
		return OpenRotation{};
	if (open.kind == OpenRotation::Kind::None)
		return open;
	// Where a judged voxel lies, and its largest side.
	const auto voxelAt = [&](int x, int y, int z) -> Eigen::Vector3d { return linear * (double(step) * Eigen::Vector3d(x, y, z) - half); };
	const double judgedVoxel = double(step) * linear.colwise().norm().maxCoeff();
	if (open.kind == OpenRotation::Kind::AboutAxis)
	{
		if (lopsidednessAcross(moments, open.axis) > kRoundWithinVoxelising)
			return OpenRotation{};
		// The content's own axis: that of its moments' axes closest to the one the gradients found,
		// which the steps of a thin label's voxels tilt by a few thousandths.
		open.axis = momentAxisClosestTo(moments, open.axis);
		if (knobOffItsProfile(raw, size, voxelAt, moments.centre, open.axis, judgedVoxel))
			return OpenRotation{};
	}
	else
	{
		// Round about every axis, or about one of the moments' own axes, or about none.
		std::vector<Eigen::Vector3d> round;
		for (int k = 0; k < 3; ++k)
			if (lopsidednessAcross(moments, moments.axes.col(k)) <= kRoundWithinVoxelising)
				round.push_back(moments.axes.col(k).normalized());
		if (round.empty())
			return OpenRotation{};
		// Two axes round leave the moments equal all round, as near as voxelising tells.
		if (round.size() == 1)
		{
			open.kind = OpenRotation::Kind::AboutAxis;
			open.axis = round.front();
		}
		else
		{
			// A label of one value over its background: every voxel is in or out.
			if (const std::optional<double> inside = labelValue(raw))
			{
				double farthestIn = 0.0, nearestOut = std::numeric_limits<double>::infinity();
				for (int z = 0; z < size[2]; ++z)
					for (int y = 0; y < size[1]; ++y)
						for (int x = 0; x < size[0]; ++x)
						{
							const double r = (voxelAt(x, y, z) - moments.centre).norm();
							if (raw[static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x)] == *inside)
								farthestIn = std::max(farthestIn, r);
							else
								nearestOut = std::min(nearestOut, r);
						}
				if (offEveryRadius(farthestIn, nearestOut, judgedVoxel))
					return OpenRotation{};
				// The voxels on either side of the content's border.
				std::vector<Eigen::Vector3d> borderIn, borderOut;
				const auto isIn = [&](int x, int y, int z) { return raw[static_cast<std::size_t>((std::int64_t(z) * size[1] + y) * size[0] + x)] == *inside; };
				for (int z = 0; z < size[2]; ++z)
					for (int y = 0; y < size[1]; ++y)
						for (int x = 0; x < size[0]; ++x)
						{
							const bool in = isIn(x, y, z);
							if ((x > 0 && isIn(x - 1, y, z) != in) || (x + 1 < size[0] && isIn(x + 1, y, z) != in) || (y > 0 && isIn(x, y - 1, z) != in) ||
								(y + 1 < size[1] && isIn(x, y + 1, z) != in) || (z > 0 && isIn(x, y, z - 1) != in) || (z + 1 < size[2] && isIn(x, y, z + 1) != in))
								(in ? borderIn : borderOut).push_back(voxelAt(x, y, z));
						}
				if (!ballPartsThem(borderIn, borderOut, moments.centre, judgedVoxel))
					return OpenRotation{};
			}
		}
	}

	// A turn that curves the match little may still move a small feature (a knob on a long bone)
	// off itself: each turn found open is tried, by how far it carries the content's surface off
	// itself, measured by the smoothed values where the turned surface lands.
	const Eigen::Matrix3d toGrid = (double(step) * linear).inverse();
	const Eigen::Vector3d origin = toWorld.topRightCorner<3, 1>();
	const auto valueAt = [&](const Eigen::Vector3d& world) {
		const Eigen::Vector3d g = toGrid * (world - origin) + half / double(step);
		Eigen::Vector3i low;
		Eigen::Vector3d t;
		for (int a = 0; a < 3; ++a)
		{
			const double c = std::clamp(g[a], 0.0, double(size[a] - 1));
			low[a] = std::min(int(std::floor(c)), size[a] - 2);
			t[a] = c - low[a];
		}
		double sum = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
			const double w = (dx ? t[0] : 1 - t[0]) * (dy ? t[1] : 1 - t[1]) * (dz ? t[2] : 1 - t[2]);
			sum += w * sharp[static_cast<std::size_t>((std::int64_t(low[2] + dz) * size[1] + low[1] + dy) * size[0] + low[0] + dx)];
		}
		return sum;
	};
	double total = 0.0;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < points.size(); ++i)
	{
		total += weights[i];
		centre += weights[i] * points[i];
	}
	centre /= total;
	// The surface: where the values change at least a tenth as steeply as they do at most. A voxel
	// of slack for the lattice the content was drawn on: each voxel on its border is in or out by
	// where the surface crossed it, and the turned border lands where other voxels decided that, so
	// that what lies within a voxel of the surface (a knob lower than a voxel, the steps of a
	// thin rod's voxels) is not told.
	const double voxel = double(step) * linear.colwise().norm().maxCoeff();
	// What the sharp values tell about each surface point, whatever the turn.
	struct AtPoint
	{
		double across = 0.0, here = 0.0, jump = 0.0;
	};
	std::vector<AtPoint> atPoints(points.size());
	for (std::size_t i = 0; i < points.size(); ++i)
		if (weights[i] >= 0.1 * steepest)
		{
			AtPoint& at = atPoints[i];
			// How steeply the sharp values rise across the surface there.
			at.across = std::abs(valueAt(points[i] + 0.5 * voxel * normals[i]) - valueAt(points[i] - 0.5 * voxel * normals[i])) / voxel;
			at.here = valueAt(points[i]);
			// The whole step of the sharp values there, across three voxels.
			at.jump = std::abs(valueAt(points[i] + 1.5 * voxel * normals[i]) - valueAt(points[i] - 1.5 * voxel * normals[i]));
		}
	// Whether `turn` about the centre carries the content onto itself; `axis` is the one it turns
	// about, and a point may land off by `slack` of its distance from it (and a voxel) for what the
	// axis may be off by, over no more than `share` of the surface, and no more than `nearShare` of
	// the surface within about a voxel of it (kNearTheSurface), where a small feature moved off
	// itself shows without the noise farther out.
	const auto carriedOntoItself = [&](const Eigen::Matrix3d& turn, const Eigen::Vector3d& axis, double slack, double share, double nearShare) {
		double surface = 0.0, off = 0.0, nearSurface = 0.0, nearOff = 0.0;
		for (std::size_t i = 0; i < points.size(); ++i)
		{
			if (!(weights[i] >= 0.1 * steepest))
				continue;
			const AtPoint& at = atPoints[i];
			const Eigen::Vector3d d = points[i] - centre;
			const double across = at.across;
			if (!(across > 0.0))
				continue;
			const double away = std::abs(valueAt(centre + turn * d) - at.here) / across;
			const bool moved = away > slack * (d - d.dot(axis) * axis).norm() + voxel;
			surface += weights[i];
			if (moved)
				off += weights[i];
			const double jump = at.jump;
			if (across * voxel >= kNearTheSurface * jump)
			{
				nearSurface += weights[i];
				if (moved)
					nearOff += weights[i];
			}
		}
		return !(off > share * surface) && !(nearOff > nearShare * nearSurface);
	};
	const auto turnsOntoItself = [&](const Eigen::Vector3d& axis) {
		for (double angle : {0.65, 1.9})
			// More than one part in a hundred of the surface moved off itself, or one in a thousand
			// of that near it: the turn is fixed.
			if (!carriedOntoItself(Eigen::AngleAxisd(angle, axis).toRotationMatrix(), axis, 0.05, 0.01, kFixedByShare))
				return false;
		return true;
	};
	if (open.kind == OpenRotation::Kind::AboutAxis)
	{
		if (!turnsOntoItself(open.axis))
			return OpenRotation{};
		// Content round about its axis matches itself turned end over end when one half turn across
		// the axis carries it onto itself: the others differ from it by turns about the axis. The
		// smoothed values tell how far a point landed off only within a few voxels of the surface, so
		// that the slack is less than for a turn about the axis, which moves points little: a
		// hundredth off in the axis moves a point two hundredths of its distance. Over seeded
		// ellipsoids of revolution of 8 to 20 voxels turned in their lattice, a half turn left at
		// most 0.15 % of the surface off so, and an egg (one end drawn out by half) 1 % and more:
		// more than 0.3 % off fixes the half turn.
		const Eigen::Vector3d a = open.axis.normalized();
		const Eigen::Vector3d across = a.unitOrthogonal();
		open.flips = carriedOntoItself(Eigen::AngleAxisd(M_PI, across).toRotationMatrix(), across, 0.02, 0.003, 1.0);
		return open;
	}
	for (const Eigen::Vector3d& axis : {Eigen::Vector3d(Eigen::Vector3d::UnitX()), Eigen::Vector3d(Eigen::Vector3d::UnitY()), Eigen::Vector3d(Eigen::Vector3d::UnitZ())})
		if (!turnsOntoItself(axis))
			return OpenRotation{};
	return open;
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
	if (a.axis.cross(b.axis).norm() > kSameAxis)
		return OpenRotation{};
	OpenRotation both = a;
	both.flips = a.flips && b.flips;
	return both;
}

OpenRotation openInEither(const OpenRotation& a, const OpenRotation& b)
{
	using Kind = OpenRotation::Kind;
	if (a.kind == Kind::None)
		return b;
	if (b.kind == Kind::None)
		return a;
	if (a.kind == Kind::AboutAxis && b.kind == Kind::AboutAxis && a.axis.cross(b.axis).norm() <= kSameAxis)
	{
		OpenRotation either = a;
		either.flips = a.flips || b.flips;
		return either;
	}
	OpenRotation whole;
	whole.kind = Kind::Whole;
	whole.ofImages = a.ofImages && b.ofImages;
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
