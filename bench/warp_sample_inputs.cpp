// Writes the inputs of the end-to-end warp benchmark (bench/warp_sample.sh) into a folder: the
// shipped sample collection (fixed.tvf), the same with L1 turned 45 degrees about x about its
// origin and shifted by (15, 10, -5) mm (moving.tvf), and a label map of the three vertebrae, one
// label each, on a lattice of 160 voxels along the collection's longest side with 10 mm of margin
// (labels.tvf). Prints the warp's field resolution for that image (1 mm, coarser where the image
// is longer than 100 mm: a hundredth of its longest side, rounded up) and the image's size.
//
//   bench_warp_sample_inputs SOURCE_DIR OUTPUT_DIR [CASE]
//
// Other cases, to compare the written results of two builds: "L2-60z" (L2 turned 60 degrees about
// z), "each" (every vertebra moved its own way) and "L1-45-image" (the first case with an image
// that is not a label map, values 60, 120 and 180).
#include "tests/support/MeshCrossings.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "model/AnatomicalStructure.h"
#include "plugin/AnatomyPluginFactory.h"

#include "host/core/AlgorithmFactory.h"
#include "host/core/IoAlgorithm.h"
#include "host/geometry/Mesh.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFileIoAlgorithm.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

const char* const kBodyKey = "Talvenor.Spine.Vertebra.Body";

using TestSupport::Triangle;
using TestSupport::crossings;
using TestSupport::trianglesOf;

bool write(const std::string& file, Data& data)
{
	TalvenorFileIoAlgorithm writer(DataList{&data});
	writer.setLocation(file);
	writer.compute();
	if (writer.status() != Algorithm::Success)
	{
		std::fprintf(stderr, "writing %s failed\n", file.c_str());
		return false;
	}
	return true;
}

}

