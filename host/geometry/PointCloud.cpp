/*
 * Keeps points in local coordinates beside normals and colours that are each either absent or
 * exactly as long as the point list. Indexed calls first pass checkIndex(), which logs a bad
 * index, and successful edits end in changed(), which emits the signal unless an update bracket is
 * open. A new way to add or remove points must resize all three lists together.
 */
#include "host/geometry/PointCloud.h"

#include "host/core/Log.h"

#include <fmt/format.h>

#include <algorithm>

namespace Talvenor {

namespace {

constexpr const char* kPointCloudCategory = "Core.PointCloud";

}

PointCloud::PointCloud() = default;

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points)
	: m_points(std::move(points))
{
	// remove_if moves the finite points forward in their order and returns where the leftovers
	// start. With five points of which two are bad, finiteEnd is index 3 and two are dropped.
	const auto finiteEnd = std::remove_if(m_points.begin(), m_points.end(), [](const Eigen::Vector3d& p) { return !p.allFinite(); });
	if (finiteEnd != m_points.end())
	{
		Log::error(kPointCloudCategory, fmt::format("Dropped {} points with non-finite coordinates", std::distance(finiteEnd, m_points.end())));
		m_points.erase(finiteEnd, m_points.end());
	}
}

// The update depth is not copied, so a copy taken inside an open bracket starts at depth 0 and
// signals its own edits at once.
PointCloud::PointCloud(const PointCloud& other)
	: Data(other)
	, m_points(other.m_points)
	, m_normals(other.m_normals)
	, m_colors(other.m_colors)
{
}

PointCloud::~PointCloud() = default;

Geometry::AlignedBox PointCloud::bounds() const
{
	const Eigen::Matrix4d m = matrixToWorld();
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = m.topRightCorner<3, 1>();
	Geometry::AlignedBox box;
	// Points are mapped one by one because mapping a finished local box would give a looser box
	// under rotation.
	for (const Eigen::Vector3d& p : m_points)
		box.addPoint(linear * p + translation);
	return box;
}

bool PointCloud::checkIndex(int i) const
{
	if (i >= 0 && i < size())
		return true;
	Log::error(kPointCloudCategory, fmt::format("Point index {} out of range (cloud has {} points)", i, size()));
	return false;
}

Eigen::Vector3d PointCloud::point(int i) const
{
	if (!checkIndex(i))
		return Eigen::Vector3d::Zero();
	return m_points[static_cast<std::size_t>(i)];
}

bool PointCloud::setPoint(int i, const Eigen::Vector3d& position)
{
	if (!checkIndex(i))
		return false;
	if (!position.allFinite())
	{
		Log::error(kPointCloudCategory, fmt::format("Refusing a non-finite position for point {}", i));
		return false;
	}
	m_points[static_cast<std::size_t>(i)] = position;
	changed();
	return true;
}

int PointCloud::addPoint(const Eigen::Vector3d& position)
{
	if (!position.allFinite())
	{
		Log::error(kPointCloudCategory, "Refusing a point with a non-finite position");
		return -1;
	}
	m_points.push_back(position);
	// Growing the optional lists keeps index i valid in all of them.
	if (hasNormals())
		m_normals.push_back(Eigen::Vector3d::Zero());
	if (hasColors())
		m_colors.push_back(Eigen::Vector4f::Zero());
	changed();
	return size() - 1;
}

std::vector<Eigen::Vector3d> PointCloud::takeData()
{
	std::vector<Eigen::Vector3d> points = std::move(m_points);
	// A moved-from vector has unspecified contents, so it is cleared explicitly.
	m_points.clear();
	m_normals.clear();
	m_colors.clear();
	changed();
	return points;
}

Eigen::Vector3d PointCloud::normal(int i) const
{
	if (!checkIndex(i) || !hasNormals())
		return Eigen::Vector3d::Zero();
	return m_normals[static_cast<std::size_t>(i)];
}

bool PointCloud::setNormal(int i, const Eigen::Vector3d& normal)
{
	if (!checkIndex(i))
		return false;
	// The index check has passed, so there is at least one point and the new list cannot stay
	// empty.
	if (!hasNormals())
		m_normals.assign(m_points.size(), Eigen::Vector3d::Zero());
	m_normals[static_cast<std::size_t>(i)] = normal;
	changed();
	return true;
}

Eigen::Vector4f PointCloud::color(int i) const
{
	if (!checkIndex(i) || !hasColors())
		return Eigen::Vector4f::Zero();
	return m_colors[static_cast<std::size_t>(i)];
}

bool PointCloud::setColor(int i, const Eigen::Vector4f& color)
{
	if (!checkIndex(i))
		return false;
	if (!hasColors())
		m_colors.assign(m_points.size(), Eigen::Vector4f::Zero());
	m_colors[static_cast<std::size_t>(i)] = color;
	changed();
	return true;
}

void PointCloud::beginUpdate()
{
	++m_updateDepth;
}

void PointCloud::endUpdate()
{
	// An unmatched call is refused because a negative depth would silence changed().
	if (m_updateDepth == 0)
	{
		Log::error(kPointCloudCategory, "endUpdate without beginUpdate");
		return;
	}
	// Closing depth 2 to 1 is silent; 1 to 0 emits, even if nothing was edited.
	if (--m_updateDepth == 0)
		signalPointCloudChanged.emitSignal();
}

void PointCloud::changed()
{
	if (m_updateDepth == 0)
		signalPointCloudChanged.emitSignal();
}

}
