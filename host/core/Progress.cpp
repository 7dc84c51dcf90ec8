/*
 * Tracks running tasks, their cancellation and their change notifications, and draws them as text
 * bars. A Progress and its tasks hold one Shared block through shared_ptr, so a task may outlive
 * its Progress: it keeps its own numbers but notifies nobody. Task changes are made under the
 * block's mutex, and the onTask handlers are called while it is still held; TextProgress guards
 * its output state with a second mutex.
 */
#include "host/core/Progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <ostream>

namespace Talvenor {

struct Progress::Shared
{
	// Recursive, because a thread holding it in change() or tasks() takes it again in info(), and
	// a handler called under it may query the task too.
	mutable std::recursive_mutex mutex;
	Progress* owner = nullptr;  // null once the progress stops notifying or is gone
	std::vector<Task*> tasks;
	std::atomic<bool> canceled = false;
};

Progress::Progress()
	: m_shared(std::make_shared<Shared>())
{
	m_shared->owner = this;
}

Progress::~Progress()
{
	stopNotifications();
}

void Progress::stopNotifications()
{
	// Taking the mutex waits for a handler running on another thread; once this returns, no
	// further one is started.
	std::lock_guard lock(m_shared->mutex);
	m_shared->owner = nullptr;
}

std::unique_ptr<Progress::Task> Progress::addTask(int steps, const std::string& title)
{
	return std::make_unique<Task>(this, steps, title);
}

void Progress::cancel()
{
	m_shared->canceled = true;
}

bool Progress::wasCanceled() const
{
	return m_shared->canceled;
}

void Progress::resetCanceled()
{
	m_shared->canceled = false;
}

std::vector<Progress::TaskInfo> Progress::tasks() const
{
	std::lock_guard lock(m_shared->mutex);
	std::vector<TaskInfo> result;
	result.reserve(m_shared->tasks.size());
	for (const Task* task : m_shared->tasks)
		result.push_back(task->info());
	return result;
}

void Progress::onTaskAdded(const TaskInfo&) {}
void Progress::onTaskChanged(const TaskInfo&) {}
void Progress::onTaskRemoved(const TaskInfo&) {}

Progress::Task::Task(Progress* progress, int steps, std::string title)
{
	m_info.title = std::move(title);
	m_info.steps = std::max(steps, 0);
	if (!progress)
		return;
	m_shared = progress->m_shared;
	std::lock_guard lock(m_shared->mutex);
	m_shared->tasks.push_back(this);
	if (m_shared->owner)
		m_shared->owner->onTaskAdded(info());
}

Progress::Task::~Task()
{
	if (!m_shared)
		return;
	std::lock_guard lock(m_shared->mutex);
	// Leaves the list before the notification, so tasks() called from the handler no longer shows
	// this task.
	std::erase(m_shared->tasks, this);
	if (m_shared->owner)
		m_shared->owner->onTaskRemoved(info());
}

template <class F>
void Progress::Task::change(F&& f)
{
	if (!m_shared)
	{
		f();
		return;
	}
	std::lock_guard lock(m_shared->mutex);
	f();
	if (m_shared->owner)
		m_shared->owner->onTaskChanged(info());
}

std::string Progress::Task::description() const
{
	if (!m_shared)
		return m_info.description;
	std::lock_guard lock(m_shared->mutex);
	return m_info.description;
}

void Progress::Task::setDescription(const std::string& description)
{
	change([&] { m_info.description = description; });
}

int Progress::Task::steps() const
{
	if (!m_shared)
		return m_info.steps;
	std::lock_guard lock(m_shared->mutex);
	return m_info.steps;
}

void Progress::Task::setSteps(int steps)
{
	change([&] {
		m_info.steps = std::max(steps, 0);
		// Without a step count there is no upper bound and currentStep stays. Going from 10 steps
		// to 5 while at 8 clamps it to 5.
		if (m_info.steps > 0)
			m_info.currentStep = std::min(m_info.currentStep, m_info.steps);
	});
}

int Progress::Task::currentStep() const
{
	if (!m_shared)
		return m_info.currentStep;
	std::lock_guard lock(m_shared->mutex);
	return m_info.currentStep;
}

void Progress::Task::setCurrentStep(int step)
{
	change([&] {
		step = std::max(step, 0);
		m_info.currentStep = m_info.steps > 0 ? std::min(step, m_info.steps) : step;
	});
}

void Progress::Task::incrementStep(int n)
{
	change([&] {
		// Summed in long long so that the int range cannot overflow, then clamped: at 8 of 10, n =
		// 5 gives 10 and n = -20 gives 0. Without steps, the limit is the largest int.
		const long long step = std::max<long long>(0, static_cast<long long>(m_info.currentStep) + n);
		const long long limit = m_info.steps > 0 ? m_info.steps : std::numeric_limits<int>::max();
		m_info.currentStep = static_cast<int>(std::min(step, limit));
	});
}

double Progress::Task::fraction() const
{
	const TaskInfo snapshot = info();
	return snapshot.steps > 0 ? static_cast<double>(snapshot.currentStep) / snapshot.steps : 0.0;
}

bool Progress::Task::wasCanceled() const
{
	// Cancelling a task marks it alone; cancelling the Progress shows in every task attached to
	// it.
	return m_canceled || (m_shared && m_shared->canceled);
}

void Progress::Task::cancel()
{
	m_canceled = true;
}

Progress::TaskInfo Progress::Task::info() const
{
	TaskInfo result;
	if (m_shared)
	{
		std::lock_guard lock(m_shared->mutex);
		result = m_info;
	}
	else
	{
		result = m_info;
	}
	result.canceled = wasCanceled();
	return result;
}

TextProgress::TextProgress(std::ostream& out, int barWidth, Mode mode)
	: m_out(out)
	, m_barWidth(std::max(barWidth, 1))
	, m_mode(mode)
{
}

TextProgress::~TextProgress()
{
	// Needed here although the base destructor does it too: by then the members and overrides of
	// this class are gone, while a task on another thread could still notify.
	stopNotifications();
}

std::string TextProgress::formatLine(const TaskInfo& task, int barWidth)
{
	barWidth = std::max(barWidth, 1);
	std::string line = task.title;
	if (!task.description.empty())
		line += (line.empty() ? "" : ": ") + task.description;
	if (task.steps > 0)
	{
		if (!line.empty())
			line += ' ';
		const double fraction = std::clamp(static_cast<double>(task.currentStep) / task.steps, 0.0, 1.0);
		// Both are rounded down, so 100% appears only at the last step: 2 of 3 steps at width 10
		// gives 6 signs and 66%.
		const int filled = static_cast<int>(std::floor(fraction * barWidth));
		const int percent = static_cast<int>(std::floor(fraction * 100.0));
		line += "[" + std::string(static_cast<std::size_t>(filled), '=') +
				std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "] ";
		const std::string number = std::to_string(percent);
		line += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
	}
	if (task.canceled)
		line += " (canceled)";
	return line;
}

// Lines mode prints only when this key changes. Steps 30 to 39 of 100 all give tenth 3, so a run
// from 0 to 100 prints about 11 lines, not one per step. Without steps it is -1, and step changes
// alone print nothing. The null characters keep "ab" + "c" apart from "a" + "bc".
std::string TextProgress::linesKey(const TaskInfo& task)
{
	const long long tenth = task.steps > 0 ? std::clamp<long long>(task.currentStep, 0, task.steps) * 10 / task.steps : -1;
	return task.title + '\0' + task.description + '\0' + (task.canceled ? '1' : '0') + '\0' + std::to_string(tenth);
}

void TextProgress::onTaskAdded(const TaskInfo& task)
{
	// A task is often opened first and named right after: a bar without a name tells nothing and
	// would only stand above the named one.
	if (task.title.empty() && task.description.empty())
		return;
	onTaskChanged(task);
}

void TextProgress::onTaskChanged(const TaskInfo& task)
{
	std::lock_guard lock(m_mutex);
	writeLine(task);
}

void TextProgress::writeLine(const TaskInfo& task)
{
	std::string line = formatLine(task, m_barWidth);
	if (m_mode == Mode::Lines)
	{
		std::string key = linesKey(task);
		if (key == m_lastKey)
			return;
		m_out << line << '\n' << std::flush;
		m_lastKey = std::move(key);
		m_lastLine = std::move(line);
		return;
	}
	if (line == m_lastLine)
		return;
	// Blanks over the rest of a longer previous line.
	const std::size_t padding = m_lastLine.size() > line.size() ? m_lastLine.size() - line.size() : 0;
	// The carriage return redraws over the same line; 40 characters after 45 get 5 blanks.
	m_out << '\r' << line << std::string(padding, ' ') << std::flush;
	m_lastLine = std::move(line);
}

void TextProgress::onTaskRemoved(const TaskInfo& task)
{
	std::lock_guard lock(m_mutex);
	if (m_mode == Mode::Lines)
	{
		// Changes within a tenth were not printed, so the final state is written here unless it
		// already is the last line.
		std::string line = formatLine(task, m_barWidth);
		if (line != m_lastLine)
			m_out << line << '\n' << std::flush;
	}
	else
	{
		writeLine(task);
		m_out << '\n' << std::flush;
	}
	// Forgotten so that the next task's first line appears even if it equals this one.
	m_lastLine.clear();
	m_lastKey.clear();
}

void TextProgress::endLine()
{
	std::lock_guard lock(m_mutex);
	// Lines mode ends each line itself, and an empty m_lastLine means no bar is open.
	if (m_mode != Mode::InPlace || m_lastLine.empty())
		return;
	m_out << '\n' << std::flush;
	m_lastLine.clear();
}

}
