// Small helpers of the host's user interface: collapsible group boxes, icons for every display
// scale and the scale itself.
//
// Icons are looked up by image name. The stand-in has no icon theme: each known name paints a
// solid square of its own colour, so that tests can tell drawn icons apart by one pixel.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QGroupBox;

namespace Talvenor::QtHelpers {

// Makes the box checkable; unchecking it hides its children and checking shows them again.
void makeExpandable(QGroupBox* box);

// An icon of the named image in the sizes 16 to 64 (doubled for high-density screens); further
// names are layered on top in order.
QIcon generateMultiSizeIcon(const QString& name, const QStringList& more = {});

// The colour the stand-in paints for the named image (grey for unknown names).
QColor iconColor(const QString& name);

// The user's interface scale (1 unless TALVENOR_UI_SCALING says otherwise).
double customUiScaling();
// The device pixel ratio of the primary screen, 1 without one.
double devicePixelRatio();

}
