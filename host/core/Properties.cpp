/*
 * Turns parameter values into text and back, and keeps them in blocks of named parameters with
 * nested sub-blocks. A value comes in through a toText, is stored by paramSlot() as kind and text,
 * and goes out through findParam() and a fromText, which parses the text again on each read. The
 * parsers fill local values first and assign the output only when the whole text fits. Parameters
 * lie in m_params in order of addition; m_paramIndex mirrors their positions in larger blocks, so
 * code that adds, removes or moves parameters must bring it up to date before the next lookup.
 * Nothing here locks, so a block changed on one thread must not be used on another at the same
 * time.
 */
#include "host/core/Properties.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

namespace Talvenor {

using PropertiesDetail::Attribute;
using PropertiesDetail::Param;
using PropertiesDetail::ParamType;
using PropertiesDetail::Value;
using PropertiesDetail::ValueKind;

namespace {

bool isBlank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Commas count like blanks and a run of separators counts as one, so "1, 2" and "1,,2" both give
// two tokens.
bool isSeparator(char c)
{
	return isBlank(c) || c == ',';
}

// The result is a view into the caller's text and lives no longer than it. A text of blanks only
// comes out empty, which the number parsers refuse.
std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && isBlank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && isBlank(text.back()))
		text.remove_suffix(1);
	return text;
}

// Calls `take` with each number of a text, separated by blanks or commas, until it returns false;
// false when it did.
template <class F>
bool forEachToken(std::string_view text, F&& take)
{
	std::size_t i = 0;
	while (i < text.size())
	{
		while (i < text.size() && isSeparator(text[i]))
			++i;
		const std::size_t start = i;
		while (i < text.size() && !isSeparator(text[i]))
			++i;
		// After closing separators, as in "1 2 ", the last round finds no characters; the test on
		// start keeps that empty token from reaching `take`.
		if (i > start && !take(text.substr(start, i - start)))
			return false;
	}
	return true;
}

// The tokens are views into `text`, which must outlive them.
std::vector<std::string_view> tokens(std::string_view text)
{
	std::vector<std::string_view> out;
	forEachToken(text, [&out](std::string_view token) {
		out.push_back(token);
		return true;
	});
	return out;
}

// A whole token as a floating-point number; a leading "+" is accepted.
template <class F>
bool parseFloat(std::string_view token, F& out)
{
	// std::from_chars does not accept a leading "+", so it is taken off here. The second test
	// refuses "+-1", which would otherwise read as -1.
	if (!token.empty() && token.front() == '+')
	{
		token.remove_prefix(1);
		if (!token.empty() && token.front() == '-')
			return false;
	}
	if (token.empty())
		return false;
	F v{};
	const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
	// The end must be reached too: from_chars stops at the first character that does not fit, so
	// "1.5x" would otherwise read as 1.5. A number out of range for F arrives as an error code and
	// is refused as well.
	if (ec != std::errc() || end != token.data() + token.size())
		return false;
	out = v;
	return true;
}

// A whole token as an integer, or as a number with an integral value in range ("2.0", "1e3").
template <class I>
bool parseInt(std::string_view token, I& out)
{
	std::string_view digits = token;
	if (!digits.empty() && digits.front() == '+')
	{
		digits.remove_prefix(1);
		if (!digits.empty() && digits.front() == '-')
			return false;
	}
	if (digits.empty())
		return false;
	I v{};
	// The direct reading comes first because it is exact for the whole range of I; a 64-bit
	// integer sent through double could lose its low digits.
	const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
	if (ec == std::errc() && end == digits.data() + digits.size())
	{
		out = v;
		return true;
	}
	// Reached by "1e3", where the integer reading stops at the "e" and the double 1000 is taken,
	// and by "2.5", which trunc() refuses. The original token is passed on, since parseFloat()
	// deals with the "+" itself.
	double d = 0.0;
	if (!parseFloat(token, d) || !std::isfinite(d) || std::trunc(d) != d)
		return false;
	// The range is [-2^digits, 2^digits) for signed types and [0, 2^digits) for unsigned ones;
	// both bounds are exact in double.
	const double upper = std::ldexp(1.0, std::numeric_limits<I>::digits);
	const double lower = std::is_signed_v<I> ? -upper : 0.0;
	// The test must stand before the cast, as converting a double out of range to an integer is
	// undefined. For a 32-bit int, 2147483648 equals `upper` and is refused, while -2147483648
	// equals `lower` and passes.
	if (d < lower || d >= upper)
		return false;
	out = static_cast<I>(d);
	return true;
}

