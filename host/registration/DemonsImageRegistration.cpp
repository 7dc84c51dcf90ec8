/*
 * Estimates a dense displacement field that aligns two image sets and writes it into the
 * deformation held by the fixed set. compute() checks its inputs, then works from the coarsest
 * grid to the finest: each Level resamples the fixed channels and weights, starts from the field
 * of the level before, and alternates between warping the moving channels, adding a force-driven
 * step and smoothing. While iterating, the field leads from fixed positions to moving ones; its
 * sign turns only on output. The output is not written before the last level is done, so an early
 * return leaves it as it was.
 */
#include "host/registration/DemonsImageRegistration.h"

#include "host/core/Log.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/PixelSampling.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

namespace {

const char* const kDemonsImageRegistrationCategory = "Registration.Demons";

// A scalar volume on a grid, x fastest.
struct Volume
{
	std::array<int, 3> n{};
	std::vector<float> v;

	// Counts in 64 bits, so that the product of the sides cannot overflow an int on a large grid.
	std::int64_t index(int x, int y, int z) const { return x + static_cast<std::int64_t>(n[0]) * (y + static_cast<std::int64_t>(n[1]) * z); }
	// Coordinates beyond the grid read the nearest border voxel, so callers may ask for x - 1 at x
	// = 0. Every side must be at least 1, or the clamp has no valid range.
	float at(int x, int y, int z) const
	{
		return v[static_cast<std::size_t>(index(std::clamp(x, 0, n[0] - 1), std::clamp(y, 0, n[1] - 1), std::clamp(z, 0, n[2] - 1)))];
	}
};

// Blurs in place with one 1D pass per axis, which for a Gaussian gives the 3D blur at far less
// cost. Sigma is in voxels and must not be 0, as the kernel divides by its square.
void smooth(Volume& volume, double sigma)
{
	// The kernel is cut at three sigma: 1.5 gives ceil(4.5) = 5, hence 11 weights.
	const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
	std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
	double total = 0.0;
	for (int i = -radius; i <= radius; ++i)
		total += kernel[static_cast<std::size_t>(i + radius)] = std::exp(-0.5 * i * i / (sigma * sigma));
	// Weights that sum to 1 keep a constant volume constant in spite of the cut tails.
	for (double& k : kernel)
		k /= total;
	const std::array<std::int64_t, 3> stride{1, volume.n[0], static_cast<std::int64_t>(volume.n[0]) * volume.n[1]};
	std::vector<float> line;
	for (std::size_t axis = 0; axis < 3; ++axis)
	{
		const int length = volume.n[axis];
		if (length < 2)
			continue;
		line.resize(static_cast<std::size_t>(length));
		const std::int64_t step = stride[axis];
		const std::int64_t count = static_cast<std::int64_t>(volume.v.size()) / length;
		for (std::int64_t l = 0; l < count; ++l)
		{
			const std::int64_t start = l % step + (l / step) * step * length;
			// The line is copied first because the results overwrite the volume while later voxels
			// still need the old values of their neighbours.
			for (int i = 0; i < length; ++i)
				line[static_cast<std::size_t>(i)] = volume.v[static_cast<std::size_t>(start + i * step)];
			for (int i = 0; i < length; ++i)
			{
				double sum = 0.0;
				for (int k = -radius; k <= radius; ++k)
					sum += kernel[static_cast<std::size_t>(k + radius)] * line[static_cast<std::size_t>(std::clamp(i + k, 0, length - 1))];
				volume.v[static_cast<std::size_t>(start + i * step)] = static_cast<float>(sum);
			}
		}
	}
}

// One pyramid level: its grid, the fixed channels and weights on it, the field v (world units)
// with fixed(x) ~ moving(x + v(x)).
struct Level
{
	ImageDescriptorWorld grid;
	std::vector<Volume> fixed;
	Volume weights;
	std::array<Volume, 3> field;
};

// Halves each side once per level but not below 2 voxels or the smaller of the side and
// minimumSide; a side of 1 stays 1. With a side of 100 at level 2, a minimum of 2 gives 25 and a
// minimum of 32 gives 32. The spacing is stretched to cover the same extent, so it can grow by a
// different factor on each axis.
ImageDescriptorWorld levelGrid(const ImageDescriptorWorld& full, int level, int minimumSide)
{
	ImageDescriptor d = full.descriptor();
	const Eigen::Vector3i n = full.dimensions();
	Eigen::Vector3i m;
	for (int a = 0; a < 3; ++a)
		m(a) = n(a) > 1 ? std::max({2, n(a) >> level, std::min(n(a), minimumSide)}) : 1;
	const Eigen::Vector3d extent = full.extent();
	d.setDimensions(m, 1);
	d.pixelType = PixelFloat;
	d.spacing = extent.cwiseQuotient(m.cast<double>());
	return ImageDescriptorWorld(d, full.matrixToWorld());
}

// Goes from grid voxel through world to image pixel, so the image may have a pose and a resolution
// of its own. Voxels for which the sampler yields no value get `outside`.
Volume resampled(const MemImage& image, const Eigen::Matrix4d& worldToPixel, const ImageDescriptorWorld& grid, double outside)
{
	Volume volume;
	volume.n = {grid.width, grid.height, grid.slices};
	volume.v.resize(static_cast<std::size_t>(grid.numberOfPixels()));
	const Eigen::Matrix4d toImage = worldToPixel * grid.pixelToWorldMatrix();
	std::size_t i = 0;
	for (int z = 0; z < grid.slices; ++z)
		for (int y = 0; y < grid.height; ++y)
			for (int x = 0; x < grid.width; ++x, ++i)
				volume.v[i] = static_cast<float>(samplePixels(image, (toImage * Eigen::Vector4d(x, y, z, 1)).head<3>()).value_or(outside));
	return volume;
}

// Central differences along the grid's axes, turned into world directions.
Eigen::Vector3d gradient(const Volume& v, int x, int y, int z, const Eigen::Matrix3d& axes, const Eigen::Vector3d& spacing)
{
	// At a border voxel the clamped read makes one neighbour the voxel itself, so the slope comes
	// out halved; along an axis of one voxel it is 0.
	const Eigen::Vector3d g((v.at(x + 1, y, z) - v.at(x - 1, y, z)) / (2.0 * spacing.x()), (v.at(x, y + 1, z) - v.at(x, y - 1, z)) / (2.0 * spacing.y()),
						  (v.at(x, y, z + 1) - v.at(x, y, z - 1)) / (2.0 * spacing.z()));
	return axes * g;
}

}

