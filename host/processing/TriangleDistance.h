// Exact distances from points to the triangles of a mesh, through a bounding-volume tree over the
// triangles. Built once, then queried from any number of threads.
#pragma once

#include <Eigen/Core>

#include <array>
#include <limits>
#include <vector>

namespace Talvenor::Processing {

class TriangleDistance
{
public:
	// The triangles of `faces` over `vertices`; a face naming a vertex that does not exist, or with
	// a corner that is not finite, is left out.
	TriangleDistance(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces);

	// The number of triangles kept.
	int size() const { return static_cast<int>(m_triangles.size()); }
	// The index, in the faces given, of the kept triangle a query's `hint` names.
	int face(int triangle) const { return m_faces[static_cast<std::size_t>(triangle)]; }

	// The squared distance from `p` to the nearest triangle when it is below `bound`, else `bound`
	// (also without triangles). `hint` names a triangle to measure first, whose distance bounds the
	// search; a query from a point near the previous one passes the previous answer's triangle,
	// which the call writes back (it is left alone when no triangle is nearer than `bound`).
	double squaredDistance(const Eigen::Vector3d& p, int& hint, double bound = std::numeric_limits<double>::infinity()) const;

	// The triangles about a point, kept for queries from points near it: every triangle that comes
	// within `radius` of `centre` is among them (some farther ones may be too).
	struct Near
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double radius = -1.0;  // none kept
		// The kept triangles, nearest sphere first: `apart` is how far the triangle's sphere lies
		// from `centre` (negative where it holds it), so that a query passes over the rest once
		// they lie beyond its reach. They are held in place rather than on the heap: the queries
		// of many points in turn then read theirs in turn.
		struct Kept
		{
			double apart;
			int triangle;
		};
		static constexpr int mostKept = 24;
		std::array<Kept, mostKept> triangles;
		int count = 0;
		double largestRadius = 0.0;  // of the kept triangles' spheres
	};
	// The same answer and hint as squaredDistance(p, hint, bound), found among `near`'s triangles
	// when they must hold it. Where they need not, or where another triangle lies as near within
	// rounding (which one the tree names then depends on the order it meets them in), the tree is
	// searched, and `near` is then made anew about `p`, holding the triangles within the answer's
	// distance and `margin` more (none where that takes in more than a few score of them): queries
	// from points that moved less than about half the margin are answered from it.
	double squaredDistance(const Eigen::Vector3d& p, int& hint, double bound, Near& near, double margin) const;

	// The point of the mesh nearest to `p`, with its squared distance and the unit normal (right-hand
	// rule of the triangle's corners; zero for a degenerate triangle) of the triangle it lies on.
	// `hint` as for squaredDistance(). Without triangles, or for a point that is not finite, the
	// point is `p`, the normal zero and the distance not finite.
	struct Nearest
	{
		Eigen::Vector3d point;
		Eigen::Vector3d normal;
		double squaredDistance;
	};
	Nearest nearest(const Eigen::Vector3d& p, int& hint) const;
	// The same, through squaredDistance(p, hint, infinity, near, margin).
	Nearest nearest(const Eigen::Vector3d& p, int& hint, Near& near, double margin) const;

	// The squared distance from `p` to the triangle (a, b, c), degenerate ones included.
	static double squaredDistanceToTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

	// The point of the triangle (a, b, c) nearest to `p`, degenerate ones included.
	static Eigen::Vector3d closestPointOnTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

private:
	struct Triangle
	{
		Eigen::Vector3d a, b, c;
		// A sphere about the triangle: a point farther from its centre than the radius plus the
		// nearest distance found so far cannot come nearer on this triangle.
		Eigen::Vector3d centre;
		double radius;
		// The triangle's box: a point no nearer to it than the nearest distance found so far is
		// no nearer to the triangle.
		Eigen::Vector3d lo, hi;
	};
	struct Node
	{
		Eigen::Vector3d lo, hi;
		int first = 0;  // a leaf's first triangle, or an inner node's second child (the first follows it)
		int count = 0;  // a leaf's triangles; 0 for an inner node
	};

	// The answer for `p` from the triangle `hint` names at the squared distance `squared`.
	Nearest nearestOn(const Eigen::Vector3d& p, int hint, double squared) const;
	// Whether `near` answers a query from `p` exactly; the answer and hint then.
	bool answerNear(const Eigen::Vector3d& p, int& hint, double bound, const Near& near, double& answer) const;
	// Whether the tree's search from a point (`framed`, in the tree's frame) meets triangle `a`
	// before `b`, starting from the leaf `hintLeaf` (-1: from the root).
	bool metBefore(int a, int b, const Eigen::Vector3d& framed, int hintLeaf) const;
	// Every triangle that may come within `radius` of `p`, into `near`.
	void gather(const Eigen::Vector3d& p, double radius, Near& near) const;
	// How far rounding may move a distance measured from `p`.
	double rounding(const Eigen::Vector3d& p) const { return 1e-12 * (m_size + p.cwiseAbs().maxCoeff()); }

	// The node over the triangles order[first, first + count), whose entries (indices into
	// m_triangles) it arranges so that each child's lie together; the triangles' boxes and centres
	// in the tree's frame.
	int build(int first, int count, std::vector<int>& order, const std::vector<Eigen::Vector3d>& boxLo, const std::vector<Eigen::Vector3d>& boxHi,
			  const std::vector<Eigen::Vector3d>& centres);

	std::vector<Triangle> m_triangles;
	std::vector<int> m_faces;  // by triangle, its index in the faces given
	// The nodes' boxes are taken along the surface's own axes (rows: world to the tree's frame),
	// which hold a flat or long surface turned obliquely far more tightly than the world's axes.
	// Turning a point rounds it: a box is passed over only when it lies farther than the rounding
	// could bring it, a millionth of a millionth of the coordinates' size.
	Eigen::Matrix3d m_frame = Eigen::Matrix3d::Identity();
	double m_size = 0.0;
	std::vector<Node> m_nodes;
	std::vector<int> m_parents;  // by node; -1 for the root
	std::vector<int> m_leafOf;   // by triangle
};

}
