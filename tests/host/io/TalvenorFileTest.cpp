/*
 * Checks that what goes into a data file comes back equal, and that damaged, canceled or
 * unsupported input is refused with a logged error. The in-memory tests build objects, pass them
 * through helpers such as save and roundTrip, and compare the result; the later ones write to a
 * temporary folder, so that reading goes through a window of fixed size. Test plug-ins nest whole
 * files inside a record or fail on purpose, which exercises the calls between TalvenorFile and its
 * plug-ins. The plug-in list and the component factory are shared by the whole process, so a test
 * that registers something has to take it out again before the next one runs.
 */
#include "IoTestSupport.h"

#include "host/core/Data.h"
#include "host/core/DataComponent.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Progress.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/DataFileInput.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFilePlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>

using namespace Talvenor;
using namespace IoTest;

namespace {

// A data object that holds further objects and a block, stored by BundlePlugin as a complete
// nested data file followed by a tail marker.
class Bundle : public Data
{
public:
	int kind() const override { return KindGroup; }

	// Owns the child objects. A child may itself be a Bundle, which is how the tests build files
	// within files.
	OwningDataList children;
	Properties settings{"settings"};
	// Set by loading: the bytes the nested file took and the bytes the plug-in was offered.
	std::size_t consumed = 0;
	// Measured from where load starts to the end of the stream it was given. StreamedBundlePlugin
	// never measures this, so it stays 0 there.
	std::size_t offered = 0;
	// Set by loadCustomProperties.
	int storedChildCount = -1;
	// Number of components already attached when loadCustomProperties ran; -1 means that it was
	// not called.
	int componentsSeen = -1;
};

constexpr unsigned kBundleType = 77001;

class BundlePlugin : public TalvenorFilePlugin
{
public:
	// Answers for its own id alone and returns nullptr for others; saveType likewise returns 0 for
	// data that is not a Bundle.
	Data* loadInstance(unsigned int typeId, unsigned int) override { return typeId == kBundleType ? new Bundle : nullptr; }
	unsigned int saveType(const Data* data) override { return dynamic_cast<const Bundle*>(data) ? kBundleType : 0; }
	std::vector<unsigned int> typeIds() const override { return {kBundleType}; }

	bool save(Data* data, std::ostream& stream, Progress*) override
	{
		// The children and settings are first saved as a complete file in memory, and a Bundle
		// among the children comes back into this method through that inner save. If the inner
		// save fails, nothing has been written to the outer stream yet.
		auto* bundle = dynamic_cast<Bundle*>(data);
		std::vector<char> nested;
		TalvenorFile file(nested);
		file.setBlock(&bundle->settings);
		if (!file.save(bundle->children.dataList()))
			return false;
		stream.write(nested.data(), static_cast<std::streamsize>(nested.size()));
		stream.write("TAIL", 4);
		return true;
	}

	// Reads the rest of the stream, as a plug-in that nests files does, and continues after the
	// nested file's own bytes.
	bool load(unsigned int, Data* data, std::istream& stream, Progress*) override
	{
		// The nested file does not know where the record ends, so the remaining bytes are
		// measured, copied and parsed from memory. With a nested file of 100 bytes, length is 104
		// because of the tail, and the read position afterwards is 100.
		auto* bundle = dynamic_cast<Bundle*>(data);
		const auto start = stream.tellg();
		stream.seekg(0, std::ios_base::end);
		const auto length = static_cast<std::size_t>(stream.tellg() - start);
		// Measuring left the stream at its end; without going back the read below would get
		// nothing.
		stream.seekg(start);
		std::vector<char> rest(length);
		stream.read(rest.data(), static_cast<std::streamsize>(length));
		TalvenorFile file(rest);
		// Passing -1 asks for all objects, where an index of 0 or more asks for a single one.
		auto loaded = file.load(-1);
		if (!loaded)
			return false;
		bundle->children = std::move(*loaded);
		// The block can be dereferenced because save puts one into the nested file even when
		// settings holds no values.
		bundle->settings = *file.block();
		bundle->consumed = file.getReadPosition();
		bundle->offered = length;
		// The copy above moved the stream past the tail, so it is set back to the first byte after
		// the nested file. A wrong read position would make the tail comparison fail.
		stream.seekg(start + static_cast<std::streamoff>(file.getReadPosition()));
		// Zero-filled, so a read that delivers fewer than four bytes cannot match the marker.
		char tail[4] = {};
		stream.read(tail, 4);
		return std::memcmp(tail, "TAIL", 4) == 0;
	}

	void customPropertiesToSave(const Data* data, Properties* properties) override
	{
		properties->setParam("childCount", dynamic_cast<const Bundle*>(data)->children.size());
	}

	bool loadCustomProperties(Data* data, Properties* properties) override
	{
		// Notes how many components are attached at this moment, which lets a test tell whether
		// they were restored before the custom properties. A stored block without childCount makes
		// the call fail.
		auto* bundle = dynamic_cast<Bundle*>(data);
		bundle->componentsSeen = bundle->components().size();
		return properties->param("childCount", bundle->storedChildCount);
	}
};

constexpr unsigned kStreamedBundleType = 77002;

// Stores a bundle as BundlePlugin does, but reads the nested file straight from the stream it is
// handed, as the collection plug-ins do.
class StreamedBundlePlugin : public BundlePlugin
{
public:
	// The three id methods are overridden so that the type has its own id, while save and the
	// custom properties are inherited. The bytes of a record are therefore laid out as
	// BundlePlugin lays them out, and only the way of reading differs.
	Data* loadInstance(unsigned int typeId, unsigned int) override { return typeId == kStreamedBundleType ? new Bundle : nullptr; }
	unsigned int saveType(const Data* data) override { return dynamic_cast<const Bundle*>(data) ? kStreamedBundleType : 0; }
	std::vector<unsigned int> typeIds() const override { return {kStreamedBundleType}; }

