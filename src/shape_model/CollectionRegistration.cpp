#include "shape_model/CollectionRegistration.h"

#include "host/core/Log.h"

namespace Talvenor {

CollectionRegistration defaultCollectionRegistration()
{
	return [](const AnatomicalStructureCollection&, const AnatomicalStructureCollection&, int, Progress*) -> std::optional<ASCDeformation> {
		Log::error("", "No collection registration method is available");
		return std::nullopt;
	};
}

}
