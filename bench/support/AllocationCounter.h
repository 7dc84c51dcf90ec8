// Counts every allocation of the program that links AllocationCounter.cpp, which replaces the
// global operator new for that purpose.
#pragma once

#include <cstdint>

namespace BenchSupport {

std::uint64_t allocationCount();

}
