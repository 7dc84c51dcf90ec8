/*
 * Fills the structure's context menu with ready-made entries. Each entry function runs while the
 * menu is being built: it checks whether it applies, adds its actions or submenus, and connects
 * lambdas that do the work later, when an action is triggered. Because the structure or collection
 * may be gone by then, the lambdas carry a shared guard next to the raw pointer and ask it before
 * they touch the pointer.
 */
#include "collection_editor/StructureMenuEntries.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/AnatomicalStructureWrapper.h"
#include "collections/GenericAnatomicalStructure.h"
#include "collections/KeyRegistry.h"
#include "collections/KeyTree.h"
#include "toolbox/MaskAnatomicalStructure.h"

#include "host/core/DataGroup.h"
#include "host/core/DataModel.h"
#include "host/core/MainWindowBase.h"
#include "host/image/SharedImageSet.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>

#include <deque>

namespace Talvenor::internal {

namespace {

// Menus outlive nothing they refer to: actions check that the structure is still there.
using Guard = std::shared_ptr<AnatomicalStructureWrapper>;

// Shared rather than held by value so that the copies of a lambda, and the many actions of one
// menu, use a single wrapper.
Guard guard(AnatomicalStructure& structure)
{
	return std::make_shared<AnatomicalStructureWrapper>(&structure);
}

// Shortens a dotted key to its menu label: "Talvenor.Spine.Sacrum" gives "Sacrum", and a text
// without a dot comes back whole. Keeping empty parts means the split yields at least one element
// even for an empty text, so last() has something to return.
QString lastPart(const std::string& text)
{
	return QString::fromStdString(text).split('.', Qt::KeepEmptyParts).last();
}

}

void copyKey(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection&, MainWindowBase*)
{
	if (!menu)
		return;
	QAction* action = menu->addAction("Copy to clipboard");
	action->setShortcut(QKeySequence("Ctrl+C"));
	action->setStatusTip("Copy to clipboard");
	// The action is also the connection's context, so the connection ends with it. The text is
	// built when the action is triggered and therefore shows the structure as it is then, not as
	// it was when the menu opened.
	QObject::connect(action, &QAction::triggered, action, [alive = guard(structure), s = &structure]() {
		if (alive->isValid())
			QGuiApplication::clipboard()->setText(QString::fromStdString(s->describe()), QClipboard::Clipboard);
	});
}

void createMask(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection, MainWindowBase* mainWindow)
{
	if (!menu || structure.meshes().size() != 1)
		return;
	// Added before the main window and group are looked up, so without either of them the submenu
	// still appears, but empty.
	QMenu* submenu = menu->addMenu("Mask structure");
	if (!mainWindow)
		return;
	DataGroup* group = mainWindow->dataModel().getParent(&collection);
	if (!group)
		return;
	// A collection is itself a structure, so the same guard works for it.
	auto collectionAlive = guard(collection);
	// Copied as text: the action names the structure by identifier and needs no pointer to it, so
	// only the collection has to be guarded.
	const std::string identifier = structure.identifier();
	for (Data* item : group->children().getImages(Data::KindVolume, Data::NoModality))
	{
		// The data model lists plain Data objects; one of another type is passed over and gets no
		// action.
		auto* images = dynamic_cast<SharedImageSet*>(item);
		if (!images)
			continue;
		QAction* action = submenu->addAction(QString::fromStdString(images->name()));
		QObject::connect(action, &QAction::triggered, action, [=, c = &collection]() {
			// The set may have left the data model while the menu was open.
			if (!collectionAlive->isValid() || !mainWindow->dataModel().contains(item))
				return;
			// Failures (no such structure, no usable mesh) are logged by the algorithm itself.
			AnatomicalStructureProcessing::MaskAnatomicalStructure masking(*images, *c);
			// The algorithm is told which structure to mask through this parameter, so it has to
			// be set before compute().
			masking.p_identifier.setValue(identifier);
			masking.compute();
		});
	}
}

void setIdentifier(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection&, MainWindowBase*)
{
	auto* generic = dynamic_cast<GenericAnatomicalStructure*>(&structure);
	if (!menu || !generic)
		return;
	// Two nested menus are created at once; the inner one receives the children of the tree's
	// root.
	QMenu* top = menu->addMenu("Set identifier")->addMenu("Talvenor");

	// The tree lives as long as the menu: its nodes give the submenus their texts.
	KeyTree tree;
	tree.constructFromKeys(KeyRegistry::getRegistry());
	if (!tree.root())
		return;
	auto alive = guard(structure);
	// Breadth-first walk that pairs each inner node with the menu already made for it, so a child
	// always finds its parent's menu in place. For the keys "Talvenor.Aorta" and
	// "Talvenor.Aorta.Lumen", Aorta becomes a submenu and Lumen an action inside it.
	std::deque<std::pair<KeyNode*, QMenu*>> queue{{tree.root(), top}};
	while (!queue.empty())
	{
		// Copies the pair out, because pop_front() destroys the element it came from.
		auto [node, submenu] = queue.front();
		queue.pop_front();
		for (KeyNode* child : tree.children(node))
		{
			if (!child)
				continue;
			const QString label = lastPart(child->value());
			if (tree.children(child).empty())
			{
				QAction* action = submenu->addAction(label);
				// Captures the node's own value rather than the label, which has lost everything
				// before the last dot.
				QObject::connect(action, &QAction::triggered, action, [alive, generic, key = child->value()]() {
					if (alive->isValid())
						generic->setIdentifier(key);
				});
			}
			else
				queue.emplace_back(child, submenu->addMenu(label));
		}
	}
}

}
