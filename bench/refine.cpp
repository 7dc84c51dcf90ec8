// The image-based refinement: the weighted affine fit of a 128^3 displacement field against a
// hand-written single pass computing the same sums (goal >= 0.8x, bandwidth-bound); one weighted
// NCC rigid registration of a 64^3 crop against ITK's v4 registration with its correlation metric
// and a fixed mask, both to sub-0.1 mm accuracy (goal: at most ITK's time); and the latency of a
// cache hit of the crops against the call that fills the cache (goal: under 1 ms).
#include "collections/AnatomicalKeys.h"
#include "collections/GenericAnatomicalStructure.h"
#include "icp_refinement/AffineFieldFit.h"
#include "icp_refinement/ASImageBasedRefine.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/ParametricImageRegistration.h"
#include "tests/support/TestMeshes.h"

#include "refine_itk.h"
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace Talvenor;

namespace {

// 128^3 is 2,097,152 voxels: 24 MiB of displacements and 8 MiB of weights are read in one pass.
constexpr int kSide = 128;

// Both images share one grid, so voxel i has its weight at w[i] and its displacement at u[3 * i]
// to u[3 * i + 2].
struct FieldAndWeights
{
	std::shared_ptr<SharedImage> field = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 3));
	std::shared_ptr<SharedImage> weights = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 1));

	FieldAndWeights()
	{
		auto* u = static_cast<float*>(field->mem()->data());
		auto* w = static_cast<float*>(weights->mem()->data());
		for (std::int64_t i = 0; i < field->descriptor().numberOfPixels(); ++i)
		{
			// Fixed formulas make the input the same in each run. The weight stays between 0 and
			// 1, since 0.5 + 0.5 sin cannot leave that range.
			u[3 * i] = static_cast<float>(std::sin(0.001 * i));
			u[3 * i + 1] = static_cast<float>(std::cos(0.002 * i));
			u[3 * i + 2] = 0.5f;
			w[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.0003 * i));
		}
	}
};

// The static is filled on the first call, before the caller's timed loop, and both fits then read
// the same data.
FieldAndWeights& data()
{
	static FieldAndWeights d;
	return d;
}

void FitMatrix(benchmark::State& state)
{
	FieldAndWeights& d = data();
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::fitMatrix(*d.field, *d.weights));
}

// The same sums in one pass over the voxels, the world position stepped along the rows.
void HandSinglePass(benchmark::State& state)
{
	FieldAndWeights& d = data();
	const Eigen::Matrix4d toWorld = d.field->descriptorWorld().pixelToWorldMatrix();
	const auto* u = static_cast<const float*>(d.field->mem()->data());
	const auto* w = static_cast<const float*>(d.weights->mem()->data());
	for (auto _ : state)
	{
		// Normal equations of the weighted least squares fit: normal sums w x x^T and right sums w
		// x u^T, with x the homogeneous world position. Column c of the solution holds the four
		// affine coefficients of displacement component c.
		Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
		Eigen::Matrix<double, 4, 3> right = Eigen::Matrix<double, 4, 3>::Zero();
		std::int64_t i = 0;
		for (int z = 0; z < kSide; ++z)
			for (int y = 0; y < kSide; ++y)
			{
				// Restarting from the matrix at each row keeps the rounding error of the stepping
				// below within 128 additions.
				Eigen::Vector4d x = toWorld * Eigen::Vector4d(0, y, z, 1);
				// The counter i runs on across rows and slices, so it equals (z * 128 + y) * 128 +
				// k; the loops must keep x innermost to match the memory order.
				for (int k = 0; k < kSide; ++k, ++i)
				{
					const double weight = w[i];
					normal.noalias() += weight * x * x.transpose();
					right.col(0) += weight * u[3 * i] * x;
					right.col(1) += weight * u[3 * i + 1] * x;
					right.col(2) += weight * u[3 * i + 2] * x;
					// One voxel along x moves the world position by the first matrix column, which
					// replaces a full matrix product per voxel. That column ends in 0, so the
					// homogeneous 1 is kept.
					x += toWorld.col(0);
				}
			}
		const Eigen::Matrix<double, 4, 3> fit = normal.inverse() * right;
		benchmark::DoNotOptimize(fit);
	}
}

