// Mix-in of data objects whose elements (structures, images, ...) can be selected and focused.
// signalSelectionChanged (no arguments, locked) is emitted after every real change of the
// selection or the focus, never when a setter leaves them as they were.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Selection.h"
#include "host/core/Signal.h"

#include <string>

namespace Talvenor {

class Selectable
{
public:
	Selectable() = default;
	// Copies the selection; connections stay with the copied object.
	Selectable(const Selectable& other) : m_selection(other.m_selection) {}
	Selectable& operator=(const Selectable& other);
	virtual ~Selectable() = default;

	// Number of selectable elements.
	virtual int size() const = 0;
	// The name by which a user picks an element (a structure's identifier); empty by default and
	// for an index out of range.
	virtual std::string elementIdentifier(int /*index*/) const { return {}; }
	// The world box of an element's content, for a view that centres on it; empty by default and
	// for an index out of range.
	virtual Geometry::AlignedBox elementBounds(int /*index*/) const { return {}; }

	// Focused element index, -1 for none.
	int focus() const { return m_selection.focus(); }
	// Negative indices mean "no focus".
	void setFocus(int index);

	Selection selection() const { return m_selection; }
	void setSelection(const Selection& selection);

	SignalImpl<true> signalSelectionChanged;

private:
	Selection m_selection;
};

}
