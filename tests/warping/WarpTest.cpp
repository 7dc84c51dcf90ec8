// Warping an image set: what ends up on the set, the reuse and removal of fields, the host's
// factory check and every refusal, each leaving the set as it was.
#include "tests/support/GlTestContext.h"
#include "tests/warping/WarpTestSupport.h"

#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/gl/ProgramCache.h"
#include "host/image/DeformedSampling.h"

#include <Eigen/LU>

#include <cmath>
#include <random>
#include <cstring>
#include <thread>

using namespace WarpTest;
using namespace DeformationTest;

namespace {

// A collection of one sphere and a deformation that moves it by a similarity and a smooth
// non-linear field.
struct Scene
{
	GenericASC collection;
	ASCDeformation deformation{ScaledIso3({0, 0, 0}, rotationAbout({0, 0, 1}, 0.1), {1.5, -0.5, 0.25}, 1.05)};

	Scene()
	{
		auto s = sphereStructure("a", {1, 2, -1}, 8.0);
		const Mesh& mesh = *s->meshes()["mesh"].value();
		std::vector<Eigen::Vector3d> displacements;
		for (int i = 0; i < mesh.numberOfVertices(); ++i)
			displacements.push_back(Eigen::Vector3d(0.5 * std::sin(0.3 * mesh.vertex(i).y()), 0.2, -0.3 * std::cos(0.2 * mesh.vertex(i).x())));
		AnatomicalStructureDeformation e(ScaledIso3({1, 2, -1}, rotationAbout({1, 0, 0}, 0.15), {0, 1, 0}, 0.95));
		e.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::optional<Eigen::Vector3d>(Eigen::Vector3d(1, 2, -1))), displacements));
		deformation.structureDeformations.emplace("a", e);
		collection.addAnatomicalStructure(std::move(s));
	}
};

std::vector<Eigen::Matrix4d> matricesOf(const SharedImageSet& set)
{
	std::vector<Eigen::Matrix4d> m;
	for (const auto& image : set.images())
		m.push_back(image->matrixToWorld());
	return m;
}

TEST(Warp, FieldOnTheSetOnBothPaths)
{
	TestSupport::glContext();
	ensureShaders();
	Scene scene;
	std::vector<std::shared_ptr<GlDenseDeformation>> fields;
	for (bool gpu : {true, false})
	{
		GpuEvaluation evaluation(gpu);
		auto set = emptyVolume();
		ApplyASCDeformation algorithm;
		algorithm.resolution = 2.0;
		Log::CaptureSink log;
		EXPECT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, true, nullptr), 0);
		EXPECT_EQ(log.count(3), 0);
		EXPECT_TRUE(matricesOf(*set)[0].isApprox(scene.deformation.linearPart.inverse().toMatrix(), 1e-12));
		auto field = fieldOf(*set);
		ASSERT_TRUE(field);
		const ImageDescriptor& d = field->displacementField().descriptor();
		EXPECT_EQ(d.pixelType, PixelFloat);
		EXPECT_EQ(d.channels, 3);
		EXPECT_EQ(d.spacing, Eigen::Vector3d::Constant(2.0));
		// The field was written on the GPU only when asked to.
		EXPECT_EQ(field->displacementField().hasGl(), gpu);
		fields.push_back(field);
	}
	std::vector<Eigen::Vector3f> gpuValues;
	forEachVoxel(*fields[0], [&](const Eigen::Vector3d&, const Eigen::Vector3f& u) { gpuValues.push_back(u); });
	std::size_t i = 0;
	float largest = 0.0f;
	forEachVoxel(*fields[1], [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
		EXPECT_LT((gpuValues[i] - u).norm(), 1e-4f * std::max(1.0f, static_cast<float>(p.norm()))) << i;
		largest = std::max(largest, u.norm());
		++i;
	});
	EXPECT_EQ(i, gpuValues.size());
	EXPECT_GT(largest, 0.5f);
}

