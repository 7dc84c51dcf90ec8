// Generation of shape models through an injected registration: the edge cases of the run, the
// stored mode entries and the life of the output.
#include "ShapeModelTestSupport.h"

#include "shape_model/GenerateLinearShapeModel.h"

#include "plugin/RegistrationMethods.h"
#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "tests/support/RecordingProgress.h"
#include "host/core/Random.h"

#include <fstream>
#include <numeric>

using namespace Talvenor;
using namespace ShapeModelTest;

namespace {

// The caller's generator is advanced by three normal draws per vector, so successive calls on one
// generator give different sets, while the same seed repeats the whole sequence.
std::vector<Eigen::Vector3d> randomDisplacements(Random::Generator& random, int count)
{
	std::vector<Eigen::Vector3d> out(static_cast<std::size_t>(count));
	for (auto& d : out)
		d = Eigen::Vector3d(random.normal(), random.normal(), random.normal());
	return out;
}

// Random displacements of the mesh "mesh" of each identifier for every named input.
void injectRandom(InjectedRegistration& registration, const std::vector<std::string>& names, std::initializer_list<std::string> identifiers = {"A"},
				  int vertices = 4, std::uint64_t seed = 7)
{
	// One generator serves all names and identifiers, so the inputs differ from each other.
	// Seeding it anew inside the loop would give each input the same displacements and leave no
	// variance to decompose.
	Random::Generator random(seed);
	for (const auto& name : names)
	{
		InjectedRegistration::MeshDisplacements d;
		for (const auto& id : identifiers)
			d[id]["mesh"] = randomDisplacements(random, vertices);
		registration.set(name, d);
	}
}

// The result is null unless the list holds exactly one item and that item is a collection. The
// pointer is only borrowed from the list, so a test keeps the list in a local variable for as long
// as it uses the model.
AnatomicalStructureCollection* outputOf(OwningDataList& list)
{
	return list.size() == 1 ? dynamic_cast<AnatomicalStructureCollection*>(list[0]) : nullptr;
}

}

class GenerateLinearShapeModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		mean = makeCollection(specs({"A"}), "mean");
	}

	// The generator gets a plain pointer to the mean shape, which the fixture goes on owning. A
	// test that wants another mean shape must therefore assign it before calling this. The
	// injected registration looks up its displacements when it is called, so entries set after
	// this point still count.
	std::unique_ptr<GenerateLinearShapeModel> generator(const std::string& directory)
	{
		auto g = std::make_unique<GenerateLinearShapeModel>(mean.get());
		g->inputDirectory.setValue(directory);
		g->setRegistration(registration.seam());
		return g;
	}

	Filesystem::TemporaryDirectory folder;
	std::unique_ptr<GenericASC> mean;
	InjectedRegistration registration;
	// Entries gather over the whole test, so a test with several runs clears the sink in between.
	// Otherwise a message of an earlier run could satisfy a later check.
	Log::CaptureSink log;
};

