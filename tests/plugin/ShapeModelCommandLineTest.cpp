// A shape model is evaluated from the command line: `run` focuses the structure whose modes are
// summed, the one --focus names or the one structure holding modes, and a choice left open or
// asked of a structure without modes is refused before the run, naming --focus and the
// structures to choose from.
#include "CommandLineTestSupport.h"

#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ASCDeformation.h"
#include "model/AnatomicalStructureDeformation.h"
#include "shape_model/GenerateLinearShapeModel.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace PluginTest;

namespace ShapeModelCommandLine {

using namespace Talvenor;

bool has(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

bool saveCollection(const std::string& path, AnatomicalStructureCollection& collection)
{
	TestSupport::registerPersistence();
	DataList list;
	list.add(&collection);
	return TalvenorFile::saveToFile(path, nullptr, list);
}

std::unique_ptr<AnatomicalStructureCollection> loadCollection(const std::string& path)
{
	TestSupport::registerPersistence();
	auto loaded = TalvenorFile::loadFromFile(path);
	if (!loaded)
		return nullptr;
	return loaded->data.extractFirst<AnatomicalStructureCollection>(0);
}

// A closed ellipsoid of semi-axes `axes` about `centre`.
std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& centre, const Eigen::Vector3d& axes)
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 8, 12);
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, centre + mesh->vertex(i).cwiseProduct(axes));
	return mesh;
}

// Structures "A" and "B", each an ellipsoid "mesh": A's semi-axis along x is `a`, B's along y `b`.
std::unique_ptr<GenericASC> pair(double a, double b, const std::string& name)
{
	auto collection = std::make_unique<GenericASC>();
	collection->setName(name);
	auto first = std::make_unique<GenericAnatomicalStructure>("A");
	first->meshes().set("mesh", ellipsoid(Eigen::Vector3d::Zero(), Eigen::Vector3d(a, 20.0, 20.0)));
	collection->addAnatomicalStructure(std::move(first));
	auto second = std::make_unique<GenericAnatomicalStructure>("B");
	second->meshes().set("mesh", ellipsoid(Eigen::Vector3d(150.0, 0.0, 0.0), Eigen::Vector3d(20.0, b, 20.0)));
	collection->addAnatomicalStructure(std::move(second));
	return collection;
}

// Mode `i` of the structure's mesh "mesh": `d` per vertex.
void setMode(AnatomicalStructure& structure, int i, std::vector<Eigen::Vector3d> d)
{
	AnatomicalStructureDeformation mode{ScaledIso3(std::nullopt)};
	mode.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::move(d)));
	structure.deformations()["pca_" + std::to_string(i)] = mode;
}

std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	std::vector<Eigen::Vector3d> out;
	for (const Eigen::Vector3d& v : mesh.vertices())
		out.push_back(toWorld.topLeftCorner<3, 3>() * v + toWorld.topRightCorner<3, 1>());
	return out;
}

const std::vector<Eigen::Vector3d>& modeOf(const AnatomicalStructure& structure, int i)
{
	return *structure.deformations()["pca_" + std::to_string(i)].value().meshDeformations.at("mesh").displacements;
}

class ShapeModelCommandLine : public ::testing::Test
{
protected:
	std::string at(const std::string& name) const { return (folder.path() / name).string(); }

	Filesystem::TemporaryDirectory folder;
};

