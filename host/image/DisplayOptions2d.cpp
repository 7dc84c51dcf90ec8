/*
 * Maps image values to a grey between 0 and 1 through a window and a level. The copy constructor
 * and assignment both go through takeOver, which uses the setters, so copied values meet the same
 * checks as values set directly.
 */
#include "host/image/DisplayOptions2d.h"

#include <algorithm>
#include <cmath>

namespace Talvenor {

DisplayOptions2d::DisplayOptions2d() = default;

DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other)
	: DisplayOptions2d()
{
	takeOver(other);
}

DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
{
	takeOver(other);
	return *this;
}

DisplayOptions2d::~DisplayOptions2d() = default;

bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
{
	return window() == other.window() && level() == other.level();
}

bool DisplayOptions2d::setWindow(double window)
{
	if (!std::isfinite(window) || !(window > 0.0))
		return false;
	m_window.setValue(window);
	return true;
}

bool DisplayOptions2d::setLevel(double level)
{
	if (!std::isfinite(level))
		return false;
	m_level.setValue(level);
	return true;
}

void DisplayOptions2d::takeOver(const DisplayOptions2d& other)
{
	if (&other == this)
		return;
	// A value its setter refuses is skipped, and this object keeps its own.
	setWindow(other.window());
	setLevel(other.level());
}

double DisplayOptions2d::grey(double value) const
{
	if (std::isnan(value))
		return 0.0;
	// A configuration may have brought in a window the setter refuses: a step at the level then.
	const double w = std::isfinite(window()) && window() > 0.0 ? window() : 1e-12;
	// With level 5 and window 2 the ramp starts at 4, so 4.5 gives 0.25, while 3 and 7 clamp to 0
	// and 1.
	return std::clamp((value - (level() - w * 0.5)) / w, 0.0, 1.0);
}

}
