// The plug-in's shader texts as a repository of the host's resource system. The texts ship
// enciphered in the library and are deciphered on every query; names are the bare resource names
// ("ApplyASCDeformation.frag"), compared exactly.
#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/Resource.h"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvenor {

class Repository_TalvenorAnatomyPluginShadersRepository : public Resource::Repository
{
public:
	Repository_TalvenorAnatomyPluginShadersRepository();
	~Repository_TalvenorAnatomyPluginShadersRepository() override;

	// "TalvenorAnatomyPluginShadersRepository".
	std::string name() const override;
	bool contains(const std::string_view& resource) const override;
	// The deciphered text; nothing for an unknown name (silently) or bytes that do not decipher
	// (level 4, "Core.Resource.Repository").
	std::optional<ByteBuffer> query(const std::string_view& resource) const override;

private:
	std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
	std::array<unsigned char, 32> m_key;

	friend struct ShadersRepositoryTestAccess;
};

}
