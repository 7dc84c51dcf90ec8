// Images of the shipped sample spine for the warping tests: a label map with one label about each
// vertebra and a smooth image across them, and the checks that a warped copy shows each
// vertebra's content moved by that vertebra's own motion.
#pragma once

#include "CommandLineTestSupport.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace SpineImages {

using namespace Talvenor;

// The sample's vertebrae: each body an octahedron of semi-axes 20, 15 and 12 mm about its centre.
struct Vertebra
{
	const char* id;
	int label;
	Eigen::Vector3d centre;
};
inline const std::array<Vertebra, 3> kVertebrae = {{{"L3", 1, {0, 0, 0}}, {"L2", 2, {0, 0, 30}}, {"L1", 3, {0, 0, 60}}}};

// Motions of the vertebrae by identifier; a vertebra without one stays.
using Motions = std::map<std::string, Eigen::Matrix4d>;

inline Eigen::Matrix4d motionOf(const Motions& motions, const std::string& id)
{
	const auto found = motions.find(id);
	return found == motions.end() ? Eigen::Matrix4d::Identity() : found->second;
}

// A turn by `degrees` about `axis` through the vertebra's centre, then a shift.
inline Eigen::Matrix4d turnAbout(const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

// Motions of the named vertebrae drawn from a seeded generator: each turned by up to `degrees`
// about a random axis through its centre and shifted by up to `shift` mm on each axis.
inline Motions randomMotions(std::mt19937& rng, const std::vector<std::string>& moving, double degrees = 12.0, double shift = 3.0)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	Motions motions;
	for (const Vertebra& v : kVertebrae)
		if (std::find(moving.begin(), moving.end(), v.id) != moving.end())
		{
			// One draw after the other, so that the motions do not depend on the order in which a
			// compiler evaluates arguments.
			Eigen::Vector3d axis, offset;
			for (int a = 0; a < 3; ++a)
				axis[a] = unit(rng);
			const double turn = degrees * unit(rng);
			for (int a = 0; a < 3; ++a)
				offset[a] = shift * unit(rng);
			motions[v.id] = turnAbout(v.centre, axis, turn, offset);
		}
	return motions;
}

inline bool insideBody(const Eigen::Vector3d& local)
{
	return std::abs(local.x()) / 20.0 + std::abs(local.y()) / 15.0 + std::abs(local.z()) / 12.0 <= 1.0;
}

// The grid of both images: 2.5 mm voxels over the three vertebrae and a margin.
inline std::shared_ptr<SharedImage> spineGrid(PixelType type)
{
	ImageDescriptor d(type, 20, 18, 38);
	d.setSpacing(Eigen::Vector3d::Constant(2.5), true);
	auto image = std::make_shared<SharedImage>(d);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0, 0, 30);
	image->setMatrixToWorld(toWorld);
	return image;
}

// A label map with the label of each vertebra on its body, without the body's tips above and below
// (where the bodies come nearest), each placed by the vertebra's motion.
inline std::unique_ptr<SharedImageSet> labelMap(const Motions& placement)
{
	auto image = spineGrid(PixelUByte);
	const ImageDescriptorWorld world = image->descriptorWorld();
	const ImageDescriptor& d = image->descriptor();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				int label = 0;
				for (const Vertebra& v : kVertebrae)
				{
					const Eigen::Vector3d local = (motionOf(placement, v.id).inverse() * p.homogeneous()).head<3>() - v.centre;
					if (insideBody(local) && std::abs(local.z()) <= 8.0)
						label = v.label;
				}
				image->mem()->setElement(d.index(x, y, z), label);
			}
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName("labels");
	set->setModality(Data::LabelMap);
	return set;
}

// Intensity that varies linearly in the world, so that a voxel's expected value needs no
// interpolation.
inline double intensity(const Eigen::Vector3d& p)
{
	return 200.0 + 2.0 * p.x() - 1.5 * p.y() + 1.0 * p.z();
}

inline std::unique_ptr<SharedImageSet> smoothImage()
{
	auto image = spineGrid(PixelFloat);
	const ImageDescriptorWorld world = image->descriptorWorld();
	const ImageDescriptor& d = image->descriptor();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				image->mem()->setElement(d.index(x, y, z), intensity(world.pixelToWorld(Eigen::Vector3d(x, y, z))));
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName("smooth");
	return set;
}

