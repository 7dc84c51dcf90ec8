// Leaf maps for ExprBaseTpl::rebind: the CPU path rebinds a tree to typed leaves over the
// images' CPU memory (ToTyped<P>), an image-set assignment binds its set leaves to one image
// of each set (BindImage). Other leaves are copied.
#pragma once

#include "image_math/Array.h"
#include "image_math/Coordinates.h"

namespace Talvenor::ImageMath::internal {

template <class P>
struct ToTyped
{
	template <class I, bool B>
	auto operator()(const Array<I, void, B>& leaf) const
	{
		return leaf.template convertToMemImgExpr<P>();
	}
	template <class I, class T, bool B>
	auto operator()(const Array<I, T, B>& leaf) const
	{
		if constexpr (Array<I, T, B>::kLeafLevel == 1)
			return leaf.template convertToMemImgExpr<P>();
		else
			return leaf;
	}
	template <class T>
	Scalar<T> operator()(const Scalar<T>& leaf) const
	{
		return leaf;
	}
	template <class I>
	auto operator()(const Coordinates<I>& leaf) const
	{
		return leaf.template convertToMemImgExpr<P>();
	}
};

// Typed leaves using their elements as stored where all of them allow it (Array's B); *plain
// tells whether they all do, and only then may the rebound tree run.
struct ToPlainValues
{
	bool* plain;

	template <class I, class T, bool B>
	auto operator()(const Array<I, T, B>& leaf) const
	{
		if constexpr (Array<I, T, B>::kLeafLevel == 2)
		{
			*plain = *plain && leaf.hasPlainValues();
			return leaf.withPlainValues();
		}
		else
			return leaf;
	}
	template <class Leaf>
	Leaf operator()(const Leaf& leaf) const
	{
		return leaf;
	}
};

// Image index of each set leaf: the set's image of that index, or its only image.
struct BindImage
{
	int index;

	template <class I, bool B>
	auto operator()(const Array<I, void, B>& leaf) const
	{
		if constexpr (Array<I, void, B>::kIsSet)
		{
			using Image = std::conditional_t<std::is_const_v<I>, const SharedImage, SharedImage>;
			Image* image = nullptr;
			if (leaf.image())
			{
				const auto& images = leaf.image()->images();
				const std::size_t i = images.size() == 1 ? 0 : static_cast<std::size_t>(index);
				if (i < images.size())
					image = images[i].get();
			}
			return Array<Image, void, B>(image, leaf.rawValues(), leaf.magFilter(), leaf.wrap(), leaf.borderColor());
		}
		else
			return leaf;
	}
	template <class Leaf>
	Leaf operator()(const Leaf& leaf) const
	{
		return leaf;
	}
};

// Finds set leaves that cannot serve a target set of targetSize images: a set leaf serves every
// target image with its only image, or image i with its image i.
struct CheckSetLength
{
	int targetSize;
	bool* fits;

	template <class I, bool B>
	auto operator()(const Array<I, void, B>& leaf) const
	{
		if constexpr (Array<I, void, B>::kIsSet)
			if (leaf.numImgs() != 1 && leaf.numImgs() < targetSize)
				*fits = false;
		return leaf;
	}
	template <class Leaf>
	Leaf operator()(const Leaf& leaf) const
	{
		return leaf;
	}
};

}

namespace Talvenor::ImageMath {

template <class E>
template <class P>
auto ExprBaseTpl<E>::convertToMemImgExpr() const
{
	return derived().rebind(internal::ToTyped<P>{});
}

}
