// Draws a visibility flag (the visibility role of one column) as an eye icon and toggles it with a
// left-button release. Every other column is left to QStyledItemDelegate.
//
// The two pixmaps are made at the first paint and again whenever the display scale changes, so a
// repaint never loads images.
#pragma once

#include <QPixmap>
#include <QStyledItemDelegate>

class QTableView;

namespace Talvenor::internal {

class VisibilityDelegate : public QStyledItemDelegate
{
	Q_OBJECT

public:
	VisibilityDelegate(int column, QTableView* view);
	~VisibilityDelegate() override;

	void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
	bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index) override;

	void updateIcons();

	// Top left corner of the icon in a cell (centred vertically, three eighths of its width in).
	QPoint iconPosition(const QRect& cell) const;
	int column() const { return m_column; }

private:
	int m_column;
	QTableView* m_view;
	double m_iconScale = -1.0;
	QPixmap m_visiblePixmap;
	QPixmap m_hiddenPixmap;
};

}
