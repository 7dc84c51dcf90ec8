// Resampling node: its value at a voxel of the result grid is the operand's value at the same
// world position. Per image it keeps the matrix from result voxel to operand voxel. Both paths
// honour the operand's filter: nearest (9728, indices rounded half away from zero) or trilinear
// (9729); every index is clamped into the operand, so no read leaves it.
#pragma once

#include "host/image/ImageDescriptorWorld.h"
#include "image_math/Array.h"

#include <cmath>
#include <memory>

namespace Talvenor {
class Deformation;
}

namespace Talvenor::ImageMath::internal {

class ResampleBase : public ExprInterface
{
public:
	virtual GlExprInterface& operand() = 0;
	virtual const GlExprInterface& operand() const = 0;
	virtual const std::vector<ImageDescriptorWorld>& operandDesc() const = 0;
	virtual const std::vector<ImageDescriptorWorld>& resultDesc() const = 0;
	virtual const std::vector<std::shared_ptr<Deformation>>& deformations() const = 0;
	virtual const std::vector<SharedImage*>& sharedImagesForDeformation() const = 0;
};

// The checks of a resampling node before a kernel: grids for every result grid, an operand
// that is not empty and matches its grid, a result grid that is the target's.
bool checkResample(const std::vector<ImageDescriptorWorld>& operandDescs, const std::vector<ImageDescriptorWorld>& resultDescs,
				   const ImageDescriptor& operand, bool operandHasElements, const CheckContext& context);

template <class E, bool B>
class ResampleTpl
	: public ExprBaseTpl<ResampleTpl<E, B>>
	, public ResampleBase
	, public ResampleGl
{
public:
	static constexpr int kLeafLevel = leafLevel<E>;
	// Nearest reads are the operand's values; trilinear values are rounded from double.
	static constexpr bool kExactInFloat = false;

	ResampleTpl(const E& operand, std::vector<ImageDescriptorWorld> operandDescs, std::vector<ImageDescriptorWorld> resultDescs,
				std::vector<std::shared_ptr<Deformation>> deformations = {}, std::vector<SharedImage*> images = {})
		: m_operand(operand)
		, m_operandDescs(std::move(operandDescs))
		, m_resultDescs(std::move(resultDescs))
		, m_deformations(std::move(deformations))
		, m_images(std::move(images))
	{
		const std::size_t n = std::min(m_resultDescs.size(), m_operandDescs.size());
		m_index.reserve(n);
		m_resultToWorld.reserve(n);
		m_operandFromWorld.reserve(n);
		for (std::size_t i = 0; i < n; ++i)
		{
			m_index.push_back(m_operandDescs[i].worldToPixelMatrix() * m_resultDescs[i].pixelToWorldMatrix());
			m_resultToWorld.push_back(m_resultDescs[i].pixelToWorldMatrix());
			m_operandFromWorld.push_back(m_operandDescs[i].worldToPixelMatrix());
			m_resultDescs[i].pixelType = m_operandDescs[i].pixelType;
			m_resultDescs[i].channels = m_operandDescs[i].channels;
		}
		if (!m_operandDescs.empty())
			m_size = m_operandDescs.front().dimensions();
		if (!m_index.empty())
			hoistIndexMatrix(m_index.front());
		init();
	}

	ImageDescriptor imgDesc() const override
	{
		return m_resultDescs.empty() ? ImageDescriptor(PixelUByte, 0, 0, 0, 0) : m_resultDescs.front().descriptor();
	}
	int numImgs() const override { return 1; }
	DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
	GlExprInterface& operand() override { return m_operand; }
	const GlExprInterface& operand() const override { return m_operand; }
	const std::vector<ImageDescriptorWorld>& operandDesc() const override { return m_operandDescs; }
	const std::vector<ImageDescriptorWorld>& resultDesc() const override { return m_resultDescs; }
	const std::vector<std::shared_ptr<Deformation>>& deformations() const override { return m_deformations; }
	const std::vector<SharedImage*>& sharedImagesForDeformation() const override { return m_images; }
	std::vector<GlExprInterface*> children() override { return {&m_operand}; }
	std::vector<const GlExprInterface*> children() const override { return {&m_operand}; }

	const Eigen::Matrix4d& glIndexMatrix() const override { return m_index.front(); }
	Eigen::Vector3i glOperandSize() const override { return m_size; }
	MagFilter glFilter() const override { return m_operand.magFilter(); }
	const std::vector<Eigen::Matrix4d>& indexMatrices() const { return m_index; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		if (m_operand.magFilter() == Linear)
			return trilinear(v);
		return m_operand.template value<true>(nearest(v));
	}
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		if (m_operand.magFilter() == Linear)
			return static_cast<float>(trilinear(v));
		return internal::singleValue<true>(m_operand, nearest(v));
	}
	bool check(const CheckContext& context) const
	{
		return checkResample(m_operandDescs, m_resultDescs, m_operand.imgDesc(), m_operand.hasElements(), context);
	}
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = f(m_operand);
		return ResampleTpl<decltype(e), B>(e, m_operandDescs, m_resultDescs, m_deformations, m_images);
	}