TEST(Warp, FieldsAreReusedAndRemoved)
{
	TestSupport::glContext();
	ensureShaders();
	Scene scene;
	auto set = emptyVolume();
	ApplyASCDeformation algorithm;
	algorithm.resolution = 2.0;
	ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, false, nullptr), 0);
	const auto first = fieldOf(*set);
	ASSERT_TRUE(first);

	// The same warp on the images moved back gives the same grid layout: the same field object.
	ASSERT_TRUE(set->get()->setMatrixToWorld(Eigen::Matrix4d::Identity()));
	ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, false, nullptr), 0);
	EXPECT_EQ(fieldOf(*set), first);

	// Another resolution changes the layout: a new field.
	ASSERT_TRUE(set->get()->setMatrixToWorld(Eigen::Matrix4d::Identity()));
	algorithm.resolution = 3.0;
	ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, false, nullptr), 0);
	EXPECT_NE(fieldOf(*set), first);
	EXPECT_TRUE(fieldOf(*set));

	// A deformation equal to its linear part within 1e-6 moves the matrices and removes the field.
	const Eigen::Matrix4d before = set->get()->matrixToWorld();
	ASCDeformation linear(scene.deformation.linearPart);
	linear.structureDeformations.emplace("a", AnatomicalStructureDeformation(ScaledIso3({0, 0, 0}, Eigen::Matrix3d::Identity(), {5e-7, 0, 0}, 1.0)));
	EXPECT_EQ(algorithm.applyDeformation(*set, scene.collection, linear, nullptr, false, nullptr), 0);
	EXPECT_FALSE(set->deformation());
	EXPECT_TRUE(set->get()->matrixToWorld().isApprox(linear.linearPart.toMatrix() * before, 1e-12));

	// A structure that holds nothing cannot carry its deformation: the warp fails naming it and
	// leaves the set as it was.
	ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, false, nullptr), 0);
	const auto kept = set->deformation();
	ASSERT_TRUE(kept);
	const Eigen::Matrix4d placed = set->get()->matrixToWorld();
	const AnatomicalStructureDeformation turn(ScaledIso3({0, 0, 0}, rotationAbout({0, 0, 1}, 0.2), {0, 0, 0}, 1.0));
	ASCDeformation pointless(scene.deformation.linearPart);
	pointless.structureDeformations.emplace("a", turn);
	GenericASC empty;
	empty.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("a"));
	{
		Log::CaptureSink log;
		EXPECT_EQ(algorithm.applyDeformation(*set, empty, pointless, nullptr, false, nullptr), 1);
		EXPECT_TRUE(log.contains(4, category, "The AnatomicalStructure a holds no mesh, point or image that could carry its deformation"));
		EXPECT_EQ(set->deformation(), kept);
		EXPECT_EQ(set->get()->matrixToWorld(), placed);
	}

	// No control point and no structure to carry (the entry's structure is in neither
	// collection): an old field is detached too, with a warning, and the status is 0.
	ASCDeformation elsewhere(scene.deformation.linearPart);
	elsewhere.structureDeformations.emplace("missing", turn);
	Log::CaptureSink log;
	EXPECT_EQ(algorithm.applyDeformation(*set, empty, elsewhere, nullptr, false, nullptr), 0);
	EXPECT_TRUE(log.contains(3, category, "No keypoints for nonlinear part to apply found."));
	EXPECT_FALSE(set->deformation());
}

TEST(Warp, SingleStructure)
{
	TestSupport::glContext();
	ensureShaders();
	Scene scene;
	const AnatomicalStructure& structure = *scene.collection.anatomicalStructureByIdentifier("a");
	const ScaledIso3 outer({0, 0, 0}, rotationAbout({0, 1, 0}, 0.05), {0, 0, 1}, 1.0);
	struct Case
	{
		const char* what;
		AnatomicalStructureDeformation deformation;
		bool field;
	};
	const Case cases[] = {
		{"identity within 1e-6", AnatomicalStructureDeformation(ScaledIso3({0, 0, 0}, Eigen::Matrix3d::Identity(), {4e-7, 0, 0}, 1.0)), false},
		{"linear, not the identity", AnatomicalStructureDeformation(ScaledIso3({0, 0, 0}, rotationAbout({0, 0, 1}, 0.2), {1, 0, 0}, 1.1)), true},
		{"non-linear", scene.deformation.structureDeformations.at("a"), true},
	};
	for (const Case& c : cases)
	{
		auto set = emptyVolume();
		set->setDeformation(std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, {2, 2, 2}, 3)));
		ApplyASCDeformation algorithm;
		algorithm.resolution = 2.0;
		EXPECT_EQ(algorithm.applyDeformationSingleAS(*set, structure, outer, c.deformation, nullptr, true, nullptr), 0) << c.what;
		EXPECT_TRUE(set->get()->matrixToWorld().isApprox(outer.inverse().toMatrix(), 1e-12)) << c.what;
		const auto field = fieldOf(*set);
		EXPECT_EQ(static_cast<bool>(field), c.field) << c.what;
		if (!field)
			continue;
		// The linear case carries the structure's linear part: away from the images' move, the
		// field pulls every point back along it.
		if (c.deformation.isLinear())
		{
			const Eigen::Vector3d p(3, -2, 1);
			const Eigen::Vector3d expected = outer.inverse() * ((outer * c.deformation.linearPart) * p);
			EXPECT_LT((p + field->displacement(p) - expected).norm(), 1e-3) << c.what;
		}
	}
}

