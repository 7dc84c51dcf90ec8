/*
 * Finds the rigid or affine world motion that best aligns the first image of a moving set with the
 * first image of a fixed set. The fixed voxels are reduced once to world positions, values and
 * weights; each candidate motion is then inverted to look up the moving image at those positions,
 * and one of three measures scores the pairs. optimise() repeats that scoring in a bounded search
 * without derivatives, while similarity() runs it once for a given motion. The measure and weights
 * are read when either is called, so they must be set beforehand. The resulting motion is
 * returned, not applied to the images.
 */
#include "host/registration/ParametricImageRegistration.h"

#include "host/core/Log.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/PixelSampling.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <nlopt.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace Talvenor {

namespace {

const char* const kParametricImageRegistrationCategory = "Registration.Parametric";

// Separable Gaussian of sigma two voxels on a grid, clamping at the borders.
void smooth(std::vector<double>& values, const std::array<int, 3>& n)
{
	// Three sigma, where the kernel has fallen to exp(-36/8), about 0.011 of its centre. Dividing
	// by the total below makes a constant grid keep its value.
	constexpr int radius = 6;
	std::array<double, 2 * radius + 1> kernel{};
	double total = 0.0;
	for (int i = -radius; i <= radius; ++i)
		total += kernel[static_cast<std::size_t>(i + radius)] = std::exp(-i * i / 8.0);
	for (double& k : kernel)
		k /= total;
	// Distance between neighbours along each axis with x running fastest, the order in which
	// fixedSamples() fills its arrays.
	const std::array<std::int64_t, 3> stride{1, n[0], static_cast<std::int64_t>(n[0]) * n[1]};
	std::vector<double> line;
	for (int axis = 0; axis < 3; ++axis)
	{
		const int length = n[static_cast<std::size_t>(axis)];
		if (length < 2)
			continue;
		line.resize(static_cast<std::size_t>(length));
		const std::int64_t step = stride[static_cast<std::size_t>(axis)];
		const std::int64_t count = static_cast<std::int64_t>(values.size()) / length;
		for (std::int64_t l = 0; l < count; ++l)
		{
			const std::int64_t start = l % step + (l / step) * step * length;
			// The line is copied out first because the results overwrite the grid in place, and
			// later sums still need the unsmoothed neighbours.
			for (int i = 0; i < length; ++i)
				line[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(start + i * step)];
			for (int i = 0; i < length; ++i)
			{
				double sum = 0.0;
				for (int k = -radius; k <= radius; ++k)
					sum += kernel[static_cast<std::size_t>(k + radius)] * line[static_cast<std::size_t>(std::clamp(i + k, 0, length - 1))];
				values[static_cast<std::size_t>(start + i * step)] = sum;
			}
		}
	}
}

// What stays fixed during an optimisation: the fixed voxels' world positions, values and weights.
struct FixedSamples
{
	std::array<int, 3> size{};
	std::vector<Eigen::Vector3d> world;
	std::vector<double> values;
	std::vector<double> weights;  // mask times fixed weights
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
};

// Samples every voxel of the first fixed image; empty when it has no pixels in memory. Excluded
// voxels keep their place with weight zero, since the local measures need the full grid to find
// neighbours.
std::optional<FixedSamples> fixedSamples(const SharedImageSet& fixed, const SharedImage* fixedWeights)
{
	const SharedImage* image = fixed.get(0);
	if (!image || !image->mem())
		return std::nullopt;
	const MemImage& mem = *image->mem();
	const ImageDescriptorWorld grid = image->descriptorWorld();
	const std::shared_ptr<ExplicitIntensityMask> mask = fixed.mask(0);
	const MemImage* weightMem = fixedWeights ? fixedWeights->mem() : nullptr;
	const Eigen::Matrix4d weightFromWorld = fixedWeights ? fixedWeights->descriptorWorld().worldToPixelMatrix() : Eigen::Matrix4d::Identity();
	FixedSamples samples;
	samples.size = {grid.width, grid.height, grid.slices};
	const std::int64_t count = grid.numberOfPixels();
	samples.world.resize(static_cast<std::size_t>(count));
	samples.values.resize(static_cast<std::size_t>(count));
	samples.weights.resize(static_cast<std::size_t>(count));
	const Eigen::Matrix4d toWorld = grid.pixelToWorldMatrix();
	std::int64_t index = 0;
	for (int z = 0; z < grid.slices; ++z)
		for (int y = 0; y < grid.height; ++y)
			for (int x = 0; x < grid.width; ++x, ++index)
			{
				const Eigen::Vector3d world = (toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>();
				double weight = 1.0;
				if (mask && !mask->contains(world))
					weight = 0.0;
				// Fixed weights are looked up by world position, so their grid may differ from the
				// image's. A voxel outside the weight image, or a weight image without memory,
				// counts as zero.
				if (weight > 0.0 && fixedWeights)
					weight *= weightMem ? samplePixels(*weightMem, (weightFromWorld * world.homogeneous()).head<3>()).value_or(0.0) : 0.0;
				const auto i = static_cast<std::size_t>(index);
				samples.world[i] = world;
				// Takes the first channel of each pixel.
				samples.values[i] = mem.element(index * mem.descriptor().channels);
				// Negative, NaN and infinite weights become zero, so later code only has to test
				// for a positive weight.
				samples.weights[i] = std::isfinite(weight) && weight > 0.0 ? weight : 0.0;
			}
	samples.centre = grid.imageToWorld(Eigen::Vector3d::Zero());
	return samples;
}

// The world map of a parameter vector: about the centre c, x -> c + t + R * S * H * (x - c).
Eigen::Matrix4d motion(const std::vector<double>& p, const Eigen::Vector3d& centre)
{
	// Rotation vector in radians: its direction is the axis and its length the angle. The zero
	// vector has no axis and is handled apart as the identity.
	const Eigen::Vector3d rotation(p[0], p[1], p[2]);
	const Eigen::Vector3d translation(p[3], p[4], p[5]);
	Eigen::Matrix3d linear = rotation.norm() > 0.0 ? Eigen::AngleAxisd(rotation.norm(), rotation.normalized()).toRotationMatrix() : Eigen::Matrix3d::Identity();
	if (p.size() == 12)
	{
		Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
		shear(0, 1) = p[9];
		shear(0, 2) = p[10];
		shear(1, 2) = p[11];
		// The scales are stored as logarithms, so zero means no scaling and any value gives a
		// positive factor. The shear has determinant one, so the affine map never mirrors and
		// stays invertible, which the evaluation relies on.
		linear = linear * Eigen::Vector3d(std::exp(p[6]), std::exp(p[7]), std::exp(p[8])).asDiagonal() * shear;
	}
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = linear;
	// Chosen so that the centre itself lands on centre + translation, whatever the linear part;
	// rotation and translation thus stay largely independent for the optimiser.
	m.topRightCorner<3, 1>() = centre + translation - linear * centre;
	return m;
}

// Correlation within a Gaussian window around each voxel, averaged with the voxel weights; ranges
// from -1 to 1. Smoothed products divided by the smoothed weight give local means. With equal
// weights, f = 1, 3 and m = 2, 6 have variances 1 and 4 and covariance 2, so the correlation is 2
// / sqrt(4) = 1.
double localCorrelation(const std::vector<double>& w, const std::vector<double>& f, const std::vector<double>& m, const std::array<int, 3>& size)
{
	const std::size_t n = w.size();
	std::vector<double> sw(w), sf(n), sm(n), sff(n), smm(n), sfm(n);
	for (std::size_t i = 0; i < n; ++i)
	{
		sf[i] = w[i] * f[i];
		sm[i] = w[i] * m[i];
		sff[i] = w[i] * f[i] * f[i];
		smm[i] = w[i] * m[i] * m[i];
		sfm[i] = w[i] * f[i] * m[i];
	}
	for (auto* v : {&sw, &sf, &sm, &sff, &smm, &sfm})
		smooth(*v, size);
	double total = 0.0, weight = 0.0;
	for (std::size_t i = 0; i < n; ++i)
	{
		if (w[i] <= 0.0 || sw[i] <= 1e-12)
			continue;
		const double mf = sf[i] / sw[i], mm = sm[i] / sw[i];
		const double vf = sff[i] / sw[i] - mf * mf, vm = smm[i] / sw[i] - mm * mm, c = sfm[i] / sw[i] - mf * mm;
		// Counted before the variance test, so a window that is flat in either image contributes
		// zero and lowers the average instead of dropping out.
		weight += w[i];
		if (vf > 1e-12 && vm > 1e-12)
			total += w[i] * c / std::sqrt(vf * vm);
	}
	return weight > 0.0 ? total / weight : 0.0;
}

// Fits f in each Gaussian window as a combination of m, its gradient magnitude and a constant, and
// returns the share of the variance of f that the fits explain, from 0 to 1. The coefficients are
// free in sign, so inverted contrast scores as well as matching contrast.
double linearCombinationCorrelation(const std::vector<double>& w, const std::vector<double>& f, const std::vector<double>& m, const std::array<int, 3>& size)
{
	const std::size_t n = w.size();
	const std::int64_t sx = 1, sy = size[0], sz = static_cast<std::int64_t>(size[0]) * size[1];
	std::vector<double> g(n, 0.0);
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const std::int64_t i = x * sx + y * sy + z * sz;
				// Central difference per voxel step, zero on the border voxels and along an axis
				// of a single slice, where a neighbour would lie outside the grid.
				auto diff = [&](int c, int nc, std::int64_t s) { return c > 0 && c < nc - 1 ? 0.5 * (m[static_cast<std::size_t>(i + s)] - m[static_cast<std::size_t>(i - s)]) : 0.0; };
				g[static_cast<std::size_t>(i)] = std::sqrt(std::pow(diff(x, size[0], sx), 2) + std::pow(diff(y, size[1], sy), 2) + std::pow(diff(z, size[2], sz), 2));
			}
	// Local weighted moments of (m, g, 1) against f.
	enum { W, M, G, F, MM, GG, MG, FF, FM, FG, Count };
	std::vector<std::vector<double>> s(Count, std::vector<double>(n));
	for (std::size_t i = 0; i < n; ++i)
	{
		const double wi = w[i];
		s[W][i] = wi;
		s[M][i] = wi * m[i];
		s[G][i] = wi * g[i];
		s[F][i] = wi * f[i];
		s[MM][i] = wi * m[i] * m[i];
		s[GG][i] = wi * g[i] * g[i];
		s[MG][i] = wi * m[i] * g[i];
		s[FF][i] = wi * f[i] * f[i];
		s[FM][i] = wi * f[i] * m[i];
		s[FG][i] = wi * f[i] * g[i];
	}
	for (auto& v : s)
		smooth(v, size);
	double explained = 0.0, variance = 0.0;
	for (std::size_t i = 0; i < n; ++i)
	{
		if (w[i] <= 0.0 || s[W][i] <= 1e-12)
			continue;
		const double sw = s[W][i];
		const double meanF = s[F][i] / sw;
		const double varF = s[FF][i] / sw - meanF * meanF;
		// A window where f is flat has nothing to explain and is left out of both sums.
		if (varF <= 1e-12)
			continue;
		Eigen::Matrix3d normal;
		normal << s[MM][i], s[MG][i], s[M][i], s[MG][i], s[GG][i], s[G][i], s[M][i], s[G][i], sw;
		const Eigen::Vector3d right(s[FM][i], s[FG][i], s[F][i]);
		// A flat moving window explains nothing beyond the mean: fit the constant alone.
		Eigen::Vector3d beta = Eigen::Vector3d::Zero();
		const Eigen::FullPivLU<Eigen::Matrix3d> lu(normal);
		if (lu.rank() == 3)
			beta = lu.solve(right);
		else
			beta(2) = meanF;
		// Weighted mean square of f minus its fit, expanded so that only the smoothed moments are
		// needed. Rounding can push it just below zero, hence the clamp. For the constant fit it
		// equals varF, so the window adds nothing to explained.
		const double residual = std::max(0.0, (s[FF][i] - 2.0 * beta.dot(right) + beta.dot(normal * beta)) / sw);
		explained += std::max(0.0, varF - residual);
		// Summing variances rather than averaging ratios lets windows with strong structure count
		// for more than nearly flat ones.
		variance += varF;
	}
	return variance > 0.0 ? explained / variance : 0.0;
}

}

