// Progress reporting with cancellable tasks.
//
// A Progress is a sink that algorithms report to through tasks; a display derives from it and
// overrides the three hooks. A Task registers itself with its progress for its lifetime and may
// outlive it (it then reports to nobody). A task may be made without a progress (null): it then
// counts its steps and is never cancelled from outside.
//
// Cancelling: Progress::cancel() (the user's request) makes every task of the progress, present
// and future, report wasCanceled() until resetCanceled(); Task::cancel() cancels that task only.
// Tasks may be updated from any thread; the hooks run on the thread that made the change, with
// the progress's (recursive) lock held, so a hook may call tasks() and cancel().
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvenor {

class Progress
{
public:
	class Task;

	struct TaskInfo
	{
		std::string title;
		std::string description;
		int steps = 0;        // 0 or less: the number of steps is unknown
		int currentStep = 0;
		bool canceled = false;
	};

	Progress();
	virtual ~Progress();
	Progress(const Progress&) = delete;
	Progress& operator=(const Progress&) = delete;

	std::unique_ptr<Task> addTask(int steps, const std::string& title);

	void cancel();
	bool wasCanceled() const;
	void resetCanceled();

	// The live tasks, oldest first.
	std::vector<TaskInfo> tasks() const;

protected:
	virtual void onTaskAdded(const TaskInfo& task);
	virtual void onTaskChanged(const TaskInfo& task);
	virtual void onTaskRemoved(const TaskInfo& task);

	// Stops the hooks; a display calls it first in its destructor, so that a task updated on
	// another thread never reaches a half-destroyed display.
	void stopNotifications();

private:
	struct Shared;
	std::shared_ptr<Shared> m_shared;
};

class Progress::Task
{
public:
	Task(Progress* progress, int steps, std::string title);
	~Task();
	Task(const Task&) = delete;
	Task& operator=(const Task&) = delete;

	const std::string& title() const { return m_info.title; }
	std::string description() const;
	void setDescription(const std::string& description);

	int steps() const;
	void setSteps(int steps);
	int currentStep() const;
	// Clamped to 0..steps() when the number of steps is known, to 0.. otherwise.
	void setCurrentStep(int step);
	void incrementStep(int n = 1);
	// currentStep / steps, or 0 when the number of steps is unknown.
	double fraction() const;

	bool wasCanceled() const;
	void cancel();

	TaskInfo info() const;

private:
	template <class F>
	void change(F&& f);

	std::shared_ptr<Progress::Shared> m_shared;
	TaskInfo m_info;
	std::atomic<bool> m_canceled = false;
};

// A display that writes a line per task update to a stream: the title, the description, a bar
// and the percentage. In place (for a terminal), the line is rewritten ("\r") while the task runs
// and ended by a new line when the task ends; a line is written only when its text changes. As
// plain lines (for a file or a pipe, where carriage returns pile up), a line is written when a
// task starts, whenever it reaches a further tenth of its steps or changes its title, description
// or cancellation, and when it ends unless that line was just written. A task that starts
// without title and description shows no line until its first change.
class TextProgress : public Progress
{
public:
	enum class Mode
	{
		InPlace,
		Lines
	};

	explicit TextProgress(std::ostream& out, int barWidth = 30, Mode mode = Mode::InPlace);
	~TextProgress() override;

	// The line shown for a task, without the leading "\r".
	static std::string formatLine(const TaskInfo& task, int barWidth);

	// In place, ends the line being rewritten, when there is one, so that other output to the
	// stream starts a line of its own; the next update writes the task's line anew below it.
	// Safe from any thread.
	void endLine();

protected:
	void onTaskAdded(const TaskInfo& task) override;
	void onTaskChanged(const TaskInfo& task) override;
	void onTaskRemoved(const TaskInfo& task) override;

private:
	// What decides, in Lines mode, whether an update is worth a line.
	static std::string linesKey(const TaskInfo& task);
	// Writes the task's line when it is worth one; the caller holds m_mutex.
	void writeLine(const TaskInfo& task);

	std::ostream& m_out;
	int m_barWidth;
	Mode m_mode;
	// Guards the stream and the lines: endLine() comes from other threads than the hooks.
	std::mutex m_mutex;
	std::string m_lastLine;
	std::string m_lastKey;
};

}