template <class N>
void appendNumber(std::string& text, N v)
{
	// Without a format or precision, to_chars gives the shortest text that reads back to the same
	// value, whatever the locale. The buffer leaves ample room: a double needs at most 24
	// characters in this form.
	char buffer[64];
	const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
	text.append(buffer, ec == std::errc() ? end : buffer);
}

template <class N>
std::string numberText(N v)
{
	std::string text;
	appendNumber(text, v);
	return text;
}

// An empty range gives an empty text, which parseFloats() reads back as an empty list.
template <class Range>
std::string joinNumbers(const Range& values)
{
	std::string text;
	bool first = true;
	for (auto v : values)
	{
		if (!first)
			text += ' ';
		first = false;
		appendNumber(text, v);
	}
	return text;
}

// All or nothing: one bad token leaves `out` as it was. A text without tokens succeeds and gives
// an empty list.
template <class F>
bool parseFloats(const std::string& text, std::vector<F>& out)
{
	const auto parts = tokens(text);
	std::vector<F> values(parts.size());
	for (std::size_t i = 0; i < parts.size(); ++i)
		if (!parseFloat(parts[i], values[i]))
			return false;
	out = std::move(values);
	return true;
}

// Exactly rows*cols numbers, row-major. Read and written without a list in between: colours and
// matrices pass through text on every styled item and every frame change.
template <class M>
bool parseFixed(const std::string& text, M& out)
{
	constexpr std::size_t count = static_cast<std::size_t>(M::RowsAtCompileTime * M::ColsAtCompileTime);
	std::array<typename M::Scalar, count> values{};
	std::size_t n = 0;
	// The test n < count comes before the write, so a surplus number ends the walk instead of
	// running past the array: for a 3-vector, "1 2 3 4" stops at the fourth token with n at 3. Too
	// few numbers, as in "1 2", are caught by the comparison after the walk.
	if (!forEachToken(text, [&](std::string_view token) { return n < count && parseFloat(token, values[n++]); }) || n != count)
		return false;
	// `out` is touched only from here on. Writing through (r, c) keeps the text row-major whatever
	// storage order the matrix type has.
	std::size_t k = 0;
	for (int r = 0; r < M::RowsAtCompileTime; ++r)
		for (int c = 0; c < M::ColsAtCompileTime; ++c)
			out(r, c) = values[k++];
	return true;
}

// Walks the rows first, in the order parseFixed() reads them; the two must stay in step, or
// matrices would come back transposed.
template <class M>
std::string fixedText(const M& m)
{
	std::string text;
	for (int r = 0; r < m.rows(); ++r)
		for (int c = 0; c < m.cols(); ++c)
		{
			if (r > 0 || c > 0)
				text += ' ';
			appendNumber(text, m(r, c));
		}
	return text;
}

// The vectors are laid end to end with no mark between them, so two 3-vectors become six numbers
// and the reader must know the vector size.
template <class V>
std::string vectorListText(const std::vector<V>& list)
{
	std::vector<double> values;
	values.reserve(list.size() * V::SizeAtCompileTime);
	for (const auto& v : list)
		for (int i = 0; i < V::SizeAtCompileTime; ++i)
			values.push_back(v[i]);
	return joinNumbers(values);
}

