// The GL objects of a structure's content. One create and one update function per object kind:
// the create function builds a new object from a stored value, the update function restyles it
// from the style sheets of the collection's display options (see ItemStyle.h for how the style
// of an item is found). The store visualisers and the projection overlay call them.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <set>
#include <string>

namespace Talvenor {

class AnatomicalStructure;
class DataComponentList;
class GlArrow;
class GlGraph;
class GlMesh;
class GlMeshOutline;
class GlPlane;
class GlPoint;
class GlPointCloud;
class GlPolyLine;
class GlSpline;
class Graph;
class Mesh;
class PointCloud;
class Spline;
class Properties;

class AnatomicalStructureVisualiser
{
public:
	// Meshes: hidden until their first update.
	static std::unique_ptr<GlMesh> createGlMesh(const Mesh& mesh);
	static void updateGlMesh(const std::string& key, const Mesh& mesh, GlMesh& object, DataComponentList& dataComponents,
		const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure, const Properties& itemAttributes);
	static std::unique_ptr<GlMeshOutline> createGlMeshOutline(const Mesh& mesh);
	static void updateGlMeshOutline(const std::string& key, const Mesh& mesh, GlMeshOutline& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);

	// Point clouds: visible as constructed until their first update.
	static std::unique_ptr<GlPointCloud> createGlPointCloud(const PointCloud& cloud);
	static void updateGlPointCloud(const std::string& key, const PointCloud& cloud, GlPointCloud& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);

	// Keypoints: hidden until their first update.
	static std::unique_ptr<GlPoint> createGlPoint(const Eigen::Vector3d& point);
	static void updateGlPoint(const std::string& key, const Eigen::Vector3d& point, GlPoint& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);

	// Planes (a, b, c, d) in world coordinates: a square and an arrow along the normal, both
	// around the structure's anchor point projected onto the plane. A plane without a finite
	// non-zero normal hides both and keeps their last placement.
	static std::unique_ptr<GlPlane> createGlPlane(const Eigen::Vector4d& plane);
	static void updateGlPlane(const std::string& key, const Eigen::Vector4d& plane, GlPlane& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);
	static std::unique_ptr<GlArrow> createGlArrow(const Eigen::Vector4d& plane);
	static void updateGlArrow(const std::string& key, const Eigen::Vector4d& plane, GlArrow& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);

	// Splines: the smooth curve or tube and the straight polyline through the same points; the
	// style's "smooth_spline" shows one of them. The spline object keeps its own copy.
	static std::unique_ptr<GlSpline> createGlSpline(const Spline& spline);
	static void updateGlSpline(const std::string& key, const Spline& spline, GlSpline& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);
	static std::unique_ptr<GlPolyLine> createGlPolyLine(const Spline& spline);
	static void updateGlPolyLine(const std::string& key, const Spline& spline, GlPolyLine& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);

	// Graphs: styled through the graph's own display options.
	static std::unique_ptr<GlGraph> createGlGraph(const Graph& graph);
	static void updateGlGraph(const std::string& key, const Graph& graph, GlGraph& object,
		DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
		const Properties& itemAttributes);
};

}
