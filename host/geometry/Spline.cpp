/*
 * Takes over the given control points and closed flag as they stand.
 */
#include "host/geometry/Spline.h"

namespace Talvenor {

Spline::Spline(Points points, bool closed)
	: m_points(std::move(points))
	, m_closed(closed)
{
}

}
