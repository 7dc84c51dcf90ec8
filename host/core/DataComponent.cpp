/*
 * Keeps the blocks of components that have no creator as pairs of name and block, reads them from
 * a block's sub-blocks and writes them back in the same order.
 */
#include "host/core/DataComponent.h"

#include <algorithm>

namespace Talvenor {

DataComponentBase::~DataComponentBase() = default;

void UnrestoredDataComponents::set(const std::string& name, const Properties& block)
{
	for (auto& entry : m_entries)
		if (entry.first == name)
		{
			entry.second = block;
			return;
		}
	m_entries.emplace_back(name, block);
}

const Properties* UnrestoredDataComponents::find(const std::string& name) const
{
	for (const auto& entry : m_entries)
		if (entry.first == name)
			return &entry.second;
	return nullptr;
}

bool UnrestoredDataComponents::remove(const std::string& name)
{
	auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == name; });
	if (it == m_entries.end())
		return false;
	m_entries.erase(it);
	return true;
}

void UnrestoredDataComponents::configure(const Properties* properties)
{
	if (!properties)
		return;
	m_entries.clear();
	// Appended directly rather than through set(), so blocks that share a name are all kept.
	for (const Properties* block : properties->subProperties())
		m_entries.emplace_back(block->name(), *block);
	// The pairs are not registered parameters, so the change is announced here; set() and remove()
	// announce nothing.
	signalParametersChanged.emitSignal();
}

void UnrestoredDataComponents::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const auto& [name, block] : m_entries)
	{
		auto copy = std::make_unique<Properties>(block);
		// The pair's name decides, even if the block carries another.
		copy->setName(name);
		properties->addSubProperties(std::move(copy));
	}
}

}
