// Files replaced whole or not at all: what is never replaced, links written through, writers of
// one file at once, failures, and interrupts that leave no temporary behind.
#include "host/core/Filesystem.h"
#include "host/core/ReplaceFile.h"
#include "host/core/TemporaryRegistry.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Interrupts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Talvenor;
namespace fs = std::filesystem;

namespace {

using TestSupport::defaultSignals;
using TestSupport::fileBytes;
using TestSupport::namesIn;
using TestSupport::writeBytes;

// Writes the text through a ReplaceFile in pieces; the error, or empty when the file was replaced.
std::string replaceWith(const fs::path& target, const std::string& text, std::size_t piece = 4096)
{
	ReplaceFile replace(target.string());
	if (!replace.open())
		return replace.error();
	for (std::size_t at = 0; at < text.size(); at += piece)
	{
		const std::size_t n = std::min(piece, text.size() - at);
		if (::write(replace.descriptor(), text.data() + at, n) != static_cast<ssize_t>(n))
			return "write failed";
	}
	if (!replace.commit())
		return replace.error();
	return {};
}

enum class FileNode
{
	Fifo,
	Device,
	Socket,
	Folder
};

// Makes a file of that kind; false when it cannot be made here (a device needs root).
bool makeNode(FileNode kind, const fs::path& path)
{
	switch (kind)
	{
	case FileNode::Fifo: return ::mkfifo(path.c_str(), 0644) == 0;
	// The numbers of the null device, made in the test's own folder.
	case FileNode::Device: return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
	case FileNode::Folder: return fs::create_directory(path);
	case FileNode::Socket:
	{
		const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		if (fd < 0 || path.string().size() >= sizeof(address.sun_path))
			return false;
		std::strcpy(address.sun_path, path.c_str());
		const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
		::close(fd);
		return bound;
	}
	}
	return false;
}

fs::file_type typeOf(const fs::path& path)
{
	return fs::symlink_status(path).type();
}

}

TEST(ReplaceFile, WhatIsNotARegularFileIsNeverReplaced)
{
	struct Case
	{
		FileNode kind;
		const char* name;
		fs::file_type type;
		std::string error;
	};
	const Case cases[] = {
		{FileNode::Fifo, "fifo", fs::file_type::fifo, "it is not a regular file"},
		{FileNode::Device, "device", fs::file_type::character, "it is not a regular file"},
		{FileNode::Socket, "socket", fs::file_type::socket, "it is not a regular file"},
		{FileNode::Folder, "folder", fs::file_type::directory, "it is a folder"},
	};
	for (const Case& c : cases)
	{
		Filesystem::TemporaryDirectory folder;
		const fs::path node = folder.path().native() / c.name;
		if (!makeNode(c.kind, node))
		{
			ASSERT_NE(c.kind, FileNode::Fifo) << "a FIFO can be made everywhere";
			continue;
		}
		// Directly, and through a link that leads to it.
		const fs::path link = folder.path().native() / "link";
		fs::create_symlink(c.name, link);
		for (const fs::path& target : {node, link})
		{
			EXPECT_EQ(replaceWith(target, "picture"), c.error) << target;
			EXPECT_EQ(typeOf(node), c.type) << target;
			EXPECT_EQ(typeOf(link), fs::file_type::symlink) << target;
		}
		EXPECT_EQ(namesIn(folder.path().native()).size(), 2u) << c.name << ": no temporary is left";
	}
}

TEST(ReplaceFile, SymbolicLinksAreWrittenThroughAndStay)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	fs::create_directory(root / "data");
	writeBytes(root / "data" / "real.txt", "old");
	::chmod((root / "data" / "real.txt").c_str(), 0640);
	// A chain: an absolute link to a relative one.
	fs::create_symlink("data/real.txt", root / "relative");
	fs::create_symlink(root / "relative", root / "absolute");
	ASSERT_EQ(replaceWith(root / "absolute", "new"), "");
	EXPECT_EQ(fileBytes(root / "data" / "real.txt"), "new");
	EXPECT_EQ(typeOf(root / "relative"), fs::file_type::symlink);
	EXPECT_EQ(typeOf(root / "absolute"), fs::file_type::symlink);
	EXPECT_EQ(fs::status(root / "data" / "real.txt").permissions() & fs::perms::all, fs::perms(0640)) << "the old file's permissions";

	// A dangling link names the file to make.
	fs::create_symlink("data/made.txt", root / "dangling");
	ASSERT_EQ(replaceWith(root / "dangling", "made"), "");
	EXPECT_EQ(typeOf(root / "dangling"), fs::file_type::symlink);
	EXPECT_EQ(fileBytes(root / "data" / "made.txt"), "made");

	// Links in a circle lead nowhere.
	fs::create_symlink("two", root / "one");
	fs::create_symlink("one", root / "two");
	EXPECT_EQ(replaceWith(root / "one", "x"), std::strerror(ELOOP));

	EXPECT_EQ(namesIn(root), (std::vector<std::string>{"absolute", "dangling", "data", "one", "relative", "two"}));
	EXPECT_EQ(namesIn(root / "data"), (std::vector<std::string>{"made.txt", "real.txt"}));
}

