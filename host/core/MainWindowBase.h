// The host's main window as plug-in menus and panels see it. The stand-in has no window of its
// own: its application controller (data model, shown panels) plays that part.
#pragma once

#include "host/core/ApplicationController.h"

namespace Talvenor {

using MainWindowBase = ApplicationController;

}
