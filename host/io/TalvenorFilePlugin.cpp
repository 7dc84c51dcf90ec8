/*
 * Neutral defaults for the optional hooks, so that a plug-in overrides only those it needs; the
 * bool hooks return true because false would fail the object.
 */
#include "host/io/TalvenorFilePlugin.h"

namespace Talvenor {

TalvenorFilePlugin::~TalvenorFilePlugin() = default;

void TalvenorFilePlugin::customPropertiesToSave(const Data*, Properties*) {}

bool TalvenorFilePlugin::loadCustomProperties(Data*, Properties*)
{
	return true;
}

void TalvenorFilePlugin::applyFlipToEnsureConsistency(Data*) {}

bool TalvenorFilePlugin::beginBlockWrite(std::ostream&)
{
	return true;
}

bool TalvenorFilePlugin::endBlockWrite(std::ostream&)
{
	return true;
}

bool TalvenorFilePlugin::beginBlockRead(std::istream&)
{
	return true;
}

bool TalvenorFilePlugin::endBlockRead(std::istream&)
{
	return true;
}

void TalvenorFilePlugin::setBlockType(unsigned int) {}

std::vector<unsigned int> TalvenorFilePlugin::typeIds() const
{
	// Affects listings only: loading finds its plug-in through loadInstance().
	return {};
}

}
