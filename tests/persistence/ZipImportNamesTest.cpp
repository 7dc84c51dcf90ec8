// Every name an archive holds is accounted for: the structures "asOrder" names but the archive
// lacks are named, each fault that the lists of an archive can repeat is said once with how often
// it came, and a member of the metadata that holds the wrong kind of value is named with what it
// takes.
#include "ASCIoTestSupport.h"

#include "host/io/NiftiIoAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

std::string structureMetadata(const std::string& identifier, const std::string& more = "")
{
	return R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1],
		"Configuration": {"parameters": {"identifier": ")" + identifier + "\"}}" + more + "}";
}

std::string rootMetadata(const std::string& more)
{
	return R"({"version": "1.0", "serializationID": "talvenor.GenericASC")" + more + "}";
}

std::string jsonList(const std::vector<std::string>& names)
{
	std::string text = "[";
	for (const std::string& name : names)
	{
		text += text.size() > 1 ? ", \"" : "\"";
		for (const char c : name)
			text += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
		text += "\"";
	}
	return text + "]";
}

const char* const kTriangle = "solid t\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\nendsolid t\n";

class ZipImportNamesTest : public ::testing::Test
{
protected:
	void SetUp() override { PersistenceTest::registerPersistence(); }

	std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries)
	{
		const std::string path = (folder.path() / name).string();
		writeText(path, rawZip(entries));
		return path;
	}

	// The messages of the import at warning level and above.
	std::vector<std::string> said() const
	{
		std::vector<std::string> out;
		for (const Log::Entry& entry : log.entries())
			if (entry.level >= Log::Warning)
				out.push_back(entry.message);
		return out;
	}

	// The one message that starts with `start`; fails unless there is exactly one.
	std::string onlyMessage(const std::string& start) const
	{
		const std::vector<std::string> found = messagesStartingWith(log, Log::Warning, start);
		EXPECT_EQ(found.size(), 1u) << start << "\n" << ::testing::PrintToString(said());
		return found.empty() ? "" : found.front();
	}

	Filesystem::TemporaryDirectory folder;
	Log::CaptureSink log;
};

}

// "asOrder" drawn at random from the folders there, names without a folder, names that are no
// plain folder names, and names listed again: the structures come in the order of the plain names
// first listed and then by name, and each kind of fault is said in one message that names its
// first instance and counts the others.
TEST_F(ZipImportNamesTest, EveryNameOfTheOrderIsAccountedFor)
{
	std::mt19937 random(65);
	const std::vector<std::string> unusable = {"a/b", "..", ".", "", "x\\y", "../up"};
	for (int round = 0; round < 12; ++round)
	{
		SCOPED_TRACE(round);
		const int present = 1 + static_cast<int>(random() % 5);
		std::vector<std::pair<std::string, std::string>> entries;
		std::set<std::string> folders;
		for (int f = 0; f < present; ++f)
		{
			const std::string name = "F" + std::to_string(f);
			folders.insert(name);
			entries.emplace_back(name + "/metadata.json", structureMetadata(name));
		}
		std::vector<std::string> order;
		const int listed = static_cast<int>(random() % 9);
		for (int i = 0; i < listed; ++i)
		{
			const unsigned pick = random() % 4;
			if (pick == 0 && !order.empty())
				order.push_back(order[random() % order.size()]);
			else if (pick == 1)
				order.push_back("M" + std::to_string(random() % 4));
			else if (pick == 2)
				order.push_back(unusable[random() % unusable.size()]);
			else
				order.push_back("F" + std::to_string(random() % present));
		}
		entries.insert(entries.begin(), {"metadata.json", rootMetadata(", \"asOrder\": " + jsonList(order))});

		// What the import should make of it, from the rules, not from the code.
		std::vector<std::string> structures;
		std::vector<std::string> missing;
		std::vector<std::string> notPlain;
		std::map<std::string, int> times;
		std::vector<std::string> repeated;
		for (const std::string& name : order)
		{
			if (++times[name] == 2)
				repeated.push_back(name);
			if (times[name] > 1)
				continue;
			const bool plain = std::find(unusable.begin(), unusable.end(), name) == unusable.end();
			if (!plain)
				notPlain.push_back(name);
			else if (folders.count(name) == 0)
				missing.push_back(name);
			else
				structures.push_back(name);
		}
		for (const std::string& name : folders)
			if (times.count(name) == 0)
				structures.push_back(name);

		log.clear();
		const Imported imported = importFrom(archive("order.zip", entries));
		ASSERT_EQ(imported.status, Algorithm::Success) << ::testing::PrintToString(order);
		ASSERT_NE(imported.collection, nullptr);
		std::vector<std::string> identifiers;
		for (int i = 0; i < imported.collection->numAnatomicalStructures(); ++i)
			identifiers.push_back(imported.collection->anatomicalStructure(i)->identifier());
		EXPECT_EQ(identifiers, structures) << ::testing::PrintToString(order);

		struct Kind
		{
			std::string start;
			const std::vector<std::string>& names;
		};
		const std::vector<Kind> kinds = {
			{"Leaving out the structure \"", missing},
			{"Ignoring the entry \"", notPlain},
			{"Reading the structure folder \"", repeated},
		};
		std::size_t messages = 0;
		for (const Kind& kind : kinds)
		{
			if (kind.names.empty())
			{
				EXPECT_TRUE(messagesStartingWith(log, Log::Warning, kind.start).empty()) << kind.start;
				continue;
			}
			++messages;
			const std::string message = onlyMessage(kind.start + kind.names.front() + "\"");
			const std::size_t more = kind.names.size() - 1;
			EXPECT_EQ(message.find("; the same for " + std::to_string(more) + " more: ") != std::string::npos, more > 0) << message;
			for (std::size_t i = 1; i < kind.names.size(); ++i)
				EXPECT_NE(message.find("\"" + kind.names[i] + "\""), std::string::npos) << message;
		}
		EXPECT_EQ(said().size(), messages) << ::testing::PrintToString(said());
	}
}

