/*
 * Maps type names to creator functions and builds objects by looking a name up and calling its
 * creator. The one shared instance registers its built-in names in its constructor, so a later
 * registerCreator for them returns false. One mutex guards the map.
 */
#include "host/gl/GlObjectFactory.h"

#include "host/gl/GlProjectiveObject.h"

namespace Talvenor {

namespace {

// Projective objects take exactly one child.
GlObjectFactory::Creator projectiveCreator(const std::string& type)
{
	// The name is captured by value because the creator outlives the string passed in here.
	return [type](const Properties&, Data*, const std::vector<GlObject*>& children) -> std::unique_ptr<GlObject> {
		if (children.size() != 1 || !children.front())
			return nullptr;
		return std::make_unique<GlProjectiveObject>(type, *children.front());
	};
}

}

GlObjectFactory::GlObjectFactory()
{
	for (const char* type : {"GlProjectiveAnnotation", "GlProjectiveObject"})
		m_creators.emplace(type, projectiveCreator(type));
}

GlObjectFactory& GlObjectFactory::get()
{
	static GlObjectFactory factory;
	return factory;
}

bool GlObjectFactory::registerCreator(const std::string& type, Creator creator)
{
	if (type.empty() || !creator)
		return false;
	const std::lock_guard lock(m_mutex);
	// emplace leaves an existing entry untouched, so the first creator registered for a name
	// stays.
	return m_creators.emplace(type, std::move(creator)).second;
}

std::vector<std::string> GlObjectFactory::types() const
{
	const std::lock_guard lock(m_mutex);
	std::vector<std::string> names;
	for (const auto& [type, creator] : m_creators)
		names.push_back(type);
	return names;
}

std::unique_ptr<GlObject> GlObjectFactory::createObject(
	const std::string& type, const Properties& properties, Data* data, const std::vector<GlObject*>& children) const
{
	Creator creator;
	{
		const std::lock_guard lock(m_mutex);
		const auto it = m_creators.find(type);
		if (it == m_creators.end())
			return nullptr;
		// The creator is copied and called after the lock is released, so it may itself use the
		// factory; the mutex is not recursive and would not allow that while held.
		creator = it->second;
	}
	return creator(properties, data, children);
}

}
