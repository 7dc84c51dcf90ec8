// Ellipsoids, their shape modes and two orthogonal simulated X-ray views, for the tests of the
// 2-D/3-D fitting and its panel.
#pragma once

#include "ShapeModelTestSupport.h"

#include "plugin/RegistrationMethods.h"

#include "host/registration/XRayRendering.h"

#include <Eigen/Core>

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

inline void setMode(AnatomicalStructure& structure, int i, std::vector<Eigen::Vector3d> d, const std::string& meshKey = "mesh")
{
	AnatomicalStructureDeformation mode{ScaledIso3(std::nullopt)};
	mode.meshDeformations.insert_or_assign(meshKey, AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::move(d)));
	structure.deformations()["pca_" + std::to_string(i)] = mode;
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

}
