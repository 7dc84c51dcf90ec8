// Authenticated symmetric encryption of resources (XChaCha20-Poly1305 with a 32-byte key). An
// enciphered buffer carries its 24-byte nonce in front of the cipher text and its 16-byte tag.
#pragma once

#include "host/core/ByteBuffer.h"

#include <array>
#include <optional>

namespace Talvenor::Cryptography {

class MonoCypher
{
public:
	static constexpr std::size_t keySize = 32;
	static constexpr std::size_t nonceSize = 24;
	static constexpr std::size_t tagSize = 16;
	using Key = std::array<unsigned char, keySize>;

	// The plain text, or nothing when the bytes are too short, were altered or were enciphered
	// with another key.
	static std::optional<ByteBuffer> decrypt(const ByteBufferView& bytes, const Key& key);
	// Nonce, cipher text and tag. The nonce is given so that a build can reproduce its output.
	static ByteBuffer encrypt(const ByteBufferView& plain, const Key& key, const std::array<unsigned char, nonceSize>& nonce);
};

}