// Two writers of one file at once each write a temporary of their own: the file ends up as the
// complete text of one of them, never a mixture.
TEST(ReplaceFile, WritersOfOneFileAtOnceLeaveOneCompleteFile)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path target = folder.path().native() / "out.bin";
	const std::string texts[2] = {std::string(1 << 20, 'a'), std::string(3 << 19, 'b')};
	for (int round = 0; round < 5; ++round)
	{
		std::string errors[2];
		std::thread first([&] { errors[0] = replaceWith(target, texts[0], 1024); });
		std::thread second([&] { errors[1] = replaceWith(target, texts[1], 1024); });
		first.join();
		second.join();
		EXPECT_EQ(errors[0], "");
		EXPECT_EQ(errors[1], "");
		const std::string result = fileBytes(target);
		EXPECT_TRUE(result == texts[0] || result == texts[1]) << "round " << round << ": " << result.size() << " bytes";
		EXPECT_EQ(namesIn(folder.path().native()), std::vector<std::string>{"out.bin"});
	}
}

TEST(ReplaceFile, FailuresKeepTheOldFileAndLeaveNoTemporary)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path target = root / "out.txt";
	writeBytes(target, "old");
	writeBytes(root / "plain", "a file where a folder should be");

	{
		ReplaceFile replace(target.string());
		ASSERT_TRUE(replace.open());
		EXPECT_EQ(typeOf(replace.temporary()), fs::file_type::regular);
		EXPECT_EQ(::write(replace.descriptor(), "half", 4), 4);
		// Left without commit().
	}
	{
		ReplaceFile replace(target.string());
		ASSERT_TRUE(replace.open());
		EXPECT_FALSE(replace.fail("the encoder gave up"));
		EXPECT_EQ(replace.error(), "the encoder gave up");
		EXPECT_FALSE(replace.commit()) << "a failed file is not committed afterwards";
		EXPECT_EQ(replace.error(), "the encoder gave up");
	}
	EXPECT_EQ(replaceWith(root / "missing" / "out.txt", "x"), std::strerror(ENOENT));
	EXPECT_EQ(replaceWith(root / "plain" / "out.txt", "x"), std::strerror(ENOTDIR));
	EXPECT_EQ(fileBytes(target), "old");
	EXPECT_EQ(namesIn(root), (std::vector<std::string>{"out.txt", "plain"}));

	// A write that the file size limit stops: the buffered stream fails when it is flushed, and
	// commit() says why.
	const int outcome = TestSupport::runInChild(
		[&] {
			ReplaceFile replace(target.string());
			if (!replace.open() || !replace.stream())
				return 2;
			const std::string text(1000, 'x');
			std::fwrite(text.data(), 1, text.size(), replace.stream());
			if (replace.commit())
				return 3;
			return replace.error() == std::strerror(EFBIG) ? 0 : 4;
		},
		[] {
			std::signal(SIGXFSZ, SIG_IGN);
			rlimit limit{};
			limit.rlim_cur = limit.rlim_max = 64;
			return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 125;
		});
	EXPECT_EQ(outcome, 0);
	EXPECT_EQ(fileBytes(target), "old");
	EXPECT_EQ(namesIn(root), (std::vector<std::string>{"out.txt", "plain"}));
}

