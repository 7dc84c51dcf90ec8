// End-to-end accuracy of warped images: an analytic checkerboard under a linear map stored point
// by point, two structures pulled apart, and the overlap of a warped label with the label of the
// deformed mesh.
#include "tests/support/GlTestContext.h"
#include "tests/warping/WarpTestSupport.h"

#include "host/image/DeformedSampling.h"

#include <cmath>
#include <random>

using namespace WarpTest;
using namespace DeformationTest;

namespace {

double checker(const Eigen::Vector3d& p)
{
	const long parity = static_cast<long>(std::floor(p.x() / 4.0)) + static_cast<long>(std::floor(p.y() / 4.0)) + static_cast<long>(std::floor(p.z() / 4.0));
	return (parity % 2 + 2) % 2;
}

// Distance to the nearest square edge on any axis.
double edgeDistance(const Eigen::Vector3d& p)
{
	double d = 1e9;
	for (int a = 0; a < 3; ++a)
	{
		const double r = std::fmod(std::fmod(p[a], 4.0) + 4.0, 4.0);
		d = std::min({d, r, 4.0 - r});
	}
	return d;
}

// A sphere whose deformation is the similarity S, stored as displacements of an identity entry:
// the group fit recovers S, and the field realises it.
TEST(WarpScenario, AnalyticCheckerboard)
{
	TestSupport::glContext();
	ensureShaders();
	const ScaledIso3 s(Eigen::Vector3d::Zero(), rotationAbout({0, 0, 1}, 10.0 * M_PI / 180.0), Eigen::Vector3d::Zero(), 1.1);
	GenericASC collection;
	auto structure = sphereStructure("a", Eigen::Vector3d::Zero(), 20.0, 10, 12);
	const Mesh& mesh = *structure->meshes()["mesh"].value();
	std::vector<Eigen::Vector3d> displacements;
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		displacements.push_back(s * mesh.vertex(i) - mesh.vertex(i));
	ASCDeformation deformation{ScaledIso3()};
	AnatomicalStructureDeformation e;
	e.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(), displacements));
	deformation.structureDeformations.emplace("a", e);
	collection.addAnatomicalStructure(std::move(structure));

	ApplyASCDeformation algorithm;
	const auto data = algorithm.buildDeformationData(collection, deformation, nullptr);
	ASSERT_TRUE(data);
	ASSERT_EQ(data->matrices.size(), 1u);
	EXPECT_TRUE(data->matrices[0].isApprox(s.toMatrix().cast<float>(), 1e-5f));
	for (const auto& d : data->displacements)
		EXPECT_LT(d.head<3>().norm(), 1e-5f);
	std::mt19937 rng(17);
	std::uniform_real_distribution<double> u(-30.0, 30.0);
	for (int i = 0; i < 100; ++i)
	{
		const Eigen::Vector3d p(u(rng), u(rng), u(rng));
		EXPECT_LT((ApplyASCDeformation::mapForward(p, *data) - s * p).norm(), 1e-4);
	}

	for (bool gpu : {true, false})
		for (bool inverse : {false, true})
		{
			SCOPED_TRACE(std::string(gpu ? "GPU" : "CPU") + (inverse ? ", pulled back" : ", pushed forward"));
			GpuEvaluation evaluation(gpu);
			auto set = volume({64, 64, 64}, 1.0, Eigen::Matrix4d::Identity(), checker);
			ASSERT_EQ(algorithm.applyDeformation(*set, collection, deformation, nullptr, inverse, nullptr), 0);
			ASSERT_TRUE(fieldOf(*set));
			EXPECT_EQ(fieldOf(*set)->displacementField().hasGl(), gpu);
			// Pushed forward, the set shows at p what the image showed at S^-1(p); pulled back, at S(p).
			const ScaledIso3 preimage = inverse ? s : s.inverse();
			std::mt19937 points(10);
			int sampled = 0, equal = 0;
			for (int attempt = 0; attempt < 1000000 && sampled < 10000; ++attempt)
			{
				const Eigen::Vector3d p(u(points), u(points), u(points));
				const Eigen::Vector3d q = preimage * p;
				if (edgeDistance(q) < 1.0 || q.cwiseAbs().maxCoeff() > 30.0)
					continue;
				++sampled;
				const auto value = sampleDeformed(*set, p);
				equal += value && std::abs(*value - checker(q)) < 1e-3;
			}
			ASSERT_EQ(sampled, 10000);
			EXPECT_GE(equal, 9950);
		}
}

