/*
 * Provides the GL-free groundwork for expression trees: hashing for the naming maps, walks over
 * the twin nodes, merging of operand descriptors and setup of coordinate leaves. A coordinates
 * leaf is reduced at construction to one matrix from voxel index to value, chosen by its kind.
 */
#include "host/image/ImageMathCore.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/SharedImage.h"

#include <Eigen/LU>

#include <algorithm>
#include <typeinfo>

namespace Talvenor::ImageMath::internal {

std::size_t TaggingIndexHash::operator()(const TaggingIndex& index) const
{
	const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(index.key));
	// Without a type the address itself is the hash. With one, the type's hash is mixed in, so
	// that entries sharing an address but not a type tend to spread over the buckets.
	if (!index.type)
		return static_cast<std::size_t>(key);
	// One mixing step of 64-bit MurmurHash2.
	constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
	constexpr int r = 47;
	std::uint64_t k = static_cast<std::uint64_t>(std::hash<std::type_index>()(*index.type));
	k *= m;
	k ^= k >> r;
	k *= m;
	std::uint64_t h = key;
	h ^= k;
	h *= m;
	return static_cast<std::size_t>(h);
}

const ExprInterface& GlExprInterface::exprInterface() const
{
	// Every node derives from both interfaces, so the cross-cast always finds its CPU side.
	return dynamic_cast<const ExprInterface&>(*this);
}

void tagAndAssignNamesHelper(const GlExprInterface& twin, const std::string& prefix)
{
	// Both maps live for this call only, so no name or count carries over into the next run.
	TaggedNames tagged;
	NameCounters counters;
	twin.tagAndAssignNames(tagged, counters, prefix);
}

namespace {

void collectVoidArrays(const GlExprInterface& twin, std::vector<const GlExprInterface*>& out)
{
	// The node goes in before its children, which gives the tree order; a leaf reachable by two
	// paths is listed twice.
	if (twin.voidArrayImage())
		out.push_back(&twin);
	for (const GlExprInterface* child : twin.children())
		if (child)
			collectVoidArrays(*child, out);
}

bool isSingleVoxel(const ImageDescriptor& d)
{
	return d.width == 1 && d.height == 1 && d.slices == 1;
}

}

std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& twin)
{
	std::vector<const GlExprInterface*> out;
	collectVoidArrays(twin, out);
	return out;
}

ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool withChannels,
										std::optional<PixelType> pixelType)
{
	(void)withChannels;
	if (descriptors.empty())
		return ImageDescriptor(pixelType.value_or(PixelDouble), 1, 1, 1, 1);
	// Operands of 1x1x1 with 4 channels and 64x64x32 with 1 channel give 64x64x32 with 4 channels.
	// Sizes of further operands are not compared here.
	auto chosen = std::find_if(descriptors.begin(), descriptors.end(), [](const ImageDescriptor& d) { return !isSingleVoxel(d); });
	ImageDescriptor result = chosen == descriptors.end() ? descriptors.front() : *chosen;
	for (const ImageDescriptor& d : descriptors)
		result.channels = std::max(result.channels, d.channels);
	if (pixelType)
		result.pixelType = *pixelType;
	return result;
}

CoordinatesImpl::CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
								 std::vector<Eigen::Matrix4d> secondMatrices, const Eigen::Vector4d& projection, bool projected,
								 CoordinateType kind)
	: m_descriptors(std::move(descriptors))
	, m_kind(kind)
	, m_matrices(std::move(matrices))
	, m_secondMatrices(std::move(secondMatrices))
	, m_projection(projection)
	, m_projected(projected)
{
	// Added before the early return, so there is one row even without a descriptor.
	m_projectionRows.push_back(m_projection);
	if (m_descriptors.empty())
		return;
	const ImageDescriptor& d = m_descriptors.front();
	for (int a = 0; a < 3; ++a)
	{
		const int n = d.dimensions()[a];
		// An empty axis gets factor 1 instead of a division by zero.
		m_axisFactors[a] = n > 0 ? 1.0 / n : 1.0;
	}
	switch (m_kind)
	{
	case PixelCoordinates:
		break;
	case TextureCoordinates:
		for (int a = 0; a < 3; ++a)
		{
			// The half step puts values at voxel centres: on an axis of 4 voxels, index 0 gives
			// 0.125 and index 3 gives 0.875.
			m_voxelToValue(a, a) = m_axisFactors[a];
			m_voxelToValue(a, 3) = m_axisFactors[a] * 0.5;
		}
		break;
	case ImageCoordinates:
		m_voxelToValue = d.pixelToImageMatrix();
		break;
	case WorldCoordinates:
	default:
		// Applied right to left, pixel to image and then to world. Without a matrix, world and
		// image coordinates coincide.
		m_voxelToValue = (m_matrices.empty() ? Eigen::Matrix4d::Identity() : m_matrices.front()) * d.pixelToImageMatrix();
		break;
	}
}

CoordinatesImpl CoordinatesImpl::forImage(const SharedImage& image, CoordinateType kind)
{
	ImageDescriptor d = image.descriptor();
	// The leaf yields a position, not the image's grey values: three doubles per voxel, with the
	// image's shift and scale reset so that they do not apply to it.
	d.channels = 3;
	d.pixelType = PixelDouble;
	d.shift = 0.0;
	d.scale = 1.0;
	return CoordinatesImpl({d}, {image.matrixToWorld()}, {image.matrixFromWorld()}, Eigen::Vector4d::Zero(), false, kind);
}

}
