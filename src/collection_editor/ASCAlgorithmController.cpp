/*
 * Builds and drives the panel that edits an anatomical structure collection: tabs for its global
 * data, a table of its structures and tabs for the structure in focus. The focus index in the
 * collection's selection is the shared state. Selecting a row writes it through onRowsSelected(),
 * and the collection's signals lead back to bindFocus(), updateFocusTitle() and selectFocusRow(),
 * which bring the parts in line. The widgets are built in init(), not in the constructor. The
 * structure table's context menu offers Remove, handled by removeStructures(), followed by the
 * entries of the AdditionalFeatures registry.
 */
#include "collection_editor/ASCAlgorithmController.h"

#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCTableModel.h"
#include "collection_editor/ASPropertiesBox.h"
#include "collection_editor/KeyItemDelegate.h"
#include "collection_editor/StructureMenuEntries.h"
#include "collection_editor/TableModelGroup.h"
#include "collection_editor/VisibilityDelegate.h"
#include "collections/AnatomicalStructureCollection.h"

#include "host/core/MainWindowBase.h"
#include "host/gui/ControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/TransformationMatrixWidget.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvenor {

ASCAlgorithmController::AdditionalFeatures::AdditionalFeatures() = default;
ASCAlgorithmController::AdditionalFeatures::~AdditionalFeatures()
{
	// The box normally goes with the application object (see releasePropertiesBox). Still here at
	// process exit, it belongs to an application that was never destroyed: Qt's own statics may
	// already be gone, so it is left to the end of the process.
	if (m_propertiesBox)
	{
		// Without this, an application destroyed later would run the routine, which reaches for a
		// registry that is already gone.
		qRemovePostRoutine(&AdditionalFeatures::releasePropertiesBox);
		m_propertiesBox.release();
	}
}

ASCAlgorithmController::AdditionalFeatures& ASCAlgorithmController::AdditionalFeatures::instance()
{
	static AdditionalFeatures registry;
	return registry;
}

// Entries run in the order they were added. One registered before the first structure menu opens
// comes ahead of the built-in ones, which are appended only then.
void ASCAlgorithmController::AdditionalFeatures::addMenuEntry(const StructureMenuEntry& entry)
{
	m_entries.push_back(entry);
}

void ASCAlgorithmController::AdditionalFeatures::appendEntries(QMenu* menu, AnatomicalStructure& structure,
																 AnatomicalStructureCollection& collection, MainWindowBase* mainWindow)
{
	populateMenuEntries();
	// By index: an entry may register further entries while it runs.
	for (std::size_t i = 0; i < m_entries.size(); ++i)
		if (m_entries[i])
		{
			// A copy, because an entry that registers another one can make the list reallocate
			// while it is still running.
			const StructureMenuEntry entry = m_entries[i];
			entry(menu, structure, collection, mainWindow);
		}
}

// Qt runs this while the application object is being destroyed, so the box goes while Qt is still
// usable. It is static because a post routine is a plain function pointer.
void ASCAlgorithmController::AdditionalFeatures::releasePropertiesBox()
{
	instance().m_propertiesBox.reset();
}

void ASCAlgorithmController::AdditionalFeatures::populateMenuEntries()
{
	if (m_builtInsAdded)
		return;
	m_entries.emplace_back(&internal::copyKey);
	m_entries.emplace_back(&internal::createMask);
	m_propertiesBox = std::make_unique<internal::ASPropertiesBox>();
	qAddPostRoutine(&AdditionalFeatures::releasePropertiesBox);
	m_entries.emplace_back([](QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
							  MainWindowBase* mainWindow) {
		// The box is fetched on each call instead of captured, since releasePropertiesBox() may
		// have destroyed it since the entry was registered.
		if (internal::ASPropertiesBox* box = instance().propertiesBox())
			box->viewModifyAttributes(menu, structure, collection, mainWindow);
	});
	m_entries.emplace_back(&internal::setIdentifier);
	m_builtInsAdded = true;
}