// The field's grid spans whole cells centred on the box of the image (and of where the map sends
// its corners), so with cells wider than the image's voxels the outermost voxels' centres may lie
// beyond its outermost nodes. Every voxel of the image, the outermost layer included, is carried
// by the structure's motion, on both paths alike. Seeded image sizes, voxel sizes, grid spacings
// and motions.
TEST(Warp, EveryVoxelOfTheImageIsCarriedUpToItsBox)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20261215);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5).normalized(); };
	// A ball wider than every image drawn, so that its own map holds every voxel.
	const auto ball = sphereStructure("a", Eigen::Vector3d::Zero(), 40.0, 8, 12);
	for (int round = 0; round < 8; ++round)
	{
		const Eigen::Vector3i dims(6 + static_cast<int>(14 * unit(rng)), 6 + static_cast<int>(14 * unit(rng)), 6 + static_cast<int>(14 * unit(rng)));
		const double spacing = 0.6 + unit(rng);
		const double resolution = spacing * (2.1 + 2.0 * unit(rng));
		const ScaledIso3 outer(Eigen::Vector3d::Zero(), rotationAbout(direction(), 0.1 * unit(rng)), direction(), 1.0);
		const AnatomicalStructureDeformation deformation(ScaledIso3(Eigen::Vector3d::Zero(), rotationAbout(direction(), 0.5 * unit(rng)), 2.0 * direction(), 0.85 + 0.3 * unit(rng)));
		SCOPED_TRACE(::testing::Message() << "round " << round << ": " << dims.transpose() << " voxels of " << spacing << " mm, grid of " << resolution << " mm");
		std::vector<Eigen::Vector3d> shown[2];
		for (bool gpu : {true, false})
		{
			GpuEvaluation evaluation(gpu);
			auto set = emptyVolume(dims, spacing);
			ApplyASCDeformation algorithm;
			algorithm.resolution = resolution;
			ASSERT_EQ(algorithm.applyDeformationSingleAS(*set, *ball, outer, deformation, nullptr, true, nullptr), 0);
			const auto field = fieldOf(*set);
			ASSERT_TRUE(field);
			const ImageDescriptorWorld placed = set->get()->descriptorWorld();
			double worst = 0.0;
			Eigen::Vector3i worstAt = Eigen::Vector3i::Zero();
			for (int z = 0; z < dims.z(); ++z)
				for (int y = 0; y < dims.y(); ++y)
					for (int x = 0; x < dims.x(); ++x)
					{
						const Eigen::Vector3d p = placed.pixelToWorld(Eigen::Vector3d(x, y, z));
						const Eigen::Vector3d expected = outer.inverse() * ((outer * deformation.linearPart) * p);
						shown[gpu].push_back(p + field->displacement(p));
						if ((shown[gpu].back() - expected).norm() > worst)
							worst = (shown[gpu].back() - expected).norm(), worstAt = Eigen::Vector3i(x, y, z);
					}
			EXPECT_LT(worst, 1e-3) << (gpu ? "GPU" : "CPU") << ", worst at voxel " << worstAt.transpose();
		}
		double apart = 0.0;
		for (std::size_t k = 0; k < shown[0].size(); ++k)
			apart = std::max(apart, (shown[0][k] - shown[1][k]).norm());
		EXPECT_LT(apart, 1e-4) << "the GPU's field against the CPU's";
	}
}

