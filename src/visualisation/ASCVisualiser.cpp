/*
 * Keeps one visualiser per structure in step with the collection. The added signal leads to onAdd,
 * while the removed signal and a structure's own about-to-be-deleted signal both end in
 * removeAnatomicalStructureVisualiser. Updates and view changes are passed on to the map's entries
 * and to the separate visualiser of the collection's own content. These read the set of views
 * through this object, so GL objects have to leave the views before that set is emptied or their
 * visualiser is destroyed.
 */
#include "visualisation/ASCVisualiser.h"

#include "collections/AnatomicalStructureCollection.h"
#include "visualisation/AnatomicalStructureVisualiser.h"

#include "host/core/Log.h"
#include "host/core/Selection.h"
#include "host/gl/GlView.h"

namespace Talvenor {

ASCVisualiser::ASCVisualiser(AnatomicalStructureCollection& collection)
	: m_collection(collection)
{
	// Built in the body, because it asks this object for views() and m_views is the last member to
	// be constructed.
	m_collectionVisualiser = std::make_unique<AnatomicalStructureVisualiser>(collection, *this);
	collection.signalAnatomicalStructureRemoved.connect(this, [this](AnatomicalStructure* structure) {
		if (structure)
			removeAnatomicalStructureVisualiser(*structure);
	});
	collection.signalAnatomicalStructureAdded.connect(this, [this](AnatomicalStructure* structure) { onAdd(structure); });
}

ASCVisualiser::~ASCVisualiser()
{
	m_collectionVisualiser->removeFromViews(m_views);
	for (auto& [structure, visualiser] : m_structureVisualisers)
		visualiser->removeFromViews(m_views);
	m_collectionVisualiser.reset();
	// Emptied before the map, so that the structure visualisers find no view to work on while they
	// are destroyed.
	m_views.clear();
	m_structureVisualisers.clear();
}

DataComponentList& ASCVisualiser::dataComponents()
{
	return m_collection.components();
}

std::set<std::string> ASCVisualiser::pseudoClasses(const AnatomicalStructure& structure) const
{
	const int index = m_collection.anatomicalStructureIndex(&structure);
	const Selection selection = m_collection.selection();
	return {index == selection.focus() ? "focus" : "!focus",
		selection.isSelected(index, Selection::NoneIsNone) ? "selected" : "!selected",
		selection.isNone() ? "!any-selected" : "any-selected", structure.is2D() ? "is2d" : "!is2d", "!projective"};
}

void ASCVisualiser::updateAll()
{
	// A fault of the sheets (an unreadable percentage) is said once for all the items it styles.
	const Log::Repeats repeats;
	for (auto& [structure, visualiser] : m_structureVisualisers)
		visualiser->updateAll();
	m_collectionVisualiser->updateAll();
}

void ASCVisualiser::onAdd(AnatomicalStructure* structure)
{
	if (!structure)
		return;
	auto created = std::make_unique<AnatomicalStructureVisualiser>(*structure, *this);
	AnatomicalStructureVisualiserBase* visualiser = created.get();
	// A structure added again already has a slot: the old objects leave the views before the
	// assignment destroys them. A new slot starts out null.
	auto& slot = m_structureVisualisers[structure];
	if (slot)
		slot->removeFromViews(m_views);
	slot = std::move(created);
	// A structure destroyed while still in the collection (the collection's own destruction)
	// sends no removal: its objects leave the views while its content is still there.
	structure->signalAboutToBeDeleted.connect(visualiser, [this, structure] { removeAnatomicalStructureVisualiser(*structure); });
	visualiser->updateAll();
}

void ASCVisualiser::removeAnatomicalStructureVisualiser(AnatomicalStructure& structure)
{
	// An unknown structure is ignored, so a second notice for the same structure does no harm.
	auto it = m_structureVisualisers.find(&structure);
	if (it == m_structureVisualisers.end())
		return;
	it->second->removeFromViews(m_views);
	// Out of the map before it goes, so that nothing reaches it while it is destroyed.
	std::unique_ptr<AnatomicalStructureVisualiserBase> visualiser = std::move(it->second);
	m_structureVisualisers.erase(it);
}

void ASCVisualiser::addToViews(std::set<GlView*> views)
{
	for (auto& [structure, visualiser] : m_structureVisualisers)
		visualiser->addToViews(views);
	m_collectionVisualiser->addToViews(views);
}

void ASCVisualiser::removeFromViews(std::set<GlView*> views)
{
	for (auto& [structure, visualiser] : m_structureVisualisers)
		visualiser->removeFromViews(views);
	m_collectionVisualiser->removeFromViews(views);
}

void ASCVisualiser::removeFromViews(GlObject* object)
{
	for (GlView* view : m_views)
		view->removeObject(object);
}

AnatomicalStructureVisualiserBase* ASCVisualiser::visualiser(const AnatomicalStructure& structure) const
{
	// The collection is itself a structure, but its own content is not in the map. The cast makes
	// both addresses refer to the same base before they are compared.
	if (&structure == static_cast<const AnatomicalStructure*>(&m_collection))
		return m_collectionVisualiser.get();
	auto it = m_structureVisualisers.find(const_cast<AnatomicalStructure*>(&structure));
	return it == m_structureVisualisers.end() ? nullptr : it->second.get();
}

}
