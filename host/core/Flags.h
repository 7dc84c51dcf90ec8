// A set of enumeration flags stored in the enumeration's underlying integer.
#pragma once

#include <type_traits>

namespace Talvenor {

// Bits are stored as given, so a value may hold bits that no enumerator names.
template <class E>
class Flags
{
	static_assert(std::is_enum_v<E>, "Flags holds values of an enumeration");

public:
	using Int = std::underlying_type_t<E>;

	constexpr Flags() = default;
	constexpr Flags(E flag) : m_value(static_cast<Int>(flag)) {}
	// Explicit, so that a plain integer does not become a set without a visible conversion, while
	// an enumerator converts by itself.
	constexpr explicit Flags(Int value) : m_value(value) {}

	// Whether every bit of the flag is set; a zero flag is "set" only in an empty set.
	constexpr bool testFlag(E flag) const
	{
		const Int bits = static_cast<Int>(flag);
		// A flag of several bits needs all of them: value 5 with flag 3 gives 1, so false. Without
		// the zero case a zero flag would match every set.
		return bits == 0 ? m_value == 0 : (m_value & bits) == bits;
	}

	constexpr Flags& setFlag(E flag, bool on = true)
	{
		const Int bits = static_cast<Int>(flag);
		m_value = on ? Int(m_value | bits) : Int(m_value & ~bits);
		return *this;
	}

	constexpr Int value() const { return m_value; }
	constexpr bool isEmpty() const { return m_value == 0; }
	constexpr explicit operator bool() const { return m_value != 0; }

	constexpr Flags operator|(Flags other) const { return Flags(Int(m_value | other.m_value)); }
	constexpr Flags operator&(Flags other) const { return Flags(Int(m_value & other.m_value)); }
	constexpr Flags operator^(Flags other) const { return Flags(Int(m_value ^ other.m_value)); }
	// Turns on the unnamed bits too, so the result serves best as a mask: 6 & ~2 leaves 4.
	constexpr Flags operator~() const { return Flags(Int(~m_value)); }
	constexpr Flags& operator|=(Flags other) { m_value = Int(m_value | other.m_value); return *this; }
	constexpr Flags& operator&=(Flags other) { m_value = Int(m_value & other.m_value); return *this; }
	constexpr Flags& operator^=(Flags other) { m_value = Int(m_value ^ other.m_value); return *this; }

	constexpr bool operator==(const Flags& other) const = default;

	// Lets a bare enumerator stand on the left, where the member operators need a Flags.
	friend constexpr Flags operator|(E flag, Flags flags) { return Flags(flag) | flags; }
	friend constexpr Flags operator&(E flag, Flags flags) { return Flags(flag) & flags; }

private:
	Int m_value = 0;
};

}