// A 64^3 crop of 1 mm voxels centred on the origin, and the same scene moved by a 3 degree turn
// and a (2, -1.5, 1) mm shift; the weights (and ITK's mask) are a 22 mm ball.
struct Crops
{
	static constexpr int kCrop = 64;
	// Must stay declared before moving, whose initialiser reads it. It maps points of the fixed
	// crop to where they lie in the moving one.
	const Eigen::Matrix4d truth = [] {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d(1, 2, 2).normalized()).toRotationMatrix();
		m.topRightCorner<3, 1>() = Eigen::Vector3d(2, -1.5, 1);
		return m;
	}();
	std::unique_ptr<SharedImageSet> fixed = crop(Eigen::Matrix4d::Identity());
	std::unique_ptr<SharedImageSet> moving = crop(truth);
	std::shared_ptr<SharedImage> weights = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kCrop, kCrop, kCrop), true);
	std::vector<unsigned char> mask;

	// Weights and mask come from the same test, so both registrations judge the same voxels.
	Crops()
	{
		const ImageDescriptorWorld grid = weights->descriptorWorld();
		for (std::int64_t i = 0; i < grid.numberOfPixels(); ++i)
		{
			// Splits the linear index with x fastest: i = 4161 gives x = 1, y = 1, z = 1, since
			// 4161 = 4096 + 64 + 1.
			const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(static_cast<double>(i % kCrop), static_cast<double>((i / kCrop) % kCrop), static_cast<double>(i / (kCrop * kCrop))));
			// The ball stays clear of the border. The shift is about 2.7 mm long, so a ball point
			// lies at most 24.7 mm from the centre after the motion, inside the 31.5 mm from the
			// centre to the outer voxel centres.
			mask.push_back(p.norm() <= 22.0 ? 1 : 0);
			weights->mem()->setElement(i, mask.back());
		}
	}

	// The scene sampled where the motion m has put it.
	static std::unique_ptr<SharedImageSet> crop(const Eigen::Matrix4d& m)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kCrop, kCrop, kCrop), true);
		const ImageDescriptorWorld grid = image->descriptorWorld();
		// Each voxel is filled by looking up where its point came from, so the inverse is needed:
		// a feature at q in the fixed crop appears at m * q in this one.
		const Eigen::Matrix4d back = m.inverse();
		std::int64_t i = 0;
		for (int z = 0; z < kCrop; ++z)
			for (int y = 0; y < kCrop; ++y)
				for (int x = 0; x < kCrop; ++x)
				{
					const Eigen::Vector3d p = (back * grid.pixelToWorld(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>();
					// Three blobs of different height and place, one of them negative, and a weak
					// ripple leave no rotational symmetry, so the turn can be recovered as well as
					// the shift. Evaluating the formula at the moved point avoids interpolation
					// error in the moving crop.
					const double value = std::exp(-(p - Eigen::Vector3d(4, -3, 2)).squaredNorm() / 60.0) + 0.7 * std::exp(-(p - Eigen::Vector3d(-8, 6, -3)).squaredNorm() / 40.0) -
										 0.5 * std::exp(-(p - Eigen::Vector3d(6, 8, -7)).squaredNorm() / 50.0) +
										 0.15 * std::sin(0.45 * p.x() + 0.2 * p.y()) * std::cos(0.35 * p.z() - 0.1 * p.x());
					image->mem()->setElement(i++, value);
				}
		return std::make_unique<SharedImageSet>(image);
	}

	// Mean distance, over the corners of a 20 mm cube, between where found and expected take them.
	static double error(const Eigen::Matrix4d& found, const Eigen::Matrix4d& expected)
	{
		double sum = 0.0;
		// The three bits of k choose the signs: k = 5 gives the corner (10, -10, 10).
		for (int k = 0; k < 8; ++k)
		{
			const Eigen::Vector4d p(k & 1 ? 10 : -10, k & 2 ? 10 : -10, k & 4 ? 10 : -10, 1);
			// The bottom rows cancel in the difference, so what is left is a displacement in mm;
			// maps that differ by a pure 0.1 mm shift give an error of 0.1.
			sum += ((found - expected) * p).head<3>().norm();
		}
		return sum / 8.0;
	}
};

Crops& crops()
{
	static Crops c;
	return c;
}

// Carried from the benchmark functions to the summary in main. Each iteration overwrites them, so
// the values of the last run are printed, and they stay 0 if the benchmark was filtered out.
double weightedNccError = 0.0, itkError = 0.0;
int itkIterations = 0;

// The refinement's registration: the found map moves the moving crop onto the fixed one.
void WeightedNccRigid(benchmark::State& state)
{
	Crops& c = crops();
	ParametricImageRegistration registration;
	registration.setSimilarityMeasure(ParametricImageRegistration::NCC);
	registration.setAffine(false);
	// Passed as a bare pointer; the static crops own the weights and outlive this registration.
	registration.setWeights(c.weights.get(), nullptr);
	for (auto _ : state)
	{
		const std::optional<Eigen::Matrix4d> found = registration.optimise(*c.fixed, *c.moving);
		// Truth maps fixed to moving while the found map goes the other way, hence the inverse. A
		// failed registration shows as NaN, so it cannot pass for a perfect result.
		weightedNccError = found ? Crops::error(*found, c.truth.inverse()) : NAN;
		benchmark::DoNotOptimize(found);
	}
}

