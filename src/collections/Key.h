// Compile-time key texts. A Key<N> holds a text of N characters inline, NUL-terminated, and is
// built from a string literal by constant initialisation, so key constants cost no start-up code.
// Code uses a key wherever a text is expected through its conversion to std::string.
#pragma once

#include <cstddef>
#include <string>

// Common root of every Key<N>, so that keys of different lengths can be handled alike.
class KeyBase
{
public:
	virtual operator std::string() const = 0;

protected:
	constexpr KeyBase() = default;
	constexpr KeyBase(const KeyBase&) = default;
	constexpr KeyBase& operator=(const KeyBase&) = default;
	// Not virtual: keys are values and are never deleted through a KeyBase pointer.
	~KeyBase() = default;
};

template <std::size_t N>
class Key : public KeyBase
{
public:
	constexpr Key(const char (&text)[N + 1])
	{
		for (std::size_t i = 0; i < N; ++i)
			m_text[i] = text[i];
		m_text[N] = '\0';
	}

	// The text up to its terminating NUL.
	operator std::string() const override { return std::string(m_text); }

private:
	char m_text[N + 1] = {};
};

// A literal of M characters including its NUL gives a Key<M - 1>.
template <std::size_t M>
Key(const char (&)[M]) -> Key<M - 1>;
