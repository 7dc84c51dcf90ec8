// Small generated anatomy for the deformation tests: structures holding a closed mesh, a point
// cloud, a graph, a spline and keypoints (objects placed by their own non-trivial matrices), a
// smooth displacement field, and the world points of a structure in a fixed order.
#pragma once

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"
#include "model/ScaledIso3.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace DeformationTest {

using namespace Talvenor;

using Pointwise = AnatomicalStructurePointwiseDeformation;
using Field = std::function<Eigen::Vector3d(const Eigen::Vector3d&)>;

inline Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double angle)
{
	return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

inline ScaledIso3 translation(const Eigen::Vector3d& t)
{
	return ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), t, 1.0);
}

// A pure translation: without a centre, rotation and scale do not act.
inline ScaledIso3 centreless(const Eigen::Vector3d& t)
{
	ScaledIso3 x(std::nullopt);
	x.translation = t;
	return x;
}

// Where two linear parts are compared as mappings.
inline const std::vector<Eigen::Vector3d> probes = {{0, 0, 0}, {1, 2, 3}, {-4, 0.5, 2}, {7, -7, 1}};

// The collection similarity of the accuracy scenario: 25 degrees about (1, 2, 3), scale 1.15.
inline ScaledIso3 scenarioSimilarity()
{
	return ScaledIso3(Eigen::Vector3d::Zero(), rotationAbout({1, 2, 3}, 25.0 * M_PI / 180.0), Eigen::Vector3d(12.5, -7, 3.25), 1.15);
}

inline Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotationAbout(axis, angle);
	m.topRightCorner<3, 1>() = t;
	return m;
}

// A smooth field of the given amplitude.
inline Field sineField(double amplitude, double phase = 0.0)
{
	return [amplitude, phase](const Eigen::Vector3d& p) {
		return Eigen::Vector3d(amplitude * std::sin(p.y() / 7.0 + phase), amplitude * std::sin(p.z() / 5.0 + 1.0 + phase), amplitude * std::sin(p.x() / 6.0 + 2.0 + phase));
	};
}

