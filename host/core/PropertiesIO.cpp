#include "host/core/PropertiesIO.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ReplaceFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Talvenor::PropertiesIO {

namespace {

using Json = nlohmann::ordered_json;
using PropertiesDetail::Value;
using PropertiesDetail::ValueKind;

const char* const kPropertiesIOCategory = "Core.PropertiesIO";

// Deeper nesting of sub-blocks is refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 256;
// Deeper nesting of JSON arrays and objects is refused while parsing, before anything recursive
// (the block reader, dump()) sees the document. Room for the deepest blocks: each level may be an
// array of objects, and a list of vectors adds two arrays.
constexpr int kMaxJsonDepth = 2 * kMaxDepth + 3;
// The binary subtype of a text list kept as its text while a document is read.
constexpr std::uint64_t kTextListSubtype = 0x7e;

// --- Writing -------------------------------------------------------------------------------------

Json numberJson(double v)
{
	if (std::isnan(v))
		return "nan";
	if (std::isinf(v))
		return v > 0 ? "inf" : "-inf";
	return v;
}

template <class T>
T read(const std::string& text)
{
	T v{};
	PropertyValueTraits<T>::fromText(text, v);
	return v;
}

Json numbersJson(const std::string& text)
{
	Json array = Json::array();
	for (double v : read<std::vector<double>>(text))
		array.push_back(numberJson(v));
	return array;
}

template <class V>
Json vectorListJson(const std::string& text)
{
	Json array = Json::array();
	for (const auto& v : read<std::vector<V>>(text))
	{
		Json item = Json::array();
		for (int i = 0; i < v.size(); ++i)
			item.push_back(numberJson(v[i]));
		array.push_back(std::move(item));
	}
	return array;
}

Json valueJson(const Value& value)
{
	const std::string& text = value.text;
	switch (value.kind)
	{
	case ValueKind::Text:
		return text;
	case ValueKind::Bool:
		return read<bool>(text);
	case ValueKind::Int:
	case ValueKind::Int64:
		return read<long>(text);
	case ValueKind::UInt64:
		return read<unsigned long>(text);
	case ValueKind::Float:
	case ValueKind::Double:
		return numberJson(read<double>(text));
	case ValueKind::Vec2d:
	case ValueKind::Vec3d:
	case ValueKind::Vec4d:
	case ValueKind::Vec4f:
	case ValueKind::Mat3d:
	case ValueKind::Mat4d:
	case ValueKind::DoubleList:
		return numbersJson(text);
	case ValueKind::IntList:
		return read<std::vector<int>>(text);
	case ValueKind::TextList:
		return read<std::vector<std::string>>(text);
	case ValueKind::Vec3dList:
		return vectorListJson<Eigen::Vector3d>(text);
	case ValueKind::Vec4dList:
		return vectorListJson<Eigen::Vector4d>(text);
	}
	return text;
}

// The members of an object being written, found by name through an index instead of among all
// members before them: a name given again is the member given first, as operator[] has it.
class MemberWriter
{
public:
	explicit MemberWriter(Json& object)
		: m_members(static_cast<Members&>(*object.get_ptr<Json::object_t*>()))
	{
	}

	Json& operator[](const std::string& name)
	{
		const auto [at, added] = m_positions.try_emplace(name, m_members.size());
		if (added)
			m_members.emplace_back(name, nullptr);
		return m_members[at->second].second;
	}

	bool has(const std::string& name) const { return m_positions.count(name) != 0; }

private:
	using Members = std::vector<std::pair<const std::string, Json>>;
	static_assert(std::is_base_of_v<Members, Json::object_t>, "objects are kept as a vector of members");

