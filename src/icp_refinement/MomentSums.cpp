// The weighted-moment sums of the refinement's affine fit. The CPU kernels of their trees are
// instantiated in MomentSumKernels.cpp and the units it names.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace Talvenor::RefinementFormulas {

namespace {

// The sums of one tree per group on the GPU, or false when it declines any of them.
template <class... R>
bool sumOnGpu(std::array<Eigen::VectorXd, sizeof...(R)>& into, const R&... reductions)
{
	std::size_t k = 0;
	return (... && reductions.reduceGl(into[k++], nullptr));
}

// Channels of the one CPU pass: the ten coordinate moments, then the four moments of each of the
// three field channels (the layout of coordinateMomentsTree and fieldMomentsTree).
constexpr int kMomentChannels = 22;

// All the sums in one pass that reads each voxel's weight, field and position once. It splits the
// voxels over the threads and adds each channel's products in the order of the engine's
// reduction of the two trees, multiplying the same values in the same order, so its sums equal
// theirs to the bit. Only for elements that are their values (shift 0, scale 1), in CPU memory.
template <class T>
bool sumInOnePass(const SharedImage& field, const SharedImage& weights, Eigen::VectorXd& sums)
{
	const TypedImage<T>* typedField = field.sharedMem() ? field.sharedMem()->template typed<T>() : nullptr;
	const TypedImage<T>* typedWeights = weights.sharedMem() ? weights.sharedMem()->template typed<T>() : nullptr;
	if (!typedField || !typedWeights)
		return false;
	const T* const u = typedField->pointer();
	const T* const w = typedWeights->pointer();
	const ImageDescriptor& d = field.descriptor();
	const std::int64_t stride = d.channels;
	const Eigen::Matrix4d m = ImageMath::internal::CoordinatesImpl::forImage(field, ImageMath::WorldCoordinates).voxelToValue();
	sums = ImageMath::internal::sumRowsInVoxelOrder(d, kMomentChannels, [&](double* into, std::int64_t v, std::int64_t rowEnd, int x0, int y, int z) {
		double s[kMomentChannels];
		std::copy_n(into, kMomentChannels, s);
		// The part of each coordinate that stays the same along the row, grouped as the
		// coordinates leaf groups it.
		const double rowX = m(0, 1) * y + (m(0, 2) * z + m(0, 3));
		const double rowY = m(1, 1) * y + (m(1, 2) * z + m(1, 3));
		const double rowZ = m(2, 1) * y + (m(2, 2) * z + m(2, 3));
		int x = x0;
		for (std::int64_t k = v; k < rowEnd; ++k, ++x)
		{
			const double px = m(0, 0) * x + rowX, py = m(1, 0) * x + rowY, pz = m(2, 0) * x + rowZ;
			const double weight = static_cast<double>(w[k]);
			s[0] += (px * 1.0) * weight;
			s[1] += (py * 1.0) * weight;
			s[2] += (pz * 1.0) * weight;
			s[3] += (1.0 * 1.0) * weight;
			s[4] += (px * px) * weight;
			s[5] += (py * py) * weight;
			s[6] += (pz * pz) * weight;
			s[7] += (px * py) * weight;
			s[8] += (py * pz) * weight;
			s[9] += (pz * px) * weight;
			for (int c = 0; c < 3; ++c)
			{
				const double f = static_cast<double>(u[k * stride + c]);
				double* const fs = s + 10 + 4 * c;
				fs[0] += (f * px) * weight;
				fs[1] += (f * py) * weight;
				fs[2] += (f * pz) * weight;
				fs[3] += (f * 1.0) * weight;
			}
		}
		std::copy_n(s, kMomentChannels, into);
	});
	return true;
}

// The one-pass sums where the elements are their values, of a type the field and weights share.
bool sumInOnePass(const SharedImage& field, const SharedImage& weights, Eigen::VectorXd& sums)
{
	const ImageDescriptor& f = field.descriptor();
	const ImageDescriptor& w = weights.descriptor();
	const auto plain = [](const ImageDescriptor& d) { return d.shift == 0.0 && d.scale == 1.0; };
	if (f.pixelType != w.pixelType || !plain(f) || !plain(w))
		return false;
	if (f.pixelType == PixelFloat)
		return sumInOnePass<float>(field, weights, sums);
	if (f.pixelType == PixelDouble)
		return sumInOnePass<double>(field, weights, sums);
	return false;
}

}

