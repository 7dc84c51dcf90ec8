/*
 * Holds data objects by bare pointer in insertion order and selects among them by kind and
 * modality. Items enter through add(), which the constructors use too, so the searches call
 * methods on them without testing for null. The same object may be listed more than once.
 */
#include "host/core/DataList.h"

#include "host/core/Data.h"
#include "host/core/Log.h"

#include <algorithm>
#include <string>

namespace Talvenor {

DataList::DataList(std::initializer_list<Data*> items)
{
	for (Data* item : items)
		add(item);
}

DataList::DataList(const std::vector<Data*>& items)
{
	for (Data* item : items)
		add(item);
}

bool DataList::add(Data* data)
{
	if (!data)
	{
		Log::error("Core.DataList", "Cannot add a null data object to a data list");
		return false;
	}
	m_items.push_back(data);
	return true;
}

Data* DataList::at(int index) const
{
	if (index < 0 || index >= size())
		return nullptr;
	return m_items[static_cast<std::size_t>(index)];
}

bool DataList::contains(const Data* data) const
{
	return data && std::find(m_items.begin(), m_items.end(), data) != m_items.end();
}

bool DataList::remove(const Data* data)
{
	// Erasing a from the list a, b, a leaves b alone.
	return std::erase(m_items, data) > 0;
}

Data* DataList::getFirst(int kind) const
{
	for (Data* item : m_items)
		if (kind == 0 || item->kind() == kind)
			return item;
	return nullptr;
}

// Null is tested first because callers may pass a pointer that comes from no list. The image-kind
// test applies even when a kind is given, so asking for a kind that is no image kind matches
// nothing.
bool DataList::matchesImage(const Data* item, int kind, int modality)
{
	return item && Data::isImageKind(item->kind()) && (kind == 0 || item->kind() == kind) &&
		   (modality == 0 || item->modality() == modality);
}

Data* DataList::getImage(int kind, int modality) const
{
	for (Data* item : m_items)
		if (matchesImage(item, kind, modality))
			return item;
	return nullptr;
}

std::vector<Data*> DataList::getImages(int kind, int modality) const
{
	std::vector<Data*> result;
	for (Data* item : m_items)
		if (matchesImage(item, kind, modality))
			result.push_back(item);
	return result;
}

std::string DataList::describeImages() const
{
	std::string text;
	for (const Data* item : getImages())
		text += std::string(text.empty() ? "" : ", ") + "the image set \"" + item->name() + "\" of modality " + Data::modalityName(item->modality());
	return text.empty() ? "no image set" : text;
}

}
