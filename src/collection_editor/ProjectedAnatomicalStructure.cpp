// The projected structure, its managers and the makers of their create and update functions.
#include "collection_editor/ProjectedAnatomicalStructure.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/GlMeshOutline.h"
#include "visualisation/ItemStyle.h"
#include "visualisation/KeyValueStoreVisualiser.tpp"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/Selection.h"
#include "host/core/String.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlObjectFactory.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlSpline.h"
#include "host/gl/GlView.h"
#include "host/gl/Program.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor {

using PAS = ProjectedAnatomicalStructure;
using ASV = AnatomicalStructureVisualiser;

// The visualiser's template bodies come from the .tpp, so each pair of stored type and manager is
// instantiated here. Meshes appear twice, once for the surface and once for the outline.
template class KeyValueStoreVisualiser<std::unique_ptr<Mesh>, PAS::MeshManager, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Mesh>, PAS::MeshOutlineManager, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Spline>, PAS::SplineManager, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<PointCloud>, PAS::PointCloudManager, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Graph>, PAS::GraphManager, AnatomicalStructure>;
template class KeyValueStoreVisualiser<Eigen::Vector3d, PAS::PointManager, AnatomicalStructure>;

// Takes ownership of both objects. `projective` may be null: draw() then does nothing and bounds()
// returns a default box.
template <class G>
PAS::ProjectiveObjectManager<G>::ProjectiveObjectManager(std::unique_ptr<G> inner, std::unique_ptr<GlObject> projective)
	: m_projective(std::move(projective))
	, m_inner(std::move(inner))
{
}

template <class G>
PAS::ProjectiveObjectManager<G>::~ProjectiveObjectManager()
{
	// Destroying the members in reverse order of declaration would give the same sequence; the
	// explicit resets keep it even if the fields are reordered.
	m_inner.reset();
	m_projective.reset();
}

template <class G>
void PAS::ProjectiveObjectManager<G>::draw(const GlView& view)
{
	if (m_projective)
		m_projective->draw(view);
}

template <class G>
Geometry::AlignedBox PAS::ProjectiveObjectManager<G>::bounds() const
{
	return m_projective ? m_projective->bounds() : Geometry::AlignedBox();
}

template <class G>
std::string PAS::ProjectiveObjectManager<G>::typeName() const
{
	return "AnatomyPluginProjectiveObject";
}

// The member bodies exist only in this source file, so each kind of inner object named in the
// header needs its instantiation here.
template class PAS::ProjectiveObjectManager<GlMesh>;
template class PAS::ProjectiveObjectManager<GlMeshOutline>;
template class PAS::ProjectiveObjectManager<GlSpline>;
template class PAS::ProjectiveObjectManager<GlPointCloud>;
template class PAS::ProjectiveObjectManager<GlGraph>;
template class PAS::ProjectiveObjectManager<GlPoint>;

namespace {

// The makers of one kind's create and update functions. V is the stored value, G the inner
// object; hiddenAtFirst: whether a new manager starts hidden.
template <class V, class G>
struct ProjectiveKind
{
	using Manager = PAS::ProjectiveObjectManager<G>;
	using Create = std::unique_ptr<G> (*)(const V&);
	using Update = void (*)(const std::string&, const V&, G&, DataComponentList&, const std::set<std::string>&,
		const AnatomicalStructure&, const Properties&);

	// Returns a function that builds the inner object, wraps it in the host's projective object
	// and hands both to a new manager. The X-ray set is captured by reference, so it must outlive
	// the returned function.
	static auto creator(SharedImageSet& xray, Create create, const char* hostType, bool hiddenAtFirst)
	{
		return [&xray, create, hostType, hiddenAtFirst](const V& value) {
			std::unique_ptr<G> inner = create(value);
			// Taken before `inner` is moved into the manager. The move transfers ownership but not
			// the object, so the pointer given to the projective object stays valid.
			G* child = inner.get();
			std::unique_ptr<GlObject> projective =
				GlObjectFactory::get().createObject(hostType, Properties(), &xray, {child});
			auto manager = std::make_unique<Manager>(std::move(inner), std::move(projective));
			if (hiddenAtFirst)
				manager->setVisible(false);
			return manager;
		};
	}

