// A table widget whose horizontal header carries a widget per column (CustomTableHeader); the
// header widgets follow their columns when the table scrolls sideways.
#pragma once

#include "registration/ui/CustomTableHeader.h"

#include <QTableWidget>

namespace Talvenor::detail {

class CustomHeaderedTable : public QTableWidget
{
	Q_OBJECT

public:
	explicit CustomHeaderedTable(QWidget* parent);
	~CustomHeaderedTable() override;

	void setHorizontalHeaderItemWidget(int column, QWidget* widget);
	void setHorizontalHeaderItemMargins(int column, CustomTableHeader::Margins margins);

	CustomTableHeader* customHeader() const { return m_header; }

protected:
	void scrollContentsBy(int dx, int dy) override;

private:
	CustomTableHeader* m_header;
};

}
