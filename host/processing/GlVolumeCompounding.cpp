/*
 * Merges the images of all given sets into one float volume aligned with the world axes, each
 * voxel taking the largest value among the images that cover it. compute() first checks and
 * gathers the images while growing their joint world box and finding the smallest spacing, then
 * coarsens that spacing until the grid fits the voxel limit. It then resamples one image after
 * another on the CPU through sample(), and takeOutput() hands the result over once.
 */
#include "host/processing/GlVolumeCompounding.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvenor {

namespace {

const char* const kGlVolumeCompoundingCategory = "Processing.VolumeCompounding";

// Trilinear sample of channel 0 at a fractional pixel index; false outside the image (beyond
// half a voxel from the outer voxel centres).
bool sample(const MemImage& image, const Eigen::Vector3d& index, float& out)
{
	const ImageDescriptor& d = image.descriptor();
	const Eigen::Vector3i dims(d.width, d.height, std::max(d.slices, 1));
	for (int a = 0; a < 3; ++a)
		if (index[a] < -0.5 || index[a] > dims[a] - 0.5)
			return false;
	// In the outer half voxel the border value is held rather than extrapolated: with width 4, an
	// index of 3.3 reads as 3.
	const Eigen::Vector3d clamped = index.cwiseMax(0.0).cwiseMin((dims.cast<double>().array() - 1.0).matrix());
	const Eigen::Vector3i i0 = clamped.array().floor().cast<int>();
	// At the last voxel i1 equals i0, which keeps the read inside the image; t is 0 there.
	const Eigen::Vector3i i1 = (i0.array() + 1).min(dims.array() - 1);
	const Eigen::Vector3d t = clamped - i0.cast<double>();
	double value = 0.0;
	// Bits 0, 1 and 2 of corner choose the upper neighbour in x, y and z. For t = (0.25, 0, 0),
	// corner 0 weighs 0.75, corner 1 weighs 0.25 and the rest nothing.
	for (int corner = 0; corner < 8; ++corner)
	{
		const int x = corner & 1 ? i1.x() : i0.x();
		const int y = corner & 2 ? i1.y() : i0.y();
		const int z = corner & 4 ? i1.z() : i0.z();
		const double w = (corner & 1 ? t.x() : 1 - t.x()) * (corner & 2 ? t.y() : 1 - t.y()) * (corner & 4 ? t.z() : 1 - t.z());
		// Skipping zero weights also keeps an infinite or NaN neighbour from spoiling the sum,
		// since 0 times either is NaN.
		if (w != 0.0)
			value += w * d.storedToValue(image.element(d.index(x, y, z)));
	}
	out = static_cast<float>(value);
	return true;
}

}

GlVolumeCompounding::GlVolumeCompounding(std::vector<SharedImageSet*> images)
	: m_images(std::move(images))
{
}

GlVolumeCompounding::~GlVolumeCompounding() = default;

void GlVolumeCompounding::compute()
{
	m_output.reset();
	setStatus(Error);
	if (p_mode.value() != MaximumMode)
	{
		Log::error(kGlVolumeCompoundingCategory, "Compounding mode " + std::to_string(p_mode.value()) + " is not supported");
		return;
	}
	if (m_images.empty())
	{
		Log::error(kGlVolumeCompoundingCategory, "No images to compound");
		return;
	}
	Geometry::AlignedBox box;
	double spacing = std::numeric_limits<double>::infinity();
	std::vector<std::shared_ptr<SharedImage>> images;
	for (const SharedImageSet* set : m_images)
	{
		if (!set || set->empty())
		{
			Log::error(kGlVolumeCompoundingCategory, "An image set to compound is missing or empty");
			return;
		}
		for (const auto& image : set->images())
		{
			if (!image->sharedMem())
			{
				Log::error(kGlVolumeCompoundingCategory, "An image to compound has no memory");
				return;
			}
			box.addBox(image->descriptorWorld().worldBounds());
			spacing = std::min(spacing, image->descriptor().spacing.minCoeff());
			images.push_back(image);
		}
	}
	const Eigen::Vector3d extent = box.extent();
	Eigen::Vector3i dims;
	// At least one voxel is allowed, so the loop below can end: a coarse enough spacing gives a 1
	// x 1 x 1 grid.
	const double maxVoxels = std::max(1.0, p_maxVoxels.value());
	for (;;)
	{
		dims = (extent / spacing).array().ceil().max(1.0).cast<int>();
		if (dims.cast<double>().prod() <= maxVoxels)
			break;
		// The cube root spreads the excess over three axes, and 1.001 makes up for rounding up. A
		// 100 mm cube at 1 mm with a limit of 125000 goes to 2.002 mm, giving 50 voxels a side,
		// which just fits.
		spacing *= std::cbrt(dims.cast<double>().prod() / maxVoxels) * 1.001;
	}
	ImageDescriptor descriptor(PixelFloat, dims);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto memory = MemImage::create(descriptor);
	if (!memory)
	{
		Log::error(kGlVolumeCompoundingCategory, "The compounded volume could not be allocated");
		return;
	}
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.block<3, 1>(0, 3) = box.center();
	auto target = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(memory)));
	target->setMatrixToWorld(toWorld);
	const ImageDescriptorWorld grid = target->descriptorWorld();
	float* out = static_cast<TypedImage<float>*>(target->mem())->pointer();
	// Minus infinity marks voxels not yet covered; starting from 0 would hide negative values in
	// the maximum.
	std::fill(out, out + descriptor.numberOfPixels(), -std::numeric_limits<float>::infinity());
	for (const auto& image : images)
	{
		const auto source = image->sharedMem();
		// Read right to left: target voxel index to world, then world to source pixel index,
		// combined once per image.
		const Eigen::Matrix4d toSource = image->descriptorWorld().worldToPixelMatrix() * grid.pixelToWorldMatrix();
#pragma omp parallel for schedule(static)
		// Threads share out the slices of one image at a time, so no two of them update the same
		// voxel.
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
				{
					float value;
					if (sample(*source, (toSource * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), value))
					{
						float& voxel = out[descriptor.index(x, y, z)];
						voxel = std::max(voxel, value);
					}
				}
	}
	// Only after the last image is it known which voxels none has covered; these become 0.
	for (std::int64_t i = 0; i < descriptor.numberOfPixels(); ++i)
		if (out[i] == -std::numeric_limits<float>::infinity())
			out[i] = 0.0f;
	m_output = std::make_unique<SharedImageSet>(target);
	m_output->setModality(m_images.front()->modality());
	setStatus(Success);
}

OwningDataList GlVolumeCompounding::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