// Each row gets its own folder, mean shape, registration and generator, so no row depends on the
// one before. Only the log sink is shared.
TEST_F(GenerateLinearShapeModelTest, EdgeCasesOfARun)
{
	struct Case
	{
		std::string name;
		// With -1 the run is pointed at a folder that does not exist, and with 0 the folder holds
		// nothing but a text file.
		int files;                 // inputs written, all registered unless `registered` says less
		int registered;            // how many of them the registration answers
		int numInputs;
		int numPCAValues;
		// Level 3 is a warning and 4 an error; messages expected at level 2 report progress.
		int level;
		// Only the start of a logged message is compared, so a row may stop before a number it
		// cannot predict, as "Singular value 1 is " does.
		std::string message;       // "$" stands for the input folder
		int status;
	};
	// The files used are the smaller of those present and numInputs, and they must outnumber the
	// modes. Four files with numInputs 2 count as 2, which is not more than 2 modes, so the advice
	// is 1 or fewer. With numInputs 0 no mode count would do, and only raising numInputs is
	// advised. In the last four rows five files pass this check for 2 modes, and the registrations
	// answered decide: 3 columns are enough, 2 are not.
	const Case cases[] = {
		{"missing folder", -1, 0, 20, 5, 4, "Input directory does not exist: '$'", 1},
		{"only other extensions", 0, 0, 20, 5, 4,
			"No files found in input directory: '$': the shape model is made from data files (.tvf), and the folder holds 1 file ending in .txt", 1},
		{"three files, defaults: warning", 3, 3, 20, 5, 3, "Not enough files in input directory: numInputs is 20, and '$' holds 3 data files (.tvf); using all 3", 1},
		{"three files, defaults: error", 3, 3, 20, 5, 4,
			"Number of files (3) must be greater than number of PCA values (5): set numPCAValues to 2 or fewer, or add data files (.tvf) to '$' "
			"(numInputs, now 20, limits how many are used)",
			1},
		{"five files, defaults: error", 5, 5, 20, 5, 4,
			"Number of files (5) must be greater than number of PCA values (5): set numPCAValues to 4 or fewer, or add data files (.tvf) to '$' "
			"(numInputs, now 20, limits how many are used)",
			1},
		{"numInputs below the files there", 4, 4, 2, 2, 4,
			"Number of files (2) must be greater than number of PCA values (2): set numPCAValues to 1 or fewer, or raise numInputs (now 2) to use more "
			"of the 4 data files in '$'",
			1},
		{"negative numInputs uses every file", 4, 4, -1, 2, 3, "Not enough files in input directory: numInputs is -1, and '$' holds 4 data files (.tvf); using all 4", 0},
		{"numInputs 0", 4, 4, 0, 2, 4, "Number of files (0) must be greater than number of PCA values (2): raise numInputs (now 0) to use more of the 4 data files in '$'", 1},
		{"numPCAValues 0 is refused", 4, 4, 20, 0, 4, "numPCAValues must be 1 or more, not 0", 1},
		{"negative numPCAValues is refused", 4, 4, 20, -1, 4, "numPCAValues must be 1 or more, not -1", 1},
		{"numPCAValues + 1 registrations", 5, 3, 5, 2, 2, "Singular value 1 is ", 0},
		{"numPCAValues registrations", 5, 2, 5, 2, 3, "Skipping mesh with too few columns", 1},
		{"nothing decomposed fails", 5, 2, 5, 2, 4, "No mesh had enough registrations for a shape model", 1},
		{"no registration answers", 5, 0, 5, 2, 4, "No mesh had enough registrations for a shape model", 1},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		Filesystem::TemporaryDirectory inputs;
		std::string directory = inputs.path().string();
		InjectedRegistration injected;
		if (c.files < 0)
			directory += "/missing";
		else
		{
			// This file is the one counted as .txt when there are no inputs. In the other rows it
			// shows that only data files are counted: three inputs are reported as 3, not 4.
			std::ofstream((inputs.path() / "notes.txt").string()) << "not an input";
			auto names = writeInputs(inputs.path(), c.files);
			// All files stay in the folder, but the registration has displacements only for the
			// first `registered` names and gives no result for the rest. The table keeps
			// `registered` at or below `files`, so this only shortens the list.
			names.resize(static_cast<std::size_t>(c.registered));
			injectRandom(injected, names);
		}
		auto meanShape = makeCollection(specs({"A"}), "mean");
		GenerateLinearShapeModel g(meanShape.get());
		g.inputDirectory.setValue(directory);
		g.numInputs.setValue(c.numInputs);
		g.numPCAValues.setValue(c.numPCAValues);
		g.setRegistration(injected.seam());
		// Cleared after construction and before the run, so that only messages of this row's run
		// are searched.
		log.clear();
		g.compute();
		EXPECT_EQ(g.status(), c.status);

		std::string message = c.message;
		// Only the first "$" is replaced, so a row's message may name the folder once. For the
		// missing folder, `directory` already has its added suffix here.
		if (auto at = message.find('$'); at != std::string::npos)
			message.replace(at, 1, directory);
		bool found = false;
		for (const auto& e : log.entries())
			found = found || (e.level == c.level && e.category.empty() && e.message.compare(0, message.size(), message) == 0);
		EXPECT_TRUE(found) << message;

		OwningDataList out = g.takeOutput();
		AnatomicalStructureCollection* model = outputOf(out);
		// A run that fails still hands out a collection named "PCA", even when the input folder is
		// missing. Success therefore shows in the status and in the stored modes, not in the
		// presence of an output.
		ASSERT_NE(model, nullptr);
		EXPECT_EQ(model->name(), "PCA");
		const bool wrote = model->anatomicalStructure(0)->deformations().has("pca_0");
		EXPECT_EQ(wrote, c.status == 0 && c.numPCAValues > 0);
	}
}

