// The host application: loads plug-in libraries, lists what they registered, describes and runs
// algorithms and draws data files.
//
//   talvenor list [--plugins DIR]
//   talvenor describe ALGORITHM [--input FILE]... [--plugins DIR]
//   talvenor run ALGORITHM [--input FILE]... [--param NAME=VALUE]... [--focus IDENTIFIER] [--output FILE] [--plugins DIR] [--no-gpu]
//   talvenor show FILE --output PICTURE.png [--view volume|slice] [--focus IDENTIFIER] [--size WIDTHxHEIGHT] [--plugins DIR]
// --verbose, with any command, shows the log's level-2 lines as TALVENOR_LOG_LEVEL=2 does. A
// command refuses an option it does not take, an option given twice that counts once, and an
// option whose value is missing (followed by another option instead, or empty).
#include "apps/talvenor/ReadFiles.h"
#include "apps/talvenor/ReportStream.h"
#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/CompoundData.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Filesystem.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Plugin.h"
#include "host/core/PluginLoader.h"
#include "host/core/Progress.h"
#include "host/core/Resource.h"
#include "host/core/Selectable.h"
#include "host/core/String.h"
#include "host/core/TemporaryRegistry.h"
#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/gl/GlObject.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/View.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"
#include "host/io/TalvenorFileIoAlgorithm.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>
#include <sys/resource.h>
#include <thread>

#include <unistd.h>

using namespace Talvenor;

namespace {

// The text as one word of a shell command line: as it is when it is made of plain characters,
// else in double quotes.
std::string shellWord(const std::string& text)
{
	const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '+';
	});
	return plain ? text : "\"" + text + "\"";
}

// The command the user ran, which the messages that point to another command line name: the one
// a wrapper names in TALVENOR_COMMAND (scripts/run.sh names itself so), else this program as it
// was called.
std::string& commandName()
{
	static std::string name = "talvenor";
	return name;
}

void setCommandName(const char* argv0)
{
	const char* wrapper = std::getenv("TALVENOR_COMMAND");
	const std::string name = wrapper && *wrapper ? wrapper : argv0 && *argv0 ? argv0 : "talvenor";
	commandName() = shellWord(name);
}

void printUsage(FILE* out)
{
	std::fprintf(out,
				 "usage: %s <command> [options]\n"
				 "commands:\n"
				 "  list                          load the plug-ins and list what each registered\n"
				 "  describe ALGORITHM            the inputs an algorithm accepts and its parameters\n"
				 "  run ALGORITHM                 run an algorithm, given by id or menu path\n"
				 "  show FILE                     draw the data of a file offscreen into a PNG picture\n"
				 "options (a command takes those marked with its name and the unmarked ones):\n"
				 "  --plugins DIR                 folder of plug-in libraries (default: %s)\n"
				 "  --input FILE                  (run, describe) a data file to load; repeatable, in the\n"
				 "                                order that describe lists\n"
				 "  --param NAME=VALUE            (run) an algorithm parameter; repeatable, once a\n"
				 "                                parameter; a choice by its name or number\n"
				 "  --output FILE                 (run) where to write the outputs: a data file (.tvf)\n"
				 "                                holds them all, a NIfTI file (.nii, .nii.gz) one image\n"
				 "                                set. An algorithm that hands out nothing but changes its\n"
				 "                                inputs in place (a registration that moves the moving\n"
				 "                                collection) writes its inputs as they are after the\n"
				 "                                run. A file algorithm that writes takes it as its\n"
				 "                                location, in a format it writes, and needs it (it takes\n"
				 "                                no --param location); any other run without --output\n"
				 "                                writes nothing and says so.\n"
				 "                                (show, needed) the picture to write (.png). Any other\n"
				 "                                extension, and a file that is one of the inputs, is\n"
				 "                                refused\n"
				 "  --no-gpu                      (run) evaluate image math on the CPU only\n"
				 "  --view volume|slice           (show) the kind of view (default: volume, slice for a\n"
				 "                                file of image sets and 2-D collections only); a slice\n"
				 "                                view cuts across z through the centre of the focused\n"
				 "                                structure (else of the data) and draws image sets; it\n"
				 "                                draws 2-D collections when the focused structure's\n"
				 "                                collection is 2-D, else 3-D ones\n"
				 "  --focus IDENTIFIER            (show) the structure to focus (default: the first);\n"
				 "                                the built-in style sheets outline it in slice views.\n"
				 "                                (run) for an algorithm that works on the structure in\n"
				 "                                focus of an input (describe says which structures it\n"
				 "                                takes), the structure to focus (default: the one it\n"
				 "                                takes, where the input holds exactly one)\n"
				 "  --size WIDTHxHEIGHT           (show) the picture's size in pixels (default: 800x600)\n"
				 "  --verbose                     show the log's level-2 lines (progress messages such\n"
				 "                                as an optimiser's cost) too\n"
				 "environment:\n"
				 "  TALVENOR_LOG_LEVEL=N          the lowest level of log lines shown on standard error:\n"
				 "                                1 notes, 2 progress messages, 3 warnings (default),\n"
				 "                                4 errors only, 5 none; any other value is warned about\n"
				 "                                and the default taken\n"
				 "  TALVENOR_COMMAND=TEXT         the command that messages pointing to another command\n"
				 "                                line name (default: this program as it was called);\n"
				 "                                scripts/run.sh names itself so\n"
				 "exit status:\n"
				 "  0                             done\n"
				 "  1                             the run failed: the plug-ins or an input file could\n"
				 "                                not be loaded, the inputs do not fit the algorithm (or\n"
				 "                                hold one it would leave out), the algorithm failed, an\n"
				 "                                output could not be written or (show) there was\n"
				 "                                nothing to draw\n"
				 "  2                             the command line was refused before anything ran: an\n"
				 "                                unknown command, option, algorithm or parameter, an\n"
				 "                                option the command does not take, given twice or\n"
				 "                                without its value, a parameter given twice, a value\n"
				 "                                that an option or parameter does not take, or that asks\n"
				 "                                more of the inputs than the limit describe states, a\n"
				 "                                missing --output where it is needed (show, a file\n"
				 "                                algorithm that writes) or --param location (a file\n"
				 "                                algorithm that reads), --param location for a file\n"
				 "                                algorithm that writes, an --output named for another\n"
				 "                                format or naming a file the run reads, or a NIfTI\n"
				 "                                --output for a run known to leave other than one image\n"
				 "                                set\n",
				 commandName().c_str(), TALVENOR_DEFAULT_PLUGIN_DIR);
}

struct Options
{
	std::string command;
	std::string algorithm;
	std::string pluginDir = TALVENOR_DEFAULT_PLUGIN_DIR;
	std::vector<std::string> inputs;
	std::vector<std::pair<std::string, std::string>> params;
	std::string output;
	bool gpu = true;
	bool verbose = false;
	std::string file;
	std::string view;  // empty: chosen by what the file holds
	std::string focus;
	std::string size = "800x600";
	// The options given, in order, each once, for the check against what the command takes.
	std::vector<std::string> given;
};

// The options of the command line: whether each takes a value, and whether it may be given more
// than once.
struct OptionSpec
{
	const char* name;
	bool takesValue;
	bool repeatable;
};

constexpr OptionSpec kOptions[] = {
	{"--plugins", true, false}, {"--input", true, true},  {"--output", true, false}, {"--param", true, true},  {"--no-gpu", false, true},
	{"--verbose", false, true}, {"--focus", true, false}, {"--view", true, false},    {"--size", true, false}, {"-h", false, true},
	{"--help", false, true},
};

const OptionSpec* optionSpec(const std::string& name)
{
	for (const OptionSpec& option : kOptions)
		if (name == option.name)
			return &option;
	return nullptr;
}

// What each command takes: its synopsis and the options it reads.
struct CommandSpec
{
	const char* name;
	const char* synopsis;
	std::vector<std::string> options;
};

const std::vector<CommandSpec>& commands()
{
	static const std::vector<CommandSpec> specs = {
		{"list", "list [--plugins DIR]", {"--plugins", "--verbose"}},
		{"describe", "describe ALGORITHM [--input FILE]... [--plugins DIR]", {"--input", "--plugins", "--verbose"}},
		{"run", "run ALGORITHM [--input FILE]... [--param NAME=VALUE]... [--focus IDENTIFIER] [--output FILE] [--plugins DIR] [--no-gpu]",
			{"--input", "--param", "--focus", "--output", "--plugins", "--no-gpu", "--verbose"}},
		{"show", "show FILE --output PICTURE.png [--view volume|slice] [--focus IDENTIFIER] [--size WIDTHxHEIGHT] [--plugins DIR]",
			{"--output", "--view", "--focus", "--size", "--plugins", "--verbose"}},
	};
	return specs;
}

