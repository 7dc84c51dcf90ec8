/*
 * Keeps a set of non-negative indices beside a focus that is tracked independently of it.
 */
#include "host/core/Selection.h"

namespace Talvenor {

Selection::Selection(const std::vector<int>& indices, int focus)
{
	for (int index : indices)
		setSelected(index);
	setFocus(focus);
}

void Selection::setFocus(int index)
{
	m_focus = index < 0 ? -1 : index;
}

bool Selection::isSelected(int index, NonePolicy policy) const
{
	if (index < 0)
		return false;
	// The policy counts only while the set is empty: with {2} selected and focus 5, NoneIsFocus
	// still gives false for 5.
	if (!m_indices.empty())
		return m_indices.count(index) > 0;
	switch (policy)
	{
		case NoneIsFocus:
			return index == m_focus;
		case NoneIsAll:
			return true;
		case NoneIsNone:
			break;
	}
	return false;
}

void Selection::setSelected(int index, bool selected)
{
	if (index < 0)
		return;
	if (selected)
		m_indices.insert(index);
	else
		m_indices.erase(index);
}

void Selection::clear()
{
	m_indices.clear();
	m_focus = -1;
}

}
