#include "host/processing/TriangleDistance.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>

namespace Talvenor::Processing {

namespace {

constexpr int leafSize = 4;

double squaredDistanceToBox(const Eigen::Vector3d& p, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
	return (lo - p).cwiseMax(p - hi).cwiseMax(0.0).squaredNorm();
}

// Axes along which a surface's triangles lie tightly in boxes: its principal axes where they are
// told apart; where two or all three spreads are alike (a square plate, a cube, a sphere), the
// axis told apart, if any, and then the normals of the largest triangles across it, so that a
// box's faces still lie in boxes of no thickness. Rows: world to the frame. `corner(i, k)` is
// corner k of triangle i, of `n`; `centres` are theirs.
template <class Corner>
Eigen::Matrix3d surfaceFrame(std::size_t count, const Corner& corner, const std::vector<Eigen::Vector3d>& centres)
{
	// Any frame gives right answers, only the boxes' fit depends on it: a large mesh is judged on
	// a spread of some 16,384 of its triangles.
	const std::size_t step = std::max<std::size_t>(1, count / 16384);
	const std::size_t n = (count + step - 1) / step;
	const auto areaNormal = [&](std::size_t i) {
		return Eigen::Vector3d((corner(i * step, 1) - corner(i * step, 0)).cross(corner(i * step, 2) - corner(i * step, 0)));
	};
	std::vector<double> areas(n);
	double total = 0.0;
	Eigen::Vector3d mean = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < n; ++i)
	{
		areas[i] = areaNormal(i).norm();
		total += areas[i];
		mean += areas[i] * centres[i * step];
	}
	if (!(total > 0.0) || !std::isfinite(total))
		return Eigen::Matrix3d::Identity();
	mean /= total;
	Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < n; ++i)
	{
		const Eigen::Vector3d d = centres[i * step] - mean;
		spread += areas[i] * d * d.transpose();
	}
	if (!spread.allFinite())
		return Eigen::Matrix3d::Identity();
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(spread);
	const Eigen::Vector3d lambda = principal.eigenvalues();
	const Eigen::Matrix3d axes = principal.eigenvectors();
	const auto apart = [&](int i, int j) { return std::abs(lambda[i] - lambda[j]) > 0.1 * lambda.cwiseAbs().maxCoeff(); };
	if (apart(0, 1) && apart(1, 2))
		return axes.transpose();
	// The unit normal of the largest triangle not within about 25 degrees of facing along `from`.
	const auto largestAcross = [&](const Eigen::Vector3d* from) -> std::optional<Eigen::Vector3d> {
		double largest = 0.0;
		std::optional<Eigen::Vector3d> found;
		for (std::size_t i = 0; i < n; ++i)
		{
			if (!(areas[i] > largest))
				continue;
			const Eigen::Vector3d normal = areaNormal(i) / areas[i];
			if (!from || std::abs(normal.dot(*from)) < 0.9)
			{
				largest = areas[i];
				found = normal;
			}
		}
		return found;
	};
	Eigen::Vector3d first;
	if (apart(1, 2))
		first = axes.col(2);
	else if (apart(0, 1))
		first = axes.col(0);
	else if (const auto normal = largestAcross(nullptr))
		first = *normal;
	else
		return Eigen::Matrix3d::Identity();
	first.normalize();
	Eigen::Vector3d second = first.unitOrthogonal();
	if (const auto normal = largestAcross(&first))
		second = (*normal - normal->dot(first) * first).normalized();
	Eigen::Matrix3d frame;
	frame.row(0) = first;
	frame.row(1) = second;
	frame.row(2) = first.cross(second).normalized();
	return frame.allFinite() ? frame : Eigen::Matrix3d::Identity();
}

}

