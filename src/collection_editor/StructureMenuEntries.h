// The structure menu entries of the library itself (see ASCAlgorithmController::AdditionalFeatures).
#pragma once

#include "collection_editor/StructureMenuEntry.h"

namespace Talvenor::internal {

// "Copy to clipboard": the structure's display text (describe) onto the clipboard.
void copyKey(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection, MainWindowBase* mainWindow);
// "Mask structure", for a structure with exactly one mesh: one action per volume image set in the
// collection's group of the data model.
void createMask(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection, MainWindowBase* mainWindow);
// "Set identifier" > "Talvenor" > the tree of registered keys, for generic structures; only
// complete leaves can be chosen.
void setIdentifier(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection, MainWindowBase* mainWindow);

}