	// Adapts a plain update function to the manager type: the call is passed on with the manager's
	// inner object, so an ordinary styling function works unchanged for projected content.
	static auto updater(Update update)
	{
		return [update](const std::string& key, const V& value, Manager& manager, DataComponentList& components,
				   const std::set<std::string>& classes, const AnatomicalStructure& structure,
				   const Properties& attributes) {
			update(key, value, manager.inner(), components, classes, structure, attributes);
		};
	}
};

using MeshKind = ProjectiveKind<Mesh, GlMesh>;
using MeshOutlineKind = ProjectiveKind<Mesh, GlMeshOutline>;
using SplineKind = ProjectiveKind<Spline, GlSpline>;
using PointCloudKind = ProjectiveKind<PointCloud, GlPointCloud>;
using GraphKind = ProjectiveKind<Graph, GlGraph>;
using PointKind = ProjectiveKind<Eigen::Vector3d, GlPoint>;

// This and the makers below pair a kind with its ordinary create or update function. Outlines and
// graphs use the host type "GlProjectiveObject", the other kinds "GlProjectiveAnnotation".
auto createProjectiveGlMesh(SharedImageSet& xray)
{
	return MeshKind::creator(xray, ASV::createGlMesh, "GlProjectiveAnnotation", true);
}
// Neither argument is used; what the update needs arrives with each call of the returned function.
auto updateProjectiveGlMesh(SharedImageSet&, PAS&)
{
	return MeshKind::updater(ASV::updateGlMesh);
}
auto createProjectiveGlMeshOutline(SharedImageSet& xray)
{
	return MeshOutlineKind::creator(xray, ASV::createGlMeshOutline, "GlProjectiveObject", true);
}
auto updateProjectiveGlMeshOutline(SharedImageSet&, PAS&)
{
	return MeshOutlineKind::updater(ASV::updateGlMeshOutline);
}
auto createProjectiveGlSpline(SharedImageSet& xray)
{
	return SplineKind::creator(xray, ASV::createGlSpline, "GlProjectiveAnnotation", true);
}
auto updateProjectiveGlSpline(SharedImageSet&, PAS&)
{
	return SplineKind::updater(ASV::updateGlSpline);
}
auto createProjectiveGlPointCloud(SharedImageSet& xray)
{
	return PointCloudKind::creator(xray, ASV::createGlPointCloud, "GlProjectiveAnnotation", true);
}
auto updateProjectiveGlPointCloud(SharedImageSet&, PAS&)
{
	return PointCloudKind::updater(ASV::updateGlPointCloud);
}
// A graph's manager keeps the default visibility of a new GL object.
auto createProjectiveGlGraph(SharedImageSet& xray)
{
	return GraphKind::creator(xray, ASV::createGlGraph, "GlProjectiveObject", false);
}
auto updateProjectiveGlGraph(SharedImageSet&, PAS&)
{
	return GraphKind::updater(ASV::updateGlGraph);
}
auto createProjectiveGlPoint(SharedImageSet& xray)
{
	return PointKind::creator(xray, ASV::createGlPoint, "GlProjectiveAnnotation", true);
}
auto updateProjectiveGlPoint(SharedImageSet&, PAS&)
{
	return PointKind::updater(ASV::updateGlPoint);
}

}

// The visualisers receive `*this` while it is still being built. The structure, collection and
// views are declared before them, so calls back to views(), dataComponents() or pseudoClasses()
// already find these set; keep that order in the class. A null view gives an empty set, so the
// loops over views do nothing. Both mesh visualisers follow the same store.
ProjectedAnatomicalStructure::ProjectedAnatomicalStructure(AnatomicalStructure& structure,
	AnatomicalStructureCollection& collection, GlView* view, SharedImageSet& xray)
	: m_structure(structure)
	, m_collection(collection)
	, m_views(view ? std::set<GlView*>{view} : std::set<GlView*>{})
	, m_meshes(structure.meshes(), *this, createProjectiveGlMesh(xray), updateProjectiveGlMesh(xray, *this))
	, m_meshOutlines(structure.meshes(), *this, createProjectiveGlMeshOutline(xray),
		  updateProjectiveGlMeshOutline(xray, *this))
	, m_splines(structure.splines(), *this, createProjectiveGlSpline(xray), updateProjectiveGlSpline(xray, *this))
	, m_pointClouds(structure.pointClouds(), *this, createProjectiveGlPointCloud(xray),
		  updateProjectiveGlPointCloud(xray, *this))
	, m_graphs(structure.graphs(), *this, createProjectiveGlGraph(xray), updateProjectiveGlGraph(xray, *this))
	, m_keypoints(structure.keypoints(), *this, createProjectiveGlPoint(xray), updateProjectiveGlPoint(xray, *this))
{
}

