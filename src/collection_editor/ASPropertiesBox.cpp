/*
 * Shows the attributes of one structure in a floating editor and writes each edit back. The menu
 * entry leads to inspect(), which lets go of the previous structure through unbind(), fills and
 * shows the box, and then connects the edit, deletion and removal signals. The last two end in
 * unbind() again, so m_structure and m_collection are set and cleared together.
 */
#include "collection_editor/ASPropertiesBox.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/AnatomicalStructureWrapper.h"

#include "host/core/Properties.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/QtHelpers.h"

#include <QAction>
#include <QMenu>

namespace Talvenor::internal {

ASPropertiesBox::ASPropertiesBox()
	: m_box(std::make_unique<ExpandableGroupBox>(nullptr))
{
	m_box->setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
	m_box->setResizable(true);
	m_box->setDraggable(true);
	auto* close = new QAction(QtHelpers::generateMultiSizeIcon("IconClose.png", {}), "Close", m_box.get());
	// Closing only hides the box; the structure stays bound until unbind() runs.
	QObject::connect(close, &QAction::triggered, m_box.get(), [this]() { m_box->hide(); });
	m_box->addAction(close);
	m_box->setWidget(new PropertiesWidget(nullptr));
	m_box->hide();
}

ASPropertiesBox::~ASPropertiesBox()
{
	// This Qt connection is kept apart from the SignalReceiver ones, so it is cut by hand.
	QObject::disconnect(m_connection);
}

PropertiesWidget* ASPropertiesBox::widget() const
{
	return static_cast<PropertiesWidget*>(m_box->widget());
}

void ASPropertiesBox::viewModifyAttributes(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
										   MainWindowBase*)
{
	if (!menu)
		return;
	QAction* action = menu->addAction("Inspect properties");
	action->setStatusTip("Inspect properties");
	auto structureRef = std::make_shared<AnatomicalStructureWrapper>(&structure);
	auto collectionRef = std::make_shared<AnatomicalStructureWrapper>(&collection);
	QObject::connect(action, &QAction::triggered, action, [this, menu, structureRef, collectionRef, s = &structure, c = &collection]() {
		// The raw pointers are used only after both wrappers report valid, and a structure that
		// has left the collection (index below 0) is not opened.
		if (!structureRef->isValid() || !collectionRef->isValid() || c->anatomicalStructureIndex(s) < 0)
			return;
		// The box goes to the middle of the menu, 10 below its top: a menu at (100, 40) with width
		// 200 gives (200, 50).
		const QRect geometry = menu->geometry();
		inspect(*s, *c, QPoint(geometry.x() + geometry.width() / 2, geometry.y() + 10));
	});
}

void ASPropertiesBox::inspect(AnatomicalStructure& structure, AnatomicalStructureCollection& collection, const QPoint& position)
{
	// Has to precede setProperties: with the old connection still in place, filling the editor
	// could pass for an edit.
	unbind();
	m_structure = &structure;
	m_collection = &collection;
	PropertiesWidget* shown = widget();
	shown->setProperties(structure.attributes());
	m_box->setTitle(QString("Inspect Properties of \"") + QString::fromStdString(structure.describe()) + "\"");
	m_box->move(position);
	m_box->show();

	m_connection = QObject::connect(shown, &PropertiesWidget::parameterChanged, shown, [this](const std::string&) {
		if (!m_structure)
			return;
		// The whole set is written back, whichever parameter changed.
		Properties values;
		widget()->writeProperties(values);
		m_structure->attributes().copyFrom(values);
		m_collection->signalChanged.emitSignal();
		m_collection->signalSelectionChanged.emitSignal();
	});
	structure.signalAboutToBeDeleted.connect(this, [this]() { unbind(); });
	collection.signalAboutToBeDeleted.connect(this, [this]() { unbind(); });
	collection.signalAnatomicalStructureRemoved.connect(this, [this](AnatomicalStructure* removed) {
		if (removed == m_structure)
			unbind();
	});
}

void ASPropertiesBox::unbind()
{
	QObject::disconnect(m_connection);
	m_connection = {};
	disconnectAllSignals();
	// With nothing bound, as on the first inspect(), there is no box to hide.
	if (m_structure)
		m_box->hide();
	m_structure = nullptr;
	m_collection = nullptr;
}

}