// An unknown mode is logged and refused, and the previous measure stays in force.
bool ParametricImageRegistration::setSimilarityMeasure(int mode)
{
	if (mode != NCC && mode != LNCC && mode != LC2)
	{
		Log::error(kParametricImageRegistrationCategory, "Unknown similarity measure mode " + std::to_string(mode));
		return false;
	}
	m_measure = mode;
	return true;
}

// Keeps the pointers only, so the weight images must outlive later calls of similarity() and
// optimise(). Null means no weighting on that side.
void ParametricImageRegistration::setWeights(const SharedImage* fixedWeights, const SharedImage* movingWeights)
{
	m_fixedWeights = fixedWeights;
	m_movingWeights = movingWeights;
}

namespace {

// Scores one motion of the moving image against the fixed samples. It borrows the samples and
// pixel memory, which must outlive it.
struct Evaluation
{
	const FixedSamples* fixed;
	const MemImage* moving;
	Eigen::Matrix4d movingFromWorld;
	const MemImage* movingWeights;
	Eigen::Matrix4d movingWeightsFromWorld;
	int measure;

	std::optional<double> operator()(const Eigen::Matrix4d& map) const
	{
		// The map moves the moving image, so a fixed point is looked up where it came from. With a
		// shift of +5 along x, the fixed point at x = 12 reads the moving image at x = 7.
		const Eigen::Matrix4d inverse = map.inverse();
		const Eigen::Matrix4d toMoving = movingFromWorld * inverse;
		const Eigen::Matrix4d toWeights = movingWeightsFromWorld * inverse;
		const std::size_t n = fixed->world.size();
		std::vector<double> w(n, 0.0), m(n, 0.0);
		double total = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			double weight = fixed->weights[i];
			if (weight <= 0.0)
				continue;
			const Eigen::Vector4d x = fixed->world[i].homogeneous();
			const std::optional<double> value = samplePixels(*moving, (toMoving * x).head<3>());
			if (!value)
				continue;
			if (movingWeights)
				weight *= samplePixels(*movingWeights, (toWeights * x).head<3>()).value_or(0.0);
			// Written as a negated comparison so that a NaN weight is rejected too.
			if (!(weight > 0.0) || !std::isfinite(weight))
				continue;
			w[i] = weight;
			m[i] = *value;
			total += weight;
		}
		// No overlap of positive weight is reported as no value, distinct from a correlation of
		// zero.
		if (!(total > 0.0))
			return std::nullopt;
		if (measure == ParametricImageRegistration::LNCC)
			return localCorrelation(w, fixed->values, m, fixed->size);
		if (measure == ParametricImageRegistration::LC2)
			return linearCombinationCorrelation(w, fixed->values, m, fixed->size);
		double mf = 0.0, mm = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			mf += w[i] * fixed->values[i];
			mm += w[i] * m[i];
		}
		mf /= total;
		mm /= total;
		double c = 0.0, vf = 0.0, vm = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			const double df = fixed->values[i] - mf, dm = m[i] - mm;
			c += w[i] * df * dm;
			vf += w[i] * df * df;
			vm += w[i] * dm * dm;
		}
		return vf > 0.0 && vm > 0.0 ? c / std::sqrt(vf * vm) : 0.0;
	}
};

