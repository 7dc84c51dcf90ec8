// Compiled variants of one image program, one per define text (and GL context), the least
// recently used dropped beyond the capacity. Variants are compiled on first request, so a cache
// can be built without a context.
#pragma once

#include "host/gl/ImageProgram.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor::GL {

class Context;

class ProgramCache
{
public:
	ProgramCache(std::unique_ptr<ImageProgram> program, int capacity);

	// The variant of the program with these defines (after the program's own) on the current
	// context, its text preceded by the texts of the include resources. Null without a context
	// or when it does not compile or link (logged once per variant, level 3, "GL", with the
	// driver's message). The pointer stays valid until the variant leaves the cache.
	ImageProgram* getProgram(const std::vector<std::string>& includes, const std::string& defines);

	// Requests answered from the cache, and variants compiled (successful or not).
	std::int64_t hits() const { return m_hits; }
	std::int64_t compilations() const { return m_compilations; }
	// Seconds spent compiling and linking, over all variants.
	double compileSeconds() const { return m_compileSeconds; }

private:
	struct Variant
	{
		const Context* context;
		std::string key;
		std::unique_ptr<ImageProgram> program;  // null when it failed
	};
	std::unique_ptr<ImageProgram> m_program;
	std::size_t m_capacity;
	std::list<Variant> m_variants;  // most recently used first
	std::int64_t m_hits = 0;
	std::int64_t m_compilations = 0;
	double m_compileSeconds = 0.0;
};

}