const CommandSpec* commandSpec(const std::string& name)
{
	for (const CommandSpec& spec : commands())
		if (name == spec.name)
			return &spec;
	return nullptr;
}

// Whether the command takes every option given; the first it does not take is said, with what
// the command takes.
bool commandTakesOptions(const CommandSpec& command, const Options& options)
{
	for (const std::string& option : options.given)
		if (std::find(command.options.begin(), command.options.end(), option) == command.options.end())
		{
			std::fprintf(stderr, "talvenor: %s does not take %s; usage: %s %s [--verbose]\n", command.name, option.c_str(), commandName().c_str(),
				command.synopsis);
			return false;
		}
	return true;
}

bool parse(int argc, char** argv, Options& options)
{
	// The value of an option is the next argument, unless that is an option itself: then the
	// value is missing, rather than the next option taken as the value.
	auto valueOf = [&](int& i, const std::string& option, std::string& out) {
		if (i + 1 >= argc)
		{
			std::fprintf(stderr, "talvenor: %s needs a value\n", option.c_str());
			return false;
		}
		if (const std::string next = argv[i + 1]; optionSpec(next))
		{
			std::fprintf(stderr, "talvenor: %s needs a value; '%s' after it is an option\n", option.c_str(), next.c_str());
			return false;
		}
		// An empty argument ("" from an unset shell variable) names nothing: no file, folder or
		// structure is called that.
		if (argv[i + 1][0] == '\0')
		{
			std::fprintf(stderr, "talvenor: %s needs a value; the one given is empty\n", option.c_str());
			return false;
		}
		out = argv[++i];
		return true;
	};
	for (int i = 1; i < argc; ++i)
	{
		std::string arg = argv[i];
		std::string value;
		if (const OptionSpec* spec = optionSpec(arg); spec && arg != "-h" && arg != "--help")
		{
			if (std::find(options.given.begin(), options.given.end(), arg) == options.given.end())
				options.given.push_back(arg);
			else if (!spec->repeatable)
			{
				std::fprintf(stderr, "talvenor: %s is given more than once\n", arg.c_str());
				return false;
			}
		}
		if (arg == "--plugins")
		{
			if (!valueOf(i, arg, options.pluginDir))
				return false;
		}
		else if (arg == "--input")
		{
			if (!valueOf(i, arg, value))
				return false;
			options.inputs.push_back(value);
		}
		else if (arg == "--output")
		{
			if (!valueOf(i, arg, options.output))
				return false;
		}
		else if (arg == "--param")
		{
			if (!valueOf(i, arg, value))
				return false;
			auto eq = value.find('=');
			if (eq == std::string::npos || eq == 0)
			{
				std::fprintf(stderr, "talvenor: --param takes NAME=VALUE, not '%s'\n", value.c_str());
				return false;
			}
			// A parameter holds one value: which of two would count is no choice to leave to the
			// order of the arguments.
			std::string name = value.substr(0, eq);
			const auto earlier = std::find_if(options.params.begin(), options.params.end(), [&](const auto& param) { return param.first == name; });
			if (earlier != options.params.end())
			{
				std::fprintf(stderr, "talvenor: the parameter '%s' is given more than once (--param %s=%s, --param %s)\n", name.c_str(), name.c_str(),
					earlier->second.c_str(), value.c_str());
				return false;
			}
			options.params.emplace_back(std::move(name), value.substr(eq + 1));
		}
		else if (arg == "--no-gpu")
			options.gpu = false;
		else if (arg == "--verbose")
			options.verbose = true;
		else if (arg == "--focus")
		{
			if (!valueOf(i, arg, options.focus))
				return false;
		}
		else if (arg == "--view")
		{
			if (!valueOf(i, arg, options.view))
				return false;
		}
		else if (arg == "--size")
		{
			if (!valueOf(i, arg, options.size))
				return false;
		}
		else if (arg == "-h" || arg == "--help")
			options.command = "help";
		else if (String::startsWith(arg, "--"))
		{
			std::fprintf(stderr, "talvenor: unknown option '%s'\n", arg.c_str());
			return false;
		}
		else if (options.command.empty())
			options.command = arg;
		else if ((options.command == "run" || options.command == "describe") && options.algorithm.empty())
			options.algorithm = arg;
		else if (options.command == "show" && options.file.empty())
			options.file = arg;
		else
		{
			std::fprintf(stderr, "talvenor: unexpected argument '%s'\n", arg.c_str());
			return false;
		}
	}
	return true;
}

std::vector<const AlgorithmFactory*> algorithmFactories(const PluginLoader& loader)
{
	std::vector<const AlgorithmFactory*> factories;
	for (const auto& plugin : loader.plugins())
		if (auto* lib = dynamic_cast<const TalvenorLibPlugin*>(plugin.object))
			for (const auto& factory : lib->algorithmFactories())
				factories.push_back(factory.get());
	return factories;
}

// Lists the registrations of every plug-in; the process-wide registries are shown once.
int list(const PluginLoader& loader)
{
	for (const auto& plugin : loader.plugins())
	{
		std::printf("plugin %s\n", plugin.id.c_str());
		std::printf("  library: %s\n", plugin.path.c_str());
		std::printf("  description: %s\n", plugin.object->description().c_str());
		if (auto* lib = dynamic_cast<const TalvenorLibPlugin*>(plugin.object))
			for (const auto& factory : lib->algorithmFactories())
			{
				std::printf("  algorithm factory \"%s\"\n", factory->name().c_str());
				for (const auto& d : factory->algorithmDescriptors())
					std::printf("    algorithm %s  [%s]\n", d.id.c_str(), d.guiName.c_str());
			}
		if (auto* lib = dynamic_cast<const TalvenorLibPlugin*>(plugin.object))
			for (const auto& factory : lib->controllerFactories())
			{
				std::printf("  controller factory \"%s\"\n", factory->name().c_str());
				for (const auto& row : factory->rows())
					std::printf("    controller %s  [%s]\n", row.controller.c_str(), row.algorithm.c_str());
			}
	}
	std::printf("data-file types\n");
	for (unsigned id : TalvenorFile::pluginTypeIds())
		std::printf("  %u\n", id);
	std::printf("display handlers\n");
	for (const auto& id : DataDisplayHandlerFactory::registeredIds())
		std::printf("  %s\n", id.c_str());
	std::printf("data components\n");
	for (const auto& id : DataComponentFactory::get().registeredIds())
		std::printf("  %s\n", id.c_str());
	std::printf("resource repositories\n");
	for (const Resource::Repository* repository : Resource::repositories())
		std::printf("  %s\n", repository->name().c_str());
	const GL::Availability gpu = GL::probe();
	if (gpu.available)
		std::printf("GPU evaluator: available (%s)\n", gpu.renderer.c_str());
	else
		std::printf("GPU evaluator: not available\n");
	return 0;
}

// The reading file algorithms of the plug-ins, made on an empty selection.
std::vector<std::unique_ptr<IoAlgorithm>> readers(const std::vector<const AlgorithmFactory*>& factories)
{
	std::vector<std::unique_ptr<IoAlgorithm>> result;
	for (const AlgorithmFactory* factory : factories)
		for (const auto* descriptor : factory->ioAlgorithmDescriptors())
			if (auto reader = factory->instantiateIoAlgorithm(descriptor->id, DataList()))
				if (reader->ioMode() == IoAlgorithm::Read)
					result.push_back(std::move(reader));
	return result;
}

bool listsExtension(const IoAlgorithm& reader, const std::string& extension)
{
	for (const auto& supported : reader.supportedFileExtensions())
		if (String::toLowerCopy(supported) == extension)
			return true;
	return false;
}

// Whether a file to read is there and is a file; said when not.
bool checkReadable(const std::string& path)
{
	const Filesystem::Path file(path);
	if (!file.exists())
	{
		std::fprintf(stderr, "talvenor: cannot load '%s': file not found\n", path.c_str());
		return false;
	}
	if (!file.isFile())
	{
		std::fprintf(stderr, "talvenor: cannot load '%s': not a file\n", path.c_str());
		return false;
	}
	return true;
}

