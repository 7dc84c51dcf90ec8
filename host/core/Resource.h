// The host's resource system: named repositories of named resources (shader texts, data files).
//
// A resource is addressed by a path "<repository name>/<resource name>" or by the two names.
// Repositories are registered without transfer of ownership and take themselves out of the
// system when destroyed. All functions are thread-safe.
#pragma once

#include "host/core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Talvenor::Resource {

class Repository
{
public:
	Repository() = default;
	Repository(const Repository&) = delete;
	Repository& operator=(const Repository&) = delete;
	// Removes the repository from the resource system.
	virtual ~Repository();

	virtual std::string name() const = 0;
	// Whether the repository holds a resource of that bare name (without the repository prefix).
	virtual bool contains(const std::string_view& resource) const = 0;
	// The resource's bytes, or nothing.
	virtual std::optional<ByteBuffer> query(const std::string_view& resource) const = 0;
};

// Adds a repository (not owned). Null or an already added repository is refused: false.
bool addRepository(const Repository* repository);
// Takes a repository out; false when it was not in the system.
bool removeRepository(const Repository* repository);
// The repositories in the order they were added.
std::vector<const Repository*> repositories();

// The resource of the first repository with that name that holds it, or nothing.
std::optional<ByteBuffer> query(std::string_view repository, std::string_view resource);
// The same for a path "<repository name>/<resource name>" (split at the first "/").
std::optional<ByteBuffer> query(std::string_view path);
bool contains(std::string_view path);

}