inline Eigen::Vector3d toWorld(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

// A closed latitude-longitude sphere of rings * segments + 2 vertices.
inline std::unique_ptr<Mesh> sphereMesh(int rings, int segments, double radius, const Eigen::Vector3d& centre)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->beginUpdate();
	mesh->addVertex(centre + Eigen::Vector3d(0, 0, radius));
	for (int r = 1; r <= rings; ++r)
	{
		const double theta = M_PI * r / (rings + 1);
		for (int s = 0; s < segments; ++s)
		{
			const double phi = 2.0 * M_PI * s / segments;
			mesh->addVertex(centre + radius * Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
		}
	}
	const int south = mesh->addVertex(centre - Eigen::Vector3d(0, 0, radius));
	const auto at = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
	for (int s = 0; s < segments; ++s)
	{
		mesh->addFace({0, at(1, s), at(1, s + 1)});
		mesh->addFace({south, at(rings, s + 1), at(rings, s)});
	}
	for (int r = 1; r < rings; ++r)
		for (int s = 0; s < segments; ++s)
		{
			mesh->addFace({at(r, s), at(r + 1, s), at(r + 1, s + 1)});
			mesh->addFace({at(r, s), at(r + 1, s + 1), at(r, s + 1)});
		}
	mesh->endUpdate();
	return mesh;
}

struct Content
{
	bool mesh = true;
	bool cloud = true;
	bool graph = true;
	bool spline = true;
	bool keypoints = true;
	int meshRings = 37;     // 37 * 54 + 2 = 2000 vertices
	int meshSegments = 54;
	int cloudPoints = 300;
};

// A structure with the chosen content around `centre`, drawn from the generator.
inline std::unique_ptr<GenericAnatomicalStructure> makeStructure(const std::string& id, const Eigen::Vector3d& centre, std::mt19937& rng, const Content& content = {})
{
	std::uniform_real_distribution<double> u(-10.0, 10.0);
	const auto random = [&] { return Eigen::Vector3d(u(rng), u(rng), u(rng)); };
	auto s = std::make_unique<GenericAnatomicalStructure>(id);
	if (content.mesh)
	{
		auto mesh = sphereMesh(content.meshRings, content.meshSegments, 15.0, Eigen::Vector3d(1, -2, 0.5));
		mesh->setMatrixToWorld(pose(0.4, {0, 1, 1}, centre));
		s->meshes().set("mesh", std::move(mesh));
	}
	if (content.cloud)
	{
		auto cloud = std::make_unique<PointCloud>();
		for (int i = 0; i < content.cloudPoints; ++i)
			cloud->addPoint(random());
		cloud->setMatrixToWorld(pose(-0.7, {1, 0, 1}, centre + Eigen::Vector3d(2, 0, 0)));
		s->pointClouds().set("cloud", std::move(cloud));
	}
	if (content.graph)
	{
		auto graph = std::make_unique<Graph>();
		for (int i = 0; i < 20; ++i)
			graph->addNode(random());
		for (int i = 1; i < 20; ++i)
			graph->addEdge(i - 1, i);
		graph->setMatrixToWorld(pose(1.1, {1, 1, 0}, centre - Eigen::Vector3d(0, 3, 0)));
		s->graphs().set("graph", std::move(graph));
	}
	if (content.spline)
	{
		Spline::Points points;
		for (int i = 0; i < 6; ++i)
			points.push_back(centre + random());
		s->splines().set("spline", std::make_unique<Spline>(points));
	}
	if (content.keypoints)
		for (int i = 0; i < 4; ++i)
			s->keypoints()["k" + std::to_string(i)] = Eigen::Vector3d(centre + random());
	return s;
}

// Moves every world point p of the structure's content to g(p + field(p)); objects keep their
// matrices, so their local coordinates change.
inline void deformStructure(AnatomicalStructure& s, const ScaledIso3& g, const Field& field)
{
	const auto move = [&](const Eigen::Vector3d& world) { return Eigen::Vector3d(g * Eigen::Vector3d(world + field(world))); };
	for (auto& [key, entry] : s.meshes())
	{
		Mesh& mesh = *entry.value();
		const Eigen::Matrix4d m = mesh.matrixToWorld();
		const Eigen::Matrix4d inverse = m.inverse();
		mesh.beginUpdate();
		for (int i = 0; i < mesh.numberOfVertices(); ++i)
			mesh.setVertex(i, toWorld(inverse, move(toWorld(m, mesh.vertex(i)))));
		mesh.endUpdate();
	}
	for (auto& [key, entry] : s.pointClouds())
	{
		PointCloud& cloud = *entry.value();
		const Eigen::Matrix4d m = cloud.matrixToWorld();
		const Eigen::Matrix4d inverse = m.inverse();
		for (int i = 0; i < cloud.size(); ++i)
			cloud.setPoint(i, toWorld(inverse, move(toWorld(m, cloud.point(i)))));
	}
	for (auto& [key, entry] : s.graphs())
	{
		Graph& graph = *entry.value();
		const Eigen::Matrix4d m = graph.matrixToWorld();
		const Eigen::Matrix4d inverse = m.inverse();
		graph.editEachNode([&](Graph::NodeInfo& node) { node.position = toWorld(inverse, move(toWorld(m, node.position))); });
	}
	for (auto& [key, entry] : s.splines())
	{
		Spline& spline = *entry.value();
		// Through modify, so that the spline's pose in the frame follows.
		entry.modify([&] {
			Spline::Points points = spline.getPoints();
			for (auto& p : points)
				p = move(p);
			spline.setPoints(points);
		}, true);
	}
	for (auto& [key, entry] : s.keypoints())
		entry = Eigen::Vector3d(move(entry.value()));
}

inline std::vector<Eigen::Vector3d> worldPoints(const PointCloud& cloud)
{
	std::vector<Eigen::Vector3d> points;
	for (const auto& p : cloud.points())
		points.push_back(toWorld(cloud.matrixToWorld(), p));
	return points;
}

// Every point of the structure in world coordinates: mesh vertices, cloud points, graph nodes,
// spline control points and keypoints, each store in key order.
inline std::vector<Eigen::Vector3d> worldPoints(const AnatomicalStructure& s)
{
	std::vector<Eigen::Vector3d> points;
	for (const auto& [key, entry] : s.meshes())
		for (const auto& v : entry.value()->vertices())
			points.push_back(toWorld(entry.value()->matrixToWorld(), v));
	for (const auto& [key, entry] : s.pointClouds())
		for (const auto& p : entry.value()->points())
			points.push_back(toWorld(entry.value()->matrixToWorld(), p));
	for (const auto& [key, entry] : s.graphs())
		entry.value()->forEachNode([&, &entry = entry](const Graph::NodeInfo& node) { points.push_back(toWorld(entry.value()->matrixToWorld(), node.position)); });
	for (const auto& [key, entry] : s.splines())
		for (const auto& p : entry.value()->points())
			points.push_back(p);
	for (const auto& [key, entry] : s.keypoints())
		points.push_back(entry.value());
	return points;
}

inline double largestDistance(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b)
{
	if (a.size() != b.size())
		return INFINITY;
	double largest = 0.0;
	for (std::size_t i = 0; i < a.size(); ++i)
		largest = std::max(largest, (a[i] - b[i]).norm());
	return largest;
}

}
