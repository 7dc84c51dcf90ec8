// Item model of one store table of the editor: Key, Value and Visibility of every entry of a
// KeyValueStore<T>, in key order, plus a floating box that edits the attributes of one entry.
//
// The model reads the store on every request and keeps no rows: a view learns of changes through
// model resets, after the model's own rename, setStore, the row menu's edits and entries added to
// or removed from the store elsewhere (value changes show at the next repaint). Editing
// the Key column renames the entry (trimmed, non-empty, not taken), editing the Visibility column
// sets the entry's "hidden" attribute. The attribute box only ever edits the entry it shows: it
// closes when that entry leaves the store and when the model is bound to another store.
//
// Instantiated for the seven content types shown by the editor (every store but deformations).
#pragma once

#include "host/core/Signal.h"

#include <QAbstractTableModel>
#include <QPointer>

class QTableView;

#include <memory>
#include <string>

namespace Talvenor {

class AnatomicalStructureCollection;
class AnnotationModel;
class DataModel;
class DisplayWidgetMulti;
class ExpandableGroupBox;
class PropertiesWidget;
template <class T>
class KeyValueStore;

namespace internal {

template <class T>
class KeyValueStoreTableModel
	: public QAbstractTableModel
	, public SignalReceiver
{
public:
	enum ColumnID
	{
		Key = 0,
		Value,
		Visibility,
		ColumnCount
	};

	KeyValueStoreTableModel(DisplayWidgetMulti* displayWidget, KeyValueStore<T>* store, AnatomicalStructureCollection* collection,
							QWidget* parent);
	~KeyValueStoreTableModel() override;

	// Binds another store (null unbinds), closes the attribute box and resets the model.
	void setStore(KeyValueStore<T>* store);
	KeyValueStore<T>* store() const { return m_store; }

	int rowCount(const QModelIndex& parent = QModelIndex()) const override;
	int columnCount(const QModelIndex& parent = QModelIndex()) const override;
	QVariant data(const QModelIndex& index, int role) const override;
	bool setData(const QModelIndex& index, const QVariant& value, int role) override;
	QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
	Qt::ItemFlags flags(const QModelIndex& index) const override;

	// The row menu of the table at `position` (viewport coordinates of `view`): "Remove" and
	// "Inspect Properties" for a hit row, then the transfers to and from annotations (meshes,
	// point clouds, keypoints, splines) or data items (images, graphs). Pops up without waiting.
	// Actions act only while the model is still bound to the store it showed when the menu opened.
	void customMenuRequested(const QPoint& position, QTableView* view, DataModel* dataModel, AnnotationModel* annotationModel);

	// The key of the row, or the empty text when there is no such row.
	std::string keyAt(int row) const;

	// Shows the attributes of the entry under the key in the box, titled and placed at `position`
	// (global coordinates). A key without a valid entry closes the box instead.
	void inspect(const std::string& key, const QString& title, const QPoint& position);
	ExpandableGroupBox* entryPropertiesBox() const { return m_box.get(); }
	PropertiesWidget* entryPropertiesWidget() const { return m_widget; }
	const std::string& inspectedKey() const { return m_inspectedKey; }

	DisplayWidgetMulti* displayWidget() const { return m_displayWidget.data(); }
	AnatomicalStructureCollection* collection() const { return m_collection; }

private:
	// The entry at position `row` in key order, or end() for a row outside the store.
	auto rowIterator(int row) const;
	void connectStore();
	void resetRows();
	void closeBox();
	void onAttributesEdited();
	// The row menu's store edits; each resets the table once.
	void removeEntry(const std::string& key);
	template <class V>
	void storeValue(const std::string& key, V value);

	QPointer<DisplayWidgetMulti> m_displayWidget;
	KeyValueStore<T>* m_store;
	AnatomicalStructureCollection* m_collection;
	std::unique_ptr<ExpandableGroupBox> m_box;
	PropertiesWidget* m_widget = nullptr;
	std::string m_inspectedKey;
	// Set while the model changes the store itself, which resets the table once at the end.
	bool m_editing = false;
};

}

}
