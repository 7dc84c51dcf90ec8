// Point cloud: points in the cloud's own coordinates (placed in the world by the Data matrix)
// with optional per-point normals and RGBA colours. Edits emit signalPointCloudChanged, once per
// outermost beginUpdate()/endUpdate() bracket while one is open.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Data.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <vector>

namespace Talvenor {

class PointCloud : public Data
{
public:
	PointCloud();
	// Non-finite points are dropped (logged).
	explicit PointCloud(std::vector<Eigen::Vector3d> points);
	// Deep copy (and of the Data part); signals start unconnected.
	PointCloud(const PointCloud& other);
	PointCloud& operator=(const PointCloud&) = delete;
	~PointCloud() override;

	int kind() const override { return Data::KindPointCloud; }
	// Box of the points mapped to world by matrixToWorld(); empty without points.
	Geometry::AlignedBox bounds() const override;

	int size() const { return static_cast<int>(m_points.size()); }
	bool empty() const { return m_points.empty(); }
	const std::vector<Eigen::Vector3d>& points() const { return m_points; }

	// Refusals are logged at level 4 in "Core.PointCloud" and change nothing.
	// Point i; the zero vector for an index out of range.
	Eigen::Vector3d point(int i) const;
	// Refuses an index out of range or a non-finite position.
	bool setPoint(int i, const Eigen::Vector3d& position);
	// The new point's index, or -1 for a non-finite position. Normals and colours, when the cloud
	// has them, get zero for the new point.
	int addPoint(const Eigen::Vector3d& position);
	// Moves the points out, leaving an empty cloud (normals and colours dropped too).
	std::vector<Eigen::Vector3d> takeData();

	// Optional per-point normals and colours; setting one creates zeros for the others.
	bool hasNormals() const { return !m_normals.empty(); }
	Eigen::Vector3d normal(int i) const;
	bool setNormal(int i, const Eigen::Vector3d& normal);
	bool hasColors() const { return !m_colors.empty(); }
	Eigen::Vector4f color(int i) const;
	bool setColor(int i, const Eigen::Vector4f& color);

	void beginUpdate();
	void endUpdate();

	Signal<> signalPointCloudChanged;

private:
	bool checkIndex(int i) const;
	void changed();

	std::vector<Eigen::Vector3d> m_points;
	std::vector<Eigen::Vector3d> m_normals;
	std::vector<Eigen::Vector4f> m_colors;
	int m_updateDepth = 0;
};

}
