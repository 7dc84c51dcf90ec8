// The host display handler of collection sets. It draws nothing: a set shown in a view makes the
// view show the set's focused collection (through the handler that takes it), and when the
// set's focus moves, every view showing one of its collections hides the set and shows it again,
// so that it shows the newly focused collection. A set without focused collection shows nothing
// (and hides what the view showed of it before). The handler forgets a set when it is deleted.
// GUI thread only; the view's calls re-enter the handler before they return.
#pragma once

#include "host/core/DataDisplayHandler.h"
#include "host/core/Signal.h"

#include <map>

namespace Talvenor {

class ASCSet;

class ASCSetDisplayHandler
	: public DataDisplayHandler
	, public SignalReceiver
{
public:
	struct DisplayInfo
	{
		// Per view, the collection the handler asked it to show; null for none.
		std::map<GUI::View*, Data*> shownCollections;
	};

	ASCSetDisplayHandler();
	~ASCSetDisplayHandler() override;

	bool handlesType(const Data* data) const override;
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	// Sets have no panel.
	std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

	// The record of a set, or null when the handler does not know it.
	const DisplayInfo* displayInfo(const Data* set) const;

private:
	void onFocusChanged(ASCSet* set);
	// The set's record, made (and its focus and deletion followed) when missing.
	DisplayInfo& record(ASCSet& set);

	std::map<Data*, DisplayInfo> m_records;
};

}