// The warped label map against the source: each label's voxels lie where its vertebra's motion
// sends the source's (every written voxel of a label maps back to within half a voxel, and a
// twentieth for the field's rounding, of a source voxel of that label; every source voxel of it
// maps to within a voxel of a written one), and the labels' centroids within half a voxel.
inline void expectLabelsMoved(const SharedImageSet& written, const SharedImageSet& source, const Motions& motions)
{
	const SharedImage& out = *written.get(0);
	const SharedImage& in = *source.get(0);
	const ImageDescriptorWorld outWorld = out.descriptorWorld(), inWorld = in.descriptorWorld();
	const ImageDescriptor &od = out.descriptor(), &id = in.descriptor();
	EXPECT_EQ(od.spacing, id.spacing);
	const auto labelAt = [](const SharedImage& image, const Eigen::Vector3i& n) {
		const ImageDescriptor& d = image.descriptor();
		return d.contains(n.x(), n.y(), n.z()) ? static_cast<int>(image.mem()->element(d.index(n.x(), n.y(), n.z()))) : 0;
	};
	// Some source voxel of the label within `reach` voxels (along each axis) of the point.
	const auto near = [&](const SharedImage& image, const Eigen::Vector3d& q, int label, double reach) {
		const Eigen::Vector3i low = (q.array() - reach).ceil().cast<int>().matrix(), high = (q.array() + reach).floor().cast<int>().matrix();
		for (int z = low.z(); z <= high.z(); ++z)
			for (int y = low.y(); y <= high.y(); ++y)
				for (int x = low.x(); x <= high.x(); ++x)
					if (labelAt(image, {x, y, z}) == label)
						return true;
		return false;
	};
	for (const Vertebra& v : kVertebrae)
	{
		SCOPED_TRACE(v.id);
		const Eigen::Matrix4d motion = motionOf(motions, v.id);
		Eigen::Vector3d writtenSum = Eigen::Vector3d::Zero(), sourceSum = Eigen::Vector3d::Zero();
		int writtenCount = 0, sourceCount = 0, strays = 0, lost = 0;
		for (int z = 0; z < od.slices; ++z)
			for (int y = 0; y < od.height; ++y)
				for (int x = 0; x < od.width; ++x)
					if (labelAt(out, {x, y, z}) == v.label)
					{
						const Eigen::Vector3d p = outWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
						writtenSum += p;
						++writtenCount;
						strays += !near(in, inWorld.worldToPixel((motion.inverse() * p.homogeneous()).head<3>()), v.label, 0.5 + 0.05);
					}
		for (int z = 0; z < id.slices; ++z)
			for (int y = 0; y < id.height; ++y)
				for (int x = 0; x < id.width; ++x)
					if (labelAt(in, {x, y, z}) == v.label)
					{
						const Eigen::Vector3d p = (motion * inWorld.pixelToWorld(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>();
						sourceSum += p;
						++sourceCount;
						lost += !near(out, outWorld.worldToPixel(p), v.label, 1.0 + 1e-3);
					}
		ASSERT_GT(sourceCount, 0);
		ASSERT_GT(writtenCount, 0);
		EXPECT_EQ(strays, 0) << "of " << writtenCount << " voxels";
		EXPECT_EQ(lost, 0) << "of " << sourceCount << " voxels";
		const Eigen::Vector3d centroidError = writtenSum / writtenCount - sourceSum / sourceCount;
		EXPECT_LT(centroidError.cwiseAbs().maxCoeff(), 0.5 * id.spacing.minCoeff()) << centroidError.transpose();
	}
}

// The volume of each label in the warped image against the source's: within 3 %, so that no
// piece of a label is written twice nor lost.
inline void expectLabelVolumes(const SharedImageSet& written, const SharedImageSet& source)
{
	const auto volumes = [](const SharedImage& image) {
		std::map<int, double> volume;
		const ImageDescriptor& d = image.descriptor();
		for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
			if (const int label = static_cast<int>(image.mem()->element(i)); label > 0)
				volume[label] += d.spacing.prod();
		return volume;
	};
	const std::map<int, double> got = volumes(*written.get(0)), expected = volumes(*source.get(0));
	for (const auto& [label, volume] : expected)
	{
		const auto found = got.find(label);
		EXPECT_NEAR(found == got.end() ? 0.0 : found->second / volume, 1.0, 0.03) << "label " << label << ": " << volume << " mm3 in the source";
	}
}

// Whether two vertebrae's bodies, each placed by its motion, come within `margin` mm of each
// other: points of each body's surface tested against the other body, shrunk by the margin.
inline bool bodiesTouch(const Motions& motions, double margin)
{
	for (const Vertebra& a : kVertebrae)
		for (const Vertebra& b : kVertebrae)
		{
			if (a.label == b.label)
				continue;
			const Eigen::Matrix4d toB = motionOf(motions, b.id).inverse() * motionOf(motions, a.id);
			for (int i = 0; i < 24; ++i)
				for (int j = 0; j <= 12; ++j)
				{
					// A point of a's surface: the octahedron's face point in the direction (theta, phi).
					const double theta = M_PI * j / 12.0, phi = 2.0 * M_PI * i / 24.0;
					const Eigen::Vector3d dir(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
					const double scale = 1.0 / (std::abs(dir.x()) / 20.0 + std::abs(dir.y()) / 15.0 + std::abs(dir.z()) / 12.0);
					const Eigen::Vector3d local = (toB * (a.centre + scale * dir).homogeneous()).head<3>() - b.centre;
					// Within the margin of b: inside b grown by the margin along each axis.
					if (std::abs(local.x()) / (20.0 + margin) + std::abs(local.y()) / (15.0 + margin) + std::abs(local.z()) / (12.0 + margin) <= 1.0)
						return true;
				}
		}
	return false;
}

// The warped smooth image where the field is rigid, on each vertebra's body: the intensity that
// the source holds where the vertebra's motion comes from, within `tolerance`.
inline void expectIntensitiesMoved(const SharedImageSet& written, const Motions& motions, double tolerance)
{
	const SharedImage& out = *written.get(0);
	const ImageDescriptorWorld world = out.descriptorWorld();
	const ImageDescriptor& d = out.descriptor();
	for (const Vertebra& v : kVertebrae)
	{
		SCOPED_TRACE(v.id);
		const Eigen::Matrix4d back = motionOf(motions, v.id).inverse();
		int checked = 0;
		double worst = 0.0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d from = (back * p.homogeneous()).head<3>();
					if (!insideBody(from - v.centre))
						continue;
					++checked;
					worst = std::max(worst, std::abs(out.mem()->element(d.index(x, y, z)) - intensity(from)));
				}
		EXPECT_GT(checked, 100);
		EXPECT_LT(worst, tolerance);
	}
}

}
