// Multi-class ICP against Open3D's point-to-point ICP at equal accuracy, the nearest-neighbour
// search against a brute-force scan and Open3D's k-d tree, and the cost of the affine fit.
//
// Data: an asymmetric closed surface (an ellipsoid with a bump) sampled to N = 10^3, 10^4, 10^5
// points; the moving side is a copy moved by 15 degrees about (1, 1, 0) and (5, -3, 2) mm, and
// each side gets its own noise of 0.3 mm. Both methods start from the identity.
//
// Equal accuracy: each method runs until the RMS distance of the moved points to their nearest
// fixed points is within 1 % of the RMS the other method reaches when it converges by its own
// rule. The pass counts are found once before timing (bisection on the limit for ours, one
// iteration at a time for Open3D), then the timed runs make exactly that many passes. Our engine
// is compared with Open3D's estimator: the Rigid model, ProjectOntoFixed, no robust weights and
// no crowding weights. The robust Symmetric default of every model is reported separately, to its
// own convergence. Ratios are Open3D's time over ours: 1 or more meets the goal.
#include "icp_refinement/ICPPoints.h"
#include "icp_refinement/MulticlassICP.h"

#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/processing/NearestNeighborSearch.h"

#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#ifdef TALVENOR_BENCH_OPEN3D
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#endif

#include <omp.h>

#include <cmath>
#include <map>
#include <numbers>
#include <vector>

namespace {

using namespace Talvenor;
using namespace Talvenor::ASCRegistrationMethods;
using ICPUtils::CorrespondenceDirection;
using ICPUtils::DeformationModel;
using ICPUtils::PointsWithMetadata;

Eigen::Vector3d surfacePoint(double theta, double phi)
{
	const Eigen::Vector3d u(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
	const double bump = 8.0 * std::exp(-6.0 * (u - Eigen::Vector3d(1, 1, 1).normalized()).squaredNorm());
	const double radius = 1.0 + 0.15 * u.x() * u.y() + bump / 20.0;
	return Eigen::Vector3d(30.0 * u.x(), 20.0 * u.y() + 3.0 * u.x() * u.x(), 15.0 * u.z()) * radius;
}

Eigen::Matrix4d motion()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(15.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(5, -3, 2);
	return m;
}

struct Data
{
	std::vector<Eigen::Vector3d> fixed;
	std::vector<Eigen::Vector3d> moving;
};

const Data& data(int n)
{
	static std::map<int, Data> cache;
	auto it = cache.find(n);
	if (it != cache.end())
		return it->second;
	Random::Generator generator(1);
	Data d;
	const Eigen::Matrix4d m = motion();
	for (int i = 0; i < n; ++i)
	{
		const Eigen::Vector3d p = surfacePoint(std::acos(generator.uniformDouble(-1.0, 1.0)), generator.uniformDouble(0.0, 2.0 * std::numbers::pi));
		const auto noise = [&] { return Eigen::Vector3d(generator.normal(0, 0.3), generator.normal(0, 0.3), generator.normal(0, 0.3)); };
		d.fixed.push_back(p + noise());
		d.moving.push_back((m * p.homogeneous()).head<3>() + noise());
	}
	return cache.emplace(n, std::move(d)).first->second;
}

double rms(const std::vector<Eigen::Vector3d>& moved, const std::vector<Eigen::Vector3d>& fixed)
{
	NearestNeighborSearch search;
	search.buildIndex<double, 3>(fixed, Eigen::Matrix4d::Identity());
	std::vector<std::vector<int>> nearest;
	NearestNeighborSearch::Distances distances;
	search.findNearestNeighbors(moved, 1, nearest, distances);
	double sum = 0.0;
	for (const auto& d : distances)
		sum += d[0] * d[0];
	return std::sqrt(sum / static_cast<double>(moved.size()));
}

template <DeformationModel M>
std::vector<Eigen::Vector3d> runOurs(int n, int passes, CorrespondenceDirection direction, ICPRunReport* report = nullptr)
{
	const Data& d = data(n);
	const std::vector<PointsWithMetadata> fixed{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.fixed)};
	std::vector<PointsWithMetadata> moving{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.moving)};
	configureAndRunICP<M, false>(fixed, moving, 1, passes, direction, {1.0}, 1.0, nullptr, report);
	return moving[0].points;
}

