// An ordered list of data objects that it owns. Move-only. Taking an object out leaves its slot
// empty (null), so the positions of the others do not change. Indexed access is bounds-checked,
// negative indices included: an index outside 0..size()-1 gives null.
#pragma once

#include "host/core/Data.h"
#include "host/core/DataList.h"

#include <memory>
#include <vector>

namespace Talvenor {

class OwningDataList
{
public:
	OwningDataList() = default;
	explicit OwningDataList(std::unique_ptr<Data> data);
	OwningDataList(OwningDataList&&) noexcept = default;
	OwningDataList& operator=(OwningDataList&&) noexcept = default;
	OwningDataList(const OwningDataList&) = delete;
	OwningDataList& operator=(const OwningDataList&) = delete;
	~OwningDataList();

	// Appends; a null pointer is refused (logged, level 4, category "Core.DataList").
	bool add(std::unique_ptr<Data> data);

	// Number of slots, empty ones included.
	int size() const { return static_cast<int>(m_items.size()); }
	bool empty() const { return m_items.empty(); }
	// Number of slots that hold an object.
	int count() const;

	Data* operator[](int index) const;
	// Takes the object out of its slot, leaving the slot empty; null when out of range or empty.
	std::unique_ptr<Data> take(int index);
	void clear() { m_items.clear(); }

	// The held objects, empty slots skipped, in list order.
	DataList dataList() const;

	// Takes out the first object of dynamic type T whose kind matches (kind 0: any kind).
	template <class T>
	std::unique_ptr<T> extractFirst(int kind = 0)
	{
		for (auto& item : m_items)
			if (matches<T>(item.get(), kind))
				return std::unique_ptr<T>(dynamic_cast<T*>(item.release()));
		return {};
	}

	// Takes out, in list order, every object of dynamic type T whose kind matches (kind 0: any).
	template <class T>
	std::vector<std::unique_ptr<T>> extractAll(int kind = 0)
	{
		std::vector<std::unique_ptr<T>> result;
		for (auto& item : m_items)
			if (matches<T>(item.get(), kind))
				result.emplace_back(dynamic_cast<T*>(item.release()));
		return result;
	}

	// Takes out image-set objects (see DataList::getImage for the matching rule).
	std::unique_ptr<Data> extractFirstImage(int kind = 0, int modality = 0);
	std::vector<std::unique_ptr<Data>> extractAllImages(int kind = 0, int modality = 0);

private:
	template <class T>
	static bool matches(Data* item, int kind)
	{
		return item && (kind == 0 || item->kind() == kind) && dynamic_cast<T*>(item);
	}

	std::vector<std::unique_ptr<Data>> m_items;
};

}
