#include "host/core/Log.h"
#include "host/core/LogHoldEdit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Talvenor::Log {

namespace {

struct State
{
	std::mutex mutex;
	std::map<int, std::vector<Entry>> captures;
	int nextCaptureId = 0;
	std::function<void()> stderrLineEnd;
};

State& state()
{
	static State* s = new State;  // never destroyed: logging stays usable during static destruction
	return *s;
}

std::atomic<int> g_globalLevel{1};

// The holds open on this thread, innermost last.
thread_local std::vector<std::vector<Entry>*> t_holds;

// The repeat counters open on this thread, innermost last.
thread_local std::vector<Repeats*> t_repeats;

// A value the variable does not take is said once, on standard error, rather than taken in silence
// for the default: the user set it to see something.
int initialStderrLevel()
{
	const char* env = std::getenv("TALVENOR_LOG_LEVEL");
	if (!env || !*env)
		return Warning;
	if (env[0] >= '1' && env[0] <= '5' && env[1] == '\0')
		return env[0] - '0';
	std::fprintf(stderr,
		"[warning] TALVENOR_LOG_LEVEL takes 1 to 5 (1 notes, 2 progress messages, 3 warnings, 4 errors only, 5 none), not '%s'; "
		"showing warnings and errors (3)\n",
		env);
	return Warning;
}

std::atomic<int> g_stderrLevel{initialStderrLevel()};

// Set once standard error turns out to be a pipe that nobody reads any more (its reader has
// closed it, as `| head` does): nothing more is written there, and the process goes on with its
// work. (Where SIGPIPE has its default action the failing write ends the process instead; the host
// application blocks it, so that the write fails with EPIPE.)
std::atomic<bool> g_stderrClosed{false};

const char* levelName(int level)
{
	switch (level)
	{
		case Note: return "note";
		case Info: return "info";
		case Warning: return "warning";
		case Error: return "error";
		default: return "log";
	}
}

}

int globalLevel() { return g_globalLevel.load(); }
void setGlobalLevel(int level) { g_globalLevel.store(level); }
void setStderrLevel(int level) { g_stderrLevel.store(level); }
int stderrLevel() { return g_stderrLevel.load(); }

void setStderrLineEnd(std::function<void()> endLine)
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	s.stderrLineEnd = std::move(endLine);
}

bool isAccepted(int level, const std::string& /*category*/)
{
	return level >= g_globalLevel.load();
}

void log(int level, const std::string& category, const std::string& message, const std::string& file, int line)
{
	if (!t_holds.empty())
	{
		t_holds.back()->push_back(Entry{level, category, message, file, line});
		return;
	}
	State& s = state();
	std::lock_guard lock(s.mutex);
	if (!s.captures.empty())
		for (auto& [id, entries] : s.captures)
			entries.push_back(Entry{level, category, message, file, line});
	if (level >= g_stderrLevel.load() && !g_stderrClosed.load())
	{
		if (s.stderrLineEnd)
			s.stderrLineEnd();
		errno = 0;
		const int written = category.empty() ? std::fprintf(stderr, "[%s] %s\n", levelName(level), message.c_str())
											 : std::fprintf(stderr, "[%s] %s: %s\n", levelName(level), category.c_str(), message.c_str());
		if (written < 0 && errno == EPIPE)
			g_stderrClosed.store(true);
	}
}

void write(int level, const std::string& category, const std::string& message)
{
	if (level < globalLevel() || !isAccepted(level, category))
		return;
	log(level, category, message, "", -1);
}

Hold::Hold()
{
	t_holds.push_back(&m_entries);
}

Hold::~Hold()
{
	release();
}

void Hold::release()
{
	if (!m_active)
		return;
	std::vector<Entry> entries = std::move(m_entries);
	discard();
	for (const Entry& e : entries)
		log(e.level, e.category, e.message, e.file, e.line);
}

void editHeldMessages(const std::function<void(Entry&)>& change)
{
	if (t_holds.empty())
		return;
	for (Entry& entry : *t_holds.back())
		change(entry);
}

void Hold::discard()
{
	if (!m_active)
		return;
	m_active = false;
	// Holds end in the reverse order of their start; an inner one still open ends with this one.
	auto it = std::find(t_holds.begin(), t_holds.end(), &m_entries);
	if (it != t_holds.end())
		t_holds.erase(it, t_holds.end());
	m_entries.clear();
}

Repeats::Repeats()
	: m_target(this)
	, m_holds(t_holds.size())
{
	if (!t_repeats.empty() && t_repeats.back()->m_holds == m_holds)
		m_target = t_repeats.back()->m_target;
	t_repeats.push_back(this);
}

Repeats::~Repeats()
{
	flush();
	// Counters end in the reverse order of their start; an inner one still open ends with this one.
	auto it = std::find(t_repeats.begin(), t_repeats.end(), this);
	if (it != t_repeats.end())
		t_repeats.erase(it, t_repeats.end());
}

void Repeats::flush()
{
	if (m_target != this)
		return;
	std::vector<Kind> kinds = std::move(m_kinds);
	m_kinds.clear();
	for (const Kind& kind : kinds)
	{
		std::string text = kind.message;
		if (kind.more > 0)
		{
			text += "; the same for " + std::to_string(kind.more) + " more";
			for (std::size_t i = 0; i < kind.names.size(); ++i)
				text += (i > 0 ? ", " : ": ") + kind.names[i];
			if (!kind.names.empty() && kind.more > kind.names.size())
				text += " and " + std::to_string(kind.more - kind.names.size()) + " others";
		}
		log(kind.level, kind.category, text);
	}
}

void Repeats::discard()
{
	if (m_target == this)
		m_kinds.clear();
}

void repeated(int level, const std::string& category, const std::string& kind, const std::string& message, const std::string& name)
{
	if (level < globalLevel() || !isAccepted(level, category))
		return;
	// A hold opened after the innermost counter takes the message as it is, to do with it what
	// it does.
	if (t_repeats.empty() || t_repeats.back()->m_holds != t_holds.size())
	{
		log(level, category, message);
		return;
	}
	// Kinds are few, the texts of the messages that can repeat.
	std::vector<Repeats::Kind>& kinds = t_repeats.back()->m_target->m_kinds;
	const auto found = std::find_if(kinds.begin(), kinds.end(), [&](const Repeats::Kind& k) {
		return k.level == level && k.category == category && k.kind == kind;
	});
	if (found == kinds.end())
	{
		kinds.push_back(Repeats::Kind{level, category, kind, message, name, {}, 0});
		return;
	}
	if (found->names.size() < Repeats::kNamed && name != found->first && std::find(found->names.begin(), found->names.end(), name) == found->names.end())
		found->names.push_back(name);
	++found->more;
}

CaptureSink::CaptureSink()
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	m_id = s.nextCaptureId++;
	s.captures[m_id];
}

CaptureSink::~CaptureSink()
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	s.captures.erase(m_id);
}

std::vector<Entry> CaptureSink::entries() const
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	return s.captures[m_id];
}

void CaptureSink::clear()
{
	State& s = state();
	std::lock_guard lock(s.mutex);
	s.captures[m_id].clear();
}

bool CaptureSink::contains(int level, const std::string& category, const std::string& message) const
{
	auto all = entries();
	return std::any_of(all.begin(), all.end(), [&](const Entry& e) {
		return e.level == level && e.category == category && e.message == message;
	});
}

int CaptureSink::count(int minLevel) const
{
	auto all = entries();
	return int(std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.level >= minLevel; }));
}

}