// Renaming over a file needs only its folder's permission: a file that the user may not write is
// refused all the same, and so is a file whose mode lets nobody write it, for root as well.
TEST(ReplaceFile, AWriteProtectedFileIsNeverReplaced)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	// The folder may be written by anyone, so that only the file's own permission can refuse.
	::chmod(root.c_str(), 0777);
	struct Case
	{
		const char* name;
		mode_t mode;
		std::string error;
	};
	const Case cases[] = {
		{"read-only.txt", 0444, "it is write-protected"},
		{"nobody-writes.txt", 0500, "it is write-protected"},
		{"owner-writes.txt", 0644, ""},
		{"group-writes.txt", 0464, ""},
	};
	const bool isRoot = ::geteuid() == 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const fs::path target = root / c.name;
		writeBytes(target, "old");
		ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
		// The owner, or root, may write a file with any write bit; nobody a file without one.
		const std::string expected = c.error.empty() && !isRoot && (c.mode & S_IWUSR) == 0 ? "it is write-protected" : c.error;
		EXPECT_EQ(replaceWith(target, "new"), expected);
		EXPECT_EQ(fileBytes(target), expected.empty() ? "new" : "old");
		EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(c.mode));
		// Through a link, the file it leads to decides.
		fs::create_symlink(c.name, root / "link");
		EXPECT_EQ(replaceWith(root / "link", "newer"), expected);
		EXPECT_EQ(fileBytes(target), expected.empty() ? "newer" : "old");
		fs::remove(root / "link");
	}
	EXPECT_EQ(namesIn(root).size(), std::size(cases)) << "no temporary is left";

	// A file made write-protected while it is written is not replaced either.
	{
		const fs::path target = root / "protected-meanwhile.txt";
		writeBytes(target, "old");
		ReplaceFile replace(target.string());
		ASSERT_TRUE(replace.open());
		ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
		EXPECT_FALSE(replace.commit());
		EXPECT_EQ(replace.error(), "it is write-protected");
		EXPECT_EQ(fileBytes(target), "old");
		EXPECT_EQ(namesIn(root).size(), std::size(cases) + 1) << "no temporary is left";
	}

	// A user without write permission on a file that others may write: refused by the permission
	// of that user, which root can show by becoming nobody.
	if (isRoot)
	{
		const fs::path target = root / "owner-writes.txt";
		ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
		const fs::path shared = root / "everyone-writes.txt";
		writeBytes(shared, "old");
		ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
		const int outcome = TestSupport::runInChild([&] {
			if (::setgid(65534) != 0 || ::setuid(65534) != 0)
				return 125;
			if (replaceWith(target, "by nobody") != "it is write-protected")
				return 2;
			return replaceWith(shared, "by nobody").empty() ? 0 : 3;
		});
		EXPECT_EQ(outcome, 0);
		EXPECT_EQ(fileBytes(target), "newer");
		EXPECT_EQ(fileBytes(shared), "by nobody");
	}
}

// The temporary adds ".part-<pid>-<n>" to the name; a name near the limit of 255 bytes still
// writes, the temporary's name shortened to fit, never inside a character of several bytes.
TEST(ReplaceFile, ANameNearTheLimitOfANameIsWritten)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const std::string accented = "\xC3\xA9";  // two bytes
	const std::string names[] = {
		std::string(250, 'a') + ".tvf",
		std::string(255, 'b'),
		std::string(1, 'c') + [&] {
			std::string text;
			while (text.size() < 250)
				text += accented;
			return text;
		}() + ".x",
	};
	for (const std::string& name : names)
	{
		ASSERT_LE(name.size(), 255u);
		const fs::path target = root / name;
		writeBytes(target, "old");
		ReplaceFile replace(target.string());
		ASSERT_TRUE(replace.open()) << name.size() << " bytes: " << replace.error();
		const std::string temporary = fs::path(replace.temporary()).filename().string();
		EXPECT_LE(temporary.size(), 255u);
		const std::size_t cut = temporary.find(".part-");
		ASSERT_NE(cut, std::string::npos) << temporary;
		const std::string stem = temporary.substr(0, temporary.rfind(".part-"));
		EXPECT_EQ(name.compare(0, stem.size(), stem), 0) << "the temporary begins with the name";
		EXPECT_NE(static_cast<unsigned char>(name[stem.size()]) & 0xC0, 0x80) << "cut inside a character";
		EXPECT_EQ(::write(replace.descriptor(), "new", 3), 3);
		ASSERT_TRUE(replace.commit()) << replace.error();
		EXPECT_EQ(fileBytes(target), "new");
		EXPECT_EQ(replaceWith(target, "newer"), "");
		EXPECT_EQ(fileBytes(target), "newer");
	}
	EXPECT_EQ(namesIn(root).size(), std::size(names)) << "no temporary is left";
}