// A model that "Generate Linear Shape model" made of two structures is evaluated on the structure
// --focus names: its mesh moves by the coefficients times its modes, the other stays. Without
// --focus, or with one that names no structure holding modes, the run is refused before it runs,
// naming --focus and both structures, and writes nothing. The model is learnt here from inputs
// whose meshes share the mean's vertices one by one, each registered by the difference of the
// vertices, in place of the slow mesh registration.
TEST_F(ShapeModelCommandLine, AGeneratedModelIsEvaluatedOnTheStructureInFocus)
{
	ASSERT_TRUE(Filesystem::createDirectories(folder.path() / "inputs"));
	for (int j = 0; j < 5; ++j)
	{
		auto input = pair(20.0 + 3.0 * j, 20.0 + 2.0 * ((j * 3) % 5), "input_" + std::to_string(j));
		ASSERT_TRUE(saveCollection(at("inputs/input_" + std::to_string(j) + ".tvf"), *input));
	}
	auto mean = pair(26.0, 24.0, "mean");
	GenerateLinearShapeModel generator(mean.get());
	generator.inputDirectory.setValue(at("inputs"));
	generator.numPCAValues.setValue(2);
	generator.setRegistration([](const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& moving, int, Progress*) {
		ASCDeformation deformation{ScaledIso3(std::nullopt)};
		for (const AnatomicalStructure* structure : moving.anatomicalStructures())
		{
			const std::vector<Eigen::Vector3d> from = worldVertices(*structure->meshes()["mesh"].value());
			const std::vector<Eigen::Vector3d> to = worldVertices(*fixed.anatomicalStructureByIdentifier(structure->identifier())->meshes()["mesh"].value());
			std::vector<Eigen::Vector3d> d;
			for (std::size_t k = 0; k < from.size(); ++k)
				d.push_back(to[k] - from[k]);
			AnatomicalStructureDeformation part{ScaledIso3(std::nullopt)};
			part.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::move(d)));
			deformation.structureDeformations.insert_or_assign(structure->identifier(), part);
		}
		return std::optional<ASCDeformation>(std::move(deformation));
	});
	generator.compute();
	ASSERT_EQ(generator.status(), Algorithm::Success);
	OwningDataList made = generator.takeOutput();
	const std::unique_ptr<AnatomicalStructureCollection> model = made.extractFirst<AnatomicalStructureCollection>(0);
	ASSERT_NE(model, nullptr);
	ASSERT_TRUE(saveCollection(at("model.tvf"), *model));

	const std::string evaluate = "run \"Anatomy;Evaluate Linear Shape model\" --input " + at("model.tvf") + " --param coefficients=1,2 --no-gpu" + kAnatomyPlugins;
	const std::string works = "'Anatomy;Evaluate Linear Shape model' works on one structure of the shape model 'PCA' (" + at("model.tvf") + ") holding modes";
	struct Case
	{
		std::string options;
		int exitCode;
		std::string said;
	};
	const std::vector<Case> cases = {
		{"", 2, "talvenor: " + works + ", and it holds 2: 'A', 'B'; choose one with --focus IDENTIFIER\n"},
		{"--focus C", 2, "talvenor: --focus C: " + works + ", and it holds no structure 'C'; choose one of 'A', 'B' with --focus IDENTIFIER\n"},
		{"--focus B", 0, "input 1: shape model 'PCA' from " + at("model.tvf") + ", in focus 'B'\n"},
		{"--focus A", 0, "input 1: shape model 'PCA' from " + at("model.tvf") + ", in focus 'A'\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.options);
		Filesystem::remove(Filesystem::Path(at("e.tvf")));
		const RunResult run = runTalvenor(evaluate + " " + c.options + " --output " + at("e.tvf"));
		EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
		EXPECT_TRUE(has(run.output, c.said)) << c.said << "\n---\n" << run.output;
		EXPECT_FALSE(has(run.output, "No focused anatomical structure")) << run.output;
		if (c.exitCode != 0)
		{
			EXPECT_FALSE(Filesystem::Path(at("e.tvf")).exists());
			continue;
		}
		const auto evaluated = loadCollection(at("e.tvf"));
		ASSERT_NE(evaluated, nullptr);
		const std::string focus = c.options.substr(c.options.size() - 1);
		for (const std::string identifier : {"A", "B"})
		{
			const AnatomicalStructure& before = *model->anatomicalStructureByIdentifier(identifier);
			const std::vector<Eigen::Vector3d> from = worldVertices(*before.meshes()["mesh"].value());
			const std::vector<Eigen::Vector3d> to = worldVertices(*evaluated->anatomicalStructureByIdentifier(identifier)->meshes()["mesh"].value());
			ASSERT_EQ(from.size(), to.size());
			for (std::size_t k = 0; k < from.size(); ++k)
			{
				const Eigen::Vector3d expected = identifier == focus ? from[k] + modeOf(before, 0)[k] + 2.0 * modeOf(before, 1)[k] : from[k];
				EXPECT_LT((to[k] - expected).norm(), 1e-6) << identifier << " vertex " << k;
			}
		}
	}

	// describe names the option and, on the model given, the structures to choose from.
	const RunResult described = runTalvenor("describe \"Anatomy;Evaluate Linear Shape model\" --input " + at("model.tvf") + kAnatomyPlugins);
	EXPECT_EQ(described.exitCode, 0) << described.output;
	EXPECT_TRUE(has(described.output, "focus, with --focus IDENTIFIER: the structure of the shape model that it works on, one holding modes (default: the only "
									  "one, where there is one); in " + at("model.tvf") + ": 'A', 'B'\n"))
		<< described.output;
}