// A list that repeats a fault a hundred thousand times in a small archive gives one message per
// kind, with the count, not a message per entry.
TEST_F(ZipImportNamesTest, AFaultRepeatedWithoutBoundIsSaidOnce)
{
	std::vector<std::string> order;
	for (int i = 0; i < 100000; ++i)
		order.push_back("x/" + std::to_string(i));
	for (int i = 0; i < 20000; ++i)
		order.push_back("M" + std::to_string(i));
	order.push_back("S");
	for (int i = 0; i < 10000; ++i)
		order.push_back("S");
	std::vector<std::pair<std::string, std::string>> entries = {
		{"metadata.json", rootMetadata(", \"asOrder\": " + jsonList(order))},
		{"S/metadata.json", structureMetadata("S")},
	};
	for (int i = 0; i < 10000; ++i)
		entries.emplace_back("S/note" + std::to_string(i) + ".txt", "");
	const Imported imported = importFrom(archive("many.zip", entries));
	ASSERT_EQ(imported.status, Algorithm::Success);
	ASSERT_NE(imported.collection, nullptr);
	EXPECT_EQ(imported.collection->numAnatomicalStructures(), 1);
	EXPECT_EQ(said().size(), 4u) << ::testing::PrintToString(said());
	EXPECT_NE(onlyMessage("Ignoring the entry \"x/0\" of \"asOrder\"").find("; the same for 99999 more: \"x/1\", \"x/2\", \"x/3\", \"x/4\" and 99995 others"),
		std::string::npos);
	EXPECT_NE(onlyMessage("Leaving out the structure \"M0\"").find("; the same for 19999 more: \"M1\""), std::string::npos);
	EXPECT_EQ(onlyMessage("Reading the structure folder \"S\""), "Reading the structure folder \"S\" once: \"asOrder\" names it 10001 times");
	EXPECT_NE(onlyMessage("Skipping a file that the import does not read: 'S/note0.txt'").find("; the same for 9999 more: "), std::string::npos);

	// A folder of ten thousand files that are no meshes: one message names them.
	log.clear();
	std::vector<std::pair<std::string, std::string>> broken = {
		{"metadata.json", rootMetadata("")},
		{"S/metadata.json", structureMetadata("S")},
	};
	for (int i = 0; i < 10000; ++i)
		broken.emplace_back("S/m" + std::to_string(i) + ".stl", "no mesh");
	const Imported refused = importFrom(archive("broken.zip", broken));
	EXPECT_EQ(refused.status, Algorithm::Error);
	EXPECT_EQ(refused.outputs, 0);
	const std::vector<std::string> issues = messagesStartingWith(log, Log::Error, "Issue reading mesh: 'S/m0.stl'");
	ASSERT_EQ(issues.size(), 1u);
	EXPECT_NE(issues[0].find("; the same for 9999 more: "), std::string::npos) << issues[0];
	EXPECT_LE(said().size(), 3u) << "the reader's own message of the first file, and the one of the import";
}

