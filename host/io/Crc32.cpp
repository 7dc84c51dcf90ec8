#include "host/io/Crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace Talvenor::Crc32 {

namespace {

// zlib's own combination takes a signed offset type; longer ranges are combined in pieces.
constexpr std::uint64_t kMaxCombineStep = static_cast<std::uint64_t>(std::numeric_limits<z_off_t>::max());

// The checksum register advanced over `size` zero bytes without the pre- and post-inversion:
// combining with an empty checksum does exactly that.
std::uint32_t shift(std::uint32_t value, std::uint64_t size)
{
	while (size > 0)
	{
		const std::uint64_t step = std::min(size, kMaxCombineStep);
		value = static_cast<std::uint32_t>(crc32_combine(value, 0, static_cast<z_off_t>(step)));
		size -= step;
	}
	return value;
}

}

std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc)
{
	// libdeflate folds with carry-less multiplication where the processor has it, several times
	// faster than zlib's tables on the machines measured (bench/persistence).
	return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

std::uint32_t combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB)
{
	return shift(crcA, sizeB) ^ crcB;
}

std::uint32_t replace(std::uint32_t crc, const void* before, const void* now, std::size_t size, std::uint64_t after)
{
	// The checksum is affine in the bytes: the change is the checksum of the bytes' difference
	// with the inversion of the start cancelled (that of as many zeros), moved to its place.
	constexpr std::size_t piece = 256;
	static constexpr std::array<unsigned char, piece> zeros{};
	const auto* a = static_cast<const unsigned char*>(before);
	const auto* b = static_cast<const unsigned char*>(now);
	std::array<unsigned char, piece> difference{};
	for (std::size_t done = 0; done < size;)
	{
		const std::size_t n = std::min(piece, size - done);
		for (std::size_t i = 0; i < n; ++i)
			difference[i] = a[done + i] ^ b[done + i];
		done += n;
		const std::uint32_t change = compute(difference.data(), n) ^ compute(zeros.data(), n);
		crc ^= shift(change, after + (size - done));
	}
	return crc;
}

}
