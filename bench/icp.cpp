// Multi-class ICP against Open3D's point-to-point ICP per pass, each side to its own convergence;
// the nearest-neighbour search against a brute-force scan and Open3D's k-d tree; the cost of the
// affine fit.
//
// Data: an asymmetric closed surface (an ellipsoid with a bump), sampled independently for each
// side (N = 10^3, 10^4, 10^5 points each), so that no point has an exact partner; each side gets
// its own noise of 0.3 mm, and the moving side is moved by 8 degrees about (1, 1, 0) and
// (2, -1.5, 1) mm. Full overlap: the whole surface on both sides; partial: the fixed side keeps
// x > -26 mm and the moving side x < 26 mm (of the unmoved surface). Both methods start from the
// identity and stop by their own rules: ours when the matrix changed by less than 0.01 in two
// passes in a row, Open3D at a relative change of fitness and RMSE below 1e-6. Our engine runs
// Open3D's estimator: the Rigid model, ProjectOntoFixed, no robust weights and no crowding
// weights, every pair within reach on both sides. Both sides run on one thread and on all threads
// of this process (one OpenMP runtime serves both). Per pass: a run's time over its passes.
// Printed side by side at each side's convergence: passes, RMS distance of the moved points to
// their nearest fixed points, rotation and translation error against the true motion.
// Goal: per pass at least 1.3x Open3D's throughput at 10^4 and 10^5, full and partial overlap,
// on one thread and on all. Without Open3D (scripts/install-bench-deps.sh installs it) ours runs
// alone and the goals are reported unmeasured.
#include "icp_refinement/ICPPoints.h"
#include "icp_refinement/MulticlassICP.h"

#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/processing/NearestNeighborSearch.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#ifdef TALVENOR_BENCH_OPEN3D
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/utility/Logging.h>
#endif

#include <omp.h>

#include <chrono>
#include <cmath>
#include <functional>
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
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(8.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(2, -1.5, 1);
	return m;
}

struct Data
{
	std::vector<Eigen::Vector3d> fixed;
	std::vector<Eigen::Vector3d> moving;
};

// n points on each side, drawn independently; with `partial` only those on each side's part.
const Data& data(int n, bool partial)
{
	static std::map<std::pair<int, bool>, Data> cache;
	auto it = cache.find({n, partial});
	if (it != cache.end())
		return it->second;
	Random::Generator generator(partial ? 11 : 1);
	const auto noise = [&] { return Eigen::Vector3d(generator.normal(0, 0.3), generator.normal(0, 0.3), generator.normal(0, 0.3)); };
	const auto sample = [&](auto&& keep) {
		for (;;)
		{
			const Eigen::Vector3d p = surfacePoint(std::acos(generator.uniformDouble(-1.0, 1.0)), generator.uniformDouble(0.0, 2.0 * std::numbers::pi));
			if (keep(p))
				return p;
		}
	};
	Data d;
	const Eigen::Matrix4d m = motion();
	for (int i = 0; i < n; ++i)
		d.fixed.push_back(sample([&](const Eigen::Vector3d& p) { return !partial || p.x() > -26.0; }) + noise());
	for (int i = 0; i < n; ++i)
		d.moving.push_back((m * sample([&](const Eigen::Vector3d& p) { return !partial || p.x() < 26.0; }).homogeneous()).head<3>() + noise());
	return cache.emplace(std::make_pair(n, partial), std::move(d)).first->second;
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

// One side's outcome at its own convergence.
struct Outcome
{
	int passes = 0;
	double rms = 0.0;
	double rotationError = 0.0;     // degrees
	double translationError = 0.0;  // mm
	double milliseconds = 0.0;      // one whole run
};

// Errors of an estimate of the inverse motion (moving onto fixed).
void errors(const Eigen::Matrix4d& estimate, Outcome& out)
{
	const Eigen::Matrix4d residual = estimate * motion();
	out.rotationError = Eigen::AngleAxisd(Eigen::Matrix3d(residual.topLeftCorner<3, 3>())).angle() * 180.0 / std::numbers::pi;
	out.translationError = (estimate.topRightCorner<3, 1>() - Eigen::Matrix4d(motion().inverse()).topRightCorner<3, 1>()).norm();
}

// Our engine with Open3D's estimator: the Rigid fit once per pass without robust weights, every
// pair weighing 1, pairs from the moving side only, to the engine's own convergence.
std::vector<Eigen::Vector3d> runOursPlain(const Data& d, ICPRunReport* report = nullptr)
{
	const std::vector<PointsWithMetadata> fixed{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.fixed)};
	std::vector<PointsWithMetadata> moving{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.moving)};
	ICPUtils::AffineLinearFit<DeformationModel::Rigid> fit{{1.0}, false};
	AbstractMulticlassICP<ICPUtils::AffineLinearFit<DeformationModel::Rigid>> engine(fixed, moving, fit);
	engine.crowdingWeights = false;
	engine.p_correspondenceDirection = CorrespondenceDirection::ProjectOntoFixed;
	engine.p_maxIterations = 1000.0;
	engine.run(nullptr, report);
	return std::move(moving[0].points);
}

