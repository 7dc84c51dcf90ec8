/*
 * Computes rough world-space centres with overloads that build on one another: meshes, clouds,
 * graphs and splines average their points, image sets average centres of mass, a structure
 * averages the objects of one kind, and a collection averages structures. Mean gathers centres
 * already in world space, while toWorld() serves objects whose points share one matrix. An empty
 * result is skipped by Mean, so empty content does not pull an average towards the origin.
 */
#include "toolbox/Centres.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <vector>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// Sums centres and says their mean, if any came.
class Mean
{
public:
	void add(const std::optional<Eigen::Vector3d>& point)
	{
		if (!point)
			return;
		m_sum += *point;
		++m_count;
	}
	std::optional<Eigen::Vector3d> value() const
	{
		if (m_count == 0)
			return std::nullopt;
		return Eigen::Vector3d(m_sum / static_cast<double>(m_count));
	}

private:
	// Eigen leaves a fixed-size vector uninitialised by default, so the zero has to be given.
	Eigen::Vector3d m_sum = Eigen::Vector3d::Zero();
	int m_count = 0;
};

// Averages first and applies the matrix once, which for an affine matrix equals averaging the
// mapped points: x values 0 and 4 under a shift of 10 give 2 and then 12, the mean of 10 and 14.
// The fourth component is dropped without dividing by it, so the matrix's last row has to be 0 0 0
// 1.
std::optional<Eigen::Vector3d> toWorld(const Eigen::Vector3d& sum, int count, const Eigen::Matrix4d& matrixToWorld)
{
	if (count == 0)
		return std::nullopt;
	const Eigen::Vector3d mean = sum / static_cast<double>(count);
	return Eigen::Vector3d((matrixToWorld * mean.homogeneous()).head<3>());
}

// The mean of the centres of every object of a store of data objects, in key order.
template <class Store>
std::optional<Eigen::Vector3d> meanOfObjects(const Store& store)
{
	Mean mean;
	// Both an invalid entry and a null object are passed over before the dereference.
	for (const auto& [key, entry] : store)
		if (entry.isValid() && entry.value())
			mean.add(approximateCenter(*entry.value()));
	return mean.value();
}

}

std::optional<Eigen::Vector3d> approximateCenter(const Mesh& mesh)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	const int n = mesh.numberOfVertices();
	for (int i = 0; i < n; ++i)
		sum += mesh.vertex(i);
	return toWorld(sum, n, mesh.matrixToWorld());
}

std::optional<Eigen::Vector3d> approximateCenter(const PointCloud& cloud)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : cloud.points())
		sum += p;
	return toWorld(sum, cloud.size(), cloud.matrixToWorld());
}

std::optional<Eigen::Vector3d> approximateCenter(const Graph& graph)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	graph.forEachNode([&](const Graph::NodeInfo& node) { sum += node.position; });
	// The divisor has to equal the number of nodes visited above, or the mean is off.
	return toWorld(sum, graph.numberOfNodes(), graph.matrixToWorld());
}

std::optional<Eigen::Vector3d> approximateCenter(const Spline& spline)
{
	Mean mean;
	for (const Eigen::Vector3d& p : spline.points())
		mean.add(p);
	return mean.value();
}

std::optional<Eigen::Vector3d> approximateCenter(const SharedImageSet& images)
{
	Mean mean;
	for (const auto& image : images.images())
	{
		if (!image)
			continue;
		// A sum that could not run comes back as NaN coordinates with mass 0, and the test below
		// keeps it from turning the whole mean into NaN.
		const Eigen::Vector4d centre = centerOfMass(*image);
		// A zero, negative or undefined mass has no centre to offer.
		if (centre[3] > 0.0)
			mean.add(Eigen::Vector3d(centre.head<3>()));
	}
	return mean.value();
}

std::optional<Eigen::Vector3d> approximateCenter(const AnatomicalStructure& structure)
{
	Mean keypoints;
	for (const auto& [key, entry] : structure.keypoints())
		if (entry.isValid())
			keypoints.add(entry.value());
	// Kinds are not mixed: one valid keypoint decides the centre even beside five meshes. A kind
	// whose objects are all empty yields nothing and the next is tried, so the costly pass over
	// image voxels runs only when the others gave no centre.
	if (auto centre = keypoints.value())
		return centre;
	if (auto centre = meanOfObjects(structure.splines()))
		return centre;
	if (auto centre = meanOfObjects(structure.graphs()))
		return centre;
	if (auto centre = meanOfObjects(structure.pointClouds()))
		return centre;
	if (auto centre = meanOfObjects(structure.meshes()))
		return centre;
	return meanOfObjects(structure.images());
}

std::optional<Eigen::Vector3d> approximateCenter(const AnatomicalStructureCollection& collection)
{
	Mean mean;
	// The cast selects the structure overload; without it this function would call itself without
	// end. With the collection's own centre at x 0 and two structures at 3 and 9, the result is 4.
	mean.add(approximateCenter(static_cast<const AnatomicalStructure&>(collection)));
	for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
		if (const AnatomicalStructure* structure = collection.anatomicalStructure(i))
			mean.add(approximateCenter(*structure));
	return mean.value();
}

}
