// Axis-aligned box in 3-D. A default box is empty (it holds no point); adding a point or a
// non-empty box grows it to cover them. A box holding a single point is not empty.
#pragma once

#include <Eigen/Core>

namespace Talvenor::Geometry {

class AlignedBox
{
public:
	AlignedBox();
	// The box spanned by two corners; empty when min exceeds max on any axis.
	AlignedBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max);

	void addPoint(const Eigen::Vector3d& point);
	// Adding an empty box changes nothing.
	void addBox(const AlignedBox& box);

	bool isEmpty() const;
	bool isValid() const { return !isEmpty(); }

	// Corners as stored; for an empty box min is +infinity and max is -infinity.
	const Eigen::Vector3d& min() const { return m_min; }
	const Eigen::Vector3d& max() const { return m_max; }

	// Midpoint and side lengths; both zero for an empty box.
	Eigen::Vector3d center() const;
	Eigen::Vector3d extent() const;

	bool contains(const Eigen::Vector3d& point) const;

	// The box around the eight corners mapped by the affine part of the matrix (no division by
	// the fourth coordinate); an empty box stays empty.
	AlignedBox transformed(const Eigen::Matrix4d& matrix) const;

	bool operator==(const AlignedBox& other) const;

private:
	Eigen::Vector3d m_min;
	Eigen::Vector3d m_max;
};

}