template <class V>
bool parseVectorList(const std::string& text, std::vector<V>& out)
{
	std::vector<double> values;
	constexpr std::size_t n = V::SizeAtCompileTime;
	// The count must divide evenly: seven numbers are refused for 3-vectors, six give two of them,
	// and an empty text gives an empty list.
	if (!parseFloats(text, values) || values.size() % n != 0)
		return false;
	std::vector<V> list(values.size() / n);
	// Component j of vector i stands at i * n + j; with 3-vectors, the y of the second one is
	// number 1 * 3 + 1 = 4, counting from 0.
	for (std::size_t i = 0; i < list.size(); ++i)
		for (std::size_t j = 0; j < n; ++j)
			list[i][static_cast<int>(j)] = values[i * n + j];
	out = std::move(list);
	return true;
}

}

// --- Text forms ----------------------------------------------------------------------------------

std::string PropertyValueTraits<std::string>::toText(const std::string& value)
{
	return value;
}

// Any text is accepted as it stands, blanks included, so a text never fails to read.
bool PropertyValueTraits<std::string>::fromText(const std::string& text, std::string& out)
{
	out = text;
	return true;
}

std::string PropertyValueTraits<bool>::toText(const bool& value)
{
	return value ? "true" : "false";
}

// Blanks around the word and the case of its letters do not matter, so " True " reads as true.
// Numbers other than the exact "0" and "1" are refused, "1.0" among them.
bool PropertyValueTraits<bool>::fromText(const std::string& text, bool& out)
{
	const std::string_view t = trimmed(text);
	auto equalsNoCase = [&](std::string_view word) {
		// The sizes are compared first because this form of std::equal takes the second range to
		// be as long as the first. Only the letters of `t` are lowered, so `word` must be given in
		// lower case.
		return t.size() == word.size() && std::equal(t.begin(), t.end(), word.begin(), [](char a, char b) {
			return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
		});
	};
	if (t == "1" || equalsNoCase("true"))
		out = true;
	else if (t == "0" || equalsNoCase("false"))
		out = false;
	else
		return false;
	return true;
}

std::string PropertyValueTraits<int>::toText(const int& value)
{
	return numberText(value);
}

// The trimming is needed because parseInt() wants the number to fill the whole token; " 42 " would
// be refused without it.
bool PropertyValueTraits<int>::fromText(const std::string& text, int& out)
{
	return parseInt(trimmed(text), out);
}

std::string PropertyValueTraits<long>::toText(const long& value)
{
	return numberText(value);
}

bool PropertyValueTraits<long>::fromText(const std::string& text, long& out)
{
	return parseInt(trimmed(text), out);
}

std::string PropertyValueTraits<unsigned long>::toText(const unsigned long& value)
{
	return numberText(value);
}

bool PropertyValueTraits<unsigned long>::fromText(const std::string& text, unsigned long& out)
{
	return parseInt(trimmed(text), out);
}

std::string PropertyValueTraits<float>::toText(const float& value)
{
	return numberText(value);
}

// Parsed straight to float rather than through double, so the text is rounded once and a stored
// float gets its own bits back.
bool PropertyValueTraits<float>::fromText(const std::string& text, float& out)
{
	return parseFloat(trimmed(text), out);
}

std::string PropertyValueTraits<double>::toText(const double& value)
{
	return numberText(value);
}

bool PropertyValueTraits<double>::fromText(const std::string& text, double& out)
{
	return parseFloat(trimmed(text), out);
}

// Defines both conversions for a fixed-size Eigen type. No trimming is needed, as parseFixed()
// skips separators at both ends.
#define TALVENOR_FIXED_TRAITS(Type)                                          \
	std::string PropertyValueTraits<Type>::toText(const Type& value)         \
	{                                                                        \
		return fixedText(value);                                             \
	}                                                                        \
	bool PropertyValueTraits<Type>::fromText(const std::string& text, Type& out) \
	{                                                                        \
		return parseFixed(text, out);                                        \
	}

TALVENOR_FIXED_TRAITS(Eigen::Vector2d)
TALVENOR_FIXED_TRAITS(Eigen::Vector3d)
TALVENOR_FIXED_TRAITS(Eigen::Vector4d)
TALVENOR_FIXED_TRAITS(Eigen::Vector4f)
TALVENOR_FIXED_TRAITS(Eigen::Matrix3d)
TALVENOR_FIXED_TRAITS(Eigen::Matrix4d)

