#include "host/processing/NearestNeighborSearch.h"

#include <nanoflann.hpp>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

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

// Runs chunks of a range on the calling thread and on up to threads - 1 workers kept for the
// process, and returns once every chunk has run. Only a worker that claimed a chunk is waited for:
// one that wakes after the last chunk was claimed does nothing. An OpenMP team waits at its
// closing barrier for every thread it woke, and on a busy machine a thread kept off its core for a
// time slice held up each ICP pass by more than the pass's whole search.
class ChunkRunner
{
public:
	using Body = std::function<void(std::ptrdiff_t, std::ptrdiff_t)>;

	static ChunkRunner& instance()
	{
		static ChunkRunner runner;
		return runner;
	}

	~ChunkRunner()
	{
		{
			std::lock_guard lock(m_mutex);
			m_stop = true;
		}
		m_wake.notify_all();
		for (std::thread& worker : m_workers)
			worker.join();
	}

	void run(std::ptrdiff_t n, std::ptrdiff_t chunk, int threads, const Body& body)
	{
		// One range at a time; a second caller meanwhile (or a body that searches) runs its own
		// range alone.
		std::unique_lock busy(m_busy, std::try_to_lock);
		if (threads <= 1 || !busy.owns_lock())
		{
			body(0, n);
			return;
		}
		{
			std::lock_guard lock(m_mutex);
			while (m_workers.size() < static_cast<std::size_t>(threads - 1))
				m_workers.emplace_back([this] { work(); });
			m_body = &body;
			m_size = n;
			m_chunk = chunk;
			m_next.store(0, std::memory_order_relaxed);
			m_helpers = threads - 1;
			m_open = true;
			++m_generation;
		}
		m_wake.notify_all();
		claimChunks(body);
		std::unique_lock lock(m_mutex);
		m_open = false;
		m_idle.wait(lock, [this] { return m_inside == 0; });
		m_body = nullptr;
	}

private:
	ChunkRunner() = default;

	void claimChunks(const Body& body)
	{
		for (;;)
		{
			const std::ptrdiff_t begin = m_next.fetch_add(m_chunk, std::memory_order_relaxed);
			if (begin >= m_size)
				return;
			body(begin, std::min(begin + m_chunk, m_size));
		}
	}

	void work()
	{
		std::uint64_t seen = 0;
		std::unique_lock lock(m_mutex);
		for (;;)
		{
			m_wake.wait(lock, [&] { return m_stop || (m_open && m_generation != seen && m_helpers > 0); });
			if (m_stop)
				return;
			seen = m_generation;
			--m_helpers;
			++m_inside;
			const Body& body = *m_body;
			lock.unlock();
			claimChunks(body);
			lock.lock();
			if (--m_inside == 0)
				m_idle.notify_all();
		}
	}

	std::mutex m_busy;
	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::condition_variable m_idle;
	std::vector<std::thread> m_workers;
	const Body* m_body = nullptr;
	std::ptrdiff_t m_size = 0;
	std::ptrdiff_t m_chunk = 1;
	std::atomic<std::ptrdiff_t> m_next{0};
	int m_helpers = 0;
	int m_inside = 0;
	bool m_open = false;
	bool m_stop = false;
	std::uint64_t m_generation = 0;
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointAdaptor>, PointAdaptor, 3, std::size_t>;

// The k best (squared distance, index) pairs in lexicographic order, by the indices the caller
// gave the points; the tree offers its own positions, which `original` translates. The tree only
// offers points strictly nearer than worstDist(), so once full it reports the next double above
// the k-th distance: an equally near point of lower index still gets in.
class TieBreakingResults
{
public:
	TieBreakingResults(std::size_t capacity, const int* original, std::size_t* indices, double* distances)
		: m_capacity(capacity)
		, m_original(original)
		, m_indices(indices)
		, m_distances(distances)
	{
	}

	std::size_t size() const { return m_count; }
	bool full() const { return m_count == m_capacity; }

	bool addPoint(double distance, std::size_t position)
	{
		const auto index = static_cast<std::size_t>(m_original[position]);
		std::size_t i = m_count;
		if (full())
		{
			// The last entry gives way, or the point is not among the k best.
			if (i == 0 || !before(distance, index, i - 1))
				return true;
			--i;
		}
		while (i > 0 && before(distance, index, i - 1))
		{
			m_distances[i] = m_distances[i - 1];
			m_indices[i] = m_indices[i - 1];
			--i;
		}
		m_distances[i] = distance;
		m_indices[i] = index;
		m_count = std::min(m_count + 1, m_capacity);
		// The tree asks for the bound at every cell it may enter, far more often than it changes.
		if (full())
			m_worst = std::nextafter(m_distances[m_capacity - 1], std::numeric_limits<double>::infinity());
		return true;
	}

	double worstDist() const { return m_worst; }

private:
	bool before(double distance, std::size_t index, std::size_t slot) const
	{
		return distance < m_distances[slot] || (distance == m_distances[slot] && index < m_indices[slot]);
	}

	std::size_t m_capacity;
	const int* m_original;
	std::size_t* m_indices;
	double* m_distances;
	std::size_t m_count = 0;
	double m_worst = std::numeric_limits<double>::max();
};

}

namespace {

struct Scratch
{
	std::vector<int> seeds;
	std::vector<std::uint32_t> order;
	std::vector<std::uint32_t> start;
};

}

