// Assignment of a tree to an image or an image set. An assignment checks the tree's leaves
// against the target, offers the tree to the GPU evaluator and, when it declines, rebinds the
// tree to the image's element type and runs one OpenMP region over the slices (one thread for
// 8 slices or fewer). What cannot run is refused with a level-4 message (empty category), the
// target untouched and not marked changed; nothing throws.
#pragma once

#include "host/image/ThreadPool.h"
#include "image_math/Array.h"
#include "image_math/Rebind.h"

#include <omp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>

namespace Talvenor::ImageMath {

namespace internal {

// Where one image of an image-set assignment runs: at once on the calling thread (GPU first)
// when the set leaf allows the GPU and the tree either asks for it (1) or may use it (2 and
// more) on an image already on the GPU; otherwise as a pool task on the CPU.
constexpr bool runsOnCallingThread(DeviceStrategy setLeaf, DeviceStrategy tree, bool imageHasGl)
{
	return setLeaf != 0 && (tree == 1 || (tree >= 2 && imageHasGl));
}

// Calls f(P{}) with the element type the CPU holds for pixel type code; false for a code without
// one.
template <class F>
bool withElementType(PixelType type, F&& f)
{
	switch (type)
	{
	case PixelByte:
		f(char{});
		return true;
	case PixelUByte:
		f(static_cast<unsigned char>(0));
		return true;
	case PixelShort:
		f(short{});
		return true;
	case PixelUShort:
		f(static_cast<unsigned short>(0));
		return true;
	case PixelInt:
		f(int{});
		return true;
	case PixelUInt:
		f(0u);
		return true;
	case PixelFloat:
	case PixelHalfFloat:
		f(float{});
		return true;
	case PixelDouble:
		f(double{});
		return true;
	}
	return false;
}

// Threads of one assignment over an image of this many slices.
inline int kernelThreads(int slices)
{
	return slices <= 8 ? 1 : omp_get_max_threads();
}

// Writes the tree's value at voxel v into the target: rounded to single precision by the tree
// itself for a single-precision target, which stores it as it is.
template <class Target, class E>
TALVENOR_IMAGEMATH_INLINE void storeValue(const Target& target, const E& tree, const Voxel& v)
{
	if constexpr (Target::kStoresSingle)
		target.storeSingle(v.k, singleValue<false>(tree, v));
	else
		target.store(v.k, tree.template value<false>(v));
}

// Writes tree into every element of target, slice by slice in parallel.
// The voxel loop asks for vectorisation; for the trees whose loop cannot be vectorised clang says
// so at every instantiation, where gcc quietly keeps the plain loop, which is what is meant.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpass-failed"
#endif
template <class Target, class E>
void runKernel(const Target& target, const E& tree, const ImageDescriptor& d)
{
	const int slices = d.slices, height = d.height, width = d.width, channels = d.channels;
	const std::int64_t stride = static_cast<std::int64_t>(width) * height * channels;
#pragma omp parallel for schedule(static) num_threads(kernelThreads(slices))
	for (int z = 0; z < slices; ++z)
	{
		std::int64_t k = z * stride;
		for (int y = 0; y < height; ++y)
		{
			if (channels == 1)
			{
				// One element per voxel: the row is one simple loop the compiler can vectorise.
#pragma omp simd
				for (int x = 0; x < width; ++x)
					storeValue(target, tree, Voxel{k + x, x, y, z, 0});
				k += width;
				continue;
			}
			for (int x = 0; x < width; ++x)
				for (int c = 0; c < channels; ++c, ++k)
					storeValue(target, tree, Voxel{k, x, y, z, c});
		}
	}
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

bool refuseMemory();
bool refusePixelType(PixelType type);

// The single-image assignment; allowGpu false for pool tasks, which never hold a GL context.
template <class E>
bool assignImage(const Array<SharedImage, void, false>& target, const E& tree, bool allowGpu)
{
	SharedImage* image = target.image();
	if (!image)
		return refuse("Image math: an image set has no image for an assignment");
	const ImageDescriptor d = image->descriptor();
	const CheckContext context{d, d.channels, false};
	if (!tree.check(context))
		return false;
	if (allowGpu && target.assignGl(tree))
		return true;
	const auto mem = image->sharedMem();
	if (!mem)
		return refuseMemory();
	bool done = false;
	const bool known = withElementType(mem->descriptor().pixelType, [&](auto element) {
		using P = decltype(element);
		const auto typedTarget = target.template convertToMemImgExpr<P>();
		const auto typedTree = tree.template convertToMemImgExpr<P>();
		if (!typedTarget.check(context) || !typedTree.check(context))
			return;
		// Images whose values are their elements, the common case, skip the value mapping.
		bool plain = typedTarget.hasPlainValues();
		const auto plainTree = typedTree.rebind(ToPlainValues{&plain});
		if (plain)
			runKernel(typedTarget.withPlainValues(), plainTree, mem->descriptor());
		else
			runKernel(typedTarget, typedTree, mem->descriptor());
		done = true;
	});
	if (!known)
		return refusePixelType(mem->descriptor().pixelType);
	if (done)
		image->setDirtyMem();
	return done;
}

template <class E>
bool assignSet(const Array<SharedImageSet, void, false>& target, const E& tree)
{
	SharedImageSet* set = target.image();
	if (!set)
		return refuse("Image math: no image set to assign to");
	const int n = set->size();
	if (n == 0)
		return true;
	bool setsFit = true;
	tree.rebind(CheckSetLength{n, &setsFit});
	if (!setsFit)
		return refuse("Image math: an operand image set has fewer images than the " + std::to_string(n) + " of the target set");
	const Selection selection = set->selection();
	// Declared before the pool: should anything below throw, the pool's destructor joins its
	// tasks while the flags they write still exist.
	std::vector<std::atomic<bool>> ok(static_cast<std::size_t>(n));
	std::unique_ptr<Threading::ThreadPool> pool;
	for (int i = 0; i < n; ++i)
	{
		ok[static_cast<std::size_t>(i)] = true;
		if (!selection.isSelected(i, Selection::NoneIsAll))
			continue;
		SharedImage* image = set->images()[static_cast<std::size_t>(n == 1 ? 0 : i)].get();
		const Array<SharedImage, void, false> leaf(image, target.rawValues(), target.magFilter(), target.wrap(), target.borderColor());
		const auto perImage = tree.rebind(BindImage{i});
		if (runsOnCallingThread(target.deviceStrategy(), perImage.deviceStrategy(), image && image->hasGl()))
		{
			ok[static_cast<std::size_t>(i)] = assignImage(leaf, perImage, true);
			continue;
		}
		// GPU copies are downloaded here, on the thread that may hold the GL context.
		for (const GlExprInterface* array : getVoidArrays(perImage))
			array->voidArrayImage()->sharedMem();
		if (image)
			image->sharedMem();
		auto* flag = &ok[static_cast<std::size_t>(i)];
		dispatchThread(
			[leaf, perImage, flag]() {
				// Nothing may leave a pool task: an allocation failure fails this image only.
				try
				{
					*flag = assignImage(leaf, perImage, false);
				}
				catch (const std::bad_alloc&)
				{
					*flag = false;
				}
			},
			pool);
	}
	if (pool)
	{
		pool->waitUntilFinished(0);
		pool.reset();
	}
	for (const auto& flag : ok)
		if (!flag)
			return false;
	return true;
}

}

// Checked assignment: true when every (selected) image was written.
template <class E>
bool assign(const Array<SharedImage, void, false>& target, const ExprBaseTpl<E>& tree)
{
	return internal::assignImage(target, tree.derived(), true);
}

template <class E>
bool assign(const Array<SharedImageSet, void, false>& target, const ExprBaseTpl<E>& tree)
{
	return internal::assignSet(target, tree.derived());
}

template <class I, bool B>
template <class E>
Array<I, void, B>& Array<I, void, B>::operator=(const ExprBaseTpl<E>& tree)
{
	assign(*this, tree);
	return *this;
}

template <class I, bool B>
Array<I, void, B>& Array<I, void, B>::operator=(const Array& other)
{
	assign(*this, static_cast<const ExprBaseTpl<Array>&>(other));
	return *this;
}

}
