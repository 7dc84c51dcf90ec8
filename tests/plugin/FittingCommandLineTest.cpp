// The 2-D/3-D fitting runs from the command line on data files, which store no focused structure:
// the run fits every structure of the input all the same, and unusable views end it with a clear
// message and exit code.
#include "tests/support/CommandOutput.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/Filesystem.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFile.h"
#include "host/registration/XRayProjectionComponent.h"
#include "host/registration/XRayRendering.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace Talvenor;

// Runs the program with progress messages shown (level 2 and up), standard error captured too.
int runShowingProgress(const std::string& arguments, std::string& output)
{
	const std::string command = "env TALVENOR_LOG_LEVEL=2 " + std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments + " --plugins " + TALVENOR_PLUGIN_DIR;
	TestSupport::CommandResult run = TestSupport::runCommand(command);
	output += run.output;
	return run.exitCode;
}

// An ellipsoid of radii (20, 14, 10) mm about `centre`.
std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& centre)
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 12, 24);
	std::vector<Eigen::Vector3d> v = mesh->vertices();
	for (auto& p : v)
		p = centre + Eigen::Vector3d(20 * p.x(), 14 * p.y(), 10 * p.z());
	mesh->setGeometry(v, mesh->faces());
	return mesh;
}

Eigen::Vector3d centroid(const Mesh& mesh)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& v : CT::worldVertices(mesh))
		sum += v;
	return sum / mesh.numberOfVertices();
}

// One structure "bone": the ellipsoid about `centre` with its tips as keypoints, so that the
// initial registration pairs points. Not focused, as a file gives it back.
std::unique_ptr<GenericASC> bone(const Eigen::Vector3d& centre)
{
	auto collection = std::make_unique<GenericASC>();
	auto structure = std::make_unique<GenericAnatomicalStructure>("bone");
	structure->meshes().set("mesh", ellipsoid(centre));
	for (const auto& [key, p] : {std::pair{"x", Eigen::Vector3d(20, 0, 0)}, std::pair{"y", Eigen::Vector3d(0, 14, 0)}, std::pair{"z", Eigen::Vector3d(0, 0, 10)}, std::pair{"o", Eigen::Vector3d(0, 0, 0)}})
		structure->keypoints()[key] = centre + p;
	collection->addAnatomicalStructure(std::move(structure));
	return collection;
}

std::vector<CT::ProjectionMatrix> orthogonalViews(int size)
{
	const double focal = 2000.0 * size / 128.0;
	return {CT::lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, focal, size, size),
		CT::lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, focal, size, size)};
}

bool saveObject(const std::string& path, Data& data)
{
	DataList list;
	list.add(&data);
	return TalvenorFile::saveToFile(path, nullptr, list);
}

}

// The views and the collection as files in a folder of their own, and the fitting run on them.
class FittingCommandLine : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		CT::XRayProjectionComponent::registerWithFactory();
	}

	// The exit code of the fitting run from the files, its output in `output`.
	int fit(std::string& output) const
	{
		return runShowingProgress("run \"Anatomy;ASC 2D-3D Registration\" --no-gpu --input " + views + " --input " + collection + " --output " + fitted, output);
	}

	Filesystem::TemporaryDirectory folder;
	const std::string views = (folder.path() / "views.tvf").string();
	const std::string collection = (folder.path() / "collection.tvf").string();
	const std::string fitted = (folder.path() / "fitted.tvf").string();
};

// The views show the bone 1.5 mm beside where its keypoints put it: the fit finds it there.
TEST_F(FittingCommandLine, FitsAFileWithoutFocus)
{
	const Eigen::Vector3d seen(1.5, -1.0, 0.5);
	ASSERT_TRUE(saveObject(views, *CT::makeXRayViews(*ellipsoid(seen), orthogonalViews(64), 64, 64)));
	ASSERT_TRUE(saveObject(collection, *bone(Eigen::Vector3d::Zero())));

	std::string output;
	const int exitCode = fit(output);
	ASSERT_EQ(exitCode, 0) << output;
	EXPECT_NE(output.find("No focused anatomical structure; starting with bone"), std::string::npos) << output;
	EXPECT_NE(output.find("Anatomy.AnatomyPluginASC2D3DRegistration: status 0"), std::string::npos) << output;

	auto loaded = TalvenorFile::loadFromFile(fitted);
	ASSERT_TRUE(loaded);
	ASSERT_EQ(loaded->data.size(), 1);
	auto* result = dynamic_cast<AnatomicalStructureCollection*>(loaded->data[0]);
	ASSERT_NE(result, nullptr);
	AnatomicalStructure* structure = result->anatomicalStructureByIdentifier("bone");
	ASSERT_NE(structure, nullptr);
	ASSERT_TRUE(structure->meshes().has("mesh"));
	EXPECT_LT((centroid(*structure->meshes()["mesh"].value()) - seen).norm(), 0.3);
}

TEST_F(FittingCommandLine, UnusableViewsEndTheRunWithAnError)
{
	ASSERT_TRUE(saveObject(views, *CT::makeXRayViews(*ellipsoid(Eigen::Vector3d::Zero()), {orthogonalViews(32)[0]}, 32, 32)));
	ASSERT_TRUE(saveObject(collection, *bone(Eigen::Vector3d::Zero())));

	std::string output;
	EXPECT_EQ(fit(output), 1);
	EXPECT_NE(output.find("At least two X-ray views are needed"), std::string::npos) << output;
	EXPECT_NE(output.find("Missing optimizer instance"), std::string::npos) << output;
	EXPECT_FALSE(Filesystem::Path(fitted).exists());
}

