// Attribute groups (blocks inside the attributes, nested at any depth) of a collection, of its
// structures and of their stored meshes and images travel with the plain values along every way
// between the zip folder tree and the host data file.
#include "ASCIoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

// A plain value beside a group that holds a value, a group and a group inside that.
void addAttributeGroups(Properties& attributes, const std::string& tag)
{
	attributes.setParam("plain", tag);
	Properties* group = attributes.addSubProperties("group");
	group->setParam("a", 1);
	group->setParam("b", std::string("x"));
	Properties* inner = group->addSubProperties("inner");
	inner->setParam("k", tag);
	inner->addSubProperties("deepest")->setParam("level", 3);
}

std::unique_ptr<GenericASC> groupedCollection()
{
	std::unique_ptr<GenericASC> collection = exchangeCollection();
	addAttributeGroups(collection->attributes(), "collection");
	for (AnatomicalStructure* structure : collection->anatomicalStructures())
	{
		addAttributeGroups(structure->attributes(), structure->identifier());
		for (const std::string& key : PersistenceTest::keysOf(structure->meshes()))
			PersistenceTest::editAttributes(structure->meshes()[key], [&](Properties& a) { addAttributeGroups(a, key); });
		for (const std::string& key : PersistenceTest::keysOf(structure->images()))
			PersistenceTest::editAttributes(structure->images()[key], [&](Properties& a) { addAttributeGroups(a, key); });
	}
	return collection;
}

class AttributeGroupsTest : public ::testing::Test
{
protected:
	void SetUp() override { PersistenceTest::registerPersistence(); }

	Filesystem::TemporaryDirectory folder;
};

}

// Every chain of exports and imports gives back the attributes as they were, groups included.
TEST_F(AttributeGroupsTest, GroupsSurviveEveryWayBetweenTheFolderTreeAndTheDataFile)
{
	const std::unique_ptr<GenericASC> original = groupedCollection();
	const std::vector<std::vector<std::string>> chains = {
		{"zip"},
		{"tvf"},
		{"zip", "tvf", "zip"},
		{"tvf", "zip", "tvf"},
	};
	for (const std::vector<std::string>& chain : chains)
	{
		std::string name;
		for (const std::string& extension : chain)
			name += extension + "-";
		SCOPED_TRACE(name);
		std::unique_ptr<AnatomicalStructureCollection> current;
		for (std::size_t step = 0; step < chain.size(); ++step)
		{
			const std::string location = (folder.path() / (name + std::to_string(step) + "." + chain[step])).string();
			ASSERT_EQ(exportTo(current ? *current : *original, location), Algorithm::Success);
			Imported imported = importFrom(location);
			ASSERT_EQ(imported.status, Algorithm::Success);
			ASSERT_NE(imported.collection, nullptr);
			current = std::move(imported.collection);
		}
		expectSameExchange(*original, *current);
		// The comparison above is the whole point; one group spelled out shows what it compares.
		const AnatomicalStructure* liver = current->anatomicalStructureByIdentifier("Talvenor.Liver");
		ASSERT_NE(liver, nullptr);
		EXPECT_EQ(liver->attributes().param<int>("group/inner/deepest/level"), 3);
	}
}

// A structure configured from a block takes the block's groups and keeps its own other groups;
// its configuration writes them all.
TEST_F(AttributeGroupsTest, AStructureConfigurationCarriesItsGroups)
{
	GenericAnatomicalStructure structure;
	structure.attributes().addSubProperties("own")->setParam("kept", true);
	structure.attributes().addSubProperties("group")->setParam("old", true);
	Properties block;
	addAttributeGroups(*block.addSubProperties("attributes"), "configured");
	structure.configure(&block);

	EXPECT_EQ(structure.attributes().param<bool>("own/kept"), true);
	EXPECT_FALSE(structure.attributes().hasParam("group/old")) << "a group of the block replaces the group of its name";
	EXPECT_EQ(structure.attributes().param<std::string>("group/inner/k"), "configured");

	Properties written;
	structure.configuration(&written);
	const Properties* attributes = written.subProperties("attributes");
	ASSERT_NE(attributes, nullptr);
	const Properties* group = attributes->subProperties("group");
	ASSERT_NE(group, nullptr);
	EXPECT_EQ(*group, *block.subProperties("attributes")->subProperties("group"));
	EXPECT_EQ(attributes->param<bool>("own/kept"), true);
}
