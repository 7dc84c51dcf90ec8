// Ellipsoids, their shape modes and two orthogonal simulated X-ray views, for the tests of the
// 2-D/3-D fitting and its panel; a small spine of three structures and its views, made the way
// the shipped sample is (examples/MakeSample.cpp).
#pragma once

#include "ShapeModelTestSupport.h"

#include "plugin/RegistrationMethods.h"

#include "host/registration/XRayRendering.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace FittingTest {

using namespace Talvenor;
using namespace ShapeModelTest;

// The initial registration makes its steps from the plug-in's method factory.
inline const bool methodsRegistered = [] {
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	return true;
}();

// An ellipsoid of radii (20, 14, 10) mm about `centre`: 2 * 46 * 21 = 1932 triangles by default.
inline std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), int rings = 22, int segments = 46)
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
	std::vector<Eigen::Vector3d> v = mesh->vertices();
	for (auto& p : v)
		p = centre + Eigen::Vector3d(20 * p.x(), 14 * p.y(), 10 * p.z());
	mesh->setGeometry(v, mesh->faces());
	return mesh;
}

inline std::vector<CT::ProjectionMatrix> orthogonalViews(int size)
{
	// About 0.5 mm per pixel at the object for 128 pixels.
	const double focal = 2000.0 * size / 128.0;
	return {CT::lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, focal, size, size),
		CT::lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, focal, size, size)};
}

// The tips and centre of an ellipsoid as keypoints, so that the initial registration pairs points
// (quick) instead of deforming meshes.
inline void addTips(AnatomicalStructure& structure, const ScaledIso3& placement = ScaledIso3(Eigen::Vector3d::Zero()), const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
{
	const std::vector<std::pair<std::string, Eigen::Vector3d>> tips = {{"x", {20, 0, 0}}, {"y", {0, 14, 0}}, {"z", {0, 0, 10}}, {"o", {0, 0, 0}}};
	for (const auto& [key, p] : tips)
		structure.keypoints()[key] = placement * (centre + p);
}

inline std::unique_ptr<GenericASC> oneStructure(const std::string& id, std::unique_ptr<Mesh> mesh, const ScaledIso3& placement = ScaledIso3(Eigen::Vector3d::Zero()))
{
	std::vector<StructureSpec> spec(1);
	spec[0].identifier = id;
	if (mesh)
		spec[0].meshes.emplace_back("mesh", std::move(mesh));
	auto collection = makeCollection(std::move(spec));
	addTips(*collection->anatomicalStructure(0), placement);
	collection->setFocus(0);
	return collection;
}

// An octahedron of the given half-widths about its own origin, put into the world by
// `placement` (its own matrix), faces wound outwards.
inline std::unique_ptr<Mesh> octahedron(const Eigen::Vector3d& halfWidths, const Eigen::Matrix4d& placement)
{
	auto mesh = std::make_unique<Mesh>();
	for (int axis = 0; axis < 3; ++axis)
		for (double sign : {1.0, -1.0})
		{
			Eigen::Vector3d vertex = Eigen::Vector3d::Zero();
			vertex[axis] = sign * halfWidths[axis];
			mesh->addVertex(vertex);
		}
	for (const Eigen::Vector3i& face : {Eigen::Vector3i(0, 2, 4), Eigen::Vector3i(2, 1, 4), Eigen::Vector3i(1, 3, 4), Eigen::Vector3i(3, 0, 4),
			 Eigen::Vector3i(2, 0, 5), Eigen::Vector3i(1, 2, 5), Eigen::Vector3i(3, 1, 5), Eigen::Vector3i(0, 3, 5)})
		mesh->addFace(face);
	mesh->setMatrixToWorld(placement);
	return mesh;
}

// Three vertebral bodies as in the shipped sample: "L1", "L2" and "L3", each an octahedron of
// half-widths (20, 15, 12) mm under the key "body", centred in its structure's frame, a
// translation to the height 60, 30 and 0 mm along z, with the body's corners as keypoints (so
// that the initial registration pairs points, which is quick). No focus, as a file gives it back.
inline std::unique_ptr<GenericASC> spine()
{
	auto collection = std::make_unique<GenericASC>();
	for (const auto& [identifier, height] : std::vector<std::pair<std::string, double>>{{"L1", 60.0}, {"L2", 30.0}, {"L3", 0.0}})
	{
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame(2, 3) = height;
		auto structure = std::make_unique<GenericAnatomicalStructure>(identifier);
		structure->setMatrixToWorld(frame, true);
		auto body = octahedron({20.0, 15.0, 12.0}, frame);
		const std::vector<Eigen::Vector3d> corners = CT::worldVertices(*body);
		for (std::size_t i = 0; i < corners.size(); ++i)
			structure->keypoints()["corner" + std::to_string(i)] = corners[i];
		structure->meshes().set("body", std::move(body));
		collection->addAnatomicalStructure(std::move(structure));
	}
	return collection;
}

// The first meshes of a collection's structures as one mesh in world coordinates, a structure
// named in `moved` put where that map takes it.
inline std::unique_ptr<Mesh> seenTogether(const AnatomicalStructureCollection& collection, const std::map<std::string, Eigen::Affine3d>& moved = {})
{
	auto all = std::make_unique<Mesh>();
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
	{
		const Mesh& mesh = *structure->meshes().begin()->second.value();
		const auto found = moved.find(structure->identifier());
		const Eigen::Affine3d pose = found != moved.end() ? found->second : Eigen::Affine3d::Identity();
		const int first = all->numberOfVertices();
		for (const Eigen::Vector3d& vertex : CT::worldVertices(mesh))
			all->addVertex(pose * vertex);
		for (const Eigen::Vector3i& face : mesh.faces())
			all->addFace(face + Eigen::Vector3i::Constant(first));
	}
	return all;
}

// The sample's two views of the spine: from the front (along +y) and from the left (along +x),
// 1 m from (0, 0, 30), `size` pixels square, of 1 mm there at 96.
inline std::vector<CT::ProjectionMatrix> spineViews(int size = 96)
{
	const Eigen::Vector3d middle(0.0, 0.0, 30.0);
	const double focal = 1000.0 * size / 96.0;
	return {CT::lookAtProjection(middle - 1000.0 * Eigen::Vector3d::UnitY(), middle, Eigen::Vector3d::UnitZ(), focal, size, size),
		CT::lookAtProjection(middle - 1000.0 * Eigen::Vector3d::UnitX(), middle, Eigen::Vector3d::UnitZ(), focal, size, size)};
}

// A turn by `degrees` about `axis` through `centre`, then a shift.
inline Eigen::Affine3d turnedAndShifted(const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift)
{
	return Eigen::Translation3d(shift + centre) * Eigen::AngleAxisd(degrees * 3.14159265358979323846 / 180.0, axis.normalized()) * Eigen::Translation3d(-centre);
}

}