ProjectedAnatomicalStructure::~ProjectedAnatomicalStructure()
{
	// Must run before the members are destroyed, because the views are handed raw pointers to
	// objects that these members own.
	remove();
	// The extra objects, then the store visualisers in reverse order with their managers.
}

// Calls `f` with each store visualiser in turn. Their types differ, so `f` must be a generic
// callable, and `Self` may be const or not, which lets glObjects() share the list. A new store
// visualiser must be added here, or updating, removing and listing will pass it over.
template <class Self, class F>
void ProjectedAnatomicalStructure::forEachStoreVisualiser(Self& self, F&& f)
{
	f(self.m_meshes);
	f(self.m_meshOutlines);
	f(self.m_splines);
	f(self.m_pointClouds);
	f(self.m_graphs);
	f(self.m_keypoints);
}

DataComponentList& ProjectedAnatomicalStructure::dataComponents()
{
	return m_collection.components();
}

std::set<std::string> ProjectedAnatomicalStructure::pseudoClasses() const
{
	// Each state is given either by name or with "!" in front, so a style rule can match both
	// cases. For example, index 2 with the focus at 2, selected, in a structure that is not 2D,
	// gives "focus", "selected", "any-selected", "!is2d" and "projective".
	const int index = m_collection.anatomicalStructureIndex(&m_structure);
	const Selection selection = m_collection.selection();
	return {index == selection.focus() ? "focus" : "!focus",
		selection.isSelected(index, Selection::NoneIsNone) ? "selected" : "!selected",
		selection.isNone() ? "!any-selected" : "any-selected", m_structure.is2D() ? "is2d" : "!is2d", "projective"};
}

void ProjectedAnatomicalStructure::updateAll()
{
	// Works out the pseudo-classes afresh, so the current selection and focus of the collection
	// take effect.
	update(pseudoClasses(), m_collection);
}

void ProjectedAnatomicalStructure::update(
	const std::set<std::string>& pseudoClasses, AnatomicalStructureCollection& collection)
{
	// The components come from the collection passed in, not from the stored one.
	DataComponentList& components = collection.components();
	// Must be a named object: it then lives to the end of the function and spans the updates of
	// all the visualisers, while a temporary would end on this line.
	const AnatomyPlugin::RestylePass pass;
	forEachStoreVisualiser(*this, [&](auto& visualiser) { visualiser.updateAll(components, pseudoClasses, m_structure); });
}

void ProjectedAnatomicalStructure::remove()
{
	// Neither the views nor the managers are forgotten here, so the destructor goes through the
	// same removal again after an explicit call.
	for (GlView* view : m_views)
	{
		for (const auto& object : m_extraObjects)
			view->removeObject(object.get());
		forEachStoreVisualiser(*this, [&](const auto& visualiser) {
			for (const auto& [key, manager] : visualiser.glObjects())
				view->removeObject(manager.get());
		});
	}
}

std::vector<GlObject*> ProjectedAnatomicalStructure::glObjects() const
{
	// The pointers are not owned by the caller and hold only as long as the visualisers keep their
	// managers. Extra objects are not included.
	std::vector<GlObject*> objects;
	forEachStoreVisualiser(*this, [&](const auto& visualiser) {
		for (const auto& [key, manager] : visualiser.glObjects())
			objects.push_back(manager.get());
	});
	return objects;
}

std::shared_ptr<GL::Program> ProjectedAnatomicalStructure::getOrCreateGlProgram(const std::string& key)
{
	if (const auto it = m_programs.find(key); it != m_programs.end())
		return it->second;
	// Empty parts have to be kept for the count below: "a::b:X" gives "a", "", "b" and "X", which
	// is four parts and means no geometry shader. "a:b:X" gives three and is refused, as is a key
	// with a further colon in its defines.
	const std::vector<std::string> parts = String::split(key, ":", false);
	if (parts.size() != 4)
	{
		Log::error("", "Could not find shader for " + key);
		return nullptr;
	}
	std::shared_ptr<GL::Program> program = parts[1].empty()
		? GL::Program::createVertexFragment(parts[0], parts[2], parts[3], 1)
		: GL::Program::createVertexGeometryFragment(parts[0], parts[1], parts[2], parts[3], 1);
	// A null program is not stored, because the lookup above returns whatever it finds and would
	// then hand out the null for good.
	if (program)
		m_programs.emplace(key, program);
	return program;
}

}
