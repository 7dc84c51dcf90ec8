// CPU image with elements of type T (see MemImage for the layout). The pixel type follows T;
// a float image may carry the half-float code 5131, whose CPU memory is float.
// Instantiated for char, signed char, unsigned char, short, unsigned short, int, unsigned int,
// float and double; MemImage::create makes TypedImage<char> for the code 5120.
#pragma once

#include "host/image/ImageMemory.h"
#include "host/image/MemImage.h"

#include <vector>

namespace Talvenor {

template <class T>
class TypedImage final : public MemImage
{
public:
	using value_type = T;

	// Zero-filled. The descriptor's pixel type is replaced by the one of T (5131 is kept for
	// float). Sizes below zero count as zero. May throw std::bad_alloc; MemImage::create does not.
	explicit TypedImage(const ImageDescriptor& descriptor);

	T* pointer() { return m_elements.data(); }
	const T* pointer() const { return m_elements.data(); }

	// Element (x, y, z, c); no range check (see ImageDescriptor::contains).
	T& at(int x, int y, int z, int c = 0) { return m_elements[static_cast<std::size_t>(m_descriptor.index(x, y, z, c))]; }
	const T& at(int x, int y, int z, int c = 0) const { return m_elements[static_cast<std::size_t>(m_descriptor.index(x, y, z, c))]; }

	std::int64_t numberOfElements() const { return static_cast<std::int64_t>(m_elements.size()); }

	void* data() override { return m_elements.data(); }
	const void* data() const override { return m_elements.data(); }
	std::unique_ptr<MemImage> clone() const override;
	double element(std::int64_t index) const override;
	void setElement(std::int64_t index, double value) override;

private:
	std::vector<T, ImageMemory::Allocator<T>> m_elements;
};

extern template class TypedImage<char>;
extern template class TypedImage<signed char>;
extern template class TypedImage<unsigned char>;
extern template class TypedImage<short>;
extern template class TypedImage<unsigned short>;
extern template class TypedImage<int>;
extern template class TypedImage<unsigned int>;
extern template class TypedImage<float>;
extern template class TypedImage<double>;

}
