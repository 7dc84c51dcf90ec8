// Sets the zip archive read limits (host settings) for the lifetime of a test object.
#pragma once

#include "host/core/IoAlgorithm.h"
#include "host/core/Properties.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class ScopedZipReadLimits
{
public:
	// Parameters of the sub-block "ZipArchive", as text: {"maxJsonFileSize", "1000"}.
	explicit ScopedZipReadLimits(const std::vector<std::pair<std::string, std::string>>& values)
		: m_saved(Talvenor::IoAlgorithm::globalSettings())
	{
		Talvenor::Properties settings = m_saved;
		settings.removeSubProperties("ZipArchive");
		Talvenor::Properties* block = settings.addSubProperties("ZipArchive");
		for (const auto& [name, value] : values)
			block->setParam(name, value);
		Talvenor::IoAlgorithm::setGlobalSettings(settings);
	}
	ScopedZipReadLimits(std::initializer_list<std::pair<std::string, std::string>> values)
		: ScopedZipReadLimits(std::vector<std::pair<std::string, std::string>>(values))
	{
	}
	~ScopedZipReadLimits() { Talvenor::IoAlgorithm::setGlobalSettings(m_saved); }
	ScopedZipReadLimits(const ScopedZipReadLimits&) = delete;
	ScopedZipReadLimits& operator=(const ScopedZipReadLimits&) = delete;

private:
	Talvenor::Properties m_saved;
};

}