namespace {

// Every signal whose default action ends the process, sent to it from outside.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

}

// An interrupted process removes the temporaries it has open (a file being written, a folder
// being extracted into), keeps what it has already replaced and the old file it was replacing,
// and ends by the signal, without a core file. So does every other signal that ends a process:
// a timer's, a CPU time limit's, one sent for a program's own purposes or for a closed pipe.
TEST(TemporaryRegistry, AnInterruptRemovesTheTemporariesAndEndsTheProcessByTheSignal)
{
	// SIGHUP comes when the terminal or the connection closes, SIGQUIT from Ctrl-\.
	for (const int signal : kEndingSignals)
	{
		Filesystem::TemporaryDirectory folder;
		const fs::path root = folder.path().native();
		writeBytes(root / "out.txt", "old");
		writeBytes(root / "done.txt", "old");
		int ready[2];
		ASSERT_EQ(::pipe(ready), 0);
		std::fflush(nullptr);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
		{
			::close(ready[0]);
			defaultSignals();
			// Core files allowed as far as the system lets: SIGQUIT, SIGXCPU and SIGXFSZ still write
			// none.
			rlimit core{};
			if (::getrlimit(RLIMIT_CORE, &core) == 0)
			{
				core.rlim_cur = core.rlim_max;
				::setrlimit(RLIMIT_CORE, &core);
			}
			if (::chdir(root.c_str()) != 0)
				::_exit(4);
			TemporaryRegistry::removeOnInterrupt();
			ReplaceFile done((root / "done.txt").string());
			const bool committed = done.open() && ::write(done.descriptor(), "new", 3) == 3 && done.commit();
			ReplaceFile writing((root / "out.txt").string());
			const bool opened = writing.open() && ::write(writing.descriptor(), "half", 4) == 4;
			Filesystem::TemporaryDirectory extraction(root.string(), true, "talvenor-zip-import-");
			writeBytes(extraction.path().native() / "entry.json", "{}");
			const char state = committed && opened && extraction.valid() ? 'r' : 'f';
			if (::write(ready[1], &state, 1) != 1)
				::_exit(2);
			for (int i = 0; i < 300; ++i)
				::usleep(100000);
			::_exit(3);
		}
		::close(ready[1]);
		char state = 0;
		ASSERT_EQ(::read(ready[0], &state, 1), 1);
		::close(ready[0]);
		EXPECT_EQ(state, 'r');
		{
			// The temporaries are there until the signal comes.
			const std::vector<std::string> before = namesIn(root);
			EXPECT_EQ(before.size(), 4u);
		}
		::kill(child, signal);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
		EXPECT_FALSE(WCOREDUMP(status)) << "signal " << signal;
		EXPECT_EQ(fileBytes(root / "out.txt"), "old");
		EXPECT_EQ(fileBytes(root / "done.txt"), "new");
		EXPECT_EQ(namesIn(root), (std::vector<std::string>{"done.txt", "out.txt"})) << "signal " << signal;
	}
}

// A shell starts background jobs with SIGINT ignored; such a process goes on when it comes.
TEST(TemporaryRegistry, ASignalTheProcessWasStartedToIgnoreStaysIgnored)
{
	const int outcome = TestSupport::runInChild([] {
		std::signal(SIGINT, SIG_IGN);
		std::signal(SIGTERM, SIG_DFL);
		if (!TemporaryRegistry::removeOnInterrupt())
			return 2;
		::kill(::getpid(), SIGINT);
		::usleep(200000);
		return 0;
	});
	EXPECT_EQ(outcome, 0);
}

