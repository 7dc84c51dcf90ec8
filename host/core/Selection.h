// A selection of indices (of structures, images, ...) with an optional focus index.
// Negative indices are never selected; a negative focus means "no focus" and is stored as -1.
#pragma once

#include <set>
#include <vector>

namespace Talvenor {

class Selection
{
public:
	// What isSelected() answers while no index is selected.
	enum NonePolicy
	{
		NoneIsNone = 0,   // nothing counts as selected
		NoneIsFocus = 1,  // the focus counts as selected
		NoneIsAll = 2     // every index counts as selected
	};

	Selection() = default;
	explicit Selection(const std::vector<int>& indices, int focus = -1);

	int focus() const { return m_focus; }
	void setFocus(int index);

	bool isSelected(int index, NonePolicy policy = NoneIsNone) const;
	// True when no index is selected, whatever the focus.
	bool isNone() const { return m_indices.empty(); }

	void setSelected(int index, bool selected = true);
	void clear();

	// Selected indices in ascending order.
	std::vector<int> indices() const { return {m_indices.begin(), m_indices.end()}; }
	int count() const { return static_cast<int>(m_indices.size()); }

	bool operator==(const Selection& other) const = default;

private:
	std::set<int> m_indices;
	int m_focus = -1;
};

}