private:
	// The operand voxel nearest to the position of result voxel v.
	TALVENOR_IMAGEMATH_INLINE Voxel nearest(const Voxel& v) const
	{
		// The axes are written out: a loop over them would keep the indices in memory.
		int q[3];
		if (m_shiftOnly)
		{
			// x + t is exact, so clamping it gives the index the general path rounds to.
			q[0] = shiftedIndex(v.x, 0);
			q[1] = shiftedIndex(v.y, 1);
			q[2] = shiftedIndex(v.z, 2);
		}
		else
		{
			q[0] = clampIndex(roundHalfAway(position(v, 0)), 0);
			q[1] = clampIndex(roundHalfAway(position(v, 1)), 1);
			q[2] = clampIndex(roundHalfAway(position(v, 2)), 2);
		}
		return Voxel{0, q[0], q[1], q[2], v.c};
	}

	int clampIndex(int i, int axis) const { return std::clamp(i, 0, m_size[axis] - 1); }
	int shiftedIndex(int i, int axis) const
	{
		return static_cast<int>(std::clamp<std::int64_t>(std::int64_t(i) + m_shift[axis], 0, m_size[axis] - 1));
	}

	// The matrix rows as plain numbers, read per voxel without going through the vector of
	// matrices; and whether the matrix only moves by whole voxels, which needs no arithmetic.
	void hoistIndexMatrix(const Eigen::Matrix4d& m)
	{
		m_shiftOnly = true;
		for (int a = 0; a < 3; ++a)
		{
			for (int b = 0; b < 4; ++b)
				m_rows[a][b] = m(a, b);
			for (int b = 0; b < 3; ++b)
				m_shiftOnly = m_shiftOnly && m(a, b) == (a == b ? 1.0 : 0.0);
			m_shiftOnly = m_shiftOnly && std::abs(m(a, 3)) < double(1 << 30) && m(a, 3) == std::trunc(m(a, 3));
			m_shift[a] = m_shiftOnly ? static_cast<std::int64_t>(m(a, 3)) : 0;
		}
	}

	// Operand position along axis a, far positions clamped first so that the conversion to an
	// integer stays defined.
	double position(const Voxel& v, int a) const
	{
		const double* r = m_rows[a];
		return std::clamp(r[0] * v.x + r[1] * v.y + r[2] * v.z + r[3], -1.0, static_cast<double>(m_size[a]));
	}

	// std::round for the clamped positions, without the library call: f minus its truncation is
	// exact, so comparing it with a half rounds halves away from zero like std::round.
	static int roundHalfAway(double f)
	{
		const int i = static_cast<int>(f);
		const double rest = f - i;
		return i + (rest >= 0.5) - (rest <= -0.5);
	}

	// Out of line: it must not keep the nearest read above from being inlined into the kernels.
	[[gnu::noinline]] double trilinear(const Voxel& v) const
	{
		const int c = v.c;
		int lo[3], hi[3];
		double t[3];
		for (int a = 0; a < 3; ++a)
		{
			const double f = position(v, a);
			const double b = std::floor(f);
			t[a] = f - b;
			lo[a] = clampIndex(static_cast<int>(b), a);
			hi[a] = clampIndex(static_cast<int>(b) + 1, a);
		}
		auto at = [&](int x, int y, int z) { return m_operand.template value<true>(Voxel{0, x, y, z, c}); };
		auto mix = [](double a, double b, double s) { return a * (1.0 - s) + b * s; };
		const double v00 = mix(at(lo[0], lo[1], lo[2]), at(hi[0], lo[1], lo[2]), t[0]);
		const double v10 = mix(at(lo[0], hi[1], lo[2]), at(hi[0], hi[1], lo[2]), t[0]);
		const double v01 = mix(at(lo[0], lo[1], hi[2]), at(hi[0], lo[1], hi[2]), t[0]);
		const double v11 = mix(at(lo[0], hi[1], hi[2]), at(hi[0], hi[1], hi[2]), t[0]);
		return mix(mix(v00, v10, t[1]), mix(v01, v11, t[1]), t[2]);
	}

	E m_operand;
	std::vector<ImageDescriptorWorld> m_operandDescs;
	std::vector<ImageDescriptorWorld> m_resultDescs;
	std::vector<std::shared_ptr<Deformation>> m_deformations;
	std::vector<SharedImage*> m_images;
	std::vector<Eigen::Matrix4d> m_index;
	std::vector<Eigen::Matrix4d> m_resultToWorld;
	std::vector<Eigen::Matrix4d> m_operandFromWorld;
	Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
	double m_rows[3][4] = {};
	std::int64_t m_shift[3] = {};
	bool m_shiftOnly = false;
};

}

namespace Talvenor::ImageMath {

// operand read on the result grids: one operand grid per result grid.
template <class I, class T, bool B>
internal::ResampleTpl<Array<I, T, B>, false> resample(const Array<I, T, B>& operand, std::vector<ImageDescriptorWorld> operandDescs,
													  std::vector<ImageDescriptorWorld> resultDescs)
{
	return internal::ResampleTpl<Array<I, T, B>, false>(operand, std::move(operandDescs), std::move(resultDescs));
}

}
