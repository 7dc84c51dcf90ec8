#include "host/core/DataComponentFactory.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/LabelDataComponent.h"

#include <memory>

namespace Talvenor {

namespace {
// The components of the host's own image types are known as soon as the core library is loaded,
// so that whatever reads a data file restores them, in any program.
[[maybe_unused]] const bool g_imageComponentsRegistered = [] {
	DataComponentFactory& factory = DataComponentFactory::get();
	factory.registerComponent(LabelDataComponent().id(), [] { return std::make_unique<LabelDataComponent>(); });
	factory.registerComponent(DisplayOptions2d().id(), [] { return std::make_unique<DisplayOptions2d>(); });
	return true;
}();
}

}
