// The host's view of the data. This stand-in draws nothing of the data: update() schedules a
// repaint and counts the requests, so that callers can see when they asked for a redraw.
#pragma once

#include <QWidget>

namespace Talvenor {

class DisplayWidget : public QWidget
{
	Q_OBJECT

public:
	explicit DisplayWidget(QWidget* parent = nullptr);
	~DisplayWidget() override;

	// Redraws the views; hides QWidget::update() so that every redraw request is counted.
	void update();
	// How many times update() was called.
	int updateCount() const { return m_updateCount; }

private:
	int m_updateCount = 0;
};

}
