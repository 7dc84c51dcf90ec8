// An ordered set of owned collections, one per frame, as one host data object whose children are
// the collections. It re-announces every collection's signalChanged through its own, and its
// selection and focus are collection indices. Collections are added, never removed; they go with
// the set, without any signal.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/CompoundData.h"
#include "host/core/Data.h"
#include "host/core/DataList.h"
#include "host/core/Selectable.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructureCollection;

class ASCSet
	: public Data
	, public CompoundData
	, public Selectable
	, public Utils::NotCopyable
	, public SignalReceiver
{
public:
	explicit ASCSet(bool is2D);
	// Destroys the collections in list order.
	~ASCSet() override;

	// Appends the collection, points it back to this set, emits signalChildAdded with it and
	// forwards its signalChanged. Null, and a collection this set already holds, are refused
	// (level 4, "AnatomyPlugin.ASCSet").
	void add(std::unique_ptr<AnatomicalStructureCollection> collection);

	// The collection at the index; a negative index means the focus. Null when out of range or
	// when a negative index meets no focus.
	AnatomicalStructureCollection* get(int index);
	const AnatomicalStructureCollection* get(int index) const;

	int size() const override;
	bool is2D() const { return m_is2D; }
	// For readers, which construct the set before they read its stored flag.
	void setIs2D(bool is2D) { m_is2D = is2D; }

	int kind() const override;
	int matrixConvention() const override;
	// The host data bounds of every collection, in world coordinates.
	Geometry::AlignedBox bounds() const override;
	// "Anatomical structure collection set with <n> items".
	std::string describe() const override;
	// The collections, in order.
	DataList children() const override;

	// One of the collections announced a change.
	Signal<> signalChanged;

private:
	bool m_is2D;
	std::vector<std::unique_ptr<AnatomicalStructureCollection>> m_collections;
};

}