// A member of the metadata that holds another kind of value than it takes refuses the import,
// naming the entry, the member, what it takes and what it holds; the same archive with the
// member as it should be imports.
TEST_F(ZipImportNamesTest, AMemberOfTheWrongKindIsNamedWithWhatItTakes)
{
	const std::string mesh = R"(, "Meshes": {"a": {"name": "the mesh", "Attributes": {"opacity": 0.5}, "DataComponents": {}}})";
	struct Case
	{
		std::string root;       // members added to the root's metadata
		std::string structure;  // members added to the structure's
		std::string entry;      // the metadata file named
		std::string problem;    // the cause; empty for an archive that imports
	};
	const std::string longText(100, 'y');
	const std::vector<Case> cases = {
		{R"(, "is2D": false, "name": "N", "asOrder": ["S"], "Attributes": {}, "DataComponents": {})", mesh, "", ""},
		{R"(, "is2D": "yes")", "", "metadata.json", R"("is2D" takes true or false, not the text "yes")"},
		{R"(, "is2D": 1)", "", "metadata.json", R"("is2D" takes true or false, not the number 1)"},
		{R"(, "is2D": ")" + longText + "\"", "", "metadata.json", "\"is2D\" takes true or false, not the text \"" + longText.substr(0, 40) + "...\""},
		{R"(, "name": {"first": "N"})", "", "metadata.json", R"("name" takes a text, not an object)"},
		{R"(, "name": [{}, {}])", "", "metadata.json", R"("name" takes a text, not a list of objects)"},
		{R"(, "name": 7)", "", "metadata.json", R"("name" takes a text, not the number 7)"},
		{R"(, "asOrder": "S")", "", "metadata.json", R"("asOrder" takes a list of texts, not the text "S")"},
		{R"(, "asOrder": [1, 2])", "", "metadata.json", R"("asOrder" takes a list of texts, not a list of numbers)"},
		{R"(, "asOrder": {"S": 1})", "", "metadata.json", R"("asOrder" takes a list of texts, not an object)"},
		{R"(, "Attributes": 5)", "", "metadata.json", R"("Attributes" takes an object, not the number 5)"},
		{R"(, "Attributes": [{}, {}])", "", "metadata.json", R"("Attributes" takes one object, not a list of 2 objects)"},
		{R"(, "DataComponents": true)", "", "metadata.json", R"("DataComponents" takes an object, not true)"},
		{R"(, "DataComponents": [])", "", "metadata.json", R"("DataComponents" takes an object, not an empty list)"},
		{R"(, "serializationID": {"id": "talvenor.GenericASC"})", "", "metadata.json", R"("serializationID" takes a text, not an object)"},
		{"", R"(, "Configuration": "S")", "S/metadata.json", R"("Configuration" takes an object, not the text "S")"},
		{"", R"(, "Meshes": 5)", "S/metadata.json", R"("Meshes" takes an object, not the number 5)"},
		{"", R"(, "Meshes": {"a": [1.5, 2.5]})", "S/metadata.json", R"("Meshes/a" takes an object, not a list of numbers)"},
		{"", R"(, "Meshes": {"a": {"name": ["x", "y"]}})", "S/metadata.json", R"("Meshes/a/name" takes a text, not a list of texts)"},
		{"", R"(, "Meshes": {"a": {"Attributes": "opaque"}})", "S/metadata.json", R"("Meshes/a/Attributes" takes an object, not the text "opaque")"},
		{"", R"(, "Images": {"ct": {"DataComponents": 0.5}})", "S/metadata.json", R"("Images/ct/DataComponents" takes an object, not the number 0.5)"},
		// Members of files that are not there are not read.
		{"", R"(, "Meshes": {"a": {}, "b": {"name": 5}})", "", ""},
	};
	auto image = PersistenceTest::imageSet(PersistenceTest::rigid(0.0, {0, 0, 1}, {0, 0, 0}));
	NiftiIoAlgorithm writer(image.get());
	writer.setLocation((folder.path() / "ct.nii").string());
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);
	const std::string ct = readText(folder.path() / "ct.nii");
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.root + c.structure);
		log.clear();
		const std::string path = archive("kinds.zip", {
			{"metadata.json", rootMetadata(c.root)},
			{"S/metadata.json", structureMetadata("S", c.structure)},
			{"S/a.stl", kTriangle},
			{"S/ct.nii", ct},
		});
		const Imported imported = importFrom(path);
		std::vector<std::string> errors;
		for (const Log::Entry& entry : log.entries())
			if (entry.level == Log::Error)
				errors.push_back(entry.message);
		if (c.problem.empty())
		{
			EXPECT_EQ(imported.status, Algorithm::Success);
			EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
			continue;
		}
		EXPECT_EQ(imported.status, Algorithm::Error);
		EXPECT_EQ(imported.outputs, 0);
		ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
		EXPECT_EQ(errors[0], "Cannot import " + path + ": \"" + c.entry + "\": " + c.problem);
		const std::string followedBy = c.entry == "metadata.json" ? "Issue reading global metadata: " : "Issue reading metadata: ";
		EXPECT_EQ(errors[1], followedBy + "'" + c.entry + "' of '" + path + "'");
	}
}

