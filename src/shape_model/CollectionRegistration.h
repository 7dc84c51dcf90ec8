// How the shape-model algorithms obtain the deformation of one input: the seam between them and
// the collection registration. A registration is handed the fixed collection (a loaded input),
// the moving collection (the mean shape, which it must leave as it is), the registration type
// (bits: 1 global linear, 2 local linear, 4 deformable) and the caller's progress; it answers the
// collection deformation taking the moving collection onto the fixed one, or nothing when it
// failed (having logged why).
#pragma once

#include "deformation/ASCDeformation.h"

#include <functional>
#include <optional>

namespace Talvenor {

class AnatomicalStructureCollection;
class Progress;

using CollectionRegistration = std::function<std::optional<ASCDeformation>(
	const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& moving, int registrationType, Progress* progress)>;

// The registration the algorithms use unless they are given another one. No collection
// registration method is built into this library yet, so it answers nothing for every input and
// says so (level 4, "No collection registration method is available"): an input is never
// counted with an identity it was not registered with.
CollectionRegistration defaultCollectionRegistration();

}
