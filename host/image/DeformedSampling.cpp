#include "host/image/DeformedSampling.h"

#include "host/image/Deformation.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Talvenor {

std::optional<double> sampleImage(const SharedImage& image, const Eigen::Vector3d& world, int channel)
{
	const auto mem = image.sharedMem();
	if (!mem)
		return std::nullopt;
	const ImageDescriptor& d = mem->descriptor();
	if (channel < 0 || channel >= d.channels)
		return std::nullopt;
	const Eigen::Vector3d pixel = image.descriptorWorld().worldToPixel(world);
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	int lower[3], upper[3];
	double fraction[3];
	for (int a = 0; a < 3; ++a)
	{
		const double x = pixel[a];
		// A flat axis (one pixel) accepts only its own plane, within rounding.
		if (!(x >= -1e-9 && x <= size[a] - 1 + 1e-9))
			return std::nullopt;
		lower[a] = std::min(static_cast<int>(std::floor(std::max(x, 0.0))), size[a] - 1);
		upper[a] = std::min(lower[a] + 1, size[a] - 1);
		fraction[a] = std::clamp(x - lower[a], 0.0, 1.0);
	}
	double value = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int index[3];
		for (int a = 0; a < 3; ++a)
		{
			const bool high = (corner >> a) & 1;
			index[a] = high ? upper[a] : lower[a];
			weight *= high ? fraction[a] : 1.0 - fraction[a];
		}
		if (weight != 0.0)
			value += weight * mem->element(d.index(index[0], index[1], index[2], channel));
	}
	return d.storedToValue(value);
}

std::optional<double> sampleDeformed(const SharedImageSet& set, const Eigen::Vector3d& world, int image, int channel)
{
	const SharedImage* target = set.get(image);
	if (!target)
		return std::nullopt;
	const auto deformation = set.deformation();
	const Eigen::Vector3d displaced = deformation ? Eigen::Vector3d(world + deformation->displacement(world)) : world;
	return sampleImage(*target, displaced, channel);
}

namespace {

constexpr int kVoteReach = 2;		   // voxels per axis either side of the point that vote
constexpr double kVoteSigma = 0.7;	   // in voxels
// Voxels whose element differs from none within this box (per axis) need no vote: every voxel a
// point within half a voxel of them can reach holds their element.
constexpr int kCalmReach = kVoteReach + 1;

// Per voxel (index without channel), 1 when every voxel within kCalmReach per axis holds the same
// element (all channels).
std::vector<unsigned char> calmVoxels(const MemImage& image)
{
	const ImageDescriptor& d = image.descriptor();
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* bytes = static_cast<const unsigned char*>(image.data());
	const std::size_t count = static_cast<std::size_t>(size[0]) * size[1] * size[2];
	const std::size_t stride[3] = {1, static_cast<std::size_t>(size[0]), static_cast<std::size_t>(size[0]) * size[1]};
	// A voxel is an edge when it differs from a neighbour after it on some axis; a box without an
	// edge (the last layer aside) holds one element throughout.
	std::vector<unsigned char> edge(count, 0);
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const int at[3] = {x, y, z};
				const std::size_t i = x + stride[1] * y + stride[2] * z;
				for (int a = 0; a < 3 && !edge[i]; ++a)
					if (at[a] + 1 < size[a] && std::memcmp(bytes + i * voxelBytes, bytes + (i + stride[a]) * voxelBytes, voxelBytes) != 0)
						edge[i] = 1;
			}
	// Dilated by the reach, one axis after the other.
	std::vector<unsigned char> next(count);
	for (int a = 0; a < 3; ++a)
	{
		for (std::size_t i = 0; i < count; ++i)
		{
			const int coordinate = static_cast<int>((i / stride[a]) % static_cast<std::size_t>(size[a]));
			unsigned char any = 0;
			for (int k = std::max(0, coordinate - kCalmReach); k <= std::min(size[a] - 1, coordinate + kCalmReach) && !any; ++k)
				any = edge[i + (static_cast<std::ptrdiff_t>(k) - coordinate) * static_cast<std::ptrdiff_t>(stride[a])];
			next[i] = any;
		}
		edge.swap(next);
	}
	for (unsigned char& e : edge)
		e = !e;
	return edge;
}

