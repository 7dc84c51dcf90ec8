// End to end: a collection of five generic structures, a target made from it by a known
// similarity and small smooth displacements, and the deformations between them built, applied,
// averaged, stored, re-expressed, saved and loaded.
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/AverageDeformations.h"
#include "tests/deformation/DeformationTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/PersistenceRegistration.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>


using namespace DeformationTest;

namespace {

// Builds five structures, S0 to S4, from one generator with a fixed seed, so each run draws the
// same shapes. The generator is shared, which makes the shapes depend on the order of the
// makeStructure calls. HalfOfATranslationMovesByHalf reads the keys mesh, cloud, graph and spline
// from each structure, so the default content used here has to hold all four.
std::unique_ptr<GenericASC> sourceCollection()
{
	std::mt19937 rng(20261212);
	auto c = std::make_unique<GenericASC>();
	// The positions differ in all three axes; i = 3, for example, passes (120, 10, -15).
	for (int i = 0; i < 5; ++i)
		c->addAnatomicalStructure(makeStructure("S" + std::to_string(i), Eigen::Vector3d(40.0 * i, 10.0 * (i % 2), -5.0 * i), rng));
	return c;
}

// The source moved by the scenario's similarity, each structure with its own smooth field.
std::unique_ptr<AnatomicalStructureCollection> targetCollection(const GenericASC& source, double amplitude)
{
	auto target = cloneCollection(source);
	// The second argument, 0.7 * i, differs per structure, so with a non-zero amplitude no single
	// transform accounts for the whole target and each structure needs an entry of its own.
	for (int i = 0; i < target->numAnatomicalStructures(); ++i)
		deformStructure(*target->anatomicalStructure(i), scenarioSimilarity(), sineField(amplitude, 0.7 * i));
	return target;
}

// Pairs structures by index and runs over those of a, so b needs at least as many, in the same
// order; clones of one collection meet this. An empty a gives 0.
double largestCollectionDistance(const AnatomicalStructureCollection& a, const AnatomicalStructureCollection& b)
{
	double largest = 0.0;
	for (int i = 0; i < a.numAnatomicalStructures(); ++i)
		largest = std::max(largest, DeformationTest::largestDistance(worldPoints(*a.anatomicalStructure(i)), worldPoints(*b.anatomicalStructure(i))));
	return largest;
}

}

TEST(CollectionDeformationScenario, ConstructionReproducesTheTarget)
{
	const auto source = sourceCollection();
	const auto target = targetCollection(*source, 0.8);
	// The order of the arguments sets the direction: the deformation takes the second collection,
	// the source, to the first, the target.
	const ASCDeformation d(*target, *source, false, false);
	EXPECT_EQ(d.structureDeformations.size(), 5u);
	auto moved = cloneCollection(*source);
	// Points are read from the source and results written to the clone, which already has matching
	// structures and point counts.
	ASSERT_TRUE(applyDeformation(*source, d, *moved, false, false));
	EXPECT_LT(largestCollectionDistance(*moved, *target), 1e-9);
	// In place gives the same.
	auto inPlace = cloneCollection(*source);
	// Input and output are the same object here, so a point overwritten too early and then read
	// again would show up as a distance from the target.
	ASSERT_TRUE(applyDeformation(*inPlace, d, *inPlace, false, false));
	EXPECT_LT(largestCollectionDistance(*inPlace, *target), 1e-9);
}

TEST(CollectionDeformationScenario, ASimilarityAloneIsRecovered)
{
	const auto source = sourceCollection();
	// Amplitude 0 leaves only the similarity, which the collection's linear part can express
	// fully.
	const auto target = targetCollection(*source, 0.0);
	ASCDeformation d(*target, *source, false, false);
	EXPECT_LT((d.linearPart.toMatrix() - scenarioSimilarity().toMatrix()).cwiseAbs().maxCoeff(), 1e-9);
	// What is left per structure is the identity up to rounding, which cleaning removes.
	d.clean(1e-6);
	// The entries can only go if the collection transform took up the whole motion and left
	// nothing per structure.
	EXPECT_TRUE(d.structureDeformations.empty());
	EXPECT_TRUE(d.isEqualToLinearPart(1e-6));
}