// Loads one data file through the host's data-file reader, else through a plug-in's reading
// file algorithm that claims it. A file that no reader claims is still handed to a reader of its
// extension, so that the reader's own messages say what is wrong with it.
bool loadInput(const std::vector<const AlgorithmFactory*>& factories, const std::string& path, OwningDataList& data, Progress* progress = nullptr)
{
	const Filesystem::Path file(path);
	if (!checkReadable(path))
		return false;

	auto readWith = [&](IoAlgorithm& reader) {
		reader.setLocation(path);
		reader.setProgress(progress);
		reader.compute();
		reader.setProgress(nullptr);
		if (reader.status() != Algorithm::Success)
		{
			std::fprintf(stderr, "talvenor: cannot load '%s'\n", path.c_str());
			return false;
		}
		OwningDataList loaded = reader.takeOutput();
		for (int i = 0; i < loaded.size(); ++i)
			if (auto object = loaded.take(i))
				data.add(std::move(object));
		return true;
	};
	TalvenorFileIoAlgorithm hostReader;
	if (hostReader.canLoad(file))
		return readWith(hostReader);
	NiftiIoAlgorithm niftiReader;
	if (niftiReader.canLoad(file))
		return readWith(niftiReader);
	std::vector<std::unique_ptr<IoAlgorithm>> pluginReaders = readers(factories);
	for (const auto& reader : pluginReaders)
		if (reader->canLoad(file))
			return readWith(*reader);

	const std::string extension = String::toLowerCopy(file.extension());
	if (listsExtension(hostReader, extension))
		return readWith(hostReader);
	for (const auto& reader : pluginReaders)
		if (listsExtension(*reader, extension))
			return readWith(*reader);
	std::fprintf(stderr, "talvenor: cannot load '%s': no reader for files with the extension \"%s\"\n", path.c_str(), extension.c_str());
	return false;
}

// Where outputs can be written: an existing folder, and not a folder itself.
bool checkOutput(const std::string& output)
{
	const Filesystem::Path file(output);
	if (file.isDirectory())
	{
		std::fprintf(stderr, "talvenor: cannot write '%s': it is a folder; give a file name\n", output.c_str());
		return false;
	}
	const Filesystem::Path folder = file.parentPath();
	if (!folder.empty() && !folder.isDirectory())
	{
		std::fprintf(stderr, "talvenor: cannot write '%s': the folder '%s' does not exist\n", output.c_str(), folder.string().c_str());
		return false;
	}
	return true;
}

bool endsWithAny(const std::string& path, std::initializer_list<const char*> extensions)
{
	const std::string lower = String::toLowerCopy(path);
	return std::any_of(extensions.begin(), extensions.end(), [&](const char* extension) { return String::endsWith(lower, extension); });
}

// Whether the output is none of the files the run reads, by file identity, so that a link to an
// input or another spelling of its path is caught too; said when it is one.
bool outputIsNoInput(const std::string& output, const std::vector<std::string>& inputs)
{
	// A folder is refused as an output on its own grounds.
	if (Filesystem::Path(output).isDirectory())
		return true;
	for (const std::string& input : inputs)
	{
		std::error_code error;
		if (std::filesystem::equivalent(output, input, error) && !error)
		{
			std::fprintf(stderr, "talvenor: cannot write '%s': it is the input file '%s'; give the output another name\n", output.c_str(),
				input.c_str());
			return false;
		}
	}
	return true;
}

// Whether `run` writes its outputs under that name itself: as a data file, or as a NIfTI file of
// one image set. Said when not, with the file algorithm that writes files of its extension, if
// one does.
bool writesDataFileAs(const std::vector<const AlgorithmFactory*>& factories, const std::string& output)
{
	if (endsWithAny(output, {".tvf", ".nii", ".nii.gz"}))
		return true;
	std::string hint;
	const std::string extension = String::toLowerCopy(Filesystem::Path(output).extension());
	if (!extension.empty())
		for (const AlgorithmFactory* factory : factories)
			for (const auto* descriptor : factory->ioAlgorithmDescriptors())
				if (auto io = factory->instantiateIoAlgorithm(descriptor->id, DataList()); io && listsExtension(*io, extension) && hint.empty())
					hint = "; files ending in ." + extension + " are written by '" + descriptor->guiName + "', run with --input on the data file";
	std::fprintf(stderr, "talvenor: cannot write '%s': the outputs are written to a data file (.tvf), or one image set to a NIfTI file (.nii or .nii.gz)%s\n",
		output.c_str(), hint.c_str());
	return false;
}

// The descriptor of an algorithm given by id or menu path; null, and said, when none has it.
const AlgorithmFactory::Descriptor* findAlgorithm(const std::vector<const AlgorithmFactory*>& factories, const Options& options)
{
	if (options.algorithm.empty())
	{
		std::fprintf(stderr, "talvenor: %s needs an algorithm id or menu path\n", options.command.c_str());
		return nullptr;
	}
	for (const AlgorithmFactory* factory : factories)
		if (const AlgorithmFactory::Descriptor* descriptor = factory->algorithmDescriptor(options.algorithm))
			return descriptor;
	std::fprintf(stderr, "talvenor: unknown algorithm '%s'; '%s list' lists every algorithm by id and menu path\n", options.algorithm.c_str(),
		commandName().c_str());
	return nullptr;
}

// The files of the options loaded in order; `sources` gets the file of each loaded object.
bool loadInputs(const std::vector<const AlgorithmFactory*>& factories, const Options& options, OwningDataList& inputs, std::vector<std::string>& sources,
	Progress* progress = nullptr)
{
	for (const auto& path : options.inputs)
	{
		if (!loadInput(factories, path, inputs, progress))
			return false;
		sources.resize(static_cast<std::size_t>(inputs.size()), path);
	}
	return true;
}

std::string quoted(const std::string& text)
{
	return "'" + text + "'";
}

// "collection 'spine'": the object's kind in the descriptor's words, and its name.
std::string described(const AlgorithmFactory::Descriptor& descriptor, const Data& data)
{
	const std::string kind = AlgorithmFactory::inputKind(descriptor, data);
	return data.name().empty() ? kind : kind + " " + quoted(data.name());
}

// The accepted combinations, one an indented line; empty when the algorithm describes none.
std::string acceptedLines(const AlgorithmFactory::Descriptor& descriptor)
{
	std::string lines;
	for (const auto& accepted : descriptor.accepted)
		lines += "  " + accepted.text() + "\n";
	return lines;
}

// "collection, image set": the kinds of the inputs given, in the descriptor's words; empty for none.
std::string givenKinds(const AlgorithmFactory::Descriptor& descriptor, const DataList& given)
{
	std::string kinds;
	for (int i = 0; i < given.size(); ++i)
		kinds += (i ? ", " : "") + AlgorithmFactory::inputKind(descriptor, *given[i]);
	return kinds;
}

void refuseInputs(const AlgorithmFactory::Descriptor& descriptor, const DataList& given)
{
	const std::string kinds = givenKinds(descriptor, given);
	const std::string accepted = acceptedLines(descriptor);
	// The algorithm's own reason names what it takes and what it was given.
	const std::string why = descriptor.mismatch ? descriptor.mismatch(given) : "";
	if (!why.empty())
	{
		std::fprintf(stderr, "talvenor: the inputs do not fit %s: %s\n", quoted(descriptor.guiName).c_str(), why.c_str());
		if (!accepted.empty())
			std::fprintf(stderr, "talvenor: with --input in this order, it takes one of\n%s", accepted.c_str());
		return;
	}
	std::fprintf(stderr, "talvenor: the inputs do not fit %s (given: %s)", quoted(descriptor.guiName).c_str(), kinds.empty() ? "nothing" : kinds.c_str());
	if (accepted.empty())
		std::fprintf(stderr, "\n");
	else
		std::fprintf(stderr, "; it takes, with --input in this order, one of\n%s", accepted.c_str());
}

// Whether the inputs fit the algorithm and it takes every one of them; said when not. An
// algorithm's own test lets pass inputs beyond those it takes (a third collection given to a
// registration of two), which it would leave out without a word.
bool fitsEveryInput(const AlgorithmFactory::Descriptor& descriptor, const DataList& given)
{
	if (!descriptor.test(given))
	{
		refuseInputs(descriptor, given);
		return false;
	}
	if (AlgorithmFactory::placesEveryInput(descriptor, given))
		return true;
	std::fprintf(stderr, "talvenor: the inputs do not fit %s (given: %s): it would leave out one it does not take; it takes, with --input in this order, one of\n%s",
		quoted(descriptor.guiName).c_str(), givenKinds(descriptor, given).c_str(), acceptedLines(descriptor).c_str());
	return false;
}

// "0 to 10", from the "min" and "max" attributes or the choices; empty when any value goes.
std::string rangeOf(const ParameterBase& parameter)
{
	const std::vector<std::string> choices = parameter.choices();
	if (!choices.empty() && parameter.typeText().starts_with("choice"))
		return "0 to " + std::to_string(choices.size() - 1);
	return ParameterDetail::rangeText(parameter);
}

