/*
 * Keeps a map from logical section to widget and margins, and recomputes widget geometry from the
 * header's current section positions. The resize and move handlers re-place only the sections from
 * the change rightwards, whereas painting and FixComboPositions re-place all of them. Setting a
 * widget or margins only stores them; the geometry follows with the next of these passes.
 */
#include "registration/ui/CustomTableHeader.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace Talvenor::detail {

CustomTableHeader::CustomTableHeader(Qt::Orientation orientation, QWidget* parent)
	: QHeaderView(orientation, parent)
{
	connect(this, &QHeaderView::sectionResized, this, [this](int section, int, int) { HandleSectionResized(section); });
	connect(this, &QHeaderView::sectionMoved, this, &CustomTableHeader::HandleSectionMoved);
}

CustomTableHeader::~CustomTableHeader() = default;

void CustomTableHeader::SetItemWidget(int section, QWidget* widget)
{
	if (widget)
		widget->setParent(this);
	m_items[section].widget = widget;
}

void CustomTableHeader::SetItemMargins(int section, Margins margins)
{
	m_items[section].margins = margins;
}

QWidget* CustomTableHeader::itemWidget(int section) const
{
	const auto it = m_items.constFind(section);
	return it == m_items.constEnd() ? nullptr : it->widget;
}

void CustomTableHeader::placeWidget(int section)
{
	// operator[] adds an empty entry for a section not seen before, which the check below then
	// skips.
	const Item& item = m_items[section];
	if (!item.widget)
		return;
	const Margins& m = item.margins;
	// The position already includes the scroll offset. With default margins, a section at 100 that
	// is 80 wide gives x = 102 and width 80 - 2 - 2 - 1 = 75.
	item.widget->setGeometry(sectionViewportPosition(section) + m.left, m.top, sectionSize(section) - m.left - m.right - 1,
							 height() - m.top - m.bottom - 1);
}

void CustomTableHeader::showEvent(QShowEvent* event)
{
	for (int section = 0; section < count(); ++section)
	{
		// A section without a widget gets an empty one, so itemWidget is not null for it
		// afterwards.
		Item& item = m_items[section];
		if (item.widget)
			item.widget->setParent(this);
		else
			item.widget = new QWidget(this);
		placeWidget(section);
		// Qt hides a widget when its parent is set, so each has to be shown explicitly.
		item.widget->show();
		// Above the header's own viewport, which would otherwise take the clicks.
		item.widget->raise();
	}
	QHeaderView::showEvent(event);
}

bool CustomTableHeader::viewportEvent(QEvent* event)
{
	const bool handled = QHeaderView::viewportEvent(event);
	// Stretched sections take their new sizes later than the header's resize and without
	// sectionResized; the header is repainted once they have them.
	if (event->type() == QEvent::Paint)
		FixComboPositions();
	return handled;
}

void CustomTableHeader::HandleSectionResized(int section)
{
	// Sections before the resized one keep their place.
	for (int visual = visualIndex(section); visual >= 0 && visual < count(); ++visual)
		placeWidget(logicalIndex(visual));
}

void CustomTableHeader::HandleSectionMoved(int, int oldVisual, int newVisual)
{
	// Visual positions left of both ends are unaffected: a move from 3 to 1 re-places from 1
	// onwards.
	for (int visual = std::max(0, std::min(oldVisual, newVisual)); visual < count(); ++visual)
		placeWidget(logicalIndex(visual));
}

void CustomTableHeader::FixComboPositions()
{
	for (int section = 0; section < count(); ++section)
		placeWidget(section);
}

}