// Binds the samples to the first moving image. Empty when that image, or a given weight image, has
// no pixels in memory.
std::optional<Evaluation> evaluation(const FixedSamples& fixed, const SharedImageSet& moving, const SharedImage* movingWeights, int measure)
{
	const SharedImage* image = moving.get(0);
	if (!image || !image->mem())
		return std::nullopt;
	Evaluation e{&fixed, image->mem(), image->descriptorWorld().worldToPixelMatrix(), nullptr, Eigen::Matrix4d::Identity(), measure};
	if (movingWeights)
	{
		e.movingWeights = movingWeights->mem();
		e.movingWeightsFromWorld = movingWeights->descriptorWorld().worldToPixelMatrix();
		if (!e.movingWeights)
			return std::nullopt;
	}
	return e;
}

}

std::optional<double> ParametricImageRegistration::similarity(const SharedImageSet& fixed, const SharedImageSet& moving, const Eigen::Matrix4d& movingMotion) const
{
	const std::optional<FixedSamples> samples = fixedSamples(fixed, m_fixedWeights);
	if (!samples)
		return std::nullopt;
	const std::optional<Evaluation> e = evaluation(*samples, moving, m_movingWeights, m_measure);
	if (!e)
		return std::nullopt;
	return (*e)(movingMotion);
}