std::string parameterLine(const ParameterBase& parameter)
{
	std::string line = "  " + parameter.name() + ": " + parameter.typeText();
	const std::string defaultText = parameter.defaultText();
	const std::vector<std::string> choices = parameter.choices();
	const bool numbered = parameter.typeText().starts_with("choice");
	line += ", default " + (defaultText.empty() ? std::string("unset") : defaultText);
	if (numbered)
	{
		int index = -1;
		if (!defaultText.empty() && defaultText.find_first_not_of("0123456789") == std::string::npos && defaultText.size() < 9)
			index = std::stoi(defaultText);
		if (index >= 0 && index < static_cast<int>(choices.size()))
			line += " (" + choices[static_cast<std::size_t>(index)] + ")";
	}
	if (const std::string range = rangeOf(parameter); !range.empty())
		line += ", range " + range;
	else if (parameter.typeText().starts_with("number") || parameter.typeText().starts_with("whole number"))
		line += ", any value";
	// What a value in the range may still ask too much of, given the inputs.
	if (const std::optional<std::string> limit = parameter.attribute("limit"))
		line += "; " + *limit;
	if (!choices.empty())
	{
		line += "; values:";
		for (std::size_t i = 0; i < choices.size(); ++i)
			line += (i ? "," : "") + (numbered ? " " + std::to_string(i) : std::string()) + " " + choices[i];
	}
	return line;
}

// Whether some input of some accepted combination is one whose structure in focus the algorithm
// works on.
bool worksOnAFocus(const AlgorithmFactory::Descriptor& descriptor)
{
	for (const auto& combination : descriptor.accepted)
		for (const auto& input : combination.inputs)
			if (input.focusCandidates)
				return true;
	return false;
}

// The input of the selection's accepted combination at that position whose structure in focus
// the algorithm works on; null for any other input, and where no combination matches.
const AlgorithmFactory::AcceptedInput* focusInput(const AlgorithmFactory::Descriptor& descriptor, const DataList& selection, int position)
{
	const int combination = AlgorithmFactory::matchAcceptedInputs(descriptor, selection);
	if (combination < 0)
		return nullptr;
	const auto& input = descriptor.accepted[static_cast<std::size_t>(combination)].at(static_cast<std::size_t>(position));
	return input.focusCandidates ? &input : nullptr;
}

std::string quotedList(const std::vector<std::string>& texts)
{
	std::string list;
	for (const std::string& text : texts)
		list += (list.empty() ? "" : ", ") + quoted(text);
	return list;
}

// Focuses, in each input whose structure in focus the algorithm works on, the structure --focus
// names, else the one structure the algorithm takes there. `focused` gets the identifier focused
// in each input (empty for the others). 0 when done; else said, with how to choose, and the exit
// status: 2 for a --focus that names no structure the algorithm takes, or a choice left to make,
// 1 for an input without any structure the algorithm takes.
int focusInputs(const AlgorithmFactory::Descriptor& descriptor, const DataList& selection, const std::vector<std::string>& sources, const Options& options,
	std::vector<std::string>& focused)
{
	focused.assign(static_cast<std::size_t>(selection.size()), std::string());
	bool anyInput = false;
	for (int i = 0; i < selection.size(); ++i)
	{
		const AlgorithmFactory::AcceptedInput* input = focusInput(descriptor, selection, i);
		auto* structures = dynamic_cast<Selectable*>(selection[i]);
		if (!input || !structures)
			continue;
		anyInput = true;
		const std::vector<std::string> candidates = input->focusCandidates(*selection[i]);
		const std::string inputText = described(descriptor, *selection[i]) + " (" + sources[static_cast<std::size_t>(i)] + ")";
		const std::string works = quoted(descriptor.guiName) + " works on one structure of the " + inputText + " " + input->focusTakes;
		if (candidates.empty())
		{
			std::fprintf(stderr, "talvenor: the inputs do not fit %s: it works on one structure of the %s %s, and it holds none\n", quoted(descriptor.guiName).c_str(),
				inputText.c_str(), input->focusTakes.c_str());
			return 1;
		}
		if (options.focus.empty() && candidates.size() > 1)
		{
			std::fprintf(stderr, "talvenor: %s, and it holds %zu: %s; choose one with --focus IDENTIFIER\n", works.c_str(), candidates.size(),
				quotedList(candidates).c_str());
			return 2;
		}
		const std::string chosen = options.focus.empty() ? candidates.front() : options.focus;
		if (std::find(candidates.begin(), candidates.end(), chosen) == candidates.end())
		{
			bool held = false;
			for (int s = 0; s < structures->size() && !held; ++s)
				held = structures->elementIdentifier(s) == chosen;
			const std::string why = held ? "its structure " + quoted(chosen) + " is not one " + input->focusTakes : "it holds no structure " + quoted(chosen);
			std::fprintf(stderr, "talvenor: --focus %s: %s, and %s; choose %s with --focus IDENTIFIER\n", chosen.c_str(), works.c_str(), why.c_str(),
				candidates.size() == 1 ? ("the one there is, " + quoted(candidates.front()) + ",").c_str() : ("one of " + quotedList(candidates)).c_str());
			return 2;
		}
		for (int s = 0; s < structures->size(); ++s)
			if (structures->elementIdentifier(s) == chosen)
			{
				structures->setFocus(s);
				break;
			}
		focused[static_cast<std::size_t>(i)] = chosen;
	}
	if (!anyInput && !options.focus.empty())
	{
		std::fprintf(stderr, "talvenor: %s works on no structure in focus of these inputs; it does not take --focus\n", quoted(descriptor.guiName).c_str());
		return 2;
	}
	return 0;
}

// What an algorithm takes: its accepted inputs and its parameters, as made on the given inputs,
// else on the placeholders of the first accepted combination.
int describe(const PluginLoader& loader, const Options& options)
{
	const auto factories = algorithmFactories(loader);
	const AlgorithmFactory::Descriptor* descriptor = findAlgorithm(factories, options);
	if (!descriptor)
		return 2;

	std::printf("%s  [%s]\n", descriptor->id.c_str(), descriptor->guiName.c_str());
	const std::string accepted = acceptedLines(*descriptor);
	if (accepted.empty())
		std::printf("inputs: not described by the algorithm\n");
	else
		std::printf("inputs, with --input in this order, one accepted combination a line:\n%s", accepted.c_str());

	OwningDataList inputs;
	std::vector<std::string> sources;
	if (!loadInputs(factories, options, inputs, sources))
		return 1;
	DataList selection = inputs.dataList();
	if (!options.inputs.empty() && !fitsEveryInput(*descriptor, selection))
		return 1;
	// Which structure of an input it works on, and, of the inputs given, which it takes.
	for (const auto& combination : descriptor->accepted)
	{
		const auto found = std::find_if(combination.inputs.begin(), combination.inputs.end(), [](const auto& input) { return input.focusCandidates; });
		if (found == combination.inputs.end())
			continue;
		std::string line = "focus, with --focus IDENTIFIER: the structure of the " + found->kind + " that it works on, one " + found->focusTakes +
			" (default: the only one, where there is one)";
		for (int i = 0; i < selection.size() && !options.inputs.empty(); ++i)
			if (const AlgorithmFactory::AcceptedInput* input = focusInput(*descriptor, selection, i))
			{
				const std::vector<std::string> candidates = input->focusCandidates(*selection[i]);
				line += "; in " + sources[static_cast<std::size_t>(i)] + ": " + (candidates.empty() ? std::string("none") : quotedList(candidates));
			}
		std::printf("%s\n", line.c_str());
		break;
	}
	OwningDataList placeholders;
	if (options.inputs.empty())
	{
		for (const auto& combination : descriptor->accepted)
			if (combination.example)
			{
				placeholders = combination.example();
				break;
			}
		selection = placeholders.dataList();
	}
	std::unique_ptr<Algorithm> algorithm;
	{
		// What an algorithm says about placeholders (no structure to focus, no views to fit) is
		// none of the user's business.
		Log::Hold hold;
		algorithm = descriptor->test(selection) ? descriptor->create(selection) : nullptr;
		if (options.inputs.empty())
			hold.discard();
	}
	if (!algorithm)
	{
		std::printf("parameters: made only on inputs; give them with --input FILE\n");
		return 0;
	}
	if (algorithm->parameters().empty())
	{
		std::printf("parameters: none\n");
		return 0;
	}
	std::printf("parameters, with --param NAME=VALUE:\n");
	const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm.get());
	for (const ParameterBase* parameter : algorithm->parameters())
	{
		std::string line = parameterLine(*parameter);
		// The location of a file algorithm is the file it reads; one that writes writes --output.
		if (io && parameter->name() == "location")
			line = io->ioMode() == IoAlgorithm::Write ? "  location: not taken; the file written is the one --output names" : line + "; the file to read";
		std::printf("%s\n", line.c_str());
	}
	return 0;
}

bool isNifti(const std::string& output)
{
	return endsWithAny(output, {".nii", ".nii.gz"});
}

