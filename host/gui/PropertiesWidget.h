// The host's property editor: a form that shows one Properties block for editing and writes the
// edited values back into a block.
//
// Each parameter gets an editor by its value: a check box for a truth value, a list of names for
// a whole number that picks one of the names its "values" attribute lists ("None, Focus, All":
// 0 to 2), a spin box for any other whole number or a number, four spin boxes and a swatch for a
// colour (type code 7, or a 4-vector value), a line for everything else. Sub-blocks show as nested group boxes, titled by their
// "label" attribute or else by their name. Parameters with the attribute ("hidden", "true") are
// neither shown nor written. A parameter's label is its "label" attribute, or else its name,
// split at camel-case humps unless that is switched off. Each editor widget is named after the
// parameter's path ("Declarations/color").
//
// A user's change of a value emits the Qt signal parameterChanged with the parameter's path, then
// the host signal signalChanged; loading a block emits signalChanged only. writeProperties()
// writes every shown parameter into a block; values the user did not change go back exactly as
// they were loaded.
//
// A custom widget (setCustomWidget) edits a whole sub-block in place of the nested group: it is a
// Configurable that is configured from the sub-block when a block is shown and writes the
// sub-block back in writeProperties(); its signalParametersChanged counts as a user's edit of the
// sub-block.
#pragma once

#include "host/core/Signal.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFormLayout;
class QVBoxLayout;

namespace Talvenor {

class Configurable;
class Properties;

class PropertiesWidget : public QWidget
{
	Q_OBJECT

public:
	explicit PropertiesWidget(QWidget* parent = nullptr);
	~PropertiesWidget() override;

	// On by default; relabels what is shown.
	void setSplitCamelCase(bool split);
	bool splitCamelCase() const { return m_splitCamelCase; }

	// Shows the block for editing, replacing what was shown.
	void setProperties(const Properties& properties);
	// Writes the shown parameters into the block: each replaces the value of the parameter of that
	// name (keeping that parameter's type code and attributes) or is added whole; missing
	// sub-blocks are created. Parameters of the block that are not shown stay as they are.
	void writeProperties(Properties& properties) const;

	// Takes the widget, which must also be a Configurable, as the editor of every sub-block of that
	// name from the next setProperties() on, replacing (and deleting) an earlier one of that name.
	// A widget that is not a Configurable is deleted and nothing changes.
	void setCustomWidget(const std::string& name, QWidget* widget);
	QWidget* customWidget(const std::string& name) const;

	// Number of parameters shown.
	int numShownParameters() const { return static_cast<int>(m_fields.size()); }

	// The shown values changed: after a user's edit and after setProperties().
	Signal<> signalChanged;

signals:
	// The user changed the value of the parameter at that path.
	void parameterChanged(const std::string& name);

private:
	struct Field;

	void addBlock(const Properties& block, QFormLayout* form, const std::vector<std::pair<std::string, int>>& path);
	void addField(const Properties& block, std::size_t index, QFormLayout* form, const std::vector<std::pair<std::string, int>>& path);
	// Called by an editor widget of the field after the user touched it.
	void onEdited(Field& field);
	QString labelText(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) const;
	void relabel();

	struct Custom
	{
		std::string name;
		QWidget* widget = nullptr;
		Configurable* configurable = nullptr;
		// The sub-block it shows, while shown.
		std::optional<std::vector<std::pair<std::string, int>>> shownAt;
	};
	Custom* customFor(const std::string& name);

	bool m_splitCamelCase = true;
	std::vector<Custom> m_customs;
	QVBoxLayout* m_layout = nullptr;
	QWidget* m_form = nullptr;
	std::vector<std::unique_ptr<Field>> m_fields;
	// Group boxes of sub-blocks with the name and attributes they are titled from.
	struct Group;
	std::vector<std::unique_ptr<Group>> m_groups;
};

}
