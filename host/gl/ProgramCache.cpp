/*
 * Looks a variant up by context and key, and on a miss assembles its text, compiles it and puts it
 * at the front of the list. A failed build is stored as a null program, so asking for it again
 * counts as a hit and does not compile again.
 */
#include "host/gl/ProgramCache.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"

#include <algorithm>
#include <chrono>

namespace Talvenor::GL {

ProgramCache::ProgramCache(std::unique_ptr<ImageProgram> program, int capacity)
	: m_program(std::move(program))
	, m_capacity(static_cast<std::size_t>(std::max(capacity, 1)))
{
}

ImageProgram* ProgramCache::getProgram(const std::vector<std::string>& includes, const std::string& defines)
{
	const Context* context = Context::current();
	if (!context || !m_program)
		return nullptr;
	std::string joined = m_program->defines();
	if (!defines.empty())
		joined += (joined.empty() ? "" : "\n") + defines;
	// Includes enter the key by name, so a hit does not read their texts, and a changed text does
	// not make a new variant.
	std::string key = joined;
	for (const std::string& include : includes)
		key += "\n#include " + include;

	const auto found = std::find_if(m_variants.begin(), m_variants.end(), [&](const Variant& v) { return v.context == context && v.key == key; });
	if (found != m_variants.end())
	{
		++m_hits;
		m_variants.splice(m_variants.begin(), m_variants, found);
		return m_variants.front().program.get();
	}

	// Included texts go after the defines, before the program's own text.
	for (const std::string& include : includes)
		if (const auto text = Resource::query(include))
			joined += (joined.empty() ? "" : "\n") + text->toString();
	const auto start = std::chrono::steady_clock::now();
	auto program = std::make_unique<ImageProgram>(m_program->resource(), joined);
	++m_compilations;
	const bool linked = program->link();
	m_compileSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	if (!linked)
	{
		Log::warning("GL", "Program " + m_program->resource() + " does not compile or link: " + program->log());
		program.reset();
	}
	m_variants.push_front({context, std::move(key), std::move(program)});
	// The capacity is at least 1, so the variant just added is never the one dropped.
	if (m_variants.size() > m_capacity)
		m_variants.pop_back();
	return m_variants.front().program.get();
}

}