	bool load(unsigned int, Data* data, std::istream& stream, Progress*) override
	{
		auto* bundle = dynamic_cast<Bundle*>(data);
		// Nothing is measured or copied, and there is no seek before the tail is read: the nested
		// load has to leave the stream exactly after its own last byte. If it read ahead, the
		// marker would not be found.
		TalvenorFile file(stream);
		auto loaded = file.load(-1);
		if (!loaded)
			return false;
		bundle->children = std::move(*loaded);
		bundle->settings = *file.block();
		bundle->consumed = file.getReadPosition();
		char tail[4] = {};
		stream.read(tail, 4);
		return stream.gcount() == 4 && std::memcmp(tail, "TAIL", 4) == 0;
	}
};

// Registers a plug-in for the lifetime of the object.
class ScopedPlugin
{
public:
	// Hands the plug-in over to the registry and keeps the pointer that comes back, which the
	// destructor needs to remove it. Copying is deleted because two objects would remove the same
	// plug-in.
	explicit ScopedPlugin(std::unique_ptr<TalvenorFilePlugin> plugin)
		: m_plugin(TalvenorFile::addPlugin(std::move(plugin)))
	{
	}
	// Runs also when a failed ASSERT leaves the test early, so the plug-in does not stay
	// registered for later tests. A pointer obtained from get() is meant for use within the scope
	// only.
	~ScopedPlugin() { TalvenorFile::removePlugin(m_plugin); }
	ScopedPlugin(const ScopedPlugin&) = delete;
	ScopedPlugin& operator=(const ScopedPlugin&) = delete;
	TalvenorFilePlugin* get() const { return m_plugin; }

private:
	TalvenorFilePlugin* m_plugin;
};

// A component with a single text value. Its id has to equal the name it is registered under in the
// factory, since a stored component is matched to its creator by id.
class Note : public DataComponent<Note>
{
public:
	std::string id() const override { return "Test.Note"; }
	bool operator==(const Note& other) const { return text.value() == other.text.value(); }
	// The name given here is the key under which the value is stored; a test looks it up as "text"
	// in a component that was kept unrestored.
	Parameter<std::string> text{"text", "", this};
};

// Smallest mesh with a face: three vertices and one triangle. The tests recognize the objects they
// load by the name.
std::unique_ptr<Mesh> triangle(const std::string& name)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->setName(name);
	mesh->addVertex({0, 0, 0});
	mesh->addVertex({1, 0, 0});
	mesh->addVertex({0, 1, 0});
	mesh->addFace({0, 1, 2});
	return mesh;
}

// Collects values that a careless format would change: extremes of the number types, separators
// inside texts, empty entries, repeated names and deep nesting. A new value type that blocks can
// hold belongs here, so that the round trip covers it.
Properties blockWithEveryValueType()
{
	Properties block("root");
	block.setAttributes({{"editor", "tree"}, {"", ""}});
	block.setParam("text", std::string("héllo, wörld \\ \"quoted\"\n"));
	block.setParam("emptyText", std::string());
	block.setParam("bool", true);
	block.setParam("intMin", std::numeric_limits<int>::min());
	block.setParam("int64", std::numeric_limits<long>::min());
	block.setParam("uint64", std::numeric_limits<unsigned long>::max());
	// The smallest positive float is subnormal and becomes zero if it is flushed or written with
	// too few digits.
	block.setParam("float", std::numeric_limits<float>::denorm_min());
	// NaN is unequal to itself under ==, yet the test expects the loaded block to equal this one,
	// so the comparison of blocks has to treat two NaN values as equal.
	block.setParam("floatNan", std::numeric_limits<float>::quiet_NaN());
	block.setParam("double", 0.1);
	block.setParam("negativeZero", -0.0);
	block.setParam("tiny", 1e-300);
	block.setParam("infinity", -std::numeric_limits<double>::infinity());
	block.setParam("vec2", Eigen::Vector2d(1.5, -2.5));
	block.setParam("vec3", Eigen::Vector3d(1.0 / 3, 2, 3));
	block.setParam("vec4", Eigen::Vector4d(0, 0.25, 0.5, 1));
	block.setParam("vec4f", Eigen::Vector4f(0.1f, 0.2f, 0.3f, 0.4f));
	// Random() yields an expression; eval() turns it into a concrete matrix, so that setParam
	// receives the matrix type itself.
	block.setParam("mat3", Eigen::Matrix3d::Random().eval());
	block.setParam("mat4", Eigen::Matrix4d::Random().eval());
	// A comma, an empty entry and a backslash would break a list that is joined with separators
	// and not escaped.
	block.setParam("texts", std::vector<std::string>{"a,b", "", "c\\d"});
	// A list that ends in an empty text must keep two entries, and the list after it must keep
	// none. Both are easily confused when texts are joined and split.
	block.setParam("lastEmpty", std::vector<std::string>{"x", ""});
	block.setParam("noTexts", std::vector<std::string>{});
	block.setParam("ints", std::vector<int>{1, -2, 3});
	block.setParam("doubles", std::vector<double>{0.1, 1e308, -0.0});
	block.setParam("points", std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}});
	block.setParam("planes", std::vector<Eigen::Vector4d>{{1, 0, 0, -2}});
	// Value and default differ on purpose: 2.5 is the current value and 1.0 the default, so mixing
	// them up shows in the test.
	block.setParam("withDefault", 2.5, 1.0);
	block.setParamType("withDefault", 7);
	block.setParamAttributes("withDefault", {{"min", "0"}, {"max", "10"}});
	block.setParam("a/b", std::string("slash in the name"));
	Properties* child = block.addSubProperties("child");
	child->setParam("x", 1);
	// A second child of the same name. Children form a list, not a map, and both have to survive
	// in order.
	block.addSubProperties("child")->setParam("x", 2);
	block.addSubProperties("another")->addSubProperties("grandchild")->setParam("deep", true);
	// Builds a chain of 100 levels below "chain" by stepping into each new child, with a value
	// only at the bottom. This depth must be accepted, whereas 300 levels are refused in a later
	// test.
	Properties* chain = block.addSubProperties("chain");
	for (int i = 0; i < 100; ++i)
		chain = chain->addSubProperties("level");
	chain->setParam("bottom", std::string("the bottom"));
	return block;
}

}

