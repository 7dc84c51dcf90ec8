// Deterministic random numbers: PCG64 (XSL-RR 128/64). The same seed gives the same sequence on
// every platform and compiler; the distributions below are our own for that reason.
#pragma once

#include <cstdint>

namespace Talvenor::Random {

class Generator
{
public:
	explicit Generator(std::uint64_t seed = 0);

	void seed(std::uint64_t seed);
	std::uint64_t next();                         // uniform over all 64-bit values
	std::uint64_t uniformInt(std::uint64_t n);    // uniform in [0, n); 0 when n is 0
	std::int64_t uniformInt(std::int64_t lo, std::int64_t hi);  // uniform in [lo, hi]; lo when hi < lo
	double uniformDouble();                       // uniform in [0, 1), 53 bits
	double uniformDouble(double lo, double hi);   // uniform in [lo, hi)
	double normal(double mean = 0.0, double sigma = 1.0);  // Box-Muller

	using result_type = std::uint64_t;
	static constexpr result_type min() { return 0; }
	static constexpr result_type max() { return ~result_type(0); }
	result_type operator()() { return next(); }

private:
	unsigned __int128 m_state = 0;
	unsigned __int128 m_increment = 0;
	bool m_haveSpare = false;
	double m_spare = 0.0;
};

}
