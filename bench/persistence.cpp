// Saving and loading a collection of 24 structures, each with one mesh, through the host data
// file on disk, against writing and reading the same number of bytes with plain file streams in
// the same run. Meshes of 10,000 and 100,000 vertices are measured by default; pass
// --with-1m for 1,000,000 (about 1.2 GB on disk, written under the temporary folder and removed
// afterwards). The data file's own cost (encoding, checksum, nesting) shows as the ratio of the
// two, printed at the end with the time per megabyte, which stays flat when the cost grows
// linearly with the size. The checksum candidates are measured against copying the same bytes.
//
// Importing a zip folder tree of 5,000 and 20,000 small structures (one folder, metadata and one
// mesh each) is measured against loading the same collection from the host data file, the
// reference, in the same run. Goals: the import of 20,000 structures within 10 s, and its time
// per structure at 20,000 within 1.5 times that at 5,000 (an import that looks each folder's
// structure up among those read before takes eight times as long per structure at 4N).
//
// Peak memory of the zip import: each import runs in a process of its own (this program started
// again), whose peak resident memory the operating system reports (getrusage of the child). A
// 2.6 MB archive of 40 deflated mesh entries of 64 MiB of zeros, which the import refuses, against
// the same archive of 66 MiB entries, which are too large to be read from memory; and 12 real
// meshes of about 62 MiB against 12 of about 66 MiB. Goals: the archive of 64 MiB entries within
// 600 MB (it holds up to the import's memory budget of 256 MiB, where the 66 MiB entries go to the
// folder at once), and the 62 MiB meshes within 1.15 times the 66 MiB ones. --with-unbounded adds
// the 64 MiB archive with no memory budget, as the import held it before (about 2.6 GB).
#include "support/Goals.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCIoAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/geometry/Mesh.h"
#include "host/io/Crc32.h"
#include "host/io/TalvenorFile.h"
#include "host/io/ZipArchive.h"

#include <benchmark/benchmark.h>

#include <libdeflate.h>
#include <zlib.h>

#include <Eigen/Core>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace Talvenor;

constexpr int kStructures = 24;

struct Size
{
	const char* label;
	int gridSide;  // vertices per mesh: gridSide^2
};

constexpr Size kSizes[] = {{"10k", 100}, {"100k", 317}, {"1M", 1000}};

// A wavy grid surface of side^2 vertices and two triangles per grid cell.
std::unique_ptr<Mesh> gridMesh(int side, double phase)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->beginUpdate();
	for (int y = 0; y < side; ++y)
		for (int x = 0; x < side; ++x)
			mesh->addVertex({0.1 * x, 0.1 * y, std::sin(0.05 * x + phase) * std::cos(0.05 * y)});
	for (int y = 0; y + 1 < side; ++y)
		for (int x = 0; x + 1 < side; ++x)
		{
			const int v = y * side + x;
			mesh->addFace({v, v + 1, v + side});
			mesh->addFace({v + 1, v + side + 1, v + side});
		}
	mesh->endUpdate();
	return mesh;
}

std::unique_ptr<GenericASC> makeCollection(int side)
{
	auto collection = std::make_unique<GenericASC>(false);
	for (int i = 0; i < kStructures; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>();
		structure->keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(i, 0, 0);
		structure->meshes()["Talvenor.Spine.Vertebra"] = gridMesh(side, 0.1 * i);
		collection->addAnatomicalStructure("L" + std::to_string(i), std::move(structure));
	}
	return collection;
}

// The collection of one size and the size of its data file. Only one size is held at a time:
// the largest takes over a gigabyte of memory.
struct Fixture
{
	explicit Fixture(int side)
		: side(side)
	{
		TestSupport::registerPersistence();
		Log::setStderrLevel(5);
		collection = makeCollection(side);
		folder = std::filesystem::temp_directory_path() / "talvenor-bench-persistence";
		std::filesystem::create_directories(folder);
		dataFile = (folder / "collection.tvf").string();
		plainFile = (folder / "plain.bin").string();
		TalvenorFile::saveToFile(dataFile, nullptr, DataList{collection.get()});
		bytes = std::filesystem::file_size(dataFile);
	}
	~Fixture() { std::filesystem::remove_all(folder); }

