/*
 * Tests the factories that find and create algorithms, controllers, annotations and display
 * handlers, together with Flags and the resource repositories. The local algorithms do no real
 * work: DescriptorFactory registers them under an id and a menu path with a function that judges
 * the selected data, and the tests ask for them back by id, path, data or file. Repositories and
 * display handlers are registered through static calls that no test object owns, so those tests
 * have to take out again what they put in.
 */
#include "host/core/AlgorithmController.h"
#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataAnnotationFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Flags.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace Talvenor;

namespace {

class KindItem : public Data
{
public:
	explicit KindItem(int kind = Data::KindUnknown) : m_kind(kind) {}
	int kind() const override { return m_kind; }

private:
	int m_kind;
};

// Stands for an algorithm without input or output of files, which the IO queries must leave out.
class Smooth : public Algorithm
{
public:
	void compute() override { ++computed; }
	int computed = 0;
};

class Reader : public IoAlgorithm
{
public:
	Reader() : IoAlgorithm(Read) {}
	void compute() override {}
	std::vector<std::string> supportedFileExtensions() const override { return {"tvf"}; }
};

// Claims the same extension as Reader, so a query by file name can tell the two apart only by Read
// and Write.
class Writer : public IoAlgorithm
{
public:
	Writer() : IoAlgorithm(Write) {}
	void compute() override {}
	std::vector<std::string> supportedFileExtensions() const override { return {"tvf"}; }
};

// Registers descriptors the way a plug-in factory does.
class DescriptorFactory : public AlgorithmFactory
{
public:
	explicit DescriptorFactory(std::string name) : AlgorithmFactory(std::move(name)) {}

	// T needs a default constructor. The function fits is used twice: as the descriptor's own test
	// of a selection, and inside the creator, so that asking for an algorithm directly cannot get
	// round it.
	template <class T>
	bool add(const std::string& id, const std::string& guiName, bool (*fits)(const DataList&),
			 Flags<Descriptor::AlgorithmAttributes> flags = {})
	{
		// In a factory named Anatomy the id Smooth becomes Anatomy.Smooth; without a factory name
		// no dot is put in front.
		const std::string full = name().empty() ? id : name() + "." + id;
		// The fields are filled by position, so their order must match the descriptor. The creator
		// captures fits by value because it is called after this function has returned.
		Descriptor d{full, guiName, flags,
					 [fits](const DataList& data) -> std::unique_ptr<Algorithm> {
						 // Data that does not fit gives a null algorithm, not an exception.
						 return fits(data) ? std::make_unique<T>() : nullptr;
					 },
					 fits, {}, {}};
		// Leaving here on a refused id keeps the type map untouched, so idFor() stays empty for a
		// type that was not registered.
		if (!registerDescriptor(std::move(d)))
			return false;
		m_typeMap[std::type_index(typeid(T))] = full;
		return true;
	}
};

bool always(const DataList&) { return true; }
// The size is checked first, so data[0] is not read from an empty list; two meshes do not fit
// either.
bool oneMesh(const DataList& data) { return data.size() == 1 && data[0]->kind() == Data::KindMesh; }

class Repository : public Resource::Repository
{
public:
	Repository(std::string name, std::map<std::string, std::string> resources)
		: m_name(std::move(name))
		, m_resources(std::move(resources))
	{
	}
	std::string name() const override { return m_name; }
	// The map is keyed by std::string and does not look up a string_view, hence the temporary
	// copy.
	bool contains(const std::string_view& resource) const override { return m_resources.count(std::string(resource)) > 0; }
	// A missing name gives no value, which keeps it apart from a resource that exists but is
	// empty.
	std::optional<ByteBuffer> query(const std::string_view& resource) const override
	{
		auto it = m_resources.find(std::string(resource));
		if (it == m_resources.end())
			return std::nullopt;
		return ByteBuffer(std::string_view(it->second));
	}

private:
	std::string m_name;
	std::map<std::string, std::string> m_resources;
};

class MeshHandler : public DataDisplayHandler
{
public:
	// Null is answered with false before the kind is read.
	bool handlesType(const Data* data) const override { return data && data->kind() == Data::KindMesh; }
};

// Compares addresses without dereferencing them, so it can also be asked about a repository that
// has been destroyed.
bool listed(const Resource::Repository* repository)
{
	const auto all = Resource::repositories();
	return std::find(all.begin(), all.end(), repository) != all.end();
}

}

