/*
 * Owns a data object's components and copies, compares, loads and saves them. add() goes by exact
 * type, while loading and saving go by id. Loading updates a component that is present, creates a
 * missing one through DataComponentFactory, or else keeps the block in an
 * UnrestoredDataComponents, whose blocks are saved beside those of the live components. Adding,
 * removing or replacing components emits signalChanged; constructing a list does not.
 */
#include "host/core/DataComponentList.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <set>

namespace Talvenor {

namespace {

const char* const kDataComponentListCategory = "Core.DataComponentList";

}

DataComponentList::DataComponentList(const DataComponentList& other)
{
	copyFrom(other);
}

DataComponentList::DataComponentList(DataComponentList&& other) noexcept
	: m_components(std::move(other.m_components))
{
}

DataComponentList& DataComponentList::operator=(const DataComponentList& other)
{
	assign(other);
	return *this;
}

DataComponentList& DataComponentList::operator=(DataComponentList&& other) noexcept
{
	if (this != &other)
	{
		m_components = std::move(other.m_components);
		// Makes sure the source ends up empty; only the receiving list emits a signal.
		other.m_components.clear();
		signalChanged.emitSignal();
	}
	return *this;
}

DataComponentList::~DataComponentList() = default;

DataComponentBase* DataComponentList::at(int index) const
{
	if (index < 0 || index >= size())
		return nullptr;
	return m_components[static_cast<std::size_t>(index)].get();
}

std::vector<DataComponentBase*> DataComponentList::all() const
{
	std::vector<DataComponentBase*> result;
	result.reserve(m_components.size());
	for (const auto& component : m_components)
		result.push_back(component.get());
	return result;
}

DataComponentBase* DataComponentList::findExact(const std::type_info& type) const
{
	// Compares the exact dynamic type: a component derived from the wanted type does not match.
	for (const auto& component : m_components)
		if (const DataComponentBase& held = *component; typeid(held) == type)
			return component.get();
	return nullptr;
}

DataComponentBase* DataComponentList::findById(const std::string& id) const
{
	for (const auto& component : m_components)
		if (component->id() == id)
			return component.get();
	return nullptr;
}

DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase> component)
{
	if (!component)
		return nullptr;
	const DataComponentBase& given = *component;
	// If the type is already held, the given component only lends its values and is destroyed with
	// the parameter. The caller must go on with the returned pointer, and this list's
	// signalChanged is not emitted.
	if (DataComponentBase* existing = findExact(typeid(given)))
	{
		existing->assign(given);
		return existing;
	}
	m_components.push_back(std::move(component));
	DataComponentBase* added = m_components.back().get();
	signalChanged.emitSignal();
	return added;
}

std::unique_ptr<DataComponentBase> DataComponentList::take(const DataComponentBase* component)
{
	auto it = std::find_if(m_components.begin(), m_components.end(), [&](const auto& c) { return c.get() == component; });
	if (!component || it == m_components.end())
		return nullptr;
	std::unique_ptr<DataComponentBase> taken = std::move(*it);
	m_components.erase(it);
	signalChanged.emitSignal();
	return taken;
}

bool DataComponentList::remove(const DataComponentBase* component)
{
	// The taken component dies at the end of this expression, after signalChanged, so listeners
	// run while it still exists; clear() destroys first and signals afterwards.
	return take(component) != nullptr;
}

void DataComponentList::clear()
{
	if (m_components.empty())
		return;
	m_components.clear();
	signalChanged.emitSignal();
}

// Components that have no sub-block in the given block stay as they are.
void DataComponentList::configure(const Properties* properties)
{
	if (!properties)
		return;
	bool added = false;
	const Log::Repeats repeats;
	for (const Properties* block : properties->subProperties())
	{
		const std::string& id = block->name();
		if (DataComponentBase* existing = findById(id))
		{
			existing->configure(block);
			continue;
		}
		if (auto created = DataComponentFactory::get().create(id))
		{
			// Now that a creator is registered, a block kept earlier under this id gives way to
			// the one being loaded.
			if (auto* unrestored = get<UnrestoredDataComponents>())
				unrestored->remove(id);
			created->configure(block);
			m_components.push_back(std::move(created));
			added = true;
			continue;
		}
		Log::repeated(Log::Warning, kDataComponentListCategory, "No data component is registered under the id",
			"No data component is registered under the id '" + id + "'; it is kept unrestored", "'" + id + "'");
		auto* unrestored = get<UnrestoredDataComponents>();
		if (!unrestored)
		{
			m_components.push_back(std::make_unique<UnrestoredDataComponents>());
			unrestored = static_cast<UnrestoredDataComponents*>(m_components.back().get());
			added = true;
		}
		unrestored->set(id, *block);
	}
	// One signal for the whole block: three new components emit it once, updates of components
	// already held not at all.
	if (added)
		signalChanged.emitSignal();
}

void DataComponentList::configuration(Properties* properties) const
{
	if (!properties)
		return;
	std::set<std::string> written;
	const UnrestoredDataComponents* unrestored = nullptr;
	for (const auto& component : m_components)
	{
		if (const DataComponentBase& held = *component; typeid(held) == typeid(UnrestoredDataComponents))
		{
			// Set aside until the live components have entered their ids in the set of written
			// ones.
			unrestored = static_cast<const UnrestoredDataComponents*>(component.get());
			continue;
		}
		const std::string id = component->id();
		if (!written.insert(id).second)
		{
			Log::error(kDataComponentListCategory, "Two data components share the id '" + id + "'; only the first is written");
			continue;
		}
		// Removes what an earlier save left under the id, so writing twice into the same block
		// does not pile up duplicates.
		properties->removeSubProperties(id);
		component->configuration(properties->addSubProperties(id));
	}
	if (!unrestored)
		return;
	// A live component wins over an unrestored block of the same id.
	for (const auto& [name, block] : unrestored->entries())
	{
		// This also skips a second unrestored pair of the same name.
		if (!written.insert(name).second)
			continue;
		properties->removeSubProperties(name);
		auto copy = std::make_unique<Properties>(block);
		copy->setName(name);
		properties->addSubProperties(std::move(copy));
	}
}

// Appends without clearing. A component that cannot be cloned is left out, so the copy may be
// shorter than its source and then compares unequal.
void DataComponentList::copyFrom(const DataComponentList& other)
{
	for (const auto& component : other.m_components)
	{
		auto copy = component->clone();
		if (!copy)
		{
			Log::error(kDataComponentListCategory, "Data component '" + component->id() + "' could not be copied");
			continue;
		}
		m_components.push_back(std::move(copy));
	}
}

void DataComponentList::assign(const DataComponentList& other)
{
	if (this == &other)
		return;
	// The old components live until the copies exist and are gone before the signal; pointers
	// obtained earlier from this list dangle afterwards.
	std::vector<std::unique_ptr<DataComponentBase>> previous = std::move(m_components);
	m_components.clear();
	copyFrom(other);
	previous.clear();
	signalChanged.emitSignal();
}

// Order matters: two components of different types held in opposite order make the lists unequal.
bool DataComponentList::equals(const DataComponentList& other) const
{
	if (m_components.size() != other.m_components.size())
		return false;
	for (std::size_t i = 0; i < m_components.size(); ++i)
	{
		const auto& mine = *m_components[i];
		const auto& theirs = *other.m_components[i];
		if (typeid(mine) != typeid(theirs) || !mine.equals(theirs))
			return false;
	}
	return true;
}

}
