// Projects one structure (or a collection's own content) into one GL view over an X-ray image
// set: its meshes (as surface and outline), splines, point clouds, graphs and keypoints become
// projective objects of the host, styled from the collection's style sheets with the
// pseudo-class "projective". Planes, images and deformations are not projected.
//
// Every content object is wrapped in a ProjectiveObjectManager, which owns the ordinary GL object
// and the host's projective object built around it; the store visualisers create, restyle and
// drop the managers as the stores change. Restyling otherwise happens only when the owner calls
// update or updateAll. The structure, the collection, the view and the X-ray set outlive the
// projection. GUI thread only.
#pragma once

#include "visualisation/KeyValueStoreVisualiser.h"
#include "visualisation/KeyValueStoreVisualiserParent.h"

#include "host/core/Signal.h"
#include "host/core/Utils.h"
#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class GlGraph;
class GlMesh;
class GlMeshOutline;
class GlPoint;
class GlPointCloud;
class GlSpline;
class Graph;
class Mesh;
class PointCloud;
class SharedImageSet;
class Spline;

namespace GL {
class Program;
}

class ProjectedAnatomicalStructure
	: public KeyValueStoreVisualiserParent<AnatomicalStructure>
	, public SignalReceiver
	, public Utils::NotCopyable
{
public:
	// The projective object around an inner object of kind G; draws and measures through the
	// projective object only (nothing when the host could not make one). Its own visibility flag
	// is not consulted.
	template <class G>
	class ProjectiveObjectManager : public GlObject
	{
	public:
		ProjectiveObjectManager(std::unique_ptr<G> inner, std::unique_ptr<GlObject> projective);
		// The inner object goes first, then the projective object that refers to it.
		~ProjectiveObjectManager() override;

		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		// "AnatomyPluginProjectiveObject" for every kind.
		std::string typeName() const override;

		G& inner() const { return *m_inner; }
		GlObject* projective() const { return m_projective.get(); }

	private:
		std::unique_ptr<GlObject> m_projective;
		std::unique_ptr<G> m_inner;
	};

	// Shows and styles the objects of every entry in the view at once. Without a view the objects
	// are made and styled but shown nowhere.
	ProjectedAnatomicalStructure(AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
		GlView* view, SharedImageSet& xray);
	// Takes every object out of the view, then destroys them.
	~ProjectedAnatomicalStructure() override;

	const std::set<GlView*>& views() const override { return m_views; }
	AnatomicalStructure& as() override { return m_structure; }
	// The collection's components, where its display options live.
	DataComponentList& dataComponents() override;
	// "focus"/"!focus", "selected"/"!selected", "any-selected"/"!any-selected", "is2d"/"!is2d"
	// (from the collection's selection and the structure's index in it, -1 when it is not one of
	// its structures) and "projective".
	std::set<std::string> pseudoClasses() const override;
	void updateAll() override;
	void update(const std::set<std::string>& pseudoClasses, AnatomicalStructureCollection& collection);
	// Takes every object out of the view; they stay alive.
	void remove();

	// The program of the key "<vertex>:<geometry>:<fragment>:<defines>" (resource paths; the
	// geometry part may be empty), built once and shared. Null for a key of another shape (level
	// 4, "Could not find shader for <key>") or when it does not build; a failed build is tried
	// again on the next call.
	std::shared_ptr<GL::Program> getOrCreateGlProgram(const std::string& key);

	// Every manager, in kind order (meshes, outlines, splines, point clouds, graphs, keypoints)
	// and key order within a kind.
	std::vector<GlObject*> glObjects() const;

	using MeshManager = ProjectiveObjectManager<GlMesh>;
	using MeshOutlineManager = ProjectiveObjectManager<GlMeshOutline>;
	using SplineManager = ProjectiveObjectManager<GlSpline>;
	using PointCloudManager = ProjectiveObjectManager<GlPointCloud>;
	using GraphManager = ProjectiveObjectManager<GlGraph>;
	using PointManager = ProjectiveObjectManager<GlPoint>;

private:
	template <class T, class G>
	using StoreVisualiser = KeyValueStoreVisualiser<T, ProjectiveObjectManager<G>, AnatomicalStructure>;

	template <class Self, class F>
	static void forEachStoreVisualiser(Self& self, F&& f);

	AnatomicalStructure& m_structure;
	AnatomicalStructureCollection& m_collection;
	std::set<GlView*> m_views;
	std::map<std::string, std::shared_ptr<GL::Program>> m_programs;
	StoreVisualiser<std::unique_ptr<Mesh>, GlMesh> m_meshes;
	StoreVisualiser<std::unique_ptr<Mesh>, GlMeshOutline> m_meshOutlines;
	StoreVisualiser<std::unique_ptr<Spline>, GlSpline> m_splines;
	StoreVisualiser<std::unique_ptr<PointCloud>, GlPointCloud> m_pointClouds;
	StoreVisualiser<std::unique_ptr<Graph>, GlGraph> m_graphs;
	StoreVisualiser<Eigen::Vector3d, GlPoint> m_keypoints;
	std::vector<std::unique_ptr<GlObject>> m_extraObjects;
};

}
