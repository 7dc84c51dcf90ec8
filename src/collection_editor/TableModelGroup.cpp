/*
 * Creates and rebinds the table models that show the stores of a collection or of one structure.
 * The first init() ties the models to the collection's stores for good measure of a fixed section;
 * the second creates them without stores, and bind() then points them at whichever structure is in
 * focus. bind() also listens for that structure's deletion and unbinds itself, so the models do
 * not keep pointers to stores that are going away. A structure bound before init() is not
 * remembered by the new models, so init() has to come first.
 */
#include "collection_editor/TableModelGroup.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"


namespace Talvenor::internal {

namespace {

// The group owns its models; a Qt parent would delete them a second time.
template <class T>
void replace(std::unique_ptr<KeyValueStoreTableModel<T>>& slot, DisplayWidgetMulti* displayWidget, KeyValueStore<T>* store,
			 AnatomicalStructureCollection* collection)
{
	// The new model is complete before the assignment destroys the one previously held in the
	// slot, so calling init() again replaces the models.
	slot = std::make_unique<KeyValueStoreTableModel<T>>(displayWidget, store, collection, nullptr);
}

}

TableModelGroup::TableModelGroup() = default;
// Defined here, where the includes supply the types that the header only forward-declares and that
// the models' destruction may need.
TableModelGroup::~TableModelGroup() = default;

void TableModelGroup::init(AnatomicalStructureCollection* collection, DisplayWidgetMulti* displayWidget)
{
	// Without a collection there are no stores to take addresses of; models from an earlier call
	// stay as they are.
	if (!collection)
		return;
	replace(meshes, displayWidget, &collection->meshes(), collection);
	replace(pointClouds, displayWidget, &collection->pointClouds(), collection);
	replace(keypoints, displayWidget, &collection->keypoints(), collection);
	replace(splines, displayWidget, &collection->splines(), collection);
	replace(images, displayWidget, &collection->images(), collection);
	replace(planes, displayWidget, &collection->planes(), collection);
	replace(graphs, displayWidget, &collection->graphs(), collection);
}

// The unnamed widget argument serves to select this overload. The element types are spelled out
// because a bare nullptr gives the compiler no store type from which to deduce T.
void TableModelGroup::init(AnatomicalStructureCollection* collection, DisplayWidgetMulti* displayWidget, QWidget*)
{
	replace<std::unique_ptr<Mesh>>(meshes, displayWidget, nullptr, collection);
	replace<std::unique_ptr<PointCloud>>(pointClouds, displayWidget, nullptr, collection);
	replace<Eigen::Vector3d>(keypoints, displayWidget, nullptr, collection);
	replace<std::unique_ptr<Spline>>(splines, displayWidget, nullptr, collection);
	replace<std::unique_ptr<SharedImageSet>>(images, displayWidget, nullptr, collection);
	replace<Eigen::Vector4d>(planes, displayWidget, nullptr, collection);
	replace<std::unique_ptr<Graph>>(graphs, displayWidget, nullptr, collection);
}

void TableModelGroup::bind(AnatomicalStructure* structure)
{
	// Drops the link to the previously bound structure first. If A is bound and then B, a leftover
	// connection would let the deletion of A unbind the tables that now show B.
	boundStructureGuard.disconnectAllSignals();
	// Reacts before the structure is gone and re-enters bind() with null, which takes the stores
	// away from the models.
	if (structure)
		structure->signalAboutToBeDeleted.connect(&boundStructureGuard, [this]() { bind(nullptr); });
	// Each slot is tested on its own, since the slots are empty until init() has run; a null
	// structure passes a null store on to the model.
	if (meshes)
		meshes->setStore(structure ? &structure->meshes() : nullptr);
	if (pointClouds)
		pointClouds->setStore(structure ? &structure->pointClouds() : nullptr);
	if (keypoints)
		keypoints->setStore(structure ? &structure->keypoints() : nullptr);
	if (splines)
		splines->setStore(structure ? &structure->splines() : nullptr);
	if (images)
		images->setStore(structure ? &structure->images() : nullptr);
	if (planes)
		planes->setStore(structure ? &structure->planes() : nullptr);
	if (graphs)
		graphs->setStore(structure ? &structure->graphs() : nullptr);
}

}
