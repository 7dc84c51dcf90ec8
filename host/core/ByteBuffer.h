// Owned and borrowed byte sequences.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace Talvenor {

// The view names this type before it is complete, so its converting constructor and copy() are
// defined at the end of the header.
class ByteBuffer;

// A view of bytes owned elsewhere; the owner must outlive it.
class ByteBufferView
{
public:
	ByteBufferView() = default;
	// Null data forces the size to 0, whatever size was passed.
	ByteBufferView(const void* data, std::size_t size) : m_data(static_cast<const char*>(data)), m_size(data ? size : 0) {}
	// Not explicit, so a buffer can be passed where a view is expected. Resizing the buffer may
	// move its bytes and leave the view dangling.
	ByteBufferView(const ByteBuffer& buffer);

	const char* data() const { return m_data; }
	std::size_t size() const { return m_size; }
	bool empty() const { return m_size == 0; }

	// The length comes from the size, so embedded zero bytes are kept; an empty literal replaces a
	// null pointer.
	std::string toString() const { return std::string(m_data ? m_data : "", m_size); }
	std::string_view toStringView() const { return std::string_view(m_data ? m_data : "", m_size); }
	ByteBuffer copy() const;

private:
	const char* m_data = nullptr;
	std::size_t m_size = 0;
};

// Bytes it owns.
class ByteBuffer
{
public:
	ByteBuffer() = default;
	// The bytes start as zero.
	explicit ByteBuffer(std::size_t size) : m_bytes(size) {}
	// Copies the bytes; null data gives an empty range and so an empty buffer.
	ByteBuffer(const void* data, std::size_t size)
		: m_bytes(static_cast<const char*>(data), static_cast<const char*>(data) + (data ? size : 0))
	{
	}
	explicit ByteBuffer(std::vector<char> bytes) : m_bytes(std::move(bytes)) {}
	// Copies the characters without a terminator: a view of "abc" gives 3 bytes.
	explicit ByteBuffer(std::string_view text) : m_bytes(text.begin(), text.end()) {}

	const char* data() const { return m_bytes.data(); }
	char* data() { return m_bytes.data(); }
	std::size_t size() const { return m_bytes.size(); }
	bool empty() const { return m_bytes.empty(); }
	void resize(std::size_t size) { m_bytes.resize(size); }

	const std::vector<char>& bytes() const { return m_bytes; }
	std::vector<char>& bytes() { return m_bytes; }
	std::string toString() const { return std::string(m_bytes.begin(), m_bytes.end()); }
	ByteBufferView view() const { return ByteBufferView(m_bytes.data(), m_bytes.size()); }

	bool operator==(const ByteBuffer& other) const = default;

private:
	std::vector<char> m_bytes;
};

inline ByteBufferView::ByteBufferView(const ByteBuffer& buffer)
	: m_data(buffer.data())
	, m_size(buffer.size())
{
}

inline ByteBuffer ByteBufferView::copy() const
{
	// The result owns its bytes and no longer depends on the viewed owner.
	return ByteBuffer(m_data, m_size);
}

}
