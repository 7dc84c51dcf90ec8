/*
 * Converts between the objects a structure stores and flat lists of world points. Reading and
 * writing both switch on the content kind, look the key up with has() before indexing the store
 * and test the stored pointer where they use it. Objects with a matrix go through matrixToWorld()
 * on the way out and matrixFromWorld() on the way back, while keypoints and splines pass unmapped.
 * The lists carry no identifiers, so position is the only link between a point and its vertex or
 * node: a caller must keep the order between getObjectAsVector() and setObjectFromVector().
 */
#include "toolbox/StructurePoints.h"

#include "model/AnatomicalStructure.h"
#include "toolbox/RandomSampling.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <memory>

namespace Talvenor::AnatomyPluginUtils {

using AnatomyPlugin::ContentType;

namespace {

// homogeneous() appends a 1, so the matrix's translation takes effect: a shift by (10, 0, 0) maps
// (1, 2, 3) to (11, 2, 3). The fourth component is dropped without dividing by it, which presumes
// an affine matrix.
void appendMapped(const std::vector<Eigen::Vector3d>& local, const Eigen::Matrix4d& toWorld, std::vector<Eigen::Vector3d>& points)
{
	points.reserve(points.size() + local.size());
	for (const Eigen::Vector3d& p : local)
		points.push_back((toWorld * p.homogeneous()).head<3>());
}

// Callers test the object pointer first and call this last in the condition, so a null object is
// skipped without a message and only a real mismatch is logged.
bool countMatches(std::size_t expected, std::size_t given, const std::string& key)
{
	if (expected == given)
		return true;
	Log::error("", "Cannot write " + std::to_string(given) + " points into '" + key + "', which has " + std::to_string(expected));
	return false;
}

}

int appendObject(const AnatomicalStructure& structure, const std::string& key, ContentType kind, std::vector<Eigen::Vector3d>& points)
{
	// The list may already hold points of other objects, so the result is its growth: 5 points
	// before and 8 mesh vertices give 13 - 5 = 8.
	const std::size_t before = points.size();
	switch (kind)
	{
	case ContentType::Meshes:
		if (structure.meshes().has(key))
			if (const Mesh* mesh = structure.meshes()[key].value().get())
				appendMapped(mesh->vertices(), mesh->matrixToWorld(), points);
		break;
	case ContentType::PointClouds:
		if (structure.pointClouds().has(key))
			if (const PointCloud* cloud = structure.pointClouds()[key].value().get())
				appendMapped(cloud->points(), cloud->matrixToWorld(), points);
		break;
	case ContentType::Graphs:
		if (structure.graphs().has(key))
			if (const Graph* graph = structure.graphs()[key].value().get())
			{
				const Eigen::Matrix4d toWorld = graph->matrixToWorld();
				points.reserve(points.size() + static_cast<std::size_t>(graph->numberOfNodes()));
				// The list takes the order of this visit, and setObjectFromVector() hands points
				// back in the order of editEachNode(), so the two visits must agree.
				graph->forEachNode([&](const Graph::NodeInfo& node) { points.push_back((toWorld * node.position.homogeneous()).head<3>()); });
			}
		break;
	case ContentType::Keypoints:
		if (structure.keypoints().has(key))
			points.push_back(structure.keypoints()[key].value());
		break;
	case ContentType::Splines:
		if (structure.splines().has(key))
			if (const Spline* spline = structure.splines()[key].value().get())
				points.insert(points.end(), spline->points().begin(), spline->points().end());
		break;
	case ContentType::Images:
		if (structure.images().has(key))
			if (const SharedImageSet* set = structure.images()[key].value().get(); set && set->get(-1))
			{
				// The density of 0.001 per cubic millimetre makes a foreground of 20,000 cubic
				// millimetres yield about 20 points. These are samples, not voxels, so they have
				// no counterpart when writing.
				const auto sample = getRandomLabelCoords(*set->get(-1), Eigen::Vector3i::Ones(), 0.001);
				points.insert(points.end(), sample.begin(), sample.end());
			}
		break;
	default:
		break;
	}
	return static_cast<int>(points.size() - before);
}

// An empty result does not tell an absent key, a null object, an unsupported kind and an object
// without points apart.
std::vector<Eigen::Vector3d> getObjectAsVector(const AnatomicalStructure& structure, const std::string& key, ContentType kind)
{
	std::vector<Eigen::Vector3d> points;
	appendObject(structure, key, kind, points);
	return points;
}

void setObjectFromVector(AnatomicalStructure& structure, const std::string& key, ContentType kind, const std::vector<Eigen::Vector3d>& points)
{
	switch (kind)
	{
	case ContentType::Meshes:
		if (structure.meshes().has(key))
			if (Mesh* mesh = structure.meshes()[key].value().get();
				mesh && countMatches(static_cast<std::size_t>(mesh->numberOfVertices()), points.size(), key))
			{
				const Eigen::Matrix4d fromWorld = mesh->matrixFromWorld();
				// The writes lie between one beginUpdate() and one endUpdate(); the count was
				// checked beforehand, so no early exit is needed that would leave the pair open.
				mesh->beginUpdate();
				for (std::size_t i = 0; i < points.size(); ++i)
					mesh->setVertex(static_cast<int>(i), (fromWorld * points[i].homogeneous()).head<3>());
				mesh->endUpdate();
			}
		break;
	case ContentType::PointClouds:
		if (structure.pointClouds().has(key))
			if (PointCloud* cloud = structure.pointClouds()[key].value().get();
				cloud && countMatches(static_cast<std::size_t>(cloud->size()), points.size(), key))
			{
				const Eigen::Matrix4d fromWorld = cloud->matrixFromWorld();
				cloud->beginUpdate();
				for (std::size_t i = 0; i < points.size(); ++i)
					cloud->setPoint(static_cast<int>(i), (fromWorld * points[i].homogeneous()).head<3>());
				cloud->endUpdate();
			}
		break;
	case ContentType::Graphs:
		if (structure.graphs().has(key))
			if (Graph* graph = structure.graphs()[key].value().get();
				graph && countMatches(static_cast<std::size_t>(graph->numberOfNodes()), points.size(), key))
			{
				const Eigen::Matrix4d fromWorld = graph->matrixFromWorld();
				// The counter replaces an index the visitor does not get. It stays in range
				// because the counts matched: three nodes take points 0, 1 and 2.
				std::size_t counter = 0;
				graph->editEachNode([&](Graph::NodeInfo& node) { node.position = (fromWorld * points[counter++].homogeneous()).head<3>(); });
			}
		break;
	case ContentType::Keypoints:
		if (points.size() == 1 && structure.keypoints().has(key))
		{
			// One NaN coordinate is enough to refuse the point, and the stored keypoint then stays
			// as it was.
			if (points.front().hasNaN())
				Log::error("AnatomyPlugin.KeyValueStore", "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!");
			else
				structure.keypoints()[key].replace(points.front());
		}
		break;
	case ContentType::Splines:
		// A new Spline is built instead of editing the old one, so neither the count nor a null
		// pointer under the key matters.
		if (structure.splines().has(key))
			structure.splines()[key].replace(std::make_unique<Spline>(points));
		break;
	default:
		break;
	}
}

}