TriangleDistance::TriangleDistance(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces)
{
	const int n = static_cast<int>(vertices.size());
	m_triangles.reserve(faces.size());
	std::vector<int> kept;
	kept.reserve(faces.size());
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		const Eigen::Vector3i& f = faces[i];
		if ((f.array() < 0).any() || (f.array() >= n).any())
			continue;
		const Triangle t{vertices[std::size_t(f[0])], vertices[std::size_t(f[1])], vertices[std::size_t(f[2])], Eigen::Vector3d::Zero(), 0.0, Eigen::Vector3d::Zero(),
						 Eigen::Vector3d::Zero()};
		if (t.a.allFinite() && t.b.allFinite() && t.c.allFinite())
		{
			m_triangles.push_back(t);
			kept.push_back(static_cast<int>(i));
		}
	}
	if (m_triangles.empty())
		return;
	std::vector<Eigen::Vector3d> centres(m_triangles.size());
	for (std::size_t i = 0; i < m_triangles.size(); ++i)
		centres[i] = (m_triangles[i].a + m_triangles[i].b + m_triangles[i].c) / 3.0;
	m_frame = surfaceFrame(
		m_triangles.size(), [this](std::size_t i, int k) -> const Eigen::Vector3d& { return k == 0 ? m_triangles[i].a : k == 1 ? m_triangles[i].b : m_triangles[i].c; },
		centres);
	// Each triangle's box and centre in the tree's frame, for the nodes' boxes and splits.
	std::vector<Eigen::Vector3d> boxLo(m_triangles.size()), boxHi(m_triangles.size()), framedCentres(m_triangles.size());
	for (std::size_t i = 0; i < m_triangles.size(); ++i)
	{
		const Eigen::Vector3d a = m_frame * m_triangles[i].a, b = m_frame * m_triangles[i].b, c = m_frame * m_triangles[i].c;
		boxLo[i] = a.cwiseMin(b).cwiseMin(c);
		boxHi[i] = a.cwiseMax(b).cwiseMax(c);
		framedCentres[i] = m_frame * centres[i];
	}
	m_nodes.reserve(2 * m_triangles.size() / leafSize + 2);
	std::vector<int> order(m_triangles.size());
	std::iota(order.begin(), order.end(), 0);
	build(0, size(), order, boxLo, boxHi, framedCentres);
	m_size = std::max(m_nodes.front().lo.cwiseAbs().maxCoeff(), m_nodes.front().hi.cwiseAbs().maxCoeff());
	// The triangles in the tree's order, each leaf's together, once.
	std::vector<Triangle> arranged;
	arranged.reserve(m_triangles.size());
	m_faces.reserve(m_triangles.size());
	for (const int i : order)
	{
		m_faces.push_back(kept[std::size_t(i)]);
		Triangle t = m_triangles[std::size_t(i)];
		t.centre = centres[std::size_t(i)];
		t.radius = std::sqrt(std::max({(t.a - t.centre).squaredNorm(), (t.b - t.centre).squaredNorm(), (t.c - t.centre).squaredNorm()}));
		t.lo = t.a.cwiseMin(t.b).cwiseMin(t.c);
		t.hi = t.a.cwiseMax(t.b).cwiseMax(t.c);
		arranged.push_back(t);
	}
	m_triangles.swap(arranged);
	// Each node's parent, and the leaf that holds each triangle, for searches that start at a hint.
	m_parents.assign(m_nodes.size(), -1);
	m_leafOf.assign(m_triangles.size(), 0);
	for (std::size_t i = 0; i < m_nodes.size(); ++i)
	{
		const Node& node = m_nodes[i];
		if (node.count > 0)
			for (int k = node.first; k < node.first + node.count; ++k)
				m_leafOf[std::size_t(k)] = int(i);
		else
		{
			m_parents[i + 1] = int(i);
			m_parents[std::size_t(node.first)] = int(i);
		}
	}
}