// Our engine with Open3D's estimator: the Rigid fit once per pass without robust weights, every
// pair weighing 1, pairs from the moving side only.
std::vector<Eigen::Vector3d> runOursPlain(int n, int passes, ICPRunReport* report = nullptr)
{
	const Data& d = data(n);
	const std::vector<PointsWithMetadata> fixed{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.fixed)};
	std::vector<PointsWithMetadata> moving{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.moving)};
	ICPUtils::AffineLinearFit<DeformationModel::Rigid> fit{{1.0}, false};
	AbstractMulticlassICP<ICPUtils::AffineLinearFit<DeformationModel::Rigid>> engine(fixed, moving, fit);
	engine.crowdingWeights = false;
	engine.p_correspondenceDirection = CorrespondenceDirection::ProjectOntoFixed;
	engine.p_maxIterations = static_cast<double>(passes);
	engine.run(nullptr, report);
	return moving[0].points;
}

struct Calibration
{
	int oursPasses = 0;       // our passes to reach the peer's accuracy
	int oursOwnPasses = 0;    // our passes to our own convergence
	double oursRms = 0.0;
	int peerPasses = 0;       // the peer's passes to reach our accuracy
	int peerOwnPasses = 0;
	double peerRms = 0.0;
};

#ifdef TALVENOR_BENCH_OPEN3D
using namespace open3d::pipelines::registration;

// One Open3D run of exactly `iterations` iterations (its own early stop switched off unless
// `converge`), every pair within reach as in ours.
RegistrationResult runPeer(int n, int iterations, bool converge, const Eigen::Matrix4d& init = Eigen::Matrix4d::Identity())
{
	const Data& d = data(n);
	static std::map<int, std::pair<open3d::geometry::PointCloud, open3d::geometry::PointCloud>> clouds;
	auto& [source, target] = clouds[n];
	if (source.points_.empty())
	{
		source.points_ = d.moving;
		target.points_ = d.fixed;
	}
	const ICPConvergenceCriteria criteria = converge ? ICPConvergenceCriteria(1e-6, 1e-6, iterations) : ICPConvergenceCriteria(0.0, 0.0, iterations);
	return RegistrationICP(source, target, 1e9, init, TransformationEstimationPointToPoint(false), criteria);
}

std::vector<Eigen::Vector3d> moved(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& m)
{
	std::vector<Eigen::Vector3d> out;
	for (const auto& p : points)
		out.push_back((m * p.homogeneous()).head<3>());
	return out;
}
#endif

const Calibration& calibration(int n)
{
	static std::map<int, Calibration> cache;
	auto it = cache.find(n);
	if (it != cache.end())
		return it->second;
	Calibration c;
	const Data& d = data(n);
	ICPRunReport report;
	c.oursRms = rms(runOursPlain(n, 10000, &report), d.fixed);
	c.oursOwnPasses = report.passes;
	c.oursPasses = c.oursOwnPasses;
#ifdef TALVENOR_BENCH_OPEN3D
	c.peerOwnPasses = 0;
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	double previous = std::numeric_limits<double>::max();
	int reach = 0;
	for (int k = 1; k <= 2000; ++k)
	{
		t = runPeer(n, 1, false, t).transformation_;
		const double r = rms(moved(d.moving, t), d.fixed);
		if (!reach && r <= 1.01 * c.oursRms)
			reach = k;
		if (std::abs(previous - r) <= 1e-6 * r)
		{
			c.peerOwnPasses = k;
			c.peerRms = r;
			break;
		}
		previous = r;
		c.peerRms = r;
		c.peerOwnPasses = k;
	}
	c.peerPasses = reach ? reach : c.peerOwnPasses;
	// Our fewest passes within 1 % of the peer's converged RMS, by bisection on the limit.
	int lo = 1, hi = c.oursOwnPasses;
	while (lo < hi)
	{
		const int mid = (lo + hi) / 2;
		if (rms(runOursPlain(n, mid), d.fixed) <= 1.01 * c.peerRms)
			hi = mid;
		else
			lo = mid + 1;
	}
	c.oursPasses = lo;
#endif
	return cache.emplace(n, c).first->second;
}

