// Role filter of the editor's table models: whether a value is absent from a short list.
#pragma once

#include <vector>

namespace Talvenor::internal {

template <class T>
bool isNoneOf(const T& value, const std::vector<T>& values)
{
	for (const T& candidate : values)
		if (candidate == value)
			return false;
	return true;
}

// The roles the editor's tables answer: display, tool tip and the visibility flag.
inline constexpr int VisibilityRole = 356;

inline const std::vector<int>& answeredRoles()
{
	static const std::vector<int> roles{0, 3, VisibilityRole};
	return roles;
}

}
