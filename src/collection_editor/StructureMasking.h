// Seam between the structure menu's "Mask structure" and the algorithm that writes a structure's
// mask into the images of an image set. The menu offers the entry as soon as one is installed;
// until then it builds the submenu, and its actions do nothing.
#pragma once

#include <functional>
#include <string>

namespace Talvenor {

class AnatomicalStructureCollection;
class SharedImageSet;

namespace internal {

// Masks the structure of the collection with that identifier into every image of the set.
using StructureMasker = std::function<void(SharedImageSet& images, AnatomicalStructureCollection& collection, const std::string& identifier)>;

// The installed masker (empty when none is).
const StructureMasker& structureMasker();
void setStructureMasker(StructureMasker masker);

}

}
