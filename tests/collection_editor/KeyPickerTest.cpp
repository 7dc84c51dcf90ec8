// The key picker: the tree of registered keys, the popup's presses on inner nodes and leaves, and
// what the delegate hands to a store table when the editor commits.
#include "EditorTestSupport.h"

#include "collection_editor/KeyComboBox.h"
#include "collection_editor/KeyItemDelegate.h"
#include "collection_editor/KeyModel.h"
#include "collection_editor/KeyTreeView.h"
#include "collection_editor/KeyValueStoreTableModel.h"
#include "collections/KeyRegistry.h"
#include "collections/KeyTree.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <set>

using namespace Talvenor;
using namespace EditorTest;
using namespace Talvenor::internal;

namespace {

// Every edit text below `parent`, depth first.
void collect(const QAbstractItemModel& model, const QModelIndex& parent, std::vector<QString>& out)
{
	// The recursion ends at items without rows. The text of parent itself is not collected.
	for (int row = 0; row < model.rowCount(parent); ++row)
	{
		const QModelIndex child = model.index(row, 0, parent);
		out.push_back(child.data(Qt::EditRole).toString());
		collect(model, child, out);
	}
}

// Searches the whole tree from the first top-level row, stops at the first hit, and returns an
// invalid index when no edit text equals the key, so callers check isValid before relying on it.
QModelIndex find(const QAbstractItemModel& model, const QString& key)
{
	const QModelIndexList found =
		model.match(model.index(0, 0), Qt::EditRole, key, 1, Qt::MatchExactly | Qt::MatchRecursive | Qt::MatchCaseSensitive);
	return found.isEmpty() ? QModelIndex() : found.front();
}

// Sends a press without a release to the middle of the item. The item's ancestors must be
// expanded, otherwise its rectangle is empty and the press does not land on it.
void press(KeyTreeView& view, const QModelIndex& index)
{
	QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.visualRect(index).center());
}

}

TEST(KeyModel, ListsEveryPrefixOnceUnderTheRootText)
{
	application();
	KeyModel model("Talvenor", nullptr);
	// Checks the model's consistency now and again whenever the model signals a change; in Fatal
	// mode a violation ends the process instead of failing one expectation.
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

	ASSERT_EQ(model.rowCount(), 1);
	const QModelIndex top = model.index(0, 0);
	EXPECT_EQ(top.data(Qt::DisplayRole), QVariant("Talvenor"));
	EXPECT_EQ(top.data(Qt::EditRole), QVariant("Talvenor"));
	EXPECT_FALSE(model.parent(top).isValid());

	// Below the top row the two roles differ: the edit text is the full key, the display text only
	// its last part.
	const QModelIndex spine = find(model, "Talvenor.Spine");
	ASSERT_TRUE(spine.isValid());
	EXPECT_EQ(spine.data(Qt::DisplayRole), QVariant("Spine"));
	EXPECT_EQ(model.parent(spine), top);
	const QModelIndex vertebra = find(model, "Talvenor.Spine.Vertebra");
	ASSERT_TRUE(vertebra.isValid());
	EXPECT_EQ(model.parent(vertebra), spine);

	// The registry repeats its list once per including source; the tree lists each prefix once.
	std::vector<QString> texts;
	collect(model, top, texts);
	// The set drops repeats, so equal sizes mean that no edit text was collected twice.
	const std::set<QString> distinct(texts.begin(), texts.end());
	EXPECT_EQ(distinct.size(), texts.size());
	KeyTree tree;
	tree.constructFromKeys(KeyRegistry::getRegistry());
	std::set<QString> expected;
	// Gathers the parts of all registered keys, where the set absorbs repeated ones. The root text
	// is left out because collect started below the top row and did not record it.
	for (const std::string& key : KeyRegistry::getRegistry())
		for (const std::string& part : KeyTree::keyParts(key, '.'))
			if (part != "Talvenor")
				expected.insert(QString::fromStdString(part));
	EXPECT_EQ(distinct, expected);

	for (int role : {int(Qt::DecorationRole), int(Qt::ToolTipRole), int(Qt::UserRole)})
		EXPECT_FALSE(spine.data(role).isValid()) << role;
	EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
	EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
	EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
	EXPECT_FALSE(model.flags(spine).testFlag(Qt::ItemIsEditable));
	// The second column must report no rows of its own; a two-column model supplies such an index.
	QStandardItemModel other(1, 2);
	EXPECT_EQ(model.rowCount(other.index(0, 1)), 0);
}

TEST(TreeItem, RowsAndChildrenOutsideTheRange)
{
	TreeItem root("root", nullptr);
	auto child = std::make_unique<TreeItem>("a", &root);
	// Taken before the move, which leaves child null. The pointer stays usable because root now
	// owns the item.
	TreeItem* a = child.get();
	root.appendChild(std::move(child));
	EXPECT_EQ(root.row(), 0);
	EXPECT_EQ(a->row(), 0);
	EXPECT_EQ(root.child(1), nullptr);
	EXPECT_EQ(root.child(-1), nullptr);
	// Naming root as parent does not make an item one of its children; only appendChild does. Root
	// does not find stray among its children, hence -1, while an item without a parent reports row
	// 0.
	TreeItem stray("b", &root);
	EXPECT_EQ(stray.row(), -1);
	EXPECT_EQ(a->data(7), QVariant("a"));
}