DemonsImageRegistration::DemonsImageRegistration(SharedImageSet* moving, SharedImageSet* fixed, bool)
	: m_moving(moving)
	, m_fixed(fixed)
{
}

DemonsImageRegistration::~DemonsImageRegistration() = default;

std::shared_ptr<Deformation> DemonsImageRegistration::deformation() const
{
	return m_fixed ? m_fixed->deformation(-1) : nullptr;
}

void DemonsImageRegistration::compute()
{
	// Set first, so that every early return below reports failure without setting it again.
	setStatus(Error);
	auto dense = std::dynamic_pointer_cast<GlDenseDeformation>(deformation());
	// Equal sizes together with a moving set that is not empty also ensure that the fixed set has
	// the image 0 read below.
	if (!m_moving || !m_fixed || m_moving->empty() || m_fixed->size() != m_moving->size())
	{
		Log::error(kDemonsImageRegistrationCategory, "The demons registration needs two image sets with the same number of channel images");
		return;
	}
	if (!dense || !dense->hasField())
	{
		Log::error(kDemonsImageRegistrationCategory, "The fixed image set carries no dense deformation to write");
		return;
	}
	// The loops below dereference the memory of every channel without checking again.
	for (int c = 0; c < m_fixed->size(); ++c)
		if (!m_fixed->get(c)->mem() || !m_moving->get(c)->mem())
		{
			Log::error(kDemonsImageRegistrationCategory, "An image has no memory to register");
			return;
		}
	const int forces = p_forces.value();
	if (forces != SymmetricForces && forces != FixedGradientForces && forces != MovingGradientForces)
	{
		Log::error(kDemonsImageRegistrationCategory, "Unknown demons forces " + std::to_string(forces));
		return;
	}
	const bool fluid = p_fluid.value();
	const ImageDescriptorWorld full = m_fixed->get(0)->descriptorWorld();
	const int channels = m_fixed->size();
	const int levels = std::clamp(p_numLevels.value(), 1, 6);
	const int iterations = std::max(0, p_iterations.value());
	// The lower bound keeps the kernel's division by sigma away from 0.
	const double sigma = std::max(0.5, p_smoothing.value());
	// Only the directions of the axes are kept: the voxel size already enters the gradient through
	// the spacing.
	Eigen::Matrix3d axes = full.matrixToWorld().topLeftCorner<3, 3>();
	for (int a = 0; a < 3; ++a)
		axes.col(a).normalize();

	// Carries the finished coarser level into the next one. At least one level runs, so it is set
	// when the result is written.
	std::optional<Level> previous;
	for (int l = levels - 1; l >= 0; --l)
	{
		Level level;
		level.grid = levelGrid(full, l, p_minimumLevelSide.value());
		const auto count = static_cast<std::size_t>(level.grid.numberOfPixels());
		const std::array<int, 3> n{level.grid.width, level.grid.height, level.grid.slices};
		for (int c = 0; c < channels; ++c)
		{
			level.fixed.push_back(resampled(*m_fixed->get(c)->mem(), m_fixed->get(c)->descriptorWorld().worldToPixelMatrix(), level.grid, 0.0));
			// Only the coarser levels are blurred; the finest keeps its samples as read.
			if (l > 0)
				smooth(level.fixed.back(), 0.5);
		}
		// Without a weight image every voxel counts fully; voxels outside a given one get 0 and
		// thus no force.
		level.weights = m_weights && m_weights->mem() ? resampled(*m_weights->mem(), m_weights->descriptorWorld().worldToPixelMatrix(), level.grid, 0.0) : Volume{n, std::vector<float>(count, 1.0f)};
		const Eigen::Matrix4d toWorld = level.grid.pixelToWorldMatrix();
		for (auto& component : level.field)
			component = Volume{n, std::vector<float>(count, 0.0f)};
		// Displacements are in world units, so they carry over to the finer grid without scaling.
		if (previous)
		{
			// The coarser field, read trilinearly at this level's voxels.
			const Eigen::Matrix4d toCoarse = previous->grid.worldToPixelMatrix() * toWorld;
			std::size_t i = 0;
			for (int z = 0; z < n[2]; ++z)
				for (int y = 0; y < n[1]; ++y)
					for (int x = 0; x < n[0]; ++x, ++i)
					{
						const Eigen::Vector3d p = (toCoarse * Eigen::Vector4d(x, y, z, 1)).head<3>();
						for (std::size_t a = 0; a < 3; ++a)
						{
							const Volume& coarse = previous->field[a];
							// Floor rather than truncation keeps the fractions within 0 to 1 for
							// negative positions: -0.25 gives x0 = -1 and tx = 0.75, and at() then
							// reads voxel 0 for both corners.
							const int x0 = static_cast<int>(std::floor(p.x())), y0 = static_cast<int>(std::floor(p.y())), z0 = static_cast<int>(std::floor(p.z()));
							const double tx = p.x() - x0, ty = p.y() - y0, tz = p.z() - z0;
							double value = 0.0;
							for (int corner = 0; corner < 8; ++corner)
							{
								// Bits 0, 1 and 2 of the corner number choose the upper neighbour
								// along x, y and z. At p.x = 1.25, voxel 1 weighs 0.75 and voxel 2
								// weighs 0.25.
								const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
								value += (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty) * (dz ? tz : 1 - tz) * coarse.at(x0 + dx, y0 + dy, z0 + dz);
							}
							level.field[a].v[i] = static_cast<float>(value);
						}
					}
		}
		const Eigen::Vector3d spacing = level.grid.spacing;
		const double step = spacing.minCoeff();
		std::vector<Volume> warped(static_cast<std::size_t>(channels), Volume{n, std::vector<float>(count)});
		// A fluid run gathers each iteration's update here and smooths it before adding it.
		std::array<Volume, 3> updates;
		if (fluid)
			for (auto& component : updates)
				component = Volume{n, std::vector<float>(count, 0.0f)};
		for (int iteration = 0; iteration < iterations; ++iteration)
		{
			// The moving channels read through the current field.
			for (int c = 0; c < channels; ++c)
			{
				const MemImage& moving = *m_moving->get(c)->mem();
				const Eigen::Matrix4d toMoving = m_moving->get(c)->descriptorWorld().worldToPixelMatrix();
				std::size_t i = 0;
				for (int z = 0; z < n[2]; ++z)
					for (int y = 0; y < n[1]; ++y)
						for (int x = 0; x < n[0]; ++x, ++i)
						{
							const Eigen::Vector3d world = (toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>() + Eigen::Vector3d(level.field[0].v[i], level.field[1].v[i], level.field[2].v[i]);
							// Where the moving image has no value, the fixed one stands in: the
							// difference is 0 and this channel does not push the voxel.
							warped[static_cast<std::size_t>(c)].v[i] = static_cast<float>(samplePixels(moving, (toMoving * world.homogeneous()).head<3>()).value_or(level.fixed[static_cast<std::size_t>(c)].v[i]));
						}
			}
			// The forces read only the fixed and warped volumes, not the field being changed, so
			// the order of the voxels does not matter.
			std::size_t i = 0;
			for (int z = 0; z < n[2]; ++z)
				for (int y = 0; y < n[1]; ++y)
					for (int x = 0; x < n[0]; ++x, ++i)
					{
						const double weight = level.weights.v[i];
						// Written as a negation so that a NaN weight is skipped too.
						if (!(weight > 0.0))
							continue;
						Eigen::Vector3d numerator = Eigen::Vector3d::Zero();
						double gradients = 0.0, differences = 0.0;
						for (int c = 0; c < channels; ++c)
						{
							const auto cc = static_cast<std::size_t>(c);
							const double difference = warped[cc].v[i] - level.fixed[cc].v[i];
							const Eigen::Vector3d g = forces == FixedGradientForces ? gradient(level.fixed[cc], x, y, z, axes, spacing)
													  : forces == MovingGradientForces
														  ? gradient(warped[cc], x, y, z, axes, spacing)
														  : Eigen::Vector3d(0.5 * (gradient(level.fixed[cc], x, y, z, axes, spacing) + gradient(warped[cc], x, y, z, axes, spacing)));
							numerator += difference * g;
							gradients += g.squaredNorm();
							differences += difference * difference;
						}
						// The difference term damps the step where the gradient is weak and brings
						// the quotient to world units. For one channel with difference 2, gradient
						// 1 along x, step 1 and weight 1, the update is -2 / (1 + 4) = -0.4. At
						// weights up to 1 the quotient stays within half a step; a weight of 2
						// would give -0.8, which the limit below cuts to -0.5.
						const double denominator = gradients + differences / (step * step);
						// Flat channels that already agree would divide 0 by 0.
						if (denominator < 1e-12)
							continue;
						Eigen::Vector3d update = -weight * numerator / denominator;
						// No voxel moves by more than half a voxel per iteration.
						if (update.norm() > 0.5 * step)
							update *= 0.5 * step / update.norm();
						for (std::size_t a = 0; a < 3; ++a)
							(fluid ? updates[a] : level.field[a]).v[i] += static_cast<float>(update(static_cast<Eigen::Index>(a)));
					}
			if (fluid)
				for (std::size_t a = 0; a < 3; ++a)
				{
					smooth(updates[a], sigma);
					// Taking each value and leaving 0 empties the buffer for the next iteration;
					// otherwise old updates would be added again.
					for (std::size_t k = 0; k < count; ++k)
						level.field[a].v[k] += std::exchange(updates[a].v[k], 0.0f);
				}
			else
				for (auto& component : level.field)
					smooth(component, sigma);
		}
		// The level is not used after this, so its volumes are moved rather than copied.
		previous = std::move(level);
	}

	// The field grid may be larger than the fixed grid: it reads the finest field at its voxels,
	// the nearest grid value beyond, with the sign turned to move the moving content.
	SharedImage& field = dense->displacementField();
	MemImage& out = *field.mem();
	const ImageDescriptorWorld fieldGrid = field.descriptorWorld();
	const Eigen::Matrix4d toFinest = previous->grid.worldToPixelMatrix() * fieldGrid.pixelToWorldMatrix();
	std::int64_t i = 0;
	for (int z = 0; z < fieldGrid.slices; ++z)
		for (int y = 0; y < fieldGrid.height; ++y)
			for (int x = 0; x < fieldGrid.width; ++x, ++i)
			{
				const Eigen::Vector3d p = (toFinest * Eigen::Vector4d(x, y, z, 1)).head<3>();
				// Inside the grid, too, the nearest voxel is taken without interpolation: 4.6
				// reads voxel 5.
				const int px = static_cast<int>(std::lround(p.x())), py = static_cast<int>(std::lround(p.y())), pz = static_cast<int>(std::lround(p.z()));
				// The three components of a voxel lie next to each other, so voxel i starts at
				// element 3 * i.
				for (int a = 0; a < 3; ++a)
					out.setElement(3 * i + a, -previous->field[static_cast<std::size_t>(a)].at(px, py, pz));
			}
	field.setDirtyMem();
	setStatus(Success);
}

}
