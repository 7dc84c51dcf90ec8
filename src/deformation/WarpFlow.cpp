#include "deformation/WarpFlow.h"

#include "host/image/GlDenseDeformation.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// The lanes' flow is compiled for the wider vector units too, the processor choosing at load
// time; every build keeps the same operations in the same order (no contraction into fused
// multiply-adds), so that all give the same bits. What the lanes' flow calls is inlined into each
// build of it, so that it runs on the same units.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define TALVENOR_CLONES_FOR_WIDER_VECTORS 1
#define TALVENOR_WIDER_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#define TALVENOR_INLINE_INTO_CLONES __attribute__((always_inline)) inline
#else
#define TALVENOR_WIDER_VECTORS
#define TALVENOR_INLINE_INTO_CLONES inline
#endif

namespace Talvenor::WarpFlow {

namespace {

using FlowData = ApplyASCDeformation::DeformationData;
using FlowRegion = ApplyASCDeformation::StructureRegion;

bool hasRegion(const FlowRegion& r)
{
	return r.size.minCoeff() >= 2 && r.distances.size() == static_cast<std::size_t>(r.size.prod());
}

// The structures of the data with a region; 0 when none has one (the data is then one structure).
int regionCount(const FlowData& data)
{
	for (const FlowRegion& r : data.structures)
		if (hasRegion(r))
			return static_cast<int>(data.structures.size());
	return 0;
}

// The centre and corners of a region's grid where the data's maps start.
Eigen::Matrix<double, 3, 9> gridPoints(const FlowRegion& r)
{
	const Eigen::Matrix4d toWorld = r.worldToRegion.cast<double>().inverse();
	const Eigen::Vector3d last = (r.size - Eigen::Vector3i::Ones()).cast<double>();
	Eigen::Matrix<double, 3, 9> points;
	points.col(0) = (toWorld * (0.5 * last).homogeneous()).head<3>();
	for (int k = 0; k < 8; ++k)
	{
		const Eigen::Vector3d corner((k & 1) ? last.x() : 0.0, (k & 2) ? last.y() : 0.0, (k & 4) ? last.z() : 0.0);
		points.col(k + 1) = (toWorld * corner.homogeneous()).head<3>();
	}
	return points;
}

// The path of a structure's region from where it is (t = 0) to where its affine map m takes it
// (t = 1): the centre slides along a line, the linear part A = R S (R a rotation, S symmetric)
// turns by t times R's angle about R's axis and stretches by (1 - t) I + t S. A map that mirrors
// (det A <= 0) has no such path and is blended linearly.
class MotionPath
{
public:
	MotionPath(const Eigen::Matrix4d& m, const Eigen::Vector3d& centre)
		: m_matrix(m)
		, m_centre(centre)
	{
		const Eigen::Matrix3d a = m.topLeftCorner<3, 3>();
		m_proper = a.determinant() > 0.0;
		if (m_proper)
		{
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::Matrix3d rotation = svd.matrixU() * svd.matrixV().transpose();
			m_stretch = svd.matrixV() * svd.singularValues().asDiagonal() * svd.matrixV().transpose();
			m_turn = Eigen::AngleAxisd(rotation);
		}
	}

	Eigen::Matrix4d at(double t) const
	{
		if (t >= 1.0)
			return m_matrix;
		const Eigen::Matrix3d a = m_matrix.topLeftCorner<3, 3>();
		Eigen::Matrix3d linear;
		if (m_proper)
			linear = Eigen::AngleAxisd(t * m_turn.angle(), m_turn.axis()).toRotationMatrix() * ((1.0 - t) * Eigen::Matrix3d::Identity() + t * m_stretch);
		else
			linear = (1.0 - t) * Eigen::Matrix3d::Identity() + t * a;
		const Eigen::Vector3d moved = (m_matrix * m_centre.homogeneous()).head<3>();
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		result.topLeftCorner<3, 3>() = linear;
		result.topRightCorner<3, 1>() = m_centre + t * (moved - m_centre) - linear * m_centre;
		return result;
	}

private:
	Eigen::Matrix4d m_matrix;
	Eigen::Vector3d m_centre;
	bool m_proper = false;
	Eigen::Matrix3d m_stretch = Eigen::Matrix3d::Identity();
	Eigen::AngleAxisd m_turn = Eigen::AngleAxisd::Identity();
};

// The rows of an affine map applied to p, as the shader's dot products.
Eigen::Vector3f apply(const Eigen::Matrix<float, 3, 4>& m, const Eigen::Vector3f& p)
{
	const Eigen::Vector4f h(p.x(), p.y(), p.z(), 1.0f);
	return Eigen::Vector3f(m.row(0).dot(h), m.row(1).dot(h), m.row(2).dot(h));
}

// The region's distance at grid coordinates y, in the region's millimetres: trilinear between the
// nodes, and beyond the grid the distance at its nearest point plus how far beyond it lies.
float sampleRegion(const FlowRegion& r, const Eigen::Vector3f& y)
{
	const int nx = r.size.x(), ny = r.size.y(), nz = r.size.z();
	const Eigen::Vector3f last = (r.size - Eigen::Vector3i::Ones()).cast<float>();
	const Eigen::Vector3f c = y.cwiseMax(Eigen::Vector3f::Zero()).cwiseMin(last);
	const Eigen::Vector3f beyond = y - c;
	const float squared = (beyond.z() * beyond.z() + beyond.y() * beyond.y()) + beyond.x() * beyond.x();
	// Most reads lie within the grid, where nothing lies beyond it.
	const float outside = squared == 0.0f ? 0.0f : std::sqrt(squared);
	// The clamped coordinates are not negative: truncation is their floor.
	const int ix = std::min(static_cast<int>(c.x()), nx - 2), iy = std::min(static_cast<int>(c.y()), ny - 2), iz = std::min(static_cast<int>(c.z()), nz - 2);
	const float fx = c.x() - static_cast<float>(ix), fy = c.y() - static_cast<float>(iy), fz = c.z() - static_cast<float>(iz);
	const std::size_t row = static_cast<std::size_t>(nx), slice = row * static_cast<std::size_t>(ny);
	const float* d = r.distances.data() + (static_cast<std::size_t>(iz) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(iy)) * row + static_cast<std::size_t>(ix);
	const float d000 = d[0], d100 = d[1], d010 = d[row], d110 = d[row + 1], d001 = d[slice], d101 = d[slice + 1], d011 = d[slice + row], d111 = d[slice + row + 1];
	const float x00 = d000 + fx * (d100 - d000);
	const float x10 = d010 + fx * (d110 - d010);
	const float x01 = d001 + fx * (d101 - d001);
	const float x11 = d011 + fx * (d111 - d011);
	const float y0 = x00 + fy * (x10 - x00);
	const float y1 = x01 + fy * (x11 - x01);
	return y0 + fz * (y1 - y0) + outside * r.spacing;
}

float distanceTo(const Eigen::Vector4f& c, const Eigen::Vector3f& p)
{
	const float dx = c.x() - p.x(), dy = c.y() - p.y(), dz = c.z() - p.z();
	return std::sqrt((dz * dz + dy * dy) + dx * dx);
}

// One term of F: the group map applied to p + d, in double from the single-precision entries.
Eigen::Vector3f groupMap(const Eigen::Matrix<double, 3, 4>& m, const Eigen::Vector3d& point)
{
	return (m.leftCols<3>() * point + m.col(3)).cast<float>();
}

// The weighted mean of the group maps over the control points from `first` to `end`; nothing
// (a zero weight) when none of them counts.
Eigen::Vector3f meanOfGroupMaps(const Eigen::Vector3d& p, const FlowData& data, const Context& context, std::size_t first, std::size_t end, float& weightSum)
{
	const Eigen::Vector3f pf = p.cast<float>();
	Eigen::Vector3f sum = Eigen::Vector3f::Zero();
	weightSum = 0.0f;
	for (std::size_t i = first; i < end; ++i)
	{
		const Eigen::Vector4f& c = data.controlPoints[i];
		const int g = context.pointGroups[i];
		if (g < 0)
			continue;
		const float w = controlPointWeight(distanceTo(c, pf));
		sum += w * groupMap(context.matrices[static_cast<std::size_t>(g)], p + data.displacements[i].head<3>().cast<double>());
		weightSum += w;
	}
	return sum;
}

// F_s(p): the structure's mean of its own group maps, or its affine map without control points.
Eigen::Vector3f structureMap(int s, const Eigen::Vector3d& p, const FlowData& data, const Context& context)
{
	const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
	const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(std::max(r.endPoint, 0)), data.controlPoints.size());
	const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(std::max(r.firstPoint, 0)), end);
	float weightSum = 0.0f;
	const Eigen::Vector3f sum = meanOfGroupMaps(p, data, context, first, end, weightSum);
	if (weightSum > 0.0f)
		return sum / weightSum;
	return groupMap(context.structureMatrices[static_cast<std::size_t>(s)], p);
}

// Whether structure s borders a gap inside structure `wall` (-1: the gap outside every structure):
// the wall itself and the structures nested directly in it or sharing a part of its inside. A
// structure nested deeper moves inside its parent, hidden from that gap.
bool bordersGap(int s, const Context& context, int wall)
{
	return s == wall || context.parents[static_cast<std::size_t>(s)] == wall || (wall >= 0 && context.sharers[static_cast<std::size_t>(s)] == wall);
}

// Scratch::countsFor of the structures that count for the holder's test (any with a region), and
// before any is known.
constexpr int kCountsHeld = -2;
constexpr int kCountsUnknown = -3;

// The distances of x from the structures' regions at step k, in the flow's millimetres, where they
// can matter: every structure whose ball holds x (for the innermost test), the one whose ball is
// nearest, and every other that may lie within kStructureReach times the nearest distance. The
// others stay unmeasured: their weight is 0. For the flow in a gap (`gap`), only the structures
// that border it count; inside a structure `wall` (not -1) that structure counts by how far x
// lies inside it.
void measure(int k, const Eigen::Vector3f& x, const FlowData& data, const Context& context, Scratch& scratch, int wall, bool gap)
{
	const int structures = context.structures;
	// Which structures count: those with a region, and for the flow in a gap those that border it;
	// the same at every step of one point's flow.
	if (scratch.countsFor != (gap ? wall : kCountsHeld))
	{
		scratch.countsFor = gap ? wall : kCountsHeld;
		for (int s = 0; s < structures; ++s)
			scratch.counts[static_cast<std::size_t>(s)] = context.regions[static_cast<std::size_t>(s)] && (!gap || bordersGap(s, context, wall));
	}
	// Held apart from the vectors, so that a store to one does not make the compiler read the others'
	// places again.
	const unsigned char* counts = scratch.counts.data();
	unsigned char* measured = scratch.measured.data();
	float* weights = scratch.weights.data();
	float* distances = scratch.distances.data();
	const Step* steps = context.flow.data() + static_cast<std::size_t>(k * structures);
	float nearestBound = std::numeric_limits<float>::infinity();
	int nearestBall = -1;
	for (int s = 0; s < structures; ++s)
	{
		measured[s] = 0;
		if (!counts[s])
		{
			weights[s] = std::numeric_limits<float>::infinity();
			continue;
		}
		const Step& step = steps[s];
		const Eigen::Vector3f delta = x - step.centre;
		const float bound = s == wall ? -std::numeric_limits<float>::infinity() :
			std::sqrt((delta.z() * delta.z() + delta.y() * delta.y()) + delta.x() * delta.x()) - step.radius;
		// The bound waits in the weights until the weights are made.
		weights[s] = bound;
		if (bound < nearestBound)
		{
			nearestBound = bound;
			nearestBall = s;
		}
	}
	float nearest = std::numeric_limits<float>::infinity();
	const auto measureOne = [&](int s) {
		const Step& step = steps[s];
		const float distance = sampleRegion(data.structures[static_cast<std::size_t>(s)], apply(step.toRegion, x)) * step.factor;
		distances[s] = s == wall ? -distance : distance;
		measured[s] = 1;
		nearest = std::min(nearest, std::max(distances[s], 0.0f));
	};
	for (int s = 0; s < structures; ++s)
		if (weights[s] <= 0.0f || s == nearestBall)
			measureOne(s);
	const float reach = ApplyASCDeformation::kStructureReach * (nearest + ApplyASCDeformation::kStructureSlack) - ApplyASCDeformation::kStructureSlack;
	for (int s = 0; s < structures; ++s)
		if (!measured[s] && weights[s] < reach)
			measureOne(s);
	for (int s = 0; s < structures; ++s)
		weights[s] = measured[s] ? structureWeight(std::max(distances[s], 0.0f), nearest) : 0.0f;
}

}

// Where the flow takes a point x of a gap between the structures, measured at the first step, when
// one path class governs it: x then follows the steps of its nearest structure, keeping its
// distance to every structure of that class, and no structure of another class comes within the
// reach of that distance at any step, so that the weights do not matter. False (x kept) when the
// structures' balls cannot tell.
bool governedFlow(const Context& context, const Scratch& scratch, Eigen::Vector3f& x)
{
	const int structures = context.structures;
	int governing = -1;
	float nearest = std::numeric_limits<float>::infinity();
	for (int s = 0; s < structures; ++s)
	{
		const std::size_t u = static_cast<std::size_t>(s);
		if (scratch.measured[u] && scratch.weights[u] > 0.0f && scratch.distances[u] < nearest)
		{
			nearest = scratch.distances[u];
			governing = context.pathClass[u];
		}
	}
	if (governing < 0)
		return false;
	// Rounding and the grids' interpolation, as the point and the regions move together.
	const std::size_t g = static_cast<std::size_t>(governing);
	const float bound = std::max(nearest, 0.0f) * context.sweepGrowth[g] + context.sweepSlack[g];
	const float reach = ApplyASCDeformation::kStructureReach * (bound + ApplyASCDeformation::kStructureSlack) - ApplyASCDeformation::kStructureSlack;
	const auto beyond = [&](int k, const Eigen::Vector3f& at) {
		for (int r = 0; r < structures; ++r)
		{
			const std::size_t u = static_cast<std::size_t>(r);
			if (!context.regions[u] || context.pathClass[u] == governing || !bordersGap(r, context, -1))
				continue;
			const Step& step = context.flow[static_cast<std::size_t>(k * structures + r)];
			if ((at - step.centre).norm() - step.radius <= reach)
				return false;
		}
		return true;
	};
	Eigen::Vector3f end = x;
	for (int k = 0; k < context.steps; ++k)
	{
		if (!beyond(k, end))
			return false;
		end = apply(context.flow[static_cast<std::size_t>(k * structures + governing)].step, end);
	}
	x = end;
	return true;
}

