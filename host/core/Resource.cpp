/*
 * Keeps one process-wide list of repository pointers and answers lookups by walking it in the
 * order of registration. A path is first split into two names, which are then matched against the
 * repositories under a lock held until the answer is complete. The list owns nothing: a
 * repository's destructor takes its entry out.
 */
#include "host/core/Resource.h"

#include <algorithm>
#include <mutex>

namespace Talvenor::Resource {

namespace {

struct Registry
{
	// Recursive, so that a repository may itself query the resource system.
	std::recursive_mutex mutex;
	std::vector<const Repository*> repositories;
};

Registry& registry()
{
	// Never destroyed: repositories owned by statics may still remove themselves at exit.
	static Registry* instance = new Registry;
	return *instance;
}

bool splitPath(std::string_view path, std::string_view& repository, std::string_view& resource)
{
	const std::size_t slash = path.find('/');
	if (slash == std::string_view::npos)
		return false;
	repository = path.substr(0, slash);
	// "shaders/a/b.txt" gives "shaders" and "a/b.txt": later slashes stay in the resource name.
	resource = path.substr(slash + 1);
	return true;
}

}

Repository::~Repository()
{
	removeRepository(this);
}

bool addRepository(const Repository* repository)
{
	if (!repository)
		return false;
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	if (std::find(r.repositories.begin(), r.repositories.end(), repository) != r.repositories.end())
		return false;
	r.repositories.push_back(repository);
	return true;
}

bool removeRepository(const Repository* repository)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	return std::erase(r.repositories, repository) > 0;
}

std::vector<const Repository*> repositories()
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	// Copies the pointers only, which does not keep the repositories alive once the lock is
	// released.
	return r.repositories;
}

std::optional<ByteBuffer> query(std::string_view repository, std::string_view resource)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	// Several repositories may share a name: one that lacks the resource is passed over and the
	// search goes on.
	for (const Repository* candidate : r.repositories)
		if (candidate->name() == repository && candidate->contains(resource))
			return candidate->query(resource);
	return std::nullopt;
}

std::optional<ByteBuffer> query(std::string_view path)
{
	std::string_view repository, resource;
	if (!splitPath(path, repository, resource))
		return std::nullopt;
	return query(repository, resource);
}

bool contains(std::string_view path)
{
	std::string_view repository, resource;
	if (!splitPath(path, repository, resource))
		return false;
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	for (const Repository* candidate : r.repositories)
		if (candidate->name() == repository && candidate->contains(resource))
			return true;
	return false;
}

}