#undef TALVENOR_FIXED_TRAITS

// A list whose last element is empty gets a closing ",", so that [] ("") and [""] (",") differ;
// when reading, a closing unescaped "," ends the list.
std::string PropertyValueTraits<std::vector<std::string>>::toText(const std::vector<std::string>& value)
{
	std::string text;
	for (std::size_t i = 0; i < value.size(); ++i)
	{
		if (i > 0)
			text += ',';
		for (char c : value[i])
		{
			// The comma and the escape character itself are escaped, so the element a,b is written
			// a\,b and is not split when read.
			if (c == '\\' || c == ',')
				text += '\\';
			text += c;
		}
	}
	// The list ["a", ""] has become "a," by now, which would read back as ["a"] alone. The extra
	// comma makes it "a,,", of which the reader drops only the element opened by the last comma.
	if (!value.empty() && value.back().empty())
		text += ',';
	return text;
}

bool PropertyValueTraits<std::vector<std::string>>::fromText(const std::string& text, std::vector<std::string>& out)
{
	std::vector<std::string> list;
	if (!text.empty())
	{
		// A text that is not empty holds at least one element, so one is open before the first
		// character; each unescaped comma then opens the next.
		list.emplace_back();
		bool closed = false;
		for (std::size_t i = 0; i < text.size(); ++i)
		{
			const char c = text[i];
			closed = false;
			// An escaped character is taken literally and leaves `closed` false, so a list ending
			// in an escaped comma keeps its last element. A lone backslash at the very end has
			// nothing to escape and is kept as a character.
			if (c == '\\' && i + 1 < text.size())
				list.back() += text[++i];
			else if (c == ',')
			{
				list.emplace_back();
				closed = true;
			}
			else
				list.back() += c;
		}
		// Takes back the element opened by a closing comma: "," opens two empty elements and keeps
		// one.
		if (closed)
			list.pop_back();
	}
	out = std::move(list);
	return true;
}

std::string PropertyValueTraits<std::vector<int>>::toText(const std::vector<int>& value)
{
	return joinNumbers(value);
}

// Each token goes through parseInt(), so "1 2.0 3" reads as three integers, while "1 2.5" fails as
// a whole and leaves `out` unchanged.
bool PropertyValueTraits<std::vector<int>>::fromText(const std::string& text, std::vector<int>& out)
{
	const auto parts = tokens(text);
	std::vector<int> values(parts.size());
	for (std::size_t i = 0; i < parts.size(); ++i)
		if (!parseInt(parts[i], values[i]))
			return false;
	out = std::move(values);
	return true;
}

std::string PropertyValueTraits<std::vector<double>>::toText(const std::vector<double>& value)
{
	return joinNumbers(value);
}

bool PropertyValueTraits<std::vector<double>>::fromText(const std::string& text, std::vector<double>& out)
{
	return parseFloats(text, out);
}

std::string PropertyValueTraits<std::vector<Eigen::Vector3d>>::toText(const std::vector<Eigen::Vector3d>& value)
{
	return vectorListText(value);
}

bool PropertyValueTraits<std::vector<Eigen::Vector3d>>::fromText(const std::string& text, std::vector<Eigen::Vector3d>& out)
{
	return parseVectorList(text, out);
}

std::string PropertyValueTraits<std::vector<Eigen::Vector4d>>::toText(const std::vector<Eigen::Vector4d>& value)
{
	return vectorListText(value);
}

bool PropertyValueTraits<std::vector<Eigen::Vector4d>>::fromText(const std::string& text, std::vector<Eigen::Vector4d>& out)
{
	return parseVectorList(text, out);
}

// --- Properties ----------------------------------------------------------------------------------

Properties::Properties() = default;

Properties::Properties(std::string name)
	: m_name(std::move(name))
{
}

