#include "host/gui/DataWidget.h"

#include "host/core/DataGroup.h"
#include "host/core/DataList.h"
#include "host/core/DataModel.h"
#include "host/core/Log.h"

namespace Talvenor {

namespace {

bool holds(const Data* ancestor, const Data* data, const DataModel& model)
{
	for (const DataGroup* group = model.getParent(data); group; group = model.getParent(group))
		if (group == ancestor)
			return true;
	return false;
}

}

DataWidget::DataWidget(DataModel& model, QWidget* parent)
	: QWidget(parent)
	, m_model(model)
{
}

DataWidget::~DataWidget() = default;

int DataWidget::moveDataTo(const DataList& data, Data* target)
{
	DataGroup* destination = m_model.getParent(target);
	if (!destination)
	{
		Log::warning("Core.DataWidget", "The target of the move is not in the data model");
		return 0;
	}
	int moved = 0;
	const Data* behind = target;
	for (Data* item : data)
	{
		DataGroup* source = m_model.getParent(item);
		if (!source || item == target || holds(item, target, m_model))
		{
			Log::warning("Core.DataWidget", "'" + (source ? item->name() : std::string("An item")) + "' cannot be moved next to '" + target->name() + "'");
			continue;
		}
		std::unique_ptr<Data> taken = source->take(item);
		destination->insert(destination->indexOf(behind) + 1, std::move(taken));
		behind = item;
		++moved;
	}
	return moved;
}

}