// Nothing to fit: a structure whose only mesh is empty, one whose mesh encloses nothing (the
// views show nothing of it), or one so far away that a view does not see it (1e6 or 1e150 mm
// along view 1's axis, off view 0's detector). The run fails and writes nothing.
TEST_F(FittingCommandLine, NothingToFitFails)
{
	ASSERT_TRUE(saveObject(views, *CT::makeXRayViews(*ellipsoid(Eigen::Vector3d::Zero()), orthogonalViews(32), 32, 32)));
	auto emptyMesh = bone(Eigen::Vector3d::Zero());
	emptyMesh->anatomicalStructure(0)->meshes().set("mesh", std::make_unique<Mesh>());
	// Every vertex of the bone in one point, where the views see it: its faces enclose nothing and
	// render nothing at any pose.
	auto collapsed = bone(Eigen::Vector3d::Zero());
	{
		Mesh& mesh = *collapsed->anatomicalStructure(0)->meshes()["mesh"].value();
		mesh.setGeometry(std::vector<Eigen::Vector3d>(mesh.vertices().size(), Eigen::Vector3d(1.0, 2.0, 3.0)), mesh.faces());
	}
	const std::string none = "No structure could be fitted";
	const std::string unseen = "Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: the anatomy falls off its detector (its nearest point ";
	struct Case
	{
		std::vector<std::string> messages;
		std::unique_ptr<GenericASC> input;
	};
	const Case cases[] = {
		{{"The mesh \"mesh\" of bone has no faces: there is nothing to fit", none}, std::move(emptyMesh)},
		{{"The fit of bone moved nothing: the views show nothing of it", none}, std::move(collapsed)},
		{{unseen + "495034 pixels beyond the edge): the view does not see it"}, bone(Eigen::Vector3d(1e6, 0, 0))},
		{{unseen + "5e+149 pixels beyond the edge): the view does not see it"}, bone(Eigen::Vector3d(1e150, 0, 0))},
	};
	for (const auto& [messages, input] : cases)
	{
		SCOPED_TRACE(messages.front());
		ASSERT_TRUE(saveObject(collection, *input));
		std::string output;
		EXPECT_EQ(fit(output), 1) << output;
		for (const std::string& message : messages)
			EXPECT_NE(output.find(message), std::string::npos) << message << "\n" << output;
		EXPECT_FALSE(Filesystem::Path(fitted).exists());
	}
}

// A view whose projection matrix cannot project is named; beside one other view, the views are
// refused.
TEST_F(FittingCommandLine, UnusableProjectionMatricesAreRefusedByName)
{
	ASSERT_TRUE(saveObject(collection, *bone(Eigen::Vector3d::Zero())));
	const CT::ProjectionMatrix good = orthogonalViews(32)[1];
	CT::ProjectionMatrix rank2 = good;
	rank2.row(2) = 2.0 * rank2.row(0);
	CT::ProjectionMatrix notFinite = good;
	notFinite(1, 3) = std::numeric_limits<double>::infinity();
	const std::pair<std::string, CT::ProjectionMatrix> cases[] = {
		{"X-ray view 1: its projection matrix is all zeros", CT::ProjectionMatrix::Zero()},
		{"X-ray view 1: its projection matrix has rank 2, below 3", rank2},
		{"X-ray view 1: its projection matrix is not finite", notFinite},
	};
	for (const auto& [message, matrix] : cases)
	{
		SCOPED_TRACE(message);
		auto xray = CT::makeXRayViews(*ellipsoid(Eigen::Vector3d::Zero()), orthogonalViews(32), 32, 32);
		xray->components().get<CT::XRayProjectionComponent>()->projections[1] = matrix;
		ASSERT_TRUE(saveObject(views, *xray));
		std::string output;
		EXPECT_EQ(fit(output), 1) << output;
		EXPECT_NE(output.find(message), std::string::npos) << output;
		EXPECT_FALSE(Filesystem::Path(fitted).exists());
	}
}

// A NIfTI output cannot hold the fitted collection: it is refused before the fit runs, as for any
// run known to hand out no image set, and nothing is written.
TEST_F(FittingCommandLine, ANiftiOutputIsRefusedBeforeTheFit)
{
	ASSERT_TRUE(saveObject(views, *CT::makeXRayViews(*ellipsoid(Eigen::Vector3d::Zero()), orthogonalViews(32), 32, 32)));
	ASSERT_TRUE(saveObject(collection, *bone(Eigen::Vector3d::Zero())));
	for (const std::string name : {"fitted.nii", "fitted.nii.gz"})
	{
		const std::string nifti = (folder.path() / name).string();
		std::string output;
		EXPECT_EQ(runShowingProgress("run \"Anatomy;ASC 2D-3D Registration\" --no-gpu --input " + views + " --input " + collection + " --output " + nifti, output), 2)
			<< output;
		EXPECT_NE(output.find("talvenor: cannot write '" + nifti + "': a NIfTI file holds one image set, and the run hands out none; write a data file (.tvf) to "
							  "keep the outputs\n"),
			std::string::npos)
			<< output;
		EXPECT_EQ(output.find(": status "), std::string::npos) << "refused before the fit\n" << output;
		EXPECT_FALSE(Filesystem::Path(nifti).exists());
	}
}
