#include "ToolboxTestSupport.h"

#include "toolbox/MeshSmoothing.h"
#include "toolbox/MoveFaceLabelsToHalfEdges.h"
#include "toolbox/SmoothMeshes.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <string>

namespace Talvenor {
namespace {

using AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges;
using AnatomicalStructureProcessing::SmoothMeshes;
using namespace ToolboxTestSupport;

double volumeOf(const Mesh& mesh)
{
	double volume = 0.0;
	for (const auto& f : mesh.faces())
		volume += mesh.vertices()[f[0]].dot(mesh.vertices()[f[1]].cross(mesh.vertices()[f[2]]));
	return volume / 6.0;
}

TEST(SmoothMeshes, ReMeshesEveryMeshEvenWithoutSmoothing)
{
	GenericASC collection;
	auto& liver = addStructure(collection, "Liver");
	liver.meshes().set("outer", box(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 8, 6)));
	addStructure(collection, "Empty");
	const Mesh* before = liver.meshes()["outer"].value().get();
	Progress progress;
	SmoothMeshes smoothing(&collection);
	smoothing.setProgress(&progress);
	smoothing.compute();
	EXPECT_EQ(smoothing.status(), Algorithm::Success);
	const Mesh* after = liver.meshes()["outer"].value().get();
	ASSERT_TRUE(after);
	EXPECT_NE(after, before);
	EXPECT_GT(after->numberOfFaces(), 12);
	EXPECT_TRUE(after->isWatertight(true));
	// The box's volume within what a 1 mm voxel re-meshing allows, in world where the box was.
	EXPECT_NEAR(volumeOf(*after), 480.0, 0.5 * 2 * (80 + 60 + 48));
	const Geometry::AlignedBox bounds = after->bounds();
	EXPECT_LT((bounds.center() - Eigen::Vector3d(5, 4, 3)).norm(), 0.6);

