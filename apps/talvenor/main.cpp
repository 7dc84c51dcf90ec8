// The host application: loads plug-in libraries and lists what they registered.
//
//   talvenor list [--plugins DIR]
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Log.h"
#include "host/core/Plugin.h"
#include "host/core/PluginLoader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

void printUsage(FILE* out)
{
	std::fprintf(out,
				 "usage: talvenor <command> [options]\n"
				 "commands:\n"
				 "  list             load the plug-ins and list what each registered\n"
				 "options:\n"
				 "  --plugins DIR    folder of plug-in libraries (default: %s)\n",
				 TALVENOR_DEFAULT_PLUGIN_DIR);
}

struct Options
{
	std::string command;
	std::string pluginDir = TALVENOR_DEFAULT_PLUGIN_DIR;
};

bool parse(int argc, char** argv, Options& options)
{
	for (int i = 1; i < argc; ++i)
	{
		std::string arg = argv[i];
		if (arg == "--plugins")
		{
			if (i + 1 >= argc)
			{
				std::fprintf(stderr, "talvenor: --plugins needs a folder\n");
				return false;
			}
			options.pluginDir = argv[++i];
		}
		else if (arg == "-h" || arg == "--help")
		{
			options.command = "help";
		}
		else if (options.command.empty())
			options.command = arg;
		else
		{
			std::fprintf(stderr, "talvenor: unexpected argument '%s'\n", arg.c_str());
			return false;
		}
	}
	return true;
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
		{
			for (const auto& factory : lib->algorithmFactories())
			{
				std::printf("  algorithm factory \"%s\"\n", factory->name().c_str());
				for (const auto& d : factory->algorithmDescriptors())
					std::printf("    algorithm %s  [%s]\n", d.id.c_str(), d.guiName.c_str());
			}
		}
	}
	std::printf("display handlers\n");
	for (const auto& id : DataDisplayHandlerFactory::registeredIds())
		std::printf("  %s\n", id.c_str());
	std::printf("data components\n");
	for (const auto& id : DataComponentFactory::get().registeredIds())
		std::printf("  %s\n", id.c_str());
	return 0;
}

}

int main(int argc, char** argv)
{
	Options options;
	if (!parse(argc, argv, options))
	{
		printUsage(stderr);
		return 2;
	}
	if (options.command.empty() || options.command == "help")
	{
		printUsage(options.command.empty() ? stderr : stdout);
		return options.command.empty() ? 2 : 0;
	}
	if (options.command != "list")
	{
		std::fprintf(stderr, "talvenor: unknown command '%s'\n", options.command.c_str());
		printUsage(stderr);
		return 2;
	}

	Log::setStderrLevel(Log::Warning);
	Filesystem::Path folder(options.pluginDir);
	if (!folder.isDirectory())
	{
		std::fprintf(stderr, "talvenor: plug-in folder '%s' does not exist\n", options.pluginDir.c_str());
		return 1;
	}
	PluginLoader loader;
	int loaded = loader.loadFolder(folder);
	if (loaded == 0)
	{
		std::fprintf(stderr, "talvenor: no plug-in could be loaded from '%s'\n", options.pluginDir.c_str());
		return 1;
	}
	return list(loader);
}