TEST(TalvenorFile, BlockKeepsEveryValueTypeExactly)
{
	Properties block = blockWithEveryValueType();
	auto loaded = roundTrip({}, &block);
	ASSERT_TRUE(loaded);
	ASSERT_TRUE(loaded->block);
	EXPECT_TRUE(*loaded->block == block);
	EXPECT_EQ(loaded->data.size(), 0);

	// Starts positive, so a negative sign can only come from the file. The sign is checked by
	// itself because -0.0 == 0.0 holds, and an ordinary comparison would not notice its loss.
	double negativeZero = 1;
	ASSERT_TRUE(loaded->block->param("negativeZero", negativeZero));
	EXPECT_TRUE(std::signbit(negativeZero));
	float nan = 0;
	ASSERT_TRUE(loaded->block->param("floatNan", nan));
	EXPECT_TRUE(std::isnan(nan));
	double withDefault = 0;
	ASSERT_TRUE(loaded->block->paramDefault("withDefault", withDefault));
	EXPECT_EQ(withDefault, 1.0);
	EXPECT_EQ(loaded->block->subPropertiesAll("child").size(), 2u);
}

TEST(TalvenorFile, NoBlockAndEmptyBlockStayApart)
{
	auto none = roundTrip({});
	ASSERT_TRUE(none);
	EXPECT_EQ(none->block, nullptr);

	// A block without content is still a block: it has to come back as an object, not as the null
	// pointer that stands for a file saved without one.
	Properties empty;
	auto withEmpty = roundTrip({}, &empty);
	ASSERT_TRUE(withEmpty);
	ASSERT_TRUE(withEmpty->block);
	EXPECT_TRUE(withEmpty->block->empty());
}

TEST(TalvenorFile, BlockReadIsOwnedByTheFileUntilTaken)
{
	Properties block("b");
	block.setParam("n", 3);
	std::vector<char> bytes = save({}, &block);
	TalvenorFile file(bytes);
	ASSERT_TRUE(file.load());
	ASSERT_NE(file.block(), nullptr);
	// The file made its own block while loading; it is not the object that was saved.
	EXPECT_NE(file.block(), &block);
	// Moves ownership to the caller. Afterwards the file holds no block, so block() and a second
	// takeBlock() both give null.
	std::unique_ptr<Properties> taken = file.takeBlock();
	ASSERT_TRUE(taken);
	EXPECT_TRUE(*taken == block);
	EXPECT_EQ(file.block(), nullptr);
	EXPECT_EQ(file.takeBlock(), nullptr);
}

TEST(TalvenorFile, ObjectsKeepTheirOrderAndTypes)
{
	auto a = triangle("A");
	PointCloud cloud({{1, 2, 3}});
	cloud.setName("cloud");
	auto b = triangle("B");
	SharedImageSet images;
	images.setName("images");
	Graph graph;
	graph.setName("graph");
	// The first mesh is listed twice. It is stored once per mention and comes back as two separate
	// objects with the same name, which the last check confirms.
	auto loaded = roundTrip({a.get(), &cloud, b.get(), &images, &graph, a.get()});
	ASSERT_TRUE(loaded);
	ASSERT_EQ(loaded->data.size(), 6);
	const std::vector<std::string> names = {"A", "cloud", "B", "images", "graph", "A"};
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(loaded->data[i]->name(), names[static_cast<std::size_t>(i)]) << i;
	EXPECT_TRUE(dynamic_cast<Mesh*>(loaded->data[0]));
	EXPECT_TRUE(dynamic_cast<PointCloud*>(loaded->data[1]));
	EXPECT_TRUE(dynamic_cast<Mesh*>(loaded->data[2]));
	EXPECT_TRUE(dynamic_cast<SharedImageSet*>(loaded->data[3]));
	EXPECT_TRUE(dynamic_cast<Graph*>(loaded->data[4]));
	EXPECT_NE(loaded->data[0], loaded->data[5]);
}

TEST(TalvenorFile, LoadsOneObjectByItsStoredPosition)
{
	auto a = triangle("A");
	auto b = triangle("B");
	PointCloud cloud({{0, 0, 0}});
	std::vector<char> bytes = save({a.get(), &cloud, b.get()});

	TalvenorFile file(bytes);
	// Positions count from 0, so 2 is the third object. The result has one entry, yet the read
	// position is the end of the whole file, just as after loading everything.
	auto one = file.load(2);
	ASSERT_TRUE(one);
	ASSERT_EQ(one->size(), 1);
	EXPECT_EQ((*one)[0]->name(), "B");
	EXPECT_EQ(file.getReadPosition(), bytes.size());

	Log::CaptureSink sink;
	// With three objects the valid positions are 0 to 2, so 3 is the first one to be refused.
	EXPECT_FALSE(file.load(3));
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read the data file: object 3 was asked for, the file holds 3 objects"));
}