// Whether what the run is to leave, as the algorithm forecasts it, fits a NIfTI file: one image set
// among its outputs, or among its inputs where it hands out nothing and works on them in place.
// Said when not; true when the algorithm makes no forecast.
bool niftiHoldsForecast(const Algorithm& algorithm, const DataList& inputs, const std::string& output)
{
	const std::optional<Algorithm::OutputForecast> forecast = algorithm.outputForecast();
	if (!forecast)
		return true;
	int sets = forecast->imageSets;
	std::string names;
	if (forecast->inPlace)
	{
		sets = 0;
		for (int i = 0; i < inputs.size(); ++i)
			if (const auto* set = dynamic_cast<const SharedImageSet*>(inputs[i]))
			{
				++sets;
				names += (names.empty() ? ": " : ", ") + quoted(set->name());
			}
	}
	if (sets == 1)
		return true;
	const std::string count = sets == 0 ? std::string("none") : std::to_string(sets);
	const std::string what = forecast->inPlace ? "the run hands out nothing and leaves its result in its inputs, which hold " + count + names
											   : "the run hands out " + count;
	std::fprintf(stderr, "talvenor: cannot write '%s': a NIfTI file holds one image set, and %s; write a data file (.tvf) to keep %s\n", output.c_str(),
		what.c_str(), forecast->inPlace ? "the inputs as the run leaves them" : "the outputs");
	return false;
}

// A NIfTI file holds the images of one image set: the one image set among the outputs is written,
// and what stays behind, of the set (its masks, its modality, ...) and the other outputs, is said.
// No image set, or several, is an error.
bool writeNifti(const AlgorithmFactory::Descriptor& descriptor, const DataList& written, const std::string& output)
{
	std::vector<SharedImageSet*> sets;
	std::string others;
	for (int i = 0; i < written.size(); ++i)
		if (auto* set = dynamic_cast<SharedImageSet*>(written[i]))
			sets.push_back(set);
		else
			others += (others.empty() ? "" : ", ") + described(descriptor, *written[i]);
	if (sets.size() != 1)
	{
		std::string names;
		for (const SharedImageSet* set : sets)
			names += (names.empty() ? "" : ", ") + quoted(set->name());
		std::fprintf(stderr, "talvenor: cannot write '%s': a NIfTI file holds one image set, and %s; write a data file (.tvf) to keep %s\n",
			output.c_str(), sets.empty() ? "there is none among the outputs" : ("there are " + std::to_string(sets.size()) + ": " + names).c_str(),
			sets.empty() ? "the outputs" : "them all");
		return false;
	}
	NiftiIoAlgorithm writer(sets.front());
	writer.setLocation(output);
	writer.compute();
	if (writer.status() != Algorithm::Success)
	{
		std::fprintf(stderr, "talvenor: cannot write '%s'\n", output.c_str());
		return false;
	}
	// A deformed set is written as it shows, which changes its images' values: said, so that
	// nobody takes the file for the unwarped images at a new pose; and said too when the field
	// moves nothing, so that nobody looks for a warp in the file.
	if (const auto& deformed = writer.deformedWriting(); deformed && !deformed->moved)
		std::printf("talvenor: '%s' holds the images of the image set %s as they are: its deformation field moves none of their voxels\n", output.c_str(),
			quoted(sets.front()->name()).c_str());
	else if (deformed)
		std::printf("talvenor: '%s' holds the images of the image set %s resampled through its deformation field (%s)\n", output.c_str(),
			quoted(sets.front()->name()).c_str(),
			deformed->resampling == Resampling::Nearest ? "nearest voxel, as a label map, on its own lattice carried along with its labels" : "trilinear, on their own lattice carried along with them");
	std::fflush(stdout);
	// What of the set the file cannot hold is said with the objects it leaves out.
	std::string lost;
	for (const std::string& item : NiftiIoAlgorithm::notHeld(*sets.front()))
		lost += (lost.empty() ? "" : ", ") + item;
	if (!others.empty())
		lost += (lost.empty() ? "" : ", ") + others;
	if (!lost.empty())
		std::fprintf(stderr, "talvenor: '%s' holds the images of the image set %s only; not written: %s (a data file, .tvf, keeps them)\n",
			output.c_str(), quoted(sets.front()->name()).c_str(), lost.c_str());
	return true;
}

