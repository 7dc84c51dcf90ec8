// Array leaves: an image operand or target. Over a host image or image set the element type is
// known only at run time (T = void); for the CPU kernels a tree is rebound to typed leaves over
// the image's CPU memory (T = the element type), which exist only during one evaluation.
//
// Values: with the raw-values flag false a stored element s reads as s / scale - shift and a
// value v is written as (v + shift) * scale (the image's value shift and scale); with the flag
// set elements are used as stored. Writes follow the element rule of ElementRule.h.
#pragma once

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "image_math/ElementRule.h"
#include "image_math/Expr.h"

#include <Eigen/Core>

#include <cmath>

namespace Talvenor::ImageMath {

namespace internal {

class ArrayBase : public ExprInterface
{
};

// Strategy of a leaf over an image of this descriptor: 2 with at most four channels and a pixel
// type the GPU holds (not 32-bit integers, not double), else 0.
DeviceStrategy arrayStrategy(const ImageDescriptor& descriptor);
// Element type the CPU holds for a pixel type (half float is held as float).
PixelType cpuElementType(PixelType type);

// Whether a leaf of descriptor d (with or without elements to read) fits what context asks.
bool checkLeaf(const ImageDescriptor& d, bool hasElements, const CheckContext& context);

// The sampling settings and naming of the GPU twin of leaf A.
template <class A>
class ArrayGl : public ArrayGlBase
{
public:
	std::vector<GlExprInterface*> children() override { return {}; }
	std::vector<const GlExprInterface*> children() const override { return {}; }
	bool setMagFilter(MagFilter filter) override
	{
		auto& a = static_cast<A&>(*this);
		if (a.m_filter == filter)
			return false;
		a.m_filter = filter;
		return true;
	}
	bool setWrap(Wrap wrap) override
	{
		auto& a = static_cast<A&>(*this);
		if (a.m_wrap == wrap)
			return false;
		a.m_wrap = wrap;
		return true;
	}
	bool glRawValues() const override { return static_cast<const A&>(*this).rawValues(); }
	MagFilter glMagFilter() const override { return static_cast<const A&>(*this).magFilter(); }
	DeviceStrategy glDeviceStrategy() const override { return static_cast<const A&>(*this).deviceStrategy(); }
	SharedImage* voidArrayImage() const override { return static_cast<const A&>(*this).sharedImage(); }
};

}

// Typed leaf over CPU memory: Array<TypedImage<P>, P, false> (const TypedImage<P> for operands).
// The image is null when the shared image had no CPU memory of element type P; the checks
// before a kernel refuse such a leaf. With B set the leaf reads and writes its elements as
// stored, which only a leaf whose values are its elements (shift 0 and scale 1, or raw values)
// may do: a kernel runs such leaves when its target and every leaf of its tree qualify, and so
// spares the value mapping per element; its reads then stay exact in the element type, which
// lets the nodes above compute in single precision where that gives the same result.
template <class I, class T, bool B>
class Array
	: public ExprBaseTpl<Array<I, T, B>>
	, public internal::ArrayBase
	, public internal::ArrayGl<Array<I, T, B>>
{
	friend class internal::ArrayGl<Array>;
	using Element = internal::Element<T>;
	using Pointer = std::conditional_t<std::is_const_v<I>, const T*, T*>;

public:
	static constexpr int kLeafLevel = 2;
	// Elements used as stored of a type single precision holds exactly.
	static constexpr bool kExactInFloat = B && (std::is_same_v<T, float> || (std::is_integral_v<T> && sizeof(T) <= 2));
	// A target that takes single-precision values as they are.
	static constexpr bool kStoresSingle = B && std::is_same_v<T, float>;

	Array(I* image, bool raw, MagFilter filter = Nearest, Wrap wrap = ClampToEdge,
		  const Eigen::Vector4f& border = Eigen::Vector4f::Zero())
		: m_image(image)
		, m_raw(raw)
		, m_filter(filter)
		, m_wrap(wrap)
		, m_border(border)
	{
		if (!m_image)
			return;
		const ImageDescriptor& d = m_image->descriptor();
		m_data = m_image->pointer();
		m_width = d.width;
		m_height = d.height;
		m_channels = d.channels;
		if (!raw)
		{
			m_shift = d.shift;
			m_scale = d.scale;
		}
		// The inverse of a power of two is exact, so a multiplication reads the same value as the
		// division by the scale; other scales divide.
		int exponent = 0;
		const bool exactInverse = std::frexp(m_scale, &exponent) == 0.5;
		m_readFactor = exactInverse ? 1.0 / m_scale : 1.0;
		m_readDivisor = exactInverse ? 1.0 : m_scale;
	}
	// A copy keeps the image and settings and starts unnamed, with strategy 0.
	Array(const Array& other)
		: Array(other.m_image, other.m_raw, other.m_filter, other.m_wrap, other.m_border)
	{
		m_ownElementType = other.m_ownElementType;
	}

	// The same leaf, read as its own element type whatever the target's: the typed side of a
	// leaf whose element type is fixed (a mask of unsigned 8-bit over an image of any type).
	Array withOwnElementType() const
	{
		Array leaf(*this);
		leaf.m_ownElementType = true;
		return leaf;
	}

	// The same leaf using its elements as stored (see above).
	Array<I, T, true> withPlainValues() const
	{
		const Array<I, T, true> leaf(m_image, m_raw, m_filter, m_wrap, m_border);
		return m_ownElementType ? leaf.withOwnElementType() : leaf;
	}
	// Whether the leaf's values are its elements as stored.
	bool hasPlainValues() const { return m_shift == 0.0 && m_scale == 1.0; }

	ImageDescriptor imgDesc() const override
	{
		if (m_image)
			return m_image->descriptor();
		return ImageDescriptor(Utils::pixelTypeId<T>(), 0, 0, 0, 0);
	}
	int numImgs() const override { return 1; }
	DeviceStrategy deviceStrategy() const override { return 0; }

	I* image() const { return m_image; }
	bool rawValues() const { return m_raw; }
	MagFilter magFilter() const { return m_filter; }
	Wrap wrap() const { return m_wrap; }
	const Eigen::Vector4f& borderColor() const { return m_border; }
	SharedImage* sharedImage() const { return nullptr; }

	// Both reads give stored / scale - shift exactly (the inverse of a power of two is exact,
	// and dividing by 1 changes nothing). The read at the kernel's own element has no branch, so
	// that row loops vectorise; the read by position serves scalar loops (views, sums,
	// resampling).
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const internal::Voxel& v) const
	{
		if constexpr (ByPosition)
			return read(position(v));
		else
			return read(v.k);
	}
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const internal::Voxel& v) const
	{
		const std::int64_t index = ByPosition ? position(v) : v.k;
		if constexpr (B)
			return static_cast<float>(m_data[index]);
		else
			return static_cast<float>(read(index));
	}
	// Along a row a read by position is the row's first element plus x times the channels.
	struct Row
	{
		const Array* leaf;
		std::int64_t first;
		int channels;
		template <bool ByPosition>
		TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
		{
			if constexpr (ByPosition)
				return leaf->read(first + static_cast<std::int64_t>(x) * channels + c);
			else
				return leaf->read(k);
		}
	};
	TALVENOR_IMAGEMATH_INLINE Row row(int y, int z) const
	{
		return {this, (static_cast<std::int64_t>(z) * m_height + y) * m_width * m_channels, m_channels};
	}
	TALVENOR_IMAGEMATH_INLINE double read(std::int64_t index) const
	{
		if constexpr (B)
			return Element::read(m_data[index]);
		else
			return Element::read(m_data[index]) * m_readFactor / m_readDivisor - m_shift;
	}
	TALVENOR_IMAGEMATH_INLINE void store(std::int64_t index, double value) const
	{
		if constexpr (B)
			m_data[index] = Element::store(value);
		else
			m_data[index] = Element::store((value + m_shift) * m_scale);
	}
	TALVENOR_IMAGEMATH_INLINE void storeSingle(std::int64_t index, float value) const
		requires kStoresSingle
	{
		m_data[index] = value;
	}

	bool check(const internal::CheckContext& context) const
	{
		internal::CheckContext own = context;
		own.elementType = context.elementType && !m_ownElementType;
		return internal::checkLeaf(imgDesc(), m_image != nullptr, own);
	}
	bool hasElements() const { return m_image != nullptr; }
	template <class F>
	auto rebind(const F& f) const
	{
		return f(*this);
	}

