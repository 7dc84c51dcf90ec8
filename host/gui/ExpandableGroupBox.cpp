#include "host/gui/ExpandableGroupBox.h"

#include <QActionEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QToolButton>
#include <QVBoxLayout>

namespace Talvenor {

ExpandableGroupBox::ExpandableGroupBox(QWidget* parent)
	: ExpandableGroupBox(QString(), parent)
{
}

ExpandableGroupBox::ExpandableGroupBox(const QString& title, QWidget* parent)
	: QWidget(parent)
{
	m_layout = new QVBoxLayout(this);
	m_titleRow = new QHBoxLayout;
	m_arrow = new QToolButton(this);
	m_arrow->setObjectName("expand");
	m_arrow->setAutoRaise(true);
	m_arrow->setArrowType(Qt::DownArrow);
	m_arrow->setProperty("ExpandableGroupBoxButton", true);
	connect(m_arrow, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
	m_title = new QLabel(title, this);
	m_title->setObjectName("title");
	m_title->setProperty("ExpandableGroupBoxButton", true);
	m_titleRow->addWidget(m_arrow);
	m_titleRow->addWidget(m_title, 1);
	m_layout->addLayout(m_titleRow);
}

ExpandableGroupBox::~ExpandableGroupBox() = default;

void ExpandableGroupBox::setTitle(const QString& title)
{
	m_title->setText(title);
}

QString ExpandableGroupBox::title() const
{
	return m_title->text();
}

void ExpandableGroupBox::setResizable(bool resizable)
{
	if (resizable && !m_resizable)
		m_layout->addWidget(new QSizeGrip(this), 0, Qt::AlignBottom | Qt::AlignRight);
	m_resizable = resizable;
}

void ExpandableGroupBox::setDraggable(bool draggable)
{
	m_draggable = draggable;
}

void ExpandableGroupBox::setWidget(QWidget* widget)
{
	if (widget == m_widget)
		return;
	delete m_widget;
	m_widget = widget;
	if (m_widget)
	{
		m_layout->insertWidget(1, m_widget, 1);
		m_widget->setHidden(!m_expanded);
	}
}

void ExpandableGroupBox::setExpanded(bool expanded)
{
	if (expanded == m_expanded)
		return;
	m_expanded = expanded;
	m_arrow->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
	if (m_widget)
		m_widget->setHidden(!expanded);
	emit expansionChanged(expanded);
}

void ExpandableGroupBox::actionEvent(QActionEvent* event)
{
	if (event->type() == QEvent::ActionAdded)
	{
		auto* button = new QToolButton(this);
		button->setDefaultAction(event->action());
		button->setAutoRaise(true);
		m_titleRow->addWidget(button);
	}
	QWidget::actionEvent(event);
}

void ExpandableGroupBox::mousePressEvent(QMouseEvent* event)
{
	m_dragOffset = event->globalPos() - frameGeometry().topLeft();
	QWidget::mousePressEvent(event);
}

void ExpandableGroupBox::mouseMoveEvent(QMouseEvent* event)
{
	if (m_draggable && isWindow() && (event->buttons() & Qt::LeftButton))
		move(event->globalPos() - m_dragOffset);
	QWidget::mouseMoveEvent(event);
}

}