	// Smoothing passes keep the mesh closed and in place.
	SmoothMeshes smoother(&collection);
	smoother.p_smoothing.setValue(15);
	smoother.p_resolution.setValue(0.5);
	smoother.compute();
	EXPECT_EQ(smoother.status(), Algorithm::Success);
	EXPECT_TRUE(liver.meshes()["outer"].value()->isWatertight(true));
}

// Every number of passes keeps the mesh's size and place: one pass as much as none or several
// (one pass once pulled every vertex five times closer to the middle).
TEST(SmoothMeshes, FewPassesKeepTheSize)
{
	for (int passes : {0, 1, 2, 3})
	{
		SCOPED_TRACE(passes);
		GenericASC collection;
		auto& body = addStructure(collection, "Body");
		body.meshes().set("outer", box(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(20, 16, 12)));
		SmoothMeshes smoothing(&collection);
		smoothing.p_smoothing.setValue(passes);
		smoothing.compute();
		EXPECT_EQ(smoothing.status(), Algorithm::Success);
		const Mesh& after = *body.meshes()["outer"].value();
		EXPECT_TRUE(after.isWatertight(true));
		const Geometry::AlignedBox bounds = after.bounds();
		EXPECT_LT((bounds.center() - Eigen::Vector3d(10, 8, 6)).norm(), 0.6);
		EXPECT_LT((bounds.extent() - Eigen::Vector3d(20, 16, 12)).cwiseAbs().maxCoeff(), 1.0) << bounds.extent().transpose();
		EXPECT_NEAR(volumeOf(after), 20.0 * 16.0 * 12.0, 0.5 * 2 * (320 + 240 + 192));
	}
}

// A mesh that cannot be re-meshed fails the run and leaves every mesh as it was, those that could
// be re-meshed included.
TEST(SmoothMeshes, AMeshThatCannotBeReMeshedLeavesEveryMeshAndFailsTheRun)
{
	GenericASC collection;
	auto& liver = addStructure(collection, "Liver");
	auto flat = std::make_unique<Mesh>();
	flat->addVertex(Eigen::Vector3d::Zero());
	liver.meshes().set("points", std::move(flat));
	liver.meshes().set("solid", box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(5)));
	const Mesh* points = liver.meshes()["points"].value().get();
	const Mesh* solid = liver.meshes()["solid"].value().get();
	Log::CaptureSink sink;
	SmoothMeshes smoothing(&collection);
	smoothing.compute();
	EXPECT_EQ(smoothing.status(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to smooth mesh points in structure Liver"));
	EXPECT_TRUE(sink.contains(Log::Error, "", "No mesh was changed: 1 of 2 meshes could not be re-meshed"));
	EXPECT_EQ(liver.meshes()["points"].value().get(), points);
	EXPECT_EQ(liver.meshes()["solid"].value().get(), solid);
	EXPECT_EQ(AnatomyPluginUtils::smoothMesh(*liver.meshes()["solid"].value(), 0, -1.0), nullptr);
	// The toolbox function says the same of a resolution that single precision cannot keep,
	// instead of passing it on as 0.
	for (const double resolution : {1e-50, 1e-46, 1e-39})
	{
		Log::CaptureSink refused;
		EXPECT_EQ(AnatomyPluginUtils::smoothMesh(*liver.meshes()["solid"].value(), 0, resolution), nullptr);
		EXPECT_EQ(refused.entries().size(), 1u);
		EXPECT_TRUE(refused.entries().empty() || refused.entries().front().message.starts_with("No mesh can be smoothed at the resolution ")) << resolution;
	}
	EXPECT_NE(AnatomyPluginUtils::smoothMesh(*liver.meshes()["solid"].value(), 0, 2.0), nullptr);
}

// All or nothing, whichever meshes of which structures fail: collections drawn at random of
// structures with meshes that re-mesh (boxes several voxels wide) and meshes that give no surface
// (a box finer than a voxel, a lone point). When any fails, every failing one is named, no mesh
// is replaced and no store announces a change; otherwise every mesh is replaced.
TEST(SmoothMeshes, EitherEveryMeshIsReplacedOrNone)
{
	std::mt19937 random(80);
	std::uniform_real_distribution<double> size(4.0, 12.0);
	for (int round = 0; round < 16; ++round)
	{
		SCOPED_TRACE(round);
		const double resolution = 1.0 + static_cast<double>(random() % 3);
		GenericASC collection;
		std::vector<std::pair<AnatomicalStructure*, std::string>> meshes;
		std::vector<std::string> failing;
		const int structures = 1 + static_cast<int>(random() % 4);
		for (int s = 0; s < structures; ++s)
		{
			auto& structure = addStructure(collection, "L" + std::to_string(s + 1));
			const int count = static_cast<int>(random() % 3);
			for (int m = 0; m < count; ++m)
			{
				const std::string key = "mesh" + std::to_string(m);
				const Eigen::Vector3d corner(20.0 * s, 0.0, 3.0 * m);
				switch (random() % 5)
				{
				case 0:
				{
					structure.meshes().set(key, box(corner, corner + Eigen::Vector3d::Constant(resolution / 10.0)));
					failing.push_back("Failed to smooth mesh " + key + " in structure " + structure.identifier());
					break;
				}
				case 1:
				{
					auto point = std::make_unique<Mesh>();
					point->addVertex(corner);
					structure.meshes().set(key, std::move(point));
					failing.push_back("Failed to smooth mesh " + key + " in structure " + structure.identifier());
					break;
				}
				default:
					structure.meshes().set(key, box(corner, corner + resolution * Eigen::Vector3d(size(random), size(random), size(random))));
				}
				meshes.emplace_back(&structure, key);
			}
		}
		std::vector<const Mesh*> before;
		int announced = 0;
		SignalReceiver receiver;
		for (const auto& [structure, key] : meshes)
			before.push_back(structure->meshes()[key].value().get());
		for (AnatomicalStructure* structure : collection.anatomicalStructures())
			structure->meshes().signalEntryChanged.connect(&receiver,
				[&announced](const std::string&, Mesh&, KeyValueStore<std::unique_ptr<Mesh>>::Entry&) { ++announced; });

		Log::CaptureSink sink;
		SmoothMeshes smoothing(&collection);
		smoothing.p_resolution.setValue(resolution);
		smoothing.compute();
		EXPECT_EQ(smoothing.status(), failing.empty() ? Algorithm::Success : Algorithm::Error);
		for (const std::string& message : failing)
			EXPECT_TRUE(sink.contains(Log::Error, "", message)) << message;
		int named = 0;
		for (const Log::Entry& entry : sink.entries())
			named += entry.message.starts_with("Failed to smooth mesh ") ? 1 : 0;
		EXPECT_EQ(named, static_cast<int>(failing.size()));
		EXPECT_EQ(sink.contains(Log::Error, "", fmt::format("No mesh was changed: {} of {} meshes could not be re-meshed", failing.size(), meshes.size())),
			!failing.empty());
		EXPECT_EQ(announced, failing.empty() ? static_cast<int>(meshes.size()) : 0);
		for (std::size_t i = 0; i < meshes.size(); ++i)
		{
			const Mesh* after = meshes[i].first->meshes()[meshes[i].second].value().get();
			EXPECT_EQ(after == before[i], !failing.empty()) << meshes[i].first->identifier() << " " << meshes[i].second;
		}
	}
}

// A smoothing or a resolution that the parameters' ranges leave out is refused by the run too, set
// by any caller: no mesh is re-meshed.
TEST(SmoothMeshes, ValuesOutsideTheStatedRangesAreRefused)
{
	struct Case
	{
		int smoothing;
		double resolution;
		const char* message;
	};
	const Case cases[] = {
		{-1, 1.0, "The smoothing -1 cannot be used: it counts smoothing passes, 0 to 1000"},
		{1001, 1.0, "The smoothing 1001 cannot be used: it counts smoothing passes, 0 to 1000"},
		{0, 0.0, "The resolution 0 cannot be used: the edge of the voxels that re-mesh the meshes must be a number more than 0, within single precision"},
		// Positive, but 0 in the single precision the distance volume keeps it in.
		{0, 1e-50, "The resolution 1e-50 cannot be used: the edge of the voxels that re-mesh the meshes must be a number more than 0, within single precision"},
		{0, 1e39, "The resolution 1e+39 cannot be used: the edge of the voxels that re-mesh the meshes must be a number more than 0, within single precision"},
	};
	for (const Case& c : cases)
	{
		GenericASC collection;
		auto& liver = addStructure(collection, "Liver");
		liver.meshes().set("solid", box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(5)));
		const Mesh* solid = liver.meshes()["solid"].value().get();
		Log::CaptureSink sink;
		SmoothMeshes smoothing(&collection);
		smoothing.p_smoothing.setValue(c.smoothing);
		smoothing.p_resolution.setValue(c.resolution);
		EXPECT_FALSE(smoothing.p_smoothing.acceptsText(std::to_string(c.smoothing)) && smoothing.p_resolution.acceptsText(std::to_string(c.resolution)));
		smoothing.compute();
		EXPECT_EQ(smoothing.status(), Algorithm::Error) << c.message;
		EXPECT_TRUE(sink.contains(Log::Error, "", c.message)) << c.message;
		EXPECT_EQ(liver.meshes()["solid"].value().get(), solid) << c.message;
	}
}

// A resolution in range whose distance volume would pass the voxel limit for some mesh is refused
// before any mesh is re-meshed, naming the value, the mesh, its voxels and a resolution that fits
// every mesh; that resolution itself is taken. The toolbox function refuses it alike.
TEST(SmoothMeshes, AResolutionTooFineForAMeshIsRefusedBeforeAnyMeshChanges)
{
	GenericASC collection;
	auto& liver = addStructure(collection, "Liver");
	liver.meshes().set("small", box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(5)));
	auto& spine = addStructure(collection, "L1");
	spine.meshes().set("body", box(Eigen::Vector3d::Zero(), Eigen::Vector3d(40, 30, 24)));
	const Mesh* small = liver.meshes()["small"].value().get();
	const Mesh* body = spine.meshes()["body"].value().get();
	const double finest = AnatomyPluginUtils::finestSmoothingResolution(*body);
	ASSERT_GT(finest, AnatomyPluginUtils::finestSmoothingResolution(*small));

