// A titled frame around one widget, with a row of tool buttons beside its title. Used for the
// host's floating boxes: frameless sub-windows that the user may resize and drag by the title.
// Every action added with QWidget::addAction gets a tool button in the title row. The arrow at the
// left of the title collapses the box (its widget hidden) and expands it again; the arrow and the
// title carry the property ExpandableGroupBoxButton = true, so style sheets can colour the header.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace Talvenor {

class ExpandableGroupBox : public QWidget
{
	Q_OBJECT

public:
	explicit ExpandableGroupBox(QWidget* parent = nullptr);
	ExpandableGroupBox(const QString& title, QWidget* parent);
	~ExpandableGroupBox() override;

	void setTitle(const QString& title);
	QString title() const;

	void setResizable(bool resizable);
	bool isResizable() const { return m_resizable; }
	void setDraggable(bool draggable);
	bool isDraggable() const { return m_draggable; }

	// Takes the widget (the box becomes its parent), replacing and deleting the previous one.
	void setWidget(QWidget* widget);
	QWidget* widget() const { return m_widget; }

	// Expanded by default; a change is announced with expansionChanged.
	void setExpanded(bool expanded);
	bool isExpanded() const { return m_expanded; }

signals:
	void expansionChanged(bool expanded);

protected:
	void actionEvent(QActionEvent* event) override;
	void mousePressEvent(QMouseEvent* event) override;
	void mouseMoveEvent(QMouseEvent* event) override;

private:
	QToolButton* m_arrow = nullptr;
	QLabel* m_title = nullptr;
	QHBoxLayout* m_titleRow = nullptr;
	QVBoxLayout* m_layout = nullptr;
	QWidget* m_widget = nullptr;
	bool m_resizable = false;
	bool m_draggable = false;
	bool m_expanded = true;
	QPoint m_dragOffset;
};

}