// How far a point where the maps end lies from structure r's content (which has a region).
float contentDistance(int r, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	return sampleRegion(data.structures[static_cast<std::size_t>(r)], apply(context.endToRegion[static_cast<std::size_t>(r)], end));
}

// The way structure r's content distance grows at a point: its differences across the point, h
// either side along each axis (unscaled; its direction is what counts).
Eigen::Vector3f contentDistanceRise(int r, const Eigen::Vector3f& end, float h, const FlowData& data, const Context& context)
{
	Eigen::Vector3f rise;
	for (int a = 0; a < 3; ++a)
	{
		const Eigen::Vector3f d = h * Eigen::Vector3f::Unit(a);
		rise[a] = contentDistance(r, end + d, data, context) - contentDistance(r, end - d, data, context);
	}
	return rise;
}

bool contentHolds(int r, const Eigen::Vector3f& end, const FlowData& data, const Context& context, float reach)
{
	return hasRegion(data.structures[static_cast<std::size_t>(r)]) && contentDistance(r, end, data, context) <= reach;
}

// The voxel of the image that a writer reading the nearest voxel reads for a point where the
// maps end, in the image's voxel coordinates.
Eigen::Vector3f voxelRead(const Eigen::Vector3f& end, const FlowData& data)
{
	return apply(data.endToVoxel.topRows<3>(), end).array().unaryExpr([](float x) { return std::floor(x + 0.5f); });
}

// The point whose content a writer shows for a point where the maps end: the centre of the voxel
// it reads there when it reads the nearest voxel, else the point itself.
Eigen::Vector3f shownPoint(const Eigen::Vector3f& end, const FlowData& data)
{
	return data.readsNearestVoxel ? apply(data.voxelToEnd.topRows<3>(), voxelRead(end, data)) : end;
}

// For a writer that interpolates: whether the read about `end` weighs in a voxel whose centre lies
// in the content of a structure lying in s, and none whose centre lies surely within s's own
// surface (however far from it the edge of its content may stand) outside every such structure.
// Where s's content fills the read besides, the read shows the edge between the two contents, as
// s's motion brings it; where none of it does (the other content reached to s's surface there),
// the read blends the other structure's content with what lies about s: a trace of it where its
// own motion does not take it.
bool readsNestedAlone(int s, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const Eigen::Vector3f v = apply(data.endToVoxel.topRows<3>(), end);
	const Eigen::Vector3f low = v.array().floor();
	// Surely within s's surface: past how far from it the edge of its content may stand.
	const FlowRegion& region = data.structures[static_cast<std::size_t>(s)];
	const float surely = -ApplyASCDeformation::kRegionOutwardNodes * region.spacing - region.contentReach;
	bool nested = false;
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3f c = low + Eigen::Vector3f(static_cast<float>(corner & 1), static_cast<float>((corner >> 1) & 1), static_cast<float>((corner >> 2) & 1));
		// A voxel a whole voxel away along an axis weighs nothing.
		if (((v - c).cwiseAbs().array() >= 1.0f).any())
			continue;
		const Eigen::Vector3f centre = apply(data.voxelToEnd.topRows<3>(), c);
		bool inNested = false;
		for (int r = 0; r < context.structures && !inNested; ++r)
			inNested = context.liesIn(r, s) && contentHolds(r, centre, data, context, 0.0f);
		if (inNested)
			nested = true;
		else if (contentDistance(s, centre, data, context) <= surely)
			return false;
	}
	return nested;
}

// Whether structure s's map, which takes p to `end`, shows p content of a structure lying in s
// (nested in it or sharing a part of its inside): where that structure came from, or, for an image
// read by its nearest voxel, a voxel whose centre lies there or as near past its zero level as the
// edge of its content may stand (that voxel may hold its content). A writer that interpolates
// shows the edge of the content in part from either side; the map of s reads about its own part of
// the source there, which the flow in a gap would not, so the edge stands at the zero level, unless
// the read weighs in none of s's own content (readsNestedAlone()). A
// voxel that the other structure's own map reads at p as well shows its content where its own
// motion takes it.
bool landsInNested(int s, const Eigen::Vector3d& p, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const Eigen::Vector3f shown = shownPoint(end, data);
	// How far from `end` the centre of a voxel that an interpolating read weighs in may lie, with room
	// for a region that the maps stretch.
	const float readReach = data.readsInterpolated ? 2.0f * data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().sum() : -std::numeric_limits<float>::infinity();
	bool nearNested = false;
	for (int r = 0; r < context.structures; ++r)
	{
		if (!context.liesIn(r, s) || !hasRegion(data.structures[static_cast<std::size_t>(r)]))
			continue;
		const float distance = contentDistance(r, shown, data, context);
		if (distance <= (data.readsNearestVoxel ? data.structures[static_cast<std::size_t>(r)].contentReach : 0.0f) &&
			!(data.readsNearestVoxel && voxelRead(structureMap(r, p, data, context), data) == voxelRead(end, data)))
			return true;
		nearNested = nearNested || distance <= readReach;
	}
	return nearNested && readsNestedAlone(s, end, data, context);
}

// For a writer that interpolates: how much of the read at `end` falls on voxels that may hold
// structure s's content, those whose centres lie within its surface or as near past it as the
// edge of its content may stand, and in no content of a structure lying in s.
float ownShareOfRead(int s, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const FlowRegion& region = data.structures[static_cast<std::size_t>(s)];
	const float surface = -ApplyASCDeformation::kRegionOutwardNodes * region.spacing + region.contentReach;
	const Eigen::Vector3f v = apply(data.endToVoxel.topRows<3>(), end);
	const Eigen::Vector3f low = v.array().floor();
	float share = 0.0f;
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3f c = low + Eigen::Vector3f(static_cast<float>(corner & 1), static_cast<float>((corner >> 1) & 1), static_cast<float>((corner >> 2) & 1));
		const Eigen::Vector3f off = (v - c).cwiseAbs();
		// A voxel a whole voxel away along an axis weighs nothing.
		if ((off.array() >= 1.0f).any())
			continue;
		const Eigen::Vector3f centre = apply(data.voxelToEnd.topRows<3>(), c);
		if (contentDistance(s, centre, data, context) > surface)
			continue;
		bool nested = false;
		for (int r = 0; r < context.structures && !nested; ++r)
			nested = context.liesIn(r, s) && contentHolds(r, centre, data, context, 0.0f);
		if (!nested)
			share += ((1.0f - off.x()) * (1.0f - off.y())) * (1.0f - off.z());
	}
	return share;
}

// For a writer that interpolates: whether the voxel nearest the read at `end`, the one it weighs
// most, may hold structure s's content (as ownShareOfRead() tells of each voxel it weighs in).
bool nearestReadOwn(int s, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const FlowRegion& region = data.structures[static_cast<std::size_t>(s)];
	const float surface = -ApplyASCDeformation::kRegionOutwardNodes * region.spacing + region.contentReach;
	const Eigen::Vector3f centre = apply(data.voxelToEnd.topRows<3>(), voxelRead(end, data));
	if (contentDistance(s, centre, data, context) > surface)
		return false;
	for (int r = 0; r < context.structures; ++r)
		if (context.liesIn(r, s) && contentHolds(r, centre, data, context, 0.0f))
			return false;
	return true;
}

// What the map of structure s, nested in another, shows p beyond its own content. For an image
// read by its nearest voxel, a voxel whose centre lies beyond s's surface holds its parent's
// content, or what lies about both: its region reaches half a node beyond its surface, past the
// voxels that hold its content. Where labels gave the region, the labelled voxels' faces stand
// where the region's surface does, and the content's edge anywhere within half a label voxel of
// them: a voxel whose centre lies that near beyond the surface may hold s's content or another's.
enum class Beyond
{
	Own,
	Open,
	Past
};

// Where the voxel that s's map shows p lies against s's surface, whatever holds s.
Beyond beyondSurface(int s, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const FlowRegion& region = data.structures[static_cast<std::size_t>(s)];
	const float surface = -ApplyASCDeformation::kRegionOutwardNodes * region.spacing;
	const float distance = contentDistance(s, shownPoint(end, data), data, context);
	if (distance <= surface)
		return Beyond::Own;
	return distance <= surface + region.contentReach ? Beyond::Open : Beyond::Past;
}

// Beyond the surface of a structure nested in another, the voxel its map reads holds what lies
// about it. For a structure s that shares a part of another's inside without lying in it (its
// sharer), that is the sharer's content where s lay inside the sharer, and the open space beside
// both elsewhere. Neither moves with s: s passes p on to the holders further out where its map
// reads the sharer's content, or the open space where the sharer holds p and its own map reads its
// own content there (a voxel within its own surface, of no structure lying in it).
Beyond showsBeyondItself(int s, const Eigen::Vector3d& p, const Eigen::Vector3f& end, const FlowData& data, const Context& context, const Scratch& scratch)
{
	const std::size_t u = static_cast<std::size_t>(s);
	// A writer that interpolates shows the edge of s's content in part from either side; but a
	// read that weighs in no voxel within s's surface shows only what lies about s at rest, which
	// does not move with it.
	if (data.readsInterpolated && context.parents[u] >= 0)
		return ownShareOfRead(s, end, data, context) > 0.0f ? Beyond::Own : Beyond::Past;
	if (!data.readsNearestVoxel || (context.parents[u] < 0 && context.sharers[u] < 0))
		return Beyond::Own;
	const Beyond beyond = beyondSurface(s, end, data, context);
	if (context.parents[u] >= 0 || beyond == Beyond::Own)
		return beyond;
	const int sharer = context.sharers[u];
	const std::size_t t = static_cast<std::size_t>(sharer);
	if (contentHolds(sharer, shownPoint(end, data), data, context, data.structures[t].contentReach))
		return beyond;
	if (!scratch.measured[t] || scratch.distances[t] > 0.0f)
		return Beyond::Own;
	const Eigen::Vector3f own = structureMap(sharer, p, data, context);
	return beyondSurface(sharer, own, data, context) == Beyond::Own && !landsInNested(sharer, p, own, data, context) ? beyond : Beyond::Own;
}

// The deepest node of a region, where the data's maps start.
Eigen::Vector3d deepestPoint(const FlowRegion& r)
{
	const std::size_t at = static_cast<std::size_t>(std::min_element(r.distances.begin(), r.distances.end()) - r.distances.begin());
	const std::size_t nx = static_cast<std::size_t>(r.size.x()), ny = static_cast<std::size_t>(r.size.y());
	const Eigen::Vector3d node(static_cast<double>(at % nx), static_cast<double>((at / nx) % ny), static_cast<double>(at / (nx * ny)));
	return (r.worldToRegion.cast<double>().inverse() * node.homogeneous()).head<3>();
}

// Whether a part of region r's inside lies inside region s, where their content lies: a node of
// r's grid a node deep in r (beneath the half node its zero level stands out from its content) at
// a point a node of s's grid deep in s. Regions that only touch, or whose zero levels overlap
// where they stand out from their content, share none. `contentToS` takes a point where the
// content lies to s's grid.
bool sharesInside(const FlowRegion& r, const FlowRegion& s, const Eigen::Matrix4d& contentToS)
{
	const Eigen::Matrix4d toS = contentToS * r.matrix.cast<double>() * r.worldToRegion.cast<double>().inverse();
	// The balls about both grids, in s's nodes, first: regions far apart share nothing.
	const Eigen::Vector3d last = (r.size - Eigen::Vector3i::Ones()).cast<double>();
	const Eigen::Vector3d centre = (toS * (0.5 * last).homogeneous()).head<3>();
	const double radius = toS.topLeftCorner<3, 3>().norm() * (0.5 * last).norm();  // the Frobenius norm bounds the stretch
	const Eigen::Vector3d sLast = (s.size - Eigen::Vector3i::Ones()).cast<double>();
	if ((centre - 0.5 * sLast).norm() > radius + 0.5 * sLast.norm())
		return false;
	const float deepInR = -r.spacing, deepInS = -s.spacing;
	const Eigen::Matrix<float, 3, 4> rows = toS.topRows<3>().cast<float>();
	std::size_t i = 0;
	for (int z = 0; z < r.size.z(); ++z)
		for (int y = 0; y < r.size.y(); ++y)
			for (int x = 0; x < r.size.x(); ++x, ++i)
				if (r.distances[i] <= deepInR && sampleRegion(s, apply(rows, Eigen::Vector3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)))) <= deepInS)
					return true;
	return false;
}

