// Helpers shared by the style tests.
#pragma once

#include "style/ASCDisplayOptions.h"
#include "style/Selector.h"
#include "style/StyleSheet.h"

#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Talvenor::DisplayOptionsTest {

using StyleRule = AnatomyPlugin::StyleSheet::StyleRule;

// Counts the emissions of a signal without arguments; its connections end with it.
class Counter : public SignalReceiver
{
public:
	template <class S>
	explicit Counter(const S& signal)
	{
		signal.connect(static_cast<const SignalReceiver*>(this), [this]() { ++count; });
	}
	int count = 0;
};

inline AnatomyPlugin::Selector selectorOf(const std::string& text)
{
	const auto selector = AnatomyPlugin::Selector::parse(text);
	EXPECT_TRUE(selector.has_value()) << text;
	return selector.value_or(AnatomyPlugin::Selector());
}

inline std::vector<std::string> sheetNames(const ASCDisplayOptions& options)
{
	std::vector<std::string> names;
	for (const auto& sheet : options.styleSheets)
		names.push_back(sheet.name.value());
	return names;
}

inline std::vector<std::string> selectorTexts(const AnatomyPlugin::StyleSheet& sheet)
{
	std::vector<std::string> texts;
	for (const auto& rule : sheet.styleRules)
		texts.push_back(rule.selector.str());
	return texts;
}

// The declarations of the first rule of the named sheet with that selector text, or null.
inline const Properties* declarations(const ASCDisplayOptions& options, const std::string& sheet, const std::string& selector)
{
	const AnatomyPlugin::StyleSheet* found = options.styleSheet(sheet);
	if (!found)
		return nullptr;
	for (const auto& rule : found->styleRules)
		if (rule.selector.str() == selector)
			return &rule.declarations;
	return nullptr;
}

// The stored form of every sheet, for comparing two lists of sheets.
inline Properties sheetsBlock(const ASCDisplayOptions& options)
{
	Properties block;
	options.styleSheets.configuration(&block);
	return block;
}

}
