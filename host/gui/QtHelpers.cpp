/*
 * Paints flat-coloured icons, makes group boxes collapsible and reads two scale factors. The
 * functions keep no state, and only generateMultiSizeIcon uses another, taking its colours from
 * iconColor. Both scale getters fall back to 1 when they find no usable value.
 */
#include "host/gui/QtHelpers.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>

namespace Talvenor::QtHelpers {

void makeExpandable(QGroupBox* box)
{
	if (!box)
		return;
	box->setCheckable(true);
	box->setChecked(true);
	// Connected after setChecked, so the set-up itself toggles no child. The cast skips children
	// that are not widgets, such as a layout.
	QObject::connect(box, &QGroupBox::toggled, box, [box](bool on) {
		for (QObject* child : box->children())
			if (auto* widget = qobject_cast<QWidget*>(child))
				widget->setVisible(on);
	});
}

QColor iconColor(const QString& name)
{
	if (name == "IconDataVisible.png")
		return QColor(0, 160, 0);
	if (name == "IconDataHidden2.png")
		return QColor(200, 0, 0);
	if (name == "IconClose.png")
		return QColor(0, 0, 200);
	return QColor(128, 128, 128);
}

QIcon generateMultiSizeIcon(const QString& name, const QStringList& more)
{
	QIcon icon;
	for (int size : {16, 24, 32, 48, 64, 128})
	{
		QPixmap pixmap(size, size);
		pixmap.fill(iconColor(name));
		QPainter painter(&pixmap);
		// Each layer fills the same centred square, pixels 4 to 11 at size 16, so the last name
		// decides its colour.
		for (const QString& layer : more)
			painter.fillRect(size / 4, size / 4, size / 2, size / 2, iconColor(layer));
		painter.end();
		icon.addPixmap(pixmap, QIcon::Normal, QIcon::On);
		icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
	}
	return icon;
}

double customUiScaling()
{
	if (const char* text = std::getenv("TALVENOR_UI_SCALING"))
	{
		// atof gives 0 for text that is no number, so "abc" and "-2" both end at 1.0.
		const double scale = std::atof(text);
		if (scale > 0.0)
			return scale;
	}
	return 1.0;
}

double devicePixelRatio()
{
	const QScreen* screen = QGuiApplication::primaryScreen();
	return screen ? screen->devicePixelRatio() : 1.0;
}

}
