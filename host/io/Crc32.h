// CRC-32 (the polynomial of zip, PNG and Ethernet, reflected 0xEDB88320) of a byte range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Talvenor::Crc32 {

// The checksum of `size` bytes at `data`; pass a previous result as `crc` to continue it over
// further bytes.
std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc = 0);

}