std::optional<WeightedMoments> weightedMoments(const SharedImage& field, const SharedImage& weights)
{
	using namespace ImageMath;
	const ImageDescriptor& f = field.descriptor();
	const ImageDescriptor& w = weights.descriptor();
	// The weights are read at the field's voxels, so both must share the grid.
	if (f.channels < 3 || w.channels != 1 || f.width != w.width || f.height != w.height || f.slices != w.slices)
	{
		internal::refuse(fmt::format("Image math: no weighted moments of a field {} with weights {}", internal::describe(f),
									 internal::describe(w)));
		return std::nullopt;
	}
	const auto coordinates = makeCoordinates(field, WorldCoordinates);
	const ConstImageArray fieldLeaf(field);
	const ConstImageArray weightLeaf(weights);
	const auto homogeneous = sum(homogeneousSumTree(coordinates, weightLeaf));
	const auto squares = sum(squareSumTree(coordinates, weightLeaf));
	const auto cross = sum(crossProductSumTree(coordinates, weightLeaf));
	const auto field0 = sum(fieldSumTree(coordinates, fieldLeaf, 0, weightLeaf));
	const auto field1 = sum(fieldSumTree(coordinates, fieldLeaf, 1, weightLeaf));
	const auto field2 = sum(fieldSumTree(coordinates, fieldLeaf, 2, weightLeaf));
	if (!homogeneous.checkSharedImage() || !squares.checkSharedImage() || !cross.checkSharedImage() || !field0.checkSharedImage() ||
		!field1.checkSharedImage() || !field2.checkSharedImage())
		return std::nullopt;
	WeightedMoments moments;
	std::array<Eigen::VectorXd, 6> gpu;
	if (sumOnGpu(gpu, homogeneous, squares, cross, field0, field1, field2))
	{
		if (gpu[0].size() != 4 || gpu[1].size() != 3 || gpu[2].size() != 3 || gpu[3].size() != 4 || gpu[4].size() != 4 || gpu[5].size() != 4)
			return std::nullopt;
		moments.homogeneous = gpu[0];
		moments.squares = gpu[1];
		moments.crossProducts = gpu[2];
		for (std::size_t c = 0; c < 3; ++c)
			moments.field[c] = gpu[c + 3];
		return moments;
	}
	Eigen::VectorXd onePass;
	if (sumInOnePass(field, weights, onePass))
	{
		moments.homogeneous = onePass.head<4>();
		moments.squares = onePass.segment<3>(4);
		moments.crossProducts = onePass.segment<3>(7);
		for (std::size_t c = 0; c < 3; ++c)
			moments.field[c] = onePass.segment<4>(10 + 4 * static_cast<Eigen::Index>(c));
		return moments;
	}
	// Otherwise every voxel is read twice rather than six times: one pass per group of sums.
	const Eigen::VectorXd coordinateSums = sum(coordinateMomentsTree(coordinates, weightLeaf)).evalCpu(nullptr);
	const Eigen::VectorXd fieldSums = coordinateSums.size() == 10 ? sum(fieldMomentsTree(coordinates, fieldLeaf, weightLeaf)).evalCpu(nullptr) : Eigen::VectorXd();
	if (coordinateSums.size() != 10 || fieldSums.size() != 12)
		return std::nullopt;
	moments.homogeneous = coordinateSums.head<4>();
	moments.squares = coordinateSums.segment<3>(4);
	moments.crossProducts = coordinateSums.tail<3>();
	for (std::size_t c = 0; c < 3; ++c)
		moments.field[c] = fieldSums.segment<4>(4 * static_cast<Eigen::Index>(c));
	return moments;
}

}
