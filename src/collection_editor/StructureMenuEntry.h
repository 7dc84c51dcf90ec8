// The form of an entry of the editor's structure context menu: called once per opening, while the
// menu is built, with the menu to add to, the structure of the clicked row, the panel's collection
// and the main window. What its actions do when triggered is the entry's own business.
#pragma once

#include <functional>

class QMenu;

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class ApplicationController;
using MainWindowBase = ApplicationController;

using StructureMenuEntry = std::function<void(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
											  MainWindowBase* mainWindow)>;

}
