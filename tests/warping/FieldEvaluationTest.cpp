// The displacement field: the GPU pass, the CPU evaluation and mapForward agree voxel by voxel.
#include "tests/support/GlTestContext.h"
#include "tests/warping/WarpTestSupport.h"

#include "deformation/WarpFlow.h"

#include "host/core/Log.h"
#include "host/gl/ProgramCache.h"

#include <random>

using namespace WarpTest;
using namespace DeformationTest;

namespace {

// Data of 1 to 5 structures of every contributing kind, each with its own non-linear motion.
Points structuresData(int count, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	GenericASC source, target;
	for (int i = 0; i < count; ++i)
	{
		const std::string id = "s" + std::to_string(i);
		const Eigen::Vector3d centre(12.0 * u(rng), 12.0 * u(rng), 12.0 * u(rng));
		Content content;
		content.graph = false;
		content.spline = false;
		content.meshRings = 5;
		content.meshSegments = 6;
		content.cloudPoints = 12 + i;
		auto s = makeStructure(id, centre, rng, content);
		auto moved = makeStructure(id, centre, rng, content);
		moved->meshes().set("mesh", std::make_unique<Mesh>(*s->meshes()["mesh"].value()));
		moved->pointClouds().set("cloud", std::make_unique<PointCloud>(*s->pointClouds()["cloud"].value()));
		for (const auto& key : s->keypoints().keys())
			moved->keypoints()[key] = Eigen::Vector3d(s->keypoints()[key].value());
		const ScaledIso3 g(centre, rotationAbout({0.2, 1, 0.3}, 0.1 * (i + 1)), Eigen::Vector3d(u(rng), u(rng), u(rng)), 1.0 + 0.05 * u(rng));
		deformStructure(*moved, g, sineField(0.8, i));
		source.addAnatomicalStructure(std::move(s));
		target.addAnatomicalStructure(std::move(moved));
	}
	const ASCDeformation deformation(target, source, false, false);
	ApplyASCDeformation algorithm;
	algorithm.approximateVerticesPerMesh = 20;
	auto data = algorithm.buildDeformationData(source, deformation, nullptr);
	EXPECT_TRUE(data);
	return data.value_or(Points());
}

// Every voxel of the GL and CPU fields against mapForward(p) - p: the CPU field exactly (it is
// the same arithmetic), the GL field within 1e-4 relative (GLSL may fuse multiply-adds).
void expectFieldsMatchMapForward(const Points& data, const GlDenseDeformation& gpu, const GlDenseDeformation& cpu)
{
	std::vector<Eigen::Vector3f> gpuValues;
	forEachVoxel(gpu, [&](const Eigen::Vector3d&, const Eigen::Vector3f& u) { gpuValues.push_back(u); });
	std::size_t i = 0;
	int mismatches = 0;
	float largest = 0.0f;
	// mapForward's own arithmetic, its tables made once for all voxels.
	const WarpFlow::Context context(data);
	WarpFlow::Scratch scratch;
	forEachVoxel(cpu, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
		largest = std::max(largest, u.norm());
		const Eigen::Vector3d mapped = WarpFlow::forwardMap(p, data, context, scratch);
		const Eigen::Vector3f exact = (mapped - p).cast<float>();
		if (u != exact || (gpuValues[i] - exact).norm() > 1e-4f * std::max(1.0f, static_cast<float>(mapped.norm())))
			if (++mismatches <= 5)
				ADD_FAILURE() << "voxel " << i << " at " << p.transpose() << ": cpu " << u.transpose() << ", gpu " << gpuValues[i].transpose() << ", mapForward " << exact.transpose();
		++i;
	});
	EXPECT_EQ(i, gpuValues.size());
	EXPECT_EQ(mismatches, 0);
	// A field of zeros would prove nothing.
	EXPECT_GT(largest, 0.1f);
}

TEST(FieldEvaluation, GpuAndCpuEqualMapForward)
{
	TestSupport::glContext();
	ensureShaders();
	struct Case
	{
		int structures;
		Eigen::Vector3i dims;
		double spacing;
	};
	const Case cases[] = {
		{1, {1, 1, 1}, 1.0},
		{1, {8, 5, 3}, 3.0},
		{2, {17, 9, 12}, 2.5},
		{3, {32, 32, 32}, 1.25},
		{5, {20, 24, 16}, 2.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.structures);
		const Points data = structuresData(c.structures, 7u + static_cast<unsigned>(c.structures));
		ASSERT_FALSE(data.controlPoints.empty());
		const Eigen::Matrix4d toWorld = pose(0.3, {1, 2, 3}, {1.5, -2.0, 0.5});
		auto gpu = grid(c.dims, c.spacing, toWorld);
		auto cpu = grid(c.dims, c.spacing, toWorld);
		ApplyASCDeformation algorithm;
		ASSERT_TRUE(ApplyASCDeformation::runASCDeformationShader(data, algorithm.programCache(), *gpu));
		ASSERT_TRUE(ApplyASCDeformation::evaluateFieldOnCpu(data, *cpu));
		expectFieldsMatchMapForward(data, *gpu, *cpu);
	}
}