struct NearestNeighborSearch::Index
{
	// The points in the order of the tree's leaves, so that a leaf is read from one stretch of
	// memory; original[i] is the caller's index of point i, position the inverse.
	PointAdaptor adaptor;
	std::vector<int> original;
	std::vector<int> position;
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
	// The tree only reorders its list of indices; the points follow it once here.
	const std::size_t n = points.size();
	std::vector<Eigen::Vector3d> ordered(n);
	index->original.resize(n);
	index->position.resize(n);
	for (std::size_t i = 0; i < n; ++i)
	{
		const std::size_t from = index->tree->vAcc[i];
		ordered[i] = index->adaptor.points[from];
		index->original[i] = static_cast<int>(from);
		index->position[from] = static_cast<int>(i);
		index->tree->vAcc[i] = i;
	}
	index->adaptor.points = std::move(ordered);
	m_index = std::move(index);
	return true;
}

// The queries' `wanted` nearest points, in lexicographic order of (distance, index). `seedOf(j)` is
// the caller's index of a point to measure first for query j (single-neighbour searches only) or
// -1; `write(j, found, squared, count)` takes query j's answer. A query that is not finite is
// skipped.
template <class Query, class SeedOf, class Write>
void NearestNeighborSearch::search(const std::vector<Query>& queries, std::size_t wanted, SeedOf&& seedOf, Write&& write) const
{
	const std::size_t size = m_index->adaptor.points.size();
	const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(queries.size());
	const Index& index = *m_index;
	// Scratch of the ordering below. A search repeated pass after pass (ICP) keeps it per thread
	// instead of allocating and touching fresh pages every time; only ordinary sizes are kept.
	thread_local Scratch kept;
	Scratch fresh;
	Scratch& scratch = queries.size() + size <= (std::size_t(1) << 22) ? kept : fresh;
	// The tree position of each query's previous answer, or -1.
	std::vector<int>& seeds = scratch.seeds;
	seeds.assign(queries.size(), -1);
	if (wanted == 1)
		for (std::size_t j = 0; j < queries.size(); ++j)
			if (const int held = seedOf(j); held >= 0 && static_cast<std::size_t>(held) < size)
				seeds[j] = index.position[static_cast<std::size_t>(held)];
	// Queries whose previous answers lie in the same leaf are searched one after another, so
	// that consecutive searches walk the same cells (a counting sort by that position).
	std::vector<std::uint32_t>& order = scratch.order;
	order.resize(queries.size());
	{
		std::vector<std::uint32_t>& start = scratch.start;
		start.assign(size + 2, 0);
		for (int seed : seeds)
			++start[static_cast<std::size_t>(seed + 2)];
		for (std::size_t i = 1; i < start.size(); ++i)
			start[i] += start[i - 1];
		for (std::size_t j = 0; j < queries.size(); ++j)
			order[start[static_cast<std::size_t>(seeds[j] + 1)]++] = static_cast<std::uint32_t>(j);
	}
	// A thread per 1024 queries at most: a smaller share is not worth waking a thread for.
	const int threads = static_cast<int>(std::clamp<std::ptrdiff_t>(n / 1024, 1, omp_get_max_threads()));
	ChunkRunner::instance().run(n, 256, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
		std::size_t foundStack[8];
		double squaredStack[8];
		std::vector<std::size_t> foundHeap;
		std::vector<double> squaredHeap;
		if (wanted > 8)
		{
			foundHeap.resize(wanted);
			squaredHeap.resize(wanted);
		}
		std::size_t* found = wanted > 8 ? foundHeap.data() : foundStack;
		double* squared = wanted > 8 ? squaredHeap.data() : squaredStack;
		for (std::ptrdiff_t rank = begin; rank < end; ++rank)
		{
			const std::size_t j = order[static_cast<std::size_t>(rank)];
			const Eigen::Vector3d q = queries[j].template cast<double>();
			if (!q.allFinite())
				continue;
			TieBreakingResults results(wanted, index.original.data(), found, squared);
			// The previous answer starts the search with a tight bound, so that far cells are
			// never entered; the answer itself does not depend on it.
			if (const int seed = seeds[j]; seed >= 0)
				results.addPoint(index.tree->distance.evalMetric(q.data(), static_cast<std::uint32_t>(seed), 3), static_cast<std::size_t>(seed));
			index.tree->findNeighbors(results, q.data(), nanoflann::SearchParams());
			write(j, found, squared, results.size());
		}
	});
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
	search(
		queries, wanted,
		[&](std::size_t j) {
			const std::vector<int>& held = indices[j];
			return held.size() == 1 ? held[0] : -1;
		},
		[&](std::size_t j, const std::size_t* found, const double* squared, std::size_t count) {
			std::vector<int>& out = indices[j];
			out.resize(count);
			for (std::size_t i = 0; i < count; ++i)
				out[i] = static_cast<int>(found[i]);
			if (distanceOut)
			{
				std::vector<double>& d = (*distanceOut)[j];
				d.resize(count);
				for (std::size_t i = 0; i < count; ++i)
					d[i] = std::sqrt(squared[i]);
			}
		});
	return true;
}

template <class Query>
bool NearestNeighborSearch::findNearestNeighbor(const std::vector<Query>& queries, std::vector<int>& nearest) const
{
	if (!m_index)
		return false;
	nearest.resize(queries.size(), -1);
	search(
		queries, 1, [&](std::size_t j) { return nearest[j]; },
		[&](std::size_t j, const std::size_t* found, const double*, std::size_t count) {
			if (count == 1)
				nearest[j] = static_cast<int>(found[0]);
		});
	return true;
}

template bool NearestNeighborSearch::buildIndex<double, 3>(const std::vector<Eigen::Vector3d>&, const Eigen::Matrix4d&);
template bool NearestNeighborSearch::findNearestNeighbors<Eigen::Vector3d>(const std::vector<Eigen::Vector3d>&, int, std::vector<std::vector<int>>&,
																		   OutputWrapper) const;
template bool NearestNeighborSearch::findNearestNeighbor<Eigen::Vector3d>(const std::vector<Eigen::Vector3d>&, std::vector<int>&) const;

}