// How much less sampleRegion() may measure at the centre of a voxel that weighs in a read than at
// the read's point, for a region whose grid `endToRegion` takes the points where the maps end to:
// such a centre lies less than a voxel from the read's point along each of the voxel's axes, so
// less than E_a nodes from it along each axis a of the grid, where E_a is the sum of the absolute
// entries of row a of the voxel's axes on the grid. Between the nodes the distance changes along
// axis a by at most the largest step D_a between neighbouring nodes along it, and beyond the grid
// by at most the spacing per node: the sum of (D_a + spacing) E_a bounds the drop. A percent and
// a hundredth of a node's change more cover the rounding of the single-precision reads.
// Infinite where a distance is not finite.
float largestReadDrop(const FlowRegion& r, const Eigen::Matrix<float, 3, 4>& endToRegion, const Eigen::Matrix4f& voxelToEnd)
{
	const Eigen::Matrix3d axes = endToRegion.leftCols<3>().cast<double>() * voxelToEnd.topLeftCorner<3, 3>().cast<double>();
	const int size[3] = {r.size.x(), r.size.y(), r.size.z()};
	const std::size_t stride[3] = {1, static_cast<std::size_t>(size[0]), static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1])};
	double steepest[3] = {0.0, 0.0, 0.0};
	std::size_t i = 0;
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x, ++i)
			{
				const double here = r.distances[i];
				if (!std::isfinite(here))
					return std::numeric_limits<float>::infinity();
				const int at[3] = {x, y, z};
				for (int a = 0; a < 3; ++a)
					if (at[a] + 1 < size[a])
						steepest[a] = std::max(steepest[a], std::abs(static_cast<double>(r.distances[i + stride[a]]) - here));
			}
	double drop = 0.0, perNode = 0.0;
	for (int a = 0; a < 3; ++a)
	{
		const double slope = steepest[a] + static_cast<double>(r.spacing);
		drop += slope * axes.row(a).cwiseAbs().sum();
		perNode += slope;
	}
	const double bound = 1.01 * drop + 0.01 * perNode;
	return std::isfinite(bound) && bound < static_cast<double>(std::numeric_limits<float>::max()) ? static_cast<float>(bound) : std::numeric_limits<float>::infinity();
}

}

namespace Talvenor::WarpFlow {

int flowSteps(const FlowData& data)
{
	// The farthest that two structures' maps take one corner of either's grid apart.
	double apart = 0.0;
	for (std::size_t s = 0; s < data.structures.size(); ++s)
	{
		if (!hasRegion(data.structures[s]))
			continue;
		const Eigen::Matrix<double, 3, 9> points = gridPoints(data.structures[s]);
		const Eigen::Matrix4d ms = data.structures[s].matrix.cast<double>();
		for (std::size_t r = 0; r < data.structures.size(); ++r)
		{
			if (r == s || !hasRegion(data.structures[r]))
				continue;
			const Eigen::Matrix4d difference = ms - data.structures[r].matrix.cast<double>();
			for (int k = 0; k < 9; ++k)
				apart = std::max(apart, (difference.topLeftCorner<3, 3>() * points.col(k) + difference.topRightCorner<3, 1>()).norm());
		}
	}
	if (!std::isfinite(apart))
		return ApplyASCDeformation::kMaxFlowSteps;
	return static_cast<int>(std::clamp(std::ceil(apart / ApplyASCDeformation::kFlowStepLength), 1.0, static_cast<double>(ApplyASCDeformation::kMaxFlowSteps)));
}

Context::Context(const FlowData& data)
	: structures(regionCount(data))
{
	for (int s = 0; s < structures; ++s)
		regions.push_back(hasRegion(data.structures[static_cast<std::size_t>(s)]) ? 1 : 0);
	matrices.reserve(data.matrices.size());
	for (const Eigen::Matrix4f& m : data.matrices)
		matrices.emplace_back(m.topRows<3>().cast<double>());
	pointGroups.reserve(data.controlPoints.size());
	for (const Eigen::Vector4f& c : data.controlPoints)
	{
		const int g = static_cast<int>(std::lround(c.w()));
		pointGroups.push_back(g >= 0 && g < static_cast<int>(matrices.size()) ? g : -1);
	}
	for (const FlowRegion& r : data.structures)
		structureMatrices.emplace_back(r.matrix.topRows<3>().cast<double>());
	if (structures == 0)
		return;
	parents.assign(static_cast<std::size_t>(structures), -1);
	endToRegion.assign(static_cast<std::size_t>(structures), Eigen::Matrix<float, 3, 4>::Zero());
	// Nesting is told where the structures' content lies, where their maps end: there a structure
	// holds the content nested in it, which its own map must not take a second time, and the place
	// a nested structure left is a gap inside its parent. Where the maps start each region has
	// moved its own way, and a structure nested in another may stick out of it or lie beside it.
	std::vector<Eigen::Matrix4d> contentToRegion(static_cast<std::size_t>(structures), Eigen::Matrix4d::Identity());
	for (int r = 0; r < structures; ++r)
	{
		const FlowRegion& region = data.structures[static_cast<std::size_t>(r)];
		if (!hasRegion(region))
			continue;
		contentToRegion[static_cast<std::size_t>(r)] = region.worldToRegion.cast<double>() * region.matrix.cast<double>().inverse();
		endToRegion[static_cast<std::size_t>(r)] = contentToRegion[static_cast<std::size_t>(r)].topRows<3>().cast<float>();
	}
	if (data.readsInterpolated)
	{
		readDrop.assign(static_cast<std::size_t>(structures), std::numeric_limits<float>::infinity());
		for (int r = 0; r < structures; ++r)
			if (hasRegion(data.structures[static_cast<std::size_t>(r)]))
				readDrop[static_cast<std::size_t>(r)] = largestReadDrop(data.structures[static_cast<std::size_t>(r)], endToRegion[static_cast<std::size_t>(r)], data.voxelToEnd);
	}
	for (int r = 0; r < structures; ++r)
	{
		const FlowRegion& region = data.structures[static_cast<std::size_t>(r)];
		if (!hasRegion(region))
			continue;
		// The deepest node of the region, where the content lies.
		const Eigen::Vector3d deepest = (region.matrix.cast<double>() * deepestPoint(region).homogeneous()).head<3>();
		int& parent = parents[static_cast<std::size_t>(r)];
		for (int s = 0; s < structures; ++s)
		{
			const FlowRegion& other = data.structures[static_cast<std::size_t>(s)];
			if (s == r || !hasRegion(other) || !(other.volume > region.volume) || (parent >= 0 && !(other.volume < data.structures[static_cast<std::size_t>(parent)].volume)))
				continue;
			if (sampleRegion(other, (contentToRegion[static_cast<std::size_t>(s)] * deepest.homogeneous()).head<3>().cast<float>()) <= 0.0f)
				parent = s;
		}
	}
	// A structure whose deepest point a larger one does not hold may still share a part of its
	// inside with it (a ring through another, a plate half inside another). Where both hold a
	// point, the smaller one's content lies there, which the larger one's map must not take a
	// second time, and the place it left borders a gap inside the larger one, as a nested
	// structure does; elsewhere it borders the gap outside, as before.
	sharers.assign(static_cast<std::size_t>(structures), -1);
	for (int r = 0; r < structures; ++r)
	{
		const FlowRegion& region = data.structures[static_cast<std::size_t>(r)];
		if (!hasRegion(region))
			continue;
		int& sharer = sharers[static_cast<std::size_t>(r)];
		for (int s = 0; s < structures; ++s)
		{
			const FlowRegion& other = data.structures[static_cast<std::size_t>(s)];
			if (s == r || !hasRegion(other) || !(other.volume > region.volume) || nestedIn(r, s) ||
				(sharer >= 0 && !(other.volume < data.structures[static_cast<std::size_t>(sharer)].volume)))
				continue;
			if (sharesInside(region, other, contentToRegion[static_cast<std::size_t>(s)]))
				sharer = s;
		}
	}
	anyNested = std::any_of(parents.begin(), parents.end(), [](int parent) { return parent >= 0; });
	steps = flowSteps(data);
	flow.resize(static_cast<std::size_t>(steps * structures));
	for (int s = 0; s < structures; ++s)
	{
		const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
		if (!hasRegion(r))
			continue;
		const Eigen::Matrix<double, 3, 9> points = gridPoints(r);
		const MotionPath path(r.matrix.cast<double>(), points.col(0));
		const Eigen::Matrix4d toRegion = r.worldToRegion.cast<double>();
		Eigen::Matrix4d now = path.at(0.0);
		for (int k = 0; k < steps; ++k)
		{
			const Eigen::Matrix4d next = path.at(static_cast<double>(k + 1) / steps);
			const Eigen::Matrix4d back = now.inverse();
			Step& step = flow[static_cast<std::size_t>(k * structures + s)];
			const Eigen::Matrix4d region = toRegion * back;
			step.toRegion = region.topRows<3>().cast<float>();
			step.step = (next * back).topRows<3>().cast<float>();
			const Eigen::Vector3d centre = (now * points.col(0).homogeneous()).head<3>();
			double radius = 0.0;
			for (int c = 1; c < 9; ++c)
				radius = std::max(radius, ((now * points.col(c).homogeneous()).head<3>() - centre).norm());
			step.centre = centre.cast<float>();
			// A little more, so that rounding never puts a point of the grid outside the ball.
			step.radius = static_cast<float>(radius * (1.0 + 1e-5) + 1e-4);
			step.factor = static_cast<float>(1.0 / (std::cbrt(std::abs(region.topLeftCorner<3, 3>().determinant())) * r.spacing));
			now = next;
		}
	}
	pathClass.assign(static_cast<std::size_t>(structures), -1);
	sweepGrowth.assign(static_cast<std::size_t>(structures), 1.0f);
	sweepSlack.assign(static_cast<std::size_t>(structures), 0.0f);
	for (int s = 0; s < structures; ++s)
	{
		const std::size_t u = static_cast<std::size_t>(s);
		if (!hasRegion(data.structures[u]))
			continue;
		pathClass[u] = s;
		// Steps alike to a ten-millionth (a motion a registration leaves where nothing moved) are
		// taken as the same: the points they govern land within a micrometre of each other.
		for (int r = 0; r < s && pathClass[u] == s; ++r)
		{
			if (pathClass[static_cast<std::size_t>(r)] != r)
				continue;
			bool same = true;
			for (int k = 0; k < steps && same; ++k)
				same = (flow[static_cast<std::size_t>(k * structures + s)].step - flow[static_cast<std::size_t>(k * structures + r)].step).cwiseAbs().maxCoeff() <= 1e-7f;
			if (same)
				pathClass[u] = r;
		}
		// A region that stretches on its way measures the same point of its grid by another factor.
		float factor = flow[u].factor;
		for (int k = 0; k < steps; ++k)
			factor = std::max(factor, flow[static_cast<std::size_t>(k * structures + s)].factor);
		sweepGrowth[u] = factor / flow[u].factor * 1.001f;
		sweepSlack[u] = 1e-3f * (1.0f + data.structures[u].spacing * factor);
	}
	// A region no deeper than a voxel's diagonal of the image (it reaches half a node out beyond
	// its content): the moved lattice may pass between the places it takes.
	thin.assign(static_cast<std::size_t>(structures), 0);
	if (data.readsNearestVoxel || data.readsInterpolated)
	{
		const float diagonal = data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().norm();
		for (int s = 0; s < structures; ++s)
		{
			const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
			if (hasRegion(r))
				thin[static_cast<std::size_t>(s)] = -*std::min_element(r.distances.begin(), r.distances.end()) - ApplyASCDeformation::kRegionOutwardNodes * r.spacing <= diagonal;
		}
	}
	ownsOpenVoxel.assign(static_cast<std::size_t>(structures), 0);
	openVoxel.assign(static_cast<std::size_t>(structures), Eigen::Vector3f::Constant(-1.0f));
	if (data.readsNearestVoxel)
		for (int s = 0; s < structures; ++s)
			if (thin[static_cast<std::size_t>(s)])
				findOpenVoxel(s, data);
}

void Context::findOpenVoxel(int s, const FlowData& data)
{
	const std::size_t u = static_cast<std::size_t>(s);
	const FlowRegion& r = data.structures[u];
	Eigen::Matrix4f regionToEnd = Eigen::Matrix4f::Identity();
	regionToEnd.topRows<3>() = endToRegion[u];
	regionToEnd = regionToEnd.inverse().eval();
	if (!regionToEnd.allFinite())
		return;
	// The voxels whose centres lie about the region's grid, and its deepest node, where the maps end.
	const Eigen::Matrix4f regionToVoxel = data.endToVoxel * regionToEnd;
	Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::max()), high = -low;
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3f node((corner & 1) ? static_cast<float>(r.size.x() - 1) : 0.0f, (corner & 2) ? static_cast<float>(r.size.y() - 1) : 0.0f, (corner & 4) ? static_cast<float>(r.size.z() - 1) : 0.0f);
		const Eigen::Vector3f v = apply(regionToVoxel.topRows<3>(), node);
		low = low.cwiseMin(v), high = high.cwiseMax(v);
	}
	const std::size_t at = static_cast<std::size_t>(std::min_element(r.distances.begin(), r.distances.end()) - r.distances.begin());
	const std::size_t nx = static_cast<std::size_t>(r.size.x()), ny = static_cast<std::size_t>(r.size.y());
	const Eigen::Vector3f deepest = apply(regionToEnd.topRows<3>(), Eigen::Vector3f(static_cast<float>(at % nx), static_cast<float>((at / nx) % ny), static_cast<float>(at / (nx * ny))));
	const float surface = -ApplyASCDeformation::kRegionOutwardNodes * r.spacing;
	float nearest = std::numeric_limits<float>::infinity();
	Eigen::Vector3f found = Eigen::Vector3f::Constant(-1.0f);
	const Eigen::Vector3i from = low.array().ceil().cast<int>(), to = high.array().floor().cast<int>();
	for (int z = from.z(); z <= to.z(); ++z)
		for (int y = from.y(); y <= to.y(); ++y)
			for (int x = from.x(); x <= to.x(); ++x)
			{
				const Eigen::Vector3f voxel(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
				const Eigen::Vector3f centre = apply(data.voxelToEnd.topRows<3>(), voxel);
				const float distance = contentDistance(s, centre, data, *this);
				if (distance <= surface)
					return;
				if (distance <= surface + r.contentReach && (centre - deepest).norm() < nearest)
					nearest = (centre - deepest).norm(), found = voxel;
			}
	if (nearest < std::numeric_limits<float>::infinity())
		ownsOpenVoxel[u] = 1, openVoxel[u] = found;
}