// The CPU field flows the nodes of the gaps side by side, several at a time; each node's value
// is still forwardMap()'s, bit for bit, in the gap about the structures and in the gaps inside
// one (where a structure nested in it moved away). Drawn layouts: a shell holding an off-centre
// core, a neighbour beside them, each moved its own way (turned up to about 40 degrees, shifted
// a few millimetres), on grids that put an odd number of the gaps' nodes in a row.
TEST(FieldEvaluation, CpuFieldOfNestedStructuresEqualsMapForward)
{
	std::mt19937 rng(20261216);
	std::uniform_real_distribution<double> u(-1.0, 1.0);
	int insideGaps = 0, openGaps = 0;
	for (int draw = 0; draw < 4; ++draw)
	{
		SCOPED_TRACE(draw);
		const Eigen::Vector3d shellCentre(2.0 * u(rng), 2.0 * u(rng), 2.0 * u(rng));
		const double shellRadius = 10.0 + u(rng);
		const Eigen::Vector3d coreCentre = shellCentre + Eigen::Vector3d(3.0 * u(rng), 3.0 * u(rng), 3.0 * u(rng));
		const Eigen::Vector3d besideCentre = shellCentre + Eigen::Vector3d(shellRadius + 9.0, 2.0 * u(rng), 2.0 * u(rng));
		GenericASC source, target;
		const struct
		{
			const char* id;
			Eigen::Vector3d centre;
			double radius;
		} parts[] = {{"shell", shellCentre, shellRadius}, {"core", coreCentre, 4.0 + 0.5 * u(rng)}, {"beside", besideCentre, 5.0}};
		for (const auto& part : parts)
		{
			auto moved = sphereStructure(part.id, part.centre, part.radius, 8, 12);
			const Eigen::Vector3d axis = Eigen::Vector3d(u(rng), u(rng), u(rng)) + 0.1 * Eigen::Vector3d::UnitZ();
			deformStructure(*moved, ScaledIso3(part.centre, rotationAbout(axis.normalized(), 0.7 * u(rng)), 4.0 * Eigen::Vector3d(u(rng), u(rng), u(rng)), 1.0), sineField(0.0));
			source.addAnatomicalStructure(sphereStructure(part.id, part.centre, part.radius, 8, 12));
			target.addAnatomicalStructure(std::move(moved));
		}
		const ASCDeformation deformation(target, source, false, false);
		ApplyASCDeformation algorithm;
		algorithm.approximateVerticesPerMesh = 40;
		const auto data = algorithm.buildDeformationData(source, deformation, nullptr);
		ASSERT_TRUE(data);
		const WarpFlow::Context context(*data);
		ASSERT_EQ(context.structures, 3);
		ASSERT_TRUE(context.anyNested);
		const Eigen::Matrix4d toWorld = pose(0.4 * u(rng), {u(rng), u(rng), 1.0}, shellCentre + Eigen::Vector3d(4.0, 0.0, 0.0));
		auto cpu = grid({23, 19, 21}, 1.7, toWorld);
		ASSERT_TRUE(ApplyASCDeformation::evaluateFieldOnCpu(*data, *cpu));
		WarpFlow::Scratch scratch;
		int mismatches = 0;
		forEachVoxel(*cpu, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& value) {
			const Eigen::Vector3f exact = (WarpFlow::forwardMap(p, *data, context, scratch) - p).cast<float>();
			if (value != exact && ++mismatches <= 5)
				ADD_FAILURE() << "at " << p.transpose() << ": cpu " << value.transpose() << ", forwardMap " << exact.transpose();
			Eigen::Vector3f own;
			int wall = -1;
			if (WarpFlow::holderOf(p, *data, context, scratch, own, wall) < 0)
				++(wall >= 0 ? insideGaps : openGaps);
		});
		EXPECT_EQ(mismatches, 0);
	}
	// Both kinds of gap were flowed.
	EXPECT_GT(insideGaps, 50);
	EXPECT_GT(openGaps, 1000);
}