TEST(AlgorithmFactoryTest, FindsDescriptorsByIdAndMenuPath)
{
	DescriptorFactory factory("Anatomy");
	ASSERT_TRUE(factory.add<Smooth>("Smooth", "Anatomy;Smooth Meshes", oneMesh));
	ASSERT_TRUE(factory.add<Reader>("Read", "IO;Anatomy;Test File", always));
	EXPECT_EQ(factory.name(), "Anatomy");
	EXPECT_FALSE(factory.addAlgorithmFactoryToFront());

	// A descriptor is found by its full id, by the id without the prefix, or by its whole menu
	// path, the last only with matchGuiName. The match is exact: lower case, or just the end of a
	// menu path, finds nothing.
	struct Case
	{
		std::string query;
		bool matchGuiName;
		std::string expected;  // empty: not found
	} cases[] = {
		{"Anatomy.Smooth", true, "Anatomy.Smooth"},
		{"Smooth", true, "Anatomy.Smooth"},  // the id without the factory prefix
		{"Anatomy;Smooth Meshes", true, "Anatomy.Smooth"},
		{"Anatomy;Smooth Meshes", false, ""},
		{"IO;Anatomy;Test File", true, "Anatomy.Read"},
		{"anatomy.smooth", true, ""},
		{"Smooth Meshes", true, ""},
		{"", true, ""},
	};
	for (const Case& c : cases)
	{
		const auto* d = factory.algorithmDescriptor(c.query, c.matchGuiName);
		// Turning null into an empty string lets one comparison cover both found and not found.
		EXPECT_EQ(d ? d->id : std::string(), c.expected) << c.query;
	}

	ASSERT_EQ(factory.algorithmDescriptors().size(), 2u);
	EXPECT_EQ(factory.algorithmDescriptors()[0].guiName, "Anatomy;Smooth Meshes");
	EXPECT_EQ(factory.idFor<Smooth>(), "Anatomy.Smooth");
	EXPECT_EQ(factory.idFor<Writer>(), "");
}

