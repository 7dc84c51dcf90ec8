/*
 * Builds the model in compute(): it checks the parameters and the folder, optionally refines the
 * mean shape, registers the mean shape onto the chosen files, gathers the displacements in one
 * matrix per structure and mesh, and writes the modes of each decomposed matrix into m_output. The
 * matrices fill independently, so meshes can end with different column counts. m_meanShape is
 * borrowed and used by both phases; computeMeanShape() changes it in place, which is why the
 * output is cloned again afterwards. getRandomDataBatch() feeds that refinement and advances
 * m_batchGenerator, so the order of its calls decides what each batch holds.
 */
#include "shape_model/GenerateLinearShapeModel.h"

#include "shape_model/DisplacementVectors.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/LinearPca.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/AverageDeformations.h"
#include "model/SimilarityFitting.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/SingleInput.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/io/FileLoader.h"

#include <Eigen/Core>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>

namespace Talvenor {

namespace {

const std::string kGenerateLinearShapeModelCategory;

// Builds the text only when the logger takes the level.
template <class MakeText>
void logLazily(int level, MakeText makeText)
{
	if (level >= Log::globalLevel() && Log::isAccepted(level, kGenerateLinearShapeModelCategory))
		Log::log(level, kGenerateLinearShapeModelCategory, makeText());
}

// The extension of the data files read from the input folder, at its top only.
const std::string kInputExtension = "tvf";

std::vector<Filesystem::Path> getFilesInDirectory(const Filesystem::Directory& directory)
{
	// The order by name matters twice: compute() takes the first n files of this list, and the
	// seeded shuffle in getRandomDataBatch() repeats only if it starts from the same order. The
	// extension is compared with its case.
	return directory.scan([](const Filesystem::Path& path) { return path.extension() == kInputExtension; }, Filesystem::Directory::Sort::ByName);
}

// What a folder holds besides data files, in words: "3 files ending in .zip, 1 file without
// an ending and 1 folder"; "nothing" for an empty folder.
std::string folderContents(const Filesystem::Directory& directory)
{
	std::map<std::string, int> files;  // by ending, "" for none
	int folders = 0, others = 0;
	for (const Filesystem::Path& path : directory.scan({}, Filesystem::Directory::Sort::ByName))
	{
		if (path.isDirectory())
			++folders;
		else if (path.isFile())
			++files[path.extension()];
		else
			++others;
	}
	std::vector<std::string> parts;
	const auto count = [](int n, const std::string& one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
	// The map iterates in key order, so files without an ending come first and the endings follow
	// alphabetically.
	for (const auto& [ending, n] : files)
		parts.push_back(count(n, "file") + (ending.empty() ? " without an ending" : " ending in ." + ending));
	if (folders > 0)
		parts.push_back(count(folders, "folder"));
	if (others > 0)
		parts.push_back(std::to_string(others) + " other " + (others == 1 ? "entry" : "entries"));
	if (parts.empty())
		return "nothing";
	std::string text;
	// The last part is joined with " and ", the ones between with a comma: for three parts, i = 1
	// adds ", " and i = 2 adds " and ". With two parts i = 1 is already the last, so no comma
	// appears.
	for (std::size_t i = 0; i < parts.size(); ++i)
		text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
	return text;
}

bool zipArchivesIn(const Filesystem::Directory& directory)
{
	// Compares in lower case, so "ZIP" counts as well.
	return !directory.scan([](const Filesystem::Path& path) { return path.isFile() && String::toLowerCopy(path.extension()) == "zip"; }).empty();
}

// The loaded objects when the file holds a collection; the caller uses the first one.
std::optional<OwningDataList> loadASCFromFile(const Filesystem::Path& path)
{
	std::optional<OwningDataList> loaded = IO::FileLoader::load(path);
	if (loaded)
		for (int i = 0; i < loaded->size(); ++i)
			if (dynamic_cast<AnatomicalStructureCollection*>((*loaded)[i]))
				return loaded;
	Log::error(kGenerateLinearShapeModelCategory, "Could not load file " + path.string());
	return std::nullopt;
}

AnatomicalStructureCollection* firstCollection(const OwningDataList& list)
{
	for (int i = 0; i < list.size(); ++i)
		if (auto* c = dynamic_cast<AnatomicalStructureCollection*>(list[i]))
			return c;
	return nullptr;
}

// The mode index of a key "pca_" + decimal digits, or nothing for any other key.
std::optional<long long> modeIndex(const std::string& key)
{
	// The size test demands at least one character after the prefix, so the bare prefix is not a
	// mode.
	if (key.size() <= kShapeModelModePrefix.size() || key.compare(0, kShapeModelModePrefix.size(), kShapeModelModePrefix) != 0)
		return std::nullopt;
	const std::string digits = key.substr(kShapeModelModePrefix.size());
	// At most 12 digits keeps std::stoll within long long, so it cannot throw here. Leading zeros
	// are accepted: "007" after the prefix gives 7.
	if (digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return std::nullopt;
	return std::stoll(digits);
}

// Displacement columns of one mesh of the mean shape, one per registered input.
struct FactorStruct
{
	// Holds 3 * vertexCount rows. Only the first columnCount columns are filled; the rest is
	// uninitialised until compute() cuts it off.
	Eigen::MatrixXd matrix;
	int vertexCount = 0;
	int columnCount = 0;
};

using FactorTable = std::map<std::string, std::map<std::string, FactorStruct>>;

}

bool GenerateLinearShapeModel::createCompatible(const DataList& data, Algorithm** out)
{
	return createFromSingleInput<AnatomicalStructureCollection>(data, out, [](auto& input) { return new GenerateLinearShapeModel(&input); });
}

GenerateLinearShapeModel::GenerateLinearShapeModel(AnatomicalStructureCollection* meanShape)
	: m_registration(defaultCollectionRegistration())
{
	inputDirectory.setAttribute("type", "OpenDirectory");
	// Which of the folder's files are read, for whoever must not write over them.
	inputDirectory.setAttribute("extension", kInputExtension);
	inputDirectory.setType(10);
	// A model without modes is refused by compute().
	numPCAValues.setAttribute("min", "1");
	// The mean update refuses the others in compute(): the command line refuses them before.
	meanUpdateStepSize.setAttribute("min", "0");
	meanUpdateStepSize.setAttribute("max", "1");
	meanUpdateBatchSize.setAttribute("min", "0");
	// Every batch costs its registrations; past the bound more batches barely move the mean: at the
	// default step 0.01, 1000 batches leave 0.004 % of the starting shape in it.
	meanUpdateNumBatches.setAttribute("min", "0");
	meanUpdateNumBatches.setAttribute("max", std::to_string(kMaxMeanUpdateBatches));
	if (!meanShape)
	{
		Log::error(kGenerateLinearShapeModelCategory, "No mean shape provided");
		setStatus(Error);
		return;
	}
	m_meanShape = meanShape;
	// The collection belongs to someone else. Once the pointer is null, makeOutput() and
	// getMeanShape() give null and compute() stops with IncompleteInput.
	m_meanShape->signalAboutToBeDeleted.connect(this, [this] { m_meanShape = nullptr; });
	makeOutput();
}

GenerateLinearShapeModel::~GenerateLinearShapeModel() = default;

void GenerateLinearShapeModel::setRegistration(CollectionRegistration registration)
{
	// An empty function would throw when called, so m_registration is kept callable at all times.
	m_registration = registration ? std::move(registration) : defaultCollectionRegistration();
}

void GenerateLinearShapeModel::makeOutput()
{
	m_output = m_meanShape ? cloneCollection(*m_meanShape) : nullptr;
	if (m_output)
		m_output->setName("PCA");
}

OwningDataList GenerateLinearShapeModel::takeOutput()
{
	OwningDataList list;
	// Moving leaves m_output null, so a second call returns an empty list, and compute() sees from
	// the null that it must clone a new output.
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

std::unique_ptr<AnatomicalStructureCollection> GenerateLinearShapeModel::getMeanShape() const
{
	return m_meanShape ? cloneCollection(*m_meanShape) : nullptr;
}

void GenerateLinearShapeModel::compute()
{
	// Set first so that an early return counts as a failure unless it sets a status of its own;
	// Success is set only at the very end.
	setStatus(Error);
	// Every registration of the mean shape meets a degenerate fit of the mean shape again.
	const AnatomyPluginUtils::SingularFitWarningsOnce warnOnce;

	// A model without modes is no model: nothing is registered for it.
	if (numPCAValues < 1)
	{
		Log::error(kGenerateLinearShapeModelCategory, "numPCAValues must be 1 or more, not " + std::to_string(numPCAValues.value()));
		return;
	}
	const std::string directoryName = inputDirectory;
	const Filesystem::Directory directory{Filesystem::Path(directoryName)};
	if (!directory.exists())
	{
		const Filesystem::Path path(directoryName);
		Log::error(kGenerateLinearShapeModelCategory, "Input directory does not exist: '" + directoryName + "'" +
			(path.isFile() ? ": it is a file; give the folder of the data files (.tvf)" : path.exists() ? ": it is not a folder" : ""));
		return;
	}
	const std::vector<Filesystem::Path> files = getFilesInDirectory(directory);
	if (files.empty())
	{
		Log::error(kGenerateLinearShapeModelCategory, "No files found in input directory: '" + directoryName + "': the shape model is made from data files (.tvf), and the folder holds " +
			folderContents(directory) + (zipArchivesIn(directory) ? "; 'IO;Anatomy;ASC File' converts a zip archive into a data file" : ""));
		return;
	}
	int n = numInputs;
	// The cast turns a negative numInputs into a huge number, so it also ends up here and all
	// files are used. With numInputs 20 and 8 files, n becomes 8.
	if (static_cast<unsigned>(n) > files.size())
	{
		Log::warning(kGenerateLinearShapeModelCategory, "Not enough files in input directory: numInputs is " + std::to_string(n) + ", and '" + directoryName + "' holds " +
			std::to_string(files.size()) + " data file" + (files.size() == 1 ? "" : "s") + " (.tvf); using " + (files.size() == 1 ? "it" : "all " + std::to_string(files.size())));
		n = static_cast<int>(files.size());
	}
	const int modes = numPCAValues;
	// Centring makes the n columns sum to zero, so at most n - 1 independent directions remain: 5
	// files can carry 4 modes, and 5 modes need 6 files.
	if (modes >= n)
	{
		// Said with the parameters that change it: the defaults (5 modes) need 6 files or more.
		const bool moreFilesThere = files.size() > static_cast<std::size_t>(n);
		// For n = 1 no valid numPCAValues is left, so only the advice about files is given.
		std::string remedy = n > 1 ? "set numPCAValues to " + std::to_string(n - 1) + " or fewer, or " : std::string();
		remedy += moreFilesThere ? "raise numInputs (now " + std::to_string(numInputs.value()) + ") to use more of the " + std::to_string(files.size()) +
									   " data files in '" + directoryName + "'"
								 : "add data files (.tvf) to '" + directoryName + "' (numInputs, now " + std::to_string(numInputs.value()) +
									   ", limits how many are used)";
		Log::error(kGenerateLinearShapeModelCategory, "Number of files (" + std::to_string(n) + ") must be greater than number of PCA values (" + std::to_string(modes) + "): " + remedy);
		return;
	}

	// A missing mean shape is left to the check below, which reports it as IncompleteInput instead
	// of a failed refinement.
	if (updateMeanShape && m_meanShape)
	{
		Log::info(kGenerateLinearShapeModelCategory, "Computing mean shape from input directory");
		// A cancelled refinement also returns 0, so the run continues with the mean shape as far
		// as it was refined.
		const int result = computeMeanShape();
		if (result != 0)
		{
			Log::error(kGenerateLinearShapeModelCategory, "Could not compute mean shape");
			setStatus(result);
			return;
		}
		// The existing output was cloned before the refinement, so its meshes no longer match the
		// mean shape that the displacements start from.
		makeOutput();
	}
	if (!m_meanShape)
	{
		Log::error(kGenerateLinearShapeModelCategory, "No mean shape provided");
		setStatus(IncompleteInput);
		return;
	}
	// The collection handed out by takeOutput() belongs to the caller now: write a new one.
	if (!m_output)
		makeOutput();

	FactorTable table;
	for (const AnatomicalStructure* structure : std::as_const(*m_meanShape).anatomicalStructures())
		for (const auto& [key, entry] : structure->meshes())
		{
			// Meshes without data get no table entry, and displacements registered for them are
			// ignored further down.
			if (!entry.isValid() || !entry.value())
				continue;
			FactorStruct& factor = table[structure->identifier()][key];
			factor.vertexCount = entry.value()->numberOfVertices();
			factor.columnCount = 0;
			// Allocated for the best case of n usable inputs. resize() does not initialise the
			// memory, so columnCount alone tells which columns may be read.
			factor.matrix.resize(3 * static_cast<Eigen::Index>(factor.vertexCount), n);
		}

	int used = 0;
	bool cancelled = false;
	{
		Progress::Task task(progress(), n, "Computing registrations");
		for (int j = 0; j < n; ++j)
		{
			task.setCurrentStep(j);
			if (task.wasCanceled())
			{
				cancelled = true;
				break;
			}
			const Filesystem::Path& file = files[static_cast<std::size_t>(j)];
			std::optional<OwningDataList> loaded = loadASCFromFile(file);
			// loadASCFromFile() has already logged the error; the run goes on with fewer columns.
			if (!loaded)
				continue;
			const AnatomicalStructureCollection* fixed = firstCollection(*loaded);
			// The mean shape is the moving side for every input, so row r means the same vertex
			// coordinate in all columns. That is what lets them be compared in one matrix.
			const std::optional<ASCDeformation> deformation = m_registration(*fixed, *m_meanShape, 7, progress());
			if (!deformation)
			{
				Log::warning(kGenerateLinearShapeModelCategory, "Skipping input " + file.string() + ": the registration of the mean shape onto it failed");
				continue;
			}
			bool contributed = false;
			for (const auto& [identifier, structureDeformation] : deformation->structureDeformations)
			{
				auto meshes = table.find(identifier);
				if (meshes == table.end())
					continue;
				for (const auto& [key, pointwise] : structureDeformation.meshDeformations)
				{
					auto factor = meshes->second.find(key);
					// Identifiers and mesh keys unknown to the mean shape are skipped, and the
					// columnCount test keeps col() inside the n allocated columns.
					if (factor == meshes->second.end() || !pointwise.displacements || factor->second.columnCount >= n)
						continue;
					FactorStruct& f = factor->second;
					// Writes straight into the next free column. On failure columnCount stays, so
					// the next input overwrites whatever was written there.
					if (displacementsToColumn(*pointwise.displacements, f.matrix.col(f.columnCount)))
					{
						++f.columnCount;
						contributed = true;
					}
				}
			}
			// An input counts as used when at least one mesh took a column, so a single mesh may
			// have fewer columns than this number.
			if (contributed)
				++used;
			else
				Log::warning(kGenerateLinearShapeModelCategory, "Skipping input " + file.string() + ": its registration gave no displacements for a mesh of the mean shape");
		}
		if (!cancelled)
			task.setCurrentStep(n);
	}
	Log::info(kGenerateLinearShapeModelCategory, "Done registering");
	// Cancelling ends only the registrations; the decomposition still runs on the columns gathered
	// so far and succeeds if some mesh has enough of them.
	if (cancelled)
		Log::warning(kGenerateLinearShapeModelCategory, "Registrations cancelled: using " + std::to_string(used) + " of " + std::to_string(n) + " inputs");
	else
		Log::log(used < n ? Log::Warning : Log::Info, kGenerateLinearShapeModelCategory, std::to_string(used) + " of " + std::to_string(n) + " inputs used");

	// Modes of an earlier run with more modes would mix with the new ones.
	for (AnatomicalStructure* structure : m_output->anatomicalStructures())
	{
		// Keys are collected first and removed afterwards, because taking an entry during the loop
		// would change the container being iterated. With modes = 3, pca_3 and pca_4 go while
		// pca_0 to pca_2 stay to be updated.
		std::vector<std::string> stale;
		for (const auto& [key, entry] : structure->deformations())
			if (auto index = modeIndex(key); index && *index >= modes)
				stale.push_back(key);
		for (const auto& key : stale)
			structure->deformations().take(key);
	}

	std::size_t entryCount = 0;
	for (auto& [identifier, meshes] : table)
		entryCount += meshes.size();
	int decomposed = 0;
	{
		Progress::Task task(progress(), static_cast<int>(entryCount), "Computing PCA");
		for (auto& [identifier, meshes] : table)
			for (auto& [key, factor] : meshes)
			{
				task.incrementStep();
				// Drops the uninitialised columns and keeps the filled ones; centring over them
				// would mix garbage into the mean.
				factor.matrix.conservativeResize(Eigen::NoChange, factor.columnCount);
				const int m = factor.columnCount;
				// Structured bindings are captured through references of their own (clang 14 cannot
				// capture them).
				logLazily(Log::Info, [&identifier = identifier, &key = key, vertexCount = factor.vertexCount, m] {
					return "Computing PCA of " + identifier + " " + key + " with " + std::to_string(vertexCount) + " rows and " + std::to_string(m) + " cols";
				});
				// The same rank limit as for the files, now per mesh, since failed inputs can
				// leave it short: with 5 modes and 5 columns the mesh is skipped, with 6 it is
				// decomposed.
				if (m <= modes)
				{
					Log::warning(kGenerateLinearShapeModelCategory, "Skipping mesh with too few columns");
					continue;
				}
				centreColumns(factor.matrix);
				// The matrix is not needed afterwards: the decomposition works in its memory.
				const LinearPcaDecomposition pca = decomposeCentred(std::move(factor.matrix), std::max(modes, 0));
				++decomposed;
				// The decomposition may return fewer modes than asked for; the loop stores only
				// those.
				const int available = static_cast<int>(pca.u.cols());
				if (available < modes)
					Log::warning(kGenerateLinearShapeModelCategory, "Storing " + std::to_string(available) + " of " + std::to_string(modes) + " modes for " + identifier + " " + key);
				AnatomicalStructure* target = m_output->anatomicalStructureByIdentifier(identifier);
				for (int i = 0; i < available; ++i)
				{
					const double s = pca.singularValues[i];
					logLazily(Log::Info, [&] {
						std::ostringstream text;
						text << "Singular value " << i << " is " << s;
						return text.str();
					});
					if (!target)
						continue;
					// All meshes of a structure share one entry per mode. An existing entry is
					// copied and only this mesh's part replaced, so the meshes handled before keep
					// theirs.
					auto& entry = target->deformations()[kShapeModelModePrefix + std::to_string(i)];
					AnatomicalStructureDeformation mode = entry.isValid() ? entry.value() : AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
					mode.meshDeformations.insert_or_assign(
						key, AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), columnToDisplacements(pca.u.col(i), s)));
					entry.replace(std::move(mode));
					entry.modify([s](Properties& attributes) {
						// Normalisers cached by the evaluation belong to the replaced mode.
						for (const auto& name : attributes.paramNames())
							if (name.compare(0, kShapeModelNormaliserPrefix.size(), kShapeModelNormaliserPrefix) == 0)
								attributes.removeParam(name);
						attributes.setParam("singular_value", s);
					});
				}
			}
	}

	// Counts decomposed meshes, so one is enough for success even when others were skipped.
	if (decomposed == 0 && modes > 0)
	{
		Log::error(kGenerateLinearShapeModelCategory, "No mesh had enough registrations for a shape model");
		return;
	}
	setStatus(Success);
}

int GenerateLinearShapeModel::computeMeanShape()
{
	const double step = meanUpdateStepSize;
	// Written as a negated range so that NaN, for which both comparisons are false, is refused
	// too.
	if (!(step >= 0.0 && step <= 1.0))
	{
		Log::error(kGenerateLinearShapeModelCategory, "Mean update step size must be in [0,1]");
		return 1;
	}
	if (meanUpdateBatchSize < 0)
	{
		Log::error(kGenerateLinearShapeModelCategory, "Mean update batch size must not be negative");
		return 1;
	}
	if (!m_meanShape)
	{
		Log::error(kGenerateLinearShapeModelCategory, "No mean shape provided");
		return 1;
	}
	// Checked here as well because this method is public and can be called without going through
	// compute().
	if (meanUpdateNumBatches < 0 || meanUpdateNumBatches > kMaxMeanUpdateBatches)
	{
		Log::error(kGenerateLinearShapeModelCategory, "Mean update batches must be 0 to " + std::to_string(kMaxMeanUpdateBatches) + ", not " +
			std::to_string(meanUpdateNumBatches.value()));
		return 1;
	}
	// Seeded once per run, before the loop. Seeding inside it would make every batch draw the same
	// files.
	m_batchGenerator.seed(42);
	const int batches = meanUpdateNumBatches;
	Progress::Task task(progress(), std::max(batches, 0), "Computing mean shape");
	for (int b = 0; b < batches; ++b)
	{
		// Batches already applied stay in the mean shape, and the return value is still 0.
		if (task.wasCanceled())
			break;
		task.setCurrentStep(b);
		logLazily(Log::Info, [&] { return "Computing registration for batch " + std::to_string(b + 1) + " of " + std::to_string(batches); });
		std::vector<std::unique_ptr<AnatomicalStructureCollection>> batch = getRandomDataBatch();
		std::vector<ASCDeformation> deformations;
		for (const auto& collection : batch)
		{
			// Uses the mean shape as the previous batch left it, so the batches build on each
			// other and cannot be reordered without changing the result.
			std::optional<ASCDeformation> deformation = m_registration(*collection, *m_meanShape, 6, progress());
			if (!deformation)
			{
				Log::error(kGenerateLinearShapeModelCategory, "Registration failed");
				// A failed registration drops only this input; the average is taken over the
				// others.
				continue;
			}
			// Drops the linear part, so that differences in the inputs' pose do not enter the
			// average and move the mean shape.
			deformation->setLinearPartIdentity();
			deformations.push_back(std::move(*deformation));
		}
		const ASCDeformation average = averageDeformations(deformations, std::nullopt, m_meanShape);
		// Takes the centre of the average's linear part, so both deformations blended next refer
		// to the same point.
		const ASCDeformation identity{ScaledIso3(average.linearPart.center)};
		// With a step of 0.01 the average weighs 0.01 and the identity 0.99, so the mean shape
		// moves 1 % of the way. Step 0 gives the average no weight, step 1 gives it all.
		const ASCDeformation blended = averageDeformations(std::vector<ASCDeformation>{average, identity}, std::vector<double>{step, 1.0 - step}, m_meanShape);
		// Source and target are the same collection: this writes into the caller's mean shape, not
		// into a copy.
		applyDeformation(*m_meanShape, blended, *m_meanShape, true, false);
		task.setCurrentStep(b + 1);
	}
	return 0;
}

std::vector<std::unique_ptr<AnatomicalStructureCollection>> GenerateLinearShapeModel::getRandomDataBatch()
{
	std::vector<std::unique_ptr<AnatomicalStructureCollection>> batch;
	const int batchSize = meanUpdateBatchSize;
	if (!m_meanShape || batchSize < 0)
		return batch;
	// The folder is scanned and its files loaded afresh for each call, so structures removed from
	// one batch are there again in the next.
	const std::vector<Filesystem::Path> files = getFilesInDirectory(Filesystem::Directory(Filesystem::Path(std::string(inputDirectory))));
	std::vector<std::size_t> order(files.size());
	std::iota(order.begin(), order.end(), 0);
	for (std::size_t k = 1; k < order.size(); ++k)
	{
		// Shuffles in place: r lies in 0..k, so for k = 3 position 3 swaps with one of 0 to 3 or
		// stays. Each step draws one number, even when nothing is swapped.
		const std::size_t r = static_cast<std::size_t>(m_batchGenerator.next() % (k + 1));
		if (r != k)
			std::swap(order[k], order[r]);
	}

	const std::vector<const AnatomicalStructure*> meanStructures = std::as_const(*m_meanShape).anatomicalStructures();
	for (std::size_t p = 0; p < order.size(); ++p)
	{
		const Filesystem::Path& path = files[order[p]];
		std::optional<OwningDataList> loaded = loadASCFromFile(path);
		if (!loaded)
			continue;
		std::unique_ptr<AnatomicalStructureCollection> collection = loaded->extractFirst<AnatomicalStructureCollection>();
		// The collection now belongs to this function; the rest of the loaded file is freed before
		// the next one is read.
		loaded.reset();

		int ofInterest = 0;
		for (const AnatomicalStructure* meanStructure : meanStructures)
		{
			AnatomicalStructure* structure = collection->anatomicalStructureByIdentifier(meanStructure->identifier());
			// A missing or meshless structure does not count, but it is not removed either.
			if (!structure || structure->meshes().size() == 0)
				continue;
			// Only the first mesh decides, and the reference to it is not used after the structure
			// has been taken out.
			const auto& first = *structure->meshes().begin();
			if (first.second.isValid() && first.second.value() && first.second.value()->isClosed())
				++ofInterest;
			else
				collection->takeAnatomicalStructure(structure);
		}
		// At least two structures must qualify: a file with one closed and three open matches is
		// skipped, one with two closed matches is kept without its open ones.
		if (ofInterest > 1)
		{
			batch.push_back(std::move(collection));
			if (batch.size() >= static_cast<std::size_t>(batchSize))
				break;
		}
		else
			Log::warning(kGenerateLinearShapeModelCategory, "Skipping file: " + path.string() + " because it does not contain anatomical structures of interest");
	}
	// Can be shorter than the batch size, or empty, when too few files qualify.
	return batch;
}

}
