// How an image set is drawn in slice views: the grey ramp spans level ± window / 2 of the image's
// real values (values below are black, above white). Kept in the image set's data components.
#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"

#include <string>

namespace Talvenor {

class DisplayOptions2d : public DataComponent<DisplayOptions2d>
{
public:
	DisplayOptions2d();
	DisplayOptions2d(const DisplayOptions2d& other);
	DisplayOptions2d& operator=(const DisplayOptions2d& other);
	~DisplayOptions2d() override;

	bool operator==(const DisplayOptions2d& other) const;

	std::string id() const override { return "DisplayOptions2d"; }

	double window() const { return m_window; }
	double level() const { return m_level; }
	// A window that is not finite and positive, or a level that is not finite, is refused.
	bool setWindow(double window);
	bool setLevel(double level);
	// Takes over the other options' window and level.
	void takeOver(const DisplayOptions2d& other);

	// The grey value in [0, 1] of a real image value.
	double grey(double value) const;

private:
	Parameter<double> m_window{"window", 1.0, this};
	Parameter<double> m_level{"level", 0.5, this};
};

}