bool Context::nestedIn(int r, int s) const
{
	// Parents hold more than their children, so the chain ends within as many links as structures.
	int a = parents.empty() ? -1 : parents[static_cast<std::size_t>(r)];
	for (int link = 0; a >= 0 && link < structures; ++link)
	{
		if (a == s)
			return true;
		a = parents[static_cast<std::size_t>(a)];
	}
	return false;
}

bool Context::liesIn(int r, int s) const
{
	// Along r's chain of parents, each structure's own sharer too.
	for (int a = r, link = 0; a >= 0 && link <= structures; ++link)
	{
		const int parent = parents[static_cast<std::size_t>(a)];
		if (parent == s || sharers[static_cast<std::size_t>(a)] == s)
			return true;
		a = parent;
	}
	return false;
}

std::vector<float> Context::stepTable() const
{
	std::vector<float> table(std::max<std::size_t>(1, flow.size() * kStepFloats), 0.0f);
	for (std::size_t i = 0; i < flow.size(); ++i)
	{
		float* out = table.data() + i * kStepFloats;
		const Step& s = flow[i];
		for (int row = 0; row < 3; ++row)
			for (int c = 0; c < 4; ++c)
			{
				out[4 * row + c] = s.toRegion(row, c);
				out[12 + 4 * row + c] = s.step(row, c);
			}
		for (int row = 0; row < 3; ++row)
			out[24 + row] = s.centre[row];
		out[27] = s.radius;
		out[28] = s.factor;
	}
	return table;
}

std::vector<int> Context::structureInts(const FlowData& data) const
{
	std::vector<int> table(std::max<std::size_t>(1, static_cast<std::size_t>(structures) * kStructureInts), 0);
	int offset = 0;
	for (int s = 0; s < structures; ++s)
	{
		const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
		int* out = table.data() + static_cast<std::size_t>(s) * kStructureInts;
		if (hasRegion(r))
		{
			out[0] = r.size.x();
			out[1] = r.size.y();
			out[2] = r.size.z();
			out[3] = offset;
			offset += static_cast<int>(r.distances.size());
		}
		const int end = std::clamp(r.endPoint, 0, static_cast<int>(data.controlPoints.size()));
		out[4] = std::clamp(r.firstPoint, 0, end);
		out[5] = end;
		out[6] = parents[static_cast<std::size_t>(s)];
		out[7] = pathClass[static_cast<std::size_t>(s)];
		out[8] = sharers[static_cast<std::size_t>(s)];
		out[9] = thin[static_cast<std::size_t>(s)];
		out[10] = ownsOpenVoxel[static_cast<std::size_t>(s)];
	}
	return table;
}

std::vector<float> Context::structureFloats(const FlowData& data) const
{
	std::vector<float> table(std::max<std::size_t>(1, static_cast<std::size_t>(structures) * kStructureFloats), 0.0f);
	for (int s = 0; s < structures; ++s)
	{
		const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
		float* out = table.data() + static_cast<std::size_t>(s) * kStructureFloats;
		for (int row = 0; row < 3; ++row)
			for (int c = 0; c < 4; ++c)
				out[4 * row + c] = r.matrix(row, c);
		out[12] = r.spacing;
		out[13] = r.volume;
		out[14] = sweepGrowth[static_cast<std::size_t>(s)];
		out[15] = sweepSlack[static_cast<std::size_t>(s)];
		for (int row = 0; row < 3; ++row)
			for (int c = 0; c < 4; ++c)
				out[16 + 4 * row + c] = endToRegion[static_cast<std::size_t>(s)](row, c);
		out[28] = r.contentReach;
		for (int a = 0; a < 3; ++a)
			out[29 + a] = openVoxel[static_cast<std::size_t>(s)][a];
	}
	return table;
}

std::vector<float> Context::distanceTable(const FlowData& data) const
{
	std::vector<float> table;
	for (int s = 0; s < structures; ++s)
	{
		const FlowRegion& r = data.structures[static_cast<std::size_t>(s)];
		if (hasRegion(r))
			table.insert(table.end(), r.distances.begin(), r.distances.end());
	}
	if (table.empty())
		table.push_back(0.0f);
	return table;
}

namespace {

// Where several structures hold a point, the smaller one holds it first, and of two alike the one
// listed first; any structure comes before none (b = -1).
bool heldBefore(int a, int b, const FlowData& data)
{
	if (b < 0)
		return true;
	const float va = data.structures[static_cast<std::size_t>(a)].volume, vb = data.structures[static_cast<std::size_t>(b)].volume;
	return va < vb || (va == vb && a < b);
}

// Whether the map of s, which takes a point to `end`, reads the voxel s owns in the shell its
// labels leave open (Context::ownsOpenVoxel): a thin structure with no voxel within its surface
// would otherwise show its content nowhere, passed on to what lies about it or to the open space
// where it moved out of the structures about it. Of the voxels of that shell, which may hold its
// content or what lay about it, only the one nearest its deepest point is kept, so that no more
// than a voxel of what lay about it is carried along with it.
bool readsOpenVoxel(int s, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	const std::size_t u = static_cast<std::size_t>(s);
	return context.ownsOpenVoxel[u] && voxelRead(end, data) == context.openVoxel[u];
}

// How near its surface, in nodes, a read counts as on it.
constexpr float kOnSurface = 1e-3f;

// The least share of an interpolating read that shows a voxel's content (less stands for a voxel
// weighed by rounding alone, where the read falls on the centre of one beside it).
constexpr float kShownShare = 1e-3f;

// Where the moved regions of two structures beside each other (neither lies in the other) both
// hold p, the smaller one holds it first. When its map takes p no deeper than its own surface (p
// lies in the half node its zero level stands out from its content, or on the surface) while the
// other's map takes p within that one's surface, and to no content nested in it, the other's
// content lies at p and the smaller one would write what lies about itself over it: the other
// structure takes p, with its map's value in `mapped`. -1 where none does.
int besideShowingOwn(int s, const Eigen::Vector3d& p, const Eigen::Vector3f& end, const FlowData& data, const Context& context, const Scratch& scratch, Eigen::Vector3f& mapped)
{
	int taker = -1;
	bool beside = false;
	for (int t = 0; t < context.structures; ++t)
	{
		const std::size_t u = static_cast<std::size_t>(t);
		if (t == s || !scratch.measured[u] || scratch.distances[u] > 0.0f || context.liesIn(s, t) || context.liesIn(t, s))
			continue;
		if (!beside)
		{
			beside = true;
			// A read on the surface to rounding (a voxel centre on a flat face) may lie either side.
			if (contentDistance(s, shownPoint(end, data), data, context) < -(ApplyASCDeformation::kRegionOutwardNodes + kOnSurface) * data.structures[static_cast<std::size_t>(s)].spacing)
				return -1;
		}
		if (!heldBefore(t, taker, data))
			continue;
		const Eigen::Vector3f own = structureMap(t, p, data, context);
		if (beyondSurface(t, own, data, context) == Beyond::Own && !landsInNested(t, p, own, data, context))
		{
			taker = t;
			mapped = own;
		}
	}
	return taker;
}

}

int holderOf(const Eigen::Vector3d& p, const FlowData& data, const Context& context, Scratch& scratch, Eigen::Vector3f& mapped, int& wall)
{
	wall = -1;
	if (context.structures == 0)
		return -1;
	const std::size_t structures = static_cast<std::size_t>(context.structures);
	scratch.distances.assign(structures, 0.0f);
	scratch.measured.assign(structures, 0);
	scratch.weights.assign(structures, 0.0f);
	scratch.counts.resize(structures);
	scratch.countsFor = kCountsUnknown;
	measure(0, p.cast<float>(), data, context, scratch, -1, false);

	// Held by regions: the innermost's own map, unless that takes the point where a structure
	// nested in it came from, whose content it would copy a second time (that structure moved
	// away from there); then the next holder's, outwards. Where no holder's map lands in its own
	// part of the source, the point lies in a gap inside the innermost holder, which that holder's
	// own content flows into around the structures nested in it.
	const auto before = [&](std::size_t a, int b) { return heldBefore(static_cast<int>(a), b, data); };
	// A holder whose map reads a voxel that its labels leave open between its content and what
	// lies about it may show its own content there or what lies about it: p is its own where a
	// holder further out reads a voxel within its own surface (the holder's content lies about p,
	// so what the voxel shows belongs there either way), and passes on where none does (there it
	// sticks out of the structures about it, whose content it would carry out of them).
	int open = -1;
	Eigen::Vector3f openMapped = Eigen::Vector3f::Zero();
	// A label map is read by its nearest voxel: a structure's content shows wherever its map reads
	// a voxel whose centre lies within its surface, which may be just beyond its moved region
	// (within a voxel's diagonal of it). A structure about as thin as a voxel, whose region the
	// moved lattice may pass between, would show its content nowhere: such a point is held by it
	// as well. An image read by interpolation shows a structure's content as much as its map's read
	// falls on voxels of it: a thin structure holds such a point where most of that read does, or
	// where some does, the voxel nearest the read is its own, and no structure beside it near p
	// shows its own content by most of its read (its content, moved, would else show nowhere, or
	// only where it came from, read by the maps about it).
	scratch.readsOwn.assign(structures, 0);
	if (data.readsNearestVoxel || data.readsInterpolated)
	{
		// A voxel's diagonal at most, with room for maps that stretch.
		const float reach = data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().sum();
		const Eigen::Vector3f x = p.cast<float>();
		const auto near = [&](std::size_t s) {
			if (scratch.measured[s] && scratch.distances[s] <= 0.0f)
				return true;
			if (!context.thin[s])
				return false;
			const Step& step = context.flow[s];
			return (scratch.measured[s] ? scratch.distances[s] : (x - step.centre).norm() - step.radius) <= 2.0f * reach;
		};
		const auto shareOf = [&](std::size_t s) { return ownShareOfRead(static_cast<int>(s), structureMap(static_cast<int>(s), p, data, context), data, context); };
		for (std::size_t s = 0; s < structures; ++s)
		{
			if (!context.thin[s] || (scratch.measured[s] && scratch.distances[s] <= 0.0f) || !near(s))
				continue;
			if (data.readsNearestVoxel)
			{
				const Eigen::Vector3f own = structureMap(static_cast<int>(s), p, data, context);
				const Beyond beyond = beyondSurface(static_cast<int>(s), own, data, context);
				scratch.readsOwn[s] = beyond == Beyond::Own || (beyond == Beyond::Open && readsOpenVoxel(static_cast<int>(s), own, data, context));
				continue;
			}
			const Eigen::Vector3f own = structureMap(static_cast<int>(s), p, data, context);
			const float share = ownShareOfRead(static_cast<int>(s), own, data, context);
			bool held = share >= 0.5f;
			if (!held && share > 0.0f && nearestReadOwn(static_cast<int>(s), own, data, context))
			{
				// Below half, only where the voxel nearest the read may be its own: a speck whose
				// read the lattice passes by below half everywhere shows its content there, and no
				// more than a voxel of what lay about it is carried along with it (further out,
				// the read is mostly what lay about it, which a speck that moved away from there
				// would carry out of its place). There a structure it lies in that shows its own
				// content by most (it moved into that content) yields too, as a writer reading the
				// nearest voxel would show the speck; one beside it does not.
				bool aside = false;
				for (std::size_t t = 0; t < structures && !aside; ++t)
					aside = t != s && !context.liesIn(static_cast<int>(s), static_cast<int>(t)) && near(t) && shareOf(t) >= 0.5f;
				held = !aside;
			}
			scratch.readsOwn[s] = held;
		}
	}
	for (int tried = -1;;)
	{
		int holder = -1;
		for (std::size_t s = 0; s < structures; ++s)
			if (((scratch.measured[s] && scratch.distances[s] <= 0.0f) || scratch.readsOwn[s]) && (tried < 0 || !before(s, tried)) && static_cast<int>(s) != tried && before(s, holder))
				holder = static_cast<int>(s);
		if (holder < 0)
			return -1;
		mapped = structureMap(holder, p, data, context);
		tried = holder;
		if (open >= 0 && beyondSurface(holder, mapped, data, context) == Beyond::Own)
		{
			mapped = openMapped;
			return open;
		}
		if (landsInNested(holder, p, mapped, data, context))
		{
			if (wall < 0)
				wall = holder;
			continue;
		}
		// A structure the wall lies in whose map reads none of its own content at p (the wall, moved,
		// reaches out of it there) would show what lies about it inside the wall: p stays in the
		// wall's gap, as it would beyond that structure. A read that falls on a voxel's centre
		// weighs its neighbours by rounding alone, which shows nothing.
		if (wall >= 0 && data.readsInterpolated && context.liesIn(wall, holder) && !(ownShareOfRead(holder, mapped, data, context) >= kShownShare))
			continue;
		const Beyond beyond = showsBeyondItself(holder, p, mapped, data, context, scratch);
		if (beyond == Beyond::Own || (beyond == Beyond::Open && readsOpenVoxel(holder, mapped, data, context)))
		{
			Eigen::Vector3f beside = Eigen::Vector3f::Zero();
			const int other = besideShowingOwn(holder, p, mapped, data, context, scratch, beside);
			if (other < 0)
				return holder;
			mapped = beside;
			return other;
		}
		if (beyond == Beyond::Open)
		{
			open = holder;
			openMapped = mapped;
		}
	}
}

namespace {

// F(p), and the gap p lies in: inside the structure `gap`, or in the open gap about the structures
// (-1: held by none, inside none); kHeld where a structure's own map takes it.
constexpr int kHeld = -2;

// Where the flow of a point of a gap starts, and what the structures' own maps add to their
// affine maps there, blended by the weights at the start.
struct FlowStart
{
	Eigen::Vector3f x = Eigen::Vector3f::Zero();
	int wall = -1;
	// The structure whose own map takes p (holderOf()), or -1; noted whatever mapBeforeFlow() tells.
	int holder = -1;
	Eigen::Vector3f rest = Eigen::Vector3f::Zero();
	float restWeight = 0.0f;

