#pragma once

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/LogHoldEdit.h"

#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

// The archive's own entry at its root, beside the structures' folders.
inline constexpr const char* kMetadataFile = "metadata.json";

// The files of a folder that an archive is extracted to or staged in, named as the entries of
// that archive: the folder is the zip exchange's own business, the user gave the archive.
class EntryWords
{
public:
	EntryWords(const Filesystem::Path& folder, std::string archive)
		: m_folder(folder.string())
		, m_archive(std::move(archive))
	{
	}

	// "'L1/a.stl' of 'spine.zip'"; the folder itself is "'spine.zip'".
	std::string of(const Filesystem::Path& path) const { return of(path.string()); }

	// The message with every path into the folder said as of() says it. A path in quotes ends at
	// the closing quote (the quotes go with it), one without at ": " or the end.
	std::string in(std::string message) const
	{
		std::size_t at = 0;
		while ((at = message.find(m_folder, at)) != std::string::npos)
		{
			const char quote = at > 0 && (message[at - 1] == '\'' || message[at - 1] == '"') ? message[at - 1] : '\0';
			std::size_t end = quote ? message.find(quote, at) : message.find(": ", at);
			if (end == std::string::npos)
				end = message.size();
			const std::string path = message.substr(at, end - at);
			if (path.size() > m_folder.size() && path[m_folder.size()] != '/')
			{
				at += m_folder.size();
				continue;
			}
			const std::string words = of(path);
			const std::size_t start = quote ? at - 1 : at;
			const std::size_t stop = quote && end < message.size() ? end + 1 : end;
			message.replace(start, stop - start, words);
			at = start + words.size();
		}
		return message;
	}

	// Runs a reader of an extracted file and passes its messages on in these words.
	template <class Read>
	auto reading(Read&& read) const
	{
		Log::Hold hold;
		auto result = read();
		Log::editHeldMessages([this](Log::Entry& entry) { entry.message = in(entry.message); });
		hold.release();
		return result;
	}

	// As reading(), for a reader run on each of many files: what it says is said once per level
	// and category for all of them (Log::repeated), naming each file after the first.
	template <class Read>
	auto readingEach(const Filesystem::Path& file, Read&& read) const
	{
		Log::Hold hold;
		auto result = read();
		std::vector<Log::Entry> entries;
		Log::editHeldMessages([&entries](Log::Entry& entry) { entries.push_back(entry); });
		hold.discard();
		for (const Log::Entry& entry : entries)
			Log::repeated(entry.level, entry.category, "a reader's message", in(entry.message), of(file));
		return result;
	}

private:
	std::string of(const std::string& path) const
	{
		const std::string entry = path.size() > m_folder.size() + 1 ? path.substr(m_folder.size() + 1) : "";
		return entry.empty() ? "'" + m_archive + "'" : "'" + entry + "' of '" + m_archive + "'";
	}

	std::string m_folder;
	std::string m_archive;
};

}
