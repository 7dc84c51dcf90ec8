// The shape model's decomposition against scikit-learn, and one evaluation against a hand loop.
//
// Decomposition: centring and thin SVD of the shape matrix as the generation does it (the
// matrix's memory reused, Householder QR through the system's LAPACK, SVD of the m x m triangle)
// at 100 inputs of a 10k-vertex mesh (30,000 x 100) and 50 inputs of a 30k-vertex mesh
// (90,000 x 50), against scikit-learn's PCA(svd_solver="full") fitting the same samples in
// /usr/bin/python3 (installed with OpenBLAS by scripts/install-bench-deps.sh; skipped with a note
// when absent). Both sides run on one thread (OpenMP and BLAS, ours set in this process, the
// peer's through its environment) and then on all threads of this process's CPU set. The peer runs
// in its strongest ordinary set-up: the OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE overrides of this
// machine are removed from its environment (not from ours), and the BLAS kernel each side runs is
// printed. Filling the input matrix is the caller's and is not timed; scikit-learn's own copy of
// its input and its centring are part of its fit, as our centring is of ours.
// Goals: at least 1.5x scikit-learn's throughput in each set-up; singular values within 1e-10
// relative of the peer's for every value above 1e-6 of the largest; the modes of well-separated
// values (1 % from their neighbours) equal up to sign.
// Evaluation: one compute of five modes on a 50k-vertex mesh with faces (goal: under 16 ms), against
// a hand-written loop that sums the same modes into the vertices.
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/LinearPca.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/geometry/Mesh.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <omp.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

struct Size
{
	int coordinates;
	int inputs;
};
constexpr std::array<Size, 2> sizes{{{30000, 100}, {90000, 50}}};

// Ten strong directions of decreasing weight plus small noise, so that every singular value is
// well above rounding and comparable between implementations.
const Eigen::MatrixXd& samples(const Size& size)
{
	static std::map<int, Eigen::MatrixXd> cache;
	Eigen::MatrixXd& out = cache[size.coordinates];
	if (out.size() > 0)
		return out;
	Random::Generator random(5);
	Eigen::MatrixXd directions(size.coordinates, 10);
	for (Eigen::Index i = 0; i < directions.size(); ++i)
		directions.data()[i] = random.normal();
	out.resize(size.coordinates, size.inputs);
	for (int j = 0; j < size.inputs; ++j)
	{
		for (Eigen::Index r = 0; r < size.coordinates; ++r)
			out(r, j) = 0.01 * random.normal() + 3.0;
		for (int i = 0; i < 10; ++i)
			out.col(j) += (10.0 / (i + 1)) * random.normal() * directions.col(i);
	}
	return out;
}

// Our thread count for OpenMP and, where the system's BLAS is OpenBLAS, for BLAS.
void setOurThreads(int threads)
{
	omp_set_num_threads(threads);
	using SetThreads = void (*)(int);
	if (const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
		set(threads);
}

std::string ourBlasKernel()
{
	using CoreName = char* (*)();
	const auto name = reinterpret_cast<CoreName>(dlsym(RTLD_DEFAULT, "openblas_get_corename"));
	return name ? fmt::format("OpenBLAS {}", name()) : std::string("not OpenBLAS");
}

void decomposition(benchmark::State& state, Size size, int threads)
{
	setOurThreads(threads);
	for (auto _ : state)
	{
		state.PauseTiming();
		Eigen::MatrixXd x = samples(size);
		state.ResumeTiming();
		centreColumns(x);
		LinearPcaDecomposition pca = decomposeCentred(std::move(x));
		benchmark::DoNotOptimize(pca.u.data());
	}
	setOurThreads(omp_get_num_procs());
}

// A grid mesh of about 50k vertices with its faces, and five modes on it.
constexpr int side = 224;
struct EvaluationFixture
{
	EvaluationFixture()
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>("A");
		auto mesh = std::make_unique<Mesh>();
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
				mesh->addVertex({double(x), double(y), 0.0});
		for (int y = 0; y + 1 < side; ++y)
			for (int x = 0; x + 1 < side; ++x)
			{
				const int v = y * side + x;
				mesh->addFace({v, v + 1, v + side});
				mesh->addFace({v + 1, v + side + 1, v + side});
			}
		vertices = mesh->vertices();
		Random::Generator random(9);
		for (int i = 0; i < 5; ++i)
		{
			std::vector<Eigen::Vector3d> d(vertices.size());
			for (auto& v : d)
				v = Eigen::Vector3d(random.normal(), random.normal(), random.normal());
			modes.push_back(d);
			AnatomicalStructureDeformation mode{ScaledIso3(std::nullopt)};
			mode.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), d));
			structure->deformations()["pca_" + std::to_string(i)] = mode;
		}
		structure->meshes().set("mesh", std::move(mesh));
		model.addAnatomicalStructure(std::move(structure));
		model.setFocus(0);
	}

	GenericASC model;
	std::vector<Eigen::Vector3d> vertices;
	std::vector<std::vector<Eigen::Vector3d>> modes;
};

