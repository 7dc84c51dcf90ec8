// Small collections, data files and an injectable registration for the shape-model tests.
#pragma once

#include "tests/support/PersistenceRegistration.h"

#include "shape_model/CollectionRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/io/TalvenorFile.h"

#include "../support/TestMeshes.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ShapeModelTest {

using namespace Talvenor;

// A closed tetrahedron moved by `offset`.
inline std::unique_ptr<Mesh> tetrahedron(const Eigen::Vector3d& offset = Eigen::Vector3d::Zero())
{
	auto mesh = std::make_unique<Mesh>();
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0), Eigen::Vector3d(0, 0, 10)})
		mesh->addVertex(p + offset);
	for (const Eigen::Vector3i& f : {Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 3)})
		mesh->addFace(f);
	return mesh;
}

using TestSupport::triangle;

// Stores displacements `d` of the mesh under `meshKey` as shape mode i, "pca_<i>".
inline void setMode(AnatomicalStructure& structure, int i, std::vector<Eigen::Vector3d> d, const std::string& meshKey = "mesh")
{
	AnatomicalStructureDeformation mode{ScaledIso3(std::nullopt)};
	mode.meshDeformations.insert_or_assign(meshKey, AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::move(d)));
	structure.deformations()["pca_" + std::to_string(i)] = mode;
}

// A mesh of `count` vertices (no faces) spread over a sphere of radius 50.
inline std::unique_ptr<Mesh> pointMesh(int count)
{
	auto mesh = std::make_unique<Mesh>();
	const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
	for (int k = 0; k < count; ++k)
	{
		const double z = 1.0 - 2.0 * (k + 0.5) / count;
		const double r = std::sqrt(1.0 - z * z);
		mesh->addVertex(50.0 * Eigen::Vector3d(r * std::cos(golden * k), r * std::sin(golden * k), z));
	}
	return mesh;
}

// A collection of structures, each given as (identifier, meshes by key).
struct StructureSpec
{
	std::string identifier;
	std::vector<std::pair<std::string, std::unique_ptr<Mesh>>> meshes;
};

inline std::unique_ptr<GenericASC> makeCollection(std::vector<StructureSpec> structures, const std::string& name = "")
{
	auto collection = std::make_unique<GenericASC>();
	collection->setName(name);
	for (auto& spec : structures)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(spec.identifier);
		for (auto& [key, mesh] : spec.meshes)
			structure->meshes().set(key, std::move(mesh));
		collection->addAnatomicalStructure(std::move(structure));
	}
	return collection;
}

inline std::vector<StructureSpec> specs(std::initializer_list<std::string> identifiers, int vertices = 0)
{
	std::vector<StructureSpec> out;
	for (const auto& id : identifiers)
	{
		StructureSpec spec{id, {}};
		spec.meshes.emplace_back("mesh", vertices > 0 ? pointMesh(vertices) : tetrahedron());
		out.push_back(std::move(spec));
	}
	return out;
}

inline void save(const AnatomicalStructureCollection& collection, const std::string& path)
{
	TestSupport::registerPersistence();
	DataList list;
	list.add(const_cast<AnatomicalStructureCollection*>(&collection));
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, list)) << path;
}

// Writes input files "input_00.tvf" ... into the folder, each holding a collection named after its
// file (without extension) with tetrahedra for the given identifiers.
inline std::vector<std::string> writeInputs(const Filesystem::Path& folder, int count, std::initializer_list<std::string> identifiers = {"A"})
{
	std::vector<std::string> names;
	for (int i = 0; i < count; ++i)
	{
		char name[32];
		std::snprintf(name, sizeof name, "input_%02d", i);
		auto collection = makeCollection(specs(identifiers), name);
		save(*collection, (folder / (std::string(name) + ".tvf")).string());
		names.push_back(name);
	}
	return names;
}

// A registration that answers, for the fixed collection's name, a deformation with the given mesh
// displacements (structure identifier -> mesh key -> V vectors), and records what it was asked.
class InjectedRegistration
{
public:
	using MeshDisplacements = std::map<std::string, std::map<std::string, std::vector<Eigen::Vector3d>>>;

	void set(const std::string& name, MeshDisplacements displacements) { m_byName[name] = std::move(displacements); }

	CollectionRegistration seam()
	{
		return [this](const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection&, int type, Progress*) -> std::optional<ASCDeformation> {
			calls.push_back(fixed.name());
			types.push_back(type);
			if (onCall)
				onCall(static_cast<int>(calls.size()));
			auto it = m_byName.find(fixed.name());
			if (it == m_byName.end())
				return std::nullopt;
			ASCDeformation deformation{ScaledIso3(std::nullopt)};
			for (const auto& [identifier, meshes] : it->second)
			{
				AnatomicalStructureDeformation d{ScaledIso3(std::nullopt)};
				for (const auto& [key, vectors] : meshes)
					d.meshDeformations.insert_or_assign(key, AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), vectors));
				deformation.structureDeformations.insert_or_assign(identifier, d);
			}
			return deformation;
		};
	}

	std::vector<std::string> calls;
	std::vector<int> types;
	std::function<void(int)> onCall;

private:
	std::map<std::string, MeshDisplacements> m_byName;
};

// The mesh's vertices in world coordinates (deformations may move a mesh's frame).
inline std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	std::vector<Eigen::Vector3d> out;
	for (const Eigen::Vector3d& v : mesh.vertices())
		out.push_back(toWorld.topLeftCorner<3, 3>() * v + toWorld.topRightCorner<3, 1>());
	return out;
}

// The displacement list of one mode part, or null.
inline const std::vector<Eigen::Vector3d>* modeDisplacements(const AnatomicalStructure& structure, int mode, const std::string& meshKey)
{
	const std::string key = "pca_" + std::to_string(mode);
	if (!structure.deformations().has(key))
		return nullptr;
	const auto& parts = structure.deformations()[key].value().meshDeformations;
	auto it = parts.find(meshKey);
	return it != parts.end() && it->second.displacements ? &*it->second.displacements : nullptr;
}

}