	Members& m_members;
	std::unordered_map<std::string, std::size_t> m_positions;
};

bool blockJson(const Properties& block, Json& out)
{
	out = Json::object();
	MemberWriter members(out);
	for (const auto& p : block.params())
		members[p.name] = valueJson(p.value);
	const auto subs = block.subProperties();
	for (std::size_t i = 0; i < subs.size();)
	{
		const std::string& name = subs[i]->name();
		if (members.has(name))
		{
			Log::error(kPropertiesIOCategory, "Cannot write a block in which '" + name + "' names both a parameter and a sub-block");
			return false;
		}
		std::size_t j = i;
		while (j < subs.size() && subs[j]->name() == name)
			++j;
		if (j - i == 1)
		{
			if (!blockJson(*subs[i], members[name]))
				return false;
		}
		else
		{
			Json array = Json::array();
			for (std::size_t k = i; k < j; ++k)
			{
				Json item;
				if (!blockJson(*subs[k], item))
					return false;
				array.push_back(std::move(item));
			}
			members[name] = std::move(array);
		}
		i = j;
	}
	return true;
}

std::string dump(const Json& json, int indent)
{
	try
	{
		return json.dump(indent);
	}
	catch (const Json::type_error&)
	{
		Log::warning(kPropertiesIOCategory, "Texts that are not valid UTF-8 were written with replacement characters");
		return json.dump(indent, ' ', false, Json::error_handler_t::replace);
	}
}

// --- Reading -------------------------------------------------------------------------------------

bool isSpecialNumber(const Json& j)
{
	if (!j.is_string())
		return false;
	const auto& s = j.get_ref<const std::string&>();
	return s == "nan" || s == "-nan" || s == "inf" || s == "-inf";
}

bool isNumeric(const Json& j)
{
	return j.is_number() || isSpecialNumber(j);
}

double numberOf(const Json& j)
{
	if (j.is_string())
	{
		double v = 0.0;
		PropertyValueTraits<double>::fromText(j.get_ref<const std::string&>(), v);
		return v;
	}
	return j.get<double>();
}

bool fitsInt(const Json& j)
{
	if (j.is_number_unsigned())
		return j.get<unsigned long>() <= static_cast<unsigned long>(std::numeric_limits<int>::max());
	if (j.is_number_integer())
	{
		const long v = j.get<long>();
		return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
	}
	return false;
}

// The numbers of an array whose elements are numbers or the strings of NaN and infinities.
std::vector<double> doublesOf(const Json& array)
{
	std::vector<double> values;
	values.reserve(array.size());
	for (const auto& j : array)
		values.push_back(numberOf(j));
	return values;
}

template <class M>
M fixedOf(const std::vector<double>& values)
{
	M m;
	std::size_t k = 0;
	for (int r = 0; r < m.rows(); ++r)
		for (int c = 0; c < m.cols(); ++c)
			m(r, c) = values[k++];
	return m;
}

// A typed parameter from an array; false when the array maps to no value kind.
bool arrayValue(Properties& block, const std::string& name, const Json& array)
{
	if (array.empty())
	{
		block.setParam(name, std::vector<std::string>{});
		return true;
	}
	const bool allStrings = std::all_of(array.begin(), array.end(), [](const Json& j) { return j.is_string(); });
	if (allStrings)
	{
		block.setParam(name, array.get<std::vector<std::string>>());
		return true;
	}
	if (std::all_of(array.begin(), array.end(), isNumeric))
	{
		if (std::all_of(array.begin(), array.end(), fitsInt))
		{
			block.setParam(name, array.get<std::vector<int>>());
			return true;
		}
		const std::vector<double> values = doublesOf(array);
		switch (values.size())
		{
		case 2:
			block.setParam(name, Eigen::Vector2d(values[0], values[1]));
			break;
		case 3:
			block.setParam(name, Eigen::Vector3d(values[0], values[1], values[2]));
			break;
		case 4:
			block.setParam(name, Eigen::Vector4d(values[0], values[1], values[2], values[3]));
			break;
		case 9:
			block.setParam(name, fixedOf<Eigen::Matrix3d>(values));
			break;
		case 16:
			block.setParam(name, fixedOf<Eigen::Matrix4d>(values));
			break;
		default:
			block.setParam(name, values);
		}
		return true;
	}
	for (std::size_t n : {std::size_t(3), std::size_t(4)})
	{
		const bool fits = std::all_of(array.begin(), array.end(), [n](const Json& j) {
			return j.is_array() && j.size() == n && std::all_of(j.begin(), j.end(), isNumeric);
		});
		if (!fits)
			continue;
		if (n == 3)
		{
			std::vector<Eigen::Vector3d> list;
			for (const auto& j : array)
				list.push_back(fixedOf<Eigen::Vector3d>(doublesOf(j)));
			block.setParam(name, list);
		}
		else
		{
			std::vector<Eigen::Vector4d> list;
			for (const auto& j : array)
				list.push_back(fixedOf<Eigen::Vector4d>(doublesOf(j)));
			block.setParam(name, list);
		}
		return true;
	}
	return false;
}

// Builds the document of a JSON text in one pass, in time linear in its size: the parser's own
// document builder looks each member name up among the members read so far, which is quadratic
// in the number of members of an object. Members keep the order of their first appearance; a
// name given again replaces the value in place, as the parser's own builder does. Arrays and
// objects nesting deeper than kMaxJsonDepth stop the parse (tooDeep()), so that nothing
// recursive sees such a document.
// A member whose value is an array of strings only, the form of every text list, is kept as the
// list's text form in one binary value of subtype kTextListSubtype (a JSON text has no binary
// values): a list of a million short names costs its text, not a million strings.
class DocumentBuilder
{
public:
	explicit DocumentBuilder(Json& root)
		: m_root(root)
	{
	}