EvaluationFixture& evaluationFixture()
{
	static EvaluationFixture f;
	return f;
}

void evaluateFiveModes(benchmark::State& state)
{
	EvaluationFixture& f = evaluationFixture();
	EvaluateLinearShapeModel evaluation(f.model, nullptr);
	double c = 0.1;
	for (auto _ : state)
	{
		// A new value every time, as a slider move gives.
		c = -c;
		evaluation.coefficients.setValue({c, 0.5, -0.25, 1.0, 0.75});
		evaluation.compute();
	}
}

void referenceSumIntoVertices(benchmark::State& state)
{
	EvaluationFixture& f = evaluationFixture();
	Mesh target;
	for (const auto& v : f.vertices)
		target.addVertex(v);
	const std::array<double, 5> c = {0.1, 0.5, -0.25, 1.0, 0.75};
	std::vector<Eigen::Vector3d> sum(f.vertices.size());
	for (auto _ : state)
	{
		std::fill(sum.begin(), sum.end(), Eigen::Vector3d::Zero());
		for (std::size_t i = 0; i < c.size(); ++i)
			for (std::size_t k = 0; k < sum.size(); ++k)
				sum[k] += c[i] * f.modes[i][k];
		target.beginUpdate();
		for (std::size_t k = 0; k < sum.size(); ++k)
			target.setVertex(int(k), f.vertices[k] + sum[k]);
		target.endUpdate();
	}
}

// Runs scikit-learn on the samples on the given number of threads: the median time of five fits in
// milliseconds (after one that warms up), its BLAS kernel, the singular values and the modes
// (components_, one mode of `coordinates` values after another), or nothing when the peer is not
// installed or fails.
struct PeerResult
{
	double milliseconds = NAN;
	std::string kernel;
	std::vector<double> singularValues;
	Eigen::MatrixXd modes;
};

std::optional<PeerResult> runScikitLearn(const Size& size, int threads)
{
	const std::string python = "/usr/bin/python3";
	if (!Filesystem::Path(python).isFile() || std::system((python + " -c 'import sklearn, threadpoolctl' 2>/dev/null").c_str()) != 0)
		return std::nullopt;
	Filesystem::TemporaryDirectory folder;
	const std::string data = (folder.path() / "samples.f64").string();
	const std::string modes = (folder.path() / "modes.f64").string();
	const std::string script = (folder.path() / "pca.py").string();
	{
		// Column-major: each input's coordinates in a row, as scikit-learn wants samples.
		std::ofstream out(data, std::ios::binary);
		const Eigen::MatrixXd& x = samples(size);
		out.write(reinterpret_cast<const char*>(x.data()), std::streamsize(sizeof(double) * x.size()));
	}
	std::ofstream(script) << "import sys, time, statistics\n"
							 "import numpy as np\n"
							 "from sklearn.decomposition import PCA\n"
							 "from threadpoolctl import threadpool_info\n"
							 "x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(" << size.inputs << ", " << size.coordinates << ")\n"
							 "PCA(svd_solver='full').fit(x)\n"
							 "times = []\n"
							 "for _ in range(5):\n"
							 "    start = time.perf_counter()\n"
							 "    pca = PCA(svd_solver='full').fit(x)\n"
							 "    times.append(time.perf_counter() - start)\n"
							 "print(statistics.median(times) * 1000.0)\n"
							 "blas = [i for i in threadpool_info() if i['user_api'] == 'blas']\n"
							 "print(';'.join('%s %s on %d threads' % (i['internal_api'], i.get('architecture'), i['num_threads']) for i in blas).replace(' ', '_') or 'unknown')\n"
							 "print(' '.join(repr(float(s)) for s in pca.singular_values_))\n"
							 "pca.components_.astype(np.float64).tofile(sys.argv[2])\n";
	const std::string command = fmt::format(
		"env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} MKL_NUM_THREADS={0} {1} {2} {3} {4}", threads,
		python, script, data, modes);
	FILE* pipe = popen(command.c_str(), "r");
	if (!pipe)
		return std::nullopt;
	std::string output;
	std::array<char, 4096> buffer{};
	while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
		output.append(buffer.data(), n);
	if (pclose(pipe) != 0)
		return std::nullopt;
	std::istringstream in(output);
	PeerResult result;
	in >> result.milliseconds >> result.kernel;
	for (double s; in >> s;)
		result.singularValues.push_back(s);
	result.modes.resize(size.coordinates, static_cast<Eigen::Index>(result.singularValues.size()));
	std::ifstream modesIn(modes, std::ios::binary);
	modesIn.read(reinterpret_cast<char*>(result.modes.data()), std::streamsize(sizeof(double) * result.modes.size()));
	if (!modesIn)
		return std::nullopt;
	return result;
}

