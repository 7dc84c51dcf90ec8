/*
 * Lists the sheets and edits the rules of the chosen one in a column of property editors. A
 * selection change runs showRules(), which stores the row in the model, matches the number of
 * editors to the rule blocks and fills them. An edit runs writeBack(), which finds the rule by the
 * editor's position in m_ruleEditors, so editor i has to stand for rule block i of the model's
 * current row. A model reload replays the selection through reannounce().
 */
#include "style/StyleSheetsWidget.h"

#include "style/StyleSheetListModel.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gui/PropertiesWidget.h"

#include <QGroupBox>
#include <QItemSelectionModel>
#include <QListView>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace Talvenor::AnatomyPlugin::detail {

namespace {

const std::string ruleBlockName = "styleRules";

}

StyleSheetsWidget::StyleSheetsWidget(StyleSheetListModel* model, QWidget* parent)
	: QWidget(parent)
	, m_model(model)
{
	auto* layout = new QVBoxLayout(this);
	m_listView = new QListView(this);
	// setModel() installs a new selection model, so the connection to it below has to come
	// afterwards.
	m_listView->setModel(model);
	m_listView->setSelectionMode(QAbstractItemView::SingleSelection);

	m_container = new QWidget(this);
	m_container->setStyleSheet(QStringLiteral("margin: 0px;"));
	// The layout installs itself on the container; appendEditor() reaches it through
	// m_container->layout().
	new QVBoxLayout(m_container);

	if (QItemSelectionModel* selection = m_listView->selectionModel())
		connect(selection, &QItemSelectionModel::selectionChanged, this,
			[this](const QItemSelection& selected, const QItemSelection&) { showRules(selected); });

	layout->addWidget(m_listView);
	layout->addWidget(m_container);
	setLayout(layout);

	if (model)
		model->signalReloaded.connect(this, &StyleSheetsWidget::reannounce);
}

StyleSheetsWidget::~StyleSheetsWidget() = default;

PropertiesWidget* StyleSheetsWidget::appendEditor()
{
	auto* box = new QGroupBox(m_container);
	auto* boxLayout = new QVBoxLayout(box);
	boxLayout->setSpacing(0);
	auto* editor = new PropertiesWidget(box);
	editor->setSplitCamelCase(false);
	m_ruleEditors.append(editor);
	connect(editor, &PropertiesWidget::parameterChanged, this, [this, editor](const std::string&) { writeBack(editor); });
	boxLayout->addWidget(editor);
	m_container->layout()->addWidget(box);
	return editor;
}

void StyleSheetsWidget::showRules(const QItemSelection& selected)
{
	if (!m_model)
		return;
	// An empty selection, as after a model reset, falls back to the row chosen last. While that is
	// still -1, getEntry() gives null and the editors stay as they are.
	int row = m_model->currentRow();
	const QModelIndexList indexes = selected.indexes();
	if (!indexes.isEmpty())
	{
		row = indexes.first().row();
		m_model->setCurrentRow(row);
	}
	Properties* sheet = m_model->getEntry(row);
	if (!sheet)
		return;
	const std::vector<Properties*> rules = sheet->subPropertiesAll(ruleBlockName);
	const int count = static_cast<int>(rules.size());

	while (m_ruleEditors.size() < count)
		appendEditor();
	while (m_ruleEditors.size() > count)
	{
		// Boxes go from the end, so the remaining editors keep their positions: with five editors
		// and three rules, the last two go. The box is the editor's parent and takes it along when
		// deleted, which deleteLater() leaves to the event loop.
		QWidget* box = m_ruleEditors.takeLast()->parentWidget();
		box->setParent(nullptr);
		box->deleteLater();
	}

	for (int i = 0; i < count; ++i)
	{
		PropertiesWidget* editor = m_ruleEditors[i];
		// Filling an editor is not an edit: both its Qt signals and the host's signalChanged are
		// held, so that loading values cannot run writeBack().
		const QSignalBlocker qtQuiet(editor);
		const SignalBlocker hostQuiet(editor->signalChanged);
		editor->setProperties(Properties());
		editor->setProperties(*rules[static_cast<std::size_t>(i)]);
	}
}

void StyleSheetsWidget::writeBack(PropertiesWidget* editor)
{
	const int h = static_cast<int>(m_ruleEditors.indexOf(editor));
	Properties* sheet = m_model ? m_model->getEntry(m_model->currentRow()) : nullptr;
	if (!sheet)
	{
		Log::error("", "No properties");
		return;
	}
	// The blocks are looked up anew for each edit, because a reload replaces the working copy they
	// belong to. An editor that is no longer in the list has index -1 and fails the check below.
	const std::vector<Properties*> rules = sheet->subPropertiesAll(ruleBlockName);
	if (h < 0 || h >= static_cast<int>(rules.size()))
	{
		Log::error("", "Invalid index for current entry: " + std::to_string(h));
		return;
	}
	editor->writeProperties(*rules[static_cast<std::size_t>(h)]);
	m_model->syncChangesToAlgorithm();
}

void StyleSheetsWidget::reannounce()
{
	if (QItemSelectionModel* selection = m_listView->selectionModel())
	{
		const QItemSelection current = selection->selection();
		// Emitted by hand so that showRules() runs even when the selection did not change, and
		// before signalReloaded, whose receivers then find the editors filled.
		emit selection->selectionChanged(current, current);
	}
	signalReloaded.emitSignal();
}

}