	SmoothMeshes smoothing(&collection);
	smoothing.p_resolution.setValue(finest);
	EXPECT_EQ(smoothing.parameterRefusal(), "") << "the finest resolution that fits is taken";
	for (const double resolution : {finest / 1.02, 0.01, 1.1754943508222875e-38})
	{
		SCOPED_TRACE(resolution);
		smoothing.p_resolution.setValue(resolution);
		ASSERT_TRUE(smoothing.p_resolution.acceptsText(fmt::format("{}", resolution))) << "within the stated range";
		const std::string refusal = smoothing.parameterRefusal();
		EXPECT_TRUE(refusal.starts_with(fmt::format("resolution={} asks for a distance volume of ", resolution))) << refusal;
		EXPECT_NE(refusal.find(" around the mesh \"body\" of L1, more than the 134217728 that re-meshing a mesh takes; resolution=" +
								   fmt::format("{:.3g}", finest) + " or coarser fits every mesh"),
			std::string::npos)
			<< refusal;
		Log::CaptureSink sink;
		smoothing.compute();
		EXPECT_EQ(smoothing.status(), Algorithm::Error);
		EXPECT_TRUE(sink.contains(Log::Error, "", refusal));
		EXPECT_EQ(liver.meshes()["small"].value().get(), small);
		EXPECT_EQ(spine.meshes()["body"].value().get(), body);

		Log::CaptureSink refused;
		EXPECT_EQ(AnatomyPluginUtils::smoothMesh(*body, 0, resolution), nullptr);
		const auto entries = refused.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_TRUE(entries.front().message.starts_with(fmt::format("The mesh is not smoothed at the resolution {}: its distance volume would take ", resolution)))
			<< entries.front().message;
	}
	// Passes beyond the bound are refused by the toolbox function as by the run.
	Log::CaptureSink passes;
	EXPECT_EQ(AnatomyPluginUtils::smoothMesh(*small, AnatomyPluginUtils::kMaxSmoothingPasses + 1, 1.0), nullptr);
	EXPECT_TRUE(passes.contains(Log::Error, "", "No mesh is smoothed by 1001 passes: the smoothing takes 0 to 1000"));
}

