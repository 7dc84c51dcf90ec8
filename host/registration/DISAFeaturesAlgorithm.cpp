/*
 * Turns each image of a set into a six-channel float volume of local self-similarity and gathers
 * the volumes in a new set. A computation checks an image, has it described and adds the result to
 * a set of its own, which becomes the output only after the last image. Describing squares the
 * differences to the six shifted copies, smooths them into patch distances and normalises these
 * voxel by voxel. The switch that forces failures is shared by all instances; the output belongs
 * to one instance until it is taken.
 */
#include "host/registration/DISAFeaturesAlgorithm.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace Talvenor {

namespace {

const char* const kDISAFeaturesAlgorithmCategory = "Registration.DISAFeatures";

// Atomic because one thread may set it while another computes; it stays as set until the next call
// changes it.
std::atomic<bool> forceFailure{false};

// Separable Gaussian of sigma one voxel, truncated at three sigma, clamping at the borders.
void smooth(std::vector<float>& values, int nx, int ny, int nz)
{
	constexpr int radius = 3;
	std::array<double, 2 * radius + 1> kernel{};
	double total = 0.0;
	for (int i = -radius; i <= radius; ++i)
		total += kernel[static_cast<std::size_t>(i + radius)] = std::exp(-0.5 * i * i);
	// The truncated weights are brought back to a sum of 1, so a constant line keeps its value.
	for (double& k : kernel)
		k /= total;
	const std::array<int, 3> size{nx, ny, nz};
	const std::array<std::int64_t, 3> stride{1, nx, static_cast<std::int64_t>(nx) * ny};
	std::vector<float> line;
	for (int axis = 0; axis < 3; ++axis)
	{
		const int n = size[static_cast<std::size_t>(axis)];
		// With one voxel on the axis every clamped read would hit that voxel, so the pass would
		// change nothing.
		if (n < 2)
			continue;
		line.resize(static_cast<std::size_t>(n));
		const std::int64_t step = stride[static_cast<std::size_t>(axis)];
		const std::int64_t count = static_cast<std::int64_t>(values.size()) / n;
		for (std::int64_t l = 0; l < count; ++l)
		{
			// The l-th line along the axis starts at the l-th voxel whose coordinate on the axis is 0.
			const std::int64_t below = l % step;
			const std::int64_t start = below + (l / step) * step * n;
			// The line is copied out first because the results overwrite it in place while later
			// voxels still need the old values.
			for (int i = 0; i < n; ++i)
				line[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(start + i * step)];
			for (int i = 0; i < n; ++i)
			{
				double sum = 0.0;
				for (int k = -radius; k <= radius; ++k)
					sum += kernel[static_cast<std::size_t>(k + radius)] * line[static_cast<std::size_t>(std::clamp(i + k, 0, n - 1))];
				values[static_cast<std::size_t>(start + i * step)] = static_cast<float>(sum);
			}
		}
	}
}

// Needs an image with memory, which compute() checks beforehand; returns null when the target
// cannot be created.
std::shared_ptr<SharedImage> describe(const SharedImage& image)
{
	const MemImage* mem = image.mem();
	const ImageDescriptor& in = mem->descriptor();
	const int nx = in.width, ny = in.height, nz = in.slices;
	const std::int64_t voxels = in.numberOfPixels();
	std::vector<float> intensity(static_cast<std::size_t>(voxels));
	// The index advances by the channel count, so one value per voxel is read, the first.
	for (std::int64_t i = 0; i < voxels; ++i)
		intensity[static_cast<std::size_t>(i)] = static_cast<float>(mem->element(i * in.channels));

	constexpr int channels = 6;
	const std::array<std::array<int, 3>, channels> offsets{{{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
	// All six volumes are held at once, since the normalisation needs every distance of a voxel:
	// 256 x 256 x 256 voxels take 384 MiB here.
	std::vector<std::vector<float>> distances(channels, std::vector<float>(static_cast<std::size_t>(voxels)));
	for (int c = 0; c < channels; ++c)
	{
		const auto& o = offsets[static_cast<std::size_t>(c)];
		auto& d = distances[static_cast<std::size_t>(c)];
		for (int z = 0; z < nz; ++z)
			for (int y = 0; y < ny; ++y)
				for (int x = 0; x < nx; ++x)
				{
					// At a border the shifted voxel clamps to the voxel itself, so its difference
					// there is 0 before smoothing.
					const int sx = std::clamp(x + o[0], 0, nx - 1), sy = std::clamp(y + o[1], 0, ny - 1), sz = std::clamp(z + o[2], 0, nz - 1);
					const std::int64_t i = x + static_cast<std::int64_t>(nx) * (y + static_cast<std::int64_t>(ny) * z);
					const std::int64_t s = sx + static_cast<std::int64_t>(nx) * (sy + static_cast<std::int64_t>(ny) * sz);
					const float diff = intensity[static_cast<std::size_t>(i)] - intensity[static_cast<std::size_t>(s)];
					d[static_cast<std::size_t>(i)] = diff * diff;
				}
		smooth(d, nx, ny, nz);
	}

	ImageDescriptor out(PixelFloat, nx, ny, nz, channels);
	out.spacing = in.spacing;
	out.isMetric = in.isMetric;
	auto target = MemImage::create(out);
	if (!target)
		return nullptr;
	auto* values = static_cast<float*>(target->data());
	for (std::int64_t i = 0; i < voxels; ++i)
	{
		double variance = 0.0;
		for (int c = 0; c < channels; ++c)
			variance += distances[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
		// Dividing by the mean cancels the intensity scale: distances 1, 1, 1, 1, 4, 4 have mean 2
		// and give exp(-0.5), about 0.61, four times and exp(-2), about 0.14, twice.
		variance /= channels;
		// Flat regions have no structure to describe: every channel is 1 there.
		const double scale = variance > 1e-12 ? 1.0 / variance : 0.0;
		for (int c = 0; c < channels; ++c)
			values[i * channels + c] = static_cast<float>(std::exp(-distances[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] * scale));
	}
	auto result = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(target)));
	result->setMatrixToWorld(image.matrixToWorld());
	return result;
}

}

DISAFeaturesAlgorithm::DISAFeaturesAlgorithm(const SharedImageSet* images)
	: m_images(images)
{
}

DISAFeaturesAlgorithm::~DISAFeaturesAlgorithm() = default;

void DISAFeaturesAlgorithm::setForceFailure(bool fail)
{
	forceFailure = fail;
}

void DISAFeaturesAlgorithm::compute()
{
	static std::once_flag announced;
	std::call_once(announced, [] { Log::info(kDISAFeaturesAlgorithmCategory, "A hand-crafted self-similarity descriptor stands in for learned descriptors"); });
	// The old output and status go first, so that each early return below leaves an error and no
	// stale result.
	m_output.reset();
	setStatus(Error);
	if (forceFailure)
	{
		Log::error(kDISAFeaturesAlgorithmCategory, "Descriptor computation is switched off");
		return;
	}
	if (!m_images || m_images->empty())
	{
		Log::error(kDISAFeaturesAlgorithmCategory, "No images to describe");
		return;
	}
	// Filled locally: if a later image fails, the descriptors already made are dropped with it.
	auto output = std::make_unique<SharedImageSet>();
	output->setModality(m_images->modality());
	output->setName(m_images->name() + " descriptor");
	for (const auto& image : m_images->images())
	{
		if (!image->mem() || image->descriptor().slices < 2)
		{
			Log::error(kDISAFeaturesAlgorithmCategory, "Descriptors need a 3-D image with memory");
			return;
		}
		auto described = describe(*image);
		if (!described)
		{
			Log::error(kDISAFeaturesAlgorithmCategory, "The descriptor image could not be allocated");
			return;
		}
		output->add(std::move(described));
	}
	m_output = std::move(output);
	setStatus(Success);
}

// Moves the set out, so a second call without a new computation returns an empty list.
OwningDataList DISAFeaturesAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