TEST(TalvenorFile, BytesAfterTheFileAreLeftAlone)
{
	auto mesh = triangle("m");
	std::vector<char> bytes = save({mesh.get()});
	const std::size_t fileSize = bytes.size();
	// Eight bytes follow the file. Loading has to succeed and report the size before they were
	// added, which is what lets a caller continue behind an embedded file.
	bytes.insert(bytes.end(), {'t', 'r', 'a', 'i', 'l', 'i', 'n', 'g'});
	TalvenorFile file(bytes);
	auto loaded = file.load();
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->size(), 1);
	EXPECT_EQ(file.getReadPosition(), fileSize);
}

TEST(TalvenorFile, NestedFilesReportTheirOwnLengthAndTheOuterFileGoesOn)
{
	ScopedPlugin plugin(std::make_unique<BundlePlugin>());
	auto before = triangle("before");
	Bundle outer;
	outer.setName("outer");
	outer.settings.setParam("level", 1);
	outer.children.add(std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 1, 1}}));
	auto inner = std::make_unique<Bundle>();
	inner->settings.setParam("level", 2);
	inner->children.add(triangle("innermost"));
	// Two levels of nesting result: the outer file holds this bundle, whose nested file holds
	// another bundle with its own nested file.
	outer.children.add(std::move(inner));
	Graph after;
	after.setName("after");

	auto loaded = roundTrip({before.get(), &outer, &after});
	ASSERT_TRUE(loaded);
	ASSERT_EQ(loaded->data.size(), 3);
	EXPECT_EQ(loaded->data[0]->name(), "before");
	// The object after the bundle loads correctly only if the outer file continues at the end of
	// the bundle's record, whatever the plug-in read in between.
	EXPECT_EQ(loaded->data[2]->name(), "after");
	auto* bundle = dynamic_cast<Bundle*>(loaded->data[1]);
	ASSERT_TRUE(bundle);
	EXPECT_EQ(bundle->name(), "outer");
	EXPECT_EQ(bundle->settings.param<int>("level"), 1);
	// The tail marker after the nested file was offered too but not consumed by it.
	EXPECT_EQ(bundle->consumed + 4, bundle->offered);
	ASSERT_EQ(bundle->children.size(), 2);
	EXPECT_TRUE(dynamic_cast<PointCloud*>(bundle->children[0]));
	auto* nested = dynamic_cast<Bundle*>(bundle->children[1]);
	ASSERT_TRUE(nested);
	EXPECT_EQ(nested->settings.param<int>("level"), 2);
	ASSERT_EQ(nested->children.size(), 1);
	EXPECT_EQ(nested->children[0]->name(), "innermost");
}

TEST(TalvenorFile, CustomPropertiesComeBackAfterTheComponents)
{
	ScopedPlugin plugin(std::make_unique<BundlePlugin>());
	DataComponentFactory::get().registerComponent("Test.Note", [] { return std::make_unique<Note>(); });
	Bundle bundle;
	bundle.children.add(triangle("a"));
	bundle.children.add(triangle("b"));
	bundle.components().getOrCreate<Note>().text.setValue("hello");
	auto loaded = roundTrip({&bundle});
	// Unregistered before the first ASSERT, because a failed one leaves the test and the creator
	// would stay in the shared factory.
	DataComponentFactory::get().unregisterComponent("Test.Note");
	ASSERT_TRUE(loaded);
	auto* copy = dynamic_cast<Bundle*>(loaded->data[0]);
	ASSERT_TRUE(copy);
	EXPECT_EQ(copy->storedChildCount, 2);
	// One component was attached when the custom properties were read, so components are restored
	// first and plug-ins may rely on them.
	EXPECT_EQ(copy->componentsSeen, 1);
}

TEST(TalvenorFile, FilesNestedTooDeeplyAreRefused)
{
	ScopedPlugin plugin(std::make_unique<BundlePlugin>());
	auto outermost = std::make_unique<Bundle>();
	Bundle* level = outermost.get();
	// Puts each new bundle inside the previous one, giving 41 bundles in all, which is beyond the
	// limit of 32 levels named in the message.
	for (int i = 0; i < 40; ++i)
	{
		auto next = std::make_unique<Bundle>();
		// Taken before the move, which leaves next empty. The parent's child list owns the object
		// from then on, and the pointer only serves to go one level deeper.
		Bundle* raw = next.get();
		level->children.add(std::move(next));
		level = raw;
	}
	std::vector<char> bytes = save({outermost.get()});
	Log::CaptureSink sink;
	TalvenorFile file(bytes);
	EXPECT_FALSE(file.load());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read the data file: data files are nested deeper than 32 levels"));
}

