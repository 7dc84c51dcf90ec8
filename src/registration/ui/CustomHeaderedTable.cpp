#include "registration/ui/CustomHeaderedTable.h"

namespace Talvenor::detail {

CustomHeaderedTable::CustomHeaderedTable(QWidget* parent)
	: QTableWidget(parent)
	, m_header(new CustomTableHeader(Qt::Horizontal, this))
{
	setHorizontalHeader(m_header);
}

CustomHeaderedTable::~CustomHeaderedTable() = default;

void CustomHeaderedTable::setHorizontalHeaderItemWidget(int column, QWidget* widget)
{
	m_header->SetItemWidget(column, widget);
}

void CustomHeaderedTable::setHorizontalHeaderItemMargins(int column, CustomTableHeader::Margins margins)
{
	m_header->SetItemMargins(column, margins);
}

void CustomHeaderedTable::scrollContentsBy(int dx, int dy)
{
	QTableWidget::scrollContentsBy(dx, dy);
	// The header has taken its new offset by now; its widgets are children of the header, not of
	// its viewport, so they do not move by themselves.
	if (dx != 0)
		m_header->FixComboPositions();
}

}
