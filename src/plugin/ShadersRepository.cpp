/*
 * Serves two shader texts from byte arrays linked into the library. The constructor files a list
 * of views under each resource name and copies the key; query looks up the name, joins the views
 * and deciphers the result, so the plain text is made anew on each call and not kept here.
 */
#include "plugin/ShadersRepository.h"

#include "host/core/Cryptography.h"
#include "host/core/Log.h"

#include <algorithm>
#include <cstddef>

// Written by the build from the files in src/shaders.
extern const unsigned char TalvenorResourceKey[32];
extern const unsigned char TalvenorResource0[];
extern const std::size_t TalvenorResource0Size;
extern const unsigned char TalvenorResource1[];
extern const std::size_t TalvenorResource1Size;

namespace Talvenor {

Repository_TalvenorAnatomyPluginShadersRepository::Repository_TalvenorAnatomyPluginShadersRepository()
{
	// The arrays are globals and outlive the repository, so views of them stay valid.
	m_resources["ApplyASCDeformation.frag"] = {ByteBufferView(TalvenorResource1, TalvenorResource1Size)};
	m_resources["MeshXRay3D.frag"] = {ByteBufferView(TalvenorResource0, TalvenorResource0Size)};
	std::copy(std::begin(TalvenorResourceKey), std::end(TalvenorResourceKey), m_key.begin());
}

Repository_TalvenorAnatomyPluginShadersRepository::~Repository_TalvenorAnatomyPluginShadersRepository() = default;

std::string Repository_TalvenorAnatomyPluginShadersRepository::name() const
{
	return "TalvenorAnatomyPluginShadersRepository";
}

bool Repository_TalvenorAnatomyPluginShadersRepository::contains(const std::string_view& resource) const
{
	return m_resources.count(std::string(resource)) > 0;
}

std::optional<ByteBuffer> Repository_TalvenorAnatomyPluginShadersRepository::query(const std::string_view& resource) const
{
	const auto it = m_resources.find(std::string(resource));
	if (it == m_resources.end())
		return std::nullopt;
	ByteBuffer joined;
	// The pieces are put together in list order before deciphering, because decrypt takes the
	// whole resource in one call; a single piece is copied directly.
	if (it->second.size() == 1)
		joined = it->second.front().copy();
	else
		for (const ByteBufferView& view : it->second)
			joined.bytes().insert(joined.bytes().end(), view.data(), view.data() + view.size());
	if (auto plain = Cryptography::MonoCypher::decrypt(joined.view(), m_key))
		return plain;
	Log::error("Core.Resource.Repository", "Error during decryption of resource " + std::string(resource) + " from repository " + name());
	return std::nullopt;
}

}