TEST(Warp, CreateCompatible)
{
	auto a = emptyVolume(), b = emptyVolume();
	auto flat = volume({8, 8, 1}, 1.0, Eigen::Matrix4d::Identity(), [](const Eigen::Vector3d&) { return 0.0; });
	GenericASC c1, c2, c3;
	Mesh mesh;
	struct Case
	{
		const char* what;
		std::vector<Talvenor::Data*> items;
		bool accepted;
	};
	const Case cases[] = {
		{"one volume set, two collections", {a.get(), &c1, &c2}, true},
		{"in any order, with other items", {&c1, &mesh, a.get(), flat.get(), &c2}, true},
		{"two volume sets", {a.get(), b.get(), &c1, &c2}, false},
		{"one collection", {a.get(), &c1}, false},
		{"three collections", {a.get(), &c1, &c2, &c3}, false},
		{"no volume set", {flat.get(), &c1, &c2}, false},
	};
	for (const Case& c : cases)
	{
		DataList list;
		for (auto* item : c.items)
			list.add(item);
		EXPECT_EQ(ApplyASCDeformation::createCompatible(list, nullptr), c.accepted) << c.what;
		Algorithm* out = nullptr;
		EXPECT_EQ(ApplyASCDeformation::createCompatible(list, &out), c.accepted) << c.what;
		EXPECT_EQ(out != nullptr, c.accepted) << c.what;
		delete out;
	}
}

TEST(Warp, ComputeNeedsItsInputs)
{
	ApplyASCDeformation unbound;
	Log::CaptureSink log;
	unbound.compute();
	EXPECT_EQ(unbound.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, category, "Missing input data"));

	auto set = emptyVolume();
	auto fixed = std::make_unique<GenericASC>();
	GenericASC moving;
	ApplyASCDeformation bound(*set, *fixed, moving);
	fixed.reset();
	log.clear();
	bound.compute();
	EXPECT_EQ(bound.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, category, "Missing input data"));
}

// Three vertebrae on one line, the moving top one 2.5 mm aside and turned a little about x, the
// others unmoved: the image of the bottom one, which did not move, is not turned about the line
// (its placement was turned by 53 degrees about it in the shipped sample).
TEST(Warp, AnUnmovedImageOfVertebraeOnALineIsNotTurned)
{
	ensureShaders();
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	GenericASC fixed, moving;
	for (int i = 0; i < 3; ++i)
	{
		const std::string id = "L" + std::to_string(i + 1);
		const Eigen::Vector3d centre(0, 0, 60.0 - 30.0 * i);
		fixed.addAnatomicalStructure(sphereStructure(id, centre, 10.0, 5, 8));
		auto structure = sphereStructure(id, centre, 10.0, 5, 8);
		if (i == 0)
		{
			Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
			motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
			motion.topRightCorner<3, 1>() = centre + Eigen::Vector3d(2, -1.5, 1) - motion.topLeftCorner<3, 3>() * centre;
			structure->meshes()["mesh"].value()->setMatrixToWorld(motion);
		}
		moving.addAnatomicalStructure(std::move(structure));
	}
	auto set = emptyVolume();
	const Eigen::Matrix4d before = set->get(0)->matrixToWorld();
	ApplyASCDeformation algorithm(*set, fixed, moving);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const Eigen::Matrix4d change = set->get(0)->matrixToWorld() * before.inverse();
	const Eigen::Matrix3d linear = change.topLeftCorner<3, 3>() / std::cbrt(change.topLeftCorner<3, 3>().determinant());
	const Eigen::Quaterniond q(linear);
	EXPECT_LT(std::abs(std::remainder(2.0 * std::atan2(q.z(), q.w()), 2.0 * M_PI)) * 180.0 / M_PI, 0.5);
	// The image stands around the unmoved L3: its centre moves as little as the tilt of the
	// collection moves L3.
	const Eigen::Vector3d shift = change.topRightCorner<3, 1>();
	EXPECT_LT(shift.norm(), 1.5);
}

