// An ordered list of data objects that it does not own. Copyable; null pointers are never stored.
// Indexed access is bounds-checked: an index outside 0..size()-1 gives null.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace Talvenor {

class Data;

class DataList
{
public:
	using const_iterator = std::vector<Data*>::const_iterator;

	DataList() = default;
	DataList(std::initializer_list<Data*> items);
	explicit DataList(const std::vector<Data*>& items);

	// Appends; a null pointer is refused (logged, level 4, category "Core.DataList").
	bool add(Data* data);

	int size() const { return static_cast<int>(m_items.size()); }
	bool empty() const { return m_items.empty(); }

	Data* operator[](int index) const { return at(index); }
	Data* at(int index) const;
	bool contains(const Data* data) const;
	// Removes every occurrence; true when one was removed.
	bool remove(const Data* data);
	void clear() { m_items.clear(); }

	// The first item of that kind (kind 0: any item), or null.
	Data* getFirst(int kind = 0) const;

	// Image sets: items whose kind is an image kind, matching the kind (0: any image kind) and
	// the modality (0: any modality). getImage gives the first of them, or null.
	Data* getImage(int kind = 0, int modality = 0) const;
	std::vector<Data*> getImages(int kind = 0, int modality = 0) const;
	// Whether item is such an image set; false for null. The owning list selects by it too.
	static bool matchesImage(const Data* item, int kind, int modality);
	// The image sets in words, for messages: "the image set "ct" of modality CT, …"; "no image
	// set" when there is none.
	std::string describeImages() const;

	// Every item of dynamic type T (or derived from it), in list order.
	template <class T>
	std::vector<T*> getAll() const
	{
		std::vector<T*> result;
		for (Data* item : m_items)
			if (T* typed = dynamic_cast<T*>(item))
				result.push_back(typed);
		return result;
	}

	const std::vector<Data*>& items() const { return m_items; }
	const_iterator begin() const { return m_items.begin(); }
	const_iterator end() const { return m_items.end(); }

	bool operator==(const DataList& other) const = default;

private:
	std::vector<Data*> m_items;
};

}
