// libFuzzer target for configuration blocks in JSON: the input is the text. A block that was read
// is written again, and what was written must read back. How to fuzz: FuzzTargets.h; corpus:
// tests/fixtures/fuzz-corpus-json-block.
#include "FuzzTargets.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <cstdlib>
#include <string>

using namespace Talvenor;

int FuzzTargets::jsonBlock(const std::uint8_t* data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char*>(data), size);
	const std::unique_ptr<Properties> block = PropertiesIO::loadFromString(text);
	if (!block)
		return 0;
	const std::string written = PropertiesIO::toJSONString(*block, -1);
	if (!written.empty() && !PropertiesIO::loadFromString(written))
		std::abort();
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(jsonBlock)
