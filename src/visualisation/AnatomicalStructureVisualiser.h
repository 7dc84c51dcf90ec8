// Shows one structure of a shown collection (or the collection's own content): nine store
// visualisers mirror its meshes (as surface and outline), point clouds, keypoints, planes (as
// square and arrow), splines (as curve and polyline) and graphs as GL objects in the collection's
// views, and its images go into the data lists of the collection's slice views. Deformations are
// not shown. Views, display options and pseudo-classes come from the collection visualiser.
//
// Images enter slice views only on a restyle (updateAll), where the style decides their
// visibility; a new image is drawn with window 1 and level 0.5, an image already listed keeps its
// window and level. A removed image leaves the slices inside the store's removal; a replaced one
// takes its predecessor's place in each list and its display options' settings. A slice's list is
// set only when it really changes. The owner takes objects and images out of the views before
// destroying the visualiser. GUI thread only.
//
// One create and one update function per object kind: the create function builds a new object
// from a stored value, the update function restyles it from the style sheets of the collection's
// display options (see ItemStyle.h for how the style of an item is found). The store visualisers
// and the projection overlay call them.
#pragma once

#include "visualisation/AnatomicalStructureVisualiserBase.h"
#include "visualisation/KeyValueStoreVisualiser.h"

#include "host/core/Utils.h"

#include <Eigen/Core>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class DataComponentList;
class GlArrow;
class GlGraph;
class GlObject;
class GlView;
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
class ASCVisualiser;
class SharedImageSet;

class AnatomicalStructureVisualiser
	: public AnatomicalStructureVisualiserBase
	, public Utils::NotCopyable
{
public:
	// Creates the objects of every valid entry (shown in the owner's views at once) and follows
	// the structure's stores. Both outlive the visualiser.
	AnatomicalStructureVisualiser(AnatomicalStructure& structure, ASCVisualiser& owner);
	~AnatomicalStructureVisualiser() override;

	// GL objects only, store by store, view by view, in key order.
	void addToViews(std::set<GlView*> views) override;
	// The images first, then every GL object.
	void removeFromViews(std::set<GlView*> views) override;
	void removeImagesFromViews(std::set<GlView*> views);

	const std::set<GlView*>& views() const override;
	AnatomicalStructure& as() override { return m_structure; }
	DataComponentList& dataComponents() override;
	std::set<std::string> pseudoClasses() const override;
	// Restyles every object, then puts the visible images into the slice views and takes the
	// hidden ones out.
	void updateAll() override;
	void updateImages(DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses,
		AnatomicalStructure& structure);

	// The GL objects of all stores, in store order and key order within a store.
	std::vector<GlObject*> glObjects() const;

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

private:
	template <class T, class GlObj>
	using StoreVisualiser = KeyValueStoreVisualiser<T, GlObj, AnatomicalStructure>;

	void onImageRemoved(const SharedImageSet* images);
	void onImageChanged(const SharedImageSet* old, SharedImageSet* current);
	// Calls f with each store visualiser, in construction order.
	template <class Self, class F>
	static void forEachStoreVisualiser(Self& self, F&& f);

	ASCVisualiser& m_owner;
	AnatomicalStructure& m_structure;
	StoreVisualiser<std::unique_ptr<Mesh>, GlMesh> m_meshes;
	StoreVisualiser<std::unique_ptr<Mesh>, GlMeshOutline> m_meshOutlines;
	StoreVisualiser<std::unique_ptr<PointCloud>, GlPointCloud> m_pointClouds;
	StoreVisualiser<Eigen::Vector3d, GlPoint> m_keypoints;
	StoreVisualiser<Eigen::Vector4d, GlPlane> m_planes;
	StoreVisualiser<Eigen::Vector4d, GlArrow> m_arrows;
	StoreVisualiser<std::unique_ptr<Spline>, GlSpline> m_splines;
	StoreVisualiser<std::unique_ptr<Spline>, GlPolyLine> m_polyLines;
	StoreVisualiser<std::unique_ptr<Graph>, GlGraph> m_graphs;
};

}