private:
	TALVENOR_IMAGEMATH_INLINE std::int64_t position(const internal::Voxel& v) const
	{
		return ((static_cast<std::int64_t>(v.z) * m_height + v.y) * m_width + v.x) * m_channels + v.c;
	}

	I* m_image;
	bool m_raw;
	MagFilter m_filter;
	Wrap m_wrap;
	Eigen::Vector4f m_border;
	Pointer m_data = nullptr;
	int m_width = 0;
	int m_height = 0;
	int m_channels = 0;
	double m_shift = 0.0;
	double m_scale = 1.0;
	double m_readFactor = 1.0;
	double m_readDivisor = 1.0;
	bool m_ownElementType = false;
};

// Runtime-typed leaf over a host image (I = SharedImage) or image set (I = SharedImageSet),
// const for read-only operands.
template <class I, bool B>
class Array<I, void, B>
	: public ExprBaseTpl<Array<I, void, B>>
	, public internal::ArrayBase
	, public internal::ArrayGl<Array<I, void, B>>
{
	friend class internal::ArrayGl<Array>;
	using Image = std::remove_const_t<I>;
	static_assert(std::is_same_v<Image, SharedImage> || std::is_same_v<Image, SharedImageSet>);

public:
	static constexpr int kLeafLevel = 1;
	static constexpr bool kIsSet = std::is_same_v<Image, SharedImageSet>;

	Array(I& image, bool raw = false, MagFilter filter = Nearest, Wrap wrap = ClampToEdge,
		  const Eigen::Vector4f& border = Eigen::Vector4f::Zero())
		: Array(&image, raw, filter, wrap, border)
	{
	}
	// A leaf over no image (an image set without the image asked for): every check refuses it.
	Array(I* image, bool raw, MagFilter filter, Wrap wrap, const Eigen::Vector4f& border)
		: m_image(image)
		, m_raw(raw)
		, m_filter(filter)
		, m_wrap(wrap)
		, m_border(border)
	{
		m_strategy = internal::arrayStrategy(imgDesc());
		if constexpr (kIsSet)
			if (!m_image || m_image->empty())
				m_strategy = 0;
	}
	// A copy is built anew from the image: unnamed, its strategy derived again.
	Array(const Array& other)
		: Array(other.m_image, other.m_raw, other.m_filter, other.m_wrap, other.m_border)
	{
	}

	// Evaluates the tree into the image (GPU first); see assign() for the checked form.
	Array& operator=(const Array& other);
	template <class E>
	Array& operator=(const ExprBaseTpl<E>& tree);

	ImageDescriptor imgDesc() const override
	{
		if constexpr (kIsSet)
		{
			if (m_image)
				if (auto current = m_image->getShared(-1))
					return current->descriptor();
			return ImageDescriptor(PixelUByte, 0, 0, 0, 0);
		}
		else
			return m_image ? m_image->descriptor() : ImageDescriptor(PixelUByte, 0, 0, 0, 0);
	}
	int numImgs() const override
	{
		if constexpr (kIsSet)
			return m_image ? m_image->size() : 0;
		else
			return 1;
	}
	DeviceStrategy deviceStrategy() const override { return m_strategy; }

	I* image() const { return m_image; }
	bool rawValues() const { return m_raw; }
	MagFilter magFilter() const { return m_filter; }
	Wrap wrap() const { return m_wrap; }
	const Eigen::Vector4f& borderColor() const { return m_border; }
	SharedImage* sharedImage() const
	{
		if constexpr (kIsSet)
			return nullptr;
		else
			return const_cast<SharedImage*>(m_image);
	}

	// The typed leaf over the image's CPU memory as TypedImage<P> (null when it holds another
	// element type or none).
	template <class P>
	auto convertToMemImgExpr() const
	{
		static_assert(!kIsSet, "bind an image of the set first");
		using Typed = std::conditional_t<std::is_const_v<I>, const TypedImage<P>, TypedImage<P>>;
		Typed* typed = nullptr;
		if (m_image)
			if (const auto mem = m_image->sharedMem())
				typed = mem->template typed<P>();
		return Array<Typed, P, false>(typed, m_raw, m_filter, m_wrap, m_border);
	}

	bool check(const internal::CheckContext& context) const
	{
		if constexpr (kIsSet)
			return true;  // checked per image, once bound
		else
			return internal::checkLeaf(imgDesc(), m_image && (m_image->hasMem() || m_image->hasGl()), context);
	}
	bool hasElements() const
	{
		if constexpr (kIsSet)
			return false;
		else
			return m_image && (m_image->hasMem() || m_image->hasGl());
	}
	template <class F>
	auto rebind(const F& f) const
	{
		return f(*this);
	}

private:
	I* m_image;
	bool m_raw;
	MagFilter m_filter;
	Wrap m_wrap;
	Eigen::Vector4f m_border;
	DeviceStrategy m_strategy = 0;
};