	// F(p), the flow having taken x to `flowed`.
	Eigen::Vector3d end(const Eigen::Vector3f& flowed) const { return (flowed + rest / restWeight).cast<double>(); }
};

// F(p) where it takes no steps of the flow (true, its value in `value`): where a structure's own
// map takes p, or one path class governs its flow. Else false, with where the flow starts in
// `start` and the weights of its first step in the scratch.
bool mapBeforeFlow(const Eigen::Vector3d& p, const FlowData& data, const Context& context, Scratch& scratch, int& gap, Eigen::Vector3d& value, FlowStart& start)
{
	gap = kHeld;
	if (context.structures == 0)
	{
		float weightSum = 0.0f;
		const Eigen::Vector3f sum = meanOfGroupMaps(p, data, context, 0, data.controlPoints.size(), weightSum);
		value = (sum / weightSum).cast<double>();
		return true;
	}
	Eigen::Vector3f own;
	int wall = -1;
	start.holder = holderOf(p, data, context, scratch, own, wall);
	if (start.holder >= 0)
	{
		value = own.cast<double>();
		return true;
	}
	gap = wall;
	const std::size_t structures = static_cast<std::size_t>(context.structures);
	start.x = p.cast<float>();
	start.wall = wall;
	if (wall >= 0 || context.anyNested)
		measure(0, start.x, data, context, scratch, wall, true);

	// In a gap: what the structures' own maps add to their affine maps, blended by the weights at
	// the start, then the flow.
	start.rest = Eigen::Vector3f::Zero();
	start.restWeight = 0.0f;
	for (std::size_t s = 0; s < structures; ++s)
	{
		const float w = scratch.weights[s];
		if (w > 0.0f)
		{
			start.rest += w * (structureMap(static_cast<int>(s), p, data, context) - groupMap(context.structureMatrices[s], p));
			start.restWeight += w;
		}
	}
	Eigen::Vector3f x = start.x;
	if (wall < 0 && governedFlow(context, scratch, x))
	{
		value = start.end(x);
		return true;
	}
	return false;
}

// Where the steps of the flow take a point from its start, the weights of the first step in the
// scratch.
Eigen::Vector3f flowFrom(const FlowStart& start, const FlowData& data, const Context& context, Scratch& scratch)
{
	const std::size_t structures = static_cast<std::size_t>(context.structures);
	const int wall = start.wall;
	Eigen::Vector3f x = start.x;
	for (int k = 0; k < context.steps; ++k)
	{
		if (k > 0)
			measure(k, x, data, context, scratch, wall, true);
		const Step* steps = context.flow.data() + static_cast<std::size_t>(k) * structures;
		const float* weights = scratch.weights.data();
		// Where one structure alone weighs in, fully (the others lie beyond its reach), the mean
		// below is that structure's step, to the last bit: 0 + 1 * y, divided by 1.
		std::size_t alone = structures;
		for (std::size_t s = 0; s < structures; ++s)
			if (weights[s] > 0.0f)
				alone = alone == structures && weights[s] == 1.0f ? s : structures + 1;
		if (alone < structures)
		{
			x = Eigen::Vector3f::Zero() + apply(steps[alone].step, x);
			continue;
		}
		Eigen::Vector3f sum = Eigen::Vector3f::Zero();
		float weightSum = 0.0f;
		for (std::size_t s = 0; s < structures; ++s)
		{
			const float w = weights[s];
			if (w > 0.0f)
			{
				sum += w * apply(steps[s].step, x);
				weightSum += w;
			}
		}
		x = sum / weightSum;
	}
	return x;
}

Eigen::Vector3d mapAt(const Eigen::Vector3d& p, const FlowData& data, const Context& context, Scratch& scratch, int& gap)
{
	Eigen::Vector3d value;
	FlowStart start;
	if (mapBeforeFlow(p, data, context, scratch, gap, value, start))
		return value;
	return start.end(flowFrom(start, data, context, scratch));
}

// The units that fuse a multiply and an add would round once where the scalar flow rounds twice.
// The options given here replace the build's, which do not trap on floating-point faults either
// (the lanes' selections are made by masks only then).
#if TALVENOR_CLONES_FOR_WIDER_VECTORS
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off", "no-trapping-math")
#endif

// The flow of several points of the gaps at once, side by side: the same steps in the same order
// as flowFrom() takes for each point alone, to the last bit, but laid out lane by lane so that
// the points' independent work fills the processor (and its vector units) where one point's steps
// would wait on each other. Every structure that counts is measured in every lane; a lane uses
// a distance only where measure() would have measured it. A lane whose weights are one
// structure's alone takes 0 + 1 * y, divided by 1: that structure's step, as flowFrom() takes it.
class FlowLanes
{
public:
	static constexpr int kLanes = 16;

	explicit FlowLanes(const Context& context)
		: m_structures(context.structures)
		, m_weights(static_cast<std::size_t>(m_structures) * kLanes, 0.0f)
		, m_distances(static_cast<std::size_t>(m_structures) * kLanes, 0.0f)
		, m_bounds(static_cast<std::size_t>(m_structures) * kLanes, 0.0f)
		, m_counts(static_cast<std::size_t>(m_structures) * kLanes, 0)
	{
	}

	int size() const { return m_size; }
	bool full() const { return m_size == kLanes; }
	void clear() { m_size = 0; }

	// A point's flow from `start`, the weights of its first step in the scratch; its lane.
	int add(const FlowStart& start, const Context& context, const Scratch& scratch)
	{
		const int lane = m_size++;
		for (int a = 0; a < 3; ++a)
			m_x[a][lane] = start.x[a];
		m_wall[lane] = start.wall;
		for (int s = 0; s < m_structures; ++s)
		{
			const std::size_t at = static_cast<std::size_t>(s) * kLanes + static_cast<std::size_t>(lane);
			m_weights[at] = scratch.weights[static_cast<std::size_t>(s)];
			m_counts[at] = context.regions[static_cast<std::size_t>(s)] && bordersGap(s, context, start.wall);
		}
		return lane;
	}

	// Takes every lane's point through the steps of the flow.
	TALVENOR_WIDER_VECTORS void run(const FlowData& data, const Context& context)
	{
		if (m_size == 0)
			return;
		// The lanes left empty repeat the first one.
		for (int lane = m_size; lane < kLanes; ++lane)
		{
			for (int a = 0; a < 3; ++a)
				m_x[a][lane] = m_x[a][0];
			m_wall[lane] = m_wall[0];
			for (int s = 0; s < m_structures; ++s)
			{
				const std::size_t at = static_cast<std::size_t>(s) * kLanes;
				m_weights[at + static_cast<std::size_t>(lane)] = m_weights[at];
				m_counts[at + static_cast<std::size_t>(lane)] = m_counts[at];
			}
		}
		for (int k = 0; k < context.steps; ++k)
		{
			if (k > 0)
				measure(k, data, context);
			step(context.flow.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(m_structures));
		}
	}

	Eigen::Vector3f x(int lane) const { return Eigen::Vector3f(m_x[0][lane], m_x[1][lane], m_x[2][lane]); }

private:
	using Lanes = float[kLanes];

	// A row of an affine map applied to a point, summed as apply() sums it.
	TALVENOR_INLINE_INTO_CLONES static float row(const Eigen::Matrix<float, 3, 4>& m, int r, float x, float y, float z)
	{
		return (m(r, 0) * x + m(r, 1) * y) + (m(r, 2) * z + m(r, 3) * 1.0f);
	}

	// The square roots of a row of lanes, in place, as std::sqrt takes them (both round correctly).
	TALVENOR_INLINE_INTO_CLONES static void squareRoots(Lanes& v)
	{
#if TALVENOR_CLONES_FOR_WIDER_VECTORS
		// A whole row at once on the build's widest unit: read back a quarter at a time, a row just
		// stored waits for the store.
#pragma omp simd
		for (int l = 0; l < kLanes; ++l)
			v[l] = __builtin_sqrtf(v[l]);
#elif defined(__SSE__)
		static_assert(kLanes % 4 == 0);
		for (int l = 0; l < kLanes; l += 4)
			_mm_storeu_ps(v + l, _mm_sqrt_ps(_mm_loadu_ps(v + l)));
#else
		for (int l = 0; l < kLanes; ++l)
			v[l] = std::sqrt(v[l]);
#endif
	}

	// The first and the second of two floats read together from memory.
	TALVENOR_INLINE_INTO_CLONES static float first(std::uint64_t pair)
	{
		return std::bit_cast<float>(static_cast<std::uint32_t>(std::endian::native == std::endian::little ? pair : pair >> 32));
	}
	TALVENOR_INLINE_INTO_CLONES static float second(std::uint64_t pair)
	{
		return std::bit_cast<float>(static_cast<std::uint32_t>(std::endian::native == std::endian::little ? pair >> 32 : pair));
	}

	TALVENOR_INLINE_INTO_CLONES float* lanes(std::vector<float>& values, int s) { return values.data() + static_cast<std::size_t>(s) * kLanes; }