TEST(KeyComboBox, InnerNodesToggleWithThePopupOpenAndALeafClosesIt)
{
	// Qt widgets cannot be constructed before the application object exists, so this call comes
	// first.
	application();
	KeyComboBox box(nullptr);
	box.show();
	box.showPopup();
	KeyTreeView& view = *box.treeView();
	ASSERT_TRUE(view.isVisible());
	EXPECT_GE(view.minimumWidth(), 250);
	EXPECT_GE(view.minimumHeight(), 400);
	// Depth 0 opens only the top row. Spine then has a rectangle to press but is still collapsed
	// itself, so the first press has something to open.
	view.expandToDepth(0);
	QSignalSpy leaves(&view, &KeyTreeView::leafItemClicked);

	const QModelIndex spine = find(*box.model(), "Talvenor.Spine");
	ASSERT_TRUE(spine.isValid());
	press(view, spine);
	EXPECT_TRUE(view.isExpanded(spine));
	EXPECT_TRUE(view.isVisible());
	press(view, spine);
	EXPECT_FALSE(view.isExpanded(spine));
	EXPECT_TRUE(view.isVisible());
	// Neither press on the inner node may count as choosing a key.
	EXPECT_EQ(leaves.count(), 0);

	// While the mouse is over the popup a close request is ignored.
	view.setAttribute(Qt::WA_UnderMouse, true);
	box.hidePopup();
	EXPECT_TRUE(view.isVisible());
	view.setAttribute(Qt::WA_UnderMouse, false);

	const QModelIndex position = find(*box.model(), "Talvenor.Position");
	ASSERT_TRUE(position.isValid());
	// The rest of the test needs a key without children; if the registry gave this one any, a
	// press would toggle it instead of choosing it.
	ASSERT_FALSE(box.model()->hasChildren(position));
	saveForPerson(view.window()->grab().toImage(), "editor_key_picker.png");
	// Set again so that the press happens in the very state in which hidePopup was ignored above:
	// choosing a leaf has to close the popup even then.
	view.setAttribute(Qt::WA_UnderMouse, true);
	press(view, position);
	EXPECT_EQ(leaves.count(), 1);
	// The outer front is the first recorded emission, the inner one its first argument.
	EXPECT_EQ(leaves.front().front().value<QModelIndex>(), position);
	EXPECT_FALSE(view.isVisible());
	EXPECT_EQ(view.currentIndex(), position);
}

TEST(KeyItemDelegate, CommitsTheLeafLastPressedAndNothingWithoutOne)
{
	application();
	KeyValueStore<Eigen::Vector3d> store;
	store["a"] = Eigen::Vector3d(1, 2, 3);
	KeyValueStoreTableModel<Eigen::Vector3d> table(nullptr, &store, nullptr, nullptr);
	KeyItemDelegate delegate(nullptr);
	QWidget parent;
	// Declared after parent and so destroyed before it; the editor leaves its parent widget by
	// then and is not deleted twice.
	std::unique_ptr<QWidget> editor(delegate.createEditor(&parent, QStyleOptionViewItem(), table.index(0, 0)));
	auto* box = qobject_cast<KeyComboBox*>(editor.get());
	ASSERT_NE(box, nullptr);
	EXPECT_TRUE(box->treeView()->isExpanded(box->model()->index(0, 0)));

	// No current index: the table receives an invalid value and refuses it.
	Log::CaptureSink log;
	delegate.setModelData(box, &table, table.index(0, 0));
	EXPECT_EQ(store.keys(), std::set<std::string>{"a"});

	parent.show();
	box->showPopup();
	const QModelIndex position = find(*box->model(), "Talvenor.Position");
	// Works without expanding anything here, since the top row was already open when the editor
	// was created, as checked above.
	press(*box->treeView(), position);
	delegate.setModelData(box, &table, table.index(0, 0));
	// The commit renames the entry: the old key is gone and the store still holds a single one.
	EXPECT_EQ(store.keys(), std::set<std::string>{"Talvenor.Position"});
	// The sink was in place before the first commit, so the count also shows that refusing the
	// invalid value logs nothing.
	EXPECT_EQ(log.count(), 0);

	// Another editor is left alone.
	QLineEdit line;
	line.setText("b");
	delegate.setModelData(&line, &table, table.index(0, 0));
	EXPECT_EQ(store.keys(), std::set<std::string>{"Talvenor.Position"});
}

TEST(KeyItemDelegate, EditorStartsAtTheKeyOrShowsItsText)
{
	application();
	KeyItemDelegate delegate(nullptr);
	QStandardItemModel source(2, 1);
	source.setData(source.index(0, 0), "Talvenor", Qt::EditRole);
	source.setData(source.index(1, 0), "Talvenor.Spine", Qt::EditRole);
	KeyComboBox box(nullptr);
	// Clears the selection, so the index 0 expected below has to come from setEditorData.
	box.setCurrentIndex(-1);
	delegate.setEditorData(&box, source.index(0, 0));
	EXPECT_EQ(box.currentIndex(), 0);
	delegate.setEditorData(&box, source.index(1, 0));
	// The box's current index counts rows below its root, and the model has a single top row, so a
	// nested key is checked through the line edit's text instead.
	EXPECT_EQ(box.lineEdit()->text(), "Talvenor.Spine");
}
