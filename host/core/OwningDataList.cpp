/*
 * Stores data objects in numbered slots and hands them out again, singly or by image match. Taking
 * an object moves the pointer out and keeps the slot, so indices stay valid while size() and
 * count() drift apart.
 */
#include "host/core/OwningDataList.h"

#include "host/core/Log.h"

namespace Talvenor {

// A null pointer is logged by add() and leaves the list empty.
OwningDataList::OwningDataList(std::unique_ptr<Data> data)
{
	add(std::move(data));
}

OwningDataList::~OwningDataList() = default;

bool OwningDataList::add(std::unique_ptr<Data> data)
{
	if (!data)
	{
		Log::error("Core.DataList", "Cannot add a null data object to a data list");
		return false;
	}
	m_items.push_back(std::move(data));
	return true;
}

// After three adds and one take, size() is 3 and count() is 2.
int OwningDataList::count() const
{
	int n = 0;
	for (const auto& item : m_items)
		n += item ? 1 : 0;
	return n;
}

Data* OwningDataList::operator[](int index) const
{
	if (index < 0 || index >= size())
		return nullptr;
	return m_items[static_cast<std::size_t>(index)].get();
}

std::unique_ptr<Data> OwningDataList::take(int index)
{
	if (index < 0 || index >= size())
		return {};
	return std::move(m_items[static_cast<std::size_t>(index)]);
}

// The list gets plain pointers; the objects stay owned here.
DataList OwningDataList::dataList() const
{
	DataList list;
	for (const auto& item : m_items)
		if (item)
			list.add(item.get());
	return list;
}

std::unique_ptr<Data> OwningDataList::extractFirstImage(int kind, int modality)
{
	for (auto& item : m_items)
		if (DataList::matchesImage(item.get(), kind, modality))
			return std::move(item);
	return {};
}

std::vector<std::unique_ptr<Data>> OwningDataList::extractAllImages(int kind, int modality)
{
	std::vector<std::unique_ptr<Data>> result;
	for (auto& item : m_items)
		if (DataList::matchesImage(item.get(), kind, modality))
			result.push_back(std::move(item));
	return result;
}

}