namespace {

const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();

// Adds one tab with a table view over a store's model. The main window comes as a function, so it
// is looked up when a menu opens and not when the tab is built; without a window the menu gets
// null models.
template <class T>
void addStoreTab(QTabWidget* tabs, internal::KeyValueStoreTableModel<T>* model, const QString& title, QWidget* panel,
				 const std::function<MainWindowBase*()>& mainWindow)
{
	auto* view = new QTableView;
	view->setSelectionBehavior(QAbstractItemView::SelectRows);
	view->setContextMenuPolicy(Qt::CustomContextMenu);
	view->setModel(model);
	view->horizontalHeader()->setStretchLastSection(true);
	// A Qt view does not take ownership of its delegates; the view passed as parent is what
	// deletes them.
	view->setItemDelegateForColumn(0, new internal::KeyItemDelegate(view));
	view->setItemDelegateForColumn(2, new internal::VisibilityDelegate(2, view));
	view->setColumnWidth(0, 200);
	view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
	view->verticalHeader()->hide();
	view->setSelectionMode(QAbstractItemView::ExtendedSelection);
	QObject::connect(view, &QWidget::customContextMenuRequested, panel, [model, view, mainWindow](const QPoint& position) {
		// An unbound table opens no menu.
		if (!model->store())
			return;
		MainWindowBase* window = mainWindow();
		model->customMenuRequested(position, view, window ? &window->dataModel() : nullptr, window ? &window->annotationModel() : nullptr);
	});
	tabs->addTab(view, title);
}

}

ASCAlgorithmController::ASCAlgorithmController(ASCAlgorithm* algorithm)
	: GuiAlgorithmController(algorithm)
	, QWidget(nullptr)
	, m_algorithm(algorithm)
	, m_globalTables(std::make_unique<internal::TableModelGroup>())
	, m_focusTables(std::make_unique<internal::TableModelGroup>())
{
}

ASCAlgorithmController::~ASCAlgorithmController()
{
	// Connections go first, so that nothing reaches the parts below while they go.
	disconnectAllSignals();
	// The models go before the views that show them, which are child widgets and are deleted later
	// by the QWidget destructor. Qt detaches a view from a model that is destroyed first.
	m_structureModel.reset();
	m_focusTables.reset();
	m_globalTables.reset();
}

// Null once the collection was deleted. The handlers ask here each time they run instead of
// keeping the pointer init() saw.
AnatomicalStructureCollection* ASCAlgorithmController::collection() const
{
	return m_algorithm ? m_algorithm->collection() : nullptr;
}

DisplayWidgetMulti* ASCAlgorithmController::displayWidget() const
{
	return qobject_cast<DisplayWidgetMulti*>(display());
}

// Hides QWidget::repaint(): an unqualified repaint() in this class calls updateDisplay() instead
// of redrawing the panel.
void ASCAlgorithmController::repaint() const
{
	updateDisplay();
}

// Serves both the global and the focus group. The group keeps ownership of its models, and init()
// initialises it before calling this; the orientation widget passes to the tab widget.
QTabWidget* ASCAlgorithmController::buildTabs(internal::TableModelGroup& group, TransformationMatrixWidget* orientation)
{
	auto* tabs = new QTabWidget;
	tabs->setUsesScrollButtons(true);
	const std::function<MainWindowBase*()> mainWindow = [this]() { return application(); };
	addStoreTab(tabs, group.meshes.get(), "Meshes", this, mainWindow);
	addStoreTab(tabs, group.pointClouds.get(), "Point clouds", this, mainWindow);
	addStoreTab(tabs, group.keypoints.get(), "Keypoints", this, mainWindow);
	addStoreTab(tabs, group.splines.get(), "Splines", this, mainWindow);
	addStoreTab(tabs, group.images.get(), "Images", this, mainWindow);
	addStoreTab(tabs, group.planes.get(), "Planes", this, mainWindow);
	addStoreTab(tabs, group.graphs.get(), "Graphs", this, mainWindow);
	tabs->addTab(orientation, "Orientation");
	return tabs;
}