	// measure() in every lane, its choices made by selection rather than by branches.
	TALVENOR_INLINE_INTO_CLONES void measure(int k, const FlowData& data, const Context& context)
	{
		constexpr float infinity = std::numeric_limits<float>::infinity();
		const Step* steps = context.flow.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(m_structures);
		Lanes nearestBound;
		int nearestBall[kLanes];
		for (int l = 0; l < kLanes; ++l)
		{
			nearestBound[l] = infinity;
			nearestBall[l] = -1;
		}
		for (int s = 0; s < m_structures; ++s)
		{
			const Step& step = steps[s];
			const int* counts = m_counts.data() + static_cast<std::size_t>(s) * kLanes;
			float* bounds = lanes(m_bounds, s);
			const float cx = step.centre.x(), cy = step.centre.y(), cz = step.centre.z(), radius = step.radius;
			Lanes ball;
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float dx = m_x[0][l] - cx, dy = m_x[1][l] - cy, dz = m_x[2][l] - cz;
				ball[l] = (dz * dz + dy * dy) + dx * dx;
			}
			squareRoots(ball);
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float outside = ball[l] - radius;
				const float own = s == m_wall[l] ? -infinity : outside;
				bounds[l] = counts[l] != 0 ? own : infinity;
			}
			// A structure that does not count has the bound infinity, never nearer.
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const bool nearer = bounds[l] < nearestBound[l];
				nearestBound[l] = nearer ? bounds[l] : nearestBound[l];
				nearestBall[l] = nearer ? s : nearestBall[l];
			}
		}
		for (int s = 0; s < m_structures; ++s)
		{
			const int* counts = m_counts.data() + static_cast<std::size_t>(s) * kLanes;
			if (std::any_of(counts, counts + kLanes, [](int c) { return c != 0; }))
				sample(s, steps[s], data.structures[static_cast<std::size_t>(s)]);
		}
		// The structures measure() measures first: those whose ball holds the point, and the
		// nearest ball's; then every other within reach of the nearest of those.
		Lanes nearest;
		for (int l = 0; l < kLanes; ++l)
			nearest[l] = infinity;
		for (int s = 0; s < m_structures; ++s)
		{
			const float* bounds = lanes(m_bounds, s);
			const float* distances = lanes(m_distances, s);
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float d = distances[l] < 0.0f ? 0.0f : distances[l];
				const bool first = (bounds[l] <= 0.0f) | (s == nearestBall[l]);
				nearest[l] = (first & (d < nearest[l])) ? d : nearest[l];
			}
		}
		Lanes reach;
		for (int l = 0; l < kLanes; ++l)
			reach[l] = ApplyASCDeformation::kStructureReach * (nearest[l] + ApplyASCDeformation::kStructureSlack) - ApplyASCDeformation::kStructureSlack;
		for (int s = 0; s < m_structures; ++s)
		{
			const float* bounds = lanes(m_bounds, s);
			const float* distances = lanes(m_distances, s);
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float d = distances[l] < 0.0f ? 0.0f : distances[l];
				const bool second = !((bounds[l] <= 0.0f) | (s == nearestBall[l])) & (bounds[l] < reach[l]);
				nearest[l] = (second & (d < nearest[l])) ? d : nearest[l];
			}
		}
		// structureWeight() of every measured structure, 0 for the others.
		constexpr float slack = ApplyASCDeformation::kStructureSlack;
		for (int s = 0; s < m_structures; ++s)
		{
			const float* bounds = lanes(m_bounds, s);
			const float* distances = lanes(m_distances, s);
			float* weights = lanes(m_weights, s);
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const bool measured = (bounds[l] <= 0.0f) | (s == nearestBall[l]) | (bounds[l] < reach[l]);
				const float d = distances[l] < 0.0f ? 0.0f : distances[l];
				const float ratio = (d + slack) / (nearest[l] + slack);
				const float v = (ratio - 1.0f) / (ApplyASCDeformation::kStructureReach - 1.0f);
				const float low = v < 0.0f ? 0.0f : v;
				const float t = 1.0f < low ? 1.0f : low;
				const float smooth = 1.0f - t * t * (3.0f - 2.0f * t);
				const bool alike = (d == nearest[l]) & (nearest[l] + slack < infinity);
				const float weight = alike ? 1.0f : smooth;
				weights[l] = measured ? weight : 0.0f;
			}
		}
	}

	// Structure s's distance in every lane, as measure() takes it: sampleRegion() at the point
	// taken to the region's grid, in the flow's millimetres, negative inside the wall.
	TALVENOR_INLINE_INTO_CLONES void sample(int s, const Step& step, const FlowRegion& r)
	{
		const int nx = r.size.x(), ny = r.size.y(), nz = r.size.z();
		const float lastX = static_cast<float>(nx - 1), lastY = static_cast<float>(ny - 1), lastZ = static_cast<float>(nz - 1);
		Lanes c[3], outside;
#pragma omp simd
		for (int l = 0; l < kLanes; ++l)
		{
			const float x = m_x[0][l], y = m_x[1][l], z = m_x[2][l];
			const float gx = row(step.toRegion, 0, x, y, z), gy = row(step.toRegion, 1, x, y, z), gz = row(step.toRegion, 2, x, y, z);
			// As cwiseMax(0), then cwiseMin(last), take them.
			const float mx = gx < 0.0f ? 0.0f : gx, my = gy < 0.0f ? 0.0f : gy, mz = gz < 0.0f ? 0.0f : gz;
			c[0][l] = lastX < mx ? lastX : mx;
			c[1][l] = lastY < my ? lastY : my;
			c[2][l] = lastZ < mz ? lastZ : mz;
			const float bx = gx - c[0][l], by = gy - c[1][l], bz = gz - c[2][l];
			outside[l] = (bz * bz + by * by) + bx * bx;
		}
		// The square root of 0 is 0, as sampleRegion() takes it where nothing lies beyond the grid.
		squareRoots(outside);
		// The grids' nodes are counted in ints where the region was made (see hasRegion()).
		const int rowStride = nx, sliceStride = nx * ny;
		const float* grid = r.distances.data();
		float* distances = lanes(m_distances, s);
		const float spacing = r.spacing, factor = step.factor;
		int at[kLanes];
		Lanes f[3];
#pragma omp simd
		for (int l = 0; l < kLanes; ++l)
		{
			// The clamped coordinates are not negative: truncation is their floor.
			const int tx = static_cast<int>(c[0][l]), ty = static_cast<int>(c[1][l]), tz = static_cast<int>(c[2][l]);
			const int ix = tx < nx - 2 ? tx : nx - 2, iy = ty < ny - 2 ? ty : ny - 2, iz = tz < nz - 2 ? tz : nz - 2;
			f[0][l] = c[0][l] - static_cast<float>(ix);
			f[1][l] = c[1][l] - static_cast<float>(iy);
			f[2][l] = c[2][l] - static_cast<float>(iz);
			at[l] = (iz * ny + iy) * rowStride + ix;
		}
		// The corners of each lane's cell, read two neighbours along x at once (the vector units
		// would read them one by one): the lower (x, x + 1) pair of the cell's four rows.
		std::uint64_t pairs[4][kLanes];
		for (int l = 0; l < kLanes; ++l)
		{
			const float* cell = grid + at[l];
			std::memcpy(&pairs[0][l], cell, sizeof(std::uint64_t));
			std::memcpy(&pairs[1][l], cell + rowStride, sizeof(std::uint64_t));
			std::memcpy(&pairs[2][l], cell + sliceStride, sizeof(std::uint64_t));
			std::memcpy(&pairs[3][l], cell + sliceStride + rowStride, sizeof(std::uint64_t));
		}
#pragma omp simd
		for (int l = 0; l < kLanes; ++l)
		{
			const float fx = f[0][l], fy = f[1][l], fz = f[2][l];
			const float d000 = first(pairs[0][l]), d100 = second(pairs[0][l]), d010 = first(pairs[1][l]), d110 = second(pairs[1][l]);
			const float d001 = first(pairs[2][l]), d101 = second(pairs[2][l]), d011 = first(pairs[3][l]), d111 = second(pairs[3][l]);
			const float x00 = d000 + fx * (d100 - d000);
			const float x10 = d010 + fx * (d110 - d010);
			const float x01 = d001 + fx * (d101 - d001);
			const float x11 = d011 + fx * (d111 - d011);
			const float y0 = x00 + fy * (x10 - x00);
			const float y1 = x01 + fy * (x11 - x01);
			const float distance = (y0 + fz * (y1 - y0) + outside[l] * spacing) * factor;
			const float inside = -distance;
			distances[l] = s == m_wall[l] ? inside : distance;
		}
	}

	// One step of the flow in every lane: the mean of the structures' steps by their weights.
	TALVENOR_INLINE_INTO_CLONES void step(const Step* steps)
	{
		Lanes sumX = {}, sumY = {}, sumZ = {}, weightSum = {};
		for (int s = 0; s < m_structures; ++s)
		{
			// The map's entries held apart, so that the loop below reads them once.
			const Eigen::Matrix<float, 3, 4>& m = steps[s].step;
			const float m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2), m03 = m(0, 3);
			const float m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2), m13 = m(1, 3);
			const float m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2), m23 = m(2, 3);
			const float* weights = lanes(m_weights, s);
			// Every lane's terms are made, and those of structures that do not weigh in there are
			// left out of its sums (adding 0 to a sum that starts at +0 keeps it). The rows are
			// summed as row() sums them. The terms are made apart from the sums: in one loop the
			// compiler would make them only where they count, in branches that no vector unit
			// takes.
			Lanes tx, ty, tz;
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float w = weights[l];
				const float x = m_x[0][l], y = m_x[1][l], z = m_x[2][l];
				tx[l] = w * ((m00 * x + m01 * y) + (m02 * z + m03 * 1.0f));
				ty[l] = w * ((m10 * x + m11 * y) + (m12 * z + m13 * 1.0f));
				tz[l] = w * ((m20 * x + m21 * y) + (m22 * z + m23 * 1.0f));
			}
#pragma omp simd
			for (int l = 0; l < kLanes; ++l)
			{
				const float w = weights[l];
				const bool counts = w > 0.0f;
				const float kx = counts ? tx[l] : 0.0f, ky = counts ? ty[l] : 0.0f, kz = counts ? tz[l] : 0.0f, kw = counts ? w : 0.0f;
				sumX[l] = sumX[l] + kx;
				sumY[l] = sumY[l] + ky;
				sumZ[l] = sumZ[l] + kz;
				weightSum[l] = weightSum[l] + kw;
			}
		}
#pragma omp simd
		for (int l = 0; l < kLanes; ++l)
		{
			m_x[0][l] = sumX[l] / weightSum[l];
			m_x[1][l] = sumY[l] / weightSum[l];
			m_x[2][l] = sumZ[l] / weightSum[l];
		}
	}

	int m_structures = 0;
	int m_size = 0;
	float m_x[3][kLanes] = {};
	int m_wall[kLanes] = {};
	// Per structure, a row of kLanes.
	std::vector<float> m_weights;
	std::vector<float> m_distances;
	std::vector<float> m_bounds;
	std::vector<int> m_counts;
};

#if TALVENOR_CLONES_FOR_WIDER_VECTORS
#pragma GCC pop_options
#endif

}

Eigen::Vector3d forwardMap(const Eigen::Vector3d& p, const FlowData& data, const Context& context, Scratch& scratch)
{
	int gap = kHeld;
	return mapAt(p, data, context, scratch, gap);
}

namespace {

// The nearest point about `from` that `accepts`: along the directions to a voxel's 26 neighbours,
// on rings `step` apart out to `rings` of them; none where no such point is accepted.
template <typename Accepts>
std::optional<Eigen::Vector3d> nearestAccepted(const Eigen::Vector3d& from, double step, int rings, const Accepts& accepts)
{
	for (int k = 1; k <= rings; ++k)
		for (int z = -1; z <= 1; ++z)
			for (int y = -1; y <= 1; ++y)
				for (int x = -1; x <= 1; ++x)
				{
					if (x == 0 && y == 0 && z == 0)
						continue;
					const Eigen::Vector3d q = from + (step * k) * Eigen::Vector3d(x, y, z).normalized();
					if (accepts(q))
						return q;
				}
	return std::nullopt;
}

// keptInGap() as the regions stand.
Eigen::Vector3d keptAsRegionsStand(const Eigen::Vector3d& p, const Eigen::Vector3d& flowed, const FlowData& data, const Context& context, float reach, int wall)
{
	const Eigen::Vector3f start = p.cast<float>();
	// Inside a structure that lies in another the gap ends in its own content: past its surface
	// (for an image read by its nearest voxel, where the voxel read lies past it) lies the content
	// of a structure about it, which does not belong in it.
	const bool walled = wall >= 0 && context.parents[static_cast<std::size_t>(wall)] >= 0;
	// How far p lies from a structure where the maps start.
	const auto fromStart = [&](int s) {
		const Step& step = context.flow[static_cast<std::size_t>(s)];
		return sampleRegion(data.structures[static_cast<std::size_t>(s)], apply(step.toRegion, start)) * step.factor;
	};
	// Inside a structure that lies in no other, past its surface lies the open space about it. Near
	// that surface an end past it is right (the writer's reach takes in both sides), but a point
	// that starts more than a reach within it (where a nested structure left its place) ends in its
	// content: past the surface it would read the background. Where a structure sharing a part of
	// its inside reaches out through that surface, the place it left opens on the outside, and the
	// flow there may end past the surface.
	// An image read by its nearest voxel shows at p no more than the voxel read there: where the
	// wall's own map reads a voxel within its surface, the wall's content lies at p (a structure
	// nested in it moved away from there), however near its surface p lies, and an end past that
	// surface would show what lies about the wall instead; in a wall a voxel or two thin, every
	// point of the place a nested structure left lies that near.
	const bool outermost = wall >= 0 && !walled && std::find(context.sharers.begin(), context.sharers.end(), wall) == context.sharers.end();
	const bool deepInOutermost = outermost &&
		(fromStart(wall) < -ApplyASCDeformation::kRegionOutwardNodes * data.structures[static_cast<std::size_t>(wall)].spacing * context.flow[static_cast<std::size_t>(wall)].factor - reach ||
			(data.readsNearestVoxel && beyondSurface(wall, structureMap(wall, p, data, context), data, context) == Beyond::Own));
	const auto pastWall = [&](const Eigen::Vector3f& end) { return (walled || deepInOutermost) && beyondSurface(wall, end, data, context) != Beyond::Own; };
	// Inside a structure the gap ends in its content, which flows into it: neither the wall nor the
	// structures about it are kept clear of, nor a structure without a region.
	const auto notKeptClear = [&](int r) {
		return !hasRegion(data.structures[static_cast<std::size_t>(r)]) || (wall >= 0 && (r == wall || context.liesIn(wall, r)));
	};
	// An image read by its nearest voxel shows at the end the content of the voxel read there, whose
	// centre may lie within a structure's zero level (where its content may stand) while the end
	// lies clear of its content. In a gap inside a structure, where p starts farther than half a
	// voxel's diagonal from that structure and its own map at p reads a voxel beyond its surface
	// (passing p on, see holderOf()), its motion brings none of its content there, and the voxel
	// would show it a second time.
	const float halfDiagonal = 0.5f * data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().norm();
	const auto showsContentNotBrought = [&](int r, const Eigen::Vector3f& end, float started) {
		return wall >= 0 && data.readsNearestVoxel && started > halfDiagonal &&
			contentDistance(r, shownPoint(end, data), data, context) <= data.structures[static_cast<std::size_t>(r)].contentReach &&
			beyondSurface(r, structureMap(r, p, data, context), data, context) == Beyond::Past;
	};
	// A point of the gap ends outside every structure's content, and within `reach` of one only
	// about as far from it as it starts from that structure: a flow that carried it a quarter of a
	// reach nearer than that has pressed it against the content, which a writer would show there.
	const auto keepsClear = [&](const Eigen::Vector3d& q) {
		const Eigen::Vector3f end = q.cast<float>();
		if (pastWall(end))
			return false;
		for (int r = 0; r < context.structures; ++r)
		{
			if (notKeptClear(r))
				continue;
			const float distance = contentDistance(r, end, data, context);
			// In the open gap an end beyond the reach of r's content keeps clear of it, however
			// far the point starts from it.
			if (wall < 0 && distance > reach)
				continue;
			const float started = fromStart(r);
			// Inside a structure, a point that starts in a nested structure's content without
			// that structure holding it (just beyond the surface its content ends at, within the
			// zero level that stands out from it) may end as deep in that content as it starts,
			// not a quarter of a reach deeper.
			if (wall >= 0 && started <= 0.0f)
			{
				if (distance < started - 0.25f * reach)
					return false;
				continue;
			}
			if (distance <= 0.0f || (distance <= reach && distance < started - 0.25f * reach) || showsContentNotBrought(r, end, started))
				return false;
		}
		return true;
	};
	if (keepsClear(flowed))
		return flowed;
	std::vector<std::pair<float, int>> byDistance;
	for (int s = 0; s < context.structures; ++s)
		if (hasRegion(data.structures[static_cast<std::size_t>(s)]))
			byDistance.emplace_back(fromStart(s), s);
	std::sort(byDistance.begin(), byDistance.end());
	for (const auto& [distance, s] : byDistance)
	{
		const Eigen::Vector3d q = groupMap(context.structureMatrices[static_cast<std::size_t>(s)], p).cast<double>();
		if (keepsClear(q))
			return q;
	}
	// No map keeps clear (structures that share a band at rest and moved against each other take
	// the point into that band whichever map it follows): push the flow's end out of the contents
	// it lies in, down each one's distance, to just outside all of them, and back within the
	// wall's surface where it passed it.
	const auto inContent = [&](const Eigen::Vector3f& end) {
		for (int r = 0; r < context.structures; ++r)
		{
			if (notKeptClear(r))
				continue;
			if (contentDistance(r, end, data, context) <= 0.5f * reach || showsContentNotBrought(r, end, fromStart(r)))
				return r;
		}
		return -1;
	};
	Eigen::Vector3f end = flowed.cast<float>();
	const float h = 0.25f * reach;
	const float voxel = data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().maxCoeff();
	for (int k = 0; k < 16; ++k)
	{
		int r = inContent(end);
		// How far outside r the end goes: a quarter of a reach past where contents count, or, past
		// that already while the voxel read lies in r's content, half a voxel farther; back in the
		// wall, a quarter of a reach within its surface.
		float target = 0.75f * reach;
		if (r >= 0)
		{
			const float distance = contentDistance(r, end, data, context);
			if (distance > 0.5f * reach)
				target = std::max(target, distance + 0.5f * voxel);
		}
		if (r < 0 && pastWall(end))
		{
			r = wall;
			target = -0.25f * reach;
		}
		if (r < 0)
			return end.cast<double>();
		const Eigen::Vector3f gradient = contentDistanceRise(r, end, h, data, context);
		if (gradient.norm() <= 0.0f)
			break;
		end += gradient.normalized() * (target - contentDistance(r, end, data, context));
	}
	// Where a nested structure reached to the wall's surface, the wall's content about the place
	// it left is thinner than the reach, and the pushes out of the one and back into the other
	// undo each other (the flow's end, pressed against the nested content, would stand); so do the
	// pushes out of two structures beside each other that share a band of their insides, out of
	// either into the other. Then take the nearest point about the flow's end, out to eight
	// reaches, that keeps clear.
	if (walled || deepInOutermost || wall < 0)
		if (const auto q = nearestAccepted(flowed, 0.25 * reach, 32, keepsClear))
			return *q;
	return flowed;
}

}

