/*
 * Registers small algorithm classes with a named factory and checks what the resulting descriptors
 * do. Each class has a static createCompatible(): a descriptor's test() only asks it whether a
 * selection fits, while create() also has it build the algorithm and then fills in the factory
 * info and any properties. Log messages are checked through a capture sink made before the call
 * that should write them. The last test changes IO settings shared by the whole process and puts
 * them back at its end.
 */
#include "host/core/AlgorithmFactory.h"
#include "host/core/Data.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Talvenor;

namespace {

class MeshStandIn : public Data
{
public:
	int kind() const override { return KindMesh; }
};

// Accepts exactly one data item.
class OneItemAlgorithm : public Algorithm
{
public:
	// The parameter gets its name, its default 0 and its owner, so an entry called "value" in a
	// block of properties can set it.
	OneItemAlgorithm() : value("value", 0, this) {}
	void compute() override {}
	// A null out only asks whether the data fits. Otherwise the new algorithm is handed over
	// through it and the caller has to take ownership. A refusal leaves out untouched.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		if (out)
			*out = new OneItemAlgorithm;
		return true;
	}
	Parameter<int> value;
};

// Takes the list by value, as some algorithm classes do.
class ByValueAlgorithm : public Algorithm
{
public:
	void compute() override {}
	// Accepts a selection of any length, so the same two items that OneItemAlgorithm refuses give
	// an algorithm here.
	static bool createCompatible(DataList, Algorithm** out)
	{
		if (out)
			*out = new ByValueAlgorithm;
		return true;
	}
};

class ThrowingAlgorithm : public Algorithm
{
public:
	void compute() override {}
	// Throws only when it is asked to create, so the compatibility test passes and the failure
	// comes from create() alone.
	static bool createCompatible(const DataList&, Algorithm** out)
	{
		if (out)
			throw std::runtime_error("no memory for it");
		return true;
	}
};

class FileAlgorithm : public IoAlgorithm
{
public:
	// Deriving from IoAlgorithm is what lets the global settings reach this class. It reads from a
	// file, so it accepts only an empty selection.
	FileAlgorithm() : IoAlgorithm(Read), value("value", 0, this) {}
	void compute() override {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new FileAlgorithm;
		return true;
	}
	Parameter<int> value;
};

class PlainFactory : public AlgorithmFactory
{
public:
	explicit PlainFactory(std::string name) : AlgorithmFactory(std::move(name)) {}
};

}

