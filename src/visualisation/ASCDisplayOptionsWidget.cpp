/*
 * Links a property editor to a collection's display options through m_values, a copy of their
 * configuration. Edits run from the editor through m_values into configure(); changes of the
 * options run back through readOptions() into the editor. Both paths stop once the deletion signal
 * has cleared m_collection.
 */
#include "visualisation/ASCDisplayOptionsWidget.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/PropertiesWidget.h"

#include <QVBoxLayout>

namespace Talvenor {

ASCDisplayOptionsWidget::ASCDisplayOptionsWidget(AnatomicalStructureCollection& collection, GUI::DisplayBase& display,
	GUI::View&)
	: m_collection(&collection)
	, m_display(display)
{
	auto* layout = new QVBoxLayout(this);
	ASCDisplayOptions& options = collection.components().getOrCreate<ASCDisplayOptions>();
	// Loaded before the editor is filled and connected, so the initial values do not count as an
	// edit.
	readOptions();
	m_editor = new PropertiesWidget();
	m_editor->setProperties(m_values);
	layout->addWidget(m_editor);
	QObject::connect(m_editor, &PropertiesWidget::parameterChanged, this, [this](const std::string&) { onEditorChanged(); });
	options.signalParametersChanged.connect(this, [this] { onOptionsChanged(); });
	collection.signalDataDeleted.connect(this, [this](const Data*) { m_collection = nullptr; });
}

ASCDisplayOptionsWidget::~ASCDisplayOptionsWidget()
{
	disconnectAllSignals();
}

void ASCDisplayOptionsWidget::readOptions()
{
	if (!m_collection)
		return;
	ASCDisplayOptions& options = m_collection->components().getOrCreate<ASCDisplayOptions>();
	m_values = Properties();
	options.configuration(&m_values);
	m_values.removeSubProperties(options.styleSheets.name());
}

void ASCDisplayOptionsWidget::onEditorChanged()
{
	if (!m_collection)
		return;
	ASCDisplayOptions& options = m_collection->components().getOrCreate<ASCDisplayOptions>();
	m_editor->writeProperties(m_values);
	// Removed here as well as on reading, so configure() gets no style sheet entries from this
	// panel.
	m_values.removeSubProperties(options.styleSheets.name());
	options.configure(&m_values);
}

void ASCDisplayOptionsWidget::onOptionsChanged()
{
	if (!m_collection)
		return;
	ASCDisplayOptions& options = m_collection->components().getOrCreate<ASCDisplayOptions>();
	// If refilling the editor raised parameterChanged, onEditorChanged() would configure the
	// options and their signal would lead back here. The blocker lasts until the function returns.
	SignalBlocker blocker(options.signalParametersChanged, *this);
	readOptions();
	m_editor->setProperties(m_values);
	m_display.refresh();
}

}
