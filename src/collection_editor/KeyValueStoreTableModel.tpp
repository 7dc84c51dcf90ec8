// Definitions of KeyValueStoreTableModel<T>; included by the one source that instantiates it.
#pragma once

#include "collection_editor/KeyValueStoreTableModel.h"

#include "collection_editor/KeyValueStoreRowMenu.tpp"

#include "collection_editor/HiddenAttribute.h"
#include "collection_editor/IsNoneOf.h"
#include "collections/AnatomicalStructureCollection.h"
#include "collections/SimplifyKey.h"
#include "model/KeyValueStore.h"

#include "host/core/AnnotationModel.h"
#include "host/core/DataModel.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Spline.h"
#include "host/gl/Interactive.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/QtHelpers.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QTableView>
#include <QWidget>

#include <Eigen/Core>

#include <iterator>
#include <sstream>

namespace Talvenor::internal {

namespace KeyValueStoreTableModelDetail {

inline const char* const logCategory = "KeyValueStoreTableModel";

template <class V>
QString vectorText(const V& vector, int precision)
{
	std::ostringstream stream;
	stream << vector.format(Eigen::IOFormat(precision, 0, ", ", " ", " ", " ", "", ""));
	return QString::fromStdString(stream.str());
}

inline QString valueText(const Eigen::Vector3d& value) { return vectorText(value, 3); }
inline QString valueText(const Eigen::Vector4d& value) { return vectorText(value, 4); }
inline QString valueText(const std::unique_ptr<Spline>& value)
{
	return QString("Spline with %1 points").arg(value ? value->numberOfPoints() : 0);
}
template <class U>
QString valueText(const std::unique_ptr<U>&)
{
	return QString("");
}

inline std::string trimmed(const QVariant& value)
{
	return value.toString().trimmed().toStdString();
}

// Adds the annotation, which leaves the annotation model as soon as the data it draws is deleted
// (its entry removed or replaced, its structure destroyed).
inline void addAnnotation(AnnotationModel& annotations, std::unique_ptr<InteractiveObject> annotation, const Data* parent,
						  const Data* drawn)
{
	InteractiveObject* added = annotation.get();
	if (drawn)
		drawn->signalDataDeleted.connect(added, [&annotations, added](const Data*) { annotations.remove(added); });
	annotations.add(std::move(annotation), parent, -1);
}

template <class G>
std::unique_ptr<InteractiveObject> interactive(std::unique_ptr<G> gl, const std::string& name)
{
	auto annotation = std::make_unique<Interactive<G>>(gl.release(), nullptr, true);
	annotation->setName(name);
	return annotation;
}

inline QAction* addMenuAction(QMenu* menu, const QString& text)
{
	QAction* action = menu->addAction(text);
	action->setShortcut(QKeySequence());
	return action;
}

}

template <class T>
KeyValueStoreTableModel<T>::KeyValueStoreTableModel(DisplayWidgetMulti* displayWidget, KeyValueStore<T>* store,
													AnatomicalStructureCollection* collection, QWidget* parent)
	: QAbstractTableModel(parent)
	, m_displayWidget(displayWidget)
	, m_store(store)
	, m_collection(collection)
	, m_box(std::make_unique<ExpandableGroupBox>(nullptr))
{
	m_box->setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
	m_box->setResizable(true);
	m_box->setDraggable(true);
	auto* close = new QAction(QtHelpers::generateMultiSizeIcon("IconClose.png", {}), "Close", m_box.get());
	QObject::connect(close, &QAction::triggered, m_box.get(), [this]() { m_box->hide(); });
	m_box->addAction(close);
	m_widget = new PropertiesWidget(nullptr);
	m_box->setWidget(m_widget);
	QObject::connect(m_widget, &PropertiesWidget::parameterChanged, this, [this](const std::string&) { onAttributesEdited(); });
	m_box->hide();
	connectStore();
	if (m_collection)
		m_collection->signalAboutToBeDeleted.connect(this, [this]() { m_collection = nullptr; });
}

template <class T>
KeyValueStoreTableModel<T>::~KeyValueStoreTableModel()
{
	m_box->close();
	m_inspectedKey.clear();
}

template <class T>
void KeyValueStoreTableModel<T>::connectStore()
{
	if (!m_store)
		return;
	// The box edits the entry's attributes in place: once the entry goes, so does the box. Rows
	// added or removed elsewhere reset the table so that a view never keeps rows the store lost.
	m_store->signalEntryRemoved.connect(this, [this](const std::string& key, typename KeyValueStore<T>::Reference) {
		if (!m_inspectedKey.empty() && key == m_inspectedKey)
			closeBox();
		if (!m_editing)
			resetRows();
	});
	m_store->signalEntryAdded.connect(this, [this](const std::string&, typename KeyValueStore<T>::Entry&) {
		if (!m_editing)
			resetRows();
	});
}

template <class T>
void KeyValueStoreTableModel<T>::resetRows()
{
	beginResetModel();
	endResetModel();
}

template <class T>
void KeyValueStoreTableModel<T>::closeBox()
{
	m_box->hide();
	m_inspectedKey.clear();
}

template <class T>
void KeyValueStoreTableModel<T>::setStore(KeyValueStore<T>* store)
{
	beginResetModel();
	if (m_store)
	{
		m_store->signalEntryRemoved.disconnect(static_cast<const SignalReceiver*>(this));
		m_store->signalEntryAdded.disconnect(static_cast<const SignalReceiver*>(this));
	}
	closeBox();
	m_store = store;
	connectStore();
	endResetModel();
}

template <class T>
auto KeyValueStoreTableModel<T>::rowIterator(int row) const
{
	// No row cache (it would go stale with the store); the walk starts from the nearer end.
	const int size = static_cast<int>(m_store->size());
	if (row < 0 || row >= size)
		return m_store->end();
	if (row > size / 2)
		return std::prev(m_store->end(), size - row);
	return std::next(m_store->begin(), row);
}

template <class T>
int KeyValueStoreTableModel<T>::rowCount(const QModelIndex& parent) const
{
	if (parent.isValid() || !m_store)
		return 0;
	return static_cast<int>(m_store->size());
}

template <class T>
int KeyValueStoreTableModel<T>::columnCount(const QModelIndex& parent) const
{
	return parent.isValid() ? 0 : ColumnCount;
}

template <class T>
std::string KeyValueStoreTableModel<T>::keyAt(int row) const
{
	if (!m_store || row < 0)
		return {};
	auto it = rowIterator(row);
	return it == m_store->end() ? std::string() : it->first;
}

template <class T>
QVariant KeyValueStoreTableModel<T>::data(const QModelIndex& index, int role) const
{
	using namespace KeyValueStoreTableModelDetail;
	if (isNoneOf(role, answeredRoles()) || !index.isValid() || index.model() != this || !m_store)
		return {};
	auto it = rowIterator(index.row());
	if (it == m_store->end())
		return {};
	auto& [key, entry] = *it;

	switch (index.column())
	{
	case Key:
		if (role == Qt::DisplayRole)
			return QString::fromStdString(Keys::simplifyKey(key));
		return QString::fromStdString(key);
	case Value:
		if (role == VisibilityRole)
			return {};
		if (!entry.isValid())
			return QString("");
		return valueText(entry.value());
	case Visibility:
	{
		if (role != VisibilityRole)
			return {};
		if (!entry.isValid())
			return false;
		if (hasHidden(entry.attributes()))
		{
			bool hidden = false;
			entry.attributes().param("hidden", hidden);
			return hidden;
		}
		// The first read gives the entry its attribute; listeners hear of it once.
		bool hidden = false;
		entry.modify([&hidden](Properties& attributes) { hidden = readHidden(attributes); });
		return hidden;
	}
	default: return {};
	}
}

template <class T>
bool KeyValueStoreTableModel<T>::setData(const QModelIndex& index, const QVariant& value, int)
{
	using namespace KeyValueStoreTableModelDetail;
	if (!m_store || !index.isValid() || index.model() != this || index.column() == Value || !value.isValid())
		return false;

	if (index.column() == Key)
	{
		const std::string newKey = trimmed(value);
		if (newKey.empty())
		{
			Log::error(logCategory, "Key must be non-empty.");
			return false;
		}
		auto it = rowIterator(index.row());
		if (it == m_store->end())
			return false;
		const std::string oldKey = it->first;
		if (newKey == oldKey)
			return false;
		if (m_store->has(newKey))
		{
			Log::error(logCategory, "Key '" + newKey + "' exists already.");
			return false;
		}
		// An entry without a value has nothing to move; renaming it would leave an empty entry.
		if (!it->second.isValid())
			return false;
		const Properties attributes = it->second.attributes();
		m_editing = true;
		T moved = m_store->take(oldKey);
		auto& entry = (*m_store)[newKey];
		entry = std::move(moved);
		entry.modify([&attributes](Properties& target) { target = attributes; });
		m_editing = false;
		resetRows();
		return true;
	}

	if (index.column() == Visibility)
	{
		const std::string key = trimmed(index.sibling(index.row(), Key).data(Qt::ToolTipRole));
		if (key.empty())
		{
			Log::error(logCategory, "Key must be non-empty.");
			return false;
		}
		if (!m_store->has(key))
		{
			Log::error("", "Key with key " + key + " does not exist in key-value store");
			return false;
		}
		auto& entry = (*m_store)[key];
		const bool hidden = value.toBool();
		entry.modify([hidden](Properties& attributes) { attributes.setParam("hidden", hidden); });
		if (!entry.isValid())
			return false;
		if (m_collection)
			m_collection->signalChanged.emitSignal();
		return true;
	}
	return false;
}

template <class T>
QVariant KeyValueStoreTableModel<T>::headerData(int section, Qt::Orientation orientation, int role) const
{
	if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
		return {};
	switch (section)
	{
	case Key: return QString("Key");
	case Value: return QString("Value");
	case Visibility: return QString("Visibility");
	default: return {};
	}
}

template <class T>
Qt::ItemFlags KeyValueStoreTableModel<T>::flags(const QModelIndex& index) const
{
	Qt::ItemFlags result = QAbstractTableModel::flags(index);
	if (index.isValid() && index.column() == Key)
		result |= Qt::ItemIsEditable;
	return result;
}

template <class T>
void KeyValueStoreTableModel<T>::inspect(const std::string& key, const QString& title, const QPoint& position)
{
	if (!m_store || !m_store->has(key) || !(*m_store)[key].isValid())
	{
		closeBox();
		return;
	}
	m_box->setTitle(title);
	m_box->move(position);
	m_widget->setProperties((*m_store)[key].attributes());
	m_inspectedKey = key;
	m_box->show();
}

template <class T>
void KeyValueStoreTableModel<T>::onAttributesEdited()
{
	if (!m_store)
		return;
	Properties values;
	m_widget->writeProperties(values);
	if (m_inspectedKey.empty() || !m_store->has(m_inspectedKey) || !(*m_store)[m_inspectedKey].isValid())
		Log::error("AnatomyPlugin.KeyValueStore", "Attempting to modify invalid entry");
	else
		(*m_store)[m_inspectedKey].modify([&values](Properties& attributes) { attributes.copyFrom(values); });
	if (m_collection)
		m_collection->signalChanged.emitSignal();
}

template <class T>
void KeyValueStoreTableModel<T>::removeEntry(const std::string& key)
{
	m_editing = true;
	m_store->take(key);
	m_editing = false;
	resetRows();
}

template <class T>
template <class V>
void KeyValueStoreTableModel<T>::storeValue(const std::string& key, V value)
{
	const bool existed = m_store->has(key);
	m_editing = true;
	auto& entry = (*m_store)[key];
	const bool stored = (entry = std::move(value));
	// A refused value leaves no empty entry behind under a new key.
	if (!stored && !existed)
		m_store->take(key);
	m_editing = false;
	resetRows();
}

template <class T>
void KeyValueStoreTableModel<T>::customMenuRequested(const QPoint& position, QTableView* view, DataModel* dataModel,
													 AnnotationModel* annotationModel)
{
	using namespace KeyValueStoreTableModelDetail;
	using Menu = RowMenuTraits<T>;
	if (!view || !m_store)
		return;

	std::string key;
	const QModelIndex hit = view->indexAt(position);
	if (hit.isValid() && view->model())
		key = view->model()->index(hit.row(), 0).data(Qt::ToolTipRole).toString().toStdString();

	auto* menu = new QMenu(view);
	menu->setAttribute(Qt::WA_DeleteOnClose);
	const Data* parentItem = m_collection;
	// Every action runs only while this model still shows the store the menu was built for.
	const QPointer<QAbstractTableModel> self(this);
	KeyValueStore<T>* const shown = m_store;
	auto bound = [self, shown, this]() { return self && m_store == shown; };
	auto connect = [](QAction* action, auto handler) {
		QObject::connect(action, &QAction::triggered, action, handler, Qt::DirectConnection);
	};
	auto validEntry = [this](const std::string& k) -> typename KeyValueStore<T>::Entry* {
		if (!m_store->has(k) || !(*m_store)[k].isValid())
			return nullptr;
		return &(*m_store)[k];
	};

	if (!key.empty())
	{
		connect(addMenuAction(menu, "Remove"), [=, this]() {
			if (bound())
				removeEntry(key);
		});
		connect(addMenuAction(menu, "Inspect Properties"), [=, this]() {
			if (!bound())
				return;
			const QRect geometry = menu->geometry();
			inspect(key, QString("Inspect Properties of \"") + QString::fromStdString(key) + "\"",
					QPoint(geometry.x() + geometry.width() / 2, geometry.y() + 10));
		});
	}

	if constexpr (Menu::transfers)
	{
		if (!key.empty())
		{
			connect(addMenuAction(menu, "Go To"), [=, this]() {
				if (!bound() || !m_displayWidget)
					return;
				if (auto* entry = validEntry(key))
				{
					std::unique_ptr<GlObject> temporary;
					if constexpr (KeyValueStore<T>::Traits::isPointer)
						temporary = Menu::goTo(*entry->value());
					else
						temporary = Menu::goTo(entry->value());
					m_displayWidget->centerOnObject(temporary.get(), nullptr);
				}
			});
			if constexpr (Menu::showInAnnotations)
				connect(addMenuAction(menu, "Show in Annotations"), [=]() {
					if (!bound() || !annotationModel)
						return;
					if (auto* entry = validEntry(key))
						addAnnotation(*annotationModel, interactive(Menu::view(*entry->value()), key), parentItem, entry->value().get());
				});
			connect(addMenuAction(menu, Menu::cloneText), [=]() {
				if (!bound())
					return;
				auto* entry = validEntry(key);
				if (!entry)
					return;
				if constexpr (Menu::fromData)
				{
					if (!dataModel)
						return;
					auto copy = Menu::copy(*entry->value());
					copy->setName(key);
					dataModel->add(std::move(copy), "", nullptr);
				}
				else if constexpr (Menu::showInAnnotations)
				{
					// The annotation draws the copy, which the data model keeps.
					if (!dataModel || !annotationModel)
						return;
					auto copy = Menu::copy(*entry->value());
					addAnnotation(*annotationModel, interactive(Menu::view(*copy), key), parentItem, copy.get());
					dataModel->add(std::move(copy), "", nullptr);
				}
				else
				{
					if (!annotationModel)
						return;
					if constexpr (KeyValueStore<T>::Traits::isPointer)
						addAnnotation(*annotationModel, interactive(Menu::annotation(*entry->value()), key), parentItem, nullptr);
					else
						addAnnotation(*annotationModel, interactive(Menu::annotation(entry->value()), key), parentItem, nullptr);
				}
			});
		}

		// Sources, each with its name and a way to take a value from it while it still exists.
		struct Source
		{
			QString label;
			std::function<void(bool replace)> apply;
		};
		std::vector<Source> sources;
		// Through a pointer of its own: a type whose menu never takes a value leaves this generic
		// lambda uninstantiated, and an explicit capture of `this` would then count as unused.
		KeyValueStoreTableModel* const model = this;
		auto addOrReplace = [=](bool replace, const std::string& name, auto value) {
			std::string target = replace ? key : QString::fromStdString(name).trimmed().toStdString();
			if (target.empty())
			{
				Log::error(logCategory, "Key must be non-empty.");
				return;
			}
			model->storeValue(target, std::move(value));
		};
		if constexpr (Menu::fromAnnotations)
		{
			if (annotationModel)
				for (InteractiveObject* annotation : annotationModel->getAnnotations(parentItem, true))
					if (dynamic_cast<typename Menu::Gl*>(annotation->glObject()))
						sources.push_back({QString::fromStdString(annotation->name()), [=](bool replace) {
							const auto listed = annotationModel->getAnnotations(parentItem, true);
							if (std::find(listed.begin(), listed.end(), annotation) == listed.end())
								return;
							auto value = Menu::take(*static_cast<typename Menu::Gl*>(annotation->glObject()));
							if (value)
								addOrReplace(replace, annotation->name(), std::move(*value));
						}});
		}
		else
		{
			if (dataModel)
				for (Data* item : dataModel->getAll(0, 0))
					if (auto* source = dynamic_cast<typename Menu::Source*>(item))
						sources.push_back({QString::fromStdString(source->name()), [=](bool replace) {
							if (dataModel->contains(item))
								addOrReplace(replace, source->name(), Menu::copy(*source));
						}});
		}

		if (!sources.empty())
		{
			QMenu* add = menu->addMenu(Menu::addText);
			QMenu* replace = key.empty() ? nullptr : menu->addMenu(Menu::replaceText);
			for (const Source& source : sources)
			{
				connect(addMenuAction(add, source.label), [=, apply = source.apply]() {
					if (bound())
						apply(false);
				});
				if (replace)
					connect(addMenuAction(replace, source.label), [=, apply = source.apply]() {
						if (bound())
							apply(true);
					});
			}
		}
	}

	menu->popup(view->viewport()->mapToGlobal(position));
}

}
