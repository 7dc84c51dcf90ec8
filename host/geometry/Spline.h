// A spline as its ordered control points (3-D, in the coordinates of whoever holds it) and a
// closed flag. A plain value: copies are independent.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

class Spline
{
public:
	using Points = std::vector<Eigen::Vector3d>;

	Spline() = default;
	explicit Spline(Points points, bool closed = false);

	const Points& points() const { return m_points; }
	Points getPoints() const { return m_points; }
	void setPoints(Points points) { m_points = std::move(points); }

	int numberOfPoints() const { return static_cast<int>(m_points.size()); }
	bool empty() const { return m_points.empty(); }

	bool isClosed() const { return m_closed; }
	void setClosed(bool closed) { m_closed = closed; }

	bool operator==(const Spline& other) const = default;

private:
	Points m_points;
	bool m_closed = false;
};

}