// A deep copy: every sub-block is copied in turn, so the two trees share nothing. The index can be
// copied as it is because it holds positions, not pointers into m_params.
Properties::Properties(const Properties& other)
	: m_name(other.m_name)
	, m_params(other.m_params)
	, m_paramIndex(other.m_paramIndex)
	, m_attributes(other.m_attributes)
{
	m_subProperties.reserve(other.m_subProperties.size());
	for (const auto& sub : other.m_subProperties)
		m_subProperties.push_back(std::make_unique<Properties>(*sub));
}

// The sub-blocks lie on the heap and only change owner, so pointers to them stay valid after a
// move.
Properties::Properties(Properties&& other) noexcept = default;

Properties& Properties::operator=(const Properties& other)
{
	if (this != &other)
	{
		// The copy is complete before anything here is released: `other` may be a sub-block of
		// this block, which would be destroyed along with the old contents. A copy that throws
		// also leaves this block unchanged.
		Properties copy(other);
		*this = std::move(copy);
	}
	return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept = default;

Properties::~Properties() = default;

bool Properties::empty() const
{
	return m_params.empty() && m_subProperties.empty();
}

bool Properties::operator==(const Properties& other) const
{
	// The index is left out, since it follows from the parameters. The order of the parameters
	// counts.
	if (m_name != other.m_name || m_attributes != other.m_attributes || m_params != other.m_params
		|| m_subProperties.size() != other.m_subProperties.size())
		return false;
	// Compared in walking order, so blocks that got "a" and "b" in different order are still
	// equal; among sub-blocks of one name the order of addition matters.
	const auto mine = subProperties();
	const auto theirs = other.subProperties();
	for (std::size_t i = 0; i < mine.size(); ++i)
		if (!(*mine[i] == *theirs[i]))
			return false;
	return true;
}

// --- Parameters ----------------------------------------------------------------------------------

namespace {

// Blocks of more parameters than this keep an index of their names. Below it a walk over the
// names, which mostly stops at the first differing length or character, is faster than hashing
// the name looked for, and far faster than indexing every name of a block that is built, read a
// few times and dropped, as the combined styles of a restyle are.
constexpr std::size_t kIndexedParams = 48;

// Positions are kept in 32 bits; a block past that many parameters is walked.
constexpr std::size_t kMaxIndexedParams = 0x7fffffff;

// Building the index and looking a name up must use this same function. Taking a view lets part of
// a path be hashed without making a string of it.
std::size_t nameHash(std::string_view name)
{
	return std::hash<std::string_view>{}(name);
}

// The bits of a hash kept beside a position: its highest, which the place in the index does not
// use.
std::uint32_t hashTag(std::size_t hash)
{
	// With a 64-bit size_t the shift is 32 and the upper half is left.
	return static_cast<std::uint32_t>(hash >> (8 * sizeof(std::size_t) - 32));
}

// An index of at least twice as many entries as parameters, so that probes stay short.
std::size_t indexSizeFor(std::size_t params)
{
	// The size must stay a power of two, because the probes wrap with size - 1 as a mask. For 49
	// parameters it doubles from 64 to 128, for 100 to 256.
	std::size_t size = 64;
	while (size < 2 * params)
		size *= 2;
	return size;
}

}

// Builds the index from nothing, or drops it when the size of the block calls for a walk. Needed
// after any change that shifts positions or adds several parameters at once.
void Properties::indexParams()
{
	if (m_params.size() <= kIndexedParams || m_params.size() > kMaxIndexedParams)
	{
		m_paramIndex.clear();
		return;
	}
	// At most half the entries get filled, so a free one always remains; the probe loops rely on
	// it to end.
	m_paramIndex.assign(indexSizeFor(m_params.size()), IndexEntry{});
	const std::size_t mask = m_paramIndex.size() - 1;
	for (std::size_t i = 0; i < m_params.size(); ++i)
	{
		const std::string& name = m_params[i].name;
		const std::size_t hash = nameHash(name);
		const std::uint32_t tag = hashTag(hash);
		// The first parameter of a name keeps the entry; a later one of the same name is reached
		// only once the first is removed.
		std::size_t at = hash & mask;
		for (; m_paramIndex[at].position != 0; at = (at + 1) & mask)
			if (m_paramIndex[at].hash == tag && m_params[m_paramIndex[at].position - 1].name == name)
				break;
		// The loop stopped either at a free entry or at an earlier parameter of the same name, and
		// only the free one is filled. The position is stored plus one because 0 means free.
		if (m_paramIndex[at].position == 0)
			m_paramIndex[at] = {static_cast<std::uint32_t>(i + 1), tag};
	}
}

// Keeps the index after a parameter of a name the block did not have was appended: enters it, or
// builds the index anew once the block has grown past a few dozen parameters or filled half of it.
void Properties::indexAppended()
{
	// m_params already counts the new parameter. An empty index also leads here, and indexParams()
	// leaves it empty up to 48 parameters. The 49th builds 128 entries; the 65th needs 130, more
	// than there are, and the index is built anew with 256.
	if (m_paramIndex.empty() || 2 * m_params.size() > m_paramIndex.size() || m_params.size() > kMaxIndexedParams)
	{
		indexParams();
		return;
	}
	// No names are compared on the way: the caller has made sure the name is new, so the first
	// free entry is the right one.
	const std::size_t hash = nameHash(m_params.back().name);
	const std::size_t mask = m_paramIndex.size() - 1;
	std::size_t at = hash & mask;
	while (m_paramIndex[at].position != 0)
		at = (at + 1) & mask;
	// The new parameter is the last, so its position plus one is just the size.
	m_paramIndex[at] = {static_cast<std::uint32_t>(m_params.size()), hashTag(hash)};
}

Param* Properties::findOwnParam(std::string_view name)
{
	// Casting const away is sound here because this overload runs on a non-const block.
	return const_cast<Param*>(std::as_const(*this).findOwnParam(name));
}

const Param* Properties::findOwnParam(std::string_view name) const
{
	if (m_paramIndex.empty())
	{
		// The walk returns the first parameter of a name, the same one the index would give, so
		// the result does not depend on the block's size.
		for (const auto& p : m_params)
			if (p.name == name)
				return &p;
		return nullptr;
	}
	const std::size_t hash = nameHash(name);
	const std::uint32_t tag = hashTag(hash);
	const std::size_t mask = m_paramIndex.size() - 1;
	// A free entry proves the name absent. That holds because single entries are never freed: a
	// removal rebuilds the index instead of leaving a gap in a probe chain.
	for (std::size_t at = hash & mask; m_paramIndex[at].position != 0; at = (at + 1) & mask)
	{
		const IndexEntry& entry = m_paramIndex[at];
		// The tag is compared first to spare most string comparisons; as different names can share
		// a tag, the name still decides.
		if (entry.hash == tag && m_params[entry.position - 1].name == name)
			return &m_params[entry.position - 1];
	}
	return nullptr;
}

// For "a/b/name", the block's own parameter of that full name comes first, then "b/name" in
// sub-block "a", then "name" in a sub-block called "a/b". Only the first sub-block of a name is
// searched, even when a later one of that name holds the parameter.
const Param* Properties::findParam(std::string_view name) const
{
	if (const Param* p = findOwnParam(name))
		return p;
	// A path: try each "/" from the left, so that sub-block names holding "/" are found too.
	for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
		if (const Properties* sub = firstSubProperties(name.substr(0, slash)))
			if (const Param* p = sub->findParam(name.substr(slash + 1)))
				return p;
	return nullptr;
}

// Finds the block's own parameter or appends an empty one; the name is not taken as a path. The
// reference holds only until parameters are next added or removed, as m_params may move them.
Param& Properties::paramSlot(const std::string& name)
{
	if (Param* p = findOwnParam(name))
		return *p;
	// The name must be set before indexAppended(), which hashes the name of the last parameter.
	m_params.emplace_back().name = name;
	indexAppended();
	return m_params.back();
}

void Properties::setParam(const std::string& name, const char* value)
{
	// A null pointer is stored as an empty text, since a std::string cannot be made from null.
	setParamValue(name, Value{ValueKind::Text, value ? value : ""});
}

void Properties::setParam(const std::string& name, const char* value, const char* defaultValue)
{
	setParamValue(name, Value{ValueKind::Text, value ? value : ""}, Value{ValueKind::Text, defaultValue ? defaultValue : ""});
}

void Properties::setParamValue(const std::string& name, Value value)
{
	// Only the value is replaced; a default recorded earlier stays, as do the type code and the
	// attributes.
	paramSlot(name).value = std::move(value);
}

void Properties::setParamValue(const std::string& name, Value value, Value defaultValue)
{
	Param& p = paramSlot(name);
	p.value = std::move(value);
	p.defaultValue = std::move(defaultValue);
}

void Properties::appendDistinctParams(std::vector<Param> params)
{
	// An empty block takes the whole vector over instead of moving the parameters one by one.
	if (m_params.empty())
		m_params = std::move(params);
	else
		m_params.insert(m_params.end(), std::make_move_iterator(params.begin()), std::make_move_iterator(params.end()));
	// Indexed once after the lot rather than after each parameter.
	indexParams();
}

bool Properties::appendNewParam(Param&& param)
{
	// Checked before anything is moved, so a refused parameter is still whole in the caller's
	// hands. The name is compared in full, without reading "/" as a path.
	if (findOwnParam(param.name))
		return false;
	m_params.push_back(std::move(param));
	indexAppended();
	return true;
}

bool Properties::hasParam(std::string_view name) const
{
	return findParam(name) != nullptr;
}

// Unlike the setters, this accepts a path, tried in the same order as in findParam(): the own
// parameter first, then each "/" from the left.
bool Properties::removeParam(const std::string& name)
{
	if (const Param* p = findOwnParam(name))
	{
		m_params.erase(m_params.begin() + (p - m_params.data()));
		// The parameters behind the removed one have moved down by one, so their stored positions
		// are wrong until the rebuild. It also drops the index when the block is back at 48
		// parameters, and makes a second parameter of the removed name reachable.
		indexParams();
		return true;
	}
	for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
		if (Properties* sub = subProperties(name.substr(0, slash)))
			if (sub->removeParam(name.substr(slash + 1)))
				return true;
	return false;
}

// Both go together, as an index left behind would point past the end of m_params. Sub-blocks, name
// and block attributes stay.
void Properties::clearParamsOnly()
{
	m_params.clear();
	m_paramIndex.clear();
}

std::vector<std::string> Properties::paramNames() const
{
	std::vector<std::string> names;
	names.reserve(m_params.size());
	for (const auto& p : m_params)
		names.push_back(p.name);
	return names;
}

bool Properties::setParamType(const std::string& name, int type)
{
	// Only the block's own parameters can be changed, though paramType() also reads through a
	// path. setParamAttributes() and paramAttributes() differ in the same way.
	Param* p = findOwnParam(name);
	if (!p)
		return false;
	// ParamType has int as its fixed underlying type, so any code survives the cast unchanged.
	p->type = static_cast<ParamType>(type);
	return true;
}

// Unspecified stands both for a missing parameter and for one that never got a code; hasParam()
// tells them apart.
ParamType Properties::paramType(std::string_view name) const
{
	const Param* p = findParam(name);
	return p ? p->type : PropertiesDetail::Unspecified;
}

bool Properties::setParamAttributes(const std::string& name, std::vector<Attribute> attributes)
{
	Param* p = findOwnParam(name);
	if (!p)
		return false;
	p->attributes = std::move(attributes);
	return true;
}

std::vector<Attribute> Properties::paramAttributes(std::string_view name) const
{
	const Param* p = findParam(name);
	return p ? p->attributes : std::vector<Attribute>{};
}

// --- Sub-blocks ----------------------------------------------------------------------------------

Properties* Properties::addSubProperties(const std::string& name)
{
	// The returned pointer stays valid while further sub-blocks are added, because the vector
	// moves only the owning pointers. It ends when the sub-block is deleted or replaced.
	return m_subProperties.emplace_back(std::make_unique<Properties>(name)).get();
}

Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
{
	// Null is kept out because the walks over m_subProperties dereference every entry unchecked.
	if (!block)
		return nullptr;
	return m_subProperties.emplace_back(std::move(block)).get();
}

// The name is compared as a whole, without following "/" as a path. With several sub-blocks of
// that name, the one added first is returned.
Properties* Properties::subProperties(const std::string& name, bool create)
{
	for (const auto& sub : m_subProperties)
		if (sub->m_name == name)
			return sub.get();
	return create ? addSubProperties(name) : nullptr;
}

const Properties* Properties::subProperties(const std::string& name) const
{
	return firstSubProperties(name);
}

// Taking a view lets findParam() pass a piece of a path without copying it.
const Properties* Properties::firstSubProperties(std::string_view name) const
{
	for (const auto& sub : m_subProperties)
		if (sub->m_name == name)
			return sub.get();
	return nullptr;
}

std::vector<Properties*> Properties::subProperties()
{
	std::vector<Properties*> all;
	all.reserve(m_subProperties.size());
	for (const auto& sub : m_subProperties)
		all.push_back(sub.get());
	// The sort must be stable to keep sub-blocks of one name in order of addition. Only the
	// returned list is sorted; m_subProperties keeps its order.
	std::stable_sort(all.begin(), all.end(), [](const Properties* a, const Properties* b) { return a->m_name < b->m_name; });
	return all;
}

std::vector<const Properties*> Properties::subProperties() const
{
	std::vector<const Properties*> all;
	all.reserve(m_subProperties.size());
	for (const auto& sub : m_subProperties)
		all.push_back(sub.get());
	std::stable_sort(all.begin(), all.end(), [](const Properties* a, const Properties* b) { return a->m_name < b->m_name; });
	return all;
}

std::vector<Properties*> Properties::subPropertiesAll(const std::string& name)
{
	std::vector<Properties*> all;
	for (const auto& sub : m_subProperties)
		if (sub->m_name == name)
			all.push_back(sub.get());
	return all;
}

std::vector<const Properties*> Properties::subPropertiesAll(const std::string& name) const
{
	std::vector<const Properties*> all;
	for (const auto& sub : m_subProperties)
		if (sub->m_name == name)
			all.push_back(sub.get());
	return all;
}

// Only direct sub-blocks are searched, so a block deeper down gives false. After success, pointers
// to the block and to anything below it are dead.
bool Properties::deleteSubProperty(Properties* block)
{
	auto it = std::find_if(m_subProperties.begin(), m_subProperties.end(), [block](const auto& sub) { return sub.get() == block; });
	if (!block || it == m_subProperties.end())
		return false;
	m_subProperties.erase(it);
	return true;
}

std::size_t Properties::removeSubProperties(const std::string& name)
{
	return std::erase_if(m_subProperties, [&](const auto& sub) { return sub->m_name == name; });
}

void Properties::copyFrom(const Properties& source, int options, const std::function<bool(const std::string&)>& filter)
{
	// Copying a block to itself would change no content but would replace its sub-blocks, leaving
	// pointers to them dangling.
	if (&source == this)
		return;
	// The whole parameter is assigned, so the default, type code and attributes here are replaced
	// too, even by an absent default.
	for (const auto& p : source.m_params)
		if (!filter || filter(p.name))
			paramSlot(p.name) = p;
	if (!(options & CopySubProperties))
		return;
	// Copies are taken first: the source may be one of the sub-blocks about to be replaced.
	std::vector<std::unique_ptr<Properties>> copies;
	for (const auto& sub : source.m_subProperties)
		if (!filter || filter(sub->m_name))
			copies.push_back(std::make_unique<Properties>(*sub));
	// All removals come before the first addition. If the source has two sub-blocks "a", removing
	// and adding in turn would delete the first copy while making room for the second. From here
	// on `source` may no longer exist and must not be read.
	for (const auto& copy : copies)
		removeSubProperties(copy->m_name);
	for (auto& copy : copies)
		m_subProperties.push_back(std::move(copy));
}

}