void BM_OursRigidProjectOntoFixed(benchmark::State& state)
{
	const int n = static_cast<int>(state.range(0));
	const Calibration& c = calibration(n);
	for (auto _ : state)
		benchmark::DoNotOptimize(runOursPlain(n, c.oursPasses));
	state.counters["passes"] = c.oursPasses;
	state.counters["ownPasses"] = c.oursOwnPasses;
	state.counters["rms"] = c.oursRms;
}
BENCHMARK(BM_OursRigidProjectOntoFixed)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef TALVENOR_BENCH_OPEN3D
void BM_Open3DRigid(benchmark::State& state)
{
	const int n = static_cast<int>(state.range(0));
	const Calibration& c = calibration(n);
	for (auto _ : state)
		benchmark::DoNotOptimize(runPeer(n, c.peerPasses, false));
	state.counters["passes"] = c.peerPasses;
	state.counters["ownPasses"] = c.peerOwnPasses;
	state.counters["rms"] = c.peerRms;
}
BENCHMARK(BM_Open3DRigid)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

// The robust Symmetric default of each model, to its own convergence.
template <DeformationModel M>
void BM_OursDefault(benchmark::State& state)
{
	const int n = static_cast<int>(state.range(0));
	ICPRunReport report;
	for (auto _ : state)
		benchmark::DoNotOptimize(runOurs<M>(n, 500, CorrespondenceDirection::Symmetric, &report));
	state.counters["passes"] = report.passes;
}
BENCHMARK(BM_OursDefault<DeformationModel::Translation>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDefault<DeformationModel::Rigid>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDefault<DeformationModel::RigidScaling>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDefault<DeformationModel::VolumePreserving>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDefault<DeformationModel::FullAffine>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The affine fit's dense system against the rigid fit on the same 10^5 pairs.
template <DeformationModel M>
void BM_Fit(benchmark::State& state)
{
	const int n = static_cast<int>(state.range(0));
	const Data& d = data(n);
	const std::vector<PointsWithMetadata> source{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.moving)};
	const std::vector<PointsWithMetadata> target{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.fixed)};
	const std::vector<std::vector<double>> weights{std::vector<double>(static_cast<std::size_t>(n), 1.0)};
	ICPUtils::Correspondences correspondences;
	for (int j = 0; j < n; ++j)
		correspondences.emplace_back(0, j);
	const ICPUtils::PairedPointsWithMetadataVector pairs(source, target, weights);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	for (auto _ : state)
	{
		ICPUtils::fitMatrixToPoints<M>(pairs, m, correspondences, m, {1.0}, true);
		benchmark::DoNotOptimize(m);
	}
}
BENCHMARK(BM_Fit<DeformationModel::Rigid>)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit<DeformationModel::FullAffine>)->Arg(100000)->Unit(benchmark::kMillisecond);

// 1-NN at 10^4 points: build, then one query per point.
void BM_SearchBuildAndQuery(benchmark::State& state)
{
	const Data& d = data(10000);
	for (auto _ : state)
	{
		NearestNeighborSearch search;
		search.buildIndex<double, 3>(d.fixed, Eigen::Matrix4d::Identity());
		std::vector<std::vector<int>> nearest;
		search.findNearestNeighbors(d.moving, 1, nearest);
		benchmark::DoNotOptimize(nearest.data());
	}
}
BENCHMARK(BM_SearchBuildAndQuery)->Unit(benchmark::kMillisecond);

void BM_SearchBruteForce(benchmark::State& state)
{
	const Data& d = data(10000);
	for (auto _ : state)
	{
		std::vector<int> nearest(d.moving.size());
		for (std::size_t j = 0; j < d.moving.size(); ++j)
		{
			double best = std::numeric_limits<double>::max();
			for (std::size_t i = 0; i < d.fixed.size(); ++i)
			{
				const double dist = (d.fixed[i] - d.moving[j]).squaredNorm();
				if (dist < best)
				{
					best = dist;
					nearest[j] = static_cast<int>(i);
				}
			}
		}
		benchmark::DoNotOptimize(nearest.data());
	}
}
BENCHMARK(BM_SearchBruteForce)->Unit(benchmark::kMillisecond);

