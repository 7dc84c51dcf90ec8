/*
 * Loads small plug-in libraries built for the tests through PluginLoader and checks what it
 * accepts, refuses and logs. A load must leave one initialised plug-in listed under its id, and an
 * unload must remove both the listing and the library's own registration. Refusals are checked in
 * pairs: a null result, and an error captured by a sink that has to exist before the failing call.
 * The descriptor rules are also tested directly on strings, without any library.
 */
#include "host/core/Log.h"
#include "host/core/Plugin.h"
#include "host/core/PluginLoader.h"

#include <gtest/gtest.h>

using namespace Talvenor;

namespace {

// The path is built without looking at the disk, so a name with no library behind it, such as
// DoesNotExist, serves to test the refusal.
std::string testPlugin(const std::string& name)
{
	return std::string(TALVENOR_BINARY_DIR) + "/test-plugins/lib" + name + ".so";
}

bool loggedErrorContaining(const Log::CaptureSink& sink, const std::string& part)
{
	for (const auto& e : sink.entries())
		if (e.level == Log::Error && e.category == "Core.PluginLoader" && e.message.find(part) != std::string::npos)
			return true;
	return false;
}

}

TEST(PluginLoader, LoadsCreatesInitialisesOnceAndUnloads)
{
	PluginLoader loader;
	PluginBase* plugin = loader.load(testPlugin("TestGoodPlugin"));
	ASSERT_NE(plugin, nullptr);
	// The plug-in reports its initialisation count in its description, so 1 shows that load()
	// initialised it, and did so once.
	EXPECT_EQ(plugin->description(), "init calls: 1");
	EXPECT_TRUE(plugin->dependencies().empty());

	auto plugins = loader.plugins();
	ASSERT_EQ(plugins.size(), 1u);
	EXPECT_EQ(plugins[0].id, "Test.Good");
	EXPECT_EQ(plugins[0].initResult, 0);
	EXPECT_EQ(loader.plugin("Test.Good"), plugin);

	auto ids = PluginAutoRegistrationGuard::registeredIds();
	EXPECT_NE(std::find(ids.begin(), ids.end(), "Test.Good"), ids.end());

	EXPECT_TRUE(loader.unload("Test.Good"));
	EXPECT_FALSE(loader.unload("Test.Good"));
	EXPECT_TRUE(loader.plugins().empty());
	ids = PluginAutoRegistrationGuard::registeredIds();
	EXPECT_EQ(std::find(ids.begin(), ids.end(), "Test.Good"), ids.end()) << "the guard goes with the library";
}

TEST(PluginLoader, RefusesTheSameIdTwice)
{
	PluginLoader loader;
	ASSERT_NE(loader.load(testPlugin("TestGoodPlugin")), nullptr);
	// Created after the first load, so that only the second one can supply the expected error.
	Log::CaptureSink sink;
	EXPECT_EQ(loader.load(testPlugin("TestGoodPlugin")), nullptr);
	EXPECT_TRUE(loggedErrorContaining(sink, "already loaded"));
	EXPECT_EQ(loader.plugins().size(), 1u);
}

TEST(PluginLoader, RefusesLibrariesThatAreNotAcceptablePlugins)
{
	struct Case
	{
		std::string path;
		std::string message;
	};
	const Case cases[] = {
		{testPlugin("TestNoSymbols"), "not a plug-in library"},
		{testPlugin("TestWrongMagic"), "does not begin with the plug-in magic text"},
		{testPlugin("TestWrongHost"), "built for host version 3.1.0"},
		{testPlugin("DoesNotExist"), "no such file"},
		{std::string(TALVENOR_TEST_FIXTURES) + "/not-a-library.so", "Cannot load plug-in"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.path);
		PluginLoader loader;
		Log::CaptureSink sink;
		EXPECT_EQ(loader.load(c.path), nullptr);
		EXPECT_TRUE(loggedErrorContaining(sink, c.message));
		EXPECT_TRUE(loader.plugins().empty());
	}
}

TEST(PluginLoader, DescriptorRules)
{
	struct Case
	{
		const char* descriptor;
		bool accepted;
	};
	// Versions 4.4.6 and 4.0.1 pass while 5.0.0 does not, so minor and patch numbers may differ.
	// The build flags may be absent and the plug-in version empty, but the magic text must come
	// first and the host version must have a value.
	const Case cases[] = {
		{"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=", true},
		{"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.0.1|pluginversion=2", true},
		{"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=5.0.0", false},
		{"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|pluginversion=1", false},
		{"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=", false},
		{"", false},
		{"hostversion=4.4.6", false},
	};
	for (const auto& c : cases)
	{
		std::string why;
		EXPECT_EQ(PluginLoader::checkDescriptor(c.descriptor, &why), c.accepted) << c.descriptor;
		// The reason is filled in exactly when the descriptor is refused.
		EXPECT_EQ(why.empty(), c.accepted) << c.descriptor;
	}
}

TEST(PluginLoader, FolderLoadingReportsAMissingFolder)
{
	PluginLoader loader;
	Log::CaptureSink sink;
	EXPECT_EQ(loader.loadFolder("/nonexistent/plugins"), 0);
	EXPECT_TRUE(loggedErrorContaining(sink, "does not exist"));
}