TEST_F(GenerateLinearShapeModelTest, WithoutAMeanShape)
{
	// Three inputs are more than the one mode asked for below, so a shortage of files cannot be
	// what makes the run fail.
	writeInputs(folder.path(), 3);
	GenerateLinearShapeModel g(nullptr);
	EXPECT_TRUE(log.contains(4, "", "No mean shape provided"));
	// The constructor already reports the missing shape with status 1; the run below replaces that
	// with 3, its own code for the same lack.
	EXPECT_EQ(g.status(), 1);
	EXPECT_EQ(g.takeOutput().size(), 0);
	EXPECT_EQ(g.getMeanShape(), nullptr);
	g.inputDirectory.setValue(folder.path().string());
	g.numPCAValues.setValue(1);
	log.clear();
	g.compute();
	EXPECT_EQ(g.status(), 3);
	EXPECT_TRUE(log.contains(4, "", "No mean shape provided"));

	// A mean shape deleted while the algorithm lives counts as none.
	auto g2 = generator(folder.path().string());
	g2->numPCAValues.setValue(1);
	// The generator was built while the shape still existed, so status 3 can only come from the
	// run noticing the deletion.
	mean.reset();
	g2->compute();
	EXPECT_EQ(g2->status(), 3);
}

TEST_F(GenerateLinearShapeModelTest, TheDefaultRegistrationFindsTheOneWayAFamilyOfEllipsoidsVaries)
{
	// The generator of this test is built directly and gets no injected registration, so the real
	// methods must be registered before it runs.
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	// Small closed ellipsoids: only the semi-axis along x differs between the inputs.
	const auto ellipsoid = [](double xAxis) {
		// A unit sphere is stretched by multiplying each vertex by the semi-axes. Vertex i thus
		// sits at the matching place on each ellipsoid.
		auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 8, 12);
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			mesh->setVertex(i, mesh->vertex(i).cwiseProduct(Eigen::Vector3d(xAxis, 20.0, 20.0)));
		return mesh;
	};
	const int n = 6;
	for (int j = 0; j < n; ++j)
	{
		std::vector<StructureSpec> structures(1);
		structures[0].identifier = "A";
		structures[0].meshes.emplace_back("mesh", ellipsoid(20.0 + 3.0 * j));
		auto input = makeCollection(std::move(structures), "input_" + std::to_string(j));
		save(*input, (folder.path() / ("input_" + std::to_string(j) + ".tvf")).string());
	}
	std::vector<StructureSpec> structures(1);
	structures[0].identifier = "A";
	// The six inputs have x semi-axes of 20, 23, 26, 29, 32 and 35, whose average is 165 / 6 =
	// 27.5. The mean shape thus lies in the middle of the family.
	structures[0].meshes.emplace_back("mesh", ellipsoid(27.5));
	auto ellipsoidMean = makeCollection(std::move(structures), "mean");

	GenerateLinearShapeModel g(ellipsoidMean.get());
	g.inputDirectory.setValue(folder.path().string());
	// Five is the largest count allowed for six inputs, since the files must outnumber the modes.
	g.numPCAValues.setValue(n - 1);
	g.compute();
	ASSERT_EQ(g.status(), 0);
	EXPECT_EQ(ellipsoidMean->anatomicalStructure(0)->deformations().size(), 0u) << "the mean shape is left as it was";
	OwningDataList out = g.takeOutput();
	ASSERT_NE(outputOf(out), nullptr);
	const AnatomicalStructure& model = *outputOf(out)->anatomicalStructure(0);
	// With all n - 1 modes of n inputs kept, the singular values hold the whole variance.
	std::vector<double> variances;
	for (int i = 0; i < n - 1; ++i)
	{
		double s = 0.0;
		ASSERT_TRUE(model.deformations()["pca_" + std::to_string(i)].attributes().param("singular_value", s)) << i;
		// The variance along a mode is proportional to the square of its singular value. The
		// common factor cancels in the ratio below.
		variances.push_back(s * s);
	}
	const double total = std::accumulate(variances.begin(), variances.end(), 0.0);
	ASSERT_GT(total, 0.0);
	EXPECT_GE(variances[0] / total, 0.9) << variances[0] << " of " << total;
}