	bool tooDeep() const { return m_tooDeep; }
	const std::string& error() const { return m_error; }

	bool null() { return add(Json(nullptr)); }
	bool boolean(bool value) { return add(Json(value)); }
	bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
	bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
	bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
	bool string(Json::string_t& value)
	{
		if (m_open.empty() || !m_open.back().texts)
			return add(Json(std::move(value)));
		Open& list = m_open.back();
		if (list.count++ > 0)
			list.text += ',';
		for (const char c : value)
		{
			if (c == '\\' || c == ',')
				list.text += '\\';
			list.text += c;
		}
		list.lastEmpty = value.empty();
		return true;
	}
	bool binary(Json::binary_t& value) { return add(Json(Json::binary_t(std::move(value)))); }

	bool start_object(std::size_t) { return open(Json::object()); }
	bool start_array(std::size_t) { return open(Json::array()); }
	bool end_object() { return close(); }
	bool end_array() { return close(); }

	bool key(Json::string_t& name)
	{
		Open& object = m_open.back();
		auto& members = static_cast<Members&>(*object.value->get_ptr<Json::object_t*>());
		const auto [at, added] = object.names.try_emplace(name, members.size());
		if (added)
			members.emplace_back(std::move(name), nullptr);
		m_next = &members[at->second].second;
		return true;
	}

	bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
	{
		m_error = e.what();
		return false;
	}

private:
	using Members = std::vector<std::pair<const std::string, Json>>;
	static_assert(std::is_base_of_v<Members, Json::object_t>, "objects are kept as a vector of members");

	struct Open
	{
		Json* value = nullptr;
		// Of an object: each member name and its position.
		std::unordered_map<std::string, std::size_t> names;
		// Of an array that is an object's member and has held strings only: their text form
		// (PropertyValueTraits<std::vector<std::string>>), without the closing "," that follows
		// an empty last element.
		bool texts = false;
		std::string text;
		std::size_t count = 0;
		bool lastEmpty = false;
	};

	// The strings of a list that turns out to hold other values too, as the elements they are.
	static void expand(Open& list)
	{
		list.texts = false;
		if (list.count == 0)
			return;
		std::vector<std::string> strings;
		PropertyValueTraits<std::vector<std::string>>::fromText(list.text + (list.lastEmpty ? "," : ""), strings);
		auto& elements = *list.value->get_ptr<Json::array_t*>();
		for (std::string& element : strings)
			elements.emplace_back(std::move(element));
		std::string().swap(list.text);
	}

	// Places the value where the document goes on: the root, the member named last, or the end
	// of the open array.
	Json* place(Json&& value)
	{
		if (m_open.empty())
		{
			m_root = std::move(value);
			return &m_root;
		}
		Json& container = *m_open.back().value;
		if (container.is_array())
		{
			if (m_open.back().texts)
				expand(m_open.back());
			auto& elements = *container.get_ptr<Json::array_t*>();
			elements.push_back(std::move(value));
			return &elements.back();
		}
		*m_next = std::move(value);
		return m_next;
	}

	bool add(Json&& value)
	{
		place(std::move(value));
		return true;
	}

	bool open(Json&& value)
	{
		if (m_open.size() >= static_cast<std::size_t>(kMaxJsonDepth))
		{
			m_tooDeep = true;
			return false;
		}
		// A container's own members or elements are added only while it is the innermost open
		// one, so the address stays valid until it closes.
		const bool member = value.is_array() && !m_open.empty() && m_open.back().value->is_object();
		Open open;
		open.value = place(std::move(value));
		open.texts = member;
		m_open.push_back(std::move(open));
		return true;
	}

	bool close()
	{
		Open& closed = m_open.back();
		if (closed.texts && closed.count > 0)
		{
			if (closed.lastEmpty)
				closed.text += ',';
			*closed.value = Json::binary(Json::binary_t::container_type(closed.text.begin(), closed.text.end()), kTextListSubtype);
		}
		m_open.pop_back();
		return true;
	}

