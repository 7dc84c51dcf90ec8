// Reductions: a tree summed over all voxels of its grid, one double per channel. The GPU
// evaluator is asked first; otherwise the tree is rebound to the element type of its first image
// leaf and summed on the CPU in one OpenMP region for all channels, each thread keeping its own
// partial sums, added in thread order (so a thread count always gives the same sums).
#pragma once

#include "host/core/Selection.h"
#include "image_math/Assign.h"

#include <Eigen/Core>

namespace Talvenor::ImageMath::internal {

// Sums over the voxels of a grid into `channels` running sums, in voxel order on every thread.
// The voxels are split into one contiguous range per thread; `row(sums, begin, end, x0, y, z)`
// adds voxels [begin, end), which lie on one row from x = x0 on, onto the calling thread's sums,
// and the threads' sums are added in thread order afterwards, so that a thread count always gives
// the same sums. The partial sums are allocated out here: nothing allocates inside the parallel
// region.
template <class Row>
Eigen::VectorXd sumRowsInVoxelOrder(const ImageDescriptor& d, int channels, const Row& row)
{
	channels = std::max(channels, 0);
	const std::int64_t width = std::max(d.width, 0), height = std::max(d.height, 0);
	const std::int64_t count = width * height * std::max(d.slices, 0);
	const int maxThreads = std::max(omp_get_max_threads(), 1);
	std::vector<double> partials(static_cast<std::size_t>(maxThreads) * static_cast<std::size_t>(channels), 0.0);
#pragma omp parallel num_threads(maxThreads)
	{
		const std::int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
		const std::int64_t q = count / threads, r = count % threads;
		const std::int64_t begin = t < r ? t * (q + 1) : t * q + r;
		const std::int64_t end = begin + (t < r ? q + 1 : q);
		double* mine = partials.data() + t * channels;
		for (std::int64_t v = begin; v < end;)
		{
			const int x0 = static_cast<int>(v % width);
			const int y = static_cast<int>((v / width) % height);
			const int z = static_cast<int>(v / (width * height));
			const std::int64_t rowEnd = std::min(end, v + (width - x0));
			row(mine, v, rowEnd, x0, y, z);
			v = rowEnd;
		}
	}
	Eigen::VectorXd result = Eigen::VectorXd::Zero(channels);
	for (int t = 0; t < maxThreads; ++t)
		for (int c = 0; c < channels; ++c)
			result[c] += partials[static_cast<std::size_t>(t) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
	return result;
}

// Pixel type of a tree's first image leaf (the tree's own without one): every image leaf of a
// sum is read as its element type.
template <class E>
PixelType firstLeafType(const E& tree)
{
	const auto leaves = getVoidArrays(tree);
	return leaves.empty() ? tree.imgDesc().pixelType : leaves.front()->voidArrayImage()->descriptor().pixelType;
}

// The CPU sums of a runtime-typed tree, rebound to its first leaf's element type. One
// instantiation per tree type holds the kernels of every element type (see Families.h).
template <class Op, class E>
Eigen::VectorXd sumOnCpu(const E& operand, const Op& op);

class ReductionWrapperBase
{
public:
	explicit ReductionWrapperBase(Selection selection)
		: m_selection(std::move(selection))
	{
	}
	virtual ~ReductionWrapperBase() = default;
	virtual const GlExprInterface& operand() const = 0;
	virtual GlExprInterface& operand() = 0;
	virtual const ImgOps::BinaryImgOpGl& op() const = 0;
	// One sum per channel of the operand; empty (logged, level 4) when the sum cannot run.
	virtual Eigen::VectorXd eval(const std::vector<Eigen::Vector4i>* positions = nullptr) const = 0;

	const Selection& selection() const { return m_selection; }

private:
	Selection m_selection;
};

class ReductionWrapperGl : public ReductionWrapperGlBase
{
};

template <class Op, class E>
class ReductionWrapperTpl
	: public ReductionWrapperBase
	, public ReductionWrapperGl
{
public:
	explicit ReductionWrapperTpl(const E& operand, Selection selection = Selection(), Op op = Op())
		: ReductionWrapperBase(selection)
		, m_operand(operand)
		, m_op(op)
		, m_selectionCopy(selection)
	{
	}

	const GlExprInterface& operand() const override { return m_operand; }
	GlExprInterface& operand() override { return m_operand; }
	const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
	const GlExprInterface& glOperand() const override { return m_operand; }

	Eigen::VectorXd eval(const std::vector<Eigen::Vector4i>* positions = nullptr) const override
	{
		if constexpr (leafLevel<E> == 2)
			return evalImplTypedImage(positions);
		else
			return evalImplSharedImage(positions);
	}

	Eigen::VectorXd evalImplSharedImage(const std::vector<Eigen::Vector4i>* positions) const
	{
		Eigen::VectorXd result;
		if (!checkSharedImage())
			return result;
		if (reduceGl(result, positions))
			return result;
		return evalCpu(positions);
	}

	// The checks of the runtime-typed tree before any evaluation; false (logged) when it cannot run.
	bool checkSharedImage() const
	{
		ImageDescriptor d = m_operand.imgDesc();
		d.pixelType = firstLeafType(m_operand);
		return m_operand.check(CheckContext{d, d.channels, false});
	}

	// The CPU path alone, for a caller that offers the GPU a tree of its own first.
	Eigen::VectorXd evalCpu(const std::vector<Eigen::Vector4i>*) const { return sumOnCpu(m_operand, m_op); }

	Eigen::VectorXd evalImplTypedImage(const std::vector<Eigen::Vector4i>*) const
	{
		const ImageDescriptor d = m_operand.imgDesc();
		if (!m_operand.check(CheckContext{d, d.channels, false, false}))
			return {};
		const int channels = std::max(d.channels, 0);
		// Added straight onto the running sums, not as row sums: on one thread each channel's
		// result is the plain sum in voxel order. Up to four channels are summed side by side, so
		// that their additions overlap instead of waiting on each other; wider trees run over the
		// row once per channel.
		return sumRowsInVoxelOrder(d, channels, [&](double* sums, std::int64_t v, std::int64_t rowEnd, int x0, int y, int z) {
			switch (channels)
			{
			case 1:
				sumRow<1>(sums, v, rowEnd, x0, y, z);
				break;
			case 2:
				sumRow<2>(sums, v, rowEnd, x0, y, z);
				break;
			case 3:
				sumRow<3>(sums, v, rowEnd, x0, y, z);
				break;
			case 4:
				sumRow<4>(sums, v, rowEnd, x0, y, z);
				break;
			default:
				const auto row = rowOf(m_operand, y, z);
				for (int c = 0; c < channels; ++c)
				{
					double sum = sums[c];
					int x = x0;
					for (std::int64_t u = v; u < rowEnd; ++u, ++x)
						sum += row.template value<false>(u * channels + c, x, c);
					sums[c] = sum;
				}
			}
		});
	}

private:
	// Voxels [v, rowEnd) of one row, from x0 on, added onto the running sums of N channels, which
	// are independent chains of additions. The tree is read through its row, which does what y and
	// z alone decide once per row.
	template <int N>
	void sumRow(double* sums, std::int64_t v, std::int64_t rowEnd, int x0, int y, int z) const
	{
		const auto row = rowOf(m_operand, y, z);
		double s[N];
		for (int c = 0; c < N; ++c)
			s[c] = sums[c];
		int x = x0;
		for (std::int64_t u = v; u < rowEnd; ++u, ++x)
		{
#pragma GCC unroll 4
			for (int c = 0; c < N; ++c)
				s[c] += row.template value<false>(u * N + c, x, c);
		}
		for (int c = 0; c < N; ++c)
			sums[c] = s[c];
	}

	E m_operand;
	Op m_op;
	Selection m_selectionCopy;
};

template <class Op, class E>
Eigen::VectorXd sumOnCpu(const E& operand, const Op& op)
{
	Eigen::VectorXd result;
	const PixelType type = firstLeafType(operand);
	const bool known = withElementType(type, [&](auto element) {
		using P = decltype(element);
		const auto typedTree = operand.template convertToMemImgExpr<P>();
		// Images whose values are their elements, the common case, skip the value mapping,
		// which leaves every value as it is.
		bool plain = true;
		const auto plainTree = typedTree.rebind(ToPlainValues{&plain});
		if (plain)
			result = ReductionWrapperTpl<Op, std::remove_cv_t<decltype(plainTree)>>(plainTree, Selection(), op).evalImplTypedImage(nullptr);
		else
			result = ReductionWrapperTpl<Op, std::remove_cv_t<decltype(typedTree)>>(typedTree, Selection(), op).evalImplTypedImage(nullptr);
	});
	if (!known)
		refuse("Image math: cannot sum an image of pixel type " + std::to_string(static_cast<int>(type)));
	return result;
}

}

namespace Talvenor::ImageMath {

// The sum over all voxels of tree, per channel.
template <class E>
internal::ReductionWrapperTpl<ImgOps::add, E> sum(const ExprBaseTpl<E>& tree)
{
	return internal::ReductionWrapperTpl<ImgOps::add, E>(tree.derived());
}

}
