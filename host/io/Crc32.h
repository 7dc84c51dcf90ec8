// CRC-32 (the polynomial of zip, PNG and Ethernet, reflected 0xEDB88320) of a byte range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Talvenor::Crc32 {

// The checksum of `size` bytes at `data`; pass a previous result as `crc` to continue it over
// further bytes.
std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc = 0);

// The checksum of a range A followed by a range B, from the checksum of each and B's length.
std::uint32_t combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB);

// The checksum of a range after `size` of its bytes, `after` bytes before its end, changed from
// `before` to `now`: a length filled in once its content is known costs no second pass.
std::uint32_t replace(std::uint32_t crc, const void* before, const void* now, std::size_t size, std::uint64_t after);

}
