/*
 * Keeps a visualiser per collection in a map keyed by the data pointer and routes the host's calls
 * and the collection's signals to it. The first show() builds the entry and connects the signals;
 * the update handlers capture the pointer merely as a key and look the visualiser up again in
 * onUpdate(). hide() and onViewDeleted() only shrink the visualiser's set of views, whereas
 * onDataDeleted() removes the entry itself.
 */
#include "visualisation/ASCDataDisplayHandlerBase.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"
#include "visualisation/ASCDisplayOptionsWidget.h"
#include "visualisation/ASCVisualiser.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/View.h"

#include <QWidget>

namespace Talvenor {

ASCDataDisplayHandlerBase::ASCDataDisplayHandlerBase(VisualiserFactory visualiserFactory)
	: m_visualiserFactory(std::move(visualiserFactory))
{
}

ASCDataDisplayHandlerBase::~ASCDataDisplayHandlerBase()
{
	m_visualiserFactory = nullptr;
	// Each visualiser takes its objects and images out of its views as it goes.
	m_visualisers.clear();
	disconnectAllSignals();
}

bool ASCDataDisplayHandlerBase::handlesType(const Data* data) const
{
	return dynamic_cast<const AnatomicalStructureCollection*>(data) != nullptr;
}

// The slice flag and the 2-D flag must differ: a slice of 3-D data fits a 3-D collection (true !=
// false) but not a 2-D one (true != true). A null view fails both casts and fits nothing.
bool ASCDataDisplayHandlerBase::fits(const AnatomicalStructureCollection& collection, const GlView* view)
{
	if (const auto* slice = dynamic_cast<const GlSliceView*>(view))
		return slice->slice().isSliceOf3dData() != collection.is2D();
	if (dynamic_cast<const GlVolumeView*>(view))
		return !collection.is2D();
	return false;
}

bool ASCDataDisplayHandlerBase::canBeShownInView(const Data* data, const GUI::View& view) const
{
	if (!data || !handlesType(data))
		return false;
	return fits(dynamic_cast<const AnatomicalStructureCollection&>(*data), view.glView());
}

void ASCDataDisplayHandlerBase::show(Data* data, GUI::View& view)
{
	// The call is virtual, so a derived handler's narrower type test applies here too. Null data
	// also fails it, which keeps the reference cast below from throwing.
	if (!handlesType(data))
		return;
	auto& collection = dynamic_cast<AnatomicalStructureCollection&>(*data);
	// A fault of the sheets is said once for every item it styles.
	const Log::Repeats repeats;
	auto it = m_visualisers.find(data);
	if (it == m_visualisers.end())
	{
		// The factory runs before the map or any signal is touched, so after a null result the
		// next show starts afresh.
		std::unique_ptr<ASCVisualiser> created = m_visualiserFactory(collection);
		if (!created)
			return;
		ASCVisualiser& visualiser = *m_visualisers.emplace(data, std::move(created)).first->second;
		ASCDisplayOptions& options = getOrCreateDisplayOptions(*data);
		// Connections are made only in this first-show branch; repeating them on later shows would
		// restyle the collection several times per change.
		data->signalDataDeleted.connect(this, [this](const Data* gone) { onDataDeleted(gone); });
		for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
			visualiser.onAdd(collection.anatomicalStructure(i));
		const Data* key = data;
		options.signalParametersChanged.connect(this, [this, key] { onUpdate(key); });
		collection.signalSelectionChanged.connect(this, [this, key] { onUpdate(key); });
		collection.signalChanged.connect(this, [this, key] { onUpdate(key); });
		data->signalMatrixToWorldChanged.connect(this, [this, key](const Data*) { onUpdate(key); });
		it = m_visualisers.find(data);
	}
	ASCVisualiser& visualiser = *it->second;
	getOrCreateDisplayOptions(*data);
	GlView* glView = view.glView();
	// A view that does not fit is not added, yet the rest still runs and refreshes the views
	// already listed.
	if (glView && !visualiser.views().count(glView) && fits(collection, glView))
		visualiser.views().insert(glView);
	visualiser.addToViews(visualiser.views());
	// Emitted after addToViews(), so the restyle it triggers through onUpdate() works on objects
	// already handed to their views.
	collection.signalSelectionChanged.emitSignal();
}

void ASCDataDisplayHandlerBase::hide(Data* data, GUI::View& view)
{
	ASCVisualiser* visualiser = this->visualiser(data);
	GlView* glView = view.glView();
	if (!visualiser || !glView || !visualiser->views().count(glView))
		return;
	visualiser->removeFromViews(std::set<GlView*>{glView});
	// The visualiser stays in the map even when no view is left, so a later show reuses it and its
	// connections.
	visualiser->views().erase(glView);
}

void ASCDataDisplayHandlerBase::onViewDeleted(GUI::View& view)
{
	GlView* glView = view.glView();
	if (!glView)
		return;
	// One view can show several collections, so each visualiser is checked, unlike in hide(),
	// which deals with a single one.
	for (auto& [data, visualiser] : m_visualisers)
		if (visualiser->views().count(glView))
		{
			visualiser->removeFromViews(std::set<GlView*>{glView});
			visualiser->views().erase(glView);
		}
}

std::unique_ptr<QWidget> ASCDataDisplayHandlerBase::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display,
	GUI::View& view) const
{
	const ASCVisualiser* visualiser = this->visualiser(data);
	if (!visualiser || !view.glView() || !visualiser->views().count(view.glView()))
		return nullptr;
	// The reference cast holds because a visualiser exists only for data that passed handlesType()
	// in show().
	return std::make_unique<ASCDisplayOptionsWidget>(dynamic_cast<AnatomicalStructureCollection&>(*data), display, view);
}

ASCDisplayOptions& ASCDataDisplayHandlerBase::getOrCreateDisplayOptions(Data& data)
{
	// The options live on the data object, so the handler and the options panel work on the same
	// instance.
	return data.components().getOrCreate<ASCDisplayOptions>();
}

void ASCDataDisplayHandlerBase::onDataDeleted(const Data* data)
{
	auto it = m_visualisers.find(data);
	if (it == m_visualisers.end())
		return;
	// Out of the map first: a restyle signalled while the visualiser goes finds none.
	std::unique_ptr<ASCVisualiser> visualiser = std::move(it->second);
	m_visualisers.erase(it);
}

ASCVisualiser* ASCDataDisplayHandlerBase::visualiser(const Data* data) const
{
	auto it = m_visualisers.find(data);
	return it == m_visualisers.end() ? nullptr : it->second.get();
}

void ASCDataDisplayHandlerBase::onUpdate(const Data* data)
{
	if (ASCVisualiser* visualiser = this->visualiser(data))
		visualiser->updateAll();
	else
		Log::error("AnatomyPlugin.ASCDataDisplayHandler", "Missing ASCVisualiser object in update");
}

}