// Three of six inputs hold an empty mesh: the model is built from the other three, and each
// skipped file is named with the reason. The default registration meets the empty meshes (it
// fails at once, finding nothing to align); the other inputs get injected displacements in place
// of the slow mesh registration.
TEST_F(GenerateLinearShapeModelTest, SkippedInputsAreNamedAndCounted)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	const std::vector<std::string> names = writeInputs(folder.path(), 6);
	std::vector<std::string> skipped;
	// The files at these positions are overwritten under their own names, so the folder still
	// holds six inputs and the count stays "of 6".
	for (std::size_t j : {1, 3, 5})
	{
		std::vector<StructureSpec> structures(1);
		structures[0].identifier = "A";
		structures[0].meshes.emplace_back("mesh", std::make_unique<Mesh>());
		skipped.push_back((folder.path() / (names[j] + ".tvf")).string());
		save(*makeCollection(std::move(structures), names[j]), skipped.back());
	}
	injectRandom(registration, {names[0], names[2], names[4]});
	const CollectionRegistration injected = registration.seam();
	const CollectionRegistration real = defaultCollectionRegistration();
	auto g = generator(folder.path().string());
	// The injected registration is asked first, and the real one only when it has no answer, which
	// is the case for the three empty meshes. Both are captured by reference and declared before
	// the generator, so they outlive it.
	g->setRegistration([&](const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& moving, int type, Progress* progress) {
		std::optional<ASCDeformation> d = injected(fixed, moving, type, progress);
		return d ? d : real(fixed, moving, type, progress);
	});
	g->numPCAValues.setValue(2);
	g->compute();
	EXPECT_EQ(g->status(), 0);
	for (const std::string& path : skipped)
		EXPECT_TRUE(log.contains(3, "", "Skipping input " + path + ": the registration of the mean shape onto it failed")) << path;
	EXPECT_TRUE(log.contains(3, "", "3 of 6 inputs used"));
	// The rows in this message count vertices, not coordinates: a mesh of four vertices registered
	// onto three inputs reads 4 by 3.
	EXPECT_TRUE(log.contains(2, "", "Computing PCA of A mesh with 4 rows and 3 cols"));

	// An input whose registration moves no mesh of the mean shape pointwise is named too; with
	// every input used the count is a progress message.
	Filesystem::TemporaryDirectory other;
	const std::vector<std::string> more = writeInputs(other.path(), 4);
	// File names repeat from folder to folder and the same registration is still in use, so these
	// entries replace or add to those of the first part.
	injectRandom(registration, {more[0], more[1], more[2]});
	// The mean shape has only the structure "A". This registration succeeds but says nothing about
	// that structure, which is a different reason to skip than a failed registration.
	registration.set(more[3], {{"Unknown", {{"mesh", std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Zero())}}}});
	auto second = generator(other.path().string());
	second->numPCAValues.setValue(1);
	log.clear();
	second->compute();
	EXPECT_EQ(second->status(), 0);
	EXPECT_TRUE(log.contains(3, "", "Skipping input " + (other.path() / "input_03.tvf").string() +
		": its registration gave no displacements for a mesh of the mean shape"));
	EXPECT_TRUE(log.contains(3, "", "3 of 4 inputs used"));

	// The same generator sees the new entry without being given the registration again. The seed
	// starts over, so input_03 gets the displacements of input_00; the other inputs still supply
	// the variance for one mode.
	injectRandom(registration, {more[3]});
	log.clear();
	second->compute();
	EXPECT_TRUE(log.contains(2, "", "4 of 4 inputs used"));
}

TEST_F(GenerateLinearShapeModelTest, UsesTheFirstInputsInNameOrderAndSkipsUnreadableFiles)
{
	auto names = writeInputs(folder.path(), 6);
	injectRandom(registration, names);
	const std::string broken = (folder.path() / "input_01.tvf").string();
	// The file keeps its name and so its place in the order, and only its content becomes
	// unreadable.
	std::ofstream(broken, std::ios::trunc) << "not a data file";
	auto g = generator(folder.path().string());
	g->numInputs.setValue(4);
	g->numPCAValues.setValue(1);
	g->compute();
	EXPECT_EQ(g->status(), 0);
	EXPECT_TRUE(log.contains(4, "", "Could not load file " + broken));
	// The limit of four picks input_00 to input_03 before anything is loaded. The unreadable
	// input_01 uses up one of these places and input_04 does not step in for it, which leaves
	// three registrations.
	EXPECT_EQ(registration.calls, (std::vector<std::string>{"input_00", "input_02", "input_03"}));
	EXPECT_EQ(registration.types, (std::vector<int>{7, 7, 7}));
	EXPECT_TRUE(log.contains(2, "", "Computing PCA of A mesh with 4 rows and 3 cols"));
}