Eigen::Vector3d keptInGap(const Eigen::Vector3d& p, const Eigen::Vector3d& flowed, const FlowData& data, const Context& context, float reach, int wall)
{
	const Eigen::Vector3d end = keptAsRegionsStand(p, flowed, data, context, reach, wall);
	// Where labels gave the region of a wall that lies in another structure, the edge of its
	// content stands anywhere within its content's reach of its surface: an end whose voxel lies
	// that near the surface may show the content about the wall, which does not belong in it, though
	// the region says the wall's content lies there. Such an end is pushed into the wall, and out of
	// the contents lying in it, until its voxel lies surely in the wall's content and clear of
	// theirs, where a few pushes find such a point; else (a wall thinner than its labels tell) it
	// stays.
	if (wall < 0 || !data.readsNearestVoxel || context.parents[static_cast<std::size_t>(wall)] < 0)
		return end;
	const FlowRegion& region = data.structures[static_cast<std::size_t>(wall)];
	if (!(region.contentReach > 0.0f) || !hasRegion(region))
		return end;
	const float surely = -ApplyASCDeformation::kRegionOutwardNodes * region.spacing - region.contentReach;
	const auto shownDepth = [&](const Eigen::Vector3f& q) { return contentDistance(wall, shownPoint(q, data), data, context); };
	Eigen::Vector3f at = end.cast<float>();
	if (shownDepth(at) <= surely)
		return end;
	// The voxel read may lie up to half its diagonal from the point.
	const float halfDiagonal = 0.5f * data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().norm();
	const float h = 0.25f * reach;
	// A structure lying in the wall whose content the end's voxel may show, or -1.
	const auto showsInner = [&](const Eigen::Vector3f& q) {
		for (int r = 0; r < context.structures; ++r)
		{
			const FlowRegion& inner = data.structures[static_cast<std::size_t>(r)];
			if (context.liesIn(r, wall) && hasRegion(inner) &&
				(contentDistance(r, q, data, context) <= 0.5f * reach || contentDistance(r, shownPoint(q, data), data, context) <= inner.contentReach))
				return r;
		}
		return -1;
	};
	// Pushes into the wall and out of what lies in it, each to half a voxel's diagonal past where
	// its voxel counts, until neither is needed.
	for (int k = 0; k < 8; ++k)
	{
		int r = showsInner(at);
		float target = 0.0f;
		if (r >= 0)
			target = std::max(0.5f * reach, data.structures[static_cast<std::size_t>(r)].contentReach) + halfDiagonal;
		else if (shownDepth(at) > surely)
		{
			r = wall;
			target = surely - halfDiagonal;
		}
		else
			return at.cast<double>();
		const Eigen::Vector3f gradient = contentDistanceRise(r, at, h, data, context);
		if (!(gradient.norm() > 0.0f))
			break;
		at += gradient.normalized() * (target - contentDistance(r, at, data, context));
	}
	return end;
}

bool readWeighsIn(int r, const Eigen::Vector3f& end, const FlowData& data, const Context& context)
{
	// Far from the content no voxel of the read can lie in it.
	if (!context.readDrop.empty() && context.readDrop[static_cast<std::size_t>(r)] < std::numeric_limits<float>::infinity())
	{
		const float here = contentDistance(r, end, data, context);
		if (here - 1e-5f * std::abs(here) > context.readDrop[static_cast<std::size_t>(r)])
			return false;
	}
	const Eigen::Vector3f v = apply(data.endToVoxel.topRows<3>(), end);
	const Eigen::Vector3f low = v.array().floor();
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3f c = low + Eigen::Vector3f(static_cast<float>(corner & 1), static_cast<float>((corner >> 1) & 1), static_cast<float>((corner >> 2) & 1));
		// A voxel a whole voxel away along an axis weighs nothing.
		if (((v - c).cwiseAbs().array() >= 1.0f).any())
			continue;
		if (contentHolds(r, apply(data.voxelToEnd.topRows<3>(), c), data, context))
			return true;
	}
	return false;
}

namespace {

// Pushes `at`, where a read weighs in a voxel of structure r's content, away from that content in
// half voxels, up to four times, while `weighsIn` (the structure a read at a point weighs in, or
// -1) finds one; where r's distance shows no way out, `at` stays. Returns the structure the read
// at `at` still weighs in, or -1.
template <typename WeighsIn>
int pushedOutOfRead(Eigen::Vector3f& at, int r, float voxel, const WeighsIn& weighsIn, const FlowData& data, const Context& context)
{
	const float h = 0.25f * voxel;
	for (int k = 0; k < 4 && r >= 0; ++k)
	{
		const Eigen::Vector3f gradient = contentDistanceRise(r, at, h, data, context);
		if (!(gradient.norm() > 0.0f))
			break;
		at += gradient.normalized() * (0.5f * voxel);
		r = weighsIn(at);
	}
	return r;
}

// In the open gap about the structures: every structure counts whose own map at p reads none of
// its content (where it does, its own motion brings the edge of its content within the read's
// reach of p, and a read that blends it in shows it where it belongs). Where the read at `end`
// weighs in a voxel of such a structure's content, `end` is pushed away from that content in half
// voxels; where two structures lie close on either side (beside each other at rest, or sharing a
// band of their insides) the pushes out of one lead into the other, and the nearest point about
// `end`, out to eight voxels, whose read weighs in none (and that lies in no structure's content)
// is taken. Where none is found, `end` stands.
Eigen::Vector3d readClearInOpenGap(const Eigen::Vector3d& p, const Eigen::Vector3d& end, const FlowData& data, const Context& context)
{
	const float voxel = data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().maxCoeff();
	// Whether structure r counts, worked out only where a read weighs it in: most points of the
	// gap lie far from every content.
	std::vector<signed char> counts;
	const auto isFar = [&](int r) {
		if (counts.empty())
			counts.assign(static_cast<std::size_t>(context.structures), -1);
		signed char& known = counts[static_cast<std::size_t>(r)];
		if (known < 0)
			known = !readWeighsIn(r, structureMap(r, p, data, context), data, context);
		return known == 1;
	};
	const auto weighsIn = [&](const Eigen::Vector3f& at) {
		for (int r = 0; r < context.structures; ++r)
			if (hasRegion(data.structures[static_cast<std::size_t>(r)]) && readWeighsIn(r, at, data, context) && isFar(r))
				return r;
		return -1;
	};
	Eigen::Vector3f at = end.cast<float>();
	int r = weighsIn(at);
	if (r < 0)
		return end;
	// Nor may a point that `end` is moved to lie in any structure's content.
	const auto clear = [&](const Eigen::Vector3f& q) {
		if (weighsIn(q) >= 0)
			return false;
		for (int s = 0; s < context.structures; ++s)
			if (contentHolds(s, q, data, context))
				return false;
		return true;
	};
	r = pushedOutOfRead(at, r, voxel, weighsIn, data, context);
	if (r < 0 && clear(at))
		return at.cast<double>();
	const auto q = nearestAccepted(end, 0.5 * voxel, 16, [&](const Eigen::Vector3d& x) { return clear(x.cast<float>()); });
	return q ? *q : end;
}

}

Eigen::Vector3d readClearOfNested(const Eigen::Vector3d& p, const Eigen::Vector3d& end, const FlowData& data, const Context& context, int wall)
{
	if (!data.readsInterpolated || context.structures == 0)
		return end;
	if (wall < 0)
		return readClearInOpenGap(p, end, data, context);
	const float voxel = data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().maxCoeff();
	const Eigen::Vector3f start = p.cast<float>();
	// The structures whose place the gap fills: nested directly in the wall or sharing a part of
	// its inside (those nested deeper lie within them), where their content, as moved, lies more
	// than half a voxel from p: nearer, the voxels that hold the edge of their content may reach
	// p, and their value is written there by their own motion.
	const auto weighsIn = [&](const Eigen::Vector3f& at) {
		for (int r = 0; r < context.structures; ++r)
		{
			const std::size_t u = static_cast<std::size_t>(r);
			if (r == wall || !hasRegion(data.structures[u]) || (context.parents[u] != wall && context.sharers[u] != wall))
				continue;
			const Step& step = context.flow[u];
			if (sampleRegion(data.structures[u], apply(step.toRegion, start)) * step.factor > 0.5f * voxel && readWeighsIn(r, at, data, context))
				return r;
		}
		return -1;
	};
	Eigen::Vector3f at = end.cast<float>();
	int r = weighsIn(at);
	if (r < 0)
		return end;
	r = pushedOutOfRead(at, r, voxel, weighsIn, data, context);
	return r < 0 ? at.cast<double>() : end;
}

Eigen::Vector3d gapEnd(const Eigen::Vector3d& p, const Eigen::Vector3d& flowed, const FlowData& data, const Context& context, float reach, int wall)
{
	return readClearOfNested(p, keptInGap(p, flowed, data, context, reach, wall), data, context, wall);
}

Eigen::Vector3d fieldMap(const Eigen::Vector3d& p, const FlowData& data, const Context& context, Scratch& scratch, float reach)
{
	int gap = kHeld;
	const Eigen::Vector3d flowed = mapAt(p, data, context, scratch, gap);
	return gap != kHeld ? gapEnd(p, flowed, data, context, reach, gap) : flowed;
}

}

