// Assigns each element of a list (structures, by identifier) one of a fixed set of named choices
// and stores the assignment as one identifier list per choice. A row's check box stands for the
// first choice when checked and for the second when not; with at most two choices a check box in
// the header stands for the default of elements that no list names.
//
// Configured from, and written back to, a Properties block: "default" (bool) and one text list per
// choice name. On reading, an identifier named by several lists takes the earliest choice.
// Identifiers of the block that have no row are kept and written back under the choices that named
// them, so editing the rows never loses what the block said about other elements.
//
// Call order: the constructor, setElements, then configure. setElements drops every state.
// Clicking any check box emits signalParametersChanged once; configure and setElements are silent.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Signal.h"

#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

class QCheckBox;

namespace Talvenor::detail {

class CustomHeaderedTable;

class ListChoicesToSetsWidget
	: public QWidget
	, public SignalReceiver
	, public Configurable
{
	Q_OBJECT

public:
	struct Row
	{
		std::string identifier;
		std::string text;
		QCheckBox* checkBox = nullptr;  // owned by the row's cell widget
	};

	ListChoicesToSetsWidget(const std::vector<std::string>& choices, QWidget* parent);
	~ListChoicesToSetsWidget() override;

	// Replaces all rows: row i shows texts[i] and stands for identifiers[i], unchecked. Both lists
	// must be equally long; extra entries of the longer one are ignored.
	void setElements(const std::vector<std::string>& identifiers, const std::vector<std::string>& texts);

	// Element identifier → choice name of its row; a repeated identifier takes its later row's.
	std::map<std::string, std::string> getSelections() const;

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	CustomHeaderedTable* table() const { return m_table; }
	const std::vector<Row>& rows() const { return m_rows; }
	// Null with more than two choices.
	QCheckBox* defaultCheckBox() const { return m_defaultCheckBox; }

private:
	void setupUI();
	void createRow(int row, const std::string& identifier, const std::string& text);
	QWidget* createOptionsWidget(int row);

	CustomHeaderedTable* m_table = nullptr;
	std::vector<Row> m_rows;
	std::vector<std::string> m_choices;
	QCheckBox* m_defaultCheckBox = nullptr;
	// Per choice, the identifiers of the last configuration that matched no row.
	std::vector<std::set<std::string>> m_unmatched;
};

}