// Whether the writing file algorithm writes files of that name; said when it does not.
bool writesSuch(const AlgorithmFactory::Descriptor& descriptor, const IoAlgorithm& writer, const std::string& output)
{
	const std::vector<std::string> extensions = writer.supportedFileExtensions();
	const std::string lower = String::toLowerCopy(output);
	std::string listed;
	for (std::size_t i = 0; i < extensions.size(); ++i)
	{
		if (String::endsWith(lower, "." + String::toLowerCopy(extensions[i])))
			return true;
		listed += (i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ") + ("." + extensions[i]);
	}
	if (extensions.empty())
		return true;
	std::fprintf(stderr, "talvenor: cannot write '%s': %s writes files ending in %s\n", output.c_str(), quoted(descriptor.guiName).c_str(), listed.c_str());
	return false;
}

// The progress of a run on standard error. Carriage returns only make sense on a terminal; a log
// or a pipe gets whole lines. While it lives a log line ends the progress line first, so that the
// two never share a line.
class ProgressDisplay
{
public:
	ProgressDisplay()
		: m_progress(std::cerr, 30, isatty(STDERR_FILENO) ? TextProgress::Mode::InPlace : TextProgress::Mode::Lines)
	{
		Log::setStderrLineEnd([this] { m_progress.endLine(); });
	}
	~ProgressDisplay()
	{
		Log::setStderrLineEnd(nullptr);
		m_progress.endLine();
	}
	ProgressDisplay(const ProgressDisplay&) = delete;
	ProgressDisplay& operator=(const ProgressDisplay&) = delete;

	Progress* progress() { return &m_progress; }

private:
	TextProgress m_progress;
};

int run(const PluginLoader& loader, const Options& options)
{
	const auto factories = algorithmFactories(loader);
	const AlgorithmFactory::Descriptor* descriptor = findAlgorithm(factories, options);
	if (!descriptor)
		return 2;
	if (!options.focus.empty() && !worksOnAFocus(*descriptor))
	{
		std::fprintf(stderr, "talvenor: %s works on no structure in focus; it does not take --focus\n", quoted(descriptor->guiName).c_str());
		return 2;
	}

	// An output that would replace a file the run reads, or that is named for a format it is not
	// written in, is refused before anything is loaded. A file algorithm's own formats are known
	// once it is made on its inputs.
	if (!options.output.empty())
	{
		std::vector<std::string> read = options.inputs;
		if (descriptor->isIo())
			for (const auto& [name, value] : options.params)
				if (name == "location")
					read.push_back(value);
		if (!outputIsNoInput(options.output, read))
			return 2;
		if (!descriptor->isIo() && !writesDataFileAs(factories, options.output))
			return 2;
	}

	// Inputs are loaded first, through the host's reader or a plug-in's reading file algorithm;
	// a reading file algorithm run on its own takes its file from --param location=FILE.
	ProgressDisplay display;
	OwningDataList inputs;
	std::vector<std::string> sources;
	if (!loadInputs(factories, options, inputs, sources, display.progress()))
		return 1;

	const DataList selection = inputs.dataList();
	if (!fitsEveryInput(*descriptor, selection))
		return 1;
	// The structure an algorithm works on is focused before it is made, which follows the focus.
	std::vector<std::string> focused;
	if (const int refused = focusInputs(*descriptor, selection, sources, options, focused); refused != 0)
		return refused;
	std::unique_ptr<Algorithm> algorithm = descriptor->create(selection);
	if (!algorithm)
	{
		std::fprintf(stderr, "talvenor: cannot create '%s'\n", descriptor->guiName.c_str());
		return 1;
	}

	auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
	const bool writer = io && io->ioMode() == IoAlgorithm::Write;
	// A file algorithm that writes writes the file --output names and no other: a location of its
	// own would be a second file to write, past every check of --output.
	if (writer)
		for (const auto& [name, value] : options.params)
			if (name == "location")
			{
				std::fprintf(stderr, "talvenor: '%s' writes the file that --output names; it does not take --param location=%s: give the file to write with --output\n",
					descriptor->guiName.c_str(), value.c_str());
				return 2;
			}
	if (writer && options.output.empty())
	{
		std::fprintf(stderr, "talvenor: '%s' writes a file: give it with --output FILE\n", descriptor->guiName.c_str());
		return 2;
	}
	if (!options.output.empty() && !checkOutput(options.output))
		return 1;
	if (writer)
	{
		if (!writesSuch(*descriptor, *io, options.output))
			return 2;
		io->setLocation(options.output);
	}
	else if (io && !options.output.empty() && !writesDataFileAs(factories, options.output))
		return 2;
	if (!options.params.empty())
	{
		Properties params;
		for (const auto& [name, value] : options.params)
		{
			const ParameterBase* parameter = algorithm->parameter(name);
			if (!parameter)
			{
				std::fprintf(stderr, "talvenor: '%s' has no parameter '%s'; '%s describe %s' lists its parameters\n", descriptor->guiName.c_str(),
					name.c_str(), commandName().c_str(), shellWord(descriptor->id).c_str());
				return 2;
			}
			if (!parameter->acceptsText(value))
			{
				const std::string expected = parameter->expectedText();
				std::fprintf(stderr, "talvenor: parameter '%s' does not take the value '%s'%s%s\n", name.c_str(), value.c_str(),
							 expected.empty() ? "" : "; expected ", expected.c_str());
				return 2;
			}
			params.setParam(name, parameter->storedText(value));
		}
		algorithm->configure(&params);
	}
	if (io && io->ioMode() == IoAlgorithm::Read && io->location().empty())
	{
		std::fprintf(stderr, "talvenor: '%s' reads a file: give it with --param location=FILE\n", descriptor->guiName.c_str());
		return 2;
	}
	// A file that is not there is said as for --input; a folder only where the algorithm reads
	// folders.
	if (io && io->ioMode() == IoAlgorithm::Read && !((io->supportedLocations() & IoAlgorithm::DirectoryLocation) && Filesystem::Path(io->location()).isDirectory()) &&
		!checkReadable(io->location()))
		return 1;
	// Nor may an output replace a file that the algorithm reads through a parameter, or one in a
	// folder that it or an input reads; those are known now that it is made and configured.
	if (!options.output.empty())
	{
		std::vector<App::ReadSource> read = App::parameterSources(*algorithm);
		for (const std::string& input : options.inputs)
			read.push_back({input, "", ""});
		if (const std::string replaced = App::replacedSource(options.output, read); !replaced.empty())
		{
			std::fprintf(stderr, "talvenor: cannot write '%s': %s; give the output another name\n", options.output.c_str(), replaced.c_str());
			return 2;
		}
	}

	// A value within its range that asks more of these inputs than the algorithm takes (a grid of
	// too many voxels) is refused now, rather than after the work it would start.
	if (const std::string refusal = algorithm->parameterRefusal(); !refusal.empty())
	{
		std::fprintf(stderr, "talvenor: %s\n", refusal.c_str());
		return 2;
	}

	// A NIfTI file keeps one image set: a run that is known to leave more or fewer to keep is refused
	// before it runs, rather than after the work.
	if (!writer && isNifti(options.output) && !niftiHoldsForecast(*algorithm, selection, options.output))
		return 2;

	// Each input with its file and, where the algorithm describes its inputs, its role: which
	// collection is moved onto which.
	const int combination = AlgorithmFactory::matchAcceptedInputs(*descriptor, selection);
	for (int i = 0; i < selection.size(); ++i)
	{
		std::string kind = AlgorithmFactory::inputKind(*descriptor, *selection[i]), role;
		if (combination >= 0)
		{
			const auto& input = descriptor->accepted[static_cast<std::size_t>(combination)].at(static_cast<std::size_t>(i));
			kind = input.kind;
			role = input.role;
		}
		const std::string& name = selection[i]->name();
		const std::string& focus = focused[static_cast<std::size_t>(i)];
		std::printf("input %d%s: %s%s from %s%s\n", i + 1, role.empty() ? "" : (" (" + role + ")").c_str(), kind.c_str(),
			name.empty() ? "" : (" " + quoted(name)).c_str(), sources[static_cast<std::size_t>(i)].c_str(), focus.empty() ? "" : (", in focus " + quoted(focus)).c_str());
	}
	App::flushReport();

	// Image math runs on the GPU when a context is current on this thread and evaluation is on.
	ImageMath::internal::setGpuEvaluationEnabled(options.gpu);
	std::unique_ptr<GL::Context> context = options.gpu ? GL::Context::create() : nullptr;
	if (context)
		context->makeCurrent();

	algorithm->setProgress(display.progress());
	algorithm->compute();
	algorithm->setProgress(nullptr);
	const int status = algorithm->status();
	std::printf("%s: status %d\n", descriptor->id.c_str(), status);
	if (status != Algorithm::Success)
	{
		std::fprintf(stderr, "talvenor: '%s' failed with status %d\n", descriptor->guiName.c_str(), status);
		return 1;
	}

	OwningDataList outputs = algorithm->takeOutput();
	const DataList produced = outputs.dataList();
	for (int i = 0; i < produced.size(); ++i)
		std::printf("output %d: %s\n", i, produced[i]->name().c_str());
	App::flushReport();
	// A result is not thrown away without a word: the outputs, or for an algorithm that works on
	// its inputs in place, the inputs as the run left them.
	if (!writer && options.output.empty() && (produced.size() > 0 || selection.size() > 0))
		std::fprintf(stderr, "talvenor: nothing was written; give --output FILE.tvf to keep %s\n",
			produced.size() > 0 ? "the outputs" : "the inputs as the run left them");
	if (writer || options.output.empty())
		return 0;

	// An algorithm that works on its inputs in place and hands out nothing writes its inputs as
	// they are now.
	const DataList written = produced.size() > 0 ? produced : selection;
	if (written.size() == 0)
	{
		std::fprintf(stderr, "talvenor: '%s' produced nothing to write\n", descriptor->guiName.c_str());
		return 1;
	}
	if (isNifti(options.output))
		return writeNifti(*descriptor, written, options.output) ? 0 : 1;
	TalvenorFileIoAlgorithm file(written);
	file.setLocation(options.output);
	file.compute();
	if (file.status() != Algorithm::Success)
	{
		std::fprintf(stderr, "talvenor: cannot write '%s'\n", options.output.c_str());
		return 1;
	}
	return 0;
}

// "800x600" into its two sizes; false for anything else or sizes outside 1 to 8192.
bool parseSize(const std::string& text, int& width, int& height)
{
	const auto x = text.find('x');
	if (x == std::string::npos)
		return false;
	auto number = [](const std::string& part, int& out) {
		if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos)
			return false;
		out = std::stoi(part);
		return out >= 1 && out <= 8192;
	};
	return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// The structures of a collection, or of the focused (else the first) collection of a set of
// collections: the selectable object whose elements have identifiers. A set without focus is
// given its first collection. Null for anything else.
Selectable* structuresOf(Data* data)
{
	auto* selectable = dynamic_cast<Selectable*>(data);
	if (!selectable || selectable->size() == 0)
		return nullptr;
	if (!selectable->elementIdentifier(0).empty())
		return selectable;
	// A set is told by its children, which are groups themselves.
	auto* compound = dynamic_cast<CompoundData*>(data);
	if (!compound)
		return nullptr;
	const DataList children = compound->children();
	for (int c = 0; c < children.size(); ++c)
		if (!dynamic_cast<CompoundData*>(children[c]))
			return nullptr;
	if (selectable->focus() < 0 || selectable->focus() >= children.size())
		selectable->setFocus(0);
	const int focus = selectable->focus();
	return focus >= 0 && focus < children.size() ? structuresOf(children[focus]) : nullptr;
}

// The focused (else the first) collection of a set of collections; null for anything else, a
// collection included.
Data* focusedCollectionOf(Data* data)
{
	auto* selectable = dynamic_cast<Selectable*>(data);
	auto* compound = dynamic_cast<CompoundData*>(data);
	if (!selectable || !compound || selectable->size() == 0 || !selectable->elementIdentifier(0).empty())
		return nullptr;
	const DataList children = compound->children();
	for (int c = 0; c < children.size(); ++c)
		if (!dynamic_cast<CompoundData*>(children[c]))
			return nullptr;
	const int focus = selectable->focus() >= 0 && selectable->focus() < children.size() ? selectable->focus() : 0;
	return children[focus];
}

// Whether the view draws the object: a set is drawn through its focused collection, which a view
// may refuse where it takes the set (a 2-D collection in a volume view).
bool drawnIn(const GUI::View& view, Data* data)
{
	Data* collection = focusedCollectionOf(data);
	return view.isShown(data) && (!collection || view.isShown(collection));
}

// Whether an object has anything to draw: a collection without structures and without content of
// its own (or a set whose collection in focus is such) draws an empty picture. Empty, the words
// for what it lacks, else "".
std::string nothingToDraw(Data* data)
{
	if (dynamic_cast<SharedImageSet*>(data))
		return "";
	Data* collection = focusedCollectionOf(data);
	Data* drawn = collection ? collection : data;
	const auto* selectable = dynamic_cast<const Selectable*>(drawn);
	if ((selectable && selectable->size() > 0) || !drawn->bounds().isEmpty())
		return "";
	const std::string named = quoted(drawn->name()) + (collection ? " (in focus in " + quoted(data->name()) + ")" : "");
	return selectable ? "the collection " + named + " holds no structures" : quoted(drawn->name()) + " is empty";
}

// Focuses the structure of that identifier in every collection shown, or the first structure of
// a collection without focus when no identifier is given. False, and said, when no collection
// holds the identifier.
bool focusStructures(const DataList& loaded, const Options& options)
{
	bool found = false;
	std::string known;
	for (int i = 0; i < loaded.size(); ++i)
	{
		Selectable* structures = structuresOf(loaded[i]);
		if (!structures)
			continue;
		for (int s = 0; s < structures->size(); ++s)
		{
			const std::string identifier = structures->elementIdentifier(s);
			known += (known.empty() ? "" : ", ") + identifier;
			if (!options.focus.empty() && identifier == options.focus && !found)
			{
				structures->setFocus(s);
				found = true;
			}
		}
		if (options.focus.empty() && structures->focus() < 0)
			structures->setFocus(0);
	}
	if (options.focus.empty() || found)
		return true;
	std::fprintf(stderr, "talvenor: no structure '%s' in '%s'%s%s\n", options.focus.c_str(), options.file.c_str(),
		known.empty() ? "" : "; its structures: ", known.c_str());
	return false;
}

// The box of the content of the first focused structure among the objects taken, whose outline
// the built-in sheets draw; empty when none is focused.
Geometry::AlignedBox focusedBounds(const DataList& loaded, const std::function<bool(int)>& taken)
{
	for (int i = 0; i < loaded.size(); ++i)
		if (const Selectable* structures = taken(i) ? structuresOf(loaded[i]) : nullptr; structures && structures->focus() >= 0)
			if (Geometry::AlignedBox box = structures->elementBounds(structures->focus()); !box.isEmpty())
				return box;
	return {};
}

// The first object with a focused structure (the one holding the structure asked for with
// --focus); -1 when there is none.
int focusedObject(const DataList& loaded)
{
	for (int i = 0; i < loaded.size(); ++i)
		if (const Selectable* structures = structuresOf(loaded[i]); structures && structures->focus() >= 0)
			return i;
	return -1;
}

// Asks the registered display handlers, without showing anything, in which kinds of view they
// would show an object: a volume view, a slice of 3-D data or a slice of 2-D data (its slice flag
// false), in which 2-D collections alone are shown.
class ViewFit
{
public:
	enum Kind { Volume, Slice, FlatSlice };

	ViewFit()
	{
		m_display.addRegisteredHandlers();
		m_views[Volume] = std::make_unique<GUI::View>(m_display, std::make_unique<GlVolumeView>());
		m_views[Slice] = std::make_unique<GUI::View>(m_display, std::make_unique<GlSliceView>());
		auto flat = std::make_unique<GlSliceView>();
		flat->slice().setSliceOf3dData(false);
		m_views[FlatSlice] = std::make_unique<GUI::View>(m_display, std::move(flat));
	}

	bool fits(const Data* data, Kind kind) const { return data && m_display.handlerFor(data, *m_views[kind]); }

	// Whether the object is 2-D: the handlers show it (and a set's focused collection) in slices of
	// 2-D data.
	bool isFlat(Data* data) const
	{
		Data* collection = dynamic_cast<Data*>(structuresOf(data));
		return fits(data, FlatSlice) && (!collection || fits(collection, FlatSlice));
	}

private:
	// Declared first, so that the views leave it before it goes.
	GUI::DisplayBase m_display;
	std::unique_ptr<GUI::View> m_views[3];
};

// The options a set is drawn with in a slice view: its own, else a grey ramp over the values of
// its current image, so that a set without options shows what it holds.
DisplayOptions2d* displayOptionsOf(SharedImageSet& set)
{
	if (auto* stored = set.components().get<DisplayOptions2d>())
		return stored;
	auto& options = set.components().getOrCreate<DisplayOptions2d>();
	const SharedImage* image = set.empty() ? nullptr : set.get(-1);
	const MemImage* mem = image ? image->mem() : nullptr;
	if (!mem)
		return &options;
	const ImageDescriptor& d = image->descriptor();
	double low = std::numeric_limits<double>::infinity(), high = -low;
	for (std::int64_t i = 0; i < d.numberOfElements(); i += d.channels)
	{
		const double value = d.storedToValue(mem->element(i));
		if (std::isfinite(value))
		{
			low = std::min(low, value);
			high = std::max(high, value);
		}
	}
	if (low <= high)
	{
		options.setWindow(high > low ? high - low : 1.0);
		options.setLevel(high > low ? 0.5 * (low + high) : low);
	}
	return &options;
}

// What of a file that a volume view cannot show is drawn in slice views instead, said after a
// refusal; empty when it holds neither.
std::string inSliceViews(bool imageSets, bool flatCollections)
{
	if (!imageSets && !flatCollections)
		return "";
	const char* what = !flatCollections ? "image sets" : !imageSets ? "2-D collections" : "image sets and 2-D collections";
	return std::string("; ") + what + " are drawn in slice views (--view slice)";
}

// Why a picture in which nothing was drawn shows nothing, said with its refusal: the style sheets
// hide all that is shown, or nothing shown reaches the slice's plane (or, in a volume view, the
// picture).
std::string nothingDrawnCause(const GlView& view, const GlSliceView* slice)
{
	const bool anyVisible = std::any_of(view.objects().begin(), view.objects().end(), [](const GlObject* object) { return object->visible(); });
	if (!anyVisible && (!slice || slice->slice().data().empty()))
		return "its style sheets hide all that is shown of it";
	if (!slice)
		return "nothing shown reaches the picture";
	char at[64];
	std::snprintf(at, sizeof at, "z = %g", slice->sliceOrigin().z());
	return slice->slice().isSliceOf3dData() ? std::string("nothing shown crosses the slice at ") + at
											: std::string("nothing shown lies in the slice's plane ") + at;
}

// Loads a file and shows every object of it that a registered display handler takes in one
// offscreen view (and, in a slice view, its image sets), then writes the picture.
int show(const PluginLoader& loader, const Options& options)
{
	int width = 0, height = 0;
	if (options.file.empty())
	{
		std::fprintf(stderr, "talvenor: show needs a file\n");
		return 2;
	}
	if (options.output.empty())
	{
		std::fprintf(stderr, "talvenor: show writes a picture: give it with --output FILE.png\n");
		return 2;
	}
	if (!options.view.empty() && options.view != "volume" && options.view != "slice")
	{
		std::fprintf(stderr, "talvenor: --view takes volume or slice, not '%s'\n", options.view.c_str());
		return 2;
	}
	if (!parseSize(options.size, width, height))
	{
		std::fprintf(stderr, "talvenor: --size takes WIDTHxHEIGHT (1 to 8192 each), not '%s'\n", options.size.c_str());
		return 2;
	}
	if (!endsWithAny(options.output, {".png"}))
	{
		std::fprintf(stderr, "talvenor: cannot write '%s': show writes PNG pictures; give --output FILE.png\n", options.output.c_str());
		return 2;
	}
	if (!outputIsNoInput(options.output, {options.file}))
		return 2;
	if (!checkOutput(options.output))
		return 1;

	OwningDataList data;
	if (!loadInput(algorithmFactories(loader), options.file, data))
		return 1;
	const DataList loaded = data.dataList();
	if (!focusStructures(loaded, options))
		return 1;
	std::vector<SharedImageSet*> sets;
	for (int i = 0; i < loaded.size(); ++i)
		if (auto* set = dynamic_cast<SharedImageSet*>(loaded[i]))
			sets.push_back(set);
	// Image sets and 2-D collections are drawn in slice views only: a file of nothing else is shown
	// in one.
	const ViewFit fit;
	std::vector<bool> flat;
	for (int i = 0; i < loaded.size(); ++i)
		flat.push_back(fit.isFlat(loaded[i]));
	const int flatObjects = static_cast<int>(std::count(flat.begin(), flat.end(), true));
	const bool onlySlices = loaded.size() > 0 && static_cast<int>(sets.size()) + flatObjects == loaded.size();
	const std::string kind = !options.view.empty() ? options.view : onlySlices ? "slice" : "volume";

	std::unique_ptr<GL::Context> context = GL::Context::create();
	if (!context || !context->makeCurrent())
	{
		std::fprintf(stderr, "talvenor: cannot draw: no OpenGL context\n");
		return 1;
	}

	// A slice cuts through the focused structure, so that its outline shows, else through the
	// centre of everything (of a slice of 2-D data: of the image sets and 2-D collections, which
	// lie in one plane). It is a slice of 2-D data when the focused structure's collection (else the
	// first that a slice shows) is 2-D.
	int subject = focusedObject(loaded);
	for (int i = 0; subject < 0 && i < loaded.size(); ++i)
		if (fit.fits(loaded[i], ViewFit::Slice) || fit.fits(loaded[i], ViewFit::FlatSlice))
			subject = i;
	const bool flatSlice = kind == "slice" && subject >= 0 && flat[static_cast<std::size_t>(subject)];
	Geometry::AlignedBox box = focusedBounds(loaded, [&](int i) { return flat[static_cast<std::size_t>(i)] == flatSlice; });
	if (box.isEmpty())
		for (int i = 0; i < loaded.size(); ++i)
			if (!flatSlice || dynamic_cast<SharedImageSet*>(loaded[i]) || flat[static_cast<std::size_t>(i)])
				box.addBox(loaded[i]->bounds());
	std::unique_ptr<GlView> glView;
	GlSliceView* sliceView = nullptr;
	if (kind == "slice")
	{
		auto slice = std::make_unique<GlSliceView>();
		slice->slice().setSliceOf3dData(!flatSlice);
		slice->setSlicePlane(box.isEmpty() ? Eigen::Vector3d::Zero() : box.center(), Eigen::Vector3d::UnitZ());
		sliceView = slice.get();
		glView = std::move(slice);
	}
	else
		glView = std::make_unique<GlVolumeView>();

	int shown = 0;
	// What the objects shown lack, when they have nothing to draw.
	std::vector<std::string> empty;
	// Why nothing was drawn in the picture, when nothing was.
	std::string undrawn;
	GlPicture picture;
	{
		GUI::DisplayBase display;
		display.addRegisteredHandlers();
		GUI::View view(display, std::move(glView));
		for (int i = 0; i < loaded.size(); ++i)
			if (view.showData(loaded[i]) && drawnIn(view, loaded[i]))
			{
				++shown;
				if (const std::string lacks = nothingToDraw(loaded[i]); !lacks.empty())
					empty.push_back(lacks);
			}
		if (sliceView)
		{
			GlSlice::DataList list = sliceView->slice().data();
			for (SharedImageSet* set : sets)
				list.emplace_back(set, displayOptionsOf(*set));
			sliceView->slice().setData(std::move(list));
			shown += static_cast<int>(sets.size());
		}
		if (shown > static_cast<int>(empty.size()))
		{
			picture = view.glView()->render(width, height);
			if (!picture.isEmpty() && picture.drawnSamples == 0)
				undrawn = nothingDrawnCause(*view.glView(), sliceView);
		}
	}
	// A picture of nothing but the background would pass for a drawing of the file.
	if (shown > 0 && shown == static_cast<int>(empty.size()))
	{
		std::string lacks;
		for (const std::string& item : empty)
			lacks += (lacks.empty() ? "" : "; ") + item;
		std::fprintf(stderr, "talvenor: nothing to draw in '%s': %s; no picture written\n", options.file.c_str(), lacks.c_str());
		return 1;
	}
	if (shown == 0)
	{
		std::fprintf(stderr, "talvenor: nothing in '%s' can be shown in a %s view%s\n", options.file.c_str(), kind.c_str(),
			kind == "volume" ? inSliceViews(!sets.empty(), flatObjects > 0).c_str() : "");
		return 1;
	}
	// So would a picture in which nothing was drawn, whatever the objects shown hold: it is refused too.
	if (!undrawn.empty())
	{
		std::fprintf(stderr, "talvenor: nothing to draw in '%s': %s; no picture written\n", options.file.c_str(), undrawn.c_str());
		return 1;
	}
	if (std::string error; !picture.savePng(options.output, &error))
	{
		std::fprintf(stderr, "talvenor: cannot write '%s': %s\n", options.output.c_str(), error.c_str());
		return 1;
	}
	std::printf("shown %d of %d objects in a %s view: %s (%dx%d)\n", shown, loaded.size(), kind.c_str(), options.output.c_str(), width, height);
	return 0;
}

}

