// Small collections for the registration tests: structures by identifier with keypoints, the
// world positions of a mesh, and lookups of the attributes the steps write.
#pragma once

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "tests/support/LinearAlgebra.h"

#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace RegistrationTest {

using namespace Talvenor;

inline AnatomicalStructure& addStructure(GenericASC& collection, const std::string& identifier)
{
	auto structure = std::make_unique<GenericAnatomicalStructure>(identifier);
	AnatomicalStructure* raw = structure.get();
	collection.addAnatomicalStructure(std::move(structure));
	return *raw;
}

inline AnatomicalStructure& addKeypoints(GenericASC& collection, const std::string& identifier, const std::vector<std::pair<std::string, Eigen::Vector3d>>& points)
{
	AnatomicalStructure& structure = addStructure(collection, identifier);
	for (const auto& [key, p] : points)
		structure.keypoints()[key] = p;
	return structure;
}

// World positions of a mesh's vertices, one per column.
inline Eigen::Matrix3Xd worldVertices(const Mesh& mesh)
{
	Eigen::Matrix3Xd points(3, mesh.numberOfVertices());
	for (int v = 0; v < mesh.numberOfVertices(); ++v)
		points.col(v) = (mesh.matrixToWorld() * mesh.vertex(v).homogeneous()).head<3>();
	return points;
}

using TestSupport::randomDirection;

// The attribute's value, or -1 when it is absent.
inline int boolAttribute(const AnatomicalStructure& structure, const std::string& name)
{
	bool value = false;
	if (!structure.attributes().param<bool>(name, value))
		return -1;
	return value ? 1 : 0;
}

}
