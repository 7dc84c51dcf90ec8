// A horizontal table header that carries one widget per section (captions, a check box) and keeps
// each widget over its section when the header is shown, when a section is resized or moved, and
// when the table scrolls sideways (the owning table calls FixComboPositions then).
//
// A widget covers its section inset by its margins and one more pixel at the right and bottom,
// so the section's border stays visible.
#pragma once

#include <QHeaderView>
#include <QMap>

namespace Talvenor::detail {

class CustomTableHeader : public QHeaderView
{
	Q_OBJECT

public:
	// Stored left, right, top, bottom, unlike Qt's own margins.
	struct Margins
	{
		Margins(int left = 2, int right = 2, int top = 2, int bottom = 2)
			: left(left)
			, right(right)
			, top(top)
			, bottom(bottom)
		{
		}
		int left;
		int right;
		int top;
		int bottom;
	};

	struct Item
	{
		QWidget* widget = nullptr;  // a Qt child of the header once set
		Margins margins;
	};

	CustomTableHeader(Qt::Orientation orientation, QWidget* parent);
	~CustomTableHeader() override;

	// Re-parents the widget to the header; it is placed at the next re-layout.
	void SetItemWidget(int section, QWidget* widget);
	void SetItemMargins(int section, Margins margins);
	// The widget of the section, or null.
	QWidget* itemWidget(int section) const;

	void HandleSectionResized(int section);
	void HandleSectionMoved(int section, int oldVisual, int newVisual);
	void FixComboPositions();

protected:
	void showEvent(QShowEvent* event) override;
	bool viewportEvent(QEvent* event) override;

private:
	void placeWidget(int section);

	QMap<int, Item> m_items;
};

}
