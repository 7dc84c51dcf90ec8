/*
 * Keeps a box as two corners and encodes emptiness as an inverted pair, without a separate flag.
 * Growing takes componentwise minima and maxima, so the infinities of an empty box give way to the
 * first point added. Methods that do arithmetic on the corners ask isEmpty() first.
 */
#include "host/core/AlignedBox.h"

#include <limits>

namespace Talvenor::Geometry {

AlignedBox::AlignedBox()
	: m_min(Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()))
	, m_max(Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity()))
{
}

AlignedBox::AlignedBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max)
	: AlignedBox()
{
	// Equal corners pass and give a one-point box. A NaN corner fails the comparison, so the box
	// stays empty.
	if ((min.array() <= max.array()).all())
	{
		m_min = min;
		m_max = max;
	}
}

void AlignedBox::addPoint(const Eigen::Vector3d& point)
{
	m_min = m_min.cwiseMin(point);
	m_max = m_max.cwiseMax(point);
}

void AlignedBox::addBox(const AlignedBox& box)
{
	if (box.isEmpty())
		return;
	m_min = m_min.cwiseMin(box.m_min);
	m_max = m_max.cwiseMax(box.m_max);
}

bool AlignedBox::isEmpty() const
{
	// Written so that NaN corners also count as empty.
	return !(m_min.array() <= m_max.array()).all();
}

Eigen::Vector3d AlignedBox::center() const
{
	// The midpoint of the infinite corners would be NaN.
	if (isEmpty())
		return Eigen::Vector3d::Zero();
	return 0.5 * (m_min + m_max);
}

Eigen::Vector3d AlignedBox::extent() const
{
	if (isEmpty())
		return Eigen::Vector3d::Zero();
	return m_max - m_min;
}

bool AlignedBox::contains(const Eigen::Vector3d& point) const
{
	// Bounds are inclusive; an empty box fails for every point, as nothing is both at least
	// +infinity and at most -infinity.
	return (m_min.array() <= point.array()).all() && (point.array() <= m_max.array()).all();
}

AlignedBox AlignedBox::transformed(const Eigen::Matrix4d& matrix) const
{
	AlignedBox result;
	if (isEmpty())
		return result;
	const Eigen::Matrix3d linear = matrix.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = matrix.topRightCorner<3, 1>();
	for (int corner = 0; corner < 8; ++corner)
	{
		// Each bit of the counter picks one axis: corner 5 (binary 101) takes max x, min y, max z.
		const Eigen::Vector3d p((corner & 4) ? m_max.x() : m_min.x(), (corner & 2) ? m_max.y() : m_min.y(), (corner & 1) ? m_max.z() : m_min.z());
		result.addPoint(linear * p + translation);
	}
	return result;
}

bool AlignedBox::operator==(const AlignedBox& other) const
{
	if (isEmpty() || other.isEmpty())
		return isEmpty() == other.isEmpty();
	return m_min == other.m_min && m_max == other.m_max;
}

}
