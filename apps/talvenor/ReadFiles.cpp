#include "apps/talvenor/ReadFiles.h"

#include "host/core/Algorithm.h"
#include "host/core/Filesystem.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace Talvenor::App {

namespace {

bool sameFile(const struct stat& a, const struct stat& b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The parameter's value as text; empty for one that is not text.
std::string textOf(const ParameterBase& parameter)
{
	Properties block;
	parameter.configuration(&block);
	std::string text;
	block.param(parameter.name(), text);
	return text;
}

// Where `source` is said to come from: "" for an input, " of the parameter 'source'".
std::string ofParameter(const ReadSource& source)
{
	return source.parameter.empty() ? std::string() : " of the parameter '" + source.parameter + "'";
}

// The file below `folder` that is the file `target` (of `output`), by path or by identity; empty
// when there is none. A path inside the folder, also through links and "..", is one of its files;
// so is a file that a link inside the folder leads to, or that another name of the file is in it.
std::string memberOf(const fs::path& folder, const std::string& output, const struct stat& target)
{
	std::error_code error;
	const fs::path home = fs::canonical(folder, error);
	if (error)
		return {};
	const fs::path file = fs::canonical(output, error);
	if (!error)
	{
		auto inside = file.begin();
		bool below = true;
		for (auto part = home.begin(); part != home.end() && below; ++part, ++inside)
			below = inside != file.end() && *inside == *part;
		if (below && inside != file.end())
			return (folder / file.lexically_relative(home)).lexically_normal().string();
	}
	// Folders are walked without following links to folders, which could lead in circles; a link
	// to a file is followed to the file.
	for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end; !error && it != end;
		 it.increment(error))
	{
		struct stat status{};
		if (::stat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && sameFile(status, target))
			return it->path().string();
	}
	return {};
}

// The file at the top of `folder`, of that extension, that is the file `target` (directly, by
// another name or through a link); empty when there is none. Its other files are not read.
std::string topMemberOf(const fs::path& folder, const std::string& extension, const struct stat& target)
{
	std::error_code error;
	for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end; !error && it != end; it.increment(error))
	{
		if (Filesystem::Path(it->path()).extension() != extension)
			continue;
		struct stat status{};
		if (::stat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && sameFile(status, target))
			return it->path().string();
	}
	return {};
}

}

std::vector<ReadSource> parameterSources(const Algorithm& algorithm)
{
	std::vector<ReadSource> sources;
	const auto* io = dynamic_cast<const IoAlgorithm*>(&algorithm);
	if (io && io->ioMode() == IoAlgorithm::Read && !io->location().empty())
		sources.push_back({io->location(), "location", ""});
	for (const ParameterBase* parameter : algorithm.parameters())
	{
		if (io && parameter->name() == "location")
			continue;
		const std::optional<std::string> type = parameter->attribute("type");
		if (!type || (*type != "OpenFile" && *type != "OpenDirectory"))
			continue;
		std::string path = textOf(*parameter);
		if (!path.empty())
			sources.push_back({std::move(path), parameter->name(), *type == "OpenDirectory" ? parameter->attribute("extension").value_or("") : ""});
	}
	return sources;
}

std::string replacedSource(const std::string& output, const std::vector<ReadSource>& sources)
{
	struct stat target{};
	if (output.empty() || ::stat(output.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
		return {};
	for (const ReadSource& source : sources)
	{
		struct stat status{};
		if (::stat(source.path.c_str(), &status) != 0)
			continue;
		if (S_ISDIR(status.st_mode))
		{
			const std::string member = source.extension.empty() ? memberOf(source.path, output, target) : topMemberOf(source.path, source.extension, target);
			if (!member.empty())
				return "it is the file '" + member + "' in the " + (source.parameter.empty() ? "input folder '" : "folder '") + source.path + "'" +
					ofParameter(source);
		}
		else if (sameFile(status, target))
			return (source.parameter.empty() ? "it is the input file '" : "it is the file '") + source.path + "'" + ofParameter(source);
	}
	return {};
}

}