static int hostMain(int argc, char** argv)
{
	Options options;
	setCommandName(argc > 0 ? argv[0] : nullptr);
	// A mistake on the command line is said with its cause; the whole usage would bury it.
	const auto pointToHelp = [] { std::fprintf(stderr, "see '%s --help' for the commands and their options\n", commandName().c_str()); };
	if (!parse(argc, argv, options))
	{
		pointToHelp();
		return 2;
	}
	if (options.command.empty() || options.command == "help")
	{
		printUsage(options.command.empty() ? stderr : stdout);
		return options.command.empty() ? 2 : 0;
	}
	const CommandSpec* command = commandSpec(options.command);
	if (!command)
	{
		std::fprintf(stderr, "talvenor: unknown command '%s'; the commands are list, describe, run and show\n", options.command.c_str());
		pointToHelp();
		return 2;
	}
	if (!commandTakesOptions(*command, options))
		return 2;

	if (options.verbose)
		Log::setStderrLevel(std::min(Log::stderrLevel(), static_cast<int>(Log::Info)));

	Filesystem::Path folder(options.pluginDir);
	if (!folder.isDirectory())
	{
		std::fprintf(stderr, "talvenor: plug-in folder '%s' %s\n", options.pluginDir.c_str(),
			folder.isFile() ? "is a file, not a folder; give the folder of the plug-in libraries"
			: folder.exists() ? "is not a folder; give the folder of the plug-in libraries"
							  : "does not exist");
		return 1;
	}
	PluginLoader loader;
	if (loader.loadFolder(folder) == 0)
	{
		std::fprintf(stderr, "talvenor: no plug-in could be loaded from '%s'\n", options.pluginDir.c_str());
		return 1;
	}
	if (options.command == "show")
		return show(loader, options);
	if (options.command == "describe")
		return describe(loader, options);
	return options.command == "list" ? list(loader) : run(loader, options);
}