TEST(WarpScenario, TwoStructuresPulledApart)
{
	TestSupport::glContext();
	ensureShaders();
	GenericASC collection;
	ASCDeformation deformation{ScaledIso3()};
	for (const auto& [id, side] : {std::pair{"A", -1.0}, std::pair{"B", 1.0}})
	{
		collection.addAnatomicalStructure(sphereStructure(id, Eigen::Vector3d(40.0 * side, 0, 0), 6.0, 5, 8));
		ScaledIso3 motion(std::optional<Eigen::Vector3d>{});
		motion.translation = Eigen::Vector3d(-5.0 * side, 0, 0);
		AnatomicalStructureDeformation e;
		e.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(motion, std::nullopt));
		deformation.structureDeformations.emplace(id, e);
	}
	ApplyASCDeformation algorithm;
	const auto data = algorithm.buildDeformationData(collection, deformation, nullptr);
	ASSERT_TRUE(data);
	// Every vertex is a control point (42 per sphere).
	ASSERT_EQ(data->controlPoints.size(), 84u);
	const auto motionAt = [](const Eigen::Vector4f& c) { return Eigen::Vector3d(c.x() < 0 ? 5.0 : -5.0, 0, 0); };

	// A grid with a plane of voxels on the symmetry plane x = 0.
	ImageDescriptor grid(PixelFloat, {41, 11, 11}, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(2.5), true);
	algorithm.fieldDescriptor = ImageDescriptorWorld(grid, Eigen::Matrix4d::Identity());
	for (bool gpu : {true, false})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		GpuEvaluation evaluation(gpu);
		auto set = emptyVolume();
		ASSERT_EQ(algorithm.applyDeformation(*set, collection, deformation, nullptr, true, nullptr), 0);
		const auto field = fieldOf(*set);
		ASSERT_TRUE(field);
		for (const auto& c : data->controlPoints)
		{
			const Eigen::Vector3d p = c.head<3>().cast<double>();
			EXPECT_LT((ApplyASCDeformation::mapForward(p, *data) - p - motionAt(c)).norm(), 1e-3);
			EXPECT_LT((field->displacement(p) - motionAt(c)).norm(), 1e-3);
		}
		int onPlane = 0;
		forEachVoxel(*field, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
			if (std::abs(p.x()) > 1e-9)
				return;
			++onPlane;
			EXPECT_LT(u.norm(), 1e-4f) << p.transpose();
		});
		EXPECT_EQ(onPlane, 11 * 11);
	}
}

// A vertebra-like solid: a body, wider to the sides, with a process to the back; star-shaped
// about the origin, so that its inside is known exactly.
double radius(const Eigen::Vector3d& direction)
{
	const double back = std::max(0.0, -direction.y());
	return 8.0 + 6.0 * back * back * back + 2.0 * direction.x() * direction.x();
}

bool inside(const Eigen::Vector3d& p)
{
	const double n = p.norm();
	return n < 1e-9 || n < radius(p / n);
}

TEST(WarpScenario, WarpedLabelOverlapsTheDeformedMesh)
{
	TestSupport::glContext();
	ensureShaders();
	const ScaledIso3 similarity(Eigen::Vector3d::Zero(), rotationAbout({1, 1, 0}, 8.0 * M_PI / 180.0), Eigen::Vector3d(2, -1, 1), 1.05);
	const auto bend = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(p + Eigen::Vector3d(0, 0, 3.0 * std::sin(M_PI * p.x() / 40.0))); };
	const auto unbend = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(p - Eigen::Vector3d(0, 0, 3.0 * std::sin(M_PI * p.x() / 40.0))); };
	const auto deform = [&](const Eigen::Vector3d& p) { return similarity * bend(p); };
	const auto undeform = [&](const Eigen::Vector3d& p) { return unbend(similarity.inverse() * p); };

	auto original = DeformationTest::sphereMesh(20, 32, 1.0, Eigen::Vector3d::Zero());
	for (int i = 0; i < original->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d direction = original->vertex(i).normalized();
		original->setVertex(i, radius(direction) * direction);
	}
	auto moved = std::make_unique<Mesh>(*original);
	for (int i = 0; i < moved->numberOfVertices(); ++i)
		moved->setVertex(i, deform(original->vertex(i)));
	GenericASC first, second;
	auto source = std::make_unique<GenericAnatomicalStructure>("vertebra");
	source->meshes().set("mesh", std::move(original));
	auto target = std::make_unique<GenericAnatomicalStructure>("vertebra");
	target->meshes().set("mesh", std::move(moved));
	second.addAnatomicalStructure(std::move(source));
	first.addAnatomicalStructure(std::move(target));
	const ASCDeformation deformation(first, second, false, false);

	auto set = volume({64, 64, 64}, 1.0, Eigen::Matrix4d::Identity(), [](const Eigen::Vector3d& p) { return inside(p) ? 1.0 : 0.0; });
	ApplyASCDeformation algorithm;
	ASSERT_EQ(algorithm.applyDeformation(*set, second, deformation, nullptr, false, nullptr), 0);
	ASSERT_TRUE(fieldOf(*set));
	int warped = 0, expected = 0, both = 0;
	for (int z = 0; z < 64; ++z)
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
			{
				const Eigen::Vector3d p(x - 31.5, y - 31.5, z - 31.5);
				const bool a = sampleDeformed(*set, p).value_or(0.0) > 0.5;
				const bool b = inside(undeform(p));
				warped += a;
				expected += b;
				both += a && b;
			}
	ASSERT_GT(expected, 1000);
	const double dice = 2.0 * both / (warped + expected);
	EXPECT_GE(dice, 0.95);
}

}

