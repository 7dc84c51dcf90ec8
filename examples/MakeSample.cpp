// Builds the sample collection that examples/spine.zip holds, with the library itself, and
// exports it through the collection's zip writer. scripts/make-sample.sh runs it.
//
//   talvenor-make-sample OUTPUT.zip
//
// Three lumbar vertebrae, each in its own frame: L1 and L2 hold a body mesh (an octahedron),
// L3 a body mesh and a small label image of the body.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCIoAlgorithm.h"

#include "host/core/Algorithm.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cstdio>
#include <memory>
#include <string>

using namespace Talvenor;

namespace {

// An octahedron of the given half-widths around the origin, in millimetres.
std::unique_ptr<Mesh> body(const Eigen::Vector3d& halfWidths, const std::string& name)
{
	auto mesh = std::make_unique<Mesh>();
	for (int axis = 0; axis < 3; ++axis)
		for (double sign : {1.0, -1.0})
		{
			Eigen::Vector3d vertex = Eigen::Vector3d::Zero();
			vertex[axis] = sign * halfWidths[axis];
			mesh->addVertex(vertex);
		}
	// Vertices: 0 +x, 1 -x, 2 +y, 3 -y, 4 +z, 5 -z; faces wound outwards.
	for (const Eigen::Vector3i& face : {Eigen::Vector3i(0, 2, 4), Eigen::Vector3i(2, 1, 4), Eigen::Vector3i(1, 3, 4), Eigen::Vector3i(3, 0, 4),
			 Eigen::Vector3i(2, 0, 5), Eigen::Vector3i(1, 2, 5), Eigen::Vector3i(3, 1, 5), Eigen::Vector3i(0, 3, 5)})
		mesh->addFace(face);
	mesh->setName(name);
	return mesh;
}

// An 8x8x4 label image, 1 inside an ellipse around the middle and 0 outside, 5 mm voxels.
std::unique_ptr<SharedImageSet> label(const Eigen::Matrix4d& matrixToWorld)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 8, 8, 4), true);
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
			{
				const double u = (x - 3.5) / 3.5, v = (y - 3.5) / 2.5;
				image->mem()->setElement((z * 8 + y) * 8 + x, u * u + v * v <= 1.0 ? 1.0 : 0.0);
			}
	image->setSpacing({5.0, 5.0, 5.0}, true);
	image->setMatrixToWorld(matrixToWorld);
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName("L3 body label");
	return set;
}

Eigen::Matrix4d translation(double z)
{
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix(2, 3) = z;
	return matrix;
}

}

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::fprintf(stderr, "usage: talvenor-make-sample OUTPUT.zip\n");
		return 2;
	}

	GenericASC collection;
	collection.setName("Lumbar spine sample");
	collection.attributes().setParam("source", std::string("made by talvenor-make-sample"));
	const char* const bodyKey = "Talvenor.Spine.Vertebra.Body";
	const struct
	{
		const char* identifier;
		double height;  // of the vertebra's frame along z, in millimetres
	} vertebrae[] = {{"L1", 60.0}, {"L2", 30.0}, {"L3", 0.0}};
	for (const auto& vertebra : vertebrae)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(vertebra.identifier);
		structure->setMatrixToWorld(translation(vertebra.height), true);
		structure->attributes().setParam("level", std::string(vertebra.identifier));
		structure->meshes().set(bodyKey, body({20.0, 15.0, 12.0}, std::string(vertebra.identifier) + " body"));
		if (std::string(vertebra.identifier) == "L3")
		{
			Eigen::Matrix4d corner = translation(vertebra.height - 7.5);
			corner.topRightCorner<2, 1>() = Eigen::Vector2d(-17.5, -17.5);
			structure->images().set(bodyKey, label(corner));
		}
		collection.addAnatomicalStructure(std::move(structure));
	}

	ASCIoAlgorithm exporter(collection);
	exporter.setLocation(argv[1]);
	exporter.compute();
	if (exporter.status() != Algorithm::Success)
	{
		std::fprintf(stderr, "talvenor-make-sample: cannot write '%s'\n", argv[1]);
		return 1;
	}
	return 0;
}
