/*
 * Seals and opens byte buffers laid out as nonce, cipher text and tag through libsodium. Both
 * methods first make sure the library has started; if it has not, encrypt() returns an empty
 * buffer and decrypt() nothing.
 */
#include "host/core/Cryptography.h"

#include <sodium.h>

namespace Talvenor::Cryptography {

namespace {

bool initialised()
{
	static const bool ok = sodium_init() >= 0;
	return ok;
}

}

// libsodium receives key and nonce as bare pointers without lengths, so these sizes must agree
// with its own.
static_assert(MonoCypher::keySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(MonoCypher::nonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MonoCypher::tagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

std::optional<ByteBuffer> MonoCypher::decrypt(const ByteBufferView& bytes, const Key& key)
{
	// The least size is 40 bytes, nonce and tag around an empty text. A 140-byte buffer leaves 116
	// bytes of cipher text with tag, hence 100 of plain text.
	if (!initialised() || bytes.size() < nonceSize + tagSize)
		return std::nullopt;
	const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
	const auto* cipher = nonce + nonceSize;
	const std::size_t cipherSize = bytes.size() - nonceSize;
	ByteBuffer plain(cipherSize - tagSize);
	unsigned long long plainSize = 0;
	if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainSize, nullptr, cipher, cipherSize, nullptr, 0, nonce, key.data()) != 0)
		return std::nullopt;
	plain.resize(static_cast<std::size_t>(plainSize));
	return plain;
}

// The caller must not use one nonce with the same key for two different texts.
ByteBuffer MonoCypher::encrypt(const ByteBufferView& plain, const Key& key, const std::array<unsigned char, nonceSize>& nonce)
{
	if (!initialised())
		return {};
	ByteBuffer result(nonceSize + plain.size() + tagSize);
	auto* out = reinterpret_cast<unsigned char*>(result.data());
	std::copy(nonce.begin(), nonce.end(), out);
	unsigned long long cipherSize = 0;
	crypto_aead_xchacha20poly1305_ietf_encrypt(out + nonceSize, &cipherSize, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
	result.resize(nonceSize + static_cast<std::size_t>(cipherSize));
	return result;
}

}