	int side;
	std::unique_ptr<GenericASC> collection;
	std::filesystem::path folder;
	std::string dataFile;
	std::string plainFile;
	std::uintmax_t bytes = 0;
};

std::unique_ptr<Fixture>& currentFixture()
{
	static std::unique_ptr<Fixture> f;
	return f;
}

Fixture& fixture(int side)
{
	auto& f = currentFixture();
	if (!f || f->side != side)
	{
		f.reset();
		f = std::make_unique<Fixture>(side);
	}
	return *f;
}

void writePlainFile(const Fixture& f)
{
	const std::vector<char> payload(static_cast<std::size_t>(f.bytes), 'x');
	std::ofstream out(f.plainFile, std::ios::binary | std::ios::trunc);
	out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
}

void referenceWritePlainFile(benchmark::State& state, int side)
{
	Fixture& f = fixture(side);
	const std::vector<char> payload(static_cast<std::size_t>(f.bytes), 'x');
	for (auto _ : state)
	{
		std::ofstream out(f.plainFile, std::ios::binary | std::ios::trunc);
		out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
		out.close();
		benchmark::DoNotOptimize(out.good());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void saveCollection(benchmark::State& state, int side)
{
	Fixture& f = fixture(side);
	for (auto _ : state)
	{
		const bool saved = TalvenorFile::saveToFile(f.dataFile, nullptr, DataList{f.collection.get()});
		if (!saved)
			state.SkipWithError("saving failed");
		benchmark::DoNotOptimize(saved);
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void referenceReadPlainFile(benchmark::State& state, int side)
{
	Fixture& f = fixture(side);
	writePlainFile(f);
	for (auto _ : state)
	{
		std::ifstream in(f.plainFile, std::ios::binary);
		std::vector<char> read(static_cast<std::size_t>(f.bytes));
		in.read(read.data(), static_cast<std::streamsize>(read.size()));
		benchmark::DoNotOptimize(read.data());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void loadCollection(benchmark::State& state, int side)
{
	Fixture& f = fixture(side);
	TalvenorFile::saveToFile(f.dataFile, nullptr, DataList{f.collection.get()});
	for (auto _ : state)
	{
		auto contents = TalvenorFile::loadFromFile(f.dataFile);
		if (!contents || contents->data.size() != 1)
			state.SkipWithError("loading failed");
		benchmark::DoNotOptimize(contents);
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

// Zip import against the data file's load of the same collection: many structures, little in
// each, so that what every structure costs shows, not the bytes.
constexpr int kZipCounts[] = {5000, 20000};

std::string countLabel(int count)
{
	return std::to_string(count / 1000) + "k";
}

// A tetrahedron, placed by the structure's number.
std::unique_ptr<Mesh> smallMesh(int i)
{
	auto mesh = std::make_unique<Mesh>();
	const Eigen::Vector3d origin(i % 100, i / 100, 0.0);
	mesh->addVertex(origin);
	mesh->addVertex(origin + Eigen::Vector3d(1, 0, 0));
	mesh->addVertex(origin + Eigen::Vector3d(0, 1, 0));
	mesh->addVertex(origin + Eigen::Vector3d(0, 0, 1));
	mesh->addFace({0, 2, 1});
	mesh->addFace({0, 1, 3});
	mesh->addFace({0, 3, 2});
	mesh->addFace({1, 2, 3});
	return mesh;
}

// The collection of `count` structures written once as a zip archive and as a data file.
struct ZipFixture
{
	explicit ZipFixture(int count)
		: count(count)
	{
		TestSupport::registerPersistence();
		Log::setStderrLevel(5);
		GenericASC collection(false);
		for (int i = 0; i < count; ++i)
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>();
			structure->keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(i, 0, 0);
			structure->meshes()["Talvenor.Spine.Vertebra.Body"] = smallMesh(i);
			collection.addAnatomicalStructure(fmt::format("S{:05}", i), std::move(structure));
		}
		folder = std::filesystem::temp_directory_path() / fmt::format("talvenor-bench-zip-{}", count);
		std::filesystem::create_directories(folder);
		archive = (folder / "collection.zip").string();
		dataFile = (folder / "collection.tvf").string();
		ASCIoAlgorithm exporter(collection);
		exporter.setLocation(archive);
		exporter.compute();
		saved = exporter.status() == Algorithm::Success && TalvenorFile::saveToFile(dataFile, nullptr, DataList{&collection});
	}
	~ZipFixture() { std::filesystem::remove_all(folder); }

	int count;
	std::filesystem::path folder;
	std::string archive;
	std::string dataFile;
	bool saved = false;
};

ZipFixture& zipFixture(int count)
{
	static std::map<int, std::unique_ptr<ZipFixture>> fixtures;
	auto& f = fixtures[count];
	if (!f)
		f = std::make_unique<ZipFixture>(count);
	return *f;
}

void importZip(benchmark::State& state, int count)
{
	ZipFixture& f = zipFixture(count);
	if (!f.saved)
		state.SkipWithError("writing the archive failed");
	for (auto _ : state)
	{
		ASCIoAlgorithm importer;
		importer.setLocation(f.archive);
		importer.compute();
		OwningDataList output = importer.takeOutput();
		const auto collection = output.extractFirst<AnatomicalStructureCollection>(0);
		if (importer.status() != Algorithm::Success || !collection || collection->numAnatomicalStructures() != count)
			state.SkipWithError("importing failed");
		benchmark::DoNotOptimize(collection.get());
	}
}

void referenceLoadDataFile(benchmark::State& state, int count)
{
	ZipFixture& f = zipFixture(count);
	if (!f.saved)
		state.SkipWithError("writing the data file failed");
	for (auto _ : state)
	{
		auto contents = TalvenorFile::loadFromFile(f.dataFile);
		if (!contents || contents->data.size() != 1)
			state.SkipWithError("loading failed");
		benchmark::DoNotOptimize(contents);
	}
}

// Candidates for the checksum, over 64 MiB that stay in the processor's large cache, against
// copying the same bytes: the library the data file uses (libdeflate), zlib, and a portable
// table that advances sixteen bytes a step.
constexpr std::size_t kChecksumBytes = std::size_t(64) << 20;

const std::vector<char>& checksumInput()
{
	static const std::vector<char> bytes = [] {
		std::vector<char> b(kChecksumBytes);
		for (std::size_t i = 0; i < b.size(); ++i)
			b[i] = static_cast<char>((i * 2654435761u) >> 13);
		return b;
	}();
	return bytes;
}

using SliceTables = std::array<std::array<std::uint32_t, 256>, 16>;

SliceTables makeSliceTables()
{
	SliceTables t{};
	for (std::uint32_t i = 0; i < 256; ++i)
	{
		std::uint32_t c = i;
		for (int k = 0; k < 8; ++k)
			c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t[0][i] = c;
	}
	for (std::size_t i = 0; i < 256; ++i)
		for (std::size_t s = 1; s < 16; ++s)
			t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
	return t;
}

std::uint32_t sliceBy16(const void* data, std::size_t size)
{
	static const SliceTables t = makeSliceTables();
	const auto* p = static_cast<const unsigned char*>(data);
	std::uint32_t c = ~0u;
	auto word = [&](int at) {
		return std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8 | std::uint32_t(p[at + 2]) << 16 | std::uint32_t(p[at + 3]) << 24;
	};
	while (size >= 16)
	{
		const std::uint32_t a = c ^ word(0);
		c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^
			t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
		p += 16;
		size -= 16;
	}
	while (size-- > 0)
		c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
	return ~c;
}

template <class Checksum>
void checksum(benchmark::State& state, Checksum compute)
{
	const std::vector<char>& bytes = checksumInput();
	// Every candidate must give the data file's checksum.
	if (compute(bytes.data(), bytes.size()) != Crc32::compute(bytes.data(), bytes.size()))
		state.SkipWithError("a different checksum");
	for (auto _ : state)
		benchmark::DoNotOptimize(compute(bytes.data(), bytes.size()));
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void referenceCopy(benchmark::State& state)
{
	const std::vector<char>& bytes = checksumInput();
	std::vector<char> copy(bytes.size());
	for (auto _ : state)
	{
		std::memcpy(copy.data(), bytes.data(), bytes.size());
		benchmark::DoNotOptimize(copy.data());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Peak resident memory of zip imports, each in a process of its own.
constexpr const char* kImportPeakChild = "--zip-import-peak-child";
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// The child: imports the archive (no budget given: the default one) and ends with the status.
int runImportPeakChild(const std::string& archive, const std::string& budget)
{
	TestSupport::registerPersistence();
	Log::setStderrLevel(5);
	ASCIoAlgorithm importer;
	if (!budget.empty())
		importer.setZipMemoryBudget(std::stoull(budget));
	importer.setLocation(archive);
	importer.compute();
	return importer.status();
}

const char* const kRootMetadata = R"({"version": "1.0", "name": "Peak", "serializationID": "talvenor.GenericASC"})";
const char* const kStructureMetadata = R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1],
	"Configuration": {"parameters": {"identifier": "L1"}}})";

std::filesystem::path peakFolder()
{
	static const std::filesystem::path folder = [] {
		auto path = std::filesystem::temp_directory_path() / fmt::format("talvenor-bench-zip-peak-{}", ::getpid());
		std::filesystem::create_directories(path);
		return path;
	}();
	return folder;
}

// `count` mesh entries of `size` zeros, each deflated as zlib packs them (about 1030 to 1).
std::string bombArchive(int count, std::uint64_t size)
{
	const std::string path = (peakFolder() / fmt::format("bomb-{}x{}.zip", count, size / kMiB)).string();
	if (std::filesystem::exists(path))
		return path;
	const std::vector<char> zeros(size, 0);
	z_stream stream{};
	deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
	std::string deflated(deflateBound(&stream, size), '\0');
	stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
	stream.avail_in = static_cast<uInt>(size);
	stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
	stream.avail_out = static_cast<uInt>(deflated.size());
	deflate(&stream, Z_FINISH);
	deflated.resize(stream.total_out);
	deflateEnd(&stream);
	const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
	std::vector<TestSupport::RawEntry> entries = {{"metadata.json", kRootMetadata}, {"L1/metadata.json", kStructureMetadata}};
	for (int i = 0; i < count; ++i)
		entries.push_back({fmt::format("L1/m{:02}.stl", i), "", 8, size, crc, deflated});
	std::ofstream(path, std::ios::binary) << TestSupport::buildArchive(entries);
	return path;
}

// `count` binary STL meshes of about `size` bytes each (a grid of triangles), stored.
std::string meshArchive(int count, std::uint64_t size)
{
	const std::string path = (peakFolder() / fmt::format("meshes-{}x{}.zip", count, size / kMiB)).string();
	if (std::filesystem::exists(path))
		return path;
	const std::uint32_t triangles = static_cast<std::uint32_t>((size - 84) / 50);
	const int side = static_cast<int>(std::ceil(std::sqrt(triangles / 2.0))) + 1;
	std::string stl(84, '\0');
	std::memcpy(stl.data() + 80, &triangles, 4);
	stl.reserve(84 + std::size_t(50) * triangles);
	const auto vertex = [&](int i, int j) {
		const float v[3] = {float(i), float(j), float(0.001 * ((i * 7 + j * 13) % 101))};
		stl.append(reinterpret_cast<const char*>(v), sizeof v);
	};
	std::uint32_t written = 0;
	for (int j = 0; j + 1 < side && written < triangles; ++j)
		for (int i = 0; i + 1 < side && written < triangles; ++i)
			for (int half = 0; half < 2 && written < triangles; ++half, ++written)
			{
				stl.append(12, '\0');  // normal
				if (half == 0)
				{
					vertex(i, j);
					vertex(i + 1, j);
					vertex(i, j + 1);
				}
				else
				{
					vertex(i + 1, j);
					vertex(i + 1, j + 1);
					vertex(i, j + 1);
				}
				stl.append(2, '\0');  // attribute count
			}
	const std::filesystem::path tree = peakFolder() / "tree";
	std::filesystem::create_directories(tree / "L1");
	std::ofstream(tree / "metadata.json") << kRootMetadata;
	std::ofstream(tree / "L1" / "metadata.json") << kStructureMetadata;
	for (int i = 0; i < count; ++i)
		std::ofstream(tree / "L1" / fmt::format("m{:02}.stl", i), std::ios::binary) << stl;
	stl = std::string();
	{
		Compression::zip::ZipArchive archive(Filesystem::Path(path), Compression::zip::ZipArchive::CreateOrOverwrite);
		archive.add(Filesystem::Path((tree / "metadata.json").string()), Compression::zip::ZipArchive::Store);
		archive.add(Filesystem::Path((tree / "L1").string()), Compression::zip::ZipArchive::Store);
		archive.close();
	}
	std::filesystem::remove_all(tree);
	return path;
}

struct PeakCase
{
	std::string name;
	std::function<std::string()> archive;
	std::string budget;  // empty: the default
	int expectedStatus;
};

std::map<std::string, double>& peakMegabytes()
{
	static std::map<std::string, double> peaks;
	return peaks;
}

std::string selfPath()
{
	return std::filesystem::read_symlink("/proc/self/exe").string();
}

void zipImportPeak(benchmark::State& state, const PeakCase& c)
{
	const std::string archive = c.archive();
	for (auto _ : state)
	{
		std::vector<std::string> arguments = {selfPath(), kImportPeakChild, archive};
		if (!c.budget.empty())
			arguments.push_back(c.budget);
		const TestSupport::ProgramRun run = TestSupport::runProgram(arguments, {}, true);
		if (run.exitCode != c.expectedStatus)
			state.SkipWithError(fmt::format("the import ended with {}, expected {}", run.exitCode, c.expectedStatus).c_str());
		state.counters["peak_MB"] = run.peakMegabytes;
		peakMegabytes()[c.name] = run.peakMegabytes;
	}
}

// Keeps the median real time of every benchmark and the file size of every mesh size, and prints
// the ratios once everything has run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run& run : runs)
		{
			if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
				continue;
			const double seconds = run.GetAdjustedRealTime() * 1e-3;  // reported in milliseconds
			m_medians[run.run_name.function_name] = seconds;
			if (run.run_name.function_name.rfind("checksum", 0) == 0 || run.run_name.function_name == "copy")
				m_rates[run.run_name.function_name] = static_cast<double>(kChecksumBytes) / seconds / 1e9;
			if (const auto& f = currentFixture())
				m_bytes[sizeLabel(run.run_name.function_name)] = static_cast<double>(f->bytes);
		}
	}

	// Median real time in seconds, NaN for a benchmark that did not run.
	double seconds(const std::string& name) const
	{
		const auto it = m_medians.find(name);
		return it == m_medians.end() ? NAN : it->second;
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		auto& out = GetOutputStream();
		out << "\nmesh size | file MB | save ms | plain write ms | save ratio | load ms | plain read ms | load ratio | save ms/MB | load ms/MB\n";
		for (const Size& size : kSizes)
		{
			const std::string label = size.label;
			auto time = [&](const char* what) {
				auto it = m_medians.find(std::string(what) + "/" + label);
				return it == m_medians.end() ? 0.0 : it->second * 1e3;
			};
			if (time("save") == 0.0 || time("load") == 0.0)
				continue;
			const double megabytes = m_bytes[label] / 1e6;
			out << fmt::format("{:>9} | {:>7.1f} | {:>7.1f} | {:>14.1f} | {:>9.2f}x | {:>7.1f} | {:>13.1f} | {:>9.2f}x | {:>10.3f} | {:>10.3f}\n",
							   label, megabytes, time("save"), time("plainWrite"), time("plainWrite") / time("save"), time("load"),
							   time("plainRead"), time("plainRead") / time("load"), time("save") / megabytes, time("load") / megabytes);
		}
		out << "(ratio = plain time / data-file time; above 1 the data file is faster)\n";
		if (!m_rates.empty())
		{
			const double copy = m_rates.count("copy") ? m_rates["copy"] : 0.0;
			out << "\nchecksum over 64 MiB | GB/s | against copying the bytes\n";
			for (const auto& [name, rate] : m_rates)
				if (name != "copy")
					out << fmt::format("{:>20} | {:>5.2f} | {:>5.2f}x\n", name, rate, copy > 0 ? rate / copy : 0.0);
		}
	}

private:
	static std::string sizeLabel(const std::string& name) { return name.substr(name.find('/') + 1); }

	std::map<std::string, double> m_medians;
	std::map<std::string, double> m_bytes;
	std::map<std::string, double> m_rates;
};

}

int main(int argc, char** argv)
{
	if (argc >= 3 && std::strcmp(argv[1], kImportPeakChild) == 0)
		return runImportPeakChild(argv[2], argc >= 4 ? argv[3] : "");
	bool withLargest = false;
	bool withUnbounded = false;
	std::vector<char*> args;
	for (int i = 0; i < argc; ++i)
	{
		if (std::strcmp(argv[i], "--with-1m") == 0)
			withLargest = true;
		else if (std::strcmp(argv[i], "--with-unbounded") == 0)
			withUnbounded = true;
		else
			args.push_back(argv[i]);
	}
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());

	for (const Size& size : kSizes)
	{
		const bool largest = size.gridSide >= 1000;
		if (largest && !withLargest)
			continue;
		const int side = size.gridSide;
		auto add = [&](const char* what, void (*function)(benchmark::State&, int)) {
			auto* b = benchmark::RegisterBenchmark(fmt::format("{}/{}", what, size.label).c_str(),
												   [function, side](benchmark::State& state) { function(state, side); });
			b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
			if (largest)
				b->Iterations(1);
		};
		add("plainWrite", referenceWritePlainFile);
		add("save", saveCollection);
		add("plainRead", referenceReadPlainFile);
		add("load", loadCollection);
	}

	for (auto [name, function] : {std::pair{"checksum/libdeflate", +[](const char* d, std::size_t n) { return Crc32::compute(d, n); }},
			 std::pair{"checksum/zlib", +[](const char* d, std::size_t n) {
						   return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(d), n));
					   }},
			 std::pair{"checksum/sliceBy16", +[](const char* d, std::size_t n) { return sliceBy16(d, n); }}})
		benchmark::RegisterBenchmark(name, [function = function](benchmark::State& state) { checksum(state, function); })
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Repetitions(3)
			->ReportAggregatesOnly(true);
	benchmark::RegisterBenchmark("copy", referenceCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

	for (int count : kZipCounts)
		for (auto [what, function] : {std::pair{"referenceLoadDataFile", &referenceLoadDataFile}, std::pair{"importZip", &importZip}})
			benchmark::RegisterBenchmark(fmt::format("{}/{}", what, countLabel(count)).c_str(),
				[function = function, count](benchmark::State& state) { function(state, count); })
				->Unit(benchmark::kMillisecond)
				->UseRealTime()
				->Iterations(1)
				->Repetitions(3)
				->ReportAggregatesOnly(true);

	std::vector<PeakCase> peakCases = {
		{"bomb 40 x 64 MiB", [] { return bombArchive(40, 64 * kMiB); }, "", 1},
		{"bomb 40 x 66 MiB", [] { return bombArchive(40, 66 * kMiB); }, "", 1},
		{"meshes 12 x 62 MiB", [] { return meshArchive(12, 62 * kMiB); }, "", 0},
		{"meshes 12 x 66 MiB", [] { return meshArchive(12, 66 * kMiB); }, "", 0},
	};
	if (withUnbounded)
		peakCases.push_back({"bomb 40 x 64 MiB, no budget", [] { return bombArchive(40, 64 * kMiB); }, std::to_string(std::uint64_t(16) << 30), 1});
	for (const PeakCase& c : peakCases)
		benchmark::RegisterBenchmark(fmt::format("zipImportPeak/{}", c.name).c_str(), [c](benchmark::State& state) { zipImportPeak(state, c); })
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Iterations(1);

	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	std::filesystem::remove_all(peakFolder());
	if (!peakMegabytes().empty())
	{
		const auto peak = [](const std::string& name) {
			const auto it = peakMegabytes().find(name);
			return it == peakMegabytes().end() ? NAN : it->second;
		};
		fmt::print("\nzip import | peak MB | reference | peak MB | ratio\n");
		for (const auto& [main, reference] : {std::pair{"bomb 40 x 64 MiB", "bomb 40 x 66 MiB"}, std::pair{"meshes 12 x 62 MiB", "meshes 12 x 66 MiB"},
				 std::pair{"bomb 40 x 64 MiB, no budget", "bomb 40 x 66 MiB"}})
			if (std::isfinite(peak(main)))
				fmt::print("{:>27} | {:>7.0f} | {:>18} | {:>7.0f} | {:>5.2f}x\n", main, peak(main), reference, peak(reference), peak(main) / peak(reference));
		BenchSupport::reportGoal("zip import peak memory, 2.6 MB archive of 40 x 64 MiB", "none (memory)", peak("bomb 40 x 64 MiB"), BenchSupport::AtLeast::No,
			600.0, " MB");
		BenchSupport::reportGoal("zip import peak memory, 40 x 64 MiB against 40 x 66 MiB", "bomb 40 x 66 MiB", peak("bomb 40 x 64 MiB") / peak("bomb 40 x 66 MiB"),
			"(reported)");
		BenchSupport::reportGoal("zip import peak memory, 12 meshes of 62 MiB against 66 MiB", "meshes 12 x 66 MiB",
			peak("meshes 12 x 62 MiB") / peak("meshes 12 x 66 MiB"), BenchSupport::AtLeast::No, 1.15);
	}
	currentFixture().reset();
	benchmark::Shutdown();

	const std::string small = countLabel(kZipCounts[0]);
	const std::string large = countLabel(kZipCounts[1]);
	const double factor = static_cast<double>(kZipCounts[1]) / kZipCounts[0];
	const auto zip = [&](const std::string& label) { return reporter.seconds("importZip/" + label); };
	const auto tvf = [&](const std::string& label) { return reporter.seconds("referenceLoadDataFile/" + label); };
	if (std::isfinite(zip(small)) || std::isfinite(zip(large)))
	{
		fmt::print("\nstructures | zip import s | ms per structure | data-file load s | zip / data file\n");
		for (int count : kZipCounts)
		{
			const std::string label = countLabel(count);
			fmt::print("{:>10} | {:>12.2f} | {:>16.3f} | {:>16.2f} | {:>14.2f}x\n", count, zip(label), zip(label) / count * 1e3, tvf(label),
				zip(label) / tvf(label));
		}
		const double growth = zip(large) / zip(small) / factor;
		fmt::print("zip import: time per structure at {} / at {}: {:.2f} (goal <= 1.5; data-file load: {:.2f}); {} structures in {:.2f} s (goal <= 10 s)\n",
			large, small, growth, tvf(large) / tvf(small) / factor, kZipCounts[1], zip(large));
		BenchSupport::reportGoal(fmt::format("zip import time per structure, {} against {}", large, small), "importZip/" + small, growth,
			BenchSupport::AtLeast::No, 1.5);
		BenchSupport::reportGoal(fmt::format("zip import of {} structures", kZipCounts[1]), "none (time)", zip(large), BenchSupport::AtLeast::No, 10.0, " s");
		BenchSupport::reportGoal(fmt::format("zip import of {} structures, time ratio", kZipCounts[1]), "data-file load", zip(large) / tvf(large), "(reported)");
	}
	return 0;
}