TEST(AlgorithmFactoryTest, RefusesARepeatedIdAndKeepsTheFirst)
{
	DescriptorFactory factory("Anatomy");
	ASSERT_TRUE(factory.add<Smooth>("Smooth", "Anatomy;Smooth Meshes", oneMesh));
	Log::CaptureSink sink;
	// Type and menu path differ from the first registration, so the repeated id alone is the
	// reason for the refusal.
	EXPECT_FALSE(factory.add<Reader>("Smooth", "Anatomy;Other", always));
	EXPECT_TRUE(sink.contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Anatomy.Smooth"));
	ASSERT_EQ(factory.algorithmDescriptors().size(), 1u);
	EXPECT_EQ(factory.algorithmDescriptors()[0].guiName, "Anatomy;Smooth Meshes");
	EXPECT_EQ(factory.idFor<Reader>(), "");
}

TEST(AlgorithmFactoryTest, CreatesAndTestsOnSelections)
{
	DescriptorFactory factory("");
	factory.add<Smooth>("Smooth", "Anatomy;Smooth Meshes", oneMesh);
	factory.add<Reader>("Read", "IO;Test File", always);
	// Write has the Io flag but a menu path under Tools; Read has no flag but a path that starts
	// with IO. Both must be listed as IO algorithms below.
	factory.add<Writer>("Write", "Tools;Write", always, AlgorithmFactory::Descriptor::Io);
	EXPECT_NE(factory.algorithmDescriptor("Smooth"), nullptr) << "an empty factory name leaves ids as given";

	// The lists below hold plain pointers to these locals, which therefore have to outlive them.
	KindItem mesh(Data::KindMesh), image(Data::KindVolume);
	const DataList meshes{&mesh}, images{&image};
	auto smooth = factory.instantiateAlgorithm("Smooth", meshes);
	ASSERT_NE(dynamic_cast<Smooth*>(smooth.get()), nullptr);
	EXPECT_EQ(factory.instantiateAlgorithm("Smooth", images), nullptr);
	EXPECT_EQ(factory.instantiateAlgorithm("Missing", meshes), nullptr);

	auto ids = [](const std::vector<const AlgorithmFactory::Descriptor*>& ds) {
		std::vector<std::string> out;
		for (const auto* d : ds)
			out.push_back(d->id);
		return out;
	};
	// The results come in the order of registration, and for the image Smooth drops out because
	// its function wants one mesh.
	EXPECT_EQ(ids(factory.compatibleDescriptors(meshes)), (std::vector<std::string>{"Smooth", "Read", "Write"}));
	EXPECT_EQ(ids(factory.compatibleDescriptors(images)), (std::vector<std::string>{"Read", "Write"}));
	EXPECT_EQ(ids(factory.ioAlgorithmDescriptors()), (std::vector<std::string>{"Read", "Write"}));
	EXPECT_EQ(ids(factory.compatibleIoDescriptors(meshes)), (std::vector<std::string>{"Read", "Write"}));
	EXPECT_EQ(ids(factory.compatibleIoDescriptors(Filesystem::Path("a.tvf"))), (std::vector<std::string>{"Read"}))
		<< "only readers that can load the file";
	// Read accepts any selection, so it is the unsupported extension that rules it out.
	EXPECT_TRUE(factory.compatibleIoDescriptors(Filesystem::Path("a.stl")).empty());

	// An empty selection is enough here, since the function registered with Read does not look at
	// the data.
	EXPECT_NE(factory.instantiateIoAlgorithm("Read", {}), nullptr);
	EXPECT_EQ(factory.instantiateIoAlgorithm("Smooth", meshes), nullptr) << "not an IO descriptor";
}

TEST(AlgorithmControllerTest, IoControllersKeepTheirFlags)
{
	// The first two pairs are mirror images, so mixing up the two arguments would be noticed.
	const std::pair<bool, bool> flags[] = {{false, true}, {true, false}, {false, false}};
	for (auto [background, close] : flags)
	{
		// Declared before the controller, which gets a plain pointer to it, and so destroyed after
		// it.
		Reader reader;
		IoController io(&reader, background, close);
		EXPECT_EQ(io.ioAlgorithm(), &reader);
		EXPECT_EQ(io.algorithm(), &reader);
		EXPECT_EQ(io.computeInBackground(), background);
		EXPECT_EQ(io.closeOnSuccess(), close);
		EXPECT_FALSE(io.isInitialized());
		// Constructing the controller does not initialize it; that takes this call.
		io.init();
		EXPECT_TRUE(io.isInitialized());
	}
}

TEST(AlgorithmControllerTest, FactoryBasesAnswerNeutrally)
{
	// The base factories are used as they are and know no types, so each query ends in null, an
	// empty string or an empty list, also for a null algorithm or data object.
	AlgorithmControllerFactory controllers("Anatomy", false);
	Smooth smooth;
	EXPECT_EQ(controllers.name(), "Anatomy");
	EXPECT_EQ(controllers.create(&smooth), nullptr);
	EXPECT_EQ(controllers.create(nullptr), nullptr);
	EXPECT_TRUE(controllers.compatibleDataControllers({}).empty());

	DataAnnotationFactory annotations("DataAnnotation", false);
	KindItem item;
	EXPECT_EQ(annotations.name(), "DataAnnotation");
	EXPECT_EQ(annotations.createDataAnnotation("any", &item), nullptr);
	EXPECT_TRUE(annotations.compatibleDataAnnotations(&item).empty());
	EXPECT_EQ(annotations.dataDescription(&item), "");
	EXPECT_EQ(annotations.dataIconPath(&item), "");
	EXPECT_TRUE(annotations.dataAttributes(&item).empty());
	EXPECT_EQ(annotations.cloneData(&item), nullptr);
	EXPECT_EQ(annotations.cloneData(nullptr), nullptr);
}

TEST(FlagsTest, SetsTestsAndCombines)
{
	using Attr = AlgorithmFactory::Descriptor::AlgorithmAttributes;
	Flags<Attr> flags;
	EXPECT_TRUE(flags.isEmpty());
	// None tests as set only while no flag is: true here, false once Io has been set.
	EXPECT_TRUE(flags.testFlag(AlgorithmFactory::Descriptor::None));
	flags.setFlag(AlgorithmFactory::Descriptor::Io);
	EXPECT_TRUE(flags.testFlag(AlgorithmFactory::Descriptor::Io));
	EXPECT_FALSE(flags.testFlag(AlgorithmFactory::Descriptor::Hidden));
	EXPECT_FALSE(flags.testFlag(AlgorithmFactory::Descriptor::None));
	const auto both = AlgorithmFactory::Descriptor::Hidden | flags;
	// Hidden is 1 and Io is 2, so together they make 3, and masking with Hidden leaves 1.
	EXPECT_EQ(both.value(), 3u);
	EXPECT_EQ((both & Flags<Attr>(AlgorithmFactory::Descriptor::Hidden)).value(), 1u);
	// The | above made a new value and left flags with Io alone, so clearing Io empties it.
	flags.setFlag(AlgorithmFactory::Descriptor::Io, false);
	EXPECT_TRUE(flags.isEmpty());
	EXPECT_EQ(Flags<Attr>(AlgorithmFactory::Descriptor::Io), Flags<Attr>(2u));
}

TEST(ResourceTest, RepositoriesAreListedWhileTheyLive)
{
	// Held by pointer so that the test can destroy it midway. Both repositories have a warp.frag
	// with different content, which shows which one answered a query.
	auto shaders = std::make_unique<Repository>("Shaders", std::map<std::string, std::string>{{"warp.frag", "void main() {}"}});
	Repository other("Other", {{"warp.frag", "other"}});
	EXPECT_TRUE(Resource::addRepository(shaders.get()));
	EXPECT_FALSE(Resource::addRepository(shaders.get())) << "added once";
	EXPECT_FALSE(Resource::addRepository(nullptr));
	EXPECT_TRUE(Resource::addRepository(&other));

	// The part before the slash selects the repository and the rest names the resource; the form
	// with two arguments takes them apart already.
	EXPECT_EQ(Resource::query("Shaders/warp.frag")->toString(), "void main() {}");
	EXPECT_EQ(Resource::query("Other", "warp.frag")->toString(), "other");
	EXPECT_TRUE(Resource::contains("Shaders/warp.frag"));
	EXPECT_FALSE(Resource::contains("Shaders/Warp.frag"));
	EXPECT_FALSE(Resource::query("warp.frag").has_value()) << "a path names its repository";
	EXPECT_FALSE(Resource::query("Missing/warp.frag").has_value());

	const Resource::Repository* address = shaders.get();
	EXPECT_TRUE(listed(address));
	// There is no call to removeRepository() for this one: destroying it must be enough to end its
	// listing.
	shaders.reset();
	EXPECT_FALSE(listed(address)) << "a destroyed repository leaves the system";
	EXPECT_FALSE(Resource::query("Shaders/warp.frag").has_value());
	EXPECT_TRUE(Resource::removeRepository(&other));
	EXPECT_FALSE(Resource::removeRepository(&other));
}

TEST(DataDisplayHandlerTest, CreatorsAreKeptInRegistrationOrder)
{
	EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.Mesh", [] { return std::make_unique<MeshHandler>(); }));
	EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.Any", [] { return std::make_unique<DataDisplayHandler>(); }));
	// Unlike a repeated algorithm id, a repeated handler id is accepted.
	EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.Mesh", [] { return std::make_unique<MeshHandler>(); }));
	auto ids = DataDisplayHandlerFactory::registeredIds();
	auto mesh = std::find(ids.begin(), ids.end(), "Test.Mesh");
	auto any = std::find(ids.begin(), ids.end(), "Test.Any");
	ASSERT_NE(any, ids.end());
	// A missing Test.Mesh would fail here as well, because its iterator would be the end and not
	// lie before Test.Any.
	EXPECT_LT(mesh, any) << "re-registering keeps the place";

	KindItem meshItem(Data::KindMesh), other;
	EXPECT_NE(dynamic_cast<MeshHandler*>(DataDisplayHandlerFactory::create("Test.Mesh").get()), nullptr);
	EXPECT_EQ(DataDisplayHandlerFactory::create("Test.None"), nullptr);
	EXPECT_NE(DataDisplayHandlerFactory::createFor(&meshItem), nullptr);
	// Test.Any is registered too, but its plain DataDisplayHandler does not take this item, so no
	// handler is left.
	EXPECT_EQ(DataDisplayHandlerFactory::createFor(&other), nullptr);

	Log::CaptureSink sink;
	EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("", [] { return std::make_unique<MeshHandler>(); }));
	EXPECT_EQ(sink.count(Log::Error), 1);
	// The registrations would otherwise stay in place for tests that run later in the same
	// process.
	EXPECT_TRUE(DataDisplayHandlerFactory::unregisterHandler("Test.Mesh"));
	EXPECT_TRUE(DataDisplayHandlerFactory::unregisterHandler("Test.Any"));
	EXPECT_FALSE(DataDisplayHandlerFactory::isRegistered("Test.Mesh"));
}