// The node over triangles [first, first + count) of `order`: split at the median centre along the
// longest side of the centres' box, so the tree is balanced whatever the mesh.
int TriangleDistance::build(int first, int count, std::vector<int>& order, const std::vector<Eigen::Vector3d>& boxLo, const std::vector<Eigen::Vector3d>& boxHi,
						   const std::vector<Eigen::Vector3d>& centres)
{
	const int index = static_cast<int>(m_nodes.size());
	m_nodes.emplace_back();
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector3d hi = -lo;
	Eigen::Vector3d centreLo = lo, centreHi = hi;
	for (int k = first; k < first + count; ++k)
	{
		const std::size_t i = std::size_t(order[std::size_t(k)]);
		lo = lo.cwiseMin(boxLo[i]);
		hi = hi.cwiseMax(boxHi[i]);
		centreLo = centreLo.cwiseMin(centres[i]);
		centreHi = centreHi.cwiseMax(centres[i]);
	}
	m_nodes[std::size_t(index)].lo = lo;
	m_nodes[std::size_t(index)].hi = hi;
	if (count <= leafSize)
	{
		m_nodes[std::size_t(index)].first = first;
		m_nodes[std::size_t(index)].count = count;
		return index;
	}
	Eigen::Index axis = 0;
	(centreHi - centreLo).maxCoeff(&axis);
	const int half = count / 2;
	std::nth_element(order.begin() + first, order.begin() + first + half, order.begin() + first + count,
					 [&](int a, int b) { return centres[std::size_t(a)][axis] < centres[std::size_t(b)][axis]; });
	build(first, half, order, boxLo, boxHi, centres);
	const int second = build(first + half, count - half, order, boxLo, boxHi, centres);
	m_nodes[std::size_t(index)].first = second;
	return index;
}

double TriangleDistance::squaredDistance(const Eigen::Vector3d& p, int& hint, double bound) const
{
	double best = bound;
	if (m_nodes.empty())
		return best;
	// The hint's triangle, measured first, is not measured again where the search meets it.
	int measured = -1;
	if (hint >= 0 && hint < size())
	{
		const Triangle& t = m_triangles[std::size_t(hint)];
		best = std::min(best, squaredDistanceToTriangle(p, t.a, t.b, t.c));
		measured = hint;
	}
	double nearestSoFar = std::sqrt(best);
	// The point in the tree's frame, for its boxes. Turning rounds the point and the corners by far
	// less than `slack` on each axis: a box is passed over only when it lies beyond the nearest
	// distance so far by twice that.
	const Eigen::Vector3d framed = m_frame * p;
	const double slack = 1e-12 * (m_size + framed.cwiseAbs().maxCoeff());
	const auto boxBound = [slack](double nearest) { return (nearest + 2.0 * slack) * (nearest + 2.0 * slack); };
	double beyond = boxBound(nearestSoFar);
	// Depth-first, the nearer child first; a subtree whose box lies no nearer than the best so far
	// is skipped. Each entry keeps its box's distance, measured once when it was pushed. The depth
	// of a median-split tree is below 64 for any mesh that fits in memory.
	struct Entry
	{
		int node;
		double distance;
	};
	std::array<Entry, 128> stack;
	int top = 0;
	if (measured < 0 || best > 4.0 * m_triangles[std::size_t(measured)].radius * m_triangles[std::size_t(measured)].radius)
		stack[std::size_t(top++)] = {0, squaredDistanceToBox(framed, m_nodes.front().lo, m_nodes.front().hi)};
	else
	{
		// From a near hint's leaf up to the root: the leaf's other triangles, then at each node on
		// the way the subtree beside it. Those hold every triangle once, the near ones first, so
		// the way down to the leaf is not measured and the bound is tight before far parts come.
		// The ones beside the way go on the stack from the root down, the leaf last; one no nearer
		// than the hint's triangle is left off, as the bound only shrinks.
		std::array<int, 64> way;
		int depth = 0;
		const int leaf = m_leafOf[std::size_t(measured)];
		for (int at = leaf; at > 0; at = m_parents[std::size_t(at)])
			way[std::size_t(depth++)] = at;
		while (depth > 0)
		{
			const int at = way[std::size_t(--depth)];
			const int parent = m_parents[std::size_t(at)];
			const int beside = at == parent + 1 ? m_nodes[std::size_t(parent)].first : parent + 1;
			const Node& other = m_nodes[std::size_t(beside)];
			const double distance = squaredDistanceToBox(framed, other.lo, other.hi);
			if (distance < beyond)
				stack[std::size_t(top++)] = {beside, distance};
		}
		stack[std::size_t(top++)] = {leaf, 0.0};
	}
	while (top > 0)
	{
		const Entry entry = stack[std::size_t(--top)];
		if (entry.distance >= beyond)
			continue;
		const Node& node = m_nodes[std::size_t(entry.node)];
		if (node.count > 0)
		{
			for (int i = node.first; i < node.first + node.count; ++i)
			{
				if (i == measured)
					continue;
				const Triangle& t = m_triangles[std::size_t(i)];
				// Beyond the sphere by the nearest distance so far (a little more, for rounding),
				// or a box no nearer than it: nothing on the triangle comes nearer (as near at
				// most, which would not replace the nearest found first).
				const double reach = t.radius + nearestSoFar;
				if ((p - t.centre).squaredNorm() > reach * reach * (1.0 + 1e-9) || squaredDistanceToBox(p, t.lo, t.hi) >= best)
					continue;
				const double d = squaredDistanceToTriangle(p, t.a, t.b, t.c);
				if (d < best)
				{
					best = d;
					nearestSoFar = std::sqrt(best);
					beyond = boxBound(nearestSoFar);
					hint = i;
				}
			}
			continue;
		}
		const int left = entry.node + 1;
		const int right = node.first;
		const double dl = squaredDistanceToBox(framed, m_nodes[std::size_t(left)].lo, m_nodes[std::size_t(left)].hi);
		const double dr = squaredDistanceToBox(framed, m_nodes[std::size_t(right)].lo, m_nodes[std::size_t(right)].hi);
		// The nearer child is popped first; a child no nearer than the best is not pushed.
		const Entry near = dl < dr ? Entry{left, dl} : Entry{right, dr};
		const Entry far = dl < dr ? Entry{right, dr} : Entry{left, dl};
		if (far.distance < beyond)
			stack[std::size_t(top++)] = far;
		if (near.distance < beyond)
			stack[std::size_t(top++)] = near;
	}
	return best;
}

