// Collections into multi-label maps: 24 closed meshes of about 10k triangles each painted into a
// 256³ unsigned 8-bit label map (512³ with TALVENOR_BENCH_LABELMAP_LARGE=1) through the
// converter, against a VTK-only pipeline (one stencil per mesh, painted with vtkImageStencil) in
// the same run; goal: at most 1.3x the pipeline's time. And the label sampling on a 256³
// two-channel image against one plain pass that only counts foreground voxels; goal: at most 3x.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "toolbox/ConvertToMultiLabelMap.h"
#include "toolbox/RandomSampling.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vtkCellArray.h>
#include <vtkImageData.h>
#include <vtkImageStencil.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataToImageStencil.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>

namespace {

using namespace Talvenor;

// Only the exact text "1" selects 512; an unset variable or another value gives 256.
int gridSize()
{
	const char* large = std::getenv("TALVENOR_BENCH_LABELMAP_LARGE");
	return large && std::string(large) == "1" ? 512 : 256;
}

// An ellipsoid of 50 rings × 100 segments (9 800 triangles).
std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& centre, const Eigen::Vector3d& axes)
{
	const int rings = 50, segments = 100;
	std::vector<Eigen::Vector3d> v;
	std::vector<Eigen::Vector3i> f;
	// Vertex order matters to the faces below: the top pole is 0, the 49 inner rings follow with
	// 100 vertices each, and the bottom pole comes last at 4901.
	v.push_back(centre + Eigen::Vector3d(0, 0, axes.z()));
	for (int r = 1; r < rings; ++r)
		for (int s = 0; s < segments; ++s)
		{
			const double t = std::numbers::pi * r / rings, p = 2 * std::numbers::pi * s / segments;
			v.push_back(centre + Eigen::Vector3d(axes.x() * std::sin(t) * std::cos(p), axes.y() * std::sin(t) * std::sin(p), axes.z() * std::cos(t)));
		}
	v.push_back(centre - Eigen::Vector3d(0, 0, axes.z()));
	// Index of segment s on ring r, counted from 1 past the pole: at(2, 3) is 1 + 100 + 3 = 104.
	// The modulo closes the seam, so at(1, 100) is vertex 1 again.
	auto at = [&](int r, int s) { return 1 + (r - 1) * segments + s % segments; };
	for (int s = 0; s < segments; ++s)
	{
		// Each segment gives one triangle at either pole and two in each of the 48 bands between
		// rings: 100 × (1 + 96 + 1) = 9,800. The bottom fan takes its ring vertices in reverse
		// order so that all faces wind outwards.
		f.emplace_back(0, at(1, s), at(1, s + 1));
		for (int r = 1; r < rings - 1; ++r)
		{
			f.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
			f.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
		}
		f.emplace_back(static_cast<int>(v.size()) - 1, at(rings - 1, s + 1), at(rings - 1, s));
	}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(v, f);
	return mesh;
}

// The input both label-map benchmarks share, so that they paint the same meshes into grids of the
// same size; n is the grid's side in voxels.
struct Scene
{
	GenericASC collection;
	SharedImageSet reference;
	int n = 0;
};

// Built on the first call. Both benchmarks call it before their timed loop, so making the meshes
// is not measured.
Scene& scene()
{
	static Scene& s = *[] {
		auto* heap = new Scene;  // lives for the whole program
		Scene& made = *heap;
		made.n = gridSize();
		// Centres and axes are laid out for 256 voxels and grow with the grid: at 512 the scale is
		// 2, and each mesh covers the same share of the volume.
		const double scale = made.n / 256.0;
		int label = 0;
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 4; ++x, ++label)
				{
					auto structure = std::make_unique<GenericAnatomicalStructure>("Organ" + std::to_string(label));
					// A 4 × 3 × 2 block centred on the origin. Neighbours overlap in x (64 apart,
					// half-axis 40) and y (80 apart, half-axis 45) but not in z, and the outer
					// ones in x reach 136, past the grid's edge at 128.
					const Eigen::Vector3d centre = scale * Eigen::Vector3d(-96 + 64 * x, -80 + 80 * y, -60 + 120 * z);
					structure->meshes().set("surface", ellipsoid(centre, scale * Eigen::Vector3d(40, 45, 55)));
					made.collection.addAnatomicalStructure(std::move(structure));
				}
		ImageDescriptor descriptor(PixelUByte, made.n, made.n, made.n);
		descriptor.setSpacing(Eigen::Vector3d::Ones(), true);
		made.reference.add(std::make_shared<SharedImage>(descriptor, false));
		return heap;
	}();
	return s;
}

void convertCollection(benchmark::State& state)
{
	Scene& s = scene();
	for (auto _ : state)
	{
		// A new converter each time, so its construction and the handing over of the output are
		// part of the measured time.
		AnatomicalStructureProcessing::ConvertToMultiLabelMap converter(s.reference, s.collection);
		converter.compute();
		auto output = converter.takeOutput();
		benchmark::DoNotOptimize(output.count());
	}
}

