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
