// Small collections, meshes and images for the toolbox tests.
#pragma once

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"

#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace ToolboxTestSupport {

// A closed box mesh between two corners, faces wound outwards.
inline std::unique_ptr<Talvenor::Mesh> box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
	std::vector<Eigen::Vector3d> v;
	for (int i = 0; i < 8; ++i)
		v.emplace_back(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z());
	const std::vector<Eigen::Vector3i> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
											{2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(v, f);
	return mesh;
}

inline Talvenor::AnatomicalStructure& addStructure(Talvenor::AnatomicalStructureCollection& collection, const std::string& identifier)
{
	auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>(identifier);
	auto* raw = structure.get();
	collection.addAnatomicalStructure(std::move(structure));
	return *raw;
}

// The identifiers of a collection's structures, in its order.
inline std::vector<std::string> identifiers(const Talvenor::AnatomicalStructureCollection& collection)
{
	std::vector<std::string> out;
	for (const Talvenor::AnatomicalStructure* s : collection.anatomicalStructures())
		out.push_back(s->identifier());
	return out;
}

// A float volume of n³ unit voxels centred on the origin, placed by `pose`.
inline std::unique_ptr<Talvenor::SharedImageSet> volume(int n, const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity(),
														const Eigen::Vector3d& spacing = Eigen::Vector3d::Ones())
{
	Talvenor::ImageDescriptor descriptor(Talvenor::PixelFloat, n, n, n);
	descriptor.setSpacing(spacing, true);
	auto image = std::make_shared<Talvenor::SharedImage>(descriptor);
	image->setMatrixToWorld(pose);
	return std::make_unique<Talvenor::SharedImageSet>(image);
}

// The label at a world position, nearest voxel.
inline int labelAt(const Talvenor::SharedImage& image, const Eigen::Vector3d& world)
{
	const Talvenor::ImageDescriptorWorld grid = image.descriptorWorld();
	const Eigen::Vector3i index = grid.worldToPixel(world).array().round().cast<int>();
	if (!grid.contains(index.x(), index.y(), index.z()))
		return -1;
	return static_cast<const Talvenor::TypedImage<unsigned char>*>(image.mem())->pointer()[grid.index(index.x(), index.y(), index.z())];
}

}
