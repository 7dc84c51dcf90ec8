// Small meshes that many tests build their collections from.
#pragma once

#include "host/geometry/Mesh.h"

#include <Eigen/Core>

#include <memory>

namespace TestSupport {

// An open mesh of one triangle with its right angle at `offset`, in the z = offset.z plane.
inline std::unique_ptr<Talvenor::Mesh> triangle(const Eigen::Vector3d& offset = Eigen::Vector3d::Zero())
{
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->addVertex(offset);
	mesh->addVertex(offset + Eigen::Vector3d(1, 0, 0));
	mesh->addVertex(offset + Eigen::Vector3d(0, 1, 0));
	mesh->addFace({0, 1, 2});
	return mesh;
}

}
