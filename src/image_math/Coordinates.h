// Coordinates leaf: its value at a voxel is the voxel's coordinates (world coordinates of the
// voxel centre for kind 0), one channel per axis; channels above 2 yield 1.0. The image kind I
// only selects the type: the runtime-typed leaf (SharedImage const) and its typed rebindings.
#pragma once

#include "host/image/CoordinatesImpl.h"
#include "image_math/Expr.h"

namespace Talvenor {
template <class T>
class TypedImage;
}

namespace Talvenor::ImageMath {

template <class I>
class Coordinates
	: public ExprBaseTpl<Coordinates<I>>
	, public internal::CoordinatesImpl
	, public ExprInterface
	, public internal::CoordinatesGl
{
public:
	static constexpr int kLeafLevel = std::is_same_v<std::remove_cv_t<I>, SharedImage> ? 1 : 2;

	explicit Coordinates(const internal::CoordinatesImpl& tables)
		: internal::CoordinatesImpl(tables)
	{
	}

	ImageDescriptor imgDesc() const override
	{
		return descriptors().empty() ? ImageDescriptor(PixelDouble, 0, 0, 0, 3) : descriptors().front();
	}
	int numImgs() const override { return static_cast<int>(descriptors().size()); }
	DeviceStrategy deviceStrategy() const override { return 2; }

	// A new leaf of the typed kind over the same tables, unnamed.
	template <class P>
	Coordinates<const TypedImage<P>> convertToMemImgExpr() const
	{
		return Coordinates<const TypedImage<P>>(internal::CoordinatesImpl(descriptors(), matrices(), secondMatrices(), projection(),
																		  isProjected(), coordinateType()));
	}

	// The coordinate at the voxel's channel. A leaf stands for one image: every image index
	// evaluates with the first descriptor and matrix.
	TALVENOR_IMAGEMATH_INLINE double eval(std::uint64_t /*image*/, const internal::Voxel& v) const
	{
		return internal::CoordinatesImpl::value(v.x, v.y, v.z, v.c);
	}
	// The evaluation every node of a tree offers its parent.
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const internal::Voxel& v) const
	{
		return eval(0, v);
	}
	// Along a row only x changes: the part of each channel's value that y and z give (and of the
	// projected value) is computed once per row, grouped as the value per voxel groups it.
	struct Row
	{
		bool projected;
		double slope[3];
		double base[3];
		template <bool ByPosition>
		TALVENOR_IMAGEMATH_INLINE double value(std::int64_t, int x, int c) const
		{
			if (projected)
				return (x * slope[0] + base[0]) + base[1];
			if (c > 2)
				return 1.0;
			return slope[c] * x + base[c];
		}
	};
	TALVENOR_IMAGEMATH_INLINE Row row(int y, int z) const
	{
		Row r{isProjected(), {}, {}};
		if (r.projected)
		{
			const Eigen::Vector4d& p = projectionRows().front();
			r.slope[0] = p[0];
			r.base[0] = z * p[2];
			r.base[1] = y * p[1] + p[3];
			return r;
		}
		const Eigen::Matrix4d& m = voxelToValue();
		for (int k = 0; k < 3; ++k)
		{
			r.slope[k] = m(k, 0);
			r.base[k] = m(k, 1) * y + (m(k, 2) * z + m(k, 3));
		}
		return r;
	}
	bool check(const internal::CheckContext&) const
	{
		return !descriptors().empty() || internal::refuse("Image math: coordinates without an image descriptor");
	}
	template <class F>
	auto rebind(const F& f) const
	{
		return f(*this);
	}
};

// Coordinates of the voxels of image (kind 0: world coordinates of the voxel centres).
inline Coordinates<const SharedImage> makeCoordinates(const SharedImage& image, CoordinateType kind)
{
	return Coordinates<const SharedImage>(internal::CoordinatesImpl::forImage(image, kind));
}

}