TEST(FieldEvaluation, ProgramVariantsAreCachedPerGroupCount)
{
	TestSupport::glContext();
	ensureShaders();
	ApplyASCDeformation algorithm;
	const Points one = structuresData(1, 3u), two = structuresData(2, 3u);
	auto field = grid({4, 4, 4}, 2.0);
	for (const Points* data : {&one, &two, &one, &two, &one})
		ASSERT_TRUE(ApplyASCDeformation::runASCDeformationShader(*data, algorithm.programCache(), *field));
	EXPECT_EQ(algorithm.programCache().compilations(), 2);
	EXPECT_EQ(algorithm.programCache().hits(), 3);
}

TEST(FieldEvaluation, ProgramCacheRules)
{
	TestSupport::glContext();
	ensureShaders();
	const std::string resource = "TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag";
	std::string text;
	ASSERT_TRUE(GL::ImageProgram::source(resource, "#define NUM_STRUCTURES 7", text));
	EXPECT_EQ(text.rfind("#version 450\n#define NUM_STRUCTURES 7\n//", 0), 0u);
	EXPECT_FALSE(GL::ImageProgram::source("TalvenorAnatomyPluginShadersRepository/Missing.frag", "", text));

	GL::ProgramCache cache(std::make_unique<GL::ImageProgram>(resource, "", false, 0, 2), 3);
	Log::CaptureSink log;
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES oops"), nullptr);
	EXPECT_EQ(log.count(3), 1);
	// A failed variant is remembered, not compiled again.
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES oops"), nullptr);
	EXPECT_EQ(cache.compilations(), 1);
	EXPECT_EQ(log.count(3), 1);

	GL::ImageProgram* two = cache.getProgram({}, "#define NUM_STRUCTURES 2");
	ASSERT_NE(two, nullptr);
	EXPECT_TRUE(two->isLinked());
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES 2"), two);
	// Beyond the capacity the least recently used variant goes: 2 was used after "oops".
	for (const char* n : {"3", "4"})
		ASSERT_NE(cache.getProgram({}, std::string("#define NUM_STRUCTURES ") + n), nullptr);
	const std::int64_t compiled = cache.compilations();
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES 2"), two);
	EXPECT_EQ(cache.compilations(), compiled);
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES oops"), nullptr);
	EXPECT_EQ(cache.compilations(), compiled + 1);

	// Without a context nothing is compiled.
	TestSupport::glContext().doneCurrent();
	EXPECT_EQ(cache.getProgram({}, "#define NUM_STRUCTURES 9"), nullptr);
	TestSupport::glContext();
}

}

namespace {

// A random turn, stretched along the axes by factors from `low` to `high`, shifted by up to
// `shift` along each axis.
Eigen::Matrix4f randomPlacement(std::mt19937& rng, double low, double high, double shift)
{
	std::uniform_real_distribution<double> u(-1.0, 1.0), factor(low, high);
	Eigen::Vector3d axis(u(rng), u(rng), u(rng));
	if (axis.norm() < 1e-3)
		axis = Eigen::Vector3d::UnitZ();
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.2 * u(rng), axis.normalized()).toRotationMatrix() * Eigen::Vector3d(factor(rng), factor(rng), factor(rng)).asDiagonal();
	m.topRightCorner<3, 1>() = shift * Eigen::Vector3d(u(rng), u(rng), u(rng));
	return m.cast<float>();
}

}