// Models of every arrangement of modes: the one structure holding modes is taken without --focus;
// --focus on a structure without modes, on none there is, or on a model whose modes lie only in
// the collection itself is refused, each naming what to choose. An algorithm that works on no
// structure in focus does not take --focus.
TEST_F(ShapeModelCommandLine, TheFocusIsTakenWhereItIsClearAndAskedForWhereNot)
{
	const auto hand = [&](const std::string& file, std::vector<std::string> withModes, bool collectionModes) {
		auto model = pair(20.0, 30.0, "PCA");
		const int vertices = model->anatomicalStructure(0)->meshes()["mesh"].value()->numberOfVertices();
		for (const std::string& identifier : withModes)
			setMode(*model->anatomicalStructureByIdentifier(identifier), 0, std::vector<Eigen::Vector3d>(static_cast<std::size_t>(vertices), Eigen::Vector3d(0, 0, 1)));
		if (collectionModes)
			model->deformations()["pca_0"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
		EXPECT_TRUE(saveCollection(at(file), *model));
		return at(file);
	};
	const std::string onlyB = hand("onlyB.tvf", {"B"}, false);
	const std::string both = hand("both.tvf", {"A", "B"}, false);
	const std::string none = hand("none.tvf", {}, true);
	const auto works = [](const std::string& file) {
		return "'Anatomy;Evaluate Linear Shape model' works on one structure of the shape model 'PCA' (" + file + ") holding modes";
	};
	const std::string evaluate = "run \"Anatomy;Evaluate Linear Shape model\" --param coefficients=2 --no-gpu" + kAnatomyPlugins + " --input ";
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string said;
	};
	const std::vector<Case> cases = {
		{evaluate + onlyB, 0, "in focus 'B'\n"},
		{evaluate + onlyB + " --focus B", 0, "in focus 'B'\n"},
		{evaluate + onlyB + " --focus A", 2, "talvenor: --focus A: " + works(onlyB) + ", and its structure 'A' is not one holding modes; choose the one there is, 'B', with --focus IDENTIFIER\n"},
		{evaluate + both + " --focus A", 0, "in focus 'A'\n"},
		{evaluate + both, 2, "talvenor: " + works(both) + ", and it holds 2: 'A', 'B'; choose one with --focus IDENTIFIER\n"},
		{evaluate + none, 1, "talvenor: the inputs do not fit 'Anatomy;Evaluate Linear Shape model': it works on one structure of the shape model 'PCA' (" + none +
								 ") holding modes, and it holds none\n"},
		{evaluate + none + " --focus A", 1, "and it holds none\n"},
		// The output collection given as the second input takes the evaluated structure.
		{evaluate + both + " --input " + onlyB + " --focus B", 0, "in focus 'B'\n"},
		{"run \"Anatomy;Smooth Meshes\" --input " + both + " --focus A" + kAnatomyPlugins, 2,
			"talvenor: 'Anatomy;Smooth Meshes' works on no structure in focus; it does not take --focus\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.arguments);
		Filesystem::remove(Filesystem::Path(at("e.tvf")));
		const RunResult run = runTalvenor(c.arguments + " --output " + at("e.tvf"));
		EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
		EXPECT_TRUE(has(run.output, c.said)) << c.said << "\n---\n" << run.output;
		EXPECT_EQ(Filesystem::Path(at("e.tvf")).exists(), c.exitCode == 0);
	}

	// The help and run's synopsis name the option.
	const RunResult help = runTalvenor("--help");
	EXPECT_TRUE(has(help.output, "(run) for an algorithm that works on the structure in\n")) << help.output;
	const RunResult synopsis = runTalvenor("run \"Anatomy;Smooth Meshes\" --view slice" + kAnatomyPlugins);
	EXPECT_EQ(synopsis.exitCode, 2) << synopsis.output;
	EXPECT_TRUE(has(synopsis.output, "run ALGORITHM [--input FILE]... [--param NAME=VALUE]... [--focus IDENTIFIER] [--output FILE]")) << synopsis.output;
}

}
