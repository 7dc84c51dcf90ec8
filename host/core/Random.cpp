/*
 * Steps a 128-bit linear congruential state and folds each new state into 64 output bits. The
 * integer, floating-point and normal draws all take their bits from next(), so the order of calls
 * decides what each one gets.
 */
#include "host/core/Random.h"

#include <cmath>
#include <numbers>

namespace Talvenor::Random {

namespace {
constexpr unsigned __int128 multiplier()
{
	return (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) + 4865540595714422341ULL;
}
constexpr unsigned __int128 defaultIncrement()
{
	return (static_cast<unsigned __int128>(6364136223846793005ULL) << 64) + 1442695040888963407ULL;
}
}

Generator::Generator(std::uint64_t s) { seed(s); }

void Generator::seed(std::uint64_t s)
{
	// The increment must be odd for the generator to reach its full period.
	m_increment = defaultIncrement() | 1u;
	m_state = 0;
	next();
	m_state += s;
	next();
	m_haveSpare = false;
}

std::uint64_t Generator::next()
{
	m_state = m_state * multiplier() + m_increment;
	const std::uint64_t high = std::uint64_t(m_state >> 64);
	const std::uint64_t low = std::uint64_t(m_state);
	// The top six bits give a rotation of 0 to 63; masking the left shift turns rot 0 into a shift
	// by 0 instead of an undefined one by 64.
	const unsigned rot = unsigned(m_state >> 122);
	const std::uint64_t x = high ^ low;
	return (x >> rot) | (x << ((-rot) & 63u));
}

std::uint64_t Generator::uniformInt(std::uint64_t n)
{
	if (n == 0)
		return 0;
	// Rejection sampling removes the modulo bias.
	const std::uint64_t limit = max() - max() % n;
	std::uint64_t v;
	do
		v = next();
	while (v >= limit && limit != 0);
	return v % n;
}

std::int64_t Generator::uniformInt(std::int64_t lo, std::int64_t hi)
{
	if (hi < lo)
		return lo;
	const std::uint64_t span = std::uint64_t(hi) - std::uint64_t(lo);
	// Over the full range span + 1 would wrap to 0, and uniformInt(0) returns only 0.
	if (span == max())
		return std::int64_t(next());
	return std::int64_t(std::uint64_t(lo) + uniformInt(span + 1));
}

double Generator::uniformDouble()
{
	return double(next() >> 11) * 0x1.0p-53;
}

double Generator::uniformDouble(double lo, double hi)
{
	return lo + (hi - lo) * uniformDouble();
}

double Generator::normal(double mean, double sigma)
{
	if (m_haveSpare)
	{
		m_haveSpare = false;
		return mean + sigma * m_spare;
	}
	double u1;
	do
		u1 = uniformDouble();
	while (u1 <= 0.0);
	const double u2 = uniformDouble();
	const double r = std::sqrt(-2.0 * std::log(u1));
	// Kept unscaled, so that the call that uses it applies its own mean and sigma.
	m_spare = r * std::sin(2.0 * std::numbers::pi * u2);
	m_haveSpare = true;
	return mean + sigma * r * std::cos(2.0 * std::numbers::pi * u2);
}

}
