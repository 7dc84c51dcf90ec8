/*
 * Turns a Properties tree into bytes and back by walking it recursively, parent before children.
 * The writing and reading halves mirror each other field by field, so a change to the order or
 * width of a field on one side needs the same change on the other. Counts are u32 values placed
 * ahead of their elements, and the reader compares them with the bytes left before looping. A
 * failed read ends the recursion and travels up as null, with the reason kept in the reader.
 */
#include "host/io/PropertiesBinary.h"

#include "host/core/Properties.h"
#include "host/io/StreamReader.h"
#include "host/io/StreamWriter.h"

#include <fmt/format.h>

#include <cstdint>

namespace Talvenor::PropertiesBinary {

namespace {

using PropertiesDetail::Attribute;
using PropertiesDetail::Value;
using PropertiesDetail::ValueKind;

// Smallest encodings, used to refuse counts that the remaining bytes cannot hold.
constexpr std::uint64_t attributeBytes = 8;
// An empty parameter takes 18 bytes: 4 for the name length, 1 for the value kind, 4 for the value
// text length, 1 for the default flag, 4 for the type and 4 for the attribute count.
constexpr std::uint64_t paramBytes = 18;
// Four u32 fields with nothing behind them: name length, attribute count, parameter count and
// sub-block count.
constexpr std::uint64_t blockBytes = 16;

void writeAttributes(StreamWriter& writer, const std::vector<Attribute>& attributes)
{
	writer.write(static_cast<std::uint32_t>(attributes.size()));
	for (const auto& [name, text] : attributes)
	{
		writer.writeString(name);
		writer.writeString(text);
	}
}

void writeValue(StreamWriter& writer, const Value& value)
{
	writer.write(static_cast<std::uint8_t>(value.kind));
	writer.writeString(value.text);
}

bool writeBlock(StreamWriter& writer, const Properties& block, int depth)
{
	// The outermost block has depth 0, so depth 256 is still written and 257 is refused; bytes
	// already sent to the writer stay there.
	if (depth > maxDepth)
		return false;
	writer.writeString(block.name());
	writeAttributes(writer, block.attributes());
	writer.write(static_cast<std::uint32_t>(block.params().size()));
	for (const auto& param : block.params())
	{
		writer.writeString(param.name);
		writeValue(writer, param.value);
		// The flag tells the reader whether a second value follows, since an absent default takes
		// no further bytes.
		writer.writeBool(param.defaultValue.has_value());
		if (param.defaultValue)
			writeValue(writer, *param.defaultValue);
		writer.write(static_cast<std::int32_t>(param.type));
		writeAttributes(writer, param.attributes);
	}
	const auto children = block.subProperties();
	writer.write(static_cast<std::uint32_t>(children.size()));
	for (const Properties* child : children)
		if (!writeBlock(writer, *child, depth + 1))
			return false;
	// A text refused in this subtree surfaces here, because writeString itself returns nothing.
	return writer.ok();
}

bool readCount32(StreamReader& reader, std::uint32_t& count, std::uint64_t bytesPerElement, const char* what)
{
	if (!reader.read(count))
		return false;
	// With 50 bytes left and 8 per attribute, 6 fit, so a count of 10 is refused before the loop
	// starts.
	if (!reader.fits(count, bytesPerElement))
		return reader.fail(fmt::format("{} {} do not fit into the {} bytes left", count, what, reader.remaining()));
	return true;
}

bool readAttributes(StreamReader& reader, std::vector<Attribute>& attributes)
{
	std::uint32_t count = 0;
	if (!readCount32(reader, count, attributeBytes, "attributes"))
		return false;
	for (std::uint32_t i = 0; i < count; ++i)
	{
		Attribute attribute;
		if (!reader.readString(attribute.first) || !reader.readString(attribute.second))
			return false;
		attributes.push_back(std::move(attribute));
	}
	return true;
}

bool readValue(StreamReader& reader, Value& value)
{
	std::uint8_t kind = 0;
	if (!reader.read(kind))
		return false;
	// Checked before the cast, so that value.kind never receives a number above Vec4dList.
	if (kind > static_cast<std::uint8_t>(ValueKind::Vec4dList))
		return reader.fail(fmt::format("unknown value kind {}", kind));
	value.kind = static_cast<ValueKind>(kind);
	return reader.readString(value.text);
}

std::unique_ptr<Properties> readBlock(StreamReader& reader, int depth)
{
	if (depth > maxDepth)
	{
		reader.fail(fmt::format("configuration blocks nested deeper than {} levels", maxDepth));
		return nullptr;
	}
	std::string name;
	if (!reader.readString(name))
		return nullptr;
	auto block = std::make_unique<Properties>(std::move(name));
	std::vector<Attribute> blockAttributes;
	if (!readAttributes(reader, blockAttributes))
		return nullptr;
	block->setAttributes(std::move(blockAttributes));

	std::uint32_t paramCount = 0;
	if (!readCount32(reader, paramCount, paramBytes, "parameters"))
		return nullptr;
	for (std::uint32_t i = 0; i < paramCount; ++i)
	{
		PropertiesDetail::Param param;
		bool hasDefault = false;
		Value defaultValue;
		std::int32_t type = 0;
		if (!reader.readString(param.name) || !readValue(reader, param.value) || !reader.readBool(hasDefault) ||
			(hasDefault && !readValue(reader, defaultValue)) || !reader.read(type) || !readAttributes(reader, param.attributes))
			return nullptr;
		if (hasDefault)
			param.defaultValue = std::move(defaultValue);
		param.type = static_cast<PropertiesDetail::ParamType>(type);
		// Sub-blocks come after the parameters, so only a parameter of this block can be found.
		if (!block->appendNewParam(std::move(param)))
		{
			reader.fail(fmt::format("parameter '{}' appears twice", param.name));
			return nullptr;
		}
	}

	std::uint32_t childCount = 0;
	if (!readCount32(reader, childCount, blockBytes, "sub-blocks"))
		return nullptr;
	for (std::uint32_t i = 0; i < childCount; ++i)
	{
		auto child = readBlock(reader, depth + 1);
		if (!child)
			return nullptr;
		block->addSubProperties(std::move(child));
	}
	return block;
}

}

bool write(StreamWriter& writer, const Properties& block)
{
	return writeBlock(writer, block, 0);
}

std::unique_ptr<Properties> read(StreamReader& reader)
{
	return readBlock(reader, 0);
}

}
