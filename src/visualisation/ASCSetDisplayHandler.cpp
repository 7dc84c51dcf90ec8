/*
 * Turns showing a set into showing its focused collection by calling back into the view. For each
 * set and view a record holds the collection that was asked for, and null means none. Because the
 * view re-enters the handler, show() and hide() update the record before they call it.
 */
#include "visualisation/ASCSetDisplayHandler.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"

#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/View.h"

#include <QWidget>

#include <vector>

namespace Talvenor {

ASCSetDisplayHandler::ASCSetDisplayHandler() = default;

ASCSetDisplayHandler::~ASCSetDisplayHandler()
{
	m_records.clear();
	disconnectAllSignals();
}

bool ASCSetDisplayHandler::handlesType(const Data* data) const
{
	return dynamic_cast<const ASCSet*>(data) != nullptr;
}

bool ASCSetDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	if (!data || !handlesType(data))
		return false;
	const auto& set = dynamic_cast<const ASCSet&>(*data);
	const GlView* glView = view.glView();
	const auto fits = [glView](bool is2D) {
		if (const auto* slice = dynamic_cast<const GlSliceView*>(glView))
			return slice->slice().isSliceOf3dData() != is2D;
		if (dynamic_cast<const GlVolumeView*>(glView))
			return !is2D;
		return false;
	};
	// A set made of collections of the other kind (a combination of 2-D collections is never
	// 2-D itself) is also shown where its collection in focus is drawn.
	const AnatomicalStructureCollection* focused = set.get(-1);
	// For example, a set that is not 2-D with a 2-D focused collection, in a slice view whose flag
	// is false: the set fails (false != false), the collection fits (false != true).
	return fits(set.is2D()) || (focused && fits(focused->is2D()));
}

ASCSetDisplayHandler::DisplayInfo& ASCSetDisplayHandler::record(ASCSet& set)
{
	// An existing record returns early, so the focus and deletion signals are connected once per
	// record.
	auto it = m_records.find(&set);
	if (it != m_records.end())
		return it->second;
	ASCSet* target = &set;
	set.signalSelectionChanged.connect(this, [this, target] { onFocusChanged(target); });
	// A set allocated later at the same address must not inherit this record.
	set.signalDataDeleted.connect(this, [this](const Data* gone) { m_records.erase(const_cast<Data*>(gone)); });
	return m_records[&set];
}

void ASCSetDisplayHandler::show(Data* data, GUI::View& view)
{
	if (!canBeShownInView(data, view))
		return;
	auto& set = dynamic_cast<ASCSet&>(*data);
	DisplayInfo& info = record(set);
	Data* focused = set.get(-1);
	// A view seen for the first time gets a null entry here. The old value is copied out because
	// the entry is overwritten before it is used for hiding.
	Data*& entry = info.shownCollections[&view];
	Data* shown = entry;
	if (shown && shown == focused)
	{
		// The collection is requested again without hiding it first, so a repeated show still
		// reaches its own handler.
		view.showData(focused);
		return;
	}
	entry = focused;
	if (shown)
		view.hideData(shown);
	if (focused)
		view.showData(focused);
}

void ASCSetDisplayHandler::onFocusChanged(ASCSet* set)
{
	auto it = m_records.find(set);
	if (it == m_records.end())
		return;
	// The views re-enter hide and show, which change the record: walk a copy.
	std::vector<GUI::View*> views;
	// A null entry is what hide() leaves behind, so views where the set was hidden are not made to
	// show it again.
	for (const auto& [view, shown] : it->second.shownCollections)
		if (shown)
			views.push_back(view);
	for (GUI::View* view : views)
	{
		// The focus has already moved, but hide() takes the collection from the record, so the
		// previous one is removed before show() asks for the new one.
		view->hideData(set);
		view->showData(set);
	}
}

void ASCSetDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto* set = dynamic_cast<ASCSet*>(data);
	if (!set)
		return;
	auto it = m_records.find(set);
	if (it == m_records.end())
		return;
	auto entry = it->second.shownCollections.find(&view);
	if (entry == it->second.shownCollections.end() || !entry->second)
		return;
	Data* shown = entry->second;
	entry->second = nullptr;
	view.hideData(shown);
}

void ASCSetDisplayHandler::onViewDeleted(GUI::View& view)
{
	// Only the entries go; the view itself is disappearing, so it is not asked to hide anything.
	for (auto& [set, info] : m_records)
		info.shownCollections.erase(&view);
}

std::unique_ptr<QWidget> ASCSetDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) const
{
	return nullptr;
}

const ASCSetDisplayHandler::DisplayInfo* ASCSetDisplayHandler::displayInfo(const Data* set) const
{
	auto it = m_records.find(const_cast<Data*>(set));
	return it == m_records.end() ? nullptr : &it->second;
}

}