TEST_F(GenerateLinearShapeModelTest, ModeKeysCarryThePlainIndex)
{
	// Twelve inputs allow up to eleven modes, and four vertices give twelve coordinates, enough
	// for all of them. This reaches the two-digit key "pca_10", where padding of the index or an
	// order by text would show.
	auto names = writeInputs(folder.path(), 12);
	injectRandom(registration, names, {"A"}, 4);
	auto g = generator(folder.path().string());
	g->numPCAValues.setValue(11);
	g->compute();
	ASSERT_EQ(g->status(), 0);
	OwningDataList out = g->takeOutput();
	const AnatomicalStructure& a = *outputOf(out)->anatomicalStructure(0);
	ASSERT_TRUE(a.deformations().has("pca_10"));
	EXPECT_FALSE(a.deformations().has("pca_11"));
	const auto& mode = a.deformations()["pca_10"];
	EXPECT_TRUE(mode.value().linearPart.center == std::nullopt);
	ASSERT_TRUE(modeDisplacements(a, 10, "mesh"));
	EXPECT_EQ(modeDisplacements(a, 10, "mesh")->size(), 4u);
	double s = 0.0;
	EXPECT_TRUE(mode.attributes().param("singular_value", s));
	EXPECT_GE(s, 0.0);
	EXPECT_EQ(g->takeOutput().size(), 0) << "the output is handed out once";
}

TEST_F(GenerateLinearShapeModelTest, TwoMeshesInOneStructure)
{
	std::vector<StructureSpec> structures;
	structures.push_back({"A", {}});
	structures.back().meshes.emplace_back("inner", tetrahedron());
	// The meshes differ in vertex count, so displacements stored under the wrong mesh name would
	// have the wrong length.
	structures.back().meshes.emplace_back("outer", pointMesh(6));
	mean = makeCollection(std::move(structures), "mean");
	auto names = writeInputs(folder.path(), 5);
	Random::Generator random(3);
	for (const auto& name : names)
		registration.set(name, {{"A", {{"inner", randomDisplacements(random, 4)}, {"outer", randomDisplacements(random, 6)}}}});
	auto g = generator(folder.path().string());
	g->numPCAValues.setValue(2);
	g->compute();
	ASSERT_EQ(g->status(), 0);
	OwningDataList out = g->takeOutput();
	const AnatomicalStructure& a = *outputOf(out)->anatomicalStructure(0);
	for (int i = 0; i < 2; ++i)
	{
		// Each mesh is decomposed by itself, but mode i of both goes into the one entry "pca_i" of
		// the structure. Writing the second mesh must not drop the first.
		ASSERT_TRUE(modeDisplacements(a, i, "inner"));
		ASSERT_TRUE(modeDisplacements(a, i, "outer"));
		// "singular_value" is the one of the mesh decomposed last: "outer", the norm of its mode.
		double s = 0.0;
		a.deformations()["pca_" + std::to_string(i)].attributes().param("singular_value", s);
		// A stored mode is a unit vector scaled by its singular value, so the root of the squares
		// summed over all six vertices gives that value back.
		double squared = 0.0;
		for (const auto& d : *modeDisplacements(a, i, "outer"))
			squared += d.squaredNorm();
		EXPECT_NEAR(s, std::sqrt(squared), 1e-12);
	}
}