void ASCAlgorithmController::init()
{
	GuiAlgorithmController::init();
	AnatomicalStructureCollection* c = collection();
	auto* layout = new QVBoxLayout(this);
	if (auto* decorator = dynamic_cast<DefaultControllerDecorator*>(getDecorator()))
		decorator->setResizable(true);
	// Without a collection the panel keeps an empty layout, and none of the connections below are
	// made.
	if (!c)
		return;
	// The collection's signals are the host's own, not Qt's. Connecting them through this receiver
	// lets disconnectAllSignals() drop them together, in the destructor and when the collection is
	// deleted.
	const SignalReceiver* receiver = this;

	c->signalSelectionChanged.connect(receiver, [this]() { repaint(); });

	m_globalBox = new QGroupBox("Global data", this);
	QtHelpers::makeExpandable(m_globalBox);
	auto* globalLayout = new QVBoxLayout(m_globalBox);
	layout->addWidget(m_globalBox);

	m_globalTables->init(c, displayWidget());
	m_globalOrientation = new TransformationMatrixWidget(c->matrixToWorld(), this, 1, "World", "Data", 7, 255);
	// One half of a two-way link: edits in the widget go to the collection here, and matrix
	// changes the collection signals come back to the widget below.
	connect(m_globalOrientation, &TransformationMatrixWidget::matrixChanged, this, [this](const Eigen::Matrix4d& matrix) {
		if (AnatomicalStructureCollection* current = collection())
		{
			current->setMatrixToWorld(matrix, true);
			repaint();
		}
	});
	c->signalMatrixChanged.connect(receiver, [this]() {
		if (AnatomicalStructureCollection* current = collection())
			m_globalOrientation->setMatrix(current->matrixToWorld());
	});
	m_globalTabs = buildTabs(*m_globalTables, m_globalOrientation);
	globalLayout->addWidget(m_globalTabs);
	// Set once the content is in, so that a collapsed box hides it.
	m_globalBox->setChecked(c->numAnatomicalStructures() == 0);

	m_structureModel = std::make_unique<internal::ASCTableModel>(*c, nullptr);
	m_structuresBox = new QGroupBox("Structures", this);
	QtHelpers::makeExpandable(m_structuresBox);
	auto* structuresLayout = new QVBoxLayout(m_structuresBox);
	layout->addWidget(m_structuresBox);

	m_structureTable = new QTableView(m_structuresBox);
	m_structureTable->setSelectionBehavior(QAbstractItemView::SelectRows);
	m_structureTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
	m_structureTable->setContextMenuPolicy(Qt::CustomContextMenu);
	m_structureTable->setModel(m_structureModel.get());
	QHeaderView* header = m_structureTable->horizontalHeader();
	header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
	// Section 1 is left out, so it alone keeps the header's default resize mode while the others
	// fit their contents.
	for (int section = 2; section < m_structureModel->columnCount(); ++section)
		header->setSectionResizeMode(section, QHeaderView::ResizeToContents);
	header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
	m_structureTable->verticalHeader()->hide();
	selectFocusRow();
	// Selecting the row here leads on to onRowsSelected(), which sets the collection's selection
	// again. The cycle ends there, because selectFocusRow() leaves a row alone that is already
	// selected.
	c->signalSelectionChanged.connect(receiver, [this]() { selectFocusRow(); });
	// Must follow setModel(), which installs the selection model. It also follows the first
	// selectFocusRow(), so that showing the initial focus is not written back to the collection as
	// a user's choice.
	connect(m_structureTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
			[this](const QItemSelection& selected, const QItemSelection&) { onRowsSelected(selected.indexes()); });
	m_structureTable->setItemDelegateForColumn(internal::ASCTableModel::Visibility,
											   new internal::VisibilityDelegate(internal::ASCTableModel::Visibility, m_structureTable));
	structuresLayout->addWidget(m_structureTable);
	// The opposite of the global box: an empty collection opens with its global data unfolded, one
	// with 3 structures with its structure table.
	m_structuresBox->setChecked(c->numAnatomicalStructures() > 0);

	m_focusTables->init(c, displayWidget(), this);
	m_focusOrientation = new TransformationMatrixWidget(identity, this, 1, "World", "Data", 7, 255);
	connect(
		m_focusOrientation, &TransformationMatrixWidget::matrixChanged, m_focusOrientation,
		[this](const Eigen::Matrix4d& matrix) {
			AnatomicalStructureCollection* current = collection();
			if (!current)
				return;
			// The focus is read at the time of the edit, so the matrix goes to the structure in
			// focus now, not to the one that was in focus when init() ran.
			const int focus = current->selection().focus();
			if (focus < 0 || focus >= current->numAnatomicalStructures())
				return;
			current->anatomicalStructure(focus)->setMatrixToWorld(matrix, true);
			current->signalChanged.emitSignal();
			repaint();
		},
		Qt::DirectConnection);

	bindFocus();
	c->signalSelectionChanged.connect(receiver, [this]() { bindFocus(); });
	// The focus is an index, so a removal or addition can put another structure behind the same
	// number: with focus 1, removing row 0 moves the former row 2 there unless the focus is
	// adjusted.
	c->signalAnatomicalStructureRemoved.connect(receiver, [this](AnatomicalStructure*) { bindFocus(); });
	c->signalAnatomicalStructureAdded.connect(receiver, [this](AnatomicalStructure*) { bindFocus(); });
	c->signalMatrixChanged.connect(receiver, [this]() { bindFocus(); });

	m_focusTabs = buildTabs(*m_focusTables, m_focusOrientation);
	m_focusBox = new QGroupBox(this);
	QtHelpers::makeExpandable(m_focusBox);
	updateFocusTitle();
	c->signalSelectionChanged.connect(receiver, [this]() { updateFocusTitle(); });
	// The title counts the structures, so it follows additions and removals too.
	c->signalAnatomicalStructureRemoved.connect(receiver, [this](AnatomicalStructure*) {
		updateFocusTitle();
		selectFocusRow();
	});
	c->signalAnatomicalStructureAdded.connect(receiver, [this](AnatomicalStructure*) {
		updateFocusTitle();
		selectFocusRow();
	});
	auto* focusLayout = new QVBoxLayout(m_focusBox);
	focusLayout->addWidget(m_focusTabs);
	layout->addWidget(m_focusBox);

	connect(m_structureTable, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) { openStructureMenu(position); });

	// A collection deleted first leaves an empty panel behind.
	c->signalAboutToBeDeleted.connect(receiver, [this]() {
		disconnectAllSignals();
		// The tables show stores that go with the collection, so they are unbound while it is
		// still there.
		m_focusTables->bind(nullptr);
		m_globalTables->bind(nullptr);
		if (m_focusBox)
			m_focusBox->hide();
	});
}