TEST(TalvenorFile, DataComponentsSurviveAndUnknownOnesAreKeptAndWrittenBack)
{
	DataComponentFactory::get().registerComponent("Test.Note", [] { return std::make_unique<Note>(); });
	auto mesh = triangle("annotated");
	mesh->components().getOrCreate<Note>().text.setValue("first");
	// Saved while the creator is registered and loaded again below after it is gone, as if another
	// program had written the file.
	std::vector<char> bytes = save({mesh.get()});

	auto restored = roundTrip({mesh.get()});
	ASSERT_TRUE(restored);
	const Note* note = restored->data[0]->components().get<Note>();
	ASSERT_TRUE(note);
	EXPECT_EQ(note->text.value(), "first");

	// Without a creator for its id the component is kept unrestored ...
	DataComponentFactory::get().unregisterComponent("Test.Note");
	std::optional<OwningDataList> unknown;
	{
		Log::CaptureSink sink;
		unknown = TalvenorFile(bytes).load();
	}
	ASSERT_TRUE(unknown);
	const auto* unrestored = (*unknown)[0]->components().get<UnrestoredDataComponents>();
	ASSERT_TRUE(unrestored);
	const Properties* kept = unrestored->find("Test.Note");
	ASSERT_TRUE(kept);
	EXPECT_EQ(kept->param<std::string>("text"), "first");

	// ... written back by the next save, and restored once the creator is there again.
	std::vector<char> again = save(unknown->dataList());
	// Registered again only after the second save, so the kept properties must have been written
	// under their original id for the creator to find them now.
	DataComponentFactory::get().registerComponent("Test.Note", [] { return std::make_unique<Note>(); });
	auto back = TalvenorFile(again).load();
	DataComponentFactory::get().unregisterComponent("Test.Note");
	ASSERT_TRUE(back);
	const Note* restoredNote = (*back)[0]->components().get<Note>();
	ASSERT_TRUE(restoredNote);
	EXPECT_EQ(restoredNote->text.value(), "first");
	// Once the note is a real component again, no unrestored copy may remain beside it, or the
	// next save would hold it twice.
	EXPECT_EQ((*back)[0]->components().get<UnrestoredDataComponents>(), nullptr);
}

namespace {

// No plug-in in these tests gives a type id for it, which makes saving it fail.
class Orphan : public Data
{
public:
	int kind() const override { return KindUnknown; }
};

// Stores meshes under the host's mesh type id, failing or throwing on request.
class FaultyMeshPlugin : public TalvenorFilePlugin
{
public:
	enum class Fault
	{
		None,
		SaveFails,
		LoadFails,
		LoadThrows
	};
	explicit FaultyMeshPlugin(Fault fault)
		: m_fault(fault)
	{
	}
	// Uses the same type id as the host's own mesh plug-in, so both could handle a mesh and the
	// order of registration decides between them.
	Data* loadInstance(unsigned int typeId, unsigned int) override { return typeId == HostFileTypeIds::Mesh ? new Mesh : nullptr; }
	unsigned int saveType(const Data* data) override { return dynamic_cast<const Mesh*>(data) ? HostFileTypeIds::Mesh : 0; }
	bool save(Data*, std::ostream& stream, Progress*) override
	{
		// Counts the calls, which shows that this plug-in was chosen and not the host's. The ten
		// bytes are written even when failure is reported afterwards.
		++saves;
		stream.write("0123456789", 10);
		return m_fault != Fault::SaveFails;
	}
	bool load(unsigned int, Data*, std::istream& stream, Progress*) override
	{
		++loads;
		if (m_fault == Fault::LoadThrows)
			throw std::runtime_error("broken plug-in");
		// Reads two of the ten bytes it wrote and leaves the rest, to show that the file does not
		// depend on where a plug-in stops.
		char first[2] = {};
		stream.read(first, 2);
		return m_fault != Fault::LoadFails;
	}
	int saves = 0;
	int loads = 0;

private:
	Fault m_fault;
};

}

TEST(TalvenorFile, RefusesToSaveWhatNoPluginStores)
{
	auto mesh = triangle("m");
	Orphan orphan;
	orphan.setName("lonely");
	std::vector<char> bytes = {'k', 'e', 'e', 'p'};
	TalvenorFile file(bytes);
	Log::CaptureSink sink;
	// The mesh at position 0 could be stored, but the orphan at position 1 makes the whole save
	// fail. The target vector keeps its earlier content, so a refused save leaves no partial file
	// behind.
	EXPECT_FALSE(file.save({mesh.get(), &orphan}));
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot write the data file: no data-file plug-in stores object 1 ('lonely')"));
	EXPECT_EQ(bytes, (std::vector<char>{'k', 'e', 'e', 'p'}));
}

TEST(TalvenorFile, RefusesToSaveABlockNestedTooDeeply)
{
	Properties block;
	Properties* level = &block;
	// Each step goes one level deeper, to 300 levels. The save has to be refused as a whole, with
	// an error and an empty target.
	for (int i = 0; i < 300; ++i)
		level = level->addSubProperties("deeper");
	std::vector<char> bytes;
	TalvenorFile file(bytes);
	file.setBlock(&block);
	Log::CaptureSink sink;
	EXPECT_FALSE(file.save({}));
	EXPECT_TRUE(hasError(sink));
	EXPECT_TRUE(bytes.empty());
}