// The voxel (index without channel) whose element wins the Gaussian-weighted vote of the voxels
// about the pixel point q; ties go to the nearest voxel's element.
std::int64_t labelVote(const MemImage& image, const Eigen::Vector3d& q, std::int64_t nearest)
{
	const ImageDescriptor& d = image.descriptor();
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* bytes = static_cast<const unsigned char*>(image.data());
	int low[3], high[3];
	for (int a = 0; a < 3; ++a)
	{
		low[a] = std::max(0, static_cast<int>(std::ceil(q[a] - kVoteReach)));
		high[a] = std::min(size[a] - 1, static_cast<int>(std::floor(q[a] + kVoteReach)));
	}
	struct Candidate
	{
		std::int64_t voxel;
		double weight;
	};
	std::vector<Candidate> candidates{{nearest, 0.0}};
	for (int z = low[2]; z <= high[2]; ++z)
		for (int y = low[1]; y <= high[1]; ++y)
			for (int x = low[0]; x <= high[0]; ++x)
			{
				const double distance2 = (Eigen::Vector3d(x, y, z) - q).squaredNorm();
				const double weight = std::exp(-distance2 / (2.0 * kVoteSigma * kVoteSigma));
				const std::int64_t voxel = x + static_cast<std::int64_t>(size[0]) * (y + static_cast<std::int64_t>(size[1]) * z);
				auto same = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
					return std::memcmp(bytes + static_cast<std::size_t>(c.voxel) * voxelBytes, bytes + static_cast<std::size_t>(voxel) * voxelBytes, voxelBytes) == 0;
				});
				if (same == candidates.end())
					candidates.push_back({voxel, weight});
				else
					same->weight += weight;
			}
	const Candidate* best = &candidates.front();
	for (const Candidate& c : candidates)
		if (c.weight > best->weight)
			best = &c;
	return best->voxel;
}

}

std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int index, Resampling resampling)
{
	const SharedImage* image = set.get(index);
	if (!image)
		return nullptr;
	const std::shared_ptr<MemImage> source = image->sharedMem();
	if (!source)
		return nullptr;
	const std::shared_ptr<Deformation> deformation = set.deformation();
	if (!deformation)
		return source->clone();

	// A dense field is read once and placed once, instead of once per voxel.
	const auto* dense = dynamic_cast<const GlDenseDeformation*>(deformation.get());
	std::shared_ptr<MemImage> field;
	Eigen::Matrix4d worldToField = Eigen::Matrix4d::Identity();
	if (dense)
	{
		const SharedImage& values = dense->displacementField();
		field = values.sharedMem();
		if (!field && values.hasGl())
			return nullptr;
		if (field && (field->descriptor().pixelType != PixelFloat || field->descriptor().channels != 3))
			return nullptr;
		if (field)
			worldToField = ImageDescriptorWorld(field->descriptor(), values.matrixToWorld()).worldToPixelMatrix();
	}

	const ImageDescriptor& d = source->descriptor();
	const std::vector<unsigned char> calm = resampling == Resampling::LabelVote ? calmVoxels(*source) : std::vector<unsigned char>();
	std::shared_ptr<MemImage> result = MemImage::create(d);
	if (!result)
		return nullptr;
	const ImageDescriptorWorld placed = image->descriptorWorld();
	const Eigen::Matrix4d voxelToWorld = placed.pixelToWorldMatrix();
	const Eigen::Matrix4d worldToVoxel = placed.worldToPixelMatrix();
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* from = static_cast<const unsigned char*>(source->data());
	auto* to = static_cast<unsigned char*>(result->data());
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const Eigen::Vector3d p = (voxelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				Eigen::Vector3d u = Eigen::Vector3d::Zero();
				if (!dense)
					u = deformation->displacement(p);
				else if (field)
					u = GlDenseDeformation::displacementAtPixel(*field, (worldToField * p.homogeneous()).head<3>());
				const Eigen::Vector3d q = (worldToVoxel * (p + u).homogeneous()).head<3>();
				bool within = true;
				for (int a = 0; a < 3; ++a)
					within = within && q[a] >= -0.5 && q[a] <= size[a] - 0.5;
				if (!within)
					continue;
				const std::int64_t target = d.index(x, y, z);
				if (resampling != Resampling::Trilinear)
				{
					int nearest[3];
					for (int a = 0; a < 3; ++a)
						nearest[a] = std::clamp(static_cast<int>(std::floor(q[a] + 0.5)), 0, size[a] - 1);
					std::int64_t voxel = d.index(nearest[0], nearest[1], nearest[2]) / d.channels;
					if (resampling == Resampling::LabelVote && !calm[static_cast<std::size_t>(voxel)])
						voxel = labelVote(*source, q, voxel);
					std::memcpy(to + static_cast<std::size_t>(target) * d.elementSize(), from + static_cast<std::size_t>(voxel) * voxelBytes, voxelBytes);
					continue;
				}
				int lower[3], upper[3];
				double fraction[3];
				for (int a = 0; a < 3; ++a)
				{
					const double c = std::clamp(q[a], 0.0, static_cast<double>(size[a] - 1));
					lower[a] = std::min(static_cast<int>(std::floor(c)), size[a] - 1);
					upper[a] = std::min(lower[a] + 1, size[a] - 1);
					fraction[a] = c - lower[a];
				}
				for (int channel = 0; channel < d.channels; ++channel)
				{
					double value = 0.0;
					for (int corner = 0; corner < 8; ++corner)
					{
						double weight = 1.0;
						int at[3];
						for (int a = 0; a < 3; ++a)
						{
							const bool high = (corner >> a) & 1;
							at[a] = high ? upper[a] : lower[a];
							weight *= high ? fraction[a] : 1.0 - fraction[a];
						}
						if (weight != 0.0)
							value += weight * source->element(d.index(at[0], at[1], at[2], channel));
					}
					result->setElement(target + channel, value);
				}
			}
	return result;
}

}
