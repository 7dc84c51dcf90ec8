/*
 * Shows a two-column table of structures and check boxes and translates between its states and one
 * identifier list per choice. m_rows mirrors the table rows in order and points at the check boxes
 * inside their cells, so both are always rebuilt together. m_unmatched runs parallel to m_choices
 * and carries identifiers without a row from configure to configuration. Handlers listen to
 * clicked, which Qt does not emit for setChecked, and that keeps changes made by code silent.
 */
#include "registration/ui/ListChoicesToSetsWidget.h"

#include "registration/ui/CustomHeaderedTable.h"

#include "host/core/Properties.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvenor::detail {

ListChoicesToSetsWidget::ListChoicesToSetsWidget(const std::vector<std::string>& choices, QWidget* parent)
	: QWidget(parent)
	, m_choices(choices)
	, m_unmatched(choices.size())
{
	setupUI();
}

ListChoicesToSetsWidget::~ListChoicesToSetsWidget() = default;

void ListChoicesToSetsWidget::setupUI()
{
	auto* layout = new QVBoxLayout(this);
	layout->setContentsMargins(0, 0, 0, 0);

	m_table = new CustomHeaderedTable(this);
	m_table->setColumnCount(2);
	// Empty labels keep Qt from painting its column numbers behind the header widgets.
	m_table->setHorizontalHeaderLabels({QString(), QString()});

	if (m_choices.size() <= 2)
	{
		m_defaultCheckBox = new QCheckBox;
		connect(m_defaultCheckBox, &QAbstractButton::clicked, this, [this] {
			const bool checked = m_defaultCheckBox->isChecked();
			// The rows change without emitting their own signal, so one click on the default is
			// announced once, however many rows there are.
			for (const Row& row : m_rows)
				row.checkBox->setChecked(checked);
			signalParametersChanged.emitSignal();
		});
		auto* header = new QWidget;
		auto* headerLayout = new QHBoxLayout(header);
		headerLayout->setContentsMargins(0, 0, 0, 0);
		headerLayout->addWidget(new QLabel("Default"));
		headerLayout->addWidget(m_defaultCheckBox);
		m_table->setHorizontalHeaderItemWidget(1, header);
	}

	auto* caption = new QWidget;
	auto* captionLayout = new QHBoxLayout(caption);
	captionLayout->setContentsMargins(0, 0, 0, 0);
	captionLayout->addWidget(new QLabel("Structure"));
	m_table->setHorizontalHeaderItemWidget(0, caption);

	QHeaderView* header = m_table->horizontalHeader();
	header->setSectionResizeMode(0, QHeaderView::Stretch);
	header->setSectionResizeMode(1, QHeaderView::Stretch);
	header->setMinimumHeight(35);
	header->setDefaultAlignment(Qt::AlignLeft);
	m_table->verticalHeader()->hide();

	layout->addWidget(m_table);
}

void ListChoicesToSetsWidget::setElements(const std::vector<std::string>& identifiers, const std::vector<std::string>& texts)
{
	const std::size_t count = std::min(identifiers.size(), texts.size());
	// The rows hold raw pointers to check boxes in the old cells, so they go before the table's
	// contents do.
	m_rows.clear();
	for (auto& unmatched : m_unmatched)
		unmatched.clear();
	m_table->clearContents();
	m_table->setRowCount(static_cast<int>(count));
	for (std::size_t i = 0; i < count; ++i)
		createRow(static_cast<int>(i), identifiers[i], texts[i]);
}

void ListChoicesToSetsWidget::createRow(int row, const std::string& identifier, const std::string& text)
{
	auto* item = new QTableWidgetItem(QString::fromUtf8(text.c_str()));
	item->setData(Qt::ToolTipRole, QString::fromStdString(identifier));
	m_table->setItem(row, 0, item);
	QWidget* cell = createOptionsWidget(row);
	m_table->setCellWidget(row, 1, cell);
	// The cell's layout has made the check box a child of the cell, which is why findChild gets
	// it.
	m_rows.push_back(Row{identifier, text, cell->findChild<QCheckBox*>()});
}

QWidget* ListChoicesToSetsWidget::createOptionsWidget(int)
{
	auto* cell = new QWidget;
	auto* layout = new QHBoxLayout(cell);
	layout->setContentsMargins(5, 0, 5, 0);
	auto* checkBox = new QCheckBox;
	layout->addWidget(checkBox);
	layout->addStretch();
	connect(checkBox, &QAbstractButton::clicked, this, [this] { signalParametersChanged.emitSignal(); });
	return cell;
}

std::map<std::string, std::string> ListChoicesToSetsWidget::getSelections() const
{
	std::map<std::string, std::string> selections;
	for (const Row& row : m_rows)
	{
		// Checked is index 0 and unchecked index 1. With a single choice an unchecked row has
		// none, and erasing then lets it override an earlier row with the same identifier.
		if (!row.checkBox)
			continue;
		// Without a choice for its state a row names no choice.
		const std::size_t choice = row.checkBox->isChecked() ? 0 : 1;
		if (choice < m_choices.size())
			selections[row.identifier] = m_choices[choice];
		else
			selections.erase(row.identifier);
	}
	return selections;
}

void ListChoicesToSetsWidget::configuration(Properties* properties) const
{
	if (!properties)
		return;
	const std::map<std::string, std::string> selections = getSelections();
	if (m_defaultCheckBox)
		properties->setParam("default", m_defaultCheckBox->isChecked());
	for (std::size_t k = 0; k < m_choices.size(); ++k)
	{
		// Starts from the kept identifiers and adds those of the rows; the set sorts them and
		// drops duplicates. With z kept for the first choice, x checked and y unchecked, the first
		// list becomes x, z and the second y.
		std::set<std::string> identifiers = m_unmatched[k];
		for (const auto& [identifier, choice] : selections)
			if (choice == m_choices[k])
				identifiers.insert(identifier);
		properties->setParam(m_choices[k], std::vector<std::string>(identifiers.begin(), identifiers.end()));
	}
}

void ListChoicesToSetsWidget::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Stays false when the block holds no default.
	bool defaultValue = false;
	properties->param("default", defaultValue);
	if (m_defaultCheckBox)
		m_defaultCheckBox->setChecked(defaultValue);

	std::vector<std::set<std::string>> lists(m_choices.size());
	std::vector<bool> present(m_choices.size(), false);
	for (std::size_t k = 0; k < m_choices.size(); ++k)
	{
		std::vector<std::string> list;
		present[k] = properties->param(m_choices[k], list);
		lists[k].insert(list.begin(), list.end());
	}

	std::set<std::string> rowIdentifiers;
	for (const Row& row : m_rows)
	{
		rowIdentifiers.insert(row.identifier);
		bool checked = defaultValue;
		// The earliest choice that names the row decides it.
		for (std::size_t k = 0; k < m_choices.size(); ++k)
		{
			if (lists[k].count(row.identifier))
			{
				// Only the first choice checks the box. A row named by a later one is unchecked
				// even when the default is true, and a row named by none takes the default.
				checked = k == 0;
				break;
			}
		}
		row.checkBox->setChecked(checked);
	}

	for (std::size_t k = 0; k < m_choices.size(); ++k)
	{
		// A list the block does not hold leaves what was kept for that choice.
		if (!present[k])
			continue;
		// Identifiers that have a row are left out, since the check box now holds their state and
		// a kept copy would be written back even after the row was changed. One without a row
		// stays under every choice that named it.
		m_unmatched[k].clear();
		for (const std::string& identifier : lists[k])
			if (!rowIdentifiers.count(identifier))
				m_unmatched[k].insert(identifier);
	}
}

}
