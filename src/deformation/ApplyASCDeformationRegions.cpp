// The regions that the warp's structures hold (see ApplyASCDeformation::StructureRegion): a
// signed distance on a grid about each structure, from its closed meshes, else its images, else
// the planes that bound its points.
#include "deformation/ApplyASCDeformation.h"

#include "model/AnatomicalStructure.h"

#include "host/core/Data.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/DistanceTransform.h"
#include "host/processing/DistanceVolumeAlgorithm.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Talvenor::WarpRegions {

namespace {

using Region = ApplyASCDeformation::StructureRegion;

// Nodes along the longest side of a region's content: at least kNodesAlongLongestSide, and more,
// up to kMostNodesAlongLongestSide, where that leaves nodes farther apart than the spacing asked
// for (a part of the field's resolution, so that the region's edge, which the content at it moves
// with, stands within a small part of a voxel of the field). The distances are exact near a
// mesh's surface and trilinear between nodes, so that the inside is found to a small part of a
// node.
constexpr double kNodesAlongLongestSide = 40.0;
constexpr double kMostNodesAlongLongestSide = 160.0;
// Nodes beyond the content on every side, so that the zero level closes within the grid.
constexpr int kMarginNodes = 3;
// How far, in nodes, the zero level is moved out beyond the content. Between nodes the distance is
// read trilinearly, which reads more than the true distance wherever the surface bends between
// them (along edges and corners, across a part thinner than a node): read as it is, the region
// would leave the content there outside, and a warp would leave it behind where its structure
// moves away. Moved out by this much the region holds all its content; what it holds beyond is a
// shell thinner than a node, which moves with the structure.
constexpr double kOutwardNodes = ApplyASCDeformation::kRegionOutwardNodes;

struct Box
{
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector3d hi = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());

	void add(const Eigen::Vector3d& p)
	{
		lo = lo.cwiseMin(p);
		hi = hi.cwiseMax(p);
	}
	bool valid() const { return lo.allFinite() && hi.allFinite() && (hi - lo).minCoeff() >= 0.0; }
};

// An axis-aligned grid about the box: node i at origin + i * spacing.
struct Grid
{
	Eigen::Vector3d origin;
	double spacing = 1.0;
	Eigen::Vector3i size;

	Grid(const Box& box, double finestSpacing)
	{
		const double longest = (box.hi - box.lo).maxCoeff();
		const double nodes = finestSpacing > 0.0 ? std::clamp(std::ceil(longest / finestSpacing), kNodesAlongLongestSide, kMostNodesAlongLongestSide) : kNodesAlongLongestSide;
		spacing = longest > 0.0 ? longest / nodes : 1.0;
		origin = box.lo - Eigen::Vector3d::Constant(kMarginNodes * spacing);
		for (int a = 0; a < 3; ++a)
			size[a] = static_cast<int>(std::ceil((box.hi[a] - box.lo[a]) / spacing)) + 1 + 2 * kMarginNodes;
	}

	std::size_t count() const { return static_cast<std::size_t>(size.prod()); }
	Eigen::Vector3d node(int x, int y, int z) const { return origin + spacing * Eigen::Vector3d(x, y, z); }

	template <class F>
	void forEachNode(F f) const
	{
		std::size_t i = 0;
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
					f(i++, node(x, y, z));
	}

	Region region(std::vector<float> distances) const
	{
		Region r;
		r.size = size;
		r.spacing = static_cast<float>(spacing);
		Eigen::Matrix4d toRegion = Eigen::Matrix4d::Identity() / spacing;
		toRegion(3, 3) = 1.0;
		toRegion.topRightCorner<3, 1>() = -origin / spacing;
		r.worldToRegion = toRegion.cast<float>();
		const float outward = static_cast<float>(kOutwardNodes * spacing);
		for (float& d : distances)
			d -= outward;
		const std::size_t inside = static_cast<std::size_t>(std::count_if(distances.begin(), distances.end(), [](float d) { return d <= 0.0f; }));
		r.volume = static_cast<float>(static_cast<double>(inside) * spacing * spacing * spacing);
		r.distances = std::move(distances);
		return r;
	}
};

std::vector<const Mesh*> closedMeshes(const AnatomicalStructure& structure)
{
	std::vector<const Mesh*> meshes;
	for (const auto& [key, entry] : structure.meshes())
		if (const Mesh* mesh = entry.value().get(); mesh && mesh->numberOfVertices() > 0 && mesh->isClosed())
			meshes.push_back(mesh);
	return meshes;
}

