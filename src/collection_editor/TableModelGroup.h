// The seven store tables of one section of the editor panel (every store but deformations),
// bound either to a collection's own stores or, unbound at first, to the focused structure's.
#pragma once

#include "collection_editor/KeyValueStoreTableModel.h"

#include "host/core/Signal.h"

#include <Eigen/Core>

#include <memory>

class QWidget;

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class DisplayWidgetMulti;
class Graph;
class Mesh;
class PointCloud;
class SharedImageSet;
class Spline;

namespace internal {

struct TableModelGroup
{
	TableModelGroup();
	~TableModelGroup();

	// Models over the collection's own stores.
	void init(AnatomicalStructureCollection* collection, DisplayWidgetMulti* displayWidget);
	// Unbound models; the group owns them whatever the parent widget is.
	void init(AnatomicalStructureCollection* collection, DisplayWidgetMulti* displayWidget, QWidget* parent);

	// Binds every model to the structure's stores (null unbinds them).
	void bind(AnatomicalStructure* structure);

	// Declared so that destruction goes meshes first, graphs last.
	std::unique_ptr<KeyValueStoreTableModel<std::unique_ptr<Graph>>> graphs;
	std::unique_ptr<KeyValueStoreTableModel<Eigen::Vector4d>> planes;
	std::unique_ptr<KeyValueStoreTableModel<std::unique_ptr<SharedImageSet>>> images;
	std::unique_ptr<KeyValueStoreTableModel<std::unique_ptr<Spline>>> splines;
	std::unique_ptr<KeyValueStoreTableModel<Eigen::Vector3d>> keypoints;
	std::unique_ptr<KeyValueStoreTableModel<std::unique_ptr<PointCloud>>> pointClouds;
	std::unique_ptr<KeyValueStoreTableModel<std::unique_ptr<Mesh>>> meshes;

	// Follows the bound structure: a collection destroys its structures without announcing their
	// removal, so the models let go of a structure's stores when it is about to be deleted.
	SignalReceiver boundStructureGuard;
};

}

}