TEST(TalvenorFile, LaterPluginsTakePrecedenceAndTheirFailuresAreReported)
{
	auto mesh = triangle("m");
	{
		ScopedPlugin faulty(std::make_unique<FaultyMeshPlugin>(FaultyMeshPlugin::Fault::None));
		// The cast holds because the scope registered exactly this type on the line before.
		auto* plugin = static_cast<FaultyMeshPlugin*>(faulty.get());
		std::vector<char> bytes = save({mesh.get()});
		EXPECT_EQ(plugin->saves, 1);
		auto loaded = TalvenorFile(bytes).load();
		ASSERT_TRUE(loaded);
		EXPECT_EQ(plugin->loads, 1);
		// The plug-in read 2 of its 10 bytes; the file went on by its own record length.
		EXPECT_EQ((*loaded)[0]->name(), "m");
	}
	// The scope above has ended, so these bytes come from the host's mesh plug-in. The faulty ones
	// then get to read them under the same type id.
	std::vector<char> hostBytes = save({mesh.get()});
	// Returning false and throwing must look alike from outside: the exception may not leave load,
	// and the file is refused.
	for (auto fault : {FaultyMeshPlugin::Fault::LoadFails, FaultyMeshPlugin::Fault::LoadThrows})
	{
		ScopedPlugin faulty(std::make_unique<FaultyMeshPlugin>(fault));
		expectRefused(hostBytes, "faulty load");
	}
	{
		ScopedPlugin faulty(std::make_unique<FaultyMeshPlugin>(FaultyMeshPlugin::Fault::SaveFails));
		std::vector<char> bytes;
		Log::CaptureSink sink;
		EXPECT_FALSE(TalvenorFile(bytes).save({mesh.get()}));
		EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile",
								  "Cannot write the data file: the data-file plug-in for type id 1002 could not store object 0 ('m')"));
	}
	// With the faulty plug-ins gone the host's own reads the file again.
	EXPECT_TRUE(TalvenorFile(hostBytes).load());
}

TEST(TalvenorFile, PluginRegistry)
{
	Log::CaptureSink sink;
	EXPECT_EQ(TalvenorFile::addPlugin(nullptr), nullptr);
	EXPECT_TRUE(hasError(sink));

	const std::size_t before = TalvenorFile::plugins().size();
	// A new plug-in goes to the end of the list, where back() finds it, and its type ids show up
	// in the combined list.
	TalvenorFilePlugin* added = TalvenorFile::addPlugin(std::make_unique<BundlePlugin>());
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(TalvenorFile::plugins().size(), before + 1);
	EXPECT_EQ(TalvenorFile::plugins().back(), added);
	auto ids = TalvenorFile::pluginTypeIds();
	EXPECT_NE(std::find(ids.begin(), ids.end(), kBundleType), ids.end());

	EXPECT_TRUE(TalvenorFile::removePlugin(added));
	// The plug-in was removed a line earlier, so the same pointer is no longer found. False means
	// that nothing was removed, and the same goes for nullptr.
	EXPECT_FALSE(TalvenorFile::removePlugin(added));
	EXPECT_FALSE(TalvenorFile::removePlugin(nullptr));
	EXPECT_EQ(TalvenorFile::plugins().size(), before);
	ids = TalvenorFile::pluginTypeIds();
	EXPECT_EQ(std::find(ids.begin(), ids.end(), kBundleType), ids.end());
}

TEST(TalvenorFile, ReportsProgressAndStopsWhenCanceled)
{
	auto a = triangle("a");
	auto b = triangle("b");
	Progress progress;
	std::vector<char> bytes;
	TalvenorFile file(bytes);
	file.setProgress(&progress);
	// Saving and loading with a progress object that was not canceled succeed; these bytes also
	// serve as the intact file for the canceled read below.
	EXPECT_TRUE(file.save({a.get(), b.get()}));
	EXPECT_TRUE(file.load());

	// The request to cancel stays set on the progress object, so it stops both the save and the
	// load that share it afterwards.
	progress.cancel();
	std::vector<char> other;
	TalvenorFile canceled(other);
	canceled.setProgress(&progress);
	Log::CaptureSink sink;
	EXPECT_FALSE(canceled.save({a.get()}));
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot write the data file: canceled"));
	TalvenorFile reader(bytes);
	reader.setProgress(&progress);
	EXPECT_FALSE(reader.load());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read the data file: canceled"));
}

TEST(TalvenorFile, FileHelpersWriteAndReadDisk)
{
	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "scene.tvf").string();
	Properties block("scene");
	block.setParam("answer", 42);
	auto mesh = triangle("m");
	ASSERT_TRUE(TalvenorFile::saveToFile(path, &block, {mesh.get()}));
	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents);
	ASSERT_TRUE(contents->block);
	EXPECT_TRUE(*contents->block == block);
	ASSERT_EQ(contents->data.size(), 1);
	EXPECT_EQ(contents->data[0]->name(), "m");
	// The saved file is the only entry in the folder, so saving may not leave a temporary file
	// beside it.
	EXPECT_EQ(Filesystem::Directory(folder.path()).scan().size(), 1u);

	Log::CaptureSink sink;
	EXPECT_FALSE(TalvenorFile::loadFromFile((folder.path() / "missing.tvf").string()));
	// A folder in place of a file is refused like a path that does not exist, without an
	// exception.
	EXPECT_FALSE(TalvenorFile::loadFromFile(folder.path().string()));
	EXPECT_TRUE(hasError(sink));
}

// A file of several megabytes, read from disk in many pieces: damage far from the header, found
// only by the length or only by the checksum at the very end, must hand out nothing.
struct LargeFileDamage
{
	const char* name;
	// A plain function pointer is enough, as the lambdas in the cases capture nothing. It changes
	// the bytes in place and may shorten them.
	void (*apply)(std::vector<char>& bytes);
	// Part of the expected error text, searched for within the message and not compared as a
	// whole.
	const char* message;
};

class TalvenorFileLargeDamage : public ::testing::TestWithParam<LargeFileDamage>
{
};

