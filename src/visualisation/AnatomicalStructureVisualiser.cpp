// The structure visualiser: its nine store visualisers and its images in the slice views.
#include "visualisation/AnatomicalStructureVisualiser.h"

#include "model/AnatomicalStructure.h"
#include "visualisation/ASCVisualiser.h"
#include "visualisation/GlMeshOutline.h"
#include "visualisation/ItemStyle.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlSpline.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>

namespace Talvenor {

namespace {

using ASV = AnatomicalStructureVisualiser;

// The slice's list without the pairs of that image set; set only when it really changes.
void removeFromSlice(GlSlice& slice, const Data* images)
{
	// Works on a copy of the list. When no pair matches, erase_if returns 0 and the slice is left
	// untouched.
	GlSlice::DataList list = slice.data();
	if (std::erase_if(list, [images](const auto& pair) { return pair.first == images; }) > 0)
		slice.setData(std::move(list));
}

}

// The owner and the structure are set before the store visualisers, which receive *this and reach
// the views through m_owner. The mesh, plane and spline stores each feed two visualisers, so one
// change in such a store concerns two objects.
AnatomicalStructureVisualiser::AnatomicalStructureVisualiser(AnatomicalStructure& structure, ASCVisualiser& owner)
	: m_owner(owner)
	, m_structure(structure)
	, m_meshes(structure.meshes(), *this, ASV::createGlMesh, ASV::updateGlMesh)
	, m_meshOutlines(structure.meshes(), *this, ASV::createGlMeshOutline, ASV::updateGlMeshOutline)
	, m_pointClouds(structure.pointClouds(), *this, ASV::createGlPointCloud, ASV::updateGlPointCloud)
	, m_keypoints(structure.keypoints(), *this, ASV::createGlPoint, ASV::updateGlPoint)
	, m_planes(structure.planes(), *this, ASV::createGlPlane, ASV::updateGlPlane)
	, m_arrows(structure.planes(), *this, ASV::createGlArrow, ASV::updateGlArrow)
	, m_splines(structure.splines(), *this, ASV::createGlSpline, ASV::updateGlSpline)
	, m_polyLines(structure.splines(), *this, ASV::createGlPolyLine, ASV::updateGlPolyLine)
	, m_graphs(structure.graphs(), *this, ASV::createGlGraph, ASV::updateGlGraph)
{
	auto& images = structure.images();
	images.signalEntryRemoved.connect(this, [this](const std::string&, SharedImageSet& removed) { onImageRemoved(&removed); });
	images.signalEntryChanged.connect(this, [this](const std::string&, SharedImageSet& old, auto& entry) {
		onImageChanged(&old, entry.value().get());
	});
}

// The store visualisers go in reverse order of construction with their objects; the receiver
// base then ends the image connections.
AnatomicalStructureVisualiser::~AnatomicalStructureVisualiser() = default;

// Self is deduced as const or non-const, so one list serves both the reading methods and
// updateAll. A store visualiser left out here would be neither styled nor added to or taken out of
// the views.
template <class Self, class F>
void AnatomicalStructureVisualiser::forEachStoreVisualiser(Self& self, F&& f)
{
	f(self.m_meshes);
	f(self.m_meshOutlines);
	f(self.m_pointClouds);
	f(self.m_keypoints);
	f(self.m_planes);
	f(self.m_arrows);
	f(self.m_splines);
	f(self.m_polyLines);
	f(self.m_graphs);
}

std::vector<GlObject*> AnatomicalStructureVisualiser::glObjects() const
{
	// The pointers are borrowed: each object stays owned by its store visualiser and is valid only
	// as long as that keeps it.
	std::vector<GlObject*> objects;
	forEachStoreVisualiser(*this, [&](const auto& visualiser) {
		for (const auto& [key, object] : visualiser.glObjects())
			objects.push_back(object.get());
	});
	return objects;
}

void AnatomicalStructureVisualiser::addToViews(std::set<GlView*> views)
{
	forEachStoreVisualiser(*this, [&](const auto& visualiser) {
		for (GlView* view : views)
			for (const auto& [key, object] : visualiser.glObjects())
				view->addObject(object.get());
	});
}

void AnatomicalStructureVisualiser::removeFromViews(std::set<GlView*> views)
{
	// Finds the images through the structure's store, so this has to run while the store still
	// holds them.
	removeImagesFromViews(views);
	forEachStoreVisualiser(*this, [&](const auto& visualiser) {
		for (GlView* view : views)
			for (const auto& [key, object] : visualiser.glObjects())
				view->removeObject(object.get());
	});
}

void AnatomicalStructureVisualiser::removeImagesFromViews(std::set<GlView*> views)
{
	for (GlView* view : views)
		if (auto* sliceView = dynamic_cast<GlSliceView*>(view))
			for (const auto& [key, entry] : m_structure.images())
				if (entry.isValid() && entry.value())
					removeFromSlice(sliceView->slice(), entry.value().get());
}

const std::set<GlView*>& AnatomicalStructureVisualiser::views() const
{
	return m_owner.views();
}

DataComponentList& AnatomicalStructureVisualiser::dataComponents()
{
	return m_owner.dataComponents();
}

std::set<std::string> AnatomicalStructureVisualiser::pseudoClasses() const
{
	return m_owner.pseudoClasses(m_structure);
}

void AnatomicalStructureVisualiser::updateAll()
{
	// Classes and components are fetched once, so all objects and images of this pass are styled
	// for the same selection state.
	const std::set<std::string> classes = pseudoClasses();
	DataComponentList& components = dataComponents();
	// The two objects of a mesh, plane or spline share the style combined for the first.
	const AnatomyPlugin::RestylePass pass;
	forEachStoreVisualiser(*this, [&](auto& visualiser) {
		visualiser.updateAll(components, classes, m_structure);
	});
	updateImages(components, classes, m_structure);
}

void AnatomicalStructureVisualiser::updateImages(DataComponentList& dataComponents,
	const std::set<std::string>& pseudoClasses, AnatomicalStructure& structure)
{
	for (const auto& [key, entry] : structure.images())
	{
		if (!entry.isValid() || !entry.value())
			continue;
		// Slices know an image by the address of its set, not by its key in the store.
		SharedImageSet* images = entry.value().get();
		const auto combined = AnatomyPlugin::combinedItemStyle(
			dataComponents, structure, AnatomyPlugin::ContentType::Images, key, entry.attributes(), pseudoClasses);
		const Properties& style = *combined;
		const bool visible = AnatomyPlugin::styleValue(style, "visibility", true);
		for (GlView* view : views())
		{
			auto* sliceView = dynamic_cast<GlSliceView*>(view);
			if (!sliceView)
				continue;
			GlSlice& slice = sliceView->slice();
			if (!visible)
			{
				removeFromSlice(slice, images);
				continue;
			}
			GlSlice::DataList list = slice.data();
			// An image already in the list is skipped before its options are touched; otherwise
			// each restyle would reset the window and level.
			if (std::any_of(list.begin(), list.end(), [images](const auto& pair) { return pair.first == images; }))
				continue;
			// The options live in the image set's components and the list only points to them.
			// Window 1 around level 0.5 spans the values 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1.
			auto& options = images->components().getOrCreate<DisplayOptions2d>();
			options.setWindow(1.0);
			options.setLevel(0.5);
			list.emplace_back(images, &options);
			slice.setData(std::move(list));
		}
	}
}

void AnatomicalStructureVisualiser::onImageRemoved(const SharedImageSet* images)
{
	// The address is only compared with those in the lists; the image set itself is not read.
	for (GlView* view : views())
		if (auto* sliceView = dynamic_cast<GlSliceView*>(view))
			removeFromSlice(sliceView->slice(), images);
}

void AnatomicalStructureVisualiser::onImageChanged(const SharedImageSet* old, SharedImageSet* current)
{
	if (!current)
		return;
	for (GlView* view : views())
	{
		auto* sliceView = dynamic_cast<GlSliceView*>(view);
		if (!sliceView)
			continue;
		// The pair is rewritten in place to keep the drawing order: a list of A, old, B becomes A,
		// current, B. If the old image was not listed, for instance because its style hides it,
		// the slice is left alone and the next updateAll decides about the new one.
		GlSlice::DataList list = sliceView->slice().data();
		bool found = false;
		for (auto& [data, options] : list)
		{
			if (data != old)
				continue;
			found = true;
			auto& currentOptions = current->components().getOrCreate<DisplayOptions2d>();
			// Reads the previous options, so they must still exist when the signal arrives. This
			// has to come before the pointer is redirected below, and is skipped if both images
			// already share one options object.
			if (options && options != &currentOptions)
				currentOptions.takeOver(*options);
			data = current;
			options = &currentOptions;
		}
		if (found)
			sliceView->slice().setData(std::move(list));
	}
}

}
