// The host's factory of GL objects by type name. A creator receives the properties, the data the
// object is made for (may be null) and child objects, which the new object refers to without
// owning them. Built in: "GlProjectiveAnnotation" and "GlProjectiveObject" (GlProjectiveObject).
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvenor {

class Data;
class GlObject;
class Properties;

class GlObjectFactory
{
public:
	using Creator =
		std::function<std::unique_ptr<GlObject>(const Properties&, Data*, const std::vector<GlObject*>&)>;

	static GlObjectFactory& get();

	// False for an empty type name or creator, or a type name taken already.
	bool registerCreator(const std::string& type, Creator creator);
	// The registered type names, sorted.
	std::vector<std::string> types() const;
	// A new object, or null for an unknown type name or when the creator refuses the arguments.
	std::unique_ptr<GlObject> createObject(const std::string& type, const Properties& properties, Data* data,
		const std::vector<GlObject*>& children) const;

private:
	GlObjectFactory();

	mutable std::mutex m_mutex;
	std::map<std::string, Creator> m_creators;
};

}
