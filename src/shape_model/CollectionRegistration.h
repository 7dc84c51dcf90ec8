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

// The registration the algorithms use unless they are given another one: an `ASCRegistration`
// without image sets and with its default method sequence and mode (a registered copy, so the
// moving collection stays as it is), of the given type. Its status is not looked at: the answer
// is the deformation it holds after the run, if any.
CollectionRegistration defaultCollectionRegistration();

}
