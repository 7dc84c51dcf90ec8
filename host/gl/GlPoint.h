// One point (a keypoint), drawn as a point or a cross.
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

namespace Talvenor {

class GlPoint : public GlPointBasedAnnotation
{
public:
	GlPoint();
	~GlPoint() override;

	void setPoint(const Eigen::Vector3d& point) { setPoints({point}); }
	Eigen::Vector3d point() const { return points().empty() ? Eigen::Vector3d::Zero() : points().front(); }

	void draw(const GlView& view) override;
	std::string typeName() const override { return "GlPoint"; }
};

}
