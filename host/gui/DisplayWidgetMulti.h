// The host's display of several views. The stand-in draws nothing: it counts redraw requests
// (DisplayWidget) and records where it was asked to centre the views.
#pragma once

#include "host/gui/DisplayWidget.h"

#include <Eigen/Core>

#include <optional>

namespace Talvenor {

class Data;
class GlObject;

class DisplayWidgetMulti : public DisplayWidget
{
	Q_OBJECT

public:
	explicit DisplayWidgetMulti(QWidget* parent = nullptr);
	~DisplayWidgetMulti() override;

	// Centres every view on the centre of the object's world box; the object is not kept. Null
	// or an object with an empty box changes nothing.
	void centerOnObject(const GlObject* object, const Data* data);
	// The last centre the views were moved to.
	std::optional<Eigen::Vector3d> centre() const { return m_centre; }

private:
	std::optional<Eigen::Vector3d> m_centre;
};

}
