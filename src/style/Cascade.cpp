// The cascade: the rules that match one item, in cascade order, become one combined style.
//
// - Later rules win; within a rule the declarations apply in ascending byte order of their names,
//   so a part ("color_surface") beats its family name ("color") inside one rule.
// - A family name sets itself and its seven parts (StyleProperty::propertyNamesToOverwrite).
// - A value ending in "%" (not escaped by "\") changes the number reached so far by that
//   percentage; an alpha without a number starts from 1.
// - Other values are stored trimmed; names beginning with "color" get colours normalised to the
//   text "r g b a" (six decimals each) from "#RRGGBB", "#RRGGBBAA", three numbers or a keyword.
// - With "allow_object_attributes_override" true, the item's own colour, alpha and outline width
//   are applied after all rules.
// - Finally every alpha is multiplied into the fourth component of the colour of the same part and
//   removed, so the result holds colours as 4-vectors and no alpha name.
//
// Every item of a collection is restyled after each sheet change, so the passes keep each value as
// what it was made from (the declared text, a colour's channel bytes, a number) and write text only
// into the finished block. A colour that is normalised and then folded is never written with six
// decimals and read back: the six-decimal reading of every channel byte comes from a table made by
// writing and reading each byte once, so the numbers stay exactly those of the text.
#include "style/StyleSheet.h"

