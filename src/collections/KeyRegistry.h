// The texts of the anatomical keys, for browsing (the key picker builds a KeyTree from them).
//
// Every source file that includes collections/AnatomicalKeys.h appends the complete key list, in
// definition order, during its static initialisation; the registry therefore holds that list once
// per including source file, and readers drop the repeats. It is filled by the end of loading and
// only read afterwards.
#pragma once

#include <string>
#include <vector>

class KeyRegistry
{
public:
	// Created empty on first use (thread-safe), destroyed when the library is unloaded.
	static std::vector<std::string>& getRegistry();
};
