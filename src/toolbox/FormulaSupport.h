// What the toolbox's image formulas share around their engine assignments.
#pragma once

#include "host/core/Log.h"
#include "host/image/SharedImage.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>

namespace Talvenor::AnatomyPluginUtils::detail {

// Runs one formula's assignment; running out of memory fails it, named by `what`, instead of
// leaving the formula through an exception.
template <class F>
bool runFormula(const char* what, F&& assignment)
{
	try
	{
		return assignment();
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", fmt::format("{}: not enough memory", what));
		return false;
	}
}

// The engine accepts operands whose CPU memory has the target's element type; half-float and
// float images share it, but a copy between them would store values the target's type cannot hold.
inline bool samePixelType(const SharedImage& target, const SharedImage& operand, const char* what)
{
	const PixelType t = target.descriptor().pixelType, o = operand.descriptor().pixelType;
	if (t == o)
		return true;
	Log::error("", fmt::format("{}: an operand of pixel type {} does not fit a target of pixel type {}", what, static_cast<int>(o),
							   static_cast<int>(t)));
	return false;
}

// The GPU compares against a single-precision uniform. The largest float not above t counts the
// same single-precision values as t itself (nothing lies strictly between the two), so both
// paths count the same voxels; a rounded-to-nearest uniform could count values just above it
// that are not above t.
inline double floatNotAbove(double t)
{
	float f = static_cast<float>(t);
	if (static_cast<double>(f) > t)
		f = std::nextafter(f, -std::numeric_limits<float>::infinity());
	return static_cast<double>(f);
}

}