TriangleDistance::Nearest TriangleDistance::nearest(const Eigen::Vector3d& p, int& hint) const
{
	return nearestOn(p, hint, squaredDistance(p, hint));
}

TriangleDistance::Nearest TriangleDistance::nearest(const Eigen::Vector3d& p, int& hint, Near& near, double margin) const
{
	return nearestOn(p, hint, squaredDistance(p, hint, std::numeric_limits<double>::infinity(), near, margin));
}

TriangleDistance::Nearest TriangleDistance::nearestOn(const Eigen::Vector3d& p, int hint, double squared) const
{
	if (!(squared < std::numeric_limits<double>::infinity()) || hint < 0 || hint >= size())
		return {p, Eigen::Vector3d::Zero(), std::numeric_limits<double>::infinity()};
	const Triangle& t = m_triangles[std::size_t(hint)];
	const Eigen::Vector3d cross = (t.b - t.a).cross(t.c - t.a);
	const double length = cross.norm();
	return {closestPointOnTriangle(p, t.a, t.b, t.c), length > 0.0 ? Eigen::Vector3d(cross / length) : Eigen::Vector3d::Zero(), squared};
}

double TriangleDistance::squaredDistance(const Eigen::Vector3d& p, int& hint, double bound, Near& near, double margin) const
{
	double answer;
	if (answerNear(p, hint, bound, near, answer))
		return answer;
	answer = squaredDistance(p, hint, bound);
	near.radius = -1.0;
	if (answer < std::numeric_limits<double>::infinity() && p.allFinite() && std::isfinite(margin) && margin >= 0.0)
		gather(p, std::sqrt(answer) * (1.0 + 1e-9) + 4.0 * rounding(p) + margin, near);
	return answer;
}

