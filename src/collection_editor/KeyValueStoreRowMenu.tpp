// What the row menu of a store table offers and does for each kind of store; included by the
// source that instantiates the table models.
#pragma once

#include "host/core/Data.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlSpline.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Talvenor::internal {

// Planes: only the row entries.
template <class T>
struct RowMenuTraits
{
	static constexpr bool transfers = false;
	static constexpr bool fromAnnotations = false;
	static constexpr bool fromData = false;
	static constexpr bool showInAnnotations = false;
};

// Stores whose values go to and come from annotations drawing a G.
template <class G>
struct AnnotationRowMenu
{
	using Gl = G;
	static constexpr bool transfers = true;
	static constexpr bool fromAnnotations = true;
	static constexpr bool fromData = false;
	static constexpr const char* cloneText = "Clone to Annotations";
	static constexpr const char* addText = "Add from Annotations";
	static constexpr const char* replaceText = "Replace Value from Annotations";
};

// Stores whose values go to and come from data items of type D.
template <class D>
struct DataRowMenu
{
	using Source = D;
	static constexpr bool transfers = true;
	static constexpr bool fromAnnotations = false;
	static constexpr bool fromData = true;
	static constexpr bool showInAnnotations = false;
	static constexpr const char* cloneText = "Clone to Data";
	static constexpr const char* addText = "Add from Data";
	static constexpr const char* replaceText = "Replace Value from Data";
};

template <>
struct RowMenuTraits<std::unique_ptr<Mesh>> : AnnotationRowMenu<GlMesh>
{
	static constexpr bool showInAnnotations = true;
	static std::unique_ptr<GlObject> goTo(Mesh& mesh) { return std::make_unique<GlMesh>(&mesh); }
	static std::unique_ptr<GlMesh> view(Mesh& mesh) { return std::make_unique<GlMesh>(&mesh); }
	static std::unique_ptr<Mesh> copy(const Mesh& mesh) { return std::make_unique<Mesh>(mesh); }
	static std::optional<std::unique_ptr<Mesh>> take(const GlMesh& gl)
	{
		if (!gl.mesh())
			return std::nullopt;
		return std::make_unique<Mesh>(*gl.mesh());
	}
};

template <>
struct RowMenuTraits<std::unique_ptr<PointCloud>> : AnnotationRowMenu<GlPointCloud>
{
	static constexpr bool showInAnnotations = true;
	static std::unique_ptr<GlObject> goTo(PointCloud& cloud) { return std::make_unique<GlPointCloud>(&cloud, false); }
	static std::unique_ptr<GlPointCloud> view(PointCloud& cloud) { return std::make_unique<GlPointCloud>(&cloud, false); }
	static std::unique_ptr<PointCloud> copy(const PointCloud& cloud) { return std::make_unique<PointCloud>(cloud); }
	static std::optional<std::unique_ptr<PointCloud>> take(const GlPointCloud& gl)
	{
		if (!gl.pointCloud())
			return std::nullopt;
		return std::make_unique<PointCloud>(*gl.pointCloud());
	}
};

template <>
struct RowMenuTraits<Eigen::Vector3d> : AnnotationRowMenu<GlPoint>
{
	static constexpr bool showInAnnotations = false;
	static std::unique_ptr<GlPoint> point(const Eigen::Vector3d& position)
	{
		auto gl = std::make_unique<GlPoint>();
		gl->setPoint(position);
		return gl;
	}
	static std::unique_ptr<GlObject> goTo(const Eigen::Vector3d& keypoint) { return point(keypoint); }
	static std::unique_ptr<GlPoint> annotation(const Eigen::Vector3d& keypoint) { return point(keypoint); }
	static std::optional<Eigen::Vector3d> take(const GlPoint& gl)
	{
		if (gl.points().empty())
			return std::nullopt;
		return gl.points().front();
	}
};

template <>
struct RowMenuTraits<std::unique_ptr<Spline>> : AnnotationRowMenu<GlSpline>
{
	static constexpr bool showInAnnotations = false;
	static std::unique_ptr<GlSpline> curve(const Spline& spline)
	{
		auto gl = std::make_unique<GlSpline>(new Spline(spline), true);
		gl->setPoints(spline.points());
		return gl;
	}
	static std::unique_ptr<GlObject> goTo(const Spline& spline) { return curve(spline); }
	static std::unique_ptr<GlSpline> annotation(const Spline& spline) { return curve(spline); }
	static std::optional<std::unique_ptr<Spline>> take(const GlSpline& gl)
	{
		if (gl.spline())
			return std::make_unique<Spline>(*gl.spline());
		return std::make_unique<Spline>(gl.points());
	}
};

template <>
struct RowMenuTraits<std::unique_ptr<SharedImageSet>> : DataRowMenu<SharedImageSet>
{
	static std::unique_ptr<GlObject> goTo(const SharedImageSet& images)
	{
		auto gl = std::make_unique<GlPoint>();
		gl->setPoint(images.bounds().center());
		return gl;
	}
	static std::unique_ptr<SharedImageSet> copy(const SharedImageSet& images) { return images.clone(); }
};

template <>
struct RowMenuTraits<std::unique_ptr<Graph>> : DataRowMenu<Graph>
{
	static std::unique_ptr<GlObject> goTo(const Graph& graph) { return std::make_unique<GlGraph>(&graph); }
	static std::unique_ptr<Graph> copy(const Graph& graph) { return std::make_unique<Graph>(graph); }
};

}