	Json& m_root;
	std::vector<Open> m_open;
	Json* m_next = nullptr;
	bool m_tooDeep = false;
	std::string m_error;
};

bool readBlock(const Json& object, Properties& block, int depth);

bool isTextList(const Json& j)
{
	return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kTextListSubtype;
}

bool readMember(Properties& block, const std::string& name, const Json& j, int depth)
{
	switch (j.type())
	{
	case Json::value_t::null:
		Log::repeated(Log::Warning, kPropertiesIOCategory, "Skipping the null member", "Skipping the null member '" + name + "'", "'" + name + "'");
		return true;
	case Json::value_t::string:
		block.setParam(name, j.get_ref<const std::string&>());
		return true;
	case Json::value_t::boolean:
		block.setParam(name, j.get<bool>());
		return true;
	case Json::value_t::number_integer:
	case Json::value_t::number_unsigned:
		if (fitsInt(j))
			block.setParam(name, j.get<int>());
		else if (j.is_number_integer() && !j.is_number_unsigned())
			block.setParam(name, j.get<long>());
		else if (j.get<unsigned long>() <= static_cast<unsigned long>(std::numeric_limits<long>::max()))
			block.setParam(name, j.get<long>());
		else
			block.setParam(name, j.get<unsigned long>());
		return true;
	case Json::value_t::number_float:
		block.setParam(name, j.get<double>());
		return true;
	case Json::value_t::object:
		return readBlock(j, *block.addSubProperties(name), depth + 1);
	case Json::value_t::array:
		if (!j.empty() && std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_object(); }))
		{
			for (const auto& e : j)
				if (!readBlock(e, *block.addSubProperties(name), depth + 1))
					return false;
			return true;
		}
		if (!arrayValue(block, name, j))
			block.setParam(name, j.dump(-1, ' ', false, Json::error_handler_t::replace));
		return true;
	case Json::value_t::binary:
		if (isTextList(j))
		{
			block.setParamValue(name, Value{ValueKind::TextList, std::string(j.get_binary().begin(), j.get_binary().end())});
			return true;
		}
		[[fallthrough]];
	default:
		block.setParam(name, j.dump(-1, ' ', false, Json::error_handler_t::replace));
		return true;
	}
}

bool readBlock(const Json& object, Properties& block, int depth)
{
	if (depth > kMaxDepth)
	{
		Log::error(kPropertiesIOCategory, "Cannot read JSON nested deeper than " + std::to_string(kMaxDepth) + " blocks");
		return false;
	}
	for (const auto& [name, j] : object.items())
		if (!readMember(block, name, j, depth))
			return false;
	return true;
}

}

std::string toJSONString(const Properties& block, int indent)
{
	Json json;
	if (!blockJson(block, json))
		return {};
	return dump(json, indent);
}

bool saveToJSON(const Properties& block, const std::string& path, int indent, const std::string& rootMember)
{
	Json json;
	if (!blockJson(block, json))
		return false;
	if (!rootMember.empty())
	{
		Json root = Json::object();
		root[rootMember] = std::move(json);
		json = std::move(root);
	}
	const std::string text = dump(json, indent) + '\n';
	// Replaced whole or not at all, like every other output.
	ReplaceFile replace(path);
	if (!replace.open() || !replace.write(text.data(), text.size()) || !replace.commit())
	{
		Log::error(kPropertiesIOCategory, "Cannot write the JSON file '" + path + "': " + replace.error());
		return false;
	}
	return true;
}

std::unique_ptr<Properties> loadFromJSON(const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
	{
		Log::error(kPropertiesIOCategory, "Cannot open the JSON file '" + path + "'");
		return nullptr;
	}
	std::ostringstream text;
	text << file.rdbuf();
	if (file.bad())
	{
		Log::error(kPropertiesIOCategory, "Cannot read the JSON file '" + path + "'");
		return nullptr;
	}
	return loadFromString(text.str());
}

std::unique_ptr<Properties> loadFromString(const std::string& text, int format)
{
	if (format != 2)
	{
		Log::error(kPropertiesIOCategory, "Unsupported configuration format " + std::to_string(format));
		return nullptr;
	}
	Json json;
	DocumentBuilder builder(json);
	bool parsed = false;
	try
	{
		parsed = Json::sax_parse(text, &builder);
	}
	catch (const Json::exception& e)
	{
		Log::error(kPropertiesIOCategory, std::string("Invalid JSON: ") + e.what());
		return nullptr;
	}
	if (builder.tooDeep())
	{
		Log::error(kPropertiesIOCategory, "Cannot read JSON whose arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
		return nullptr;
	}
	if (!parsed)
	{
		Log::error(kPropertiesIOCategory, "Invalid JSON: " + builder.error());
		return nullptr;
	}
	if (!json.is_object())
	{
		Log::error(kPropertiesIOCategory, "Invalid JSON: the top level is not an object");
		return nullptr;
	}
	auto block = std::make_unique<Properties>();
	const Log::Repeats repeats;
	if (!readBlock(json, *block, 0))
		return nullptr;
	return block;
}

}
