// An arrow from its first point to its second: a line with a small head. Its points are drawn
// as well when the point size is above zero.
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

namespace Talvenor {

class GlArrow : public GlPointBasedAnnotation
{
public:
	GlArrow();
	~GlArrow() override;

	void draw(const GlView& view) override;
	std::string typeName() const override { return "GlArrow"; }
};

}