TEST(RegisterAlgorithm, FullIdAndDuplicateRefusal)
{
	PlainFactory anatomy("Anatomy");
	anatomy.registerAlgorithm<OneItemAlgorithm>("AnatomyPluginSmoothMeshes", "Anatomy;Smooth Meshes");
	ASSERT_EQ(anatomy.algorithmDescriptors().size(), 1u);
	// The full id is the factory's name, a dot and the id given at registration.
	EXPECT_EQ(anatomy.algorithmDescriptors()[0].id, "Anatomy.AnatomyPluginSmoothMeshes");
	EXPECT_EQ(anatomy.algorithmDescriptors()[0].guiName, "Anatomy;Smooth Meshes");
	EXPECT_EQ(anatomy.idFor<OneItemAlgorithm>(), "Anatomy.AnatomyPluginSmoothMeshes");

	Log::CaptureSink sink;
	// The id alone decides, although the class and the GUI name differ. The first registration
	// stays as it was, and the refused class gets no id.
	anatomy.registerAlgorithm<ByValueAlgorithm>("AnatomyPluginSmoothMeshes", "Anatomy;Other");
	EXPECT_TRUE(sink.contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Anatomy.AnatomyPluginSmoothMeshes"));
	ASSERT_EQ(anatomy.algorithmDescriptors().size(), 1u);
	EXPECT_EQ(anatomy.algorithmDescriptors()[0].guiName, "Anatomy;Smooth Meshes");
	EXPECT_EQ(anatomy.idFor<OneItemAlgorithm>(), "Anatomy.AnatomyPluginSmoothMeshes");
	EXPECT_EQ(anatomy.idFor<ByValueAlgorithm>(), "");

	PlainFactory unnamed("");
	unnamed.registerAlgorithm<OneItemAlgorithm>("Plain", "Tools;Plain");
	EXPECT_EQ(unnamed.algorithmDescriptors()[0].id, "Plain");
}

TEST(RegisterAlgorithm, CreatorAndCompatibilityTest)
{
	PlainFactory factory("Anatomy");
	factory.registerAlgorithm<OneItemAlgorithm>("AnatomyPluginSmoothMeshes", "Anatomy;Smooth Meshes");
	factory.registerAlgorithm<ByValueAlgorithm>("AnatomyPluginASCAlgorithm", "Anatomy;Edit");
	// Taken after both registrations, since adding another descriptor could move the ones already
	// there.
	const auto& one = factory.algorithmDescriptors()[0];

	MeshStandIn a, b;
	DataList two;
	two.add(&a);
	two.add(&b);
	Log::CaptureSink sink;
	EXPECT_FALSE(one.test(two));
	EXPECT_EQ(one.create(two), nullptr);
	EXPECT_EQ(sink.count(), 0) << "a refused selection is silent";

	DataList single;
	single.add(&a);
	EXPECT_TRUE(one.test(single));
	auto created = one.create(single);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(created->factoryInfo().id, "Anatomy.AnatomyPluginSmoothMeshes");
	// The name is the last part of the GUI name, after its final semicolon; "IO;Anatomy;File"
	// gives "File" in the same way.
	EXPECT_EQ(created->factoryInfo().name, "Smooth Meshes");
	ASSERT_EQ(created->factoryInfo().data.size(), 1);
	EXPECT_EQ(created->factoryInfo().data[0], &a);

	EXPECT_NE(factory.algorithmDescriptors()[1].create(two), nullptr);
}

TEST(RegisterAlgorithm, ThrowingCreationIsLoggedAndGivesNothing)
{
	PlainFactory factory("Anatomy");
	factory.registerAlgorithm<ThrowingAlgorithm>("AnatomyPluginThrow", "Anatomy;Throws");
	Log::CaptureSink sink;
	// The exception does not leave create(): it is logged as an error with the GUI name and its
	// own message, and the caller gets null.
	EXPECT_EQ(factory.algorithmDescriptors()[0].create(DataList()), nullptr);
	EXPECT_TRUE(sink.contains(Log::Error, "", "Cannot create algorithm Anatomy;Throws: no memory for it"));
	EXPECT_TRUE(factory.algorithmDescriptors()[0].test(DataList()));
}

TEST(RegisterAlgorithm, GlobalIoSettingsThenRegistrationProperties)
{
	const Properties saved = IoAlgorithm::globalSettings();
	Properties settings;
	// Global settings are looked up by full id, factory name included, in a sub-block that holds
	// one entry for each parameter to set.
	settings.addSubProperties("Anatomy.File")->setParam("value", 7);
	settings.addSubProperties("Anatomy.Plain")->setParam("value", 7);
	IoAlgorithm::setGlobalSettings(settings);

	PlainFactory factory("Anatomy");
	factory.registerAlgorithm<FileAlgorithm>("File", "IO;Anatomy;File");
	Properties given;
	given.setParam("value", 9);
	// The properties belong to the registration and not to the class: "Other" registers the same
	// class without them and keeps the default 0.
	factory.registerAlgorithm<OneItemAlgorithm>("Plain", "Anatomy;Plain", {}, given);
	factory.registerAlgorithm<OneItemAlgorithm>("Other", "Anatomy;Other");

	auto file = factory.algorithmDescriptors()[0].create(DataList());
	ASSERT_NE(file, nullptr);
	// The cast is valid because descriptor 0 was registered for FileAlgorithm; descriptors keep
	// the order of registration.
	EXPECT_EQ(static_cast<FileAlgorithm*>(file.get())->value.value(), 7) << "IO algorithms take the global settings";
	EXPECT_EQ(file->factoryInfo().name, "File");

	MeshStandIn a;
	DataList single;
	single.add(&a);
	auto plain = factory.algorithmDescriptors()[1].create(single);
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(static_cast<OneItemAlgorithm*>(plain.get())->value.value(), 9) << "not an IO algorithm: only the given properties";
	auto other = factory.algorithmDescriptors()[2].create(single);
	EXPECT_EQ(static_cast<OneItemAlgorithm*>(other.get())->value.value(), 0) << "no properties: defaults";

	IoAlgorithm::setGlobalSettings(saved);
}