// Members that must be there are named when they are not; a root type that is no collection is
// named as such.
TEST_F(ZipImportNamesTest, AMissingMemberIsNamed)
{
	struct Case
	{
		std::string root;
		std::string structure;
		std::string entry;
		std::string problem;
	};
	const std::vector<Case> cases = {
		{R"({"version": "1.0"})", structureMetadata("S"), "metadata.json", R"("serializationID" is missing)"},
		{R"({"version": "1.0", "serializationID": "talvenor.GenericAnatomicalStructure"})", structureMetadata("S"), "metadata.json",
			R"(the type "talvenor.GenericAnatomicalStructure" that "serializationID" names is not a collection)"},
		{rootMetadata(""), R"({"serializationID": "talvenor.GenericAnatomicalStructure"})", "S/metadata.json", R"("matrixToWorld" is missing)"},
		{rootMetadata(""), R"({"matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})", "S/metadata.json", R"("serializationID" is missing)"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.problem);
		log.clear();
		const std::string path = archive("missing.zip", {{"metadata.json", c.root}, {"S/metadata.json", c.structure}});
		const Imported imported = importFrom(path);
		EXPECT_EQ(imported.status, Algorithm::Error);
		const std::vector<std::string> errors = messagesStartingWith(log, Log::Error, "Cannot import ");
		ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(said());
		EXPECT_EQ(errors[0], "Cannot import " + path + ": \"" + c.entry + "\": " + c.problem);
	}
}

