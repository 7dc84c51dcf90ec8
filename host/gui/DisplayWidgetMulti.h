// The host's display of several views. The stand-in draws nothing: it counts redraw requests
// (DisplayWidget) and records where it was asked to centre the views and which data it was asked
// to show. Its 2-D views are the ones added to it; it starts without any.
#pragma once

#include "host/core/DataList.h"
#include "host/gui/DisplayWidget.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace Talvenor {

class Data;
class GlObject;
class GlView;
class InteractiveView;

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

	// Shows exactly the listed data, in list order, and redraws.
	void setVisibleData(const DataList& data);
	const DataList& visibleData() const { return m_visibleData; }

	// Appends a 2-D view around the GL view; it lives as long as the display.
	InteractiveView& addView2D(std::unique_ptr<GlView> glView);
	// The 2-D view of that index, or null past the end.
	InteractiveView* view2D(int index) const;

private:
	std::optional<Eigen::Vector3d> m_centre;
	DataList m_visibleData;
	std::vector<std::unique_ptr<InteractiveView>> m_views2D;
};

}