// The tree's answer is the least of the bound, the hint's distance and every other triangle's,
// naming the triangle that gave it: where the least is clear of every other value by more than
// rounding, the order the tree meets the triangles in does not matter, nor whether its tests of
// boxes and spheres round either way. Only there is the answer taken from `near`.
bool TriangleDistance::answerNear(const Eigen::Vector3d& p, int& hint, double bound, const Near& near, double& answer) const
{
	if (!(near.radius >= 0.0) || m_nodes.empty() || !p.allFinite())
		return false;
	const double s = rounding(p);
	const double start = hint >= 0 && hint < size()
		? std::min(bound, squaredDistanceToTriangle(p, m_triangles[std::size_t(hint)].a, m_triangles[std::size_t(hint)].b, m_triangles[std::size_t(hint)].c))
		: bound;
	// Every triangle nearer than `start` lies within this of the centre: all of them are kept.
	if (!((std::sqrt(start) + (p - near.centre).norm()) * (1.0 + 1e-9) + 4.0 * s <= near.radius))
		return false;
	// Whether squared distances a <= b lie within rounding of each other.
	const auto alike = [s](double a, double b) { return std::sqrt(b) <= (std::sqrt(a) + 4.0 * s) * (1.0 + 1e-9) + 4.0 * s; };
	// The least distance of the triangles other than the hint's, the triangles at exactly that
	// distance (the tree names the first it meets), and the least distance above it. A triangle
	// that cannot come as near as the lesser of the least so far and `start` (rounding and more
	// allowed) is not measured: it can be none of them.
	double least = std::numeric_limits<double>::infinity(), second = least;
	std::array<int, 16> ties;
	std::size_t tied = 0;
	bool manyTies = false;
	// How far a triangle that may still be either can lie: beyond the lesser of the least so far and
	// `start`, by rounding and more.
	const auto within = [s](double squared) { return (std::sqrt(squared) + 4.0 * s) * (1.0 + 1e-6) + 4.0 * s; };
	double reach = within(start);
	// A triangle passes the test of its sphere below only where the sphere lies within the reach
	// of `p`, and so within that and the way from the centre to `p` of the centre (a little more,
	// for the test's own allowance and rounding): the ones after it, further, need no test.
	const double away = (p - near.centre).norm();
	const double allowance = 1e-9 * near.largestRadius + 4.0 * s;
	for (int k = 0; k < near.count; ++k)
	{
		const Near::Kept& kept = near.triangles[std::size_t(k)];
		if (kept.apart > (away + reach) * (1.0 + 1e-9) + allowance)
			break;
		const int i = kept.triangle;
		const Triangle& t = m_triangles[std::size_t(i)];
		const double sphere = t.radius + reach;
		if ((p - t.centre).squaredNorm() > sphere * sphere * (1.0 + 1e-9) || i == hint)
			continue;
		if (squaredDistanceToBox(p, t.lo, t.hi) > reach * reach)
			continue;
		const double d = squaredDistanceToTriangle(p, t.a, t.b, t.c);
		if (d < least)
		{
			second = least;
			least = d;
			ties[0] = i;
			tied = 1;
			manyTies = false;
			reach = within(std::min(least, start));
		}
		else if (d == least)
		{
			if (tied < ties.size())
				ties[tied++] = i;
			else
				manyTies = true;
		}
		else if (d < second)
			second = d;
	}
	// No triangle nearer than `start`: the tree keeps it, and the hint.
	if (!(least < start))
	{
		answer = start;
		return true;
	}
	// The tree takes the least when it meets it, unless rounding in its tests of boxes and spheres
	// could pass over it for a value within rounding of it: then it is left to the tree.
	if (alike(least, second) || alike(least, start) || manyTies)
		return false;
	const bool fromHint = hint >= 0 && hint < size() && !(start > 4.0 * m_triangles[std::size_t(hint)].radius * m_triangles[std::size_t(hint)].radius);
	const Eigen::Vector3d framed = m_frame * p;
	int first = ties[0];
	for (std::size_t k = 1; k < tied; ++k)
		if (metBefore(ties[k], first, framed, fromHint ? m_leafOf[std::size_t(hint)] : -1))
			first = ties[k];
	hint = first;
	answer = least;
	return true;
}