TEST_F(GenerateLinearShapeModelTest, MeshesTooSmallForTheModesAskedKeepTheModesThatExist)
{
	std::vector<StructureSpec> structures;
	structures.push_back({"A", {}});
	// One vertex has three coordinates, so the matrix for six inputs is 3 by 6 and has at most
	// three singular values.
	structures.back().meshes.emplace_back("mesh", pointMesh(1));
	mean = makeCollection(std::move(structures), "mean");
	auto names = writeInputs(folder.path(), 6);
	injectRandom(registration, names, {"A"}, 1);
	auto g = generator(folder.path().string());
	g->numPCAValues.setValue(4);
	g->compute();
	// Six files are enough for the four modes asked, so the run goes ahead. That the mesh yields
	// only three is a warning and not a failure.
	EXPECT_EQ(g->status(), 0);
	EXPECT_TRUE(log.contains(3, "", "Storing 3 of 4 modes for A mesh"));
	OwningDataList out = g->takeOutput();
	const AnatomicalStructure& a = *outputOf(out)->anatomicalStructure(0);
	EXPECT_TRUE(a.deformations().has("pca_2"));
	EXPECT_FALSE(a.deformations().has("pca_3"));
}

TEST_F(GenerateLinearShapeModelTest, LaterRunsWriteAFreshOutputWithoutStaleModes)
{
	auto names = writeInputs(folder.path(), 6);
	injectRandom(registration, names);
	auto g = generator(folder.path().string());
	g->numPCAValues.setValue(4);
	g->compute();
	ASSERT_EQ(g->status(), 0);
	OwningDataList first = g->takeOutput();
	AnatomicalStructure& firstA = *outputOf(first)->anatomicalStructure(0);
	ASSERT_TRUE(firstA.deformations().has("pca_3"));

	// The handed-out model is the caller's: a new run leaves it alone and writes a new one.
	g->numPCAValues.setValue(2);
	g->compute();
	ASSERT_EQ(g->status(), 0);
	// This reference points into the list `first`, which must stay alive until here.
	EXPECT_TRUE(firstA.deformations().has("pca_3"));
	OwningDataList second = g->takeOutput();
	ASSERT_NE(outputOf(second), nullptr);
	// The first model still exists, so a new one cannot happen to reuse its address and the
	// comparison is meaningful.
	EXPECT_NE(outputOf(second), outputOf(first));

	// In an output kept between runs, modes beyond the new count and cached normalisers go.
	auto kept = generator(folder.path().string());
	kept->numPCAValues.setValue(4);
	kept->compute();
	ASSERT_EQ(kept->status(), 0);
	// The output is not taken between these runs, so the second one meets the modes of the first.
	// Going from four modes to two must leave just pca_0 and pca_1.
	kept->numPCAValues.setValue(2);
	kept->compute();
	OwningDataList out = kept->takeOutput();
	AnatomicalStructure& a = *outputOf(out)->anatomicalStructure(0);
	EXPECT_TRUE(a.deformations().has("pca_1"));
	EXPECT_FALSE(a.deformations().has("pca_2"));
	EXPECT_FALSE(a.deformations().has("pca_3"));
}

TEST_F(GenerateLinearShapeModelTest, AReplacedModeLosesItsCachedNormalisers)
{
	auto names = writeInputs(folder.path(), 4);
	injectRandom(registration, names);
	// A mean shape that is itself a model whose mode carries an evaluation's cached normaliser.
	auto& cached = mean->anatomicalStructure(0)->deformations()["pca_0"];
	cached = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
	// The spelling is part of the key and has to be the same in the check below, which would
	// otherwise pass without testing anything.
	cached.modify([](Properties& p) { p.setParam("max_displacment_mesh_deformation_mesh", 9.0); });
	auto g = generator(folder.path().string());
	g->numPCAValues.setValue(1);
	g->compute();
	ASSERT_EQ(g->status(), 0);
	OwningDataList out = g->takeOutput();
	const auto& entry = outputOf(out)->anatomicalStructure(0)->deformations()["pca_0"];
	// The output starts as a copy of the mean shape, so it brings this entry along. The run has to
	// replace the attributes as well as the displacements, or the old normaliser would be applied
	// to the new mode.
	EXPECT_FALSE(entry.attributes().hasParam("max_displacment_mesh_deformation_mesh"));
	EXPECT_TRUE(entry.attributes().hasParam("singular_value"));
}