// Three spheres on a line, some moved (seeded turns and shifts, an entry each) and the others
// without an entry: on and near each sphere the field is that sphere's own motion, pushed forward
// or pulled back, on the GPU and the CPU alike, however the others moved.
TEST(WarpScenario, EachStructuresMotionHoldsOnAndNearIt)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(42);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int round = 0; round < 4; ++round)
	{
		GenericASC collection;
		ASCDeformation deformation{ScaledIso3()};
		std::vector<Eigen::Vector3d> centres;
		std::vector<ScaledIso3> motions;
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "s" + std::to_string(i);
			const Eigen::Vector3d centre(0, 0, 30.0 * i);
			collection.addAnatomicalStructure(sphereStructure(id, centre, 10.0, 8, 12));
			// Round 0 moves the middle one only; later rounds draw which move.
			const bool moves = round == 0 ? i == 1 : unit(rng) > 0.0;
			ScaledIso3 motion(centre, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 1.0);
			if (moves)
			{
				motion = ScaledIso3(centre, rotationAbout({unit(rng), unit(rng), unit(rng)}, 6.0 * M_PI / 180.0 * unit(rng)), 1.5 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)), 1.0);
				AnatomicalStructureDeformation e;
				e.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(motion, std::nullopt));
				deformation.structureDeformations.emplace(id, e);
			}
			centres.push_back(centre);
			motions.push_back(motion);
		}
		if (deformation.structureDeformations.empty())
			continue;
		ApplyASCDeformation algorithm;
		ImageDescriptor grid(PixelFloat, {21, 21, 51}, 3);
		grid.setSpacing(Eigen::Vector3d::Constant(2.0), true);
		Eigen::Matrix4d gridPose = Eigen::Matrix4d::Identity();
		gridPose.topRightCorner<3, 1>() = Eigen::Vector3d(0, 0, 30);
		algorithm.fieldDescriptor = ImageDescriptorWorld(grid, gridPose);
		for (bool gpu : {true, false})
			for (bool inverse : {false, true})
			{
				SCOPED_TRACE(::testing::Message() << "round " << round << (gpu ? ", GPU" : ", CPU") << (inverse ? ", pulled back" : ", pushed forward"));
				GpuEvaluation evaluation(gpu);
				auto set = emptyVolume();
				ASSERT_EQ(algorithm.applyDeformation(*set, collection, deformation, nullptr, inverse, nullptr), 0);
				const auto field = fieldOf(*set);
				ASSERT_TRUE(field);
				int near = 0;
				double worst = 0.0;
				forEachVoxel(*field, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
					for (std::size_t s = 0; s < centres.size(); ++s)
					{
						// Pulled back, the set shows at p what lies at the motion of p; pushed forward,
						// at the motion's inverse, near where the sphere went.
						const ScaledIso3 map = inverse ? motions[s] : motions[s].inverse();
						const Eigen::Vector3d place = inverse ? centres[s] : motions[s] * centres[s];
						if ((p - place).norm() > 11.0)
							continue;
						++near;
						worst = std::max(worst, (u.cast<double>() - (map * p - p)).norm());
					}
				});
				EXPECT_GT(near, 3 * 400);
				EXPECT_LT(worst, 1e-3);
			}
	}
}