// The tree's search goes depth first: of two triangles, the one it meets first lies under the
// child it enters first at the node where their ways from the root part. From a hint's leaf, a node
// on the way up from it is entered on the leaf's side first; any other node on the nearer child's
// side (the second child where both are as near).
bool TriangleDistance::metBefore(int a, int b, const Eigen::Vector3d& framed, int hintLeaf) const
{
	const int leafA = m_leafOf[std::size_t(a)], leafB = m_leafOf[std::size_t(b)];
	if (leafA == leafB)
		return a < b;
	std::array<int, 64> wayA, wayB;
	int depthA = 0, depthB = 0;
	for (int at = leafA; at >= 0; at = m_parents[std::size_t(at)])
		wayA[std::size_t(depthA++)] = at;
	for (int at = leafB; at >= 0; at = m_parents[std::size_t(at)])
		wayB[std::size_t(depthB++)] = at;
	// From the root down to where the ways part.
	while (depthA > 1 && depthB > 1 && wayA[std::size_t(depthA - 2)] == wayB[std::size_t(depthB - 2)])
	{
		--depthA;
		--depthB;
	}
	const int parting = wayA[std::size_t(depthA - 1)];
	const int childA = wayA[std::size_t(depthA - 2)];
	if (hintLeaf >= 0)
	{
		for (int at = hintLeaf; at >= 0; at = m_parents[std::size_t(at)])
			if (m_parents[std::size_t(at)] == parting)
				return at == childA;
	}
	const int left = parting + 1, right = m_nodes[std::size_t(parting)].first;
	const double dl = squaredDistanceToBox(framed, m_nodes[std::size_t(left)].lo, m_nodes[std::size_t(left)].hi);
	const double dr = squaredDistanceToBox(framed, m_nodes[std::size_t(right)].lo, m_nodes[std::size_t(right)].hi);
	return (dl < dr ? left : right) == childA;
}

void TriangleDistance::gather(const Eigen::Vector3d& p, double radius, Near& near) const
{
	near.count = 0;
	near.largestRadius = 0.0;
	near.centre = p;
	near.radius = radius;
	const Eigen::Vector3d framed = m_frame * p;
	const double slack = 1e-12 * (m_size + framed.cwiseAbs().maxCoeff());
	const double within = (radius + 2.0 * slack) * (radius + 2.0 * slack);
	std::array<int, 128> stack;
	int top = 0;
	stack[std::size_t(top++)] = 0;
	while (top > 0)
	{
		const Node& node = m_nodes[std::size_t(stack[std::size_t(--top)])];
		if (squaredDistanceToBox(framed, node.lo, node.hi) > within)
			continue;
		if (node.count > 0)
		{
			for (int i = node.first; i < node.first + node.count; ++i)
			{
				const Triangle& t = m_triangles[std::size_t(i)];
				const double reach = t.radius + radius;
				if ((p - t.centre).squaredNorm() <= reach * reach * (1.0 + 1e-9))
				{
					// Far from the surface so many lie within reach that the tree finds the nearest
					// sooner.
					if (near.count == Near::mostKept)
					{
						near.count = 0;
						near.radius = -1.0;
						return;
					}
					near.triangles[std::size_t(near.count++)] = {(p - t.centre).norm() - t.radius, i};
					near.largestRadius = std::max(near.largestRadius, t.radius);
				}
			}
			continue;
		}
		stack[std::size_t(top++)] = node.first;
		stack[std::size_t(top++)] = int(&node - m_nodes.data()) + 1;
	}
	std::sort(near.triangles.begin(), near.triangles.begin() + near.count, [](const Near::Kept& a, const Near::Kept& b) { return a.apart < b.apart; });
}