// Each bar of a run ends full when its work ends, the registrations' after the last input.
TEST_F(GenerateLinearShapeModelTest, EveryBarEndsFullWhenItsWorkEnds)
{
	auto names = writeInputs(folder.path(), 4);
	injectRandom(registration, names);
	TestSupport::RecordingProgress progress;
	auto g = generator(folder.path().string());
	g->numInputs.setValue(4);
	g->numPCAValues.setValue(2);
	g->setProgress(&progress);
	g->compute();
	EXPECT_EQ(g->status(), 0);
	const auto registrations = progress.endedAs("Computing registrations");
	ASSERT_EQ(registrations.size(), 1u);
	// The bar takes one step for each input, here four.
	EXPECT_EQ(registrations[0].steps, 4);
	EXPECT_EQ(progress.endedAs("Computing PCA").size(), 1u);
	EXPECT_EQ(progress.endedShort(), std::vector<std::string>{});
}

TEST_F(GenerateLinearShapeModelTest, CancellingTheRegistrationsUsesWhatWasGathered)
{
	auto names = writeInputs(folder.path(), 8);
	injectRandom(registration, names);
	Progress progress;
	// The flag is raised from within the fourth registration. Its result is still kept and the
	// loop stops before the fifth, which gives 4 of 8, enough for two modes.
	registration.onCall = [&](int calls) {
		if (calls == 4)
			progress.cancel();
	};
	auto g = generator(folder.path().string());
	g->numInputs.setValue(8);
	g->numPCAValues.setValue(2);
	g->setProgress(&progress);
	g->compute();
	EXPECT_EQ(g->status(), 0);
	EXPECT_TRUE(log.contains(3, "", "Registrations cancelled: using 4 of 8 inputs"));
	EXPECT_TRUE(log.contains(2, "", "Computing PCA of A mesh with 4 rows and 4 cols"));

	// Cancelled before any input was gathered: nothing to decompose, and that is a failure.
	progress.resetCanceled();
	// The flag is set before the run starts, and the run must respect it rather than reset it.
	progress.cancel();
	// Emptied so that the check below proves that not a single registration was started.
	registration.calls.clear();
	auto early = generator(folder.path().string());
	early->numInputs.setValue(8);
	early->numPCAValues.setValue(2);
	early->setProgress(&progress);
	log.clear();
	early->compute();
	EXPECT_EQ(early->status(), 1);
	EXPECT_TRUE(registration.calls.empty());
	EXPECT_TRUE(log.contains(3, "", "Registrations cancelled: using 0 of 8 inputs"));
	EXPECT_TRUE(log.contains(4, "", "No mesh had enough registrations for a shape model"));
}

TEST_F(GenerateLinearShapeModelTest, CreateCompatibleAndParameters)
{
	GenericASC a, b;
	Mesh mesh;
	DataList one, two, other;
	one.add(&a);
	two.add(&a);
	two.add(&b);
	other.add(&mesh);
	// Passing null only asks whether the list fits: exactly one collection does, while two,
	// another type or an empty list do not.
	EXPECT_TRUE(GenerateLinearShapeModel::createCompatible(one, nullptr));
	EXPECT_FALSE(GenerateLinearShapeModel::createCompatible(two, nullptr));
	EXPECT_FALSE(GenerateLinearShapeModel::createCompatible(other, nullptr));
	EXPECT_FALSE(GenerateLinearShapeModel::createCompatible(DataList(), nullptr));
	Algorithm* made = nullptr;
	ASSERT_TRUE(GenerateLinearShapeModel::createCompatible(one, &made));
	// When given an address, the call creates the algorithm and leaves its ownership to the
	// caller.
	std::unique_ptr<Algorithm> owned(made);

	Properties p;
	owned->configuration(&p);
	// The comparison covers the order of the parameters as well as their names.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"numInputs", "numPCAValues", "inputDirectory", "updateMeanShape", "meanUpdateBatchSize",
														 "meanUpdateNumBatches", "meanUpdateStepSize"}));
	auto* g = dynamic_cast<GenerateLinearShapeModel*>(owned.get());
	EXPECT_EQ(g->inputDirectory.attribute("type"), std::optional<std::string>("OpenDirectory"));
	EXPECT_EQ(g->numInputs.value(), 20);
	EXPECT_EQ(g->numPCAValues.value(), 5);
	EXPECT_EQ(g->meanUpdateBatchSize.value(), 5);
	EXPECT_EQ(g->meanUpdateNumBatches.value(), 100);
	EXPECT_DOUBLE_EQ(g->meanUpdateStepSize.value(), 0.01);
	EXPECT_FALSE(g->updateMeanShape.value());
}