TEST_P(TalvenorFileLargeDamage, HandsOutNothing)
{
	Mesh mesh;
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (int i = 0; i < 150000; ++i)
		vertices.emplace_back(i, 0.25 * i, 1.0 / (i + 1));
	// Consecutive vertices form a strip of triangles. The last index is i + 2, so i ends at 149997
	// and there are 149998 faces.
	for (int i = 0; i + 2 < 150000; ++i)
		faces.emplace_back(i, i + 1, i + 2);
	ASSERT_TRUE(mesh.setGeometry(vertices, faces));

	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "large.tvf").string();
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, {&mesh}));
	std::vector<char> bytes;
	{
		std::ifstream in(path, std::ios::binary);
		bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	// Requires more than 4194304 bytes, so that the damage really lies many reads away from the
	// header.
	ASSERT_GT(bytes.size(), std::size_t(4) << 20);
	GetParam().apply(bytes);
	{
		// Truncating matters for the cases that shorten the data; otherwise the old end of the
		// file would remain on disk.
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	Log::CaptureSink sink;
	// By the time the damage is noticed, most of the mesh may already have been parsed. The result
	// still has to be empty.
	EXPECT_FALSE(TalvenorFile::loadFromFile(path).has_value());
	const auto entries = sink.entries();
	EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
		return e.level == Log::Error && e.category == "Core.TalvenorFile" && e.message.find(GetParam().message) != std::string::npos;
	}));
}

// Two cases shorten the file and must be reported as truncated; the other four keep its length, so
// only the checksum can reveal them. An XOR with a nonzero mask is sure to change the byte. The
// last argument turns the name of a case into the test's name, so names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Cases, TalvenorFileLargeDamage,
	::testing::Values(
		LargeFileDamage{"TruncatedFarFromTheHeader", [](std::vector<char>& b) { b.resize(b.size() * 3 / 4); }, "the data is truncated"},
		LargeFileDamage{"LastByteMissing", [](std::vector<char>& b) { b.pop_back(); }, "the data is truncated"},
		LargeFileDamage{"VertexFlippedInTheMiddle", [](std::vector<char>& b) { b[b.size() / 3] ^= 0x01; }, "checksum mismatch"},
		LargeFileDamage{"FaceFlippedNearTheEnd", [](std::vector<char>& b) { b[b.size() - 64] ^= 0x40; }, "checksum mismatch"},
		LargeFileDamage{"ChecksumItselfChanged", [](std::vector<char>& b) { b.back() ^= 0x01; }, "checksum mismatch"},
		LargeFileDamage{"EndMagicChanged", [](std::vector<char>& b) { b[b.size() - 8] = 'X'; }, "checksum mismatch"}),
	[](const auto& info) { return std::string(info.param.name); });

