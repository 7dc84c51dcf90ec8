// libFuzzer target for selector text: the input is the text. A selector that parses must parse
// again from its canonical text and give the same canonical text, since selectors are stored and
// compared as that text. How to fuzz: FuzzTargets.h; corpus: tests/fixtures/fuzz-corpus-selector-text.
#include "FuzzTargets.h"

#include "style/Selector.h"

#include <cstdlib>
#include <string>

using Talvenor::AnatomyPlugin::Selector;

int FuzzTargets::selectorText(const std::uint8_t* data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char*>(data), size);
	const std::optional<Selector> selector = Selector::parse(text);
	if (!selector)
		return 0;
	const std::optional<Selector> again = Selector::parse(selector->str());
	if (!again || again->str() != selector->str() || again->str() != again->computeStr())
		std::abort();
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(selectorText)