// The algorithm's own run: the second collection registered onto the first, the set pulled back
// along the result, the collections left as they were; a registration that fails says so and
// leaves the set alone.
TEST(Warp, ComputeRegistersAndPullsTheSetBack)
{
	ensureShaders();
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	// Keypoints and a point cloud per structure (content the automatic choice registers by its
	// points), each structure moved its own way: more than one similarity of the whole collection.
	GenericASC fixed, moving;
	const Eigen::Vector3d centres[] = {{-12, 0, 0}, {12, 0, 0}};
	const Eigen::Vector3d moves[] = {{-2, 0, 0}, {1.5, 1, 0}};
	const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {5, 1, 0}, {1, 6, 1}, {0, 1, 7}};
	for (int i = 0; i < 2; ++i)
	{
		auto f = std::make_unique<GenericAnatomicalStructure>("s" + std::to_string(i));
		auto m = std::make_unique<GenericAnatomicalStructure>("s" + std::to_string(i));
		auto fixedCloud = std::make_unique<PointCloud>();
		auto movingCloud = std::make_unique<PointCloud>();
		for (std::size_t k = 0; k < points.size(); ++k)
		{
			f->keypoints()["k" + std::to_string(k)] = centres[i] + points[k];
			m->keypoints()["k" + std::to_string(k)] = centres[i] + moves[i] + points[k];
			fixedCloud->addPoint(centres[i] + 0.5 * points[k]);
			movingCloud->addPoint(centres[i] + moves[i] + 0.5 * points[k]);
		}
		f->pointClouds().set("cloud", std::move(fixedCloud));
		m->pointClouds().set("cloud", std::move(movingCloud));
		fixed.addAnatomicalStructure(std::move(f));
		moving.addAnatomicalStructure(std::move(m));
	}
	const Eigen::Vector3d keypointBefore = moving.anatomicalStructure(1)->keypoints()["k2"].value();

	auto set = emptyVolume();
	ApplyASCDeformation algorithm(*set, fixed, moving);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(moving.anatomicalStructure(1)->keypoints()["k2"].value(), keypointBefore);

	ASCRegistration registration(fixed, moving);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	ASSERT_TRUE(registration.deformation);
	ASSERT_FALSE(registration.deformation->isEqualToLinearPart(1e-6));
	auto expected = emptyVolume();
	ApplyASCDeformation warp;
	ASSERT_EQ(warp.applyDeformation(*expected, moving, *registration.deformation, nullptr, true, nullptr), 0);
	EXPECT_EQ(matricesOf(*set), matricesOf(*expected));
	const auto field = fieldOf(*set);
	const auto expectedField = fieldOf(*expected);
	ASSERT_TRUE(field && expectedField);
	const auto a = field->displacementField().sharedMem();
	const auto b = expectedField->displacementField().sharedMem();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(a->byteSize(), b->byteSize());
	EXPECT_EQ(std::memcmp(a->data(), b->data(), static_cast<std::size_t>(a->byteSize())), 0);

	// Collections without structures: the registration has nothing to align.
	GenericASC emptyFixed, emptyMoving;
	auto untouched = emptyVolume();
	const auto matricesBefore = matricesOf(*untouched);
	ApplyASCDeformation failing(*untouched, emptyFixed, emptyMoving);
	Log::CaptureSink log;
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(4, category, "ASCASCRegistration failed"));
	EXPECT_EQ(matricesOf(*untouched), matricesBefore);
	EXPECT_FALSE(untouched->deformation());
}

// Every refusal: level 4 in the algorithm's category, status 1, images and deformation as on
// entry.
TEST(Warp, RefusalsLeaveTheSetAsItWas)
{
	TestSupport::glContext();
	ensureShaders();
	Scene scene;
	struct Case
	{
		const char* what;
		double resolution;
		int vertices;
		std::int64_t voxelLimit;
		std::string message;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	const std::int64_t limit = GlDenseDeformation::maxVoxels();
	const Case cases[] = {
		{"zero resolution", 0.0, 100, limit, "Refusing the resolution 0: it must be finite and positive"},
		{"negative resolution", -1.0, 100, limit, "Refusing the resolution -1: it must be finite and positive"},
		{"NaN resolution", nan, 100, limit, "Refusing the resolution nan: it must be finite and positive"},
		{"infinite resolution", inf, 100, limit, "Refusing the resolution inf: it must be finite and positive"},
		{"negative vertex count", 2.0, -1, limit, "Refusing approximateVerticesPerMesh -1: it must not be negative"},
		{"grid above the voxel limit", 2.0, 100, 1000, ""},
		{"tiny resolution", 1e-9, 100, limit, ""},
	};
	for (const Case& c : cases)
	{
		auto set = emptyVolume();
		const Eigen::Matrix4d start = pose(0.2, {0, 0, 1}, {1, 2, 3});
		set->get()->setMatrixToWorld(start);
		auto old = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, {2, 2, 2}, 3));
		set->setDeformation(old);
		ApplyASCDeformation algorithm;
		algorithm.resolution = c.resolution;
		algorithm.approximateVerticesPerMesh = c.vertices;
		GlDenseDeformation::setMaxVoxels(c.voxelLimit);
		Log::CaptureSink log;
		for (bool inverse : {false, true})
			EXPECT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, inverse, nullptr), 1) << c.what;
		EXPECT_EQ(algorithm.applyDeformationSingleAS(*set, *scene.collection.anatomicalStructureByIdentifier("a"), scene.deformation.linearPart, scene.deformation.structureDeformations.at("a"), nullptr, true, nullptr), 1) << c.what;
		GlDenseDeformation::setMaxVoxels(limit);
		if (!c.message.empty())
		{
			EXPECT_TRUE(log.contains(4, category, c.message)) << c.what;
		}
		EXPECT_EQ(log.count(4), 3) << c.what;
		EXPECT_EQ(set->get()->matrixToWorld(), start) << c.what;
		EXPECT_EQ(set->deformation(), old) << c.what;
	}

	// A structure that cannot be built restores the matrices that the linear part had moved.
	auto set = emptyVolume();
	ASCDeformation broken = scene.deformation;
	broken.structureDeformations.at("a").meshDeformations.at("mesh").displacements->pop_back();
	ApplyASCDeformation algorithm;
	Log::CaptureSink log;
	EXPECT_EQ(algorithm.applyDeformation(*set, scene.collection, broken, nullptr, false, nullptr), 1);
	EXPECT_TRUE(log.contains(4, category, "Failed to build deformation data for AnatomicalStructure a"));
	EXPECT_TRUE(set->get()->matrixToWorld().isIdentity(1e-12));
	EXPECT_FALSE(set->deformation());
}