// A read far enough from a structure's content weighs in none of its voxels, and readWeighsIn()
// answers it from the distance at the read's point alone (Context::readDrop). Over drawn regions
// (a ball's distances, some roughened by up to several nodes' spacing, and cliffs), placements,
// and images of stretched, turned voxels, and reads anywhere about the grid or near its content,
// it answers every read as the test of each voxel about it does. (A drop that took the grid's
// steps to be no steeper than a true distance's, its spacing per node, fails here.)
TEST(FieldEvaluation, FarReadsAnswerAsEveryVoxelDoes)
{
	std::mt19937 rng(20261215);
	std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
	int weighing = 0, clear = 0;
	for (int trial = 0; trial < 60; ++trial)
	{
		Points data;
		const int count = 1 + trial % 3;
		for (int s = 0; s < count; ++s)
		{
			ApplyASCDeformation::StructureRegion region;
			region.size = Eigen::Vector3i(3 + static_cast<int>(rng() % 10), 3 + static_cast<int>(rng() % 10), 3 + static_cast<int>(rng() % 10));
			region.spacing = static_cast<float>(0.3 + 2.7 * unit(rng));
			region.volume = static_cast<float>(s + 1);
			const Eigen::Vector3d centre = 0.5 * (region.size - Eigen::Vector3i::Ones()).cast<double>() + Eigen::Vector3d(u(rng), u(rng), u(rng));
			const double radius = (0.15 + 0.25 * unit(rng)) * region.size.minCoeff() * region.spacing;
			const double cliff = (2.0 + 8.0 * unit(rng)) * region.spacing;
			const double rough = (trial % 4 == 0 ? 0.0 : 6.0 * unit(rng)) * region.spacing;
			for (int z = 0; z < region.size.z(); ++z)
				for (int y = 0; y < region.size.y(); ++y)
					for (int x = 0; x < region.size.x(); ++x)
					{
						// Some grids are cliffs: lone nodes of content deep below a plateau, so
						// that a read that weighs one of them in may measure far from the
						// content at its point, much farther than the nodes' spacing tells.
						const double ball = (Eigen::Vector3d(x, y, z) - centre).norm() * region.spacing - radius + rough * u(rng);
						region.distances.push_back(static_cast<float>(trial % 4 == 1 ? (unit(rng) < 0.05 ? -cliff : cliff) : ball));
					}
			region.worldToRegion = randomPlacement(rng, 0.5, 2.0, 20.0);
			region.matrix = randomPlacement(rng, 0.7, 1.4, 20.0);
			region.inverseMatrix = region.matrix.inverse();
			data.structures.push_back(region);
		}
		data.readsInterpolated = true;
		data.voxelToEnd = randomPlacement(rng, 0.2, 8.0, 10.0);
		data.endToVoxel = data.voxelToEnd.inverse();
		const WarpFlow::Context context(data);
		ASSERT_EQ(context.readDrop.size(), data.structures.size());
		WarpFlow::Context everyVoxel = context;
		everyVoxel.readDrop.clear();
		for (int s = 0; s < count; ++s)
		{
			const ApplyASCDeformation::StructureRegion& region = data.structures[static_cast<std::size_t>(s)];
			const Eigen::Matrix4f regionToEnd = region.matrix * region.worldToRegion.inverse();
			std::vector<Eigen::Vector3f> inside;
			for (std::size_t i = 0; i < region.distances.size(); ++i)
				if (region.distances[i] <= 0.0f)
				{
					const int nx = region.size.x(), ny = region.size.y(), at = static_cast<int>(i);
					inside.push_back((regionToEnd * Eigen::Vector4f(static_cast<float>(at % nx), static_cast<float>((at / nx) % ny), static_cast<float>(at / (nx * ny)), 1.0f)).head<3>());
				}
			const Eigen::Vector3f voxelDiagonal = data.voxelToEnd.topLeftCorner<3, 3>() * Eigen::Vector3f::Ones();
			for (int k = 0; k < 400; ++k)
			{
				Eigen::Vector3f end;
				if (k % 2 == 0 || inside.empty())
				{
					// Grid coordinates from two nodes before the grid to two beyond it.
					const Eigen::Vector3f node = Eigen::Vector3f(static_cast<float>(unit(rng)), static_cast<float>(unit(rng)), static_cast<float>(unit(rng)))
													 .cwiseProduct((region.size + Eigen::Vector3i::Constant(3)).cast<float>()) -
						Eigen::Vector3f::Constant(2.0f);
					end = (regionToEnd * node.homogeneous()).head<3>();
				}
				else
				{
					// Up to two voxels' diagonal from a node of content, where reads weigh it in
					// from farthest.
					const Eigen::Vector3f direction = Eigen::Vector3f(static_cast<float>(u(rng)), static_cast<float>(u(rng)), static_cast<float>(u(rng))).normalized();
					end = inside[rng() % inside.size()] + static_cast<float>(2.0 * unit(rng)) * voxelDiagonal.norm() * direction;
				}
				const bool expected = WarpFlow::readWeighsIn(s, end, data, everyVoxel);
				ASSERT_EQ(WarpFlow::readWeighsIn(s, end, data, context), expected) << "trial " << trial << ", structure " << s << ", read at " << end.transpose();
				++(expected ? weighing : clear);
			}
		}
	}
	// Reads of both kinds were drawn.
	EXPECT_GT(weighing, 1000);
	EXPECT_GT(clear, 1000);
}
