// The visualiser of one shown collection: one structure visualiser per structure and one for the
// collection's own content, the set of GL views the collection is shown in (filled by the display
// handler), and the pseudo-classes every GL object update matches. It follows the collection's
// structure-added and structure-removed signals, so a structure gains or loses its objects inside
// the collection's add or take operation; a structure destroyed while still in the collection
// loses them before its content goes.
//
// Pseudo-classes of a structure, five words: "focus" or "!focus" (its index is the selection's
// focus; for the collection's own content, whose index is -1, while nothing has the focus),
// "selected" or "!selected", "any-selected" or "!any-selected" (the selection is not empty),
// "is2d" or "!is2d" (the structure's own flag) and always "!projective".
//
// Destroying the visualiser takes every object and image out of its views first. GUI thread only.
#pragma once

#include "visualisation/AnatomicalStructureVisualiserBase.h"
#include "visualisation/KeyValueStoreVisualiserParent.h"

#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class DataComponentList;
class GlObject;
class GlView;

class ASCVisualiser
	: public KeyValueStoreVisualiserParent<AnatomicalStructureCollection>
	, public SignalReceiver
	, public Utils::NotCopyable
{
public:
	// Builds the visualiser of the collection's own content; structures already held get theirs
	// through onAdd. The collection outlives the visualiser.
	explicit ASCVisualiser(AnatomicalStructureCollection& collection);
	~ASCVisualiser() override;

	const std::set<GlView*>& views() const override { return m_views; }
	// The display handler inserts and erases views through this.
	std::set<GlView*>& views() { return m_views; }
	AnatomicalStructureCollection& as() override { return m_collection; }
	DataComponentList& dataComponents() override;
	// None: no store visualiser belongs to the collection visualiser itself.
	std::set<std::string> pseudoClasses() const override { return {}; }
	std::set<std::string> pseudoClasses(const AnatomicalStructure& structure) const;
	// Every structure visualiser, then the one of the collection's own content.
	void updateAll() override;

	// Builds (or rebuilds) the structure's visualiser, shown in every view, and restyles it.
	virtual void onAdd(AnatomicalStructure* structure);
	// Takes the structure's objects and images out of every view and drops its visualiser.
	void removeAnatomicalStructureVisualiser(AnatomicalStructure& structure);

	// Add or remove every GL object (removing also the images); the set of views is not changed.
	void addToViews(std::set<GlView*> views);
	void removeFromViews(std::set<GlView*> views);
	void removeFromViews(GlObject* object);

	// The visualiser of a structure, or of the collection's own content; null when there is none.
	AnatomicalStructureVisualiserBase* visualiser(const AnatomicalStructure& structure) const;
	int numStructureVisualisers() const { return static_cast<int>(m_structureVisualisers.size()); }

private:
	std::map<AnatomicalStructure*, std::unique_ptr<AnatomicalStructureVisualiserBase>> m_structureVisualisers;
	AnatomicalStructureCollection& m_collection;
	std::unique_ptr<AnatomicalStructureVisualiserBase> m_collectionVisualiser;
	std::set<GlView*> m_views;
};

}