// The same regions as squaredDistanceToTriangle below, giving the point itself.
Eigen::Vector3d TriangleDistance::closestPointOnTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
														  const Eigen::Vector3d& c)
{
	const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
	const double d1 = ab.dot(ap), d2 = ac.dot(ap);
	if (d1 <= 0.0 && d2 <= 0.0)
		return a;
	const Eigen::Vector3d bp = p - b;
	const double d3 = ab.dot(bp), d4 = ac.dot(bp);
	if (d3 >= 0.0 && d4 <= d3)
		return b;
	const double vc = d1 * d4 - d3 * d2;
	if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
		return a + d1 / (d1 - d3) * ab;
	const Eigen::Vector3d cp = p - c;
	const double d5 = ab.dot(cp), d6 = ac.dot(cp);
	if (d6 >= 0.0 && d5 <= d6)
		return c;
	const double vb = d5 * d2 - d1 * d6;
	if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
		return a + d2 / (d2 - d6) * ac;
	const double va = d3 * d6 - d5 * d4;
	if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
		return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
	const double denominator = va + vb + vc;
	if (!(denominator > 0.0))
	{
		const auto segment = [&p](const Eigen::Vector3d& s, const Eigen::Vector3d& e) -> Eigen::Vector3d {
			const Eigen::Vector3d d = e - s;
			const double length = d.squaredNorm();
			const double t = length > 0.0 ? std::clamp((p - s).dot(d) / length, 0.0, 1.0) : 0.0;
			return s + t * d;
		};
		Eigen::Vector3d best = segment(a, b);
		for (const Eigen::Vector3d& q : {segment(b, c), segment(c, a)})
			if ((p - q).squaredNorm() < (p - best).squaredNorm())
				best = q;
		return best;
	}
	return a + ab * (vb / denominator) + ac * (vc / denominator);
}

// The closest point by the regions of the triangle's plane (vertex, edge or face region), as in
// Ericson's Real-Time Collision Detection, 5.1.5; degenerate triangles end in a vertex or edge
// region and still give the distance to their segment or point.
double TriangleDistance::squaredDistanceToTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
												   const Eigen::Vector3d& c)
{
	const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
	const double d1 = ab.dot(ap), d2 = ac.dot(ap);
	if (d1 <= 0.0 && d2 <= 0.0)
		return ap.squaredNorm();
	const Eigen::Vector3d bp = p - b;
	const double d3 = ab.dot(bp), d4 = ac.dot(bp);
	if (d3 >= 0.0 && d4 <= d3)
		return bp.squaredNorm();
	const double vc = d1 * d4 - d3 * d2;
	if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
	{
		const double v = d1 / (d1 - d3);
		return (ap - v * ab).squaredNorm();
	}
	const Eigen::Vector3d cp = p - c;
	const double d5 = ab.dot(cp), d6 = ac.dot(cp);
	if (d6 >= 0.0 && d5 <= d6)
		return cp.squaredNorm();
	const double vb = d5 * d2 - d1 * d6;
	if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
	{
		const double w = d2 / (d2 - d6);
		return (ap - w * ac).squaredNorm();
	}
	const double va = d3 * d6 - d5 * d4;
	if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
	{
		const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
		return (bp - w * (c - b)).squaredNorm();
	}
	const double denominator = va + vb + vc;
	if (!(denominator > 0.0))
	{
		// A triangle whose corners are collinear yet fell through every region above: the nearest
		// of its three edges.
		const auto segment = [&p](const Eigen::Vector3d& s, const Eigen::Vector3d& e) {
			const Eigen::Vector3d d = e - s;
			const double length = d.squaredNorm();
			const double t = length > 0.0 ? std::clamp((p - s).dot(d) / length, 0.0, 1.0) : 0.0;
			return (p - s - t * d).squaredNorm();
		};
		return std::min({segment(a, b), segment(b, c), segment(c, a)});
	}
	const double v = vb / denominator, w = vc / denominator;
	return (ap - ab * v - ac * w).squaredNorm();
}

}
