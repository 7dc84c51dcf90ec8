// A progress that keeps what its tasks report: every value they pass through, and each task as it
// stood when it ended, so that a test can check that a bar ends full when its work ends.
#pragma once

#include "host/core/Progress.h"

#include <algorithm>
#include <string>
#include <vector>

namespace TestSupport {

class RecordingProgress : public Talvenor::Progress
{
public:
	~RecordingProgress() override { stopNotifications(); }

	// Every task as it was last reported when it ended, in the order they ended.
	std::vector<TaskInfo> ended;
	// Every report of a task added or changed, in order.
	std::vector<TaskInfo> reports;

	// The tasks of that title that ended.
	std::vector<TaskInfo> endedAs(const std::string& title) const
	{
		std::vector<TaskInfo> found;
		std::copy_if(ended.begin(), ended.end(), std::back_inserter(found), [&](const TaskInfo& task) { return task.title == title; });
		return found;
	}

	// The ended tasks of known length whose bar stopped short, as "title: step/steps".
	std::vector<std::string> endedShort() const
	{
		std::vector<std::string> found;
		for (const TaskInfo& task : ended)
			if (task.steps > 0 && task.currentStep != task.steps)
				found.push_back(task.title + ": " + std::to_string(task.currentStep) + "/" + std::to_string(task.steps));
		return found;
	}

protected:
	void onTaskAdded(const TaskInfo& task) override { reports.push_back(task); }
	void onTaskChanged(const TaskInfo& task) override { reports.push_back(task); }
	void onTaskRemoved(const TaskInfo& task) override { ended.push_back(task); }
};

}