#include "host/core/Log.h"
#include "style/StyleProperty.h"
#include "style/StyleText.h"

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Talvenor::AnatomyPlugin {

namespace {

using StyleRule = StyleSheet::StyleRule;
using PropertiesDetail::Param;
using PropertiesDetail::Value;
using PropertiesDetail::ValueKind;
using Channels = std::array<unsigned char, 4>;
using Numbers = std::array<double, 4>;

constexpr std::array<std::string_view, 8> partSuffixes = {
	"", "_outline", "_surface", "_cross_section", "_wireframe", "_line", "_point", "_circle_visualization"};

bool isPercentage(const std::string& raw)
{
	return raw.size() >= 2 && raw.back() == '%' && raw[raw.size() - 2] != '\\';
}

// The percentage at the start of a raw value; infinite and NaN changes are refused like
// unreadable ones, since they would leave no usable number behind.
std::optional<double> percentage(const std::string& raw)
{
	const auto number = StyleText::leadingNumber(raw);
	if (!number || !std::isfinite(*number))
		return std::nullopt;
	return number;
}

bool beginsWithColor(std::string_view name)
{
	return name.substr(0, 5) == "color";
}

int hexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// "#RRGGBB" or "#RRGGBBAA" as channel bytes, alpha 255 when not given; anything else gives nothing.
std::optional<Channels> hexChannels(std::string_view text)
{
	if ((text.size() != 7 && text.size() != 9) || text.front() != '#')
		return std::nullopt;
	Channels channels = {255, 255, 255, 255};
	for (std::size_t channel = 0; 1 + 2 * channel < text.size(); ++channel)
	{
		const int high = hexDigit(text[1 + 2 * channel]);
		const int low = hexDigit(text[2 + 2 * channel]);
		if (high < 0 || low < 0)
			return std::nullopt;
		channels[channel] = static_cast<unsigned char>(high * 16 + low);
	}
	return channels;
}

// Every channel byte b as the colour forms write it, "%f" of b / 255, and as that text reads back.
struct ChannelTable
{
	std::array<std::string, 256> texts;
	std::array<double, 256> values{};
};

const ChannelTable& channelTable()
{
	static const ChannelTable table = [] {
		ChannelTable t;
		for (std::size_t b = 0; b < 256; ++b)
		{
			t.texts[b] = fmt::format("{:f}", static_cast<double>(b) / 255.0);
			PropertyValueTraits<double>::fromText(t.texts[b], t.values[b]);
		}
		return t;
	}();
	return table;
}

// The colour table by keyword as channel bytes; every channel there is a byte / 255.
const std::unordered_map<std::string_view, Channels>& keywordChannels()
{
	static const std::unordered_map<std::string_view, Channels> table = [] {
		const auto byte = [](double channel) { return static_cast<unsigned char>(std::lround(channel * 255.0)); };
		std::unordered_map<std::string_view, Channels> channels;
		for (const auto& [keyword, color] : StyleProperty::namedColors())
			channels.emplace(keyword, Channels{byte(color[0]), byte(color[1]), byte(color[2]), byte(color[3])});
		return channels;
	}();
	return table;
}

std::string channelsText(const Channels& channels)
{
	const ChannelTable& table = channelTable();
	std::string text;
	text.reserve(4 * table.texts[0].size() + 3);
	for (std::size_t i = 0; i < 4; ++i)
	{
		if (i > 0)
			text += ' ';
		text += table.texts[channels[i]];
	}
	return text;
}

// How many numbers a typed read of the text as a list of numbers would look at: the runs of
// characters between blanks and commas.
std::size_t tokenCount(std::string_view text)
{
	std::size_t count = 0;
	bool inToken = false;
	for (char c : text)
	{
		const bool separator = StyleText::isBlank(c) || c == ',';
		if (!separator && !inToken)
			++count;
		inToken = !separator;
	}
	return count;
}

// How a value is held while the rules apply; it becomes text only in the finished block.
enum class Form : unsigned char
{
	Text,          // the trimmed declared value
	ThreeNumbers,  // the trimmed declared value, three numbers, to be followed by " 1.0"
	Channels,      // a colour given as "#RRGGBB[AA]" or as a keyword
	Number,        // the result of a percentage
	Color          // a colour with its alpha folded in
};

// One value as made by a declaration, a percentage or the alpha fold; a family declaration's value
// is shared by the eight names it sets.
struct HeldValue
{
	Form form = Form::Text;
	const std::string* raw = nullptr;  // Text and ThreeNumbers: the declared value as written
	std::string_view trimmed;          // Text and ThreeNumbers
	Channels channels{};
	Numbers numbers{};  // ThreeNumbers (with alpha 1), Number (the first), Color
};

// One name of the combined style, in the order the names were first set.
struct Slot
{
	std::string_view name;
	std::size_t value = 0;  // index of its HeldValue
	bool removed = false;
};

// A declaration to apply: its name and its value as written, both owned by a rule or by the caller.
struct Declaration
{
	std::string_view name;
	const std::string* raw;
};

// The working lists of one combined style. A restyle builds thousands of combined styles one after
// the other, so each thread keeps one set of lists and reuses their memory.
struct Buffers
{
	std::vector<Slot> slots;
	std::vector<HeldValue> values;
	std::vector<std::size_t> otherSlots;
	std::vector<Declaration> ordered;
	std::vector<std::size_t> alphas;
	bool inUse = false;
};

// The combined style under construction. The names and texts it refers to belong to the rules and
// must outlive it.
class CombinedStyle
{
public:
	CombinedStyle()
		: m_buffers(threadBuffers().inUse ? m_ownBuffers : threadBuffers())
		, m_slots(m_buffers.slots)
		, m_values(m_buffers.values)
		, m_otherSlots(m_buffers.otherSlots)
		, m_ordered(m_buffers.ordered)
	{
		m_buffers.inUse = true;
		m_slots.clear();
		m_values.clear();
		m_otherSlots.clear();
		m_familySlots.fill(-1);
	}
	~CombinedStyle() { m_buffers.inUse = false; }
	CombinedStyle(const CombinedStyle&) = delete;
	CombinedStyle& operator=(const CombinedStyle&) = delete;

	// One pass of the cascade over the rules; null rules are skipped.
	void applyRules(const std::vector<const StyleRule*>& rules);
	// One pass over a single rule's declarations.
	void applyDeclarations(std::vector<Declaration> declarations);

	// Whether the value of the name reads as the boolean true.
	bool isTrue(std::string_view name) const;

	void foldAlphas();
	Properties toProperties() const;

private:
	// A name with its index among the 24 family names (family, in the order color, alpha,
	// visibility, times 8 plus the part in partSuffixes), or -1 for any other name.
	struct Name
	{
		std::string_view text;
		int family;
	};
	static int familyIndex(std::string_view name);
	static Name nameOf(std::string_view text) { return {text, familyIndex(text)}; }
	// The eight names a declaration of the name sets when it is a family name, or nothing.
	static std::span<const Name> familyNames(const Name& name);

	// Applies the declarations in ascending byte order of their names; sorts them in place.
	void applyOrdered(std::vector<Declaration>& declarations);
	void apply(const Declaration& declaration);

	Slot* find(const Name& name);
	const Slot* find(const Name& name) const;
	Slot& add(const Name& name);
	// Sets the name to the value, keeping the name's place when it is already set.
	void set(const Name& name, std::size_t value);
	std::size_t hold(const HeldValue& value);
	const HeldValue& valueAt(const Slot& slot) const { return m_values[slot.value]; }
	// The colour of the part that an alpha name with this suffix belongs to.
	Slot* findColor(std::string_view suffix);
	static Value valueOf(const HeldValue& value);

	static Buffers& threadBuffers()
	{
		thread_local Buffers buffers;
		return buffers;
	}

	// Used only when a combined style is built while another one is, on the same thread.
	Buffers m_ownBuffers;
	Buffers& m_buffers;
	std::vector<Slot>& m_slots;
	std::vector<HeldValue>& m_values;
	std::array<int, 24> m_familySlots;  // index into m_slots, or -1
	std::vector<std::size_t>& m_otherSlots;  // the slots of names outside the families
	std::vector<Declaration>& m_ordered;
	std::vector<std::pair<std::string, Numbers>> m_appendedColors;  // colours an alpha fold created
	bool m_percentageReported = false;
};

int CombinedStyle::familyIndex(std::string_view name)
{
	int family = 0;
	std::string_view part;
	if (name.substr(0, 5) == "color")
		part = name.substr(5);
	else if (name.substr(0, 5) == "alpha")
	{
		family = 1;
		part = name.substr(5);
	}
	else if (name.substr(0, 10) == "visibility")
	{
		family = 2;
		part = name.substr(10);
	}
	else
		return -1;
	for (std::size_t i = 0; i < partSuffixes.size(); ++i)
		if (part == partSuffixes[i])
			return family * 8 + static_cast<int>(i);
	return -1;
}

std::span<const CombinedStyle::Name> CombinedStyle::familyNames(const Name& name)
{
	using Family = std::array<Name, 8>;
	static const std::array<Family, 3> families = [] {
		std::array<Family, 3> names;
		const std::array<std::string_view, 3> familyTexts = {"color", "alpha", "visibility"};
		for (std::size_t f = 0; f < 3; ++f)
		{
			const std::span<const std::string> texts = StyleProperty::familyNames(familyTexts[f]);
			for (std::size_t i = 0; i < 8; ++i)
				names[f][i] = nameOf(texts[i]);
		}
		return names;
	}();
	if (name.family < 0 || name.family % 8 != 0)
		return {};
	return families[static_cast<std::size_t>(name.family / 8)];
}

const Slot* CombinedStyle::find(const Name& name) const
{
	if (name.family >= 0)
	{
		const int slot = m_familySlots[static_cast<std::size_t>(name.family)];
		return slot < 0 ? nullptr : &m_slots[static_cast<std::size_t>(slot)];
	}
	for (std::size_t slot : m_otherSlots)
		if (m_slots[slot].name == name.text)
			return &m_slots[slot];
	return nullptr;
}

Slot* CombinedStyle::find(const Name& name)
{
	return const_cast<Slot*>(std::as_const(*this).find(name));
}

Slot& CombinedStyle::add(const Name& name)
{
	if (name.family >= 0)
		m_familySlots[static_cast<std::size_t>(name.family)] = static_cast<int>(m_slots.size());
	else
		m_otherSlots.push_back(m_slots.size());
	Slot& slot = m_slots.emplace_back();
	slot.name = name.text;
	return slot;
}

std::size_t CombinedStyle::hold(const HeldValue& value)
{
	m_values.push_back(value);
	return m_values.size() - 1;
}

void CombinedStyle::set(const Name& name, std::size_t value)
{
	Slot* slot = find(name);
	(slot ? *slot : add(name)).value = value;
}

Slot* CombinedStyle::findColor(std::string_view suffix)
{
	for (std::size_t i = 0; i < partSuffixes.size(); ++i)
		if (suffix == partSuffixes[i])
			return m_familySlots[i] < 0 ? nullptr : &m_slots[static_cast<std::size_t>(m_familySlots[i])];
	for (std::size_t slot : m_otherSlots)
	{
		const std::string_view name = m_slots[slot].name;
		if (name.size() == 5 + suffix.size() && beginsWithColor(name) && name.substr(5) == suffix)
			return &m_slots[slot];
	}
	return nullptr;
}

// The value as a number, as a typed read of its text would give it.
bool readNumber(const HeldValue& value, double& out)
{
	switch (value.form)
	{
	case Form::Number:
		out = value.numbers[0];
		return true;
	case Form::Text:
		// The stored text is the trimmed value, and the read trims anyway.
		return PropertyValueTraits<double>::fromText(*value.raw, out);
	default:
		// Colours are texts of three or four numbers, which no single number reads.
		return false;
	}
}

void CombinedStyle::applyRules(const std::vector<const StyleRule*>& rules)
{
	m_percentageReported = false;
	for (const StyleRule* rule : rules)
	{
		if (!rule)
			continue;
		m_ordered.clear();
		for (const Param& param : rule->declarations.params())
			m_ordered.push_back({param.name, &param.value.text});
		applyOrdered(m_ordered);
	}
}

void CombinedStyle::applyDeclarations(std::vector<Declaration> declarations)
{
	m_percentageReported = false;
	applyOrdered(declarations);
}

void CombinedStyle::applyOrdered(std::vector<Declaration>& declarations)
{
	const auto byName = [](const Declaration& a, const Declaration& b) { return a.name < b.name; };
	if (!std::is_sorted(declarations.begin(), declarations.end(), byName))
		std::sort(declarations.begin(), declarations.end(), byName);
	for (const Declaration& declaration : declarations)
		apply(declaration);
}

void CombinedStyle::apply(const Declaration& declaration)
{
	const std::string& raw = *declaration.raw;
	const Name declared = nameOf(declaration.name);
	const std::span<const Name> family = familyNames(declared);
	const auto forEachName = [&](const auto& function) {
		if (family.empty())
			function(declared);
		else
			for (const Name& name : family)
				function(name);
	};

	if (isPercentage(raw))
	{
		const auto change = percentage(raw);
		if (!change)
		{
			if (!m_percentageReported)
				Log::repeated(Log::Error, "", "Could not parse as percentage", "Could not parse as percentage " + raw, raw);
			m_percentageReported = true;
			return;
		}
		const double factor = 1.0 + *change / 100.0;
		forEachName([&](const Name& name) {
			const Slot* slot = find(name);
			double value = 0.0;
			if (!slot || !readNumber(valueAt(*slot), value))
			{
				if (!StyleProperty::isAlphaPropertyName(name.text))
					return;
				value = 1.0;
			}
			HeldValue changed;
			changed.form = Form::Number;
			changed.numbers[0] = value * factor;
			set(name, hold(changed));
		});
		return;
	}

	// The value is the same for every name set: all of them begin with "color" or none does.
	HeldValue value;
	value.raw = &raw;
	value.trimmed = StyleText::trimmed(raw);
	if (beginsWithColor(declaration.name))
	{
		// The colour forms in their order: hexadecimal (a "#" value is tried as nothing else),
		// three numbers, keyword.
		const std::string_view trimmed = value.trimmed;
		std::vector<double> numbers;
		if (!trimmed.empty() && trimmed.front() == '#')
		{
			if (const auto channels = hexChannels(trimmed))
			{
				value.form = Form::Channels;
				value.channels = *channels;
			}
		}
		else if (tokenCount(raw) == 3 && PropertyValueTraits<std::vector<double>>::fromText(raw, numbers) && numbers.size() == 3)
		{
			value.form = Form::ThreeNumbers;
			value.numbers = {numbers[0], numbers[1], numbers[2], 1.0};
		}
		else if (const auto found = keywordChannels().find(trimmed); found != keywordChannels().end())
		{
			value.form = Form::Channels;
			value.channels = found->second;
		}
	}
	const std::size_t held = hold(value);
	forEachName([&](const Name& name) { set(name, held); });
}

bool CombinedStyle::isTrue(std::string_view name) const
{
	const Slot* slot = find(nameOf(name));
	bool flag = false;
	return slot && PropertyValueTraits<bool>::fromText(valueOf(valueAt(*slot)).text, flag) && flag;
}

void CombinedStyle::foldAlphas()
{
	// By suffix in byte order, which is the order of the alpha names themselves.
	std::vector<std::size_t>& alphas = m_buffers.alphas;
	alphas.clear();
	for (std::size_t i = 0; i < m_slots.size(); ++i)
		if (StyleProperty::isAlphaPropertyName(m_slots[i].name))
			alphas.push_back(i);
	std::sort(alphas.begin(), alphas.end(), [this](std::size_t a, std::size_t b) { return m_slots[a].name < m_slots[b].name; });

	const ChannelTable& table = channelTable();
	// Parts declared one by one often repeat the same colour text.
	const std::string* lastText = nullptr;
	std::optional<Eigen::Vector4d> lastRead;
	for (std::size_t index : alphas)
	{
		const std::string_view suffix = m_slots[index].name.substr(5);
		Slot* color = findColor(suffix);
		Numbers numbers = {1.0, 1.0, 1.0, 1.0};
		if (color)
		{
			const HeldValue& value = valueAt(*color);
			switch (value.form)
			{
			case Form::Text:
				if (!lastText || *lastText != *value.raw)
				{
					Eigen::Vector4d read;
					lastRead = PropertyValueTraits<Eigen::Vector4d>::fromText(*value.raw, read) ? std::optional(read) : std::nullopt;
					lastText = value.raw;
				}
				if (lastRead)
					numbers = {(*lastRead)[0], (*lastRead)[1], (*lastRead)[2], (*lastRead)[3]};
				break;
			case Form::ThreeNumbers:
				numbers = value.numbers;
				break;
			case Form::Channels:
				for (std::size_t i = 0; i < 4; ++i)
					numbers[i] = table.values[value.channels[i]];
				break;
			default:
				// A number is a single token; no 4-vector reads from it.
				break;
			}
		}
		double alpha = 1.0;
		readNumber(valueAt(m_slots[index]), alpha);
		numbers[3] *= alpha;
		if (color)
		{
			HeldValue folded;
			folded.form = Form::Color;
			folded.numbers = numbers;
			color->value = hold(folded);
		}
		else
			m_appendedColors.emplace_back("color" + std::string(suffix), numbers);
		m_slots[index].removed = true;
	}
}

Value CombinedStyle::valueOf(const HeldValue& value)
{
	switch (value.form)
	{
	case Form::Text:
		return {ValueKind::Text, std::string(value.trimmed)};
	case Form::ThreeNumbers:
		return {ValueKind::Text, std::string(value.trimmed) + " 1.0"};
	case Form::Channels:
		return {ValueKind::Text, channelsText(value.channels)};
	case Form::Number:
		return PropertiesDetail::makeValue(value.numbers[0]);
	case Form::Color:
		break;
	}
	return PropertiesDetail::makeValue(Eigen::Vector4d(value.numbers[0], value.numbers[1], value.numbers[2], value.numbers[3]));
}

Properties CombinedStyle::toProperties() const
{
	std::vector<Param> params;
	params.reserve(m_slots.size() + m_appendedColors.size());
	// Folded colours are mostly a few colours over many parts; each text is written once.
	std::array<std::pair<Numbers, Value>, 4> recentColors;
	std::size_t recentCount = 0;
	const auto colorValue = [&](const Numbers& numbers) -> const Value& {
		for (std::size_t i = 0; i < recentCount; ++i)
			if (recentColors[i].first == numbers)
				return recentColors[i].second;
		auto& recent = recentColors[recentCount < recentColors.size() ? recentCount++ : recentColors.size() - 1];
		recent = {numbers, PropertiesDetail::makeValue(Eigen::Vector4d(numbers[0], numbers[1], numbers[2], numbers[3]))};
		return recent.second;
	};
	for (const Slot& slot : m_slots)
	{
		if (slot.removed)
			continue;
		Param& param = params.emplace_back();
		param.name.assign(slot.name);
		const HeldValue& value = valueAt(slot);
		param.value = value.form == Form::Color ? colorValue(value.numbers) : valueOf(value);
	}
	for (const auto& [name, numbers] : m_appendedColors)
	{
		Param& param = params.emplace_back();
		param.name = name;
		param.value = colorValue(numbers);
	}
	Properties result;
	result.appendDistinctParams(std::move(params));
	return result;
}

// The declarations of the item's override rule, as StyleProperty::createObjectAttributesOverrideStyle
// sets them, without building the sheet: the attributes "color" and "alpha" as they are, and for an
// "outlineWidth" that reads as a number, "outline_width" and "visibility_outline" true.
std::vector<std::pair<std::string, std::string>> overrideDeclarations(const Properties& attributes)
{
	std::vector<std::pair<std::string, std::string>> declarations;
	for (const Param& param : attributes.params())
		if (param.name == "color" || param.name == "alpha")
			declarations.emplace_back(param.name, param.value.text);
	double width = 0.0;
	if (attributes.param("outlineWidth", width))
	{
		declarations.emplace_back("outline_width", PropertyValueTraits<double>::toText(width));
		declarations.emplace_back("visibility_outline", PropertyValueTraits<bool>::toText(true));
	}
	return declarations;
}

}

Properties StyleRule::combine(const std::vector<const StyleRule*>& rules, std::optional<std::reference_wrapper<const Properties>> itemAttributes)
{
	CombinedStyle result;
	result.applyRules(rules);
	// The override texts are referred to by the combined style until it is written out.
	std::vector<std::pair<std::string, std::string>> overrides;
	if (itemAttributes && result.isTrue("allow_object_attributes_override"))
	{
		overrides = overrideDeclarations(itemAttributes->get());
		std::vector<Declaration> declarations;
		for (const auto& [name, text] : overrides)
			declarations.push_back({name, &text});
		result.applyDeclarations(std::move(declarations));
	}
	result.foldAlphas();
	return result.toProperties();
}

}