// The largest relative difference of the singular values above 1e-6 of the largest, and the
// largest difference up to sign of the modes whose values lie 1 % or more from their neighbours.
std::pair<double, double> differences(const LinearPcaDecomposition& ours, const PeerResult& peer)
{
	double values = 0.0, modes = 0.0;
	const Eigen::Index count = std::min<Eigen::Index>(ours.singularValues.size(), Eigen::Index(peer.singularValues.size()));
	const Eigen::VectorXd& s = ours.singularValues;
	for (Eigen::Index i = 0; i < count; ++i)
	{
		const double theirs = peer.singularValues[std::size_t(i)];
		if (theirs > 1e-6 * peer.singularValues[0])
			values = std::max(values, std::abs(s[i] - theirs) / theirs);
		const bool separated = (i == 0 || s[i - 1] >= 1.01 * s[i]) && (i + 1 == count || s[i] >= 1.01 * s[i + 1]);
		if (separated && s[i] > 1e-6 * s[0])
		{
			const auto u = ours.u.col(i);
			const auto v = peer.modes.col(i);
			modes = std::max(modes, std::min((u - v).cwiseAbs().maxCoeff(), (u + v).cwiseAbs().maxCoeff()));
		}
	}
	return {values, modes};
}

std::string name(const Size& size, int threads)
{
	return fmt::format("decomposition/{}x{}/threads:{}", size.coordinates, size.inputs, threads);
}

int allThreads = 1;

}

BENCHMARK(evaluateFiveModes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(referenceSumIntoVertices)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Log::setStderrLevel(4);
	allThreads = omp_get_max_threads();
	for (const Size& size : sizes)
		for (const int threads : {1, allThreads})
			benchmark::RegisterBenchmark(name(size, threads).c_str(), decomposition, size, threads)
				->Unit(benchmark::kMillisecond)
				->UseRealTime()
				->Iterations(2)
				->Repetitions(5)
				->ReportAggregatesOnly(true);
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto time = [&reporter](const std::string& name) { return reporter.time(name); };

	fmt::print("our BLAS: {}; all threads: {}\n", ourBlasKernel(), allThreads);
	for (const Size& size : sizes)
		for (const int threads : {1, allThreads})
		{
			const double ours = time(name(size, threads));
			if (std::isnan(ours))
				continue;
			const std::string what = fmt::format("PCA decomposition {} x {}, {} thread{}", size.coordinates, size.inputs, threads, threads == 1 ? "" : "s");
			const auto peer = runScikitLearn(size, threads);
			if (!peer)
			{
				fmt::print("scikit-learn not found or failed: peer comparison skipped (scripts/install-bench-deps.sh installs it)\n");
				BenchSupport::reportGoal(what, "scikit-learn (missing)", NAN, BenchSupport::AtLeast::Yes, 1.5);
				continue;
			}
			setOurThreads(threads);
			Eigen::MatrixXd x = samples(size);
			centreColumns(x);
			const LinearPcaDecomposition pca = decomposeCentred(std::move(x));
			setOurThreads(allThreads);
			const auto [values, modes] = differences(pca, *peer);
			fmt::print("{}: ours {:.1f} ms, scikit-learn {:.1f} ms ({}); singular values within {:.1e} relative, modes within {:.1e}\n", what,
					   ours, peer->milliseconds, peer->kernel, values, modes);
			BenchSupport::reportGoal(what, "scikit-learn PCA full", peer->milliseconds / ours, BenchSupport::AtLeast::Yes, 1.5);
			if (threads == 1)
			{
				BenchSupport::reportGoal(fmt::format("PCA singular values {} x {}, relative difference", size.coordinates, size.inputs),
										 "scikit-learn PCA full", values, BenchSupport::AtLeast::No, 1e-10, "");
				BenchSupport::reportGoal(fmt::format("PCA modes {} x {}, difference up to sign", size.coordinates, size.inputs),
										 "scikit-learn PCA full", modes, BenchSupport::AtLeast::No, 1e-8, "");
			}
		}

	const double evaluation = time("evaluateFiveModes");
	fmt::print("one evaluation of five modes at {} vertices: {:.2f} ms; {:.2f}x the hand-written sum's throughput\n", side * side, evaluation,
			   time("referenceSumIntoVertices") / evaluation);
	BenchSupport::reportGoal(fmt::format("shape-model evaluation, 5 modes at {} vertices", side * side), "none (time)", evaluation,
							 BenchSupport::AtLeast::No, 16.0, " ms");
	return 0;
}
