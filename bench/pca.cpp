// The shape model's decomposition and one evaluation, each against a reference in the same run.
//
// Decomposition: centring and thin SVD of a 30,000 x 100 matrix (100 inputs of a 10k-vertex mesh,
// all modes kept), as the generation does it (Householder QR, then divide-and-conquer SVD of the
// 100 x 100 triangle), against Eigen's thin BDCSVD of the whole matrix, and against scikit-learn's
// PCA(svd_solver="full") on the same matrix run by /usr/bin/python3 with one thread like Eigen here
// (installed by scripts/install-bench-deps.sh; skipped with a note when absent). The largest
// relative difference of the 99 singular values that centring leaves is printed beside the times.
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

#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/SVD>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

constexpr int inputs = 100;
constexpr int coordinates = 30000;

// Ten strong directions of decreasing weight plus small noise, so that every singular value is
// well above rounding and comparable between implementations.
const Eigen::MatrixXd& samples()
{
	static const Eigen::MatrixXd x = [] {
		Random::Generator random(5);
		Eigen::MatrixXd directions(coordinates, 10);
		for (Eigen::Index i = 0; i < directions.size(); ++i)
			directions.data()[i] = random.normal();
		Eigen::MatrixXd out(coordinates, inputs);
		for (int j = 0; j < inputs; ++j)
		{
			for (Eigen::Index r = 0; r < coordinates; ++r)
				out(r, j) = 0.01 * random.normal() + 3.0;
			for (int i = 0; i < 10; ++i)
				out.col(j) += (10.0 / (i + 1)) * random.normal() * directions.col(i);
		}
		return out;
	}();
	return x;
}

void decompositionOfTheLibrary(benchmark::State& state)
{
	for (auto _ : state)
	{
		Eigen::MatrixXd x = samples();
		centreColumns(x);
		LinearPcaDecomposition pca = decomposeCentred(x);
		benchmark::DoNotOptimize(pca.u.data());
	}
}

void thinBdcsvdOfTheWholeMatrix(benchmark::State& state)
{
	for (auto _ : state)
	{
		Eigen::MatrixXd x = samples();
		centreColumns(x);
		Eigen::BDCSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
		benchmark::DoNotOptimize(svd.matrixU().data());
	}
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

// Runs scikit-learn on the samples; the median time of five fits in milliseconds and the singular
// values, or nothing when the peer is not installed.
struct PeerResult
{
	double milliseconds = NAN;
	std::vector<double> singularValues;
};

std::optional<PeerResult> runScikitLearn()
{
	const std::string python = "/usr/bin/python3";
	if (!Filesystem::Path(python).isFile() || std::system((python + " -c 'import sklearn' 2>/dev/null").c_str()) != 0)
		return std::nullopt;
	Filesystem::TemporaryDirectory folder;
	const std::string data = (folder.path() / "samples.f64").string();
	const std::string script = (folder.path() / "pca.py").string();
	{
		// Column-major: each input's 30,000 coordinates in a row, as scikit-learn wants samples.
		std::ofstream out(data, std::ios::binary);
		out.write(reinterpret_cast<const char*>(samples().data()), std::streamsize(sizeof(double) * samples().size()));
	}
	std::ofstream(script) << "import sys, time, statistics\n"
							 "import numpy as np\n"
							 "from sklearn.decomposition import PCA\n"
							 "x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(" << inputs << ", " << coordinates << ")\n"
							 "times = []\n"
							 "for _ in range(5):\n"
							 "    start = time.perf_counter()\n"
							 "    pca = PCA(svd_solver='full').fit(x)\n"
							 "    times.append(time.perf_counter() - start)\n"
							 "print(statistics.median(times) * 1000.0)\n"
							 "print(' '.join(repr(float(s)) for s in pca.singular_values_))\n";
	const std::string command = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 " + python + " " + script + " " + data;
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
	in >> result.milliseconds;
	for (double s; in >> s;)
		result.singularValues.push_back(s);
	return result;
}

}

BENCHMARK(decompositionOfTheLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(thinBdcsvdOfTheWholeMatrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(evaluateFiveModes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(referenceSumIntoVertices)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Log::setStderrLevel(4);
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto time = [&reporter](const std::string& name) { return reporter.time(name); };

	const double library = time("decompositionOfTheLibrary");
	fmt::print("decomposition (QR, then SVD of the triangle) vs thin BDCSVD of the whole matrix: {:.2f}x faster ({:.1f} ms vs {:.1f} ms)\n",
			   time("thinBdcsvdOfTheWholeMatrix") / library, library, time("thinBdcsvdOfTheWholeMatrix"));

	Eigen::MatrixXd x = samples();
	centreColumns(x);
	const LinearPcaDecomposition ours = decomposeCentred(x);
	if (const auto peer = runScikitLearn(); peer && peer->singularValues.size() == std::size_t(ours.singularValues.size()))
	{
		// Centring leaves inputs - 1 dimensions: the last singular value is rounding on both sides.
		double worst = 0.0;
		for (std::size_t i = 0; i + 1 < peer->singularValues.size(); ++i)
			worst = std::max(worst, std::abs(ours.singularValues[Eigen::Index(i)] - peer->singularValues[i]) / peer->singularValues[i]);
		const double ratio = peer->milliseconds / library;
		fmt::print("decomposition vs scikit-learn PCA(svd_solver=\"full\"), one thread each: {:.2f}x its throughput ({:.1f} ms vs {:.1f} ms; goal >= 1.00x): {}\n",
				   ratio, library, peer->milliseconds, ratio >= 1.0 ? "met" : "NOT met");
		fmt::print("largest relative difference of the singular values: {:.2e} (goal <= 1e-8): {}\n", worst, worst <= 1e-8 ? "met" : "NOT met");
	}
	else
		fmt::print("scikit-learn not found or failed: peer comparison skipped (scripts/install-bench-deps.sh installs it)\n");

	const double evaluation = time("evaluateFiveModes");
	fmt::print("one evaluation of five modes at {} vertices: {:.2f} ms (goal < 16 ms): {}; {:.2f}x the hand-written sum's throughput\n", side * side,
			   evaluation, evaluation < 16.0 ? "met" : "NOT met", time("referenceSumIntoVertices") / evaluation);
	return 0;
}