namespace Talvenor::WarpFlow {

namespace {

// Visits every node (x, y, z) of a grid of that size, its rows shared among the cores, each thread
// with scratch space of its own for the warp's map.
template <class Visit>
void forEachNode(const ImageDescriptor& d, Visit&& visit)
{
	const std::int64_t rows = static_cast<std::int64_t>(d.height) * d.slices;
#pragma omp parallel for schedule(dynamic, 1)
	for (std::int64_t row = 0; row < rows; ++row)
	{
		Scratch scratch;
		const int y = static_cast<int>(row % d.height);
		const int z = static_cast<int>(row / d.height);
		for (int x = 0; x < d.width; ++x)
			visit(x, y, z, scratch);
	}
}

std::size_t nodeIndex(const int (&size)[3], int x, int y, int z)
{
	return (static_cast<std::size_t>(z) * static_cast<std::size_t>(size[1]) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(size[0]) + static_cast<std::size_t>(x);
}

// Where the flow between structures bends sharply (where it parts around a structure, or where
// structures' paths cross), the map may change by more within a cell than its corners show. A
// node is bent where the field's second difference along an axis exceeds kBendPerSpacing of the
// grid's spacing; elsewhere the trilinear error in the cells about it stays below about a tenth
// of a cell.
constexpr double kBendPerSpacing = 0.25;

}

Field::Field(FlowData data)
	: m_data(std::move(data))
	, m_context(m_data)
{
}

Field::~Field() = default;

void Field::evaluate(const FlowData& data, const Context& context, MemImage& values, const Eigen::Matrix4d& textureToWorld, std::vector<int>* holders)
{
	const ImageDescriptor& d = values.descriptor();
	if (holders)
		holders->assign(static_cast<std::size_t>(d.numberOfPixels()), kOpenGap);
	const int size[3] = {d.width, d.height, d.slices};
	auto* out = static_cast<float*>(values.data());
	const auto write = [&](int x, int y, int z, const Eigen::Vector3d& p, const Eigen::Vector3d& mapped) {
		const Eigen::Vector3d u = mapped - p;
		float* node = out + d.index(x, y, z);
		node[0] = static_cast<float>(u.x());
		node[1] = static_cast<float>(u.y());
		node[2] = static_cast<float>(u.z());
	};
	// The nodes whose flow takes steps flow side by side, a batch at a time; a thread's batch
	// fills up over the rows it takes, so that few lanes run empty.
	const std::int64_t rows = static_cast<std::int64_t>(d.height) * d.slices;
	const auto point = [&](int x, int y, int z) {
		const Eigen::Vector4d t((x + 0.5) / d.width, (y + 0.5) / d.height, (z + 0.5) / d.slices, 1.0);
		return Eigen::Vector3d((textureToWorld * t).head<3>());
	};
#pragma omp parallel
	{
		Scratch scratch;
		FlowLanes lanes(context);
		FlowStart starts[FlowLanes::kLanes];
		int nodes[FlowLanes::kLanes][3];
		const auto flowLanes = [&] {
			lanes.run(data, context);
			for (int l = 0; l < lanes.size(); ++l)
			{
				const int(&node)[3] = nodes[l];
				write(node[0], node[1], node[2], point(node[0], node[1], node[2]), starts[l].end(lanes.x(l)));
			}
			lanes.clear();
		};
#pragma omp for schedule(dynamic, 1) nowait
		for (std::int64_t row = 0; row < rows; ++row)
		{
			const int y = static_cast<int>(row % d.height);
			const int z = static_cast<int>(row / d.height);
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d p = point(x, y, z);
				int gap = kHeld;
				Eigen::Vector3d value;
				FlowStart start;
				const bool before = mapBeforeFlow(p, data, context, scratch, gap, value, start);
				if (holders)
					(*holders)[nodeIndex(size, x, y, z)] = ruleCode(start.holder, gap);
				if (before)
				{
					write(x, y, z, p, value);
					continue;
				}
				const int lane = lanes.add(start, context, scratch);
				starts[lane] = start;
				nodes[lane][0] = x;
				nodes[lane][1] = y;
				nodes[lane][2] = z;
				if (lanes.full())
					flowLanes();
			}
		}
		flowLanes();
	}
}

bool Field::settle(std::shared_ptr<MemImage> values, const ImageDescriptorWorld& placed, std::vector<int> holders)
{
	m_values = std::move(values);
	m_worldToPixel = placed.worldToPixelMatrix();
	m_reach = static_cast<float>(placed.descriptor().spacing.maxCoeff());
	m_holders.clear();
	m_bent.clear();
	m_exact.clear();
	m_cells.clear();
	if (m_context.structures < 2 || !m_values)
		return false;
	const ImageDescriptor& d = placed.descriptor();
	m_size[0] = d.width;
	m_size[1] = d.height;
	m_size[2] = d.slices;
	const Eigen::Matrix4d toWorld = placed.pixelToWorldMatrix();
	// The rules the evaluation noted, else found here.
	const bool noted = holders.size() == static_cast<std::size_t>(d.numberOfPixels());
	if (noted)
		m_holders = std::move(holders);
	else
		m_holders.assign(static_cast<std::size_t>(d.numberOfPixels()), kOpenGap);
	auto* out = static_cast<float*>(m_values->data());
	std::atomic<bool> kept{false};
	forEachNode(d, [&](int x, int y, int z, Scratch& scratch) {
		int holder = -1, wall = -1;
		const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
		int& code = m_holders[nodeIndex(m_size, x, y, z)];
		if (noted)
		{
			holder = code >= 0 ? code : -1;
			wall = code <= kInsideGap ? kInsideGap - code : -1;
		}
		else
		{
			Eigen::Vector3f own;
			holder = holderOf(p, m_data, m_context, scratch, own, wall);
			code = ruleCode(holder, wall);
		}
		if (holder >= 0)
			return;
		// The nodes of a gap that the flow carried into a structure's content.
		float* u = out + d.index(x, y, z);
		const Eigen::Vector3d flowed = p + Eigen::Vector3d(u[0], u[1], u[2]);
		const Eigen::Vector3d end = gapEnd(p, flowed, m_data, m_context, m_reach, wall);
		if (end != flowed)
		{
			for (int a = 0; a < 3; ++a)
				u[a] = static_cast<float>(end[a] - p[a]);
			kept = true;
		}
	});
	markBends();
	markThin(toWorld);
	markCells();
	return kept;
}

void Field::markCells()
{
	const ImageDescriptor& d = m_values->descriptor();
	const int cells[3] = {std::max(d.width - 1, 1), std::max(d.height - 1, 1), std::max(d.slices - 1, 1)};
	m_cells.assign(static_cast<std::size_t>(cells[0]) * static_cast<std::size_t>(cells[1]) * static_cast<std::size_t>(cells[2]), 0);
	const std::int64_t rows = static_cast<std::int64_t>(cells[1]) * cells[2];
#pragma omp parallel for schedule(static)
	for (std::int64_t row = 0; row < rows; ++row)
	{
		const int y = static_cast<int>(row % cells[1]);
		const int z = static_cast<int>(row / cells[1]);
		for (int x = 0; x < cells[0]; ++x)
		{
			int codes[8];
			bool bent = false, exact = false;
			cornerCodes(Eigen::Vector3d(x, y, z), codes, bent, exact);
			m_cells[nodeIndex(cells, x, y, z)] = straddles(codes) ? kCellMapped : exact ? (m_data.readsInterpolated ? kCellThin : kCellMapped) : bent ? kCellBent : 0;
		}
	}
}

// The cell of a pixel within the grid, as cornerCodes() finds it.
std::size_t Field::cellOf(const Eigen::Vector3d& pixel) const
{
	const int cells[3] = {std::max(m_size[0] - 1, 1), std::max(m_size[1] - 1, 1), std::max(m_size[2] - 1, 1)};
	int lower[3];
	for (int a = 0; a < 3; ++a)
		lower[a] = std::min(static_cast<int>(std::floor(pixel[a])), std::max(m_size[a] - 2, 0));
	return nodeIndex(cells, lower[0], lower[1], lower[2]);
}

void Field::markThin(const Eigen::Matrix4d& toWorld)
{
	m_exact.clear();
	if (!m_data.readsNearestVoxel && !m_data.readsInterpolated)
		return;
	// The nodes about it may all lie outside a thin structure's region, or hold it while the cell of
	// a point that reads its voxel has none of them at its corners.
	std::vector<int> thin;
	for (int s = 0; s < m_context.structures; ++s)
		if (m_context.thin[static_cast<std::size_t>(s)])
			thin.push_back(s);
	if (thin.empty())
		return;
	// Within a voxel's diagonal of the region (its map may read a voxel of its content there) and
	// a cell's diagonal more (the corners of the cells that hold such points), room for maps that
	// stretch besides.
	const float reach = 2.0f * (m_data.voxelToEnd.topLeftCorner<3, 3>().colwise().norm().sum() + std::sqrt(3.0f) * m_reach);
	const ImageDescriptor& d = m_values->descriptor();
	m_exact.assign(static_cast<std::size_t>(d.numberOfPixels()), 0);
	forEachNode(d, [&](int x, int y, int z, Scratch&) {
		const Eigen::Vector3f p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>().cast<float>();
		for (const int s : thin)
		{
			const Step& step = m_context.flow[static_cast<std::size_t>(s)];
			if ((p - step.centre).norm() - step.radius > reach)
				continue;
			// An image read by interpolation: only about the region itself, which a thin plate's
			// ball would hold many times over.
			if (m_data.readsInterpolated && sampleRegion(m_data.structures[static_cast<std::size_t>(s)], apply(step.toRegion, p)) * step.factor > reach)
				continue;
			m_exact[nodeIndex(m_size, x, y, z)] = 1;
			return;
		}
	});
}

void Field::markBends()
{
	const ImageDescriptor& d = m_values->descriptor();
	const auto* values = static_cast<const float*>(m_values->data());
	const double limit = kBendPerSpacing * d.spacing.maxCoeff();
	m_bent.assign(static_cast<std::size_t>(d.numberOfPixels()), 0);
	forEachNode(d, [&](int x, int y, int z, Scratch&) {
		const int at[3] = {x, y, z};
		const float* centre = values + d.index(x, y, z);
		for (int a = 0; a < 3; ++a)
		{
			if (at[a] == 0 || at[a] == m_size[a] - 1)
				continue;
			int before[3] = {x, y, z}, after[3] = {x, y, z};
			--before[a];
			++after[a];
			const float* b = values + d.index(before[0], before[1], before[2]);
			const float* f = values + d.index(after[0], after[1], after[2]);
			Eigen::Vector3d second;
			for (int c = 0; c < 3; ++c)
				second[c] = static_cast<double>(b[c]) - 2.0 * static_cast<double>(centre[c]) + static_cast<double>(f[c]);
			if (!(second.norm() <= limit))
			{
				m_bent[nodeIndex(m_size, x, y, z)] = 1;
				return;
			}
		}
	});
}

// Beyond the grid the field's values would be those of its nearest node: a shift that, after a
// large turn, carries points outside the grid onto content far from them and shows it there a
// second time. The grid's nodes span whole cells centred on the box of the image and of where
// the map sends its corners, so that box ends up to half a cell beyond the outermost nodes, and
// the image's outermost voxels may lie there: in that shell the map itself answers. Farther out
// the field moves nothing: the points stay where they are, outside the image, and show none of
// its content. (The map is exact there too, but a writer that searches far beyond the grid
// would evaluate its flow at millions of points.) Whether the pixel lies more than `margin`
// cells beyond the nodes.
bool Field::beyond(const Eigen::Vector3d& pixel, double margin) const
{
	const ImageDescriptor& d = m_values->descriptor();
	const int size[3] = {d.width, d.height, d.slices};
	for (int a = 0; a < 3; ++a)
		if (!(pixel[a] >= -margin && pixel[a] <= size[a] - 1 + margin))
			return true;
	return false;
}

// The rules of the nodes at the corners of the pixel's cell, for a pixel within the grid (beyond
// it the caller has already answered, see beyond()), and whether any of them is bent; false
// where the field has no rules.
bool Field::cornerCodes(const Eigen::Vector3d& pixel, int (&codes)[8], bool& bent, bool& exact) const
{
	const ImageDescriptor& d = m_values->descriptor();
	if (m_holders.size() != static_cast<std::size_t>(d.numberOfPixels()))
		return false;
	const int size[3] = {d.width, d.height, d.slices};
	int lower[3];
	for (int a = 0; a < 3; ++a)
		lower[a] = std::min(static_cast<int>(std::floor(pixel[a])), std::max(size[a] - 2, 0));
	bent = false;
	exact = false;
	for (int corner = 0; corner < 8; ++corner)
	{
		const int x = std::min(lower[0] + (corner & 1), size[0] - 1), y = std::min(lower[1] + ((corner >> 1) & 1), size[1] - 1),
				  z = std::min(lower[2] + ((corner >> 2) & 1), size[2] - 1);
		const std::size_t node = nodeIndex(size, x, y, z);
		codes[corner] = m_holders[node];
		bent = bent || m_bent[node];
		exact = exact || (!m_exact.empty() && m_exact[node]);
	}
	return true;
}

// Whether the corners were taken by two rules: two structures' own maps, or one's and the flow
// in a gap inside a structure, or the own map of a structure nested in another and the flow in
// the open space about the structures. Where a nested structure reaches out of its parent, or
// its parent's shell about it is thinner than a cell, that flow turns from the structure's
// motion to the others' within the cell, and the trilinear mix would pull the structure's
// outermost layer off.
bool Field::straddles(const int (&codes)[8]) const
{
	int held = kOpenGap;
	bool open = false;
	for (const int code : codes)
	{
		if (code == kOpenGap)
		{
			open = true;
			continue;
		}
		if (held != kOpenGap && code != held)
			return true;
		held = code;
	}
	return open && held >= 0 && m_context.parents[static_cast<std::size_t>(held)] >= 0;
}

// Whether the trilinear value points at or within a cell of a structure's content in a cell
// whose corners that structure's own map did not all take. In a bent cell the mix of corner
// values that stand for places millimetres apart may point into some structure's content, or
// to its edge, which a writer that interpolates shows in part, and show it a second time out in
// the gap; there the map answers. So it does where a writer that interpolates would weigh in a
// voxel of such a structure's content about the mix's end, farther out than a cell. Inside a
// structure's own cells its map is smooth and its mix stands.
bool Field::showsOthersContent(const int (&codes)[8], const Eigen::Vector3d& source) const
{
	const Eigen::Vector3f end = source.cast<float>();
	for (int r = 0; r < m_context.structures; ++r)
	{
		if (std::all_of(std::begin(codes), std::end(codes), [r](int code) { return code == r; }))
			continue;
		if (contentHolds(r, end, m_data, m_context, m_reach) || (m_data.readsInterpolated && readWeighsIn(r, end, m_data, m_context)))
			return true;
	}
	return false;
}

Eigen::Vector3d Field::mapped(const Eigen::Vector3d& world) const
{
	Scratch scratch;
	return fieldMap(world, m_data, m_context, scratch, m_reach) - world;
}

// In a cell about a thin structure of an image read by interpolation (kCellThin): a point that a
// structure's own map takes (a thin one's read of its own content among them) takes that map's
// value; a point of a gap the mix, as elsewhere, unless a corner of its cell was taken by a thin
// structure or lies in a gap inside one and the mix points at or near some structure's content
// (see showsOthersContent()): the thin one's map would carry what its read finds about it there,
// its holder's content, into the gap. The flow then runs only beside the thin structure's
// surface, not over all the cells about it.
Eigen::Vector3d Field::nearThin(const Eigen::Vector3d& world, const Eigen::Vector3d& pixel) const
{
	Scratch scratch;
	Eigen::Vector3f own;
	int wall = -1;
	if (holderOf(world, m_data, m_context, scratch, own, wall) >= 0)
		return own.cast<double>() - world;
	int codes[8];
	bool bent = false, exact = false;
	cornerCodes(pixel, codes, bent, exact);
	const auto thin = [&](int code) {
		const int s = code >= 0 ? code : code <= kInsideGap ? kInsideGap - code : -1;
		return s >= 0 && m_context.thin[static_cast<std::size_t>(s)];
	};
	const Eigen::Vector3d value = GlDenseDeformation::displacementAtPixel(*m_values, pixel);
	if ((bent || std::any_of(std::begin(codes), std::end(codes), thin)) && showsOthersContent(codes, world + value))
		return mapped(world);
	return value;
}

Eigen::Vector3d Field::displacement(const Eigen::Vector3d& world) const
{
	if (!m_values)
		return Eigen::Vector3d::Zero();
	const Eigen::Vector3d pixel = (m_worldToPixel * world.homogeneous()).head<3>();
	if (beyond(pixel, 0.0))
	{
		if (beyond(pixel, 0.5))
			return Eigen::Vector3d::Zero();
		return mapped(world);
	}
	// Most cells' mix stands.
	if (!m_cells.empty())
	{
		const unsigned char cell = m_cells[cellOf(pixel)];
		if (cell == 0)
			return GlDenseDeformation::displacementAtPixel(*m_values, pixel);
		if (cell == kCellMapped)
			return mapped(world);
		if (cell == kCellThin)
			return nearThin(world, pixel);
	}
	int codes[8];
	bool bent = false, exact = false;
	if (cornerCodes(pixel, codes, bent, exact))
	{
		if (!exact && !straddles(codes))
		{
			const Eigen::Vector3d value = GlDenseDeformation::displacementAtPixel(*m_values, pixel);
			if (!(bent && showsOthersContent(codes, world + value)))
				return value;
		}
		return mapped(world);
	}
	return GlDenseDeformation::displacementAtPixel(*m_values, pixel);
}

}
