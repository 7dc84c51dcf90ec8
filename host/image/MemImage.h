// An image in CPU memory: its descriptor and one contiguous buffer of elements, interleaved by
// channel, then x, y, z (see ImageDescriptor::index). The concrete class is TypedImage<T>;
// reach it with typed<T>(), which is null when the element type differs.
#pragma once

#include "host/image/ImageDescriptor.h"

#include <cstdint>
#include <memory>

namespace Talvenor {

template <class T>
class TypedImage;

class MemImage
{
public:
	virtual ~MemImage() = default;
	MemImage(const MemImage&) = delete;
	MemImage& operator=(const MemImage&) = delete;

	// A zero-filled image of the descriptor's pixel type. Null (logged) when the descriptor is
	// not valid or the memory cannot be had.
	static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);

	const ImageDescriptor& descriptor() const { return m_descriptor; }
	// Only the fields that leave the memory layout alone can change.
	void setSpacing(const Eigen::Vector3d& spacing, bool isMetric) { m_descriptor.setSpacing(spacing, isMetric); }
	void setShiftAndScale(double shift, double scale);

	virtual void* data() = 0;
	virtual const void* data() const = 0;
	std::int64_t byteSize() const { return m_descriptor.byteSize(); }

	// A deep copy with the same descriptor and elements.
	virtual std::unique_ptr<MemImage> clone() const = 0;

	// Element (x, y, z, c) as a double, stored value (no shift or scale). No range check.
	virtual double element(std::int64_t index) const = 0;
	// Writes a double into element `index`: integer types round to nearest and saturate, NaN
	// becomes 0. No range check.
	virtual void setElement(std::int64_t index, double value) = 0;

	template <class T>
	TypedImage<T>* typed()
	{
		return dynamic_cast<TypedImage<T>*>(this);
	}
	template <class T>
	const TypedImage<T>* typed() const
	{
		return dynamic_cast<const TypedImage<T>*>(this);
	}

protected:
	explicit MemImage(const ImageDescriptor& descriptor)
		: m_descriptor(descriptor)
	{
	}

	ImageDescriptor m_descriptor;
};

}
