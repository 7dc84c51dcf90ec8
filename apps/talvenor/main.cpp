// The host application: loads plug-in libraries, lists what they registered and runs algorithms.
//
//   talvenor list [--plugins DIR]
//   talvenor run ALGORITHM [--input FILE]... [--param NAME=VALUE]... [--output FILE] [--plugins DIR] [--no-gpu]
//   talvenor show FILE --output PICTURE.png [--view volume|slice] [--size WIDTHxHEIGHT] [--plugins DIR]
#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/CompoundData.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Filesystem.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Plugin.h"
#include "host/core/PluginLoader.h"
#include "host/core/Progress.h"
#include "host/core/Resource.h"
#include "host/core/String.h"
#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/View.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"
#include "host/io/TalvenorFileIoAlgorithm.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace Talvenor;

namespace {

void printUsage(FILE* out)
{
	std::fprintf(out,
				 "usage: talvenor <command> [options]\n"
				 "commands:\n"
				 "  list                          load the plug-ins and list what each registered\n"
				 "  run ALGORITHM                 run an algorithm, given by id or menu path\n"
				 "  show FILE                     draw the data of a file offscreen into a PNG picture\n"
				 "options:\n"
				 "  --plugins DIR                 folder of plug-in libraries (default: %s)\n"
				 "  --input FILE                  (run) a data file to load; repeatable\n"
				 "  --param NAME=VALUE            (run) an algorithm parameter; repeatable\n"
				 "  --output FILE                 (run) where to write the outputs (.tvf, or .nii for\n"
				 "                                one image set), the inputs of an algorithm that\n"
				 "                                changes them in place, or the\n"
				 "                                location of a writing file algorithm; (show) the\n"
				 "                                picture to write (PNG)\n"
				 "  --no-gpu                      (run) evaluate image math on the CPU only\n"
				 "  --view volume|slice           (show) the kind of view (default: volume); a slice view\n"
				 "                                cuts through the centre of the data, across z\n"
				 "  --size WIDTHxHEIGHT           (show) the picture's size in pixels (default: 800x600)\n",
				 TALVENOR_DEFAULT_PLUGIN_DIR);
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
	std::string file;
	std::string view = "volume";
	std::string size = "800x600";
};

bool parse(int argc, char** argv, Options& options)
{
	auto valueOf = [&](int& i, const std::string& option, std::string& out) {
		if (i + 1 >= argc)
		{
			std::fprintf(stderr, "talvenor: %s needs a value\n", option.c_str());
			return false;
		}
		out = argv[++i];
		return true;
	};
	for (int i = 1; i < argc; ++i)
	{
		std::string arg = argv[i];
		std::string value;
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
			options.params.emplace_back(value.substr(0, eq), value.substr(eq + 1));
		}
		else if (arg == "--no-gpu")
			options.gpu = false;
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
		else if (options.command == "run" && options.algorithm.empty())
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

// Loads one data file through the host's data-file reader, else through a plug-in's reading
// file algorithm that claims it. A file that no reader claims is still handed to a reader of its
// extension, so that the reader's own messages say what is wrong with it.
bool loadInput(const std::vector<const AlgorithmFactory*>& factories, const std::string& path, OwningDataList& data)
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

	auto readWith = [&](IoAlgorithm& reader) {
		reader.setLocation(path);
		reader.compute();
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

int run(const PluginLoader& loader, const Options& options)
{
	if (options.algorithm.empty())
	{
		std::fprintf(stderr, "talvenor: run needs an algorithm id or menu path\n");
		return 2;
	}
	const auto factories = algorithmFactories(loader);
	const AlgorithmFactory::Descriptor* descriptor = nullptr;
	for (const AlgorithmFactory* factory : factories)
		if ((descriptor = factory->algorithmDescriptor(options.algorithm)))
			break;
	if (!descriptor)
	{
		std::fprintf(stderr, "talvenor: unknown algorithm '%s'\n", options.algorithm.c_str());
		return 1;
	}

	// Inputs are loaded first, through the host's reader or a plug-in's reading file algorithm;
	// a reading file algorithm run on its own takes its file from --param location=FILE.
	OwningDataList inputs;
	for (const auto& path : options.inputs)
		if (!loadInput(factories, path, inputs))
			return 1;

	const DataList selection = inputs.dataList();
	if (!descriptor->test(selection))
	{
		const std::string why = descriptor->mismatch ? descriptor->mismatch(selection) : "";
		std::fprintf(stderr, "talvenor: the inputs do not fit '%s'%s%s\n", descriptor->guiName.c_str(), why.empty() ? "" : ": ", why.c_str());
		return 1;
	}
	std::unique_ptr<Algorithm> algorithm = descriptor->create(selection);
	if (!algorithm)
	{
		std::fprintf(stderr, "talvenor: cannot create '%s'\n", descriptor->guiName.c_str());
		return 1;
	}

	auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
	const bool writer = io && io->ioMode() == IoAlgorithm::Write;
	if (writer && options.output.empty())
	{
		std::fprintf(stderr, "talvenor: '%s' writes a file: give it with --output FILE\n", descriptor->guiName.c_str());
		return 2;
	}
	if (!options.output.empty() && !checkOutput(options.output))
		return 1;
	if (writer)
		io->setLocation(options.output);
	if (!options.params.empty())
	{
		Properties params;
		for (const auto& [name, value] : options.params)
		{
			const ParameterBase* parameter = algorithm->parameter(name);
			if (!parameter)
			{
				std::fprintf(stderr, "talvenor: '%s' has no parameter '%s'\n", descriptor->guiName.c_str(), name.c_str());
				return 1;
			}
			if (!parameter->acceptsText(value))
			{
				const std::string expected = parameter->expectedText();
				std::fprintf(stderr, "talvenor: parameter '%s' does not take the value '%s'%s%s\n", name.c_str(), value.c_str(),
							 expected.empty() ? "" : "; expected ", expected.c_str());
				return 2;
			}
			params.setParam(name, value);
		}
		algorithm->configure(&params);
	}
	if (io && io->ioMode() == IoAlgorithm::Read && io->location().empty())
	{
		std::fprintf(stderr, "talvenor: '%s' reads a file: give it with --param location=FILE\n", descriptor->guiName.c_str());
		return 2;
	}

	// Image math runs on the GPU when a context is current on this thread and evaluation is on.
	ImageMath::internal::setGpuEvaluationEnabled(options.gpu);
	std::unique_ptr<GL::Context> context = options.gpu ? GL::Context::create() : nullptr;
	if (context)
		context->makeCurrent();

	// Carriage returns only make sense on a terminal; a log or a pipe gets whole lines.
	TextProgress progress(std::cerr, 30, isatty(STDERR_FILENO) ? TextProgress::Mode::InPlace : TextProgress::Mode::Lines);
	algorithm->setProgress(&progress);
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
	if (writer)
		return 0;
	if (!options.output.empty())
	{
		// An algorithm that works on its inputs in place and hands out nothing writes its inputs
		// as they are now.
		const DataList written = produced.size() > 0 ? produced : selection;
		if (written.size() == 0)
		{
			std::fprintf(stderr, "talvenor: '%s' produced nothing to write\n", descriptor->guiName.c_str());
			return 1;
		}
		// A NIfTI name takes a single image set; everything else goes into a data file.
		const std::string lower = String::toLowerCopy(options.output);
		const bool nifti = String::endsWith(lower, ".nii") || String::endsWith(lower, ".nii.gz");
		auto* images = written.size() == 1 ? dynamic_cast<SharedImageSet*>(written[0]) : nullptr;
		if (nifti && !images)
		{
			std::fprintf(stderr, "talvenor: cannot write '%s': a NIfTI file holds exactly one image set\n", options.output.c_str());
			return 1;
		}
		std::unique_ptr<IoAlgorithm> writer;
		if (nifti)
			writer = std::make_unique<NiftiIoAlgorithm>(images);
		else
			writer = std::make_unique<TalvenorFileIoAlgorithm>(written);
		writer->setLocation(options.output);
		writer->compute();
		if (writer->status() != Algorithm::Success)
		{
			std::fprintf(stderr, "talvenor: cannot write '%s'\n", options.output.c_str());
			return 1;
		}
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

// Loads a file and shows every object of it that a registered display handler takes in one
// offscreen view, then writes the picture.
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
	if (options.view != "volume" && options.view != "slice")
	{
		std::fprintf(stderr, "talvenor: --view takes volume or slice, not '%s'\n", options.view.c_str());
		return 2;
	}
	if (!parseSize(options.size, width, height))
	{
		std::fprintf(stderr, "talvenor: --size takes WIDTHxHEIGHT (1 to 8192 each), not '%s'\n", options.size.c_str());
		return 2;
	}
	if (!checkOutput(options.output))
		return 1;

	OwningDataList data;
	if (!loadInput(algorithmFactories(loader), options.file, data))
		return 1;
	std::unique_ptr<GL::Context> context = GL::Context::create();
	if (!context || !context->makeCurrent())
	{
		std::fprintf(stderr, "talvenor: cannot draw: no OpenGL context\n");
		return 1;
	}

	const DataList loaded = data.dataList();
	Geometry::AlignedBox box;
	for (int i = 0; i < loaded.size(); ++i)
		box.addBox(loaded[i]->bounds());
	std::unique_ptr<GlView> glView;
	if (options.view == "slice")
	{
		auto slice = std::make_unique<GlSliceView>();
		slice->setSlicePlane(box.isEmpty() ? Eigen::Vector3d::Zero() : box.center(), Eigen::Vector3d::UnitZ());
		glView = std::move(slice);
	}
	else
		glView = std::make_unique<GlVolumeView>();

	int shown = 0;
	GlPicture picture;
	{
		GUI::DisplayBase display;
		display.addRegisteredHandlers();
		GUI::View view(display, std::move(glView));
		for (int i = 0; i < loaded.size(); ++i)
		{
			// A set of collections shows its focused collection; one stored without focus shows its
			// first. A set is told by its children, which are groups themselves.
			auto* selectable = dynamic_cast<Selectable*>(loaded[i]);
			auto* compound = dynamic_cast<CompoundData*>(loaded[i]);
			if (selectable && compound && selectable->focus() < 0)
			{
				const DataList children = compound->children();
				bool groups = children.size() > 0;
				for (int c = 0; c < children.size(); ++c)
					groups = groups && dynamic_cast<CompoundData*>(children[c]);
				if (groups)
					selectable->setFocus(0);
			}
			shown += view.showData(loaded[i]);
		}
		if (shown > 0)
			picture = view.glView()->render(width, height);
	}
	if (shown == 0)
	{
		std::fprintf(stderr, "talvenor: nothing in '%s' can be shown in a %s view\n", options.file.c_str(), options.view.c_str());
		return 1;
	}
	if (!picture.savePng(options.output))
	{
		std::fprintf(stderr, "talvenor: cannot write '%s'\n", options.output.c_str());
		return 1;
	}
	std::printf("shown %d of %d objects in a %s view: %s (%dx%d)\n", shown, loaded.size(), options.view.c_str(),
		options.output.c_str(), width, height);
	return 0;
}

}

static int hostMain(int argc, char** argv)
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
	if (options.command != "list" && options.command != "run" && options.command != "show")
	{
		std::fprintf(stderr, "talvenor: unknown command '%s'\n", options.command.c_str());
		printUsage(stderr);
		return 2;
	}

	Filesystem::Path folder(options.pluginDir);
	if (!folder.isDirectory())
	{
		std::fprintf(stderr, "talvenor: plug-in folder '%s' does not exist\n", options.pluginDir.c_str());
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
	return options.command == "list" ? list(loader) : run(loader, options);
}

// Running out of memory anywhere, in loading plug-ins, reading inputs or running an algorithm,
// ends the run as failed instead of aborting it.
int main(int argc, char** argv)
{
	try
	{
		return hostMain(argc, argv);
	}
	catch (const std::bad_alloc&)
	{
		std::fprintf(stderr, "talvenor: out of memory\n");
		return 1;
	}
}
