/*
 * Paints one table column as an icon and turns a left-button release there into a write to the
 * model. Painting first refreshes two cached pixmaps if the display scale has changed, then places
 * one of them in the cell. Clicking reads the current flag through the visibility role and sends
 * its negation back through the model's setData(). Other columns, and events it does not handle,
 * go to the base class.
 */
#include "collection_editor/VisibilityDelegate.h"

#include "collection_editor/IsNoneOf.h"

#include "host/gui/QtHelpers.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTableView>
#include <QWindow>

namespace Talvenor::internal {

namespace {

// An invalid index has no model and counts as false.
bool visibilityValue(const QModelIndex& index)
{
	return index.model() ? index.data(VisibilityRole).toBool() : false;
}

}

// The view is also passed on as the Qt parent, so it deletes the delegate.
VisibilityDelegate::VisibilityDelegate(int column, QTableView* view)
	: QStyledItemDelegate(view)
	, m_column(column)
	, m_view(view)
{
}

VisibilityDelegate::~VisibilityDelegate() = default;

void VisibilityDelegate::updateIcons()
{
	const double scale = QtHelpers::customUiScaling();
	// Cache key: a pixel ratio of 2 with a UI scaling of 1.5 gives 3.0. The stored key starts at
	// -1.0, so the first call builds the pixmaps.
	const double key = QtHelpers::devicePixelRatio() * scale;
	if (key == m_iconScale)
		return;

	// Child widgets often have no native window of their own, so the search climbs the parents
	// until one supplies a handle. With it, the icon can be rendered for the screen that window is
	// on.
	QWindow* window = nullptr;
	for (QWidget* widget = m_view; widget && !window; widget = widget->parentWidget())
		window = widget->windowHandle();

	const QIcon visible = QtHelpers::generateMultiSizeIcon("IconDataVisible.png", {});
	const QIcon hidden = QtHelpers::generateMultiSizeIcon("IconDataHidden2.png", {});
	// Side length before the device pixel ratio is applied: a scaling of 1.5 gives 36.
	const int side = static_cast<int>(24 * scale);
	const QSize size(side, side);
	if (window)
	{
		m_visiblePixmap = visible.pixmap(window, size, QIcon::Normal, QIcon::On);
		m_hiddenPixmap = hidden.pixmap(window, size, QIcon::Normal, QIcon::On);
	}
	else
	{
		m_visiblePixmap = visible.pixmap(size, QIcon::Normal, QIcon::On);
		m_hiddenPixmap = hidden.pixmap(size, QIcon::Normal, QIcon::On);
	}
	// Recorded last, once both pixmaps exist for this key.
	m_iconScale = key;
}

// Pixmap sizes are in device pixels while the cell is in logical ones, hence the division by the
// ratio. Both pixmaps are taken to have the same size. With 48 by 48 pixels, ratio 2 and a cell
// with left 100, top 0 and bottom 29, the middle is 14 and the result is (109, 2): 36 / 4 = 9 to
// the right, 48 / 4 = 12 up.
QPoint VisibilityDelegate::iconPosition(const QRect& cell) const
{
	const double w = m_hiddenPixmap.width();
	const double h = m_hiddenPixmap.height();
	const double r = m_visiblePixmap.devicePixelRatio();
	const int middle = (cell.top() + cell.bottom()) / 2;
	return {static_cast<int>(cell.left() + 0.75 * w / (2 * r)), static_cast<int>(middle - h / (2 * r))};
}

void VisibilityDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
	if (index.column() != m_column)
	{
		QStyledItemDelegate::paint(painter, option, index);
		return;
	}
	// The pixmaps are a cache of what the current scale looks like; making them is not a change
	// of the delegate's state.
	const_cast<VisibilityDelegate*>(this)->updateIcons();
	// The view uses the same painter for other cells, so the render hint must not outlast this
	// one.
	painter->save();
	painter->setRenderHint(QPainter::Antialiasing, true);
	painter->drawPixmap(iconPosition(option.rect), visibilityValue(index) ? m_hiddenPixmap : m_visiblePixmap);
	painter->restore();
}

bool VisibilityDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index)
{
	// The event type is checked before the cast below, which is valid only for mouse events.
	// Acting on release gives one toggle per click.
	if (event && event->type() == QEvent::MouseButtonRelease && index.column() == m_column && model)
	{
		const auto* mouse = static_cast<QMouseEvent*>(event);
		// The flag is read through the visibility role but written with the edit role, so the
		// model must accept a bool under the edit role for this column. Its result tells the view
		// whether the event was handled. Other buttons fall through to the base class.
		if (mouse->button() == Qt::LeftButton)
			return model->setData(index, !visibilityValue(index), Qt::EditRole);
	}
	return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}