void referenceVtkStencils(benchmark::State& state)
{
	Scene& s = scene();
	// The meshes are turned into VTK's form before the loop, so the pipeline is not charged for
	// the conversion.
	std::vector<vtkSmartPointer<vtkPolyData>> polys;
	for (const AnatomicalStructure* structure : s.collection.anatomicalStructures())
	{
		const Mesh& mesh = *structure->meshes()["surface"].value();
		vtkNew<vtkPoints> points;
		for (const auto& p : mesh.vertices())
			points->InsertNextPoint(p.data());
		vtkNew<vtkCellArray> cells;
		for (const auto& f : mesh.faces())
		{
			const vtkIdType ids[3] = {f[0], f[1], f[2]};
			cells->InsertNextCell(3, ids);
		}
		auto poly = vtkSmartPointer<vtkPolyData>::New();
		poly->SetPoints(points);
		poly->SetPolys(cells);
		polys.push_back(poly);
	}
	// Centre of the first voxel when the grid is centred on the world origin with spacing 1: for
	// 256 voxels the centres run from -127.5 to 127.5.
	const double origin = -s.n / 2.0 + 0.5;
	for (auto _ : state)
	{
		auto labels = vtkSmartPointer<vtkImageData>::New();
		labels->SetDimensions(s.n, s.n, s.n);
		labels->SetOrigin(origin, origin, origin);
		labels->SetSpacing(1, 1, 1);
		labels->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
		// AllocateScalars does not clear the memory, and voxels outside all meshes must read 0.
		std::fill_n(static_cast<unsigned char*>(labels->GetScalarPointer()), std::size_t(s.n) * s.n * s.n, 0);
		// Labels start at 1 because 0 is the background; 24 meshes stay well within an unsigned
		// char.
		int label = 1;
		for (const auto& poly : polys)
		{
			vtkNew<vtkPolyDataToImageStencil> stencil;
			stencil->SetInputData(poly);
			stencil->SetOutputOrigin(origin, origin, origin);
			stencil->SetOutputSpacing(1, 1, 1);
			stencil->SetOutputWholeExtent(0, s.n - 1, 0, s.n - 1, 0, s.n - 1);
			vtkNew<vtkImageStencil> paint;
			paint->SetInputData(labels);
			paint->SetStencilConnection(stencil->GetOutputPort());
			// Unreversed, vtkImageStencil keeps the input inside the stencil and writes the
			// background value outside. Reversed, the inside gets this mesh's label and the
			// outside keeps what was painted before.
			paint->ReverseStencilOn();
			paint->SetBackgroundValue(label++);
			paint->Update();
			// Each output is the next mesh's input, so where meshes overlap the later label wins.
			// The smart pointer keeps the image alive when the filter goes out of scope.
			labels = paint->GetOutput();
		}
		benchmark::DoNotOptimize(labels->GetScalarPointer());
	}
}

SharedImage& samplingImage()
{
	static SharedImage& image = *[] {
		ImageDescriptor descriptor(PixelUByte, 256, 256, 256, 2);
		auto* heap = new SharedImage(descriptor);  // lives for the whole program
		SharedImage& made = *heap;
		auto* values = static_cast<unsigned char*>(made.mem()->data());
		// Channels are interleaved, so 2p + 1 is the second channel of voxel p. The multiplication
		// scatters the foreground in a fixed pattern, the same in every run, with one voxel in
		// three set: p = 0 gives 1, while p = 3 gives 62213338 % 3 = 1 and so 0.
		for (std::int64_t p = 0; p < descriptor.numberOfPixels(); ++p)
			values[2 * p + 1] = (p * 2654435761u >> 7) % 3 == 0 ? 1 : 0;
		return heap;
	}();
	return image;
}

void sampleLabelCoords(benchmark::State& state)
{
	SharedImage& image = samplingImage();
	for (auto _ : state)
		benchmark::DoNotOptimize(AnatomyPluginUtils::getRandomLabelCoords(image, Eigen::Vector3i::Ones(), 0.001).size());
}

// Reads the same channel that samplingImage fills; a change to the layout there must be made here
// too.
void referenceCountForeground(benchmark::State& state)
{
	SharedImage& image = samplingImage();
	const auto* values = static_cast<const unsigned char*>(image.mem()->data());
	const std::int64_t pixels = image.descriptor().numberOfPixels();
	for (auto _ : state)
	{
		std::int64_t count = 0;
		for (std::int64_t p = 0; p < pixels; ++p)
			count += values[2 * p + 1] != 0;
		benchmark::DoNotOptimize(count);
	}
}

// Prints and reports one ratio of times, where lower is better: 120 ms against 100 ms is 1.20x and
// meets a goal of 1.3.
void printRatio(const BenchSupport::RatioReporter& reporter, const std::string& what, const std::string& reference, double goal)
{
	const auto main = reporter.times.find(what);
	const auto ref = reporter.times.find(reference);
	// A benchmark that left no time, for example one excluded by a filter on the command line,
	// drops the comparison without a message; the last test avoids dividing by zero.
	if (main == reporter.times.end() || ref == reporter.times.end() || ref->second <= 0.0)
		return;
	const double ratio = main->second / ref->second;
	fmt::print("{} vs {}: {:.2f}x the reference time (goal <= {:.2f}x): {}\n", what, reference, ratio, goal, ratio <= goal ? "met" : "NOT met");
	BenchSupport::reportGoal(what + ", time ratio", reference, ratio, BenchSupport::AtLeast::No, goal);
}

}

// main looks the times up by these function names, so renaming one means changing the string
// there. Real time is used so that work on other threads counts as elapsed time, not as the main
// thread's CPU time.
BENCHMARK(referenceVtkStencils)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(convertCollection)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(referenceCountForeground)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(sampleLabelCoords)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Talvenor::Log::setStderrLevel(4);
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	// printRatio returns no verdict, so main does not turn a missed goal into a failing exit code;
	// only a failed run returns 1.
	printRatio(reporter, "convertCollection", "referenceVtkStencils", 1.3);
	printRatio(reporter, "sampleLabelCoords", "referenceCountForeground", 3.0);
	return 0;
}