void ASCAlgorithmController::bindFocus()
{
	AnatomicalStructureCollection* c = collection();
	const int focus = c ? c->selection().focus() : -1;
	if (!c || m_removing || focus < 0 || focus >= c->numAnatomicalStructures())
	{
		// Never keep showing the stores of a structure that may be gone.
		m_focusTables->bind(nullptr);
		return;
	}
	AnatomicalStructure* structure = c->anatomicalStructure(focus);
	m_focusTables->bind(structure);
	if (m_focusOrientation)
	{
		m_focusOrientation->setMatrix(structure->matrixToWorld());
		// The reset matrix follows each binding, replacing the identity the widget was constructed
		// with.
		m_focusOrientation->setResetMatrix(structure->matrixToWorld());
	}
}

void ASCAlgorithmController::updateFocusTitle()
{
	AnatomicalStructureCollection* c = collection();
	if (!m_focusBox)
		return;
	const int focus = c ? c->selection().focus() : -1;
	const int count = c ? c->numAnatomicalStructures() : 0;
	if (focus < 0 || focus >= count)
	{
		m_focusBox->hide();
		return;
	}
	// Index 0 of 3 structures reads "1 of 3". The name is appended after both arg() calls, so a
	// percent sign in it stays as it is.
	m_focusBox->setTitle(QString("Focus structure: %1 of %2, Name: ").arg(focus + 1).arg(count) +
						 QString::fromStdString(c->anatomicalStructure(focus)->describe()));
	m_focusBox->show();
}

