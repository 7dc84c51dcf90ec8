// A data object that owns other data objects, as a folder of the host's data tree. Its children
// are announced through the CompoundData signals: child-added after adding, child-removed before
// the child leaves (it is still valid then).
#pragma once

#include "host/core/CompoundData.h"
#include "host/core/Data.h"

#include <memory>
#include <vector>

namespace Talvenor {

class DataGroup : public Data, public CompoundData
{
public:
	DataGroup() = default;
	DataGroup(const DataGroup&) = delete;
	DataGroup& operator=(const DataGroup&) = delete;
	~DataGroup() override;

	int kind() const override { return KindGroup; }
	DataList children() const override;
	// The union of the children's world boxes.
	Geometry::AlignedBox bounds() const override;

	// Takes ownership and appends; null is refused (false).
	bool add(std::unique_ptr<Data> child);
	// Takes ownership and inserts before the index (clamped to 0..numChildren()); null is refused.
	bool insert(int index, std::unique_ptr<Data> child);
	// The position of a direct child, or -1.
	int indexOf(const Data* child) const;
	// Hands a direct child out; null when it is not one.
	std::unique_ptr<Data> take(const Data* child);
	bool contains(const Data* child) const;
	int numChildren() const { return static_cast<int>(m_children.size()); }

private:
	std::vector<std::unique_ptr<Data>> m_children;
};

}
