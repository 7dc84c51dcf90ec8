// The host display handler of collections: one collection visualiser per shown collection,
// created at the collection's first show by a factory and shared by every view that shows the
// collection. After each change of the collection's display options, each emission of its
// selection signal, each signalChanged and each move of its data object the whole collection is
// restyled. A view joins the visualiser's views on show when the collection fits it: slice views
// whose slice flag differs from the collection's 2-D flag, volume views for collections that are
// not 2-D. Every show adds all objects to all views again and emits the selection signal, which
// restyles the collection and puts its images into the slice views. Hiding and deleting a view
// take the collection out of that view only; deleting the collection destroys its visualiser.
//
// A restyle that finds no visualiser logs "Missing ASCVisualiser object in update" (level 4,
// "AnatomyPlugin.ASCDataDisplayHandler"). GUI thread only.
#pragma once

#include "host/core/DataDisplayHandler.h"
#include "host/core/Signal.h"

#include <functional>
#include <memory>
#include <unordered_map>

namespace Talvenor {

class ASCDisplayOptions;
class ASCVisualiser;
class AnatomicalStructureCollection;
class GlView;

class ASCDataDisplayHandlerBase
	: public DataDisplayHandler
	, public SignalReceiver
{
public:
	using VisualiserFactory = std::function<std::unique_ptr<ASCVisualiser>(AnatomicalStructureCollection&)>;

	explicit ASCDataDisplayHandlerBase(VisualiserFactory visualiserFactory);
	~ASCDataDisplayHandlerBase() override;

	// Any collection.
	bool handlesType(const Data* data) const override;
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	// An empty factory at a collection's first show throws std::bad_function_call before
	// anything is stored.
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	// The panel of the collection's simple display parameters, only for a view that shows it.
	std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

	virtual ASCDisplayOptions& getOrCreateDisplayOptions(Data& data);
	void onDataDeleted(const Data* data);

	// The visualiser of a collection's data object, or null.
	ASCVisualiser* visualiser(const Data* data) const;

private:
	void onUpdate(const Data* data);
	// Whether the GL view is one the collection is drawn in.
	static bool fits(const AnatomicalStructureCollection& collection, const GlView* view);

	std::unordered_map<const Data*, std::unique_ptr<ASCVisualiser>> m_visualisers;
	VisualiserFactory m_visualiserFactory;
};

}