void ASCAlgorithmController::selectFocusRow()
{
	AnatomicalStructureCollection* c = collection();
	if (!c || !m_structureTable)
		return;
	const int focus = c->selection().focus();
	// Checked against the model's rows and not the collection's count, since the table can only
	// select rows its model has.
	if (focus < 0 || focus >= m_structureModel->rowCount())
		return;
	// A focus row that is already selected keeps the rest of the user's selection.
	QItemSelectionModel* selection = m_structureTable->selectionModel();
	if (!selection->isRowSelected(focus, QModelIndex()))
		m_structureTable->selectRow(focus);
}

void ASCAlgorithmController::onRowsSelected(const QModelIndexList& selected)
{
	AnatomicalStructureCollection* c = collection();
	// A change that only deselects rows arrives with an empty list and leaves the focus where it
	// was.
	if (!c || selected.isEmpty())
		return;
	const int row = selected.front().row();
	if (row < 0 || row >= c->numAnatomicalStructures())
		return;
	// Starts from the current selection, so that only the focus changes and the rest of it is
	// kept.
	Selection changed = c->selection();
	changed.setFocus(row);
	c->setSelection(changed);
	repaint();
}

void ASCAlgorithmController::openStructureMenu(const QPoint& position)
{
	AnatomicalStructureCollection* c = collection();
	if (!c || !m_structureTable)
		return;
	// Below the last row indexAt() returns an invalid index, whose row is -1, and no menu opens.
	const int row = m_structureTable->indexAt(position).row();
	if (row < 0 || row >= c->numAnatomicalStructures())
		return;
	std::vector<int> rows;
	for (const QModelIndex& index : m_structureTable->selectionModel()->selectedRows(0))
		rows.push_back(index.row());
	std::sort(rows.begin(), rows.end());

	auto* menu = new QMenu(m_structureTable);
	// popup() returns at once, so the menu must outlive this call; it deletes itself when closed.
	menu->setAttribute(Qt::WA_DeleteOnClose);
	QAction* remove = menu->addAction("Remove");
	// Remove acts on all rows selected when the menu opened, copied into the handler. The
	// collection may change before the click, which is why removeStructures() checks the rows
	// again.
	connect(remove, &QAction::triggered, this, [this, rows]() { removeStructures(rows); });
	// Unlike Remove, these entries get only the structure under the cursor.
	AdditionalFeatures::instance().appendEntries(menu, *c->anatomicalStructure(row), *c, application());
	menu->popup(m_structureTable->viewport()->mapToGlobal(position));
}

void ASCAlgorithmController::removeStructures(const std::vector<int>& rows)
{
	AnatomicalStructureCollection* c = collection();
	if (!c)
		return;
	// Rows are turned into pointers before anything goes, because each removal shifts the rows
	// after it: taking rows 1 and 2 of A, B, C, D by index would remove B and then D instead of C.
	std::vector<AnatomicalStructure*> structures;
	for (int row : rows)
		if (row >= 0 && row < c->numAnatomicalStructures())
			structures.push_back(c->anatomicalStructure(row));
	if (structures.empty())
		return;

	m_focusTables->bind(nullptr);
	// While structures go one by one the focus may point at one that goes next.
	m_removing = true;
	for (AnatomicalStructure* structure : structures)
		c->takeAnatomicalStructure(structure).reset();
	// Cleared before the bindFocus() below, which would otherwise leave the focus tables unbound.
	m_removing = false;

	const int count = c->numAnatomicalStructures();
	// Moves a focus past the end to the last structure: with 5 structures and focus 4, removing
	// two leaves 3 and gives focus 2. Removing all of them gives -1, which hides the focus box.
	if (c->selection().focus() >= count)
	{
		Selection changed = c->selection();
		changed.setFocus(count - 1);
		c->setSelection(changed);
	}
	bindFocus();
	// Comes before selectFocusRow(), which relies on the model's row count.
	m_structureModel->update();
	selectFocusRow();
	updateFocusTitle();
}

}