// Builds a deformation by hand in which linear parts are the identity and each point is displaced
// by t, then averages it with one that has no entries. Weights of 0.5 and 0.5 must move each point
// by t / 2 = (1.5, -3, 0.75).
TEST(CollectionDeformationScenario, HalfOfATranslationMovesByHalf)
{
	const auto source = sourceCollection();
	const Eigen::Vector3d t(3, -6, 1.5);
	ASCDeformation d{ScaledIso3(std::nullopt)};
	for (int i = 0; i < source->numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& s = *source->anatomicalStructure(i);
		AnatomicalStructureDeformation entry{ScaledIso3(std::nullopt)};
		// Displacements are matched to points by index, so n must be the point count of the
		// content the entry is for; the averaging below also needs equal counts to refit on the
		// reference.
		const auto shift = [&t](int n) { return Pointwise(ScaledIso3(std::nullopt), std::vector<Eigen::Vector3d>(std::size_t(n), t)); };
		entry.meshDeformations.insert_or_assign("mesh", shift(s.meshes()["mesh"].value()->numberOfVertices()));
		entry.pointCloudDeformations.insert_or_assign("cloud", shift(s.pointClouds()["cloud"].value()->size()));
		entry.graphDeformations.insert_or_assign("graph", shift(s.graphs()["graph"].value()->numberOfNodes()));
		entry.splineDeformations.insert_or_assign("spline", shift(s.splines()["spline"].value()->numberOfPoints()));
		// A keypoint entry carries its own position next to the displacement, unlike the lists
		// above, which rely on the structure for their points.
		for (const auto& [key, keypoint] : s.keypoints())
			entry.keypointDeformations.insert_or_assign(key, std::make_pair(keypoint.value(), t));
		d.structureDeformations.insert_or_assign(s.identifier(), entry);
	}
	// The second input has no structure entries and counts as the identity for each of them. With
	// source as reference the result is refitted, so the shift may move from the displacements
	// into the linear parts; the check is therefore on moved points, not on entries.
	const ASCDeformation half = averageDeformations({d, ASCDeformation(ScaledIso3(std::nullopt))}, std::vector<double>{0.5, 0.5}, source.get());
	auto moved = cloneCollection(*source);
	ASSERT_TRUE(applyDeformation(*source, half, *moved, false, false));
	for (int i = 0; i < source->numAnatomicalStructures(); ++i)
	{
		std::vector<Eigen::Vector3d> expected;
		for (const auto& p : worldPoints(*source->anatomicalStructure(i)))
			expected.push_back(p + 0.5 * t);
		EXPECT_LT(DeformationTest::largestDistance(worldPoints(*moved->anatomicalStructure(i)), expected), 1e-12);
	}
}

TEST(CollectionDeformationScenario, AStoredDeformationFollowsItsStructure)
{
	const auto source = sourceCollection();
	const auto target = targetCollection(*source, 0.8);
	const ASCDeformation d(*target, *source, false, false);
	AnatomicalStructure& structure = *target->anatomicalStructure(2);
	// The entry is relative to the collection's linear part. Multiplying that in from the left
	// gives a deformation that stands on its own, as the structure's store knows nothing of d.
	structure.deformations()["registration"].replace(d.linearPart * d.structureDeformations.at(structure.identifier()));

	// Records where the stored deformation takes the structure's present points, before the
	// structure is moved.
	auto before = structure.cloneImpl();
	ASSERT_TRUE(applyDeformation(structure, structure.deformations()["registration"].value(), *before, false));

	const ScaledIso3 back = scenarioSimilarity().inverse();
	// Moves the structure in world space by back. Nothing else touches the stored deformation
	// before it is applied again, so this call has to re-express it: a deformation D must become
	// back * D * back^-1.
	structure.setMatrixToWorld(back.toMatrix() * structure.matrixToWorld(), true);
	auto after = structure.cloneImpl();
	ASSERT_TRUE(applyDeformation(structure, structure.deformations()["registration"].value(), *after, false));

	// A point p now sits at back * p, and the re-expressed deformation takes it to back * D * p,
	// which is the earlier result moved by back.
	std::vector<Eigen::Vector3d> expected;
	for (const auto& p : worldPoints(*before))
		expected.push_back(back * p);
	EXPECT_LT(DeformationTest::largestDistance(worldPoints(*after), expected), 1e-9);
}