// A mesh or an image that a structure's metadata describes and its folder lacks is said, naming
// the structure and the file, and the rest is read as before. Drawn at random: structures whose
// metadata describes keys with and without files, files that no metadata describes, endings the
// import reads in other cases, the same key in another structure's folder (which does not stand
// in), and meshes left out by the caller (then not said).
TEST_F(ZipImportNamesTest, AFileTheMetadataDescribesAndTheArchiveLacksIsSaid)
{
	auto image = PersistenceTest::imageSet(PersistenceTest::rigid(0.0, {0, 0, 1}, {0, 0, 0}));
	std::map<std::string, std::string> imageBytes;
	for (const char* name : {"ct.nii", "ct.nii.gz"})
	{
		NiftiIoAlgorithm writer(image.get());
		writer.setLocation((folder.path() / name).string());
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
		imageBytes[name] = readText(folder.path() / name);
	}
	struct Kind
	{
		std::string what;   // "mesh", "image"
		std::string block;  // the metadata's sub-block
		std::string written;
		std::vector<std::string> endings;
	};
	const std::vector<Kind> kinds = {
		{"mesh", "Meshes", ".stl", {".stl", ".STL"}},
		{"image", "Images", ".nii", {".nii", ".nii.gz", ".NII"}},
	};
	// Sorted as the import reads them: byte-wise.
	const std::vector<std::string> keys = {"Talvenor.Spine.Vertebra.Body", "a", "label"};
	enum State
	{
		Neither,
		DescribedWithFile,
		DescribedOnly,
		FileOnly
	};
	std::mt19937 random(80);
	for (int round = 0; round < 24; ++round)
	{
		SCOPED_TRACE(round);
		const int structures = 1 + static_cast<int>(random() % 3);
		const bool includeMeshes = random() % 4 != 0;
		// state[s][k][key]
		std::vector<std::vector<std::vector<State>>> state(structures, std::vector<std::vector<State>>(kinds.size(), std::vector<State>(keys.size())));
		for (auto& perStructure : state)
			for (auto& perKind : perStructure)
				for (State& one : perKind)
					one = static_cast<State>(random() % 4);
		// A key described only here, whose file lies in the next structure's folder instead: a
		// file of that structure, which does not stand in for this one.
		for (int s = 0; s + 1 < structures; ++s)
			for (std::size_t k = 0; k < kinds.size(); ++k)
				for (std::size_t i = 0; i < keys.size(); ++i)
					if (state[s][k][i] == DescribedOnly && state[s + 1][k][i] == Neither && random() % 2 == 0)
						state[s + 1][k][i] = FileOnly;

		std::vector<std::pair<std::string, std::string>> entries = {{"metadata.json", rootMetadata("")}};
		// Per kind, the files the import should name, in folder order and then by key.
		std::vector<std::vector<std::string>> missing(kinds.size());
		// Per structure and kind, the keys the store should hold.
		std::vector<std::vector<std::set<std::string>>> held(structures, std::vector<std::set<std::string>>(kinds.size()));
		for (int s = 0; s < structures; ++s)
		{
			const std::string name = "L" + std::to_string(s + 1);
			std::string described;
			for (std::size_t k = 0; k < kinds.size(); ++k)
			{
				const bool read = k != 0 || includeMeshes;
				std::string members;
				for (std::size_t i = 0; i < keys.size(); ++i)
				{
					const std::string& key = keys[i];
					const State one = state[s][k][i];
					if (one == DescribedWithFile || one == DescribedOnly)
						members += std::string(members.empty() ? "" : ", ") + "\"" + key + "\": {\"name\": \"" + name + " " + key + "\"}";
					if (one == DescribedWithFile || one == FileOnly)
					{
						const std::string& ending = kinds[k].endings[random() % kinds[k].endings.size()];
						entries.emplace_back(name + "/" + key + ending, k == 0 ? kTriangle : imageBytes[ending == ".nii.gz" ? "ct.nii.gz" : "ct.nii"]);
						if (read)
							held[s][k].insert(key);
					}
					if (one == DescribedOnly && read)
						missing[k].push_back("'" + name + "/" + key + kinds[k].written + "'");
				}
				// A block without members, or none at all, describes nothing.
				if (!members.empty() || random() % 2 == 0)
					described += ", \"" + kinds[k].block + "\": {" + members + "}";
			}
			entries.emplace_back(name + "/metadata.json", structureMetadata(name, described));
		}

		log.clear();
		const std::string path = archive("described.zip", entries);
		const Imported imported = importFrom(path, [&](ASCIoAlgorithm& algorithm) { algorithm.includeMeshes = includeMeshes; });
		ASSERT_EQ(imported.status, Algorithm::Success) << ::testing::PrintToString(said());
		ASSERT_NE(imported.collection, nullptr);
		ASSERT_EQ(imported.collection->numAnatomicalStructures(), structures);
		for (int s = 0; s < structures; ++s)
		{
			const AnatomicalStructure& structure = *imported.collection->anatomicalStructure(s);
			std::set<std::string> meshes;
			std::set<std::string> images;
			for (const auto& [key, value] : structure.meshes())
				meshes.insert(key);
			for (const auto& [key, value] : structure.images())
				images.insert(key);
			EXPECT_EQ(meshes, held[s][0]) << structure.identifier();
			EXPECT_EQ(images, held[s][1]) << structure.identifier();
		}

		std::size_t messages = 0;
		for (std::size_t k = 0; k < kinds.size(); ++k)
		{
			const std::string start = "Leaving out the " + kinds[k].what + " \"";
			if (missing[k].empty())
			{
				EXPECT_TRUE(messagesStartingWith(log, Log::Warning, start).empty()) << start;
				continue;
			}
			++messages;
			// 'L2/a.stl' names the structure "L2" and the key "a".
			const std::string& first = missing[k].front();
			const std::string structure = first.substr(1, first.find('/') - 1);
			const std::string key = first.substr(first.find('/') + 1, first.size() - first.find('/') - 2 - kinds[k].written.size());
			const std::string message = onlyMessage(start + key + "\" of the structure \"" + structure + "\": its metadata describes it, but the archive holds no file " +
				first + " of '" + path + "'");
			const std::size_t more = missing[k].size() - 1;
			EXPECT_EQ(message.find("; the same for " + std::to_string(more) + " more: ") != std::string::npos, more > 0) << message;
			for (std::size_t i = 1; i < std::min<std::size_t>(missing[k].size(), 5); ++i)
				EXPECT_NE(message.find(missing[k][i] + " of '" + path + "'"), std::string::npos) << message;
		}
		EXPECT_EQ(said().size(), messages) << ::testing::PrintToString(said());
	}
}
