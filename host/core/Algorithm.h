// Base of every algorithm: parameters (Configurable), a status, an optional progress sink, the
// outputs handed to the caller once through takeOutput(), the factory information it was made
// with, and named actions the host shows beside the algorithm.
//
// Every algorithm starts with status Success and the action "compute" (label "Compute"), which
// runs compute() and answers status().
#pragma once

#include "host/core/Configurable.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

class Progress;

class Algorithm : public Configurable, private Utils::NotCopyable
{
public:
	enum Status : int
	{
		Success = 0,
		Error = 1,
		Canceled = 2,
		IncompleteInput = 3,
		InvalidInput = 4,
		OutOfMemory = 5
	};

	// Where and on what the algorithm was created.
	struct FactoryInfo
	{
		FactoryInfo() = default;
		FactoryInfo(std::string id, std::string name, DataList data)
			: id(std::move(id))
			, name(std::move(name))
			, data(std::move(data))
		{
		}

		std::string id;    // full id of the factory descriptor
		std::string name;  // display name
		DataList data;     // the selection the algorithm was created on
	};

	struct Action
	{
		std::string id;
		std::string label;
		bool primary = false;  // shown prominently by controllers
		std::function<int()> handler;
	};

	Algorithm();
	~Algorithm() override;

	virtual void compute() = 0;
	// Hands the outputs of the last computation to the caller; the algorithm keeps nothing.
	// None by default.
	virtual OwningDataList takeOutput();

	// What the next compute() is to hand out, as far as the algorithm knows it before it runs with
	// its parameters as they are, so that a caller can refuse a place that cannot keep it before
	// the work is done.
	struct OutputForecast
	{
		// It hands out nothing and leaves its result in its inputs, which are then what to keep.
		bool inPlace = false;
		// Else what it hands out: how many image sets, and how many other objects.
		int imageSets = 0;
		int others = 0;
	};
	// Nothing by default: not known before the run.
	virtual std::optional<OutputForecast> outputForecast() const { return std::nullopt; }

	// Why compute() would refuse its parameters as they are on its inputs, where that is known
	// before any work: a value within its stated range that asks more of these inputs than the
	// algorithm takes, such as a grid of more voxels than its limit. The text names the parameter
	// and says what it would take; empty when nothing is known to be refused (by default).
	virtual std::string parameterRefusal() const { return {}; }

	virtual void setProgress(Progress* progress) { m_progress = progress; }
	Progress* progress() const { return m_progress; }

	virtual int status() const { return m_status; }
	void setStatus(int status) { m_status = status; }

	// Whether the host may keep the algorithm when its input data is deleted; false by default.
	virtual bool survivesDataDeletion() const { return false; }

	const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
	void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

	// Adds an action, or replaces label and handler of the action with that id (keeping its
	// place and flag). An empty id or handler is refused (logged, level 4, "Core.Algorithm").
	bool registerAction(const std::string& id, const std::string& label, std::function<int()> handler);
	bool removeAction(const std::string& id);
	const std::vector<Action>& actions() const { return m_actions; }
	std::vector<Action>& actions() { return m_actions; }
	Action* action(const std::string& id);
	// Runs the action's handler and returns its status; an unknown id logs (level 4,
	// "Core.Algorithm") and answers Error.
	int runAction(const std::string& id);

	// The outputs changed (new results available, or displayed results updated).
	Signal<> signalOutputChanged;

private:
	int m_status = Success;
	Progress* m_progress = nullptr;
	FactoryInfo m_factoryInfo;
	std::vector<Action> m_actions;
};

}