// A write to a pipe nobody reads, or past the file size limit, raises SIGPIPE or SIGXFSZ in the
// thread that writes. Such a write fails (EPIPE, EFBIG) and the writer removes its temporary; the
// process goes on, and the same signals sent from outside still end it after the cleanup.
TEST(TemporaryRegistry, AFailingWriteOfTheProcessDoesNotEndIt)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	writeBytes(root / "out.txt", "old");
	const int outcome = TestSupport::runInChild([&] {
		defaultSignals();
		if (!TemporaryRegistry::removeOnInterrupt())
			return 2;
		int pipe[2];
		if (::pipe(pipe) != 0)
			return 3;
		::close(pipe[0]);
		if (::write(pipe[1], "x", 1) != -1 || errno != EPIPE)
			return 4;
		rlimit limit{};
		limit.rlim_cur = limit.rlim_max = 64;
		if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
			return 125;
		ReplaceFile replace((root / "out.txt").string());
		const std::string bytes(1000, 'x');
		if (!replace.open() || (replace.write(bytes.data(), bytes.size()) && replace.commit()))
			return 5;
		if (replace.error() != std::strerror(EFBIG) || namesIn(root) != std::vector<std::string>{"out.txt"})
			return 6;
		// Still running, and the waiting thread is still there for what comes from outside.
		ReplaceFile writing((root / "out.txt").string());
		if (!writing.open())
			return 7;
		::kill(::getpid(), SIGXFSZ);
		for (int i = 0; i < 50; ++i)
			::usleep(100000);
		return 8;
	});
	EXPECT_EQ(outcome, -1) << "ended by the signal sent from outside";
	EXPECT_EQ(fileBytes(root / "out.txt"), "old");
	EXPECT_EQ(namesIn(root), std::vector<std::string>{"out.txt"}) << "no temporary is left";
}

// A program that finds the reader of its output gone ends itself by SIGPIPE through the registry:
// its temporaries go first.
TEST(TemporaryRegistry, EndingByASignalRemovesTheTemporaries)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	writeBytes(root / "out.txt", "old");
	std::fflush(nullptr);
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		defaultSignals();
		TemporaryRegistry::removeOnInterrupt();
		ReplaceFile writing((root / "out.txt").string());
		if (!writing.open() || ::write(writing.descriptor(), "half", 4) != 4)
			::_exit(2);
		TemporaryRegistry::endBySignal(SIGPIPE);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
	EXPECT_EQ(fileBytes(root / "out.txt"), "old");
	EXPECT_EQ(namesIn(root), std::vector<std::string>{"out.txt"});
}

// Threads that make, fill, empty and publish temporaries as fast as they can, interrupted at
// moments drawn from a seed by a signal that comes once, twice, or as timeout passes it on: the
// process ends by the signal, and what is left is the outputs, whole, and nothing else. The
// cleanup and the writers take turns, whichever thread writes and wherever it is.
TEST(TemporaryRegistry, NoTemporaryOutlivesASignalAtAnyMoment)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const std::string content(4096, 'c');
	// A folder filled with folders and files and then removed, as an export lays out its files and
	// an import extracts them, and an output replaced through a temporary.
	const auto work = [&](const std::string& output) {
		for (;;)
		{
			Filesystem::TemporaryDirectory staging(root.string(), true, "staging-");
			const fs::path inside = staging.path().native();
			for (int i = 0; i < 32; ++i)
			{
				const fs::path sub = inside / std::to_string(i % 4);
				std::error_code ec;
				TemporaryRegistry::createInside([&] { return fs::create_directories(sub, ec); });
				int file = -1;
				TemporaryRegistry::createInside([&] {
					file = ::open((sub / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
					return file >= 0;
				});
				if (file >= 0 && ::write(file, content.data(), 64) == 64)
					::close(file);
			}
			replaceWith(root / output, content);
		}
	};
	std::mt19937 random(94);
	const int signals[] = {SIGTERM, SIGHUP, SIGINT};
	for (int run = 0; run < 60; ++run)
	{
		const int signal = signals[random() % std::size(signals)];
		const TestSupport::Delivery delivery = TestSupport::kDeliveries[random() % std::size(TestSupport::kDeliveries)];
		const auto moment = std::chrono::microseconds(random() % 4000);
		SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(signal) + " after " + std::to_string(moment.count()) + " us");
		const int status = TestSupport::interruptedRun(
			[&] {
				for (const char* output : {"other.txt", "third.txt"})
					std::thread([&work, output] { work(output); }).detach();
				work("main.txt");
			},
			moment, signal, delivery);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
		for (const std::string& name : namesIn(root))
		{
			EXPECT_TRUE(name == "main.txt" || name == "other.txt" || name == "third.txt") << name;
			if (fs::is_regular_file(root / name))
			{
				EXPECT_EQ(fileBytes(root / name), content) << name;
			}
			fs::remove_all(root / name);
		}
	}
}