std::optional<Eigen::Matrix4d> ParametricImageRegistration::optimise(const SharedImageSet& fixed, const SharedImageSet& moving) const
{
	const std::optional<FixedSamples> samples = fixedSamples(fixed, m_fixedWeights);
	const std::optional<Evaluation> e = samples ? evaluation(*samples, moving, m_movingWeights, m_measure) : std::nullopt;
	// The search starts from the identity, so the images must already overlap there.
	if (!e || !(*e)(Eigen::Matrix4d::Identity()))
	{
		Log::error(kParametricImageRegistrationCategory, "The images have nothing to compare: no voxel of positive weight or no image memory");
		return std::nullopt;
	}
	const std::size_t count = m_affine ? 12 : 6;
	const ImageDescriptorWorld grid = fixed.get(0)->descriptorWorld();
	const double reach = 0.5 * grid.extent().maxCoeff();
	std::vector<double> lower(count), upper(count), step(count), x(count, 0.0);
	for (std::size_t i = 0; i < count; ++i)
	{
		const bool rotation = i < 3, translation = i >= 3 && i < 6;
		// Rotation components reach 0.5 radians, about 29 degrees; log scales and shears reach
		// 0.3, a factor of 0.74 to 1.35 for a scale. Translation reaches half the largest extent,
		// but at least 1 so that its initial step of 1 stays within the bounds.
		const double bound = rotation ? 0.5 : translation ? std::max(reach, 1.0) : 0.3;
		lower[i] = -bound;
		upper[i] = bound;
		step[i] = rotation ? 0.03 : translation ? 1.0 : 0.02;
	}
	struct Objective
	{
		const Evaluation* evaluation;
		Eigen::Vector3d centre;
		std::size_t count;
	} objective{&*e, samples->centre, count};
	nlopt::opt optimiser(nlopt::LN_BOBYQA, static_cast<unsigned>(count));
	optimiser.set_lower_bounds(lower);
	optimiser.set_upper_bounds(upper);
	optimiser.set_initial_step(step);
	optimiser.set_min_objective(
		[](unsigned, const double* p, double*, void* data) {
			const auto* o = static_cast<const Objective*>(data);
			const std::optional<double> value = (*o->evaluation)(motion(std::vector<double>(p, p + o->count), o->centre));
			// The optimiser minimises, so perfect similarity costs 0. A motion without overlap
			// costs 2, the same as a correlation of -1, so it never beats a comparable one.
			return value ? 1.0 - *value : 2.0;
		},
		&objective);
	optimiser.set_xtol_abs(1e-5);
	optimiser.set_ftol_abs(1e-10);
	// At most 1800 evaluations for a rigid search and 3600 for an affine one.
	optimiser.set_maxeval(static_cast<int>(300 * count));
	double best = 0.0;
	try
	{
		// x enters as zeros, the identity motion, and leaves as the best point found. Reaching the
		// evaluation limit also returns normally, so that point is used.
		optimiser.optimize(x, best);
	}
	catch (const nlopt::roundoff_limited&)
	{
		// The optimiser stopped where rounding hides further progress: x holds its best point.
	}
	catch (const std::exception& error)
	{
		Log::error(kParametricImageRegistrationCategory, std::string("The optimisation failed: ") + error.what());
		return std::nullopt;
	}
	// Must use the same centre as the objective, or the parameters would describe another motion.
	const Eigen::Matrix4d result = motion(x, samples->centre);
	if (!result.allFinite())
	{
		Log::error(kParametricImageRegistrationCategory, "The optimisation reached no finite transform");
		return std::nullopt;
	}
	return result;
}

}