int main(int argc, char** argv)
{
	if (argc != 3 && argc != 4)
	{
		std::fprintf(stderr, "usage: %s SOURCE_DIR OUTPUT_DIR [L1-45|L2-60z|each|L1-45-image]\n", argv[0]);
		return 2;
	}
	const std::string source = argv[1], out = argv[2], name = argc == 4 ? argv[3] : "L1-45";
	// Per vertebra: degrees, axis and shift of its motion about its origin.
	struct Motion
	{
		double degrees = 0.0;
		Eigen::Vector3d axis = Eigen::Vector3d::UnitX(), shift = Eigen::Vector3d::Zero();
	};
	std::map<std::string, Motion> motions;
	if (name == "L1-45" || name == "L1-45-image")
		motions["L1"] = {45.0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(15, 10, -5)};
	else if (name == "L2-60z")
		motions["L2"] = {60.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero()};
	else if (name == "each")
	{
		motions["L1"] = {20.0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(0, 3, 0)};
		motions["L2"] = {-15.0, Eigen::Vector3d::UnitY(), Eigen::Vector3d(5, 0, 0)};
		motions["L3"] = {30.0, Eigen::Vector3d(1, 1, 1).normalized(), Eigen::Vector3d(0, 0, -4)};
	}
	else
	{
		std::fprintf(stderr, "unknown case %s\n", name.c_str());
		return 2;
	}
	const bool labelMap = name != "L1-45-image";
	TestSupport::registerPersistence();
	AnatomyPlugin::AnatomyPluginFactory factory;
	const AlgorithmFactory::Descriptor* d = factory.algorithmDescriptor("IO;Anatomy;ASC File");
	auto reader = d ? factory.instantiateIoAlgorithm(d->id, DataList()) : nullptr;
	if (!reader)
		return 1;
	reader->setLocation(source + "/examples/spine.zip");
	reader->compute();
	std::unique_ptr<GenericASC> sample = reader->takeOutput().extractFirst<GenericASC>();
	if (!sample)
	{
		std::fprintf(stderr, "the sample could not be read\n");
		return 1;
	}

	GenericASC fixed, moving;
	std::vector<const Mesh*> surfaces;
	for (const AnatomicalStructure* s : sample->anatomicalStructures())
	{
		auto copy = s->cloneImpl();
		copy->images().clear();
		if (!copy->meshes().has(kBodyKey))
			return 1;
		auto moved = copy->cloneImpl();
		if (const auto found = motions.find(s->identifier()); found != motions.end())
		{
			const Motion& motion = found->second;
			const Eigen::Vector3d centre = copy->matrixToWorld().topRightCorner<3, 1>();
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(motion.degrees * M_PI / 180.0, motion.axis).toRotationMatrix();
			m.topRightCorner<3, 1>() = centre + motion.shift - m.topLeftCorner<3, 3>() * centre;
			moved->setMatrixToWorld(m * moved->matrixToWorld(), true);
		}
		fixed.addAnatomicalStructure(std::move(copy));
		moving.addAnatomicalStructure(std::move(moved));
	}
	for (const AnatomicalStructure* s : fixed.anatomicalStructures())
		surfaces.push_back(s->meshes()[kBodyKey].value().get());

	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
	for (const Mesh* surface : surfaces)
		for (int v = 0; v < surface->numberOfVertices(); ++v)
		{
			const Eigen::Vector3d p = (surface->matrixToWorld() * surface->vertex(v).homogeneous()).head<3>();
			lo = lo.cwiseMin(p);
			hi = hi.cwiseMax(p);
		}
	lo -= Eigen::Vector3d::Constant(10);
	hi += Eigen::Vector3d::Constant(10);
	const double spacing = std::max(1.0, (hi - lo).maxCoeff() / 160.0);
	const Eigen::Vector3d extent = hi - lo;
	ImageDescriptor desc(PixelUByte, std::max(2, static_cast<int>(std::ceil(extent.x() / spacing))), std::max(2, static_cast<int>(std::ceil(extent.y() / spacing))),
		std::max(2, static_cast<int>(std::ceil(extent.z() / spacing))));
	desc.spacing = Eigen::Vector3d::Constant(spacing);
	desc.isMetric = true;
	Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
	placement.topRightCorner<3, 1>() = 0.5 * (lo + hi);
	const ImageDescriptorWorld world(desc, placement);
	auto image = std::make_shared<SharedImage>(desc, true);
	image->setSpacing(desc.spacing, true);
	image->setMatrixToWorld(world.matrixToWorld());
	for (std::size_t i = 0; i < surfaces.size(); ++i)
	{
		const std::vector<Triangle> triangles = trianglesOf(*surfaces[i]);
		for (int z = 0; z < desc.slices; ++z)
			for (int y = 0; y < desc.height; ++y)
			{
				const Eigen::Vector3d start = world.pixelToWorld(Eigen::Vector3d(0, y, z));
				const std::vector<double> xs = crossings(triangles, start.y() + 1.234567e-6, start.z() + 2.345678e-6);
				for (int x = 0; x < desc.width && !xs.empty(); ++x)
				{
					const double px = world.pixelToWorld(Eigen::Vector3d(x, y, z)).x();
					if ((std::lower_bound(xs.begin(), xs.end(), px) - xs.begin()) % 2 == 1)
						image->mem()->setElement(desc.index(x, y, z), static_cast<double>(labelMap ? i + 1 : 60 * (i + 1)));
				}
			}
	}
	SharedImageSet labels(image);
	labels.setModality(labelMap ? Data::LabelMap : 0);

	if (!write(out + "/fixed.tvf", fixed) || !write(out + "/moving.tvf", moving) || !write(out + "/labels.tvf", labels))
		return 1;
	const double longest = (Eigen::Vector3d(desc.width, desc.height, desc.slices) * spacing).maxCoeff();
	std::printf("%.1f %dx%dx%d\n", longest > 100.0 ? std::ceil(longest) / 100.0 : 1.0, desc.width, desc.height, desc.slices);
	return 0;
}
