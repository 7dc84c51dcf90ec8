// A 3-D view of its objects (kind 1).
#pragma once

#include "host/gl/GlView.h"

namespace Talvenor {

class GlVolumeView : public GlView
{
public:
	GlVolumeView();
	~GlVolumeView() override;
};

}
