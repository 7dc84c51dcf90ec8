// Builds the sample files of examples/ with the library itself. scripts/make-sample.sh runs it.
//
//   talvenor-make-sample SPINE.zip VIEWS.tvf
//
// SPINE.zip: three lumbar vertebrae standing along z, each in its own frame: L1 and L2 hold a
// body mesh (an octahedron), L3 a body mesh and a small label image of the body; exported
// through the collection's zip writer.
// VIEWS.tvf: two simulated X-ray views of that spine, rendered by the stand-in's path-length
// projector, in which L1 stands at a known pose off its place in SPINE.zip (kViewedL1 below);
// a host data file holding one image set of modality X-ray with its projections.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCIoAlgorithm.h"

#include "host/core/Algorithm.h"
#include "host/core/DataList.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFile.h"
#include "host/registration/XRayRendering.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

const char* const kBodyKey = "Talvenor.Spine.Vertebra.Body";

// The vertebrae, from the top: each frame stands at its height along z, in millimetres.
const struct
{
	const char* identifier;
	double height;
} kVertebrae[] = {{"L1", 60.0}, {"L2", 30.0}, {"L3", 0.0}};

const Eigen::Vector3d kBodyHalfWidths(20.0, 15.0, 12.0);

// Where the X-ray views show L1: turned by 4 degrees about the x axis through the centre of its
// body, then shifted by (2, -1.5, 1) mm. L2 and L3 stand in the views where the collection has
// them.
Eigen::Affine3d viewedL1()
{
	const Eigen::Vector3d centre(0.0, 0.0, 60.0);
	return Eigen::Translation3d(Eigen::Vector3d(2.0, -1.5, 1.0)) * Eigen::Translation3d(centre) *
		   Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * Eigen::Translation3d(-centre);
}

Eigen::Matrix4d translation(double z)
{
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix(2, 3) = z;
	return matrix;
}

// An octahedron of the given half-widths about its own origin, in millimetres; `placement` puts
// it into world coordinates (the mesh's own matrix).
std::unique_ptr<Mesh> body(const Eigen::Vector3d& halfWidths, const Eigen::Matrix4d& placement, const std::string& name)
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
	mesh->setMatrixToWorld(placement);
	mesh->setName(name);
	return mesh;
}

// An 8x8x4 label image of 5 mm voxels centred on `centre`: 1 inside an ellipse across the middle
// of each slice, 0 outside.
std::unique_ptr<SharedImageSet> label(const Eigen::Matrix4d& centre)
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
	image->setMatrixToWorld(centre);
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName("L3 body label");
	return set;
}

std::unique_ptr<GenericASC> spine()
{
	auto collection = std::make_unique<GenericASC>();
	collection->setName("Lumbar spine sample");
	collection->attributes().setParam("source", std::string("made by talvenor-make-sample"));
	for (const auto& vertebra : kVertebrae)
	{
		const Eigen::Matrix4d frame = translation(vertebra.height);
		auto structure = std::make_unique<GenericAnatomicalStructure>(vertebra.identifier);
		structure->setMatrixToWorld(frame, true);
		structure->attributes().setParam("level", std::string(vertebra.identifier));
		// A store keeps its values where they are in the world: the body is placed at the frame by
		// its own matrix.
		structure->meshes().set(kBodyKey, body(kBodyHalfWidths, frame, std::string(vertebra.identifier) + " body"));
		if (std::string(vertebra.identifier) == "L3")
			structure->images().set(kBodyKey, label(frame));
		collection->addAnatomicalStructure(std::move(structure));
	}
	return collection;
}

// The bodies of the spine as one mesh in world coordinates, L1 at its viewed pose.
Mesh viewedSpine(const GenericASC& collection)
{
	Mesh all;
	for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& structure = *collection.anatomicalStructure(i);
		const Mesh& mesh = *structure.meshes()[kBodyKey].value();
		const Eigen::Affine3d pose = structure.identifier() == "L1" ? viewedL1() : Eigen::Affine3d::Identity();
		const int first = all.numberOfVertices();
		for (const Eigen::Vector3d& vertex : CT::worldVertices(mesh))
			all.addVertex(pose * vertex);
		for (const Eigen::Vector3i& face : mesh.faces())
			all.addFace(face + Eigen::Vector3i::Constant(first));
	}
	return all;
}

// Two views across the spine, from the front (along +y) and from the left (along +x), 1 m from
// the middle of the spine, 96 x 96 pixels of 1 mm there.
std::unique_ptr<SharedImageSet> views(const GenericASC& collection)
{
	constexpr int size = 96;
	constexpr double distance = 1000.0;
	const Eigen::Vector3d middle(0.0, 0.0, 30.0);
	const std::vector<CT::ProjectionMatrix> projections = {
		CT::lookAtProjection(middle - distance * Eigen::Vector3d::UnitY(), middle, Eigen::Vector3d::UnitZ(), distance, size, size),
		CT::lookAtProjection(middle - distance * Eigen::Vector3d::UnitX(), middle, Eigen::Vector3d::UnitZ(), distance, size, size)};
	auto set = CT::makeXRayViews(viewedSpine(collection), projections, size, size);
	set->setName("X-ray views of the spine sample");
	return set;
}

}

int main(int argc, char** argv)
{
	if (argc != 3)
	{
		std::fprintf(stderr, "usage: talvenor-make-sample SPINE.zip VIEWS.tvf\n");
		return 2;
	}

	const std::unique_ptr<GenericASC> collection = spine();
	ASCIoAlgorithm exporter(*collection);
	exporter.setLocation(argv[1]);
	exporter.compute();
	if (exporter.status() != Algorithm::Success)
	{
		std::fprintf(stderr, "talvenor-make-sample: cannot write '%s'\n", argv[1]);
		return 1;
	}

	std::unique_ptr<SharedImageSet> xray = views(*collection);
	DataList list;
	list.add(xray.get());
	if (!TalvenorFile::saveToFile(argv[2], nullptr, list))
	{
		std::fprintf(stderr, "talvenor-make-sample: cannot write '%s'\n", argv[2]);
		return 1;
	}
	return 0;
}