// The finest resolution that fits is found for meshes of any proportions, flat ones included:
// the distance volume at it holds no more voxels than the limit, and at a resolution 2 % finer
// (more than its rounding to three digits) it holds more.
TEST(SmoothMeshes, TheFinestResolutionThatFitsIsFoundForAnyBox)
{
	std::mt19937 rng(11);
	std::uniform_real_distribution<double> side(-2.0, 3.0);
	for (int trial = 0; trial < 200; ++trial)
	{
		Eigen::Vector3d extent(std::pow(10.0, side(rng)), std::pow(10.0, side(rng)), std::pow(10.0, side(rng)));
		if (trial % 10 == 0)
			extent.z() = 0.0;
		SCOPED_TRACE(extent.transpose());
		const auto mesh = box(Eigen::Vector3d::Zero(), extent);
		const double finest = AnatomyPluginUtils::finestSmoothingResolution(*mesh);
		ASSERT_GT(finest, 0.0);
		EXPECT_LE(AnatomyPluginUtils::smoothingVoxels(*mesh, finest), static_cast<double>(AnatomyPluginUtils::kMaxSmoothingVoxels));
		EXPECT_GT(AnatomyPluginUtils::smoothingVoxels(*mesh, finest / 1.02), static_cast<double>(AnatomyPluginUtils::kMaxSmoothingVoxels));
	}
}

// A resolution so coarse that no voxel of the distance volume lies inside the mesh gives no
// surface, and says why.
TEST(SmoothMeshes, AResolutionCoarserThanTheMeshSaysWhyItGivesNoSurface)
{
	const auto mesh = box(Eigen::Vector3d::Zero(), Eigen::Vector3d(10, 8, 6));
	for (const double resolution : {30.0, 3.4e38})
	{
		SCOPED_TRACE(resolution);
		Log::CaptureSink sink;
		EXPECT_EQ(AnatomyPluginUtils::smoothMesh(*mesh, 0, resolution), nullptr);
		EXPECT_TRUE(sink.contains(Log::Error, "", fmt::format("Re-meshing at the resolution {} gives no surface: no voxel centre of the distance volume (8x8x8 voxels) lies "
																"inside the mesh, which is 10 x 8 x 6 mm; a finer resolution gives one",
													  resolution)));
	}
	Log::CaptureSink fine;
	EXPECT_NE(AnatomyPluginUtils::smoothMesh(*mesh, 0, 4.0), nullptr);
	EXPECT_TRUE(fine.entries().empty());
}

TEST(MoveFaceLabelsToHalfEdges, LabelsBecomeRedChannel)
{
	GenericASC collection;
	auto& structure = addStructure(collection, "Liver");
	auto mesh = box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
	mesh->setFaceLabel(0, 0);
	mesh->setFaceLabel(1, 51);
	mesh->setFaceLabel(2, 510);
	structure.meshes().set("labelled", std::move(mesh));
	structure.meshes().set("plain", box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	MoveFaceLabelsToHalfEdges colouring(&collection);
	colouring.compute();
	EXPECT_EQ(colouring.status(), Algorithm::Success);
	const Mesh& labelled = *structure.meshes()["labelled"].value();
	for (const auto& [face, red] : {std::pair{0, 0.0f}, std::pair{1, 0.2f}, std::pair{2, 2.0f}})
		for (int k = 0; k < 3; ++k)
			EXPECT_TRUE(labelled.halfedgeColor(labelled.faceVertices(face)[k], face).isApprox(Eigen::Vector4f(red, 1, 1, 0)));
	EXPECT_FALSE(structure.meshes()["plain"].value()->hasHalfedgeColors());
}

TEST(MeshAlgorithms, CreateCompatibleWantsOneCollection)
{
	GenericASC a, b;
	SharedImageSet images;
	for (auto create : {&SmoothMeshes::createCompatible, &MoveFaceLabelsToHalfEdges::createCompatible})
	{
		Algorithm* out = nullptr;
		EXPECT_TRUE(create(DataList{&a}, &out));
		ASSERT_TRUE(out);
		delete out;
		EXPECT_FALSE(create(DataList{&a, &images}, nullptr));
		EXPECT_FALSE(create(DataList{&a, &b}, nullptr));
		EXPECT_FALSE(create(DataList{&images}, nullptr));
	}
}

}
}