// Binary mode keeps line endings untouched. A file that cannot be opened gives an empty vector.
std::vector<char> fileByteVector(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the bytes are on disk before a following load opens the file.
void writeByteVector(const std::string& path, const std::vector<char>& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file on disk passes through a window of fixed size. Wherever a window ends (inside a count, a
// name, a nested file's header or trailer, the record after it), the file reads the same; and a
// byte flipped right there is reported as damage, and only as damage: what the parsers and
// plug-ins would have said about the bytes they were given is not heard.
TEST(TalvenorFile, ReadsFromDiskWhereverTheWindowEnds)
{
	// The variant that parses directly from its stream is needed here, so that the nested file
	// itself is read across the end of the window.
	ScopedPlugin plugin(std::make_unique<StreamedBundlePlugin>());
	// Only small reads before the region, so the first window is a full one.
	Graph padding;
	padding.setName("padding");
	for (int i = 0; i < 8000; ++i)
		padding.addNode(Eigen::Vector3d(i, 0.5 * i, 1.0 / (i + 1)));
	Bundle bundle;
	bundle.setName("bundle");
	bundle.settings.setParam("level", 1);
	bundle.children.add(triangle("nested"));
	auto after = triangle("after");
	const DataList objects{&padding, &bundle, after.get()};

	// Each character in the text moves everything stored after the block by one byte, which gives
	// the test byte-exact control over where the window ends.
	auto withShift = [&](std::size_t shift) {
		Properties block("shifted");
		block.setParam("shift", std::string(shift, 'x'));
		return block;
	};
	Properties unshifted = withShift(0);
	const std::vector<char> reference = save(objects, &unshifted);
	const std::string magic("TVFDATA\x1A", TalvenorFile::magicSize);
	const std::string text(reference.begin(), reference.end());
	// The search starts at 1 because the outer file begins with the same magic at 0.
	const std::size_t nestedAt = text.find(magic, 1);
	// The first match belongs to the nested file, which ends before the outer one does.
	const std::size_t nestedTrailer = text.find("TVFE");
	const std::size_t afterName = text.find("after", nestedTrailer);
	ASSERT_NE(nestedAt, std::string::npos);
	ASSERT_LT(nestedAt, nestedTrailer);
	ASSERT_NE(afterName, std::string::npos);
	const std::size_t window = DataFileInput::windowSize;
	// The bundle's record header and the nested file's header; the nested file's trailer, the
	// rest of the bundle's record and the name of the object after it.
	std::vector<std::size_t> ends;
	// Covers 72 positions around the start of the nested file, from 40 bytes before it to 31 after
	// it.
	for (std::size_t at = nestedAt - 40; at < nestedAt + 32; ++at)
		ends.push_back(at);
	for (std::size_t at = nestedTrailer - 8; at < afterName + 8; ++at)
		ends.push_back(at);
	// Keeps window - at from wrapping below zero, as both are unsigned.
	ASSERT_LT(ends.back(), window);
	ASSERT_GT(ends.front() + 65536, window) << "the shift is read through the window only while it is short";

	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "shifted.tvf").string();
	for (const std::size_t at : ends)
	{
		SCOPED_TRACE(::testing::Message() << "window ends " << (at - nestedAt) << " bytes after the nested file's start");
		// Moves the byte at offset "at" of the unshifted file to offset "window", the first byte
		// behind the first window. For at equal to nestedAt, the nested file starts exactly there.
		Properties block = withShift(window - at);
		ASSERT_TRUE(TalvenorFile::saveToFile(path, &block, objects));
		{
			auto contents = TalvenorFile::loadFromFile(path);
			ASSERT_TRUE(contents);
			ASSERT_EQ(contents->data.size(), 3);
			auto* loaded = dynamic_cast<Bundle*>(contents->data[1]);
			ASSERT_TRUE(loaded);
			ASSERT_EQ(loaded->children.size(), 1);
			EXPECT_EQ(loaded->children[0]->name(), "nested");
			EXPECT_EQ(loaded->settings.param<int>("level"), 1);
			EXPECT_EQ(loaded->storedChildCount, 1);
			EXPECT_EQ(contents->data[2]->name(), "after");
			EXPECT_EQ(contents->block->param<std::string>("shift")->size(), window - at);
		}
		std::vector<char> damaged = fileByteVector(path);
		// Flips one bit in the byte the shift has just placed behind the window, so each round
		// damages a different part of the record.
		damaged[window] ^= 0x10;
		writeByteVector(path, damaged);
		Log::CaptureSink sink;
		EXPECT_FALSE(TalvenorFile::loadFromFile(path));
		const auto entries = sink.entries();
		// Exactly one entry is allowed. Damaged counts or names can also upset the parser or the
		// plug-in, but such follow-up messages must give way to the checksum error.
		ASSERT_EQ(entries.size(), 1u) << entries.front().message;
		EXPECT_EQ(entries[0].level, Log::Error);
		EXPECT_EQ(entries[0].category, "Core.TalvenorFile");
		EXPECT_EQ(entries[0].message, "Cannot read the data file: the data is damaged (checksum mismatch)");
	}
}

// A plug-in may read all its bytes and go back, even past the window, when the file comes from
// disk; bytes after the file are left alone there too.
TEST(TalvenorFile, FromDiskPluginsMayGoBackAndBytesAfterTheFileStay)
{
	// BundlePlugin seeks to the end of its record, returns to the start and later goes back to the
	// tail, which the windowed stream has to support.
	ScopedPlugin plugin(std::make_unique<BundlePlugin>());
	Mesh large;
	std::vector<Eigen::Vector3d> vertices;
	for (int i = 0; i < 40000; ++i)
		vertices.emplace_back(i, -i, 0.5 * i);
	ASSERT_TRUE(large.setGeometry(vertices, {{0, 1, 2}}));
	Bundle bundle;
	bundle.setName("bundle");
	// Stores a copy, so the original stays available for comparing the vertices.
	bundle.children.add(std::make_unique<Mesh>(large));
	auto after = triangle("after");

	Filesystem::TemporaryDirectory folder;
	ASSERT_TRUE(folder.valid());
	const std::string path = (folder.path() / "back.tvf").string();
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, {&bundle, after.get()}));
	std::vector<char> bytes = fileByteVector(path);
	// With more than two windows of data, going back from the end of the record reaches bytes that
	// the current window no longer holds.
	ASSERT_GT(bytes.size(), 2 * DataFileInput::windowSize);
	// The added bytes start like the magic of a data file, so they must not be taken for a further
	// one.
	bytes.insert(bytes.end(), {'T', 'V', 'F', 'D', 'm', 'o', 'r', 'e'});
	writeByteVector(path, bytes);

	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents);
	ASSERT_EQ(contents->data.size(), 2);
	auto* loaded = dynamic_cast<Bundle*>(contents->data[0]);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->consumed + 4, loaded->offered);
	ASSERT_EQ(loaded->children.size(), 1);
	auto* mesh = dynamic_cast<Mesh*>(loaded->children[0]);
	ASSERT_TRUE(mesh);
	EXPECT_EQ(mesh->vertices(), large.vertices());
	EXPECT_EQ(contents->data[1]->name(), "after");
}

// The host's own components come back from a data file in any program, without a registration
// of its own: a label map keeps its label table and an image set its window and level.
TEST(TalvenorFile, TheHostsOwnComponentsAreRestoredWithoutRegistration)
{
	SharedImageSet labels(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 2, 2, 2)));
	labels.setModality(Data::LabelMap);
	// Attaches an entry for label 3; the check below looks up this same number and its name.
	labels.components().getOrCreate<LabelDataComponent>().setLabelConfig(3, {"L3", Eigen::Vector4d(1, 0, 0, 1)});
	labels.components().getOrCreate<DisplayOptions2d>().setWindow(40.0);

	// Collects warnings during the round trip. A component that could not be restored would show
	// up here or as an unrestored one.
	Log::CaptureSink log;
	auto loaded = roundTrip({&labels});
	ASSERT_TRUE(loaded);
	ASSERT_EQ(loaded->data.size(), 1);
	auto* copy = dynamic_cast<SharedImageSet*>(loaded->data[0]);
	ASSERT_TRUE(copy);
	const auto* table = copy->components().get<LabelDataComponent>();
	ASSERT_TRUE(table) << "the label table is kept unrestored";
	ASSERT_TRUE(table->labelConfig(3));
	EXPECT_EQ(table->labelConfig(3)->name, "L3");
	ASSERT_TRUE(copy->components().get<DisplayOptions2d>());
	EXPECT_EQ(copy->components().get<DisplayOptions2d>()->window(), 40.0);
	EXPECT_EQ(copy->components().get<UnrestoredDataComponents>(), nullptr);
	EXPECT_EQ(log.count(Log::Warning), 0);
}