// The inside of closed meshes that lie where `toMeshes` sends the structure's space.
std::optional<Region> meshRegion(const std::vector<const Mesh*>& meshes, const Eigen::Matrix4d& toMeshes, double finestSpacing)
{
	const Eigen::Matrix4d fromMeshes = toMeshes.inverse();
	Box box;
	for (const Mesh* mesh : meshes)
	{
		const Eigen::Matrix4d m = fromMeshes * mesh->matrixToWorld();
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			box.add((m * mesh->vertex(i).homogeneous()).head<3>());
	}
	if (!box.valid())
		return std::nullopt;
	const Grid grid(box, finestSpacing);
	ImageDescriptor d(PixelFloat, grid.size);
	d.setSpacing(Eigen::Vector3d::Constant(grid.spacing), true);
	SharedImage image(d);
	if (!image.sharedMem())
		return std::nullopt;
	Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
	centre.topRightCorner<3, 1>() = grid.origin + 0.5 * grid.spacing * (grid.size - Eigen::Vector3i::Ones()).cast<double>();
	image.setMatrixToWorld(toMeshes * centre);
	// Millimetres where the meshes lie, per millimetre of the structure's space.
	const double scale = std::cbrt(std::abs(toMeshes.topLeftCorner<3, 3>().determinant()));
	std::vector<float> distances(grid.count(), std::numeric_limits<float>::infinity());
	const DistanceVolumeAlgorithm distance(nullptr);
	for (const Mesh* mesh : meshes)
	{
		if (!distance.computeDistance(*mesh, image))
			return std::nullopt;
		const float* values = static_cast<const TypedImage<float>*>(image.sharedMem().get())->pointer();
		for (std::size_t i = 0; i < distances.size(); ++i)
			distances[i] = std::min(distances[i], static_cast<float>(values[i] / scale));
	}
	return grid.region(std::move(distances));
}

// The content of the structure's images: the labelled voxels of label maps, the box of others.
std::optional<Region> imageRegion(const AnatomicalStructure& structure, double finestSpacing)
{
	std::vector<const SharedImage*> images;
	std::vector<bool> labels;
	Box box;
	for (const auto& [key, entry] : structure.images())
	{
		const SharedImageSet* set = entry.value().get();
		if (!set)
			continue;
		for (const auto& shared : set->images())
		{
			const SharedImage* image = shared.get();
			if (!image || !image->sharedMem())
				continue;
			const ImageDescriptor& d = image->descriptor();
			const MemImage& mem = *image->sharedMem();
			const bool label = set->modality() == Data::LabelMap;
			Eigen::Vector3i lo = Eigen::Vector3i::Constant(std::numeric_limits<int>::max()), hi = Eigen::Vector3i::Constant(-1);
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						if (!label || mem.element(d.index(x, y, z)) != 0.0)
						{
							lo = lo.cwiseMin(Eigen::Vector3i(x, y, z));
							hi = hi.cwiseMax(Eigen::Vector3i(x, y, z));
						}
			if (hi.x() < 0)
				continue;
			const ImageDescriptorWorld world = image->descriptorWorld();
			for (int k = 0; k < 8; ++k)
			{
				const Eigen::Vector3d corner((k & 1) ? hi.x() + 0.5 : lo.x() - 0.5, (k & 2) ? hi.y() + 0.5 : lo.y() - 0.5, (k & 4) ? hi.z() + 0.5 : lo.z() - 0.5);
				box.add(world.pixelToWorld(corner));
			}
			images.push_back(image);
			labels.push_back(label);
		}
	}
	if (images.empty() || !box.valid())
		return std::nullopt;
	const Grid grid(box, finestSpacing);
	std::vector<std::uint8_t> mask(grid.count(), 0);
	for (std::size_t k = 0; k < images.size(); ++k)
	{
		const ImageDescriptor& d = images[k]->descriptor();
		const ImageDescriptorWorld world = images[k]->descriptorWorld();
		const MemImage& mem = *images[k]->sharedMem();
		grid.forEachNode([&](std::size_t i, const Eigen::Vector3d& p) {
			const Eigen::Vector3d pixel = world.worldToPixel(p);
			const Eigen::Vector3d nearest = pixel.array().round().matrix();
			if ((nearest.array() < 0.0).any() || nearest.x() >= d.width || nearest.y() >= d.height || nearest.z() >= d.slices)
				return;
			if (!labels[k] || mem.element(d.index(static_cast<int>(nearest.x()), static_cast<int>(nearest.y()), static_cast<int>(nearest.z()))) != 0.0)
				mask[i] = 1;
		});
	}
	// Every labelled voxel marks its nearest node as well, so that content finer than the grid
	// (a label a voxel thin, voxels smaller than the grid's spacing) is not lost between nodes.
	for (std::size_t k = 0; k < images.size(); ++k)
	{
		if (!labels[k])
			continue;
		const ImageDescriptor& d = images[k]->descriptor();
		const ImageDescriptorWorld world = images[k]->descriptorWorld();
		const MemImage& mem = *images[k]->sharedMem();
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					if (mem.element(d.index(x, y, z)) == 0.0)
						continue;
					const Eigen::Vector3d node = ((world.pixelToWorld(Eigen::Vector3d(x, y, z)) - grid.origin) / grid.spacing).array().round().matrix();
					if ((node.array() < 0.0).any() || node.x() >= grid.size.x() || node.y() >= grid.size.y() || node.z() >= grid.size.z())
						continue;
					mask[(static_cast<std::size_t>(node.z()) * static_cast<std::size_t>(grid.size.y()) + static_cast<std::size_t>(node.y())) * static_cast<std::size_t>(grid.size.x()) +
						static_cast<std::size_t>(node.x())] = 1;
				}
	}
	if (std::find(mask.begin(), mask.end(), 1) == mask.end())
		return std::nullopt;
	// Half a node from the nearest node of the other side: the zero level between them.
	const int size[3] = {grid.size.x(), grid.size.y(), grid.size.z()};
	std::vector<float> toInside(grid.count()), toOutside(grid.count());
	Processing::distanceToObject(mask.data(), size, Eigen::Vector3d::Constant(grid.spacing), 1, toInside.data());
	Processing::distanceToObject(mask.data(), size, Eigen::Vector3d::Constant(grid.spacing), 0, toOutside.data());
	const float half = static_cast<float>(0.5 * grid.spacing);
	std::vector<float> distances(grid.count());
	for (std::size_t i = 0; i < distances.size(); ++i)
		distances[i] = mask[i] ? half - toOutside[i] : toInside[i] - half;
	return grid.region(std::move(distances));
}

