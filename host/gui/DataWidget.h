// The application's tree of data, as the user sees it. The stand-in shows nothing: it only
// rearranges the data model it was made for.
#pragma once

#include <QWidget>

namespace Talvenor {

class Data;
class DataList;
class DataModel;

class DataWidget : public QWidget
{
	Q_OBJECT

public:
	// The model is not owned and must outlive the widget.
	explicit DataWidget(DataModel& model, QWidget* parent = nullptr);
	~DataWidget() override;

	DataModel& dataModel() const { return m_model; }

	// Moves the listed data, in list order, right behind the target into the target's group. The
	// data stay in the model (nothing is announced as removed or added). Items that are not in the
	// model, the target itself and groups that hold the target are skipped (level 3,
	// "Core.DataWidget"); a target outside the model moves nothing (level 3). Returns how many
	// items moved.
	int moveDataTo(const DataList& data, Data* target);

private:
	DataModel& m_model;
};

}