// Runtime leaf over a host image whose elements must be of type T, whatever the element type
// of the target and the other leaves (I = SharedImage, const for read-only operands). The GPU
// samples it like any image leaf; the CPU path reads it as TypedImage<T>. An image of another
// pixel type is refused before anything runs.
template <class I, class T, bool B>
	requires(std::is_same_v<std::remove_const_t<I>, SharedImage> && !std::is_void_v<T>)
class Array<I, T, B>
	: public ExprBaseTpl<Array<I, T, B>>
	, public internal::ArrayBase
	, public internal::ArrayGl<Array<I, T, B>>
{
	friend class internal::ArrayGl<Array>;

public:
	static constexpr int kLeafLevel = 1;
	static constexpr bool kIsSet = false;

	Array(I& image, bool raw = false, MagFilter filter = Nearest, Wrap wrap = ClampToEdge,
		  const Eigen::Vector4f& border = Eigen::Vector4f::Zero())
		: m_image(&image)
		, m_raw(raw)
		, m_filter(filter)
		, m_wrap(wrap)
		, m_border(border)
	{
		m_strategy = internal::arrayStrategy(imgDesc());
	}
	Array(const Array& other)
		: Array(*other.m_image, other.m_raw, other.m_filter, other.m_wrap, other.m_border)
	{
	}
	Array& operator=(const Array&) = delete;

	ImageDescriptor imgDesc() const override { return m_image->descriptor(); }
	int numImgs() const override { return 1; }
	DeviceStrategy deviceStrategy() const override { return m_strategy; }

	I* image() const { return m_image; }
	bool rawValues() const { return m_raw; }
	MagFilter magFilter() const { return m_filter; }
	Wrap wrap() const { return m_wrap; }
	const Eigen::Vector4f& borderColor() const { return m_border; }
	SharedImage* sharedImage() const { return const_cast<SharedImage*>(m_image); }

	// The typed leaf of element type T over the image's CPU memory; the rebinding's element type
	// does not apply to it.
	template <class P>
	auto convertToMemImgExpr() const
	{
		using Typed = std::conditional_t<std::is_const_v<I>, const TypedImage<T>, TypedImage<T>>;
		Typed* typed = nullptr;
		if (const auto mem = m_image->sharedMem())
			typed = mem->template typed<T>();
		return Array<Typed, T, false>(typed, m_raw, m_filter, m_wrap, m_border).withOwnElementType();
	}

	bool check(const internal::CheckContext& context) const
	{
		const ImageDescriptor d = imgDesc();
		if (d.pixelType != Utils::pixelTypeId<T>())
			return internal::refuse("Image math: an operand of " + internal::describe(d) + " must have pixel type " +
									std::to_string(static_cast<int>(Utils::pixelTypeId<T>())));
		internal::CheckContext own = context;
		own.elementType = false;
		return internal::checkLeaf(d, m_image->hasMem() || m_image->hasGl(), own);
	}
	bool hasElements() const { return m_image->hasMem() || m_image->hasGl(); }
	template <class F>
	auto rebind(const F& f) const
	{
		return f(*this);
	}

private:
	I* m_image;
	bool m_raw;
	MagFilter m_filter;
	Wrap m_wrap;
	Eigen::Vector4f m_border;
	DeviceStrategy m_strategy = 0;
};

// Leaf and target types of the engine's users.
using ImageArray = Array<SharedImage, void, false>;
using ConstImageArray = Array<const SharedImage, void, false>;
using ImageSetArray = Array<SharedImageSet, void, false>;
// An unsigned 8-bit mask over an image of any pixel type.
using ConstMaskArray = Array<const SharedImage, unsigned char, false>;

}
