// Writes a file whole or not at all: the bytes go to a temporary beside the target, which is
// renamed over the target once it is complete. Every writer of the host replaces its output this
// way, so that the same rules hold for all of them:
//
// - An existing target that is not a regular file (a folder, a device, a FIFO, a socket) is never
//   replaced: open() refuses it.
// - Nor is a write-protected file ("it is write-protected"): one that the user who runs may not
//   write (access by the effective ids), or one whose permission bits let nobody write it (mode
//   444), which is refused for root as well, although root could write it. Renaming over a file
//   needs only its folder's permission, so without this check the file would be replaced.
// - A symbolic link is written through: its chain is resolved (a dangling link names the file to
//   make), the temporary is made beside the file it leads to, and that file is replaced; the
//   link stays. An existing file keeps its permission bits.
// - The temporary is named "<file>.part-<process id>-<number>" and created exclusively, so that
//   two writers of one target, in one process or in two, never share one: the target ends up
//   as the complete output of one of them. When that name would be longer than a name may be
//   (255 bytes), the file's name is shortened before the suffix (never inside a UTF-8 character).
// - The temporary is recorded in the TemporaryRegistry while it exists, and removed on every
//   failure, by discard() and by the destructor when commit() did not succeed.
//
// Failures are described by error(): "it is a folder", "it is not a regular file", "it is
// write-protected" or the system's reason, for the writer to put into its own message. The target
// is checked by open() and once more by commit(), just before the rename.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace Talvenor {

class ReplaceFile
{
public:
	explicit ReplaceFile(std::string target);
	// Discards the temporary unless commit() succeeded.
	~ReplaceFile();
	ReplaceFile(const ReplaceFile&) = delete;
	ReplaceFile& operator=(const ReplaceFile&) = delete;

	// Checks the target and creates the temporary; false, with error(), when that fails.
	bool open();
	// The temporary, open for reading and writing; -1 when it is not open.
	int descriptor() const { return m_descriptor; }
	// A stdio stream over descriptor(), made on the first call and closed by commit(); null when
	// the temporary is not open or the stream cannot be made (then with error()).
	std::FILE* stream();
	// Writes the bytes through stream(). False when that fails: the temporary is then gone and
	// error() gives the system's reason.
	bool write(const void* data, std::size_t size);
	// Flushes and closes the temporary and renames it over the target. False, with error(), when
	// anything fails or the stream had a write error; the temporary is then gone and the target
	// as it was.
	bool commit();
	// Ends a write that failed for `reason`: the temporary is removed and error() is the reason.
	// Always false, for `return replace.fail(...)`.
	bool fail(const std::string& reason);
	// Removes the temporary; the target stays as it was.
	void discard();

	const std::string& error() const { return m_error; }
	// The temporary's path while it exists.
	const std::string& temporary() const { return m_temporary; }

	// Resolves the symbolic links of `target` into `resolved` and checks what is there. Empty
	// when a regular file that the user may replace, or nothing, is there; else why it may not be
	// replaced.
	static std::string checkTarget(const std::string& target, std::string& resolved);

private:
	bool closeTemporary();

	std::string m_target;
	std::string m_resolved;
	std::string m_temporary;
	std::string m_error;
	int m_descriptor = -1;
	std::FILE* m_stream = nullptr;
	bool m_recorded = false;
};

}