// ITK's map takes fixed points into the moving crop. Its metric runs on ITK's default threads;
// the one-thread run matches the refinement's single thread.
void itkCorrelationRigid(benchmark::State& state, int threads)
{
	Crops& c = crops();
	// Centre of the first voxel of a centred 64-voxel row at 1 mm: -(64 - 1) / 2 = -31.5.
	const double origin[3] = {-31.5, -31.5, -31.5};
	// Built before the loop, so copying the crops and the mask into ITK images is not timed.
	ItkCorrelationRegistration registration(static_cast<const float*>(c.fixed->get(0)->mem()->data()), static_cast<const float*>(c.moving->get(0)->mem()->data()),
											c.mask.data(), Crops::kCrop, origin);
	for (auto _ : state)
	{
		double rotation[9], translation[3];
		itkIterations = registration.run(threads, rotation, translation);
		// Rebuilds a 4x4 matrix from the row-major rotation, so that both methods are scored by
		// the same error function.
		Eigen::Matrix4d found = Eigen::Matrix4d::Identity();
		for (int r = 0; r < 3; ++r)
		{
			found(r, 3) = translation[r];
			for (int k = 0; k < 3; ++k)
				found(r, k) = rotation[3 * r + k];
		}
		// Compared with truth itself, since this map already runs from fixed to moving.
		itkError = Crops::error(found, c.truth);
	}
}

void ItkCorrelationRigid(benchmark::State& state)
{
	itkCorrelationRigid(state, 0);
}

void ItkCorrelationRigidOneThread(benchmark::State& state)
{
	itkCorrelationRigid(state, 1);
}

// Two spheres of 15 mm radius, 1 mm apart, with the same image set on both sides. The images must
// be declared before refine, whose initialiser dereferences them.
struct Pair
{
	std::unique_ptr<SharedImageSet> images = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 96, 96, 96)));
	GenericAnatomicalStructure fixed{"A"}, moving{"A"};
	ASImageBasedRefine refine{*images, *images};

	Pair()
	{
		fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 15.0, 16, 24);
		moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(1, 0, 0), 15.0, 16, 24);
		refine.p_useDistanceVolumesAsTargetChannel = true;
	}
};

void CacheFill(benchmark::State& state)
{
	Pair p;
	for (auto _ : state)
	{
		// Clearing the images of both structures removes what the previous iteration stored, so
		// each iteration computes the crops again; the clearing is part of the measured time.
		for (auto* s : {&p.fixed, &p.moving})
			s->images().clear();
		benchmark::DoNotOptimize(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
	}
}

void CacheHit(benchmark::State& state)
{
	Pair p;
	// Fills the cache before the loop, so the timed calls find the crops in place.
	p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr);
	for (auto _ : state)
		benchmark::DoNotOptimize(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
}

}

// Wall-clock time is used because work spread over several threads would not show in the main
// thread's CPU time.
BENCHMARK(FitMatrix)->Unit(benchmark::kMillisecond)->UseRealTime()->ReportAggregatesOnly(true);
BENCHMARK(HandSinglePass)->Unit(benchmark::kMillisecond)->UseRealTime()->ReportAggregatesOnly(true);
// One iteration is a full registration from start to convergence, so a single one per repetition
// is enough.
BENCHMARK(WeightedNccRigid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ReportAggregatesOnly(true);
BENCHMARK(ItkCorrelationRigid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ReportAggregatesOnly(true);
BENCHMARK(ItkCorrelationRigidOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ReportAggregatesOnly(true);
BENCHMARK(CacheFill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime()->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// Throughput is the inverse of time, so the reference goes on top: 10 ms by hand against 12 ms
	// for the engine gives 0.83x.
	std::printf("FitMatrix / HandSinglePass throughput %.2fx (goal >= 0.8)\n", reporter.time("HandSinglePass") / reporter.time("FitMatrix"));
	// These are time ratios with the measured method on top, so below 1 means faster than ITK.
	std::printf("WeightedNccRigid / ItkCorrelationRigid time %.2fx (goal <= 1.0), against ITK on one thread %.2fx; mean error %.4f mm against ITK's %.4f mm (%d iterations)\n",
				reporter.time("WeightedNccRigid") / reporter.time("ItkCorrelationRigid"), reporter.time("WeightedNccRigid") / reporter.time("ItkCorrelationRigidOneThread"),
				weightedNccError, itkError, itkIterations);
	std::printf("CacheHit %.4f ms (goal < 1 ms), %.0fx faster than CacheFill\n", reporter.time("CacheHit"), reporter.time("CacheFill") / reporter.time("CacheHit"));
	using BenchSupport::AtLeast;
	// AtLeast::Yes makes the number a lower bound, AtLeast::No an upper one; the direction must
	// fit the kind of ratio passed.
	BenchSupport::reportGoal("refinement FitMatrix, throughput", "hand single pass", reporter.time("HandSinglePass") / reporter.time("FitMatrix"), AtLeast::Yes, 0.8);
	BenchSupport::reportGoal("refinement weighted NCC rigid, time ratio", "ITK correlation rigid",
							 reporter.time("WeightedNccRigid") / reporter.time("ItkCorrelationRigid"), AtLeast::No, 1.0);
	// An absolute time rather than a ratio; the limit of 1.0 relies on CacheHit being registered
	// in milliseconds.
	BenchSupport::reportGoal("refinement crop cache hit", "none (time)", reporter.time("CacheHit"), AtLeast::No, 1.0, " ms");
	return 0;
}
