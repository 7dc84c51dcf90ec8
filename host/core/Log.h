// Host logging: four levels (1 note, 2 info, 3 warning, 4 error), categories, sinks.
// A message passes when its level reaches the global level and isAccepted() agrees;
// every installed sink then receives it. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Talvenor::Log {

enum Level : int { Note = 1, Info = 2, Warning = 3, Error = 4 };

struct Entry
{
	int level = 0;
	std::string category;
	std::string message;
	std::string file;
	int line = -1;
};

// Lowest level that is passed on to the sinks (default: 1, everything).
int globalLevel();
void setGlobalLevel(int level);

// Whether a message of this level and category would reach the sinks.
bool isAccepted(int level, const std::string& category);

// Hands the message to every sink; the caller has checked the level (see write()).
void log(int level, const std::string& category, const std::string& message, const std::string& file = "", int line = -1);

// The full sequence of the host: global level, isAccepted, log.
void write(int level, const std::string& category, const std::string& message);

inline void error(const std::string& category, const std::string& message) { write(Error, category, message); }
inline void warning(const std::string& category, const std::string& message) { write(Warning, category, message); }
inline void info(const std::string& category, const std::string& message) { write(Info, category, message); }
inline void note(const std::string& category, const std::string& message) { write(Note, category, message); }

// Minimum level printed by the standard error sink (default 3; TALVENOR_LOG_LEVEL overrides it).
void setStderrLevel(int level);
int stderrLevel();

// Called, under the log's lock, before the standard error sink prints a message: a display that
// keeps an unfinished line on standard error (a progress bar rewritten in place) ends it there,
// so that the message starts a line of its own. Null removes it.
void setStderrLineEnd(std::function<void()> endLine);

// Keeps the messages logged on this thread while it lives instead of passing them on, for a
// reader that learns only at its end whether its input was damaged: it reports either what went
// wrong while reading or the damage, never both. release() passes the messages on (to an
// enclosing hold, when there is one); discard() drops them. The destructor releases.
class Hold
{
public:
	Hold();
	~Hold();
	Hold(const Hold&) = delete;
	Hold& operator=(const Hold&) = delete;

	void release();
	void discard();

private:
	std::vector<Entry> m_entries;
	bool m_active = true;
};

// Says each fault that the entries of a file can repeat without bound once, however often it
// comes, rather than once per entry. While one is open on this thread, and no Hold was opened
// after it, a message given to repeated() is counted under its kind instead of being passed on;
// when it ends, each kind is passed on as one message, in the order the kinds first came: the
// first occurrence's message, then how many more there were and the names of the first few of
// them (a name already said is not said again). One opened while another is the innermost scope adds to that one, so that the readers of
// the parts of one file say each fault once for the whole file; one opened inside a Hold
// collects on its own and passes its messages on into the Hold. Without one, repeated() passes
// the message on at once.
class Repeats
{
public:
	// How many of the later occurrences of a kind its message names.
	static constexpr std::size_t kNamed = 4;

	Repeats();
	// Passes on what was counted (see flush()).
	~Repeats();
	Repeats(const Repeats&) = delete;
	Repeats& operator=(const Repeats&) = delete;

	// Passes on the kinds counted so far; nothing for one that adds to another.
	void flush();
	// Forgets the kinds counted so far; nothing for one that adds to another.
	void discard();

private:
	struct Kind
	{
		int level = 0;
		std::string category;
		std::string kind;
		std::string message;
		std::string first;
		std::vector<std::string> names;
		std::size_t more = 0;
	};

	Repeats* m_target;
	std::size_t m_holds;
	std::vector<Kind> m_kinds;

	friend void repeated(int, const std::string&, const std::string&, const std::string&, const std::string&);
};

// One occurrence of a fault that may repeat: `message` says it in full, `kind` tells it apart
// from other faults (occurrences of one kind share it, whatever they name: the message's text
// with the name left out serves), and `name` names this occurrence in the message of the kind.
void repeated(int level, const std::string& category, const std::string& kind, const std::string& message, const std::string& name);

// Records every message passed on while it lives; for tests.
class CaptureSink
{
public:
	CaptureSink();
	~CaptureSink();
	CaptureSink(const CaptureSink&) = delete;
	CaptureSink& operator=(const CaptureSink&) = delete;

	std::vector<Entry> entries() const;
	void clear();
	// Whether a message with exactly this level, category and text was recorded.
	bool contains(int level, const std::string& category, const std::string& message) const;
	// Number of recorded messages of this level or above.
	int count(int minLevel = 1) const;

private:
	int m_id;
};

}