namespace {

// A collection of one structure holding a mesh and a keypoint, with a deformation made by create
// from two mesh states in its store.
std::unique_ptr<GenericASC> collectionWithStoredDeformation(AnatomicalStructureDeformation& stored)
{
	std::mt19937 rng(4);
	auto before = makeStructure("Talvenor.Liver", {0, 0, 0}, rng, {true, false, false, false, false, 4, 6});
	auto after = before->cloneImpl();
	deformStructure(*after, scenarioSimilarity(), sineField(0.8));
	// create gives an optional, dereferenced unchecked because both states share a non-empty mesh.
	// The caller's stored is the value to compare with after loading.
	stored = *AnatomicalStructureDeformation::create(*after, *before, false);
	before->deformations()["registration"].replace(stored);
	// Added after create has run, so the deformation has no entry for this keypoint.
	before->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
	auto collection = std::make_unique<GenericASC>();
	collection->addAnatomicalStructure(std::move(before));
	return collection;
}

// Compares the structure transform and the mesh entries, the only kind the helper above produces.
// Equal sizes together with each key of a being found in b mean equal key sets.
void expectSameStoredDeformation(const AnatomicalStructureDeformation& a, const AnatomicalStructureDeformation& b)
{
	EXPECT_LT((a.linearPart.toMatrix() - b.linearPart.toMatrix()).norm(), 1e-9);
	ASSERT_EQ(a.meshDeformations.size(), b.meshDeformations.size());
	for (const auto& [key, entry] : a.meshDeformations)
	{
		ASSERT_TRUE(b.meshDeformations.count(key));
		const Pointwise& other = b.meshDeformations.at(key);
		EXPECT_LT((entry.linearPart.toMatrix() - other.linearPart.toMatrix()).norm(), 1e-9);
		// The sine field leaves a remainder that no linear part can absorb, so displacements must
		// be present on both sides before they are dereferenced.
		ASSERT_TRUE(entry.displacements && other.displacements);
		EXPECT_LT(DeformationTest::largestDistance(*entry.displacements, *other.displacements), 1e-9);
	}
}

// Returns null unless the file holds exactly one GenericASC with exactly one structure that stores
// "registration". The pointer leads into contents, which must outlive its use.
const AnatomicalStructureDeformation* storedIn(const TalvenorFile::Contents& contents)
{
	if (contents.data.size() != 1)
		return nullptr;
	const auto* collection = dynamic_cast<const GenericASC*>(contents.data[0]);
	// The tests run left to right: the cast result is checked before it is used, and the count
	// before structure 0 is asked for.
	if (!collection || collection->numAnatomicalStructures() != 1 || !collection->anatomicalStructure(0)->deformations().has("registration"))
		return nullptr;
	return &collection->anatomicalStructure(0)->deformations()["registration"].value();
}

}

TEST(CollectionDeformationScenario, CreatedDeformationsSurviveTheDataFile)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string path = (folder.path() / "stored.tvf").string();
	AnatomicalStructureDeformation stored;
	auto collection = collectionWithStoredDeformation(stored);
	// The list gets a plain pointer, so collection keeps ownership and must live until the save is
	// done.
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, DataList{collection.get()}));
	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents);
	const AnatomicalStructureDeformation* loaded = storedIn(*contents);
	ASSERT_NE(loaded, nullptr);
	expectSameStoredDeformation(stored, *loaded);
}

TEST(CollectionDeformationScenario, TheCollectionFileAlgorithmKeepsCreatedDeformations)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string original = (folder.path() / "original.tvf").string();
	const std::string copy = (folder.path() / "copy.tvf").string();
	AnatomicalStructureDeformation stored;
	auto collection = collectionWithStoredDeformation(stored);
	ASSERT_TRUE(TalvenorFile::saveToFile(original, nullptr, DataList{collection.get()}));

	// Runs the algorithm in a separate process, so the deformation has to pass through loading and
	// saving there. The algorithm's name is quoted because it contains semicolons and a space.
	const TestSupport::CommandResult run = TestSupport::runCommand(std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor run \"IO;Anatomy;ASC File\" --input " + original +
																	 " --output " + copy + " --plugins " + TALVENOR_PLUGIN_DIR);
	ASSERT_EQ(run.exitCode, 0) << run.output;

	// Reads the copy, not the original, so the comparison covers what the command wrote.
	auto contents = TalvenorFile::loadFromFile(copy);
	ASSERT_TRUE(contents) << run.output;
	const AnatomicalStructureDeformation* loaded = storedIn(*contents);
	ASSERT_NE(loaded, nullptr) << run.output;
	expectSameStoredDeformation(stored, *loaded);
}
