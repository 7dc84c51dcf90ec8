#include "host/processing/NearestNeighborSearch.h"

#include <nanoflann.hpp>

#include <cmath>
#include <limits>

namespace Talvenor {

namespace {

struct PointAdaptor
{
	std::vector<Eigen::Vector3d> points;

	std::size_t kdtree_get_point_count() const { return points.size(); }
	double kdtree_get_pt(std::size_t i, std::size_t dim) const { return points[i](static_cast<Eigen::Index>(dim)); }
	template <class Box>
	bool kdtree_get_bbox(Box&) const
	{
		return false;
	}
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointAdaptor>, PointAdaptor, 3, std::size_t>;

// The k best (squared distance, index) pairs in lexicographic order. The tree only offers points
// strictly nearer than worstDist(), so once full it reports the next double above the k-th
// distance: an equally near point of lower index still gets in.
class TieBreakingResults
{
public:
	TieBreakingResults(std::size_t capacity, std::size_t* indices, double* distances)
		: m_capacity(capacity)
		, m_indices(indices)
		, m_distances(distances)
	{
	}

	std::size_t size() const { return m_count; }
	bool full() const { return m_count == m_capacity; }

	bool addPoint(double distance, std::size_t index)
	{
		if (full() && !before(distance, index, m_count - 1))
			return true;
		std::size_t i = std::min(m_count, m_capacity - 1);
		while (i > 0 && before(distance, index, i - 1))
		{
			m_distances[i] = m_distances[i - 1];
			m_indices[i] = m_indices[i - 1];
			--i;
		}
		m_distances[i] = distance;
		m_indices[i] = index;
		m_count = std::min(m_count + 1, m_capacity);
		return true;
	}

	double worstDist() const
	{
		if (!full())
			return std::numeric_limits<double>::max();
		return std::nextafter(m_distances[m_capacity - 1], std::numeric_limits<double>::infinity());
	}

private:
	bool before(double distance, std::size_t index, std::size_t slot) const
	{
		return distance < m_distances[slot] || (distance == m_distances[slot] && index < m_indices[slot]);
	}

	std::size_t m_capacity;
	std::size_t* m_indices;
	double* m_distances;
	std::size_t m_count = 0;
};

}

struct NearestNeighborSearch::Index
{
	PointAdaptor adaptor;
	std::unique_ptr<Tree> tree;
};

NearestNeighborSearch::NearestNeighborSearch() = default;
NearestNeighborSearch::~NearestNeighborSearch() = default;

int NearestNeighborSearch::size() const
{
	return m_index ? static_cast<int>(m_index->adaptor.points.size()) : 0;
}

template <class T, int Dim>
bool NearestNeighborSearch::buildIndex(const std::vector<Eigen::Matrix<T, Dim, 1>>& points, const Eigen::Matrix<T, Dim + 1, Dim + 1>& matrix)
{
	static_assert(Dim == 3 && std::is_same_v<T, double>, "indexes 3-D double points");
	m_index.reset();
	if (points.empty() || !matrix.allFinite())
		return false;
	auto index = std::make_unique<Index>();
	index->adaptor.points.reserve(points.size());
	const bool identity = matrix.isIdentity(0.0);
	for (const Eigen::Vector3d& p : points)
	{
		const Eigen::Vector3d q = identity ? p : Eigen::Vector3d(matrix.template topLeftCorner<3, 3>() * p + matrix.template topRightCorner<3, 1>());
		if (!q.allFinite())
			return false;
		index->adaptor.points.push_back(q);
	}
	index->tree = std::make_unique<Tree>(3, index->adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
	m_index = std::move(index);
	return true;
}

template <class Query>
bool NearestNeighborSearch::findNearestNeighbors(const std::vector<Query>& queries, int k, std::vector<std::vector<int>>& indices,
												 OutputWrapper distances) const
{
	if (!m_index || k < 1)
		return false;
	const std::size_t wanted = std::min(static_cast<std::size_t>(k), m_index->adaptor.points.size());
	indices.resize(queries.size());
	Distances* distanceOut = distances.get();
	if (distanceOut)
		distanceOut->resize(queries.size());
	const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(queries.size());
	// Small batches cost less than waking the thread team.
#pragma omp parallel if (n >= 4096)
	{
		std::vector<std::size_t> found(wanted);
		std::vector<double> squared(wanted);
#pragma omp for schedule(dynamic, 256)
		for (std::ptrdiff_t j = 0; j < n; ++j)
		{
			const Eigen::Vector3d q = queries[static_cast<std::size_t>(j)].template cast<double>();
			if (!q.allFinite())
				continue;
			TieBreakingResults results(wanted, found.data(), squared.data());
			m_index->tree->findNeighbors(results, q.data(), nanoflann::SearchParams());
			std::vector<int>& out = indices[static_cast<std::size_t>(j)];
			out.resize(results.size());
			for (std::size_t i = 0; i < results.size(); ++i)
				out[i] = static_cast<int>(found[i]);
			if (distanceOut)
			{
				std::vector<double>& d = (*distanceOut)[static_cast<std::size_t>(j)];
				d.resize(results.size());
				for (std::size_t i = 0; i < results.size(); ++i)
					d[i] = std::sqrt(squared[i]);
			}
		}
	}
	return true;
}

template bool NearestNeighborSearch::buildIndex<double, 3>(const std::vector<Eigen::Vector3d>&, const Eigen::Matrix4d&);
template bool NearestNeighborSearch::findNearestNeighbors<Eigen::Vector3d>(const std::vector<Eigen::Vector3d>&, int, std::vector<std::vector<int>>&,
																		   OutputWrapper) const;

}