// The rigid matrix that took the moving points where our run left them.
Eigen::Matrix4d matrixOfRun(const std::vector<Eigen::Vector3d>& before, const std::vector<Eigen::Vector3d>& after)
{
	const std::vector<PointsWithMetadata> source{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", before)};
	const std::vector<PointsWithMetadata> target{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", after)};
	const std::vector<std::vector<double>> weights{std::vector<double>(before.size(), 1.0)};
	ICPUtils::Correspondences correspondences;
	for (std::size_t j = 0; j < before.size(); ++j)
		correspondences.emplace_back(0, static_cast<int>(j));
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	ICPUtils::fitMatrixToPoints<DeformationModel::Rigid>(ICPUtils::PairedPointsWithMetadataVector(source, target, weights), m, correspondences, m,
														 {1.0}, false);
	return m;
}

#ifdef TALVENOR_BENCH_OPEN3D
using namespace open3d::pipelines::registration;

// One run to convergence; with `passes`, its iterations are counted from Open3D's debug log, which
// names each one in a line of its own (a cost far below an iteration's).
RegistrationResult runPeer(const Data& d, int* passes = nullptr)
{
	open3d::geometry::PointCloud source, target;
	source.points_ = d.moving;
	target.points_ = d.fixed;
	auto& logger = open3d::utility::Logger::GetInstance();
	if (passes)
	{
		*passes = 0;
		logger.SetVerbosityLevel(open3d::utility::VerbosityLevel::Debug);
		logger.SetPrintFunction([passes](const std::string& line) { *passes += line.find("ICP Iteration #") != std::string::npos; });
	}
	RegistrationResult result = RegistrationICP(source, target, 1e9, Eigen::Matrix4d::Identity(), TransformationEstimationPointToPoint(false),
												ICPConvergenceCriteria(1e-6, 1e-6, 1000));
	if (passes)
	{
		logger.ResetPrintFunction();
		logger.SetVerbosityLevel(open3d::utility::VerbosityLevel::Warning);
	}
	return result;
}

std::vector<Eigen::Vector3d> moved(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& m)
{
	std::vector<Eigen::Vector3d> out;
	for (const auto& p : points)
		out.push_back((m * p.homogeneous()).head<3>());
	return out;
}
#endif

double milliseconds(const std::function<void()>& run)
{
	const auto start = std::chrono::steady_clock::now();
	run();
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whole runs, repeated, with the time of a first run already made; the median time.
double medianTime(double first, int repetitions, const std::function<void()>& run)
{
	std::vector<double> times{first};
	for (int i = 1; i < repetitions; ++i)
		times.push_back(milliseconds(run));
	std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
	return times[times.size() / 2];
}

// Whole runs timed per side and case: with --quick only the run that also counts the passes, else five.
bool g_quick = false;
int repetitions()
{
	return g_quick ? 1 : 5;
}

Outcome ours(const Data& d, int threads)
{
	omp_set_num_threads(threads);
	Outcome o;
	ICPRunReport report;
	std::vector<Eigen::Vector3d> after;
	const double first = milliseconds([&] { after = runOursPlain(d, &report); });
	o.passes = report.passes;
	o.rms = rms(after, d.fixed);
	errors(matrixOfRun(d.moving, after), o);
	o.milliseconds = medianTime(first, repetitions(), [&] { benchmark::DoNotOptimize(runOursPlain(d).data()); });
	return o;
}

#ifdef TALVENOR_BENCH_OPEN3D
Outcome peer(const Data& d, int threads)
{
	omp_set_num_threads(threads);
	Outcome o;
	RegistrationResult r;
	const double first = milliseconds([&] { r = runPeer(d, &o.passes); });
	o.rms = rms(moved(d.moving, r.transformation_), d.fixed);
	errors(r.transformation_, o);
	o.milliseconds = medianTime(first, repetitions(), [&] { benchmark::DoNotOptimize(runPeer(d).transformation_); });
	return o;
}
#endif

// The robust Symmetric default of each model, to its own convergence.
template <DeformationModel M>
void BM_OursDefault(benchmark::State& state)
{
	const Data& d = data(static_cast<int>(state.range(0)), false);
	ICPRunReport report;
	for (auto _ : state)
	{
		const std::vector<PointsWithMetadata> fixed{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.fixed)};
		std::vector<PointsWithMetadata> moving{PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, "S", "k", d.moving)};
		configureAndRunICP<M, false>(fixed, moving, 1, 500, CorrespondenceDirection::Symmetric, {1.0}, 1.0, nullptr, &report);
		benchmark::DoNotOptimize(moving[0].points.data());
	}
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
	const Data& d = data(n, false);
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
	const Data& d = data(10000, false);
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
	const Data& d = data(10000, false);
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
	const Data& d = data(10000, false);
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

void printOutcome(const char* side, const Outcome& o)
{
	fmt::print("    {:<7} {:8.3f} ms per pass, {:4d} passes, RMS {:.4f} mm, rotation error {:.4f} deg, translation error {:.4f} mm\n", side,
			   o.milliseconds / o.passes, o.passes, o.rms, o.rotationError, o.translationError);
}

// Per pass against Open3D, each side to its own convergence, at every size, overlap and thread
// count; the goal at 10^4 and 10^5.
void comparePerPass(int allThreads)
{
#ifndef TALVENOR_BENCH_OPEN3D
	fmt::print("\nOpen3D was not found when this program was configured: ours runs alone (scripts/install-bench-deps.sh installs it)\n");
#endif
	fmt::print("\nICP per pass, each side to its own convergence (Rigid point-to-point, every pair within reach)\n");
	for (const int n : {1000, 10000, 100000})
		for (const bool partial : {false, true})
			for (const int threads : {1, allThreads})
			{
				const Data& d = data(n, partial);
				const std::string what =
					fmt::format("ICP per pass, N = {}, {} overlap, {} thread{}", n, partial ? "partial" : "full", threads, threads == 1 ? "" : "s");
				fmt::print("{}\n", what);
				const Outcome o = ours(d, threads);
				printOutcome("ours", o);
				double ratio = NAN;
#ifdef TALVENOR_BENCH_OPEN3D
				const Outcome p = peer(d, threads);
				printOutcome("Open3D", p);
				ratio = (p.milliseconds / p.passes) / (o.milliseconds / o.passes);
				fmt::print("    Open3D per pass / ours per pass: {:.2f}\n", ratio);
#endif
				if (n >= 10000)
					BenchSupport::reportGoal(what, "Open3D ICP", ratio, BenchSupport::AtLeast::Yes, 1.3);
			}
	omp_set_num_threads(allThreads);
}

}

int main(int argc, char** argv)
{
	Talvenor::Log::setGlobalLevel(3);
	for (int i = 1; i < argc; ++i)
		if (std::string(argv[i]) == "--quick")
		{
			g_quick = true;
			std::copy(argv + i + 1, argv + argc, argv + i);
			--argc;
			break;
		}
	const int allThreads = omp_get_max_threads();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Both sides share one OpenMP runtime and run on the thread count it is given.
	fmt::print("OpenMP threads: 1 and {}\n", allThreads);
	comparePerPass(allThreads);
	if (g_quick)
		return 0;
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	fmt::print("\nRatios (reference time / our time; 1 or more: at least as fast)\n");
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