#ifdef TALVENOR_BENCH_OPEN3D
void BM_SearchOpen3D(benchmark::State& state)
{
	const Data& d = data(10000);
	open3d::geometry::PointCloud cloud;
	cloud.points_ = d.fixed;
	for (auto _ : state)
	{
		open3d::geometry::KDTreeFlann tree(cloud);
		std::vector<int> indices;
		std::vector<double> distances;
		int found = 0;
		for (const Eigen::Vector3d& q : d.moving)
			found += tree.SearchKNN(q, 1, indices, distances);
		benchmark::DoNotOptimize(found);
	}
}
BENCHMARK(BM_SearchOpen3D)->Unit(benchmark::kMillisecond);
#endif

void printRatio(const BenchSupport::RatioReporter& reporter, const std::string& what, const std::string& reference, const std::string& label)
{
	const double ours = reporter.time(what);
	const double theirs = reporter.time(reference);
	if (std::isnan(ours) || std::isnan(theirs) || ours <= 0.0)
		return;
	fmt::print("{:<58} {:8.3f}\n", label, theirs / ours);
}

}

int main(int argc, char** argv)
{
	Talvenor::Log::setGlobalLevel(3);
	benchmark::Initialize(&argc, argv);
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	fmt::print("\nRatios (reference time / our time; 1 or more: at least as fast)\n");
	// Both sides share one OpenMP runtime: Open3D uses every thread of it, our search one per
	// 4096 queries up to the same number.
	fmt::print("OpenMP threads: Open3D {0}; ours up to {0}, one per 4096 queries\n", omp_get_max_threads());
	for (const char* n : {"1000", "10000", "100000"})
	{
		printRatio(reporter, std::string("BM_OursRigidProjectOntoFixed/") + n, std::string("BM_Open3DRigid/") + n,
				   fmt::format("Open3D point-to-point ICP at equal accuracy, N = {}", n));
		const Calibration& c = calibration(std::stoi(n));
		const double ours = reporter.time(std::string("BM_OursRigidProjectOntoFixed/") + n);
		const double theirs = reporter.time(std::string("BM_Open3DRigid/") + n);
		if (!std::isnan(ours))
			fmt::print("    per pass: ours {:.3f} ms ({} passes, RMS {:.4f} mm at own convergence after {})", ours / c.oursPasses, c.oursPasses,
					   c.oursRms, c.oursOwnPasses);
		if (!std::isnan(theirs) && c.peerPasses > 0)
			fmt::print(", Open3D {:.3f} ms ({} passes, RMS {:.4f} mm at own convergence after {})", theirs / c.peerPasses, c.peerPasses, c.peerRms,
					   c.peerOwnPasses);
		fmt::print("\n");
	}
	printRatio(reporter, "BM_SearchBuildAndQuery", "BM_SearchBruteForce", "1-NN build and query at 10^4 against a brute-force scan");
	printRatio(reporter, "BM_SearchBuildAndQuery", "BM_SearchOpen3D", "1-NN build and query at 10^4 against Open3D's k-d tree");
	printRatio(reporter, "BM_Fit<DeformationModel::FullAffine>/100000", "BM_Fit<DeformationModel::Rigid>/100000",
			   "Rigid fit time / FullAffine fit time at 10^5 pairs");
	// The dense affine system: 3 rows of 12 doubles and a right-hand side per correspondence, and
	// the decomposition's own copy of the matrix.
	fmt::print("FullAffine fit memory: {} bytes per correspondence (system {} + right-hand side {} + QR copy {})\n", 3 * 12 * 8 * 2 + 3 * 8,
			   3 * 12 * 8, 3 * 8, 3 * 12 * 8);
	benchmark::Shutdown();
	return 0;
}
