/*
 * Keeps the named actions of an algorithm in a list, in order of registration, and finds,
 * replaces, removes and runs them by id. The constructor registers "compute" first, so derived
 * classes add theirs behind it.
 */
#include "host/core/Algorithm.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Talvenor {

Algorithm::Algorithm()
{
	// The handler calls virtual methods when it is run, not here, so it reaches the derived
	// compute() although the base constructor registers it.
	registerAction("compute", "Compute", [this] {
		compute();
		return status();
	});
}

Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput()
{
	return {};
}

bool Algorithm::registerAction(const std::string& id, const std::string& label, std::function<int()> handler)
{
	if (id.empty() || !handler)
	{
		Log::error("Core.Algorithm", "Cannot register an action without id or handler");
		return false;
	}
	if (Action* existing = action(id))
	{
		existing->label = label;
		existing->handler = std::move(handler);
		return true;
	}
	// Growing the list can move its entries, so a pointer from action() must not be kept across a
	// registration.
	m_actions.push_back(Action{id, label, false, std::move(handler)});
	return true;
}

bool Algorithm::removeAction(const std::string& id)
{
	return std::erase_if(m_actions, [&](const Action& a) { return a.id == id; }) > 0;
}

Algorithm::Action* Algorithm::action(const std::string& id)
{
	auto it = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; });
	return it == m_actions.end() ? nullptr : &*it;
}

int Algorithm::runAction(const std::string& id)
{
	Action* found = action(id);
	if (!found)
	{
		Log::error("Core.Algorithm", "Unknown action '" + id + "'");
		return Error;
	}
	// A copy, so that a handler that registers or removes actions does not pull the rug.
	const std::function<int()> handler = found->handler;
	return handler();
}

}
