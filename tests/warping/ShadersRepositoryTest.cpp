// The shader repository: names, lookup rules, deciphering and its place in the resource system.
#include "plugin/ShadersRepository.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace Talvenor {

// Swaps the stored bytes of a resource, so that the decipher failure can be shown for real.
struct ShadersRepositoryTestAccess
{
	// The entry becomes a list of one view, so stored(), which takes the front of the list, gives
	// back the bytes set here.
	static void replace(Repository_TalvenorAnatomyPluginShadersRepository& repository, const std::string& name, ByteBufferView bytes)
	{
		repository.m_resources[name] = {bytes};
	}
	// Reads through at(), since the repository is const: a name that is not held throws instead of
	// adding an empty entry.
	static ByteBufferView stored(const Repository_TalvenorAnatomyPluginShadersRepository& repository, const std::string& name)
	{
		return repository.m_resources.at(name).front();
	}
};

}

using namespace Talvenor;

namespace {

constexpr const char* repositoryName = "TalvenorAnatomyPluginShadersRepository";

// Compares addresses alone and never reads through the pointer, so it can also be asked about a
// repository that is already destroyed.
bool listed(const Resource::Repository* repository)
{
	const auto all = Resource::repositories();
	return std::find(all.begin(), all.end(), repository) != all.end();
}

TEST(ShadersRepository, NameAndLookupRules)
{
	Repository_TalvenorAnatomyPluginShadersRepository repository;
	EXPECT_EQ(repository.name(), repositoryName);
	// Talvenor, Anatomy, Plugin, Shaders and Repository have 8 + 7 + 6 + 7 + 10 = 38 characters:
	// the name carries no terminator or padding.
	EXPECT_EQ(repository.name().size(), 38u);
	EXPECT_EQ(repository.name(), repository.name());

	struct Case
	{
		std::string resource;
		bool contained;
	};
	// Names match exactly: case, a trailing space and the extension all count. The repository's
	// own prefix is refused here, as it belongs to lookups through Resource.
	const Case cases[] = {
		{"ApplyASCDeformation.frag", true},
		{"MeshXRay3D.frag", true},
		{"TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag", false},
		{"applyascdeformation.frag", false},
		{"MESHXRAY3D.FRAG", false},
		{"ApplyASCDeformation.frag ", false},
		{"ApplyASCDeformation", false},
		{"", false},
	};
	Log::CaptureSink log;
	for (const Case& c : cases)
	{
		EXPECT_EQ(repository.contains(c.resource), c.contained) << c.resource;
		EXPECT_EQ(repository.query(c.resource).has_value(), c.contained) << c.resource;
	}
	// Unknown names yield nothing without a message.
	EXPECT_EQ(log.count(), 0);
}

TEST(ShadersRepository, QueryDeciphersTheShaderTexts)
{
	Repository_TalvenorAnatomyPluginShadersRepository repository;
	for (const char* name : {"ApplyASCDeformation.frag", "MeshXRay3D.frag"})
	{
		const auto stored = ShadersRepositoryTestAccess::stored(repository, name);
		const auto text = repository.query(name);
		ASSERT_TRUE(text) << name;
		const std::string shader = text->toString();
		// With a start position of 0, rfind() can match at index 0 only, so the version line has
		// to open the text.
		EXPECT_EQ(shader.rfind("#version 450\n", 0), 0u) << name;
		// Enciphered: the stored bytes do not carry the text.
		EXPECT_EQ(stored.toString().find("#version"), std::string::npos) << name;
		// The stored bytes also carry a nonce and a tag, so they outnumber the text's.
		EXPECT_GT(stored.size(), shader.size());
	}
	const std::string warp = repository.query("ApplyASCDeformation.frag")->toString();
	for (const char* part : {"NUM_STRUCTURES", "Input0", "Input1", "u_bufferSize", "u_textureToWorldMatrix", "u_matrices"})
		EXPECT_NE(warp.find(part), std::string::npos) << part;
}

TEST(ShadersRepository, AlteredBytesFailWithAMessage)
{
	Repository_TalvenorAnatomyPluginShadersRepository repository;
	const std::string stored = ShadersRepositoryTestAccess::stored(repository, "MeshXRay3D.frag").toString();
	struct Case
	{
		const char* what;
		std::string bytes;
	};
	// Each copy differs from the stored bytes in a single bit, as XOR with a one-bit mask always
	// changes the byte. The nonce stands first, the tag last and the cipher text between them.
	std::string flippedText = stored, flippedNonce = stored, flippedTag = stored;
	flippedText[stored.size() / 2] ^= 0x01;
	flippedNonce[0] ^= 0x80;
	flippedTag.back() ^= 0x10;
	const Case cases[] = {
		{"a flipped bit in the cipher text", flippedText},
		{"a flipped bit in the nonce", flippedNonce},
		{"a flipped bit in the tag", flippedTag},
		{"cut short", stored.substr(0, 20)},
		{"empty", ""},
	};
	for (const Case& c : cases)
	{
		// The size is passed along because the bytes may contain zeros. Each round replaces the
		// whole entry, so no alteration carries over to the next.
		ShadersRepositoryTestAccess::replace(repository, "MeshXRay3D.frag", ByteBufferView(c.bytes.data(), c.bytes.size()));
		// A new sink in each round makes the count of 1 below that round's own message.
		Log::CaptureSink log;
		EXPECT_FALSE(repository.query("MeshXRay3D.frag").has_value()) << c.what;
		EXPECT_TRUE(log.contains(4, "Core.Resource.Repository", "Error during decryption of resource MeshXRay3D.frag from repository TalvenorAnatomyPluginShadersRepository")) << c.what;
		EXPECT_EQ(log.count(), 1) << c.what;
	}
	// The other resource is untouched.
	EXPECT_TRUE(repository.query("ApplyASCDeformation.frag").has_value());
}

TEST(ShadersRepository, ResolvedThroughTheResourceSystemUntilDestroyed)
{
	const Resource::Repository* address = nullptr;
	// Measured first, so that the test holds however many repositories are already registered.
	const std::size_t before = Resource::repositories().size();
	{
		// The inner scope ends the repository's life before the last two checks. Nothing here
		// removes it explicitly, so its destruction has to take it off the list.
		Repository_TalvenorAnatomyPluginShadersRepository repository;
		address = &repository;
		ASSERT_TRUE(Resource::addRepository(&repository));
		EXPECT_TRUE(listed(address));
		EXPECT_TRUE(Resource::contains("TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag"));
		// Resource takes the name with the repository's prefix, the repository the bare one; both
		// must yield the same deciphered bytes.
		EXPECT_EQ(Resource::query("TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag"), repository.query("ApplyASCDeformation.frag"));
		EXPECT_FALSE(Resource::query("TalvenorAnatomyPluginShadersRepository/Missing.frag").has_value());
	}
	EXPECT_FALSE(listed(address));
	EXPECT_EQ(Resource::repositories().size(), before);
}

}