// The directions of the planes that bound a structure's points (both senses of each): the axes,
// the face and the body diagonals.
const std::array<Eigen::Vector3d, 13>& boundingDirections()
{
	static const std::array<Eigen::Vector3d, 13> directions = [] {
		const double a = 1.0 / std::sqrt(2.0), b = 1.0 / std::sqrt(3.0);
		return std::array<Eigen::Vector3d, 13>{Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(a, a, 0),
			Eigen::Vector3d(a, -a, 0), Eigen::Vector3d(a, 0, a), Eigen::Vector3d(a, 0, -a), Eigen::Vector3d(0, a, a), Eigen::Vector3d(0, a, -a), Eigen::Vector3d(b, b, b),
			Eigen::Vector3d(b, b, -b), Eigen::Vector3d(b, -b, b), Eigen::Vector3d(b, -b, -b)};
	}();
	return directions;
}

std::optional<Region> pointRegion(const std::vector<Eigen::Vector3d>& points, double finestSpacing)
{
	if (points.empty())
		return std::nullopt;
	const auto& directions = boundingDirections();
	std::array<double, 26> bounds;
	bounds.fill(-std::numeric_limits<double>::infinity());
	Box box;
	for (const Eigen::Vector3d& p : points)
	{
		box.add(p);
		for (std::size_t j = 0; j < directions.size(); ++j)
		{
			bounds[j] = std::max(bounds[j], directions[j].dot(p));
			bounds[13 + j] = std::max(bounds[13 + j], -directions[j].dot(p));
		}
	}
	if (!box.valid())
		return std::nullopt;
	const Grid grid(box, finestSpacing);
	std::vector<float> distances(grid.count());
	grid.forEachNode([&](std::size_t i, const Eigen::Vector3d& p) {
		double outside = -std::numeric_limits<double>::infinity();
		for (std::size_t j = 0; j < directions.size(); ++j)
			outside = std::max({outside, directions[j].dot(p) - bounds[j], -directions[j].dot(p) - bounds[13 + j]});
		distances[i] = static_cast<float>(outside);
	});
	return grid.region(std::move(distances));
}

}

}

namespace Talvenor {

std::optional<ApplyASCDeformation::StructureRegion> ApplyASCDeformation::structureRegion(const AnatomicalStructure& structure, const AnatomicalStructure* counterpart,
	const ScaledIso3& structureLinear, const DeformationData& data, std::size_t firstPoint, double finestSpacing)
{
	if (const std::vector<const Mesh*> own = WarpRegions::closedMeshes(structure); !own.empty())
		return WarpRegions::meshRegion(own, Eigen::Matrix4d::Identity(), finestSpacing);
	if (counterpart)
		if (const std::vector<const Mesh*> other = WarpRegions::closedMeshes(*counterpart); !other.empty())
			return WarpRegions::meshRegion(other, structureLinear.toMatrix(), finestSpacing);
	if (std::optional<StructureRegion> region = WarpRegions::imageRegion(structure, finestSpacing))
		return region;
	std::vector<Eigen::Vector3d> points;
	for (std::size_t i = firstPoint; i < data.controlPoints.size(); ++i)
		points.push_back(data.controlPoints[i].head<3>().cast<double>());
	for (const auto& [key, entry] : structure.keypoints())
		if (const Eigen::Vector3d p = entry.value(); p.allFinite())
			points.push_back(p);
	return WarpRegions::pointRegion(points, finestSpacing);
}

}