// The thread pools of the libraries below the plug-ins, sized to an address-space limit
// (ulimit -v). Each of their threads reserves address space when it starts: its stack, a malloc
// arena, and for the BLAS a 128 MB work buffer. The BLAS starts its workers when the plug-in that
// uses it is loaded, and a worker whose buffer cannot be mapped retries for ever; the exit then
// waits for it, so a run that did its work never ended. The software renderer crashes when its
// threads cannot start, and OpenMP ends the run when a team cannot be made. Under a limit
// each pool therefore gets at most an eighth of it, the BLAS and OpenMP at least the calling
// thread, the renderer none besides. Without a limit nothing changes; a smaller count a user set
// stays.
static void fitThreadPoolsToMemoryLimit()
{
	rlimit limit{};
	if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return;
	constexpr std::uint64_t MB = std::uint64_t(1) << 20;
	rlimit stackLimit{};
	const std::uint64_t stack = ::getrlimit(RLIMIT_STACK, &stackLimit) == 0 && stackLimit.rlim_cur != RLIM_INFINITY
		? std::max<std::uint64_t>(stackLimit.rlim_cur, 2 * MB) : 32 * MB;
	const std::uint64_t thread = stack + 64 * MB;  // the stack and a malloc arena
	const std::uint64_t share = static_cast<std::uint64_t>(limit.rlim_cur) / 8;
	const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
	const auto fit = [&](std::uint64_t perThread, std::uint64_t least) { return std::min(cores, std::max(least, share / perThread)); };
	// Read by each library when it starts its pool: the BLAS when the plug-in is loaded, the
	// renderer when a context is made.
	const auto cap = [](const char* name, std::uint64_t count) {
		const char* given = std::getenv(name);
		char* end = nullptr;
		const unsigned long long set = given ? std::strtoull(given, &end, 10) : 0;
		// 0 asks the library for one thread per core.
		if (given && *given && end && *end == '\0' && set >= 1 && set <= count)
			return;
		::setenv(name, std::to_string(count).c_str(), 1);
	};
	cap("OPENBLAS_NUM_THREADS", fit(thread + 128 * MB, 1));
	cap("LP_NUM_THREADS", fit(thread, 0));
	// OpenMP has read its environment already, before this program started.
	omp_set_num_threads(static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(omp_get_max_threads()), fit(thread, 1))));
}

// Running out of memory anywhere, in loading plug-ins, reading inputs or running an algorithm,
// ends the run as failed instead of aborting it. A signal that ends a process (an interrupt, a
// closed terminal, a timer, a CPU time limit, another process's kill) removes the temporaries of
// the outputs being written and of archives being extracted or exported, and ends the run as the
// signal would: the old outputs stay as they were. A write past the file size limit fails like
// any other write, and a log on a pipe that nobody reads any more goes quiet while the run
// finishes; a report on standard output that nobody reads ends the run by SIGPIPE.
int main(int argc, char** argv)
{
	// Before any thread starts, so that every thread leaves the signals to the cleanup.
	TemporaryRegistry::removeOnInterrupt();
	fitThreadPoolsToMemoryLimit();
	try
	{
		const int status = hostMain(argc, argv);
		App::flushReport();
		return status;
	}
	catch (const std::bad_alloc&)
	{
		std::fprintf(stderr, "talvenor: out of memory\n");
		return 1;
	}
}
