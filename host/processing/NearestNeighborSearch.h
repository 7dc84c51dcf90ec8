// k-nearest-neighbour search over a fixed set of points, built once and queried many times.
// Among equally near points the lower index comes first, so results never depend on the order
// the search visits its cells in. Queries run in parallel; the search is read-only while queried.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvenor {

class NearestNeighborSearch
{
public:
	using Distances = std::vector<std::vector<double>>;

	// An optional output: a distance list to fill, or nothing.
	class OutputWrapper
	{
	public:
		// Written out, with no default member initialiser: the default argument `= {}` below is
		// used inside this class, where a defaulted constructor is not yet complete.
		OutputWrapper()
			: m_distances(nullptr)
		{
		}
		OutputWrapper(Distances& distances)
			: m_distances(&distances)
		{
		}
		Distances* get() const { return m_distances; }

	private:
		Distances* m_distances;
	};

	NearestNeighborSearch();
	~NearestNeighborSearch();
	NearestNeighborSearch(const NearestNeighborSearch&) = delete;
	NearestNeighborSearch& operator=(const NearestNeighborSearch&) = delete;

	// Indexes the points mapped by the homogeneous matrix (T double, Dim 3). False, with an empty
	// index, for no points, a matrix that is not finite, or a point that is not finite after it.
	template <class T, int Dim>
	bool buildIndex(const std::vector<Eigen::Matrix<T, Dim, 1>>& points, const Eigen::Matrix<T, Dim + 1, Dim + 1>& matrix);

	// For query j, indices[j] (and distances[j], Euclidean) become its min(k, size()) nearest
	// indexed points, nearest first. A query that is not finite is left as indices[j] held it
	// (indices is resized to the number of queries). False, with nothing written, without an
	// index or for k < 1. For k = 1 an index that indices[j] already holds is taken as a first
	// guess: queries that moved little since the previous call search less, with the same answer.
	template <class Query>
	bool findNearestNeighbors(const std::vector<Query>& queries, int k, std::vector<std::vector<int>>& indices, OutputWrapper distances = {}) const;

	// The single nearest point of each query, as findNearestNeighbors with k = 1 gives it, into one
	// flat list: nearest[j] becomes query j's nearest indexed point, and an index it already holds
	// is taken as the first guess. A query that is not finite keeps its entry (new entries are
	// -1). False, with nothing written, without an index.
	template <class Query>
	bool findNearestNeighbor(const std::vector<Query>& queries, std::vector<int>& nearest) const;

	// The number of indexed points.
	int size() const;

private:
	template <class Query, class SeedOf, class Write>
	void search(const std::vector<Query>& queries, std::size_t wanted, SeedOf&& seedOf, Write&& write) const;

	struct Index;
	std::unique_ptr<Index> m_index;
};

}
