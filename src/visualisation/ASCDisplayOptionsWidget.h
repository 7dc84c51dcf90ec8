// The panel of a shown collection's simple display parameters (never its style sheets). An edit
// configures the display options once, which restyles the collection; any change of the options
// reloads the panel, without echoing back into the options, and asks the display to refresh.
// The panel forgets a collection that is deleted while it is open.
#pragma once

#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <QWidget>

#include <string>

namespace Talvenor {

class AnatomicalStructureCollection;
class PropertiesWidget;

namespace GUI {
class DisplayBase;
class View;
}

class ASCDisplayOptionsWidget
	: public QWidget
	, public SignalReceiver
{
public:
	// A top-level widget; the caller takes it over. The display outlives it.
	ASCDisplayOptionsWidget(AnatomicalStructureCollection& collection, GUI::DisplayBase& display, GUI::View& view);
	~ASCDisplayOptionsWidget() override;

	PropertiesWidget& editor() const { return *m_editor; }
	// The edited copy of the options' configuration, without the style sheets.
	const Properties& values() const { return m_values; }

private:
	void onEditorChanged();
	void onOptionsChanged();
	// The options' configuration without the sheets.
	void readOptions();

	PropertiesWidget* m_editor = nullptr;
	Properties m_values;
	AnatomicalStructureCollection* m_collection;
	GUI::DisplayBase& m_display;
};

}
