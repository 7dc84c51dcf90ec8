/*
 * Keeps one projection per structure in a map keyed by the structure's address, and a separate one
 * for the collection itself. init builds them, then connects the signals that keep them current:
 * project and onRemoved change the map, refresh restyles what is there and asks for a repaint, and
 * dropAll empties everything when the collection or the view goes.
 */
#include "collection_editor/ASCProjectionController.h"

#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collection_editor/ProjectedAnatomicalStructure.h"
#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor {

namespace {

const char* const kASCProjectionControllerCategory = "AnatomyPlugin.ASCProjectionController";

}

ASCProjectionController::ASCProjectionController(ASCProjectionAlgorithm* algorithm)
	: DefaultAlgorithmController(algorithm, {}, true, false)
	, m_algorithm(algorithm)
{
}

ASCProjectionController::~ASCProjectionController()
{
	dropAll();
}

void ASCProjectionController::dropAll()
{
	m_collectionProjection.reset();
	m_projections.clear();
}

InteractiveView* ASCProjectionController::view() const
{
	// Null when there is no display or it is not a DisplayWidgetMulti, so callers have to test the
	// result.
	auto* display = qobject_cast<DisplayWidgetMulti*>(this->display());
	return display ? display->view2D(0) : nullptr;
}

ProjectedAnatomicalStructure* ASCProjectionController::projection(const AnatomicalStructure* structure) const
{
	const auto it = m_projections.find(structure);
	return it == m_projections.end() ? nullptr : it->second.get();
}

void ASCProjectionController::init()
{
	// Without this test a second call would connect every signal below again, and each event would
	// then be handled twice.
	if (isInitialized())
		return;
	// Runs before the checks, so the standard panel is set up even when there is nothing to
	// project.
	DefaultAlgorithmController::init();
	AnatomicalStructureCollection* collection = m_algorithm ? m_algorithm->collection() : nullptr;
	if (!collection || !m_algorithm->xray())
	{
		Log::warning(kASCProjectionControllerCategory, "No collection and X-ray image set to project");
		return;
	}
	if (!view())
	{
		Log::warning(kASCProjectionControllerCategory, "No 2-D view to project into");
		return;
	}
	for (int i = 0; i < collection->numAnatomicalStructures(); ++i)
		project(collection->anatomicalStructure(i));
	m_collectionProjection.reset();
	m_collectionProjection = std::make_unique<ProjectedAnatomicalStructure>(
		*collection, *collection, view()->glView(), *m_algorithm->xray());

	const SignalReceiver* receiver = this;
	collection->signalAnatomicalStructureRemoved.connect(receiver, [this](AnatomicalStructure* s) { onRemoved(s); });
	collection->signalAnatomicalStructureAdded.connect(receiver, [this](AnatomicalStructure* s) { project(s); });
	collection->signalSelectionChanged.connect(receiver, [this]() { refresh(); });
	collection->signalChanged.connect(receiver, [this]() { refresh(); });
	m_algorithm->p_visible.signalValueChanged.connect(receiver, [this]() { refresh(); });
	// getOrCreate adds the display options if the collection has none yet, so there is a signal to
	// connect to.
	collection->components().getOrCreate<ASCDisplayOptions>().signalParametersChanged.connect(
		receiver, [this]() { refresh(); });
	// Everything projected refers to the collection's stores and draws into the view.
	collection->signalAboutToBeDeleted.connect(receiver, [this]() { dropAll(); });
	view()->signalAboutToBeDeleted.connect(receiver, [this]() { dropAll(); });
	// The signals report later changes only, so the state at the start is applied by hand.
	refresh();
}

void ASCProjectionController::project(AnatomicalStructure* structure)
{
	// m_algorithm is not tested here, because init returns early without one and the only callers
	// are init and a signal it connects.
	AnatomicalStructureCollection* collection = m_algorithm->collection();
	InteractiveView* target = view();
	if (!structure || !collection || !target)
		return;
	// The lookup adds an empty slot for a new structure and finds the old slot for a known one, so
	// a structure reported twice is replaced and not doubled.
	auto& slot = m_projections[structure];
	// Destroys the old projection before the new one is built; the assignment alone would have
	// both alive for a moment.
	slot.reset();
	slot = std::make_unique<ProjectedAnatomicalStructure>(*structure, *collection, target->glView(), *m_algorithm->xray());
	// A structure destroyed while still in the collection sends no removal.
	structure->signalAboutToBeDeleted.connect(slot.get(), [this, structure]() { onRemoved(structure); });
}

void ASCProjectionController::onRemoved(AnatomicalStructure* structure)
{
	// Removal and deletion of a structure both lead here, so one that is no longer in the map is
	// passed over.
	const auto it = m_projections.find(structure);
	if (it == m_projections.end())
		return;
	it->second->remove();
	m_projections.erase(it);
}

void ASCProjectionController::refresh()
{
	AnatomicalStructureCollection* collection = m_algorithm->collection();
	if (!collection)
		return;
	// Each projection gets its own pseudo classes back, so a refresh does not choose new ones.
	for (auto& [structure, projection] : m_projections)
		projection->update(projection->pseudoClasses(), *collection);
	if (m_collectionProjection)
		m_collectionProjection->update(m_collectionProjection->pseudoClasses(), *collection);
	if (InteractiveView* target = view())
		target->requestUpdate();
}

}
