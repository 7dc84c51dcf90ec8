/*
 * Routes assignment and focus changes through setSelection(), which stores the new selection
 * before emitting, so that listeners read the new state.
 */
#include "host/core/Selectable.h"

namespace Talvenor {

Selectable& Selectable::operator=(const Selectable& other)
{
	setSelection(other.m_selection);
	return *this;
}

void Selectable::setFocus(int index)
{
	Selection changed = m_selection;
	changed.setFocus(index);
	setSelection(changed);
}

void Selectable::setSelection(const Selection& selection)
{
	if (selection == m_selection)
		return;
	m_selection = selection;
	signalSelectionChanged.emitSignal();
}

}
