/*
 * Passes kind 1 to GlView, whose camera and drawing it uses unchanged.
 */
#include "host/gl/GlVolumeView.h"

namespace Talvenor {

GlVolumeView::GlVolumeView()
	: GlView(1)
{
}

GlVolumeView::~GlVolumeView() = default;

}
