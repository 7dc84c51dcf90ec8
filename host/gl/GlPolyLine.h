// Straight segments through its points, with the points drawn when the point size is above zero.
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

namespace Talvenor {

class GlPolyLine : public GlPointBasedAnnotation
{
public:
	GlPolyLine();
	~GlPolyLine() override;

	void draw(const GlView& view) override;
	std::string typeName() const override { return "GlPolyLine"; }
};

}