// A program that cannot link (the group matrices beyond the uniform limit) falls back to the
// CPU, which still writes the field.
TEST(Warp, ProgramThatDoesNotLinkFallsBackToTheCpu)
{
	TestSupport::glContext();
	ensureShaders();
	GenericASC collection;
	collection.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("a"));
	ASCDeformation deformation{ScaledIso3()};
	AnatomicalStructureDeformation e;
	// Each keypoint is a group of its own: 5000 matrices are far beyond any uniform limit.
	for (int i = 0; i < 5000; ++i)
		e.keypointDeformations["k" + std::to_string(i)] = {Eigen::Vector3d(i % 17 - 8.0, (i / 17) % 17 - 8.0, i / 289 - 8.0), Eigen::Vector3d(0.1, 0, 0)};
	deformation.structureDeformations.emplace("a", e);

	auto set = emptyVolume({6, 6, 6}, 4.0);
	ApplyASCDeformation algorithm;
	algorithm.resolution = 4.0;
	Log::CaptureSink log;
	EXPECT_EQ(algorithm.applyDeformation(*set, collection, deformation, nullptr, true, nullptr), 0);
	EXPECT_TRUE(log.contains(3, category, "Error with shader compilation"));
	EXPECT_EQ(algorithm.programCache().compilations(), 1);
	const auto field = fieldOf(*set);
	ASSERT_TRUE(field);
	EXPECT_FALSE(field->displacementField().hasGl());
	// Every keypoint moves by 0.1 along x: so does every point between them.
	forEachVoxel(*field, [](const Eigen::Vector3d&, const Eigen::Vector3f& u) { EXPECT_LT((u - Eigen::Vector3f(0.1f, 0, 0)).norm(), 1e-3f); });
}

// Only the thread that holds the context evaluates on the GPU; another thread takes the CPU path
// and gets the same field.
TEST(Warp, OtherThreadsTakeTheCpuPath)
{
	TestSupport::glContext();
	ensureShaders();
	Scene scene;
	auto here = emptyVolume(), there = emptyVolume();
	ApplyASCDeformation onContext, elsewhere;
	ASSERT_EQ(onContext.applyDeformation(*here, scene.collection, scene.deformation, nullptr, false, nullptr), 0);
	int status = -1;
	std::thread([&] { status = elsewhere.applyDeformation(*there, scene.collection, scene.deformation, nullptr, false, nullptr); }).join();
	EXPECT_EQ(status, 0);
	ASSERT_TRUE(fieldOf(*here) && fieldOf(*there));
	EXPECT_TRUE(fieldOf(*here)->displacementField().hasGl());
	EXPECT_FALSE(fieldOf(*there)->displacementField().hasGl());
	EXPECT_EQ(elsewhere.programCache().compilations(), 0);
	std::vector<Eigen::Vector3f> gpu;
	forEachVoxel(*fieldOf(*here), [&](const Eigen::Vector3d&, const Eigen::Vector3f& u) { gpu.push_back(u); });
	std::size_t i = 0;
	forEachVoxel(*fieldOf(*there), [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
		EXPECT_LT((gpu[i++] - u).norm(), 1e-4f * std::max(1.0f, static_cast<float>(p.norm())));
	});
	EXPECT_EQ(i, gpu.size());
}

}
