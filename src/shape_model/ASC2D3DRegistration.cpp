#include "shape_model/ASC2D3DRegistration.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ApplyDeformation.h"
#include "registration/ASCRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/ScaledIso3ParameterWrapper.h"

#include "host/core/CombinedParameterWrapper.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/core/Optimizer.h"
#include "host/core/OwningDataList.h"
#include "host/core/ParameterOptimization.h"
#include "host/core/Progress.h"
#include "host/core/ScalarParameterWrapper.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayRendering.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace Talvenor {

namespace {

const std::string kASC2D3DRegistrationCategory;
constexpr int maxModes = 100;

const Mesh* firstMesh(const AnatomicalStructure& structure)
{
	const auto& meshes = structure.meshes();
	for (const auto& [key, entry] : meshes)
		return entry.value().get();
	return nullptr;
}

Mesh* firstMesh(AnatomicalStructure& structure)
{
	return const_cast<Mesh*>(firstMesh(std::as_const(structure)));
}

std::string firstMeshKey(const AnatomicalStructure& structure)
{
	const auto& meshes = structure.meshes();
	return meshes.size() > 0 ? meshes.begin()->first : std::string();
}

// The world vertices of every mesh of the collection: what the views must see.
std::vector<Eigen::Vector3d> anatomyPoints(const AnatomicalStructureCollection& collection)
{
	std::vector<Eigen::Vector3d> points;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
		for (const auto& [key, entry] : structure->meshes())
			if (const Mesh* mesh = entry.value().get())
			{
				const std::vector<Eigen::Vector3d> vertices = CT::worldVertices(*mesh);
				points.insert(points.end(), vertices.begin(), vertices.end());
			}
	return points;
}

// The first mesh of every structure of the collection as one mesh in world coordinates: the
// anatomy each view is judged by.
std::unique_ptr<Mesh> firstMeshesTogether(const AnatomicalStructureCollection& collection)
{
	auto together = std::make_unique<Mesh>();
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
		if (const Mesh* mesh = firstMesh(*structure))
		{
			const Eigen::Vector3i first = Eigen::Vector3i::Constant(static_cast<int>(vertices.size()));
			const std::vector<Eigen::Vector3d> world = CT::worldVertices(*mesh);
			vertices.insert(vertices.end(), world.begin(), world.end());
			for (const Eigen::Vector3i& face : mesh->faces())
				faces.push_back(face + first);
		}
	together->setGeometry(vertices, faces);
	return together;
}

constexpr double kDegree = 3.14159265358979323846 / 180.0;

double turnDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
	return Eigen::AngleAxisd(a * b.transpose()).angle() / kDegree;
}

// How far a structure moved from one pose to the other: its centre (the pose's centre), and its
// corners by turning and scaling, in millimetres over a reach of 10 mm.
double moveBetween(const ScaledIso3& before, const ScaledIso3& after)
{
	return std::max({(after.translation - before.translation).norm(), 10.0 * std::abs(after.scale - before.scale),
		10.0 * turnDegrees(after.rotation, before.rotation) * kDegree});
}

// A collection read from a file carries no focus, and compute() fits every structure anyway: a
// selection without one starts with its first structure that has a mesh (or its first at all).
void startWithAFocus(AnatomicalStructureCollection& collection)
{
	const int focus = collection.focus();
	const int count = collection.numAnatomicalStructures();
	if ((focus >= 0 && focus < count) || count == 0)
		return;
	int start = 0;
	for (int i = 0; i < count; ++i)
		if (collection.anatomicalStructure(i)->meshes().size() > 0)
		{
			start = i;
			break;
		}
	collection.setFocus(start);
	Log::info(kASC2D3DRegistrationCategory, "No focused anatomical structure; starting with " + collection.anatomicalStructure(start)->identifier());
}

}


std::string ASC2D3DRegistration::inputMismatch(const DataList& data)
{
	const auto takes = [](const std::string& got) {
		return "it takes the views (an image set of modality X-ray whose images carry their projections) and a collection to fit, "
			   "optionally a shape model as a second collection; got " + got;
	};
	if (!data.getImage(0, Data::Xray))
		return takes(data.describeImages());
	for (int i = 0; i < data.size(); ++i)
		if (dynamic_cast<AnatomicalStructureCollection*>(data[i]))
			return {};
	return takes("no collection");
}

bool ASC2D3DRegistration::createCompatible(const DataList& data, Algorithm** out)
{
	if (!inputMismatch(data).empty())
		return false;
	auto* images = dynamic_cast<SharedImageSet*>(data.getImage(0, Data::Xray));
	std::vector<AnatomicalStructureCollection*> collections;
	for (int i = 0; i < data.size(); ++i)
		if (auto* collection = dynamic_cast<AnatomicalStructureCollection*>(data[i]))
			collections.push_back(collection);
	AnatomicalStructureCollection* model = collections.size() >= 2 && isShapeModel(*collections[1]) ? collections[1] : nullptr;
	if (out)
	{
		startWithAFocus(*collections.front());
		*out = new ASC2D3DRegistration(*images, *collections.front(), model);
	}
	return true;
}

ASC2D3DRegistration::ASC2D3DRegistration(SharedImageSet& images, AnatomicalStructureCollection& fixedCollection, AnatomicalStructureCollection* model)
	: initialDeformation(ScaledIso3())
	, m_images(&images)
	, m_fixed(&fixedCollection)
	, m_model(model)
{
	m_images->signalDataDeleted.connect(this, [this](const Data*) { m_images = nullptr; });
	m_fixed->signalAboutToBeDeleted.connect(this, [this] { m_fixed = nullptr; });

	if (!focusedIdentifier())
	{
		refuse("No focused anatomical structure");
		return;
	}
	m_anatomyPoints = anatomyPoints(fixedCollection);
	m_anatomy = firstMeshesTogether(fixedCollection);
	if (const std::string problem = CT::Mesh2D3DRegistrationAlgorithm::checkViews(images, m_anatomyPoints, m_anatomy.get()); !problem.empty())
	{
		refuse(problem);
		return;
	}

	if (!m_model)
	{
		m_modelClone = cloneCollection(fixedCollection);
		m_model = m_modelClone.get();
		if (!m_model)
		{
			refuse("Initial registration failed");
			return;
		}
	}
	else
		m_model->signalAboutToBeDeleted.connect(this, [this] { m_model = nullptr; });

	{
		ASCRegistration registration(fixedCollection, *m_model);
		registration.setProgress(progress());
		registration.p_registrationType.setValue(
			static_cast<AnatomicalStructureRegistration::RegistrationType>(AnatomicalStructureRegistration::GlobalLinear | AnatomicalStructureRegistration::LocalLinear));
		// This registration only places the model to start from: what its surfaces leave open (a
		// body alike under a half turn) the fit settles against the views, which say so themselves
		// where they cannot. Its messages are passed on only when it fails.
		Log::Hold startMessages;
		registration.compute();
		if (registration.status() == Success)
			startMessages.discard();
		else
			startMessages.release();
		OwningDataList result = registration.takeOutput();
		std::unique_ptr<Data> first = result.size() > 0 ? result.take(0) : nullptr;
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(first.get());
		if (registration.status() != Success || !registration.deformation || !collection)
		{
			refuse("Initial registration failed");
			return;
		}
		first.release();
		m_ownedOutput.reset(collection);
		m_output = collection;
		m_output->signalAboutToBeDeleted.connect(this, [this] {
			m_output = nullptr;
			m_prepared = false;
			// The synthetic CT renders a mesh of the output.
			if (meshRegistration)
				meshRegistration->syntheticCT().setMesh(nullptr);
		});

		evaluator = std::make_unique<EvaluateLinearShapeModel>(*m_model, m_output);
		evaluator->scalingMode.setValue(EvaluateLinearShapeModel::MaxDisplacement);

		initialDeformation = *registration.deformation;
		for (auto& [identifier, deformation] : initialDeformation.structureDeformations)
			deformation.linearPart = initialDeformation.linearPart * deformation.linearPart;
		// The registration drops entries that move no further than the collection's linear part;
		// those structures took part all the same and start from that part alone.
		for (const AnatomicalStructure* structure : std::as_const(*m_output).anatomicalStructures())
			if (m_fixed->anatomicalStructureByIdentifier(structure->identifier()))
				initialDeformation.structureDeformations.try_emplace(structure->identifier(), initialDeformation.linearPart);
		initialDeformation.setLinearPartIdentity();
	}

	if (const auto identifier = focusedIdentifier())
		m_model->setFocus(m_model->anatomicalStructureIndex(m_model->anatomicalStructureByIdentifier(*identifier)));
	m_fixed->signalSelectionChanged.connect(this, [this] { followFocus(); });

	setup();

	auto wrappers = std::make_unique<CombinedParameterWrapper>();
	wrappers->add(std::make_unique<ScaledIso3ParameterWrapper>("ScaledIso3", &evaluator->currentDeformation.linearPart));
	wrappers->add(ScalarParameterWrapper<std::vector<double>>(shapeCoefficients, "Shape Model").clone());
	parameterOptimization = std::make_unique<ParameterOptimization>([this] { return cost(); }, std::move(wrappers));
	optimizer = parameterOptimization->setupOptimizer(nullptr, 1.0, progress());

	registerAction("resetCurrent", "Reset current structure", [this] { return resetCurrent(); });
	resetCurrent();
}

ASC2D3DRegistration::~ASC2D3DRegistration()
{
	disconnectAllSignals();
	optimizer.reset();
	parameterOptimization.reset();
	meshRegistration.reset();
	evaluator.reset();
	m_ownedOutput.reset();
	m_modelClone.reset();
}

bool ASC2D3DRegistration::refuse(const std::string& message)
{
	Log::error(kASC2D3DRegistrationCategory, message);
	setStatus(Error);
	return false;
}

std::optional<std::string> ASC2D3DRegistration::focusedIdentifier() const
{
	if (!m_fixed)
		return std::nullopt;
	const int focus = m_fixed->focus();
	if (focus < 0 || focus >= m_fixed->numAnatomicalStructures())
		return std::nullopt;
	return m_fixed->anatomicalStructure(focus)->identifier();
}

void ASC2D3DRegistration::followFocus()
{
	if (!evaluator || !m_model)
		return;
	const auto identifier = focusedIdentifier();
	if (!identifier)
	{
		Log::error(kASC2D3DRegistrationCategory, "No focused anatomical structure");
		return;
	}
	const int index = m_model->anatomicalStructureIndex(m_model->anatomicalStructureByIdentifier(*identifier));
	if (m_model->focus() != index)
		m_model->setFocus(index);
	setup();
	resetCurrent();
}

bool ASC2D3DRegistration::setup()
{
	m_prepared = false;
	m_unpreparedCause.clear();
	const auto identifier = focusedIdentifier();
	if (!identifier || !m_output || !m_model || !m_images)
		return false;
	AnatomicalStructure* out = m_output->anatomicalStructureByIdentifier(*identifier);
	if (!out || out->meshes().size() == 0)
		return false;
	Mesh* mesh = firstMesh(*out);
	if (!mesh)
		return false;
	if (mesh->numberOfFaces() == 0)
	{
		// A mesh without faces renders nothing: every pose would cost the same.
		m_unpreparedCause = "The mesh \"" + firstMeshKey(*out) + "\" of " + *identifier + " has no faces: there is nothing to fit";
		return false;
	}

	if (!meshRegistration)
	{
		meshRegistration = std::make_unique<CT::Mesh2D3DRegistrationAlgorithm>(*m_images, *mesh, CT::Mesh2D3DRegistrationAlgorithm::defaultLevels, m_anatomyPoints, m_anatomy.get());
		// The host shows the registration's own compute prominently.
		for (Action& action : meshRegistration->actions())
			if (action.id == "compute")
				action.primary = true;
		signalMeshRegistrationCreated.emitSignal();
	}
	else if (meshRegistration->syntheticCT().mesh() != mesh)
		meshRegistration->syntheticCT().setMesh(mesh);
	// The views show the other structures as well: they stand in the synthetic radiographs where
	// the fit has them now, so that the similarity compares like with like.
	std::vector<const Mesh*> background;
	for (const AnatomicalStructure* other : std::as_const(*m_output).anatomicalStructures())
		if (other != out && m_fixed->anatomicalStructureByIdentifier(other->identifier()) && !m_unplaced.count(other->identifier()))
			background.push_back(firstMesh(*other));
	meshRegistration->syntheticCT().setBackground(background);

	const AnatomicalStructure* src = m_model->anatomicalStructureByIdentifier(out->identifier());
	if (!src)
		return false;
	int modes = 0;
	for (int i = 0; i < maxModes; ++i)
		if (src->deformations().has(kShapeModelModePrefix + std::to_string(i)))
			++modes;
	// Set up again for every structure, sweep and round of the fit: said when the count changes.
	if (m_loggedModes != modes)
		Log::info(kASC2D3DRegistrationCategory, "Number of shape models: " + std::to_string(modes));
	m_loggedModes = modes;
	shapeCoefficients.assign(static_cast<std::size_t>(modes), 0.0);

	if (parameterOptimization)
		optimizer = parameterOptimization->setupOptimizer(optimizer, 1.0, nullptr);
	meshRegistration->signalChanged.emitSignal();
	m_prepared = true;
	return true;
}

int ASC2D3DRegistration::resetCurrent()
{
	if (!evaluator)
		return Error;
	const auto identifier = focusedIdentifier();
	if (!identifier)
	{
		Log::error(kASC2D3DRegistrationCategory, "No focused anatomical structure");
		return Error;
	}
	const auto found = initialDeformation.structureDeformations.find(*identifier);
	if (found == initialDeformation.structureDeformations.end())
	{
		Log::error(kASC2D3DRegistrationCategory, "No initialization for structure " + *identifier);
		return Error;
	}
	AnatomicalStructureDeformation initial = found->second;
	// The optimiser turns and scales the structure about the centre of its first mesh (in world
	// coordinates, where the mesh's own matrix puts it), so that a step in rotation or scale leaves
	// the structure where it is instead of swinging it about a point elsewhere, such as the centre
	// of the whole collection. Recentring keeps the mapping. Without a centre a similarity is a
	// pure translation: it gets the centre with no turn and scale 1, the same mapping.
	if (m_model)
		if (AnatomicalStructure* src = m_model->anatomicalStructureByIdentifier(*identifier))
			if (Mesh* mesh = firstMesh(*src); mesh && mesh->numberOfVertices() > 0)
			{
				Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
				for (const Eigen::Vector3d& v : CT::worldVertices(*mesh))
					centroid += v;
				centroid /= mesh->numberOfVertices();
				if (!initial.linearPart.center)
				{
					initial.linearPart.center = centroid;
					initial.linearPart.rotation.setIdentity();
					initial.linearPart.scale = 1.0;
				}
				else if (centroid.allFinite())
					initial.linearPart.recenter(centroid);
			}
	evaluator->currentDeformation = std::move(initial);
	std::fill(shapeCoefficients.begin(), shapeCoefficients.end(), 0.0);
	if (parameterOptimization)
		parameterOptimization->paramBuffer();
	if (!meshRegistration)
		return Success;
	meshRegistration->signalChanged.emitSignal();
	if (parameterOptimization && parameterOptimization->hasCostFunction())
		parameterOptimization->evaluate();
	meshRegistration->signalChanged.emitSignal();
	return Success;
}

double ASC2D3DRegistration::cost()
{
	const auto identifier = focusedIdentifier();
	AnatomicalStructure* out = identifier && m_output ? m_output->anatomicalStructureByIdentifier(*identifier) : nullptr;
	AnatomicalStructure* src = identifier && m_model ? m_model->anatomicalStructureByIdentifier(*identifier) : nullptr;
	Mesh* mesh = out ? firstMesh(*out) : nullptr;
	if (!out || !src || !mesh || !meshRegistration || !evaluator)
	{
		const std::string id = identifier.value_or("");
		if (m_reportedIdentifiers.insert(id).second)
			Log::error(kASC2D3DRegistrationCategory, "No structure to fit for identifier " + id);
		return unpreparedCost;
	}
	evaluator->coefficients.setValue(shapeCoefficients);
	evaluator->compute();
	applyDeformation(*src, evaluator->currentDeformation, *out, false);
	auto& syntheticCT = meshRegistration->syntheticCT();
	if (syntheticCT.mesh() != mesh)
		syntheticCT.setMesh(mesh);
	syntheticCT.update();
	auto& xray = meshRegistration->xrayRegistration();
	CT::Gl2D3DRegistration* nested = xray.nestedRegAlg(xray.nestedIndex.value());
	signalOutputChanged.emitSignal();
	signalParametersChanged.emitSignal();
	const double value = nested ? nested->evaluate() : unpreparedCost;
	if (!m_firstCost)
		m_firstCost = value;
	else if (!(value == *m_firstCost))
		m_costVaried = true;
	return value;
}

void ASC2D3DRegistration::beforeOptimization()
{
	if (!meshRegistration)
		return;
	auto& xray = meshRegistration->xrayRegistration();
	for (int i = 0; i < xray.numberOfNestedRegistrations(); ++i)
		if (auto* nested = xray.nestedRegAlg(i))
			nested->optimization.setValue(1);
}

void ASC2D3DRegistration::afterOptimization()
{
	if (!meshRegistration)
		return;
	auto& xray = meshRegistration->xrayRegistration();
	for (int i = 0; i < xray.numberOfNestedRegistrations(); ++i)
		if (auto* nested = xray.nestedRegAlg(i))
			nested->optimization.setValue(0);
	meshRegistration->signalChanged.emitSignal();
}

void ASC2D3DRegistration::setOptimizer(std::shared_ptr<Optimizer> opt)
{
	if (parameterOptimization)
		optimizer = parameterOptimization->setupOptimizer(std::move(opt), 1.0, nullptr);
}

std::optional<double> ASC2D3DRegistration::costFunctionValue()
{
	if (!parameterOptimization)
		return std::nullopt;
	if (!parameterOptimization->hasCostFunction())
		return 0.0;
	return parameterOptimization->evaluate();
}

bool ASC2D3DRegistration::tryBeginRun()
{
	bool expected = false;
	return m_running.compare_exchange_strong(expected, true);
}

void ASC2D3DRegistration::endRun()
{
	m_running = false;
}

std::vector<int> ASC2D3DRegistration::viewsSeeing(const Mesh& mesh) const
{
	std::vector<int> seeing;
	if (!meshRegistration || !m_images)
		return seeing;
	const std::vector<Eigen::Vector3d> vertices = CT::worldVertices(mesh);
	if (vertices.empty())
		return seeing;
	for (const int view : meshRegistration->comparedViews())
		if (CT::Mesh2D3DRegistrationAlgorithm::unseenViewProblem(*m_images, view, vertices).empty())
			seeing.push_back(view);
	return seeing;
}

std::vector<char> ASC2D3DRegistration::regionOf(const Mesh& mesh, int view)
{
	CT::SyntheticCTFromMeshAlgorithm& syntheticCT = meshRegistration->syntheticCT();
	const int width = syntheticCT.width(0);
	const int height = syntheticCT.height(0);
	const std::vector<float> own = CT::renderPathLength(CT::worldVertices(mesh), mesh.faces(), syntheticCT.projection(0, view), width, height);
	if (own.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
		return {};
	std::vector<char> region(own.size(), 0);
	bool any = false;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			if (own[static_cast<std::size_t>(y) * width + x] > 0.0f)
			{
				any = true;
				for (int dy = -2; dy <= 2; ++dy)
					for (int dx = -2; dx <= 2; ++dx)
						if (x + dx >= 0 && x + dx < width && y + dy >= 0 && y + dy < height)
							region[static_cast<std::size_t>(y + dy) * width + x + dx] = 1;
			}
	return any ? region : std::vector<char>();
}

std::pair<int, double> ASC2D3DRegistration::poorestViewMatch(const Mesh& mesh)
{
	std::pair<int, double> poorest{-1, 1.0};
	if (!meshRegistration)
		return poorest;
	CT::Gl2D3DRegistration* finest = meshRegistration->xrayRegistration().nestedRegAlg(0);
	if (!finest)
		return poorest;
	for (const int view : meshRegistration->comparedViews())
	{
		// Where the structure stands in the view, widened by two pixels: there the view shows it,
		// whatever the others do.
		const std::vector<char> region = regionOf(mesh, view);
		if (region.empty())
			continue;
		const double correlation = finest->correlation(view, region);
		if (poorest.first < 0 || correlation < poorest.second)
			poorest = {view, correlation};
	}
	return poorest;
}

double ASC2D3DRegistration::unexplainedShare(const Mesh& mesh)
{
	CT::Gl2D3DRegistration* finest = meshRegistration ? meshRegistration->xrayRegistration().nestedRegAlg(0) : nullptr;
	if (!finest)
		return 0.0;
	double sum = 0.0;
	int views = 0;
	for (const int view : meshRegistration->comparedViews())
	{
		const std::vector<float>& shown = finest->xray(view);
		const std::vector<float>& rendered = meshRegistration->syntheticCT().image(0, view);
		const std::vector<char>& compared = finest->compared(view);
		const std::vector<char> region = regionOf(mesh, view);
		if (region.size() != shown.size() || rendered.size() != shown.size() || !finest->shows(view))
			continue;
		// The view as the best multiple of the radiograph and a level (what the correlation
		// measures), over the pixels compared.
		double n = 0, sv = 0, sr = 0, svv = 0, srr = 0, svr = 0;
		for (std::size_t i = 0; i < shown.size(); ++i)
			if (compared.empty() || compared[i])
			{
				n += 1;
				sv += shown[i];
				sr += rendered[i];
				svv += static_cast<double>(shown[i]) * shown[i];
				srr += static_cast<double>(rendered[i]) * rendered[i];
				svr += static_cast<double>(shown[i]) * rendered[i];
			}
		const double vv = svv - sv * sv / n;
		const double rr = srr - sr * sr / n;
		if (!(n > 1) || !(vv > 0.0))
			continue;
		const double gain = rr > 0.0 ? (svr - sv * sr / n) / rr : 0.0;
		const double level = (sv - gain * sr) / n;
		double residual = 0.0;
		double pixels = 0.0;
		for (std::size_t i = 0; i < shown.size(); ++i)
			if (region[i] && (compared.empty() || compared[i]))
			{
				const double r = shown[i] - gain * rendered[i] - level;
				residual += r * r;
				pixels += 1;
			}
		if (pixels > 0)
		{
			sum += residual / pixels / vv;
			++views;
		}
	}
	return views > 0 ? sum / views : 0.0;
}

namespace {

// The pose turned by `degrees` about the world axis through its centre, which stays in place.
ScaledIso3 turnedAbout(const ScaledIso3& from, int axis, double degrees)
{
	ScaledIso3 to = from;
	to.rotation = Eigen::AngleAxisd(degrees * kDegree, Eigen::Vector3d::Unit(axis)).toRotationMatrix() * from.rotation;
	return to;
}

}

void ASC2D3DRegistration::settleTurns()
{
	ScaledIso3& pose = evaluator->currentDeformation.linearPart;
	const auto costAt = [&](const ScaledIso3& at) {
		pose = at;
		return cost();
	};
	// About each world axis in turn, the best turn within settleReach degrees by golden-section
	// search, to settleTolerance.
	for (int axis = 2; axis >= 0; --axis)
	{
		const ScaledIso3 from = pose;
		const double bestBefore = costAt(from);
		const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
		double a = -settleReach, b = settleReach;
		double c = b - ratio * (b - a), d = a + ratio * (b - a);
		double fc = costAt(turnedAbout(from, axis, c)), fd = costAt(turnedAbout(from, axis, d));
		while (b - a > settleTolerance)
		{
			if (fc < fd)
			{
				b = d;
				d = c;
				fd = fc;
				c = b - ratio * (b - a);
				fc = costAt(turnedAbout(from, axis, c));
			}
			else
			{
				a = c;
				c = d;
				fc = fd;
				d = a + ratio * (b - a);
				fd = costAt(turnedAbout(from, axis, d));
			}
		}
		const ScaledIso3 candidate = turnedAbout(from, axis, 0.5 * (a + b));
		if (!(costAt(candidate) <= bestBefore))
			pose = from;
	}
	cost();
}

std::pair<std::string, std::string> ASC2D3DRegistration::doubtfulTurns(const ScaledIso3& start)
{
	ScaledIso3& pose = evaluator->currentDeformation.linearPart;
	const ScaledIso3 found = pose;
	const double fitted = cost();
	// The views fix a turn as far as it raises the cost by more than what the fit leaves
	// unexplained where the structure stands (noise, mostly) could sway that rise. A turn that
	// changes a view's radiograph by d (normalised by the view's spread) raises its cost by about
	// d^2 / 2; a residual of variance s per pixel (in units of the view's variance over its
	// pixels) sways it by about sqrt(s) d. Three times that sway, averaged over V views, asks for
	// a rise above 18 s / V.
	const std::size_t views = meshRegistration->comparedViews().size();
	const double sway = views > 0 ? 18.0 * unexplainedShare(*firstMesh(*m_output->anatomicalStructureByIdentifier(*focusedIdentifier()))) / static_cast<double>(views) : 0.0;
	std::string axes;
	std::string degrees;
	const char* names[] = {"x", "y", "z"};
	for (int axis = 0; axis < 3; ++axis)
	{
		// The mean of the two ways, which a slope left by the search does not sway.
		double rise = 0.0;
		for (const double sign : {-1.0, 1.0})
		{
			pose = turnedAbout(found, axis, sign * trustedTurn);
			rise += 0.5 * (cost() - fitted);
		}
		if (rise > sway)
			continue;
		const Eigen::Quaterniond change(found.rotation * start.rotation.transpose());
		const double twist = 2.0 * std::atan2(change.vec().dot(Eigen::Vector3d::Unit(axis)), change.w());
		axes += (axes.empty() ? "" : " and ") + std::string(names[axis]);
		degrees += (degrees.empty() ? "" : " and ") + String::figure(twist / kDegree, 1) + " degrees about " + names[axis];
	}
	pose = found;
	cost();
	return {axes, degrees};
}

void ASC2D3DRegistration::compute()
{
	if (!optimizer)
	{
		Log::error(kASC2D3DRegistrationCategory, "Missing optimizer instance");
		setStatus(Error);
		return;
	}
	if (!m_output)
	{
		Log::error(kASC2D3DRegistrationCategory, "Missing output anatomical structure, should have been generated in constructor");
		setStatus(Error);
		return;
	}
	if (!tryBeginRun())
	{
		Log::warning(kASC2D3DRegistrationCategory, "The fitting is already running");
		setStatus(Error);
		return;
	}
	// What a structure's fit found, for the next sweep to start from and to judge by.
	struct Found
	{
		ScaledIso3 start;  // where the fit began, the initial pose
		ScaledIso3 pose;
		std::vector<double> coefficients;
		std::string loose;  // the world axes about which the views do not fix its turn, if any
		std::string looseDegrees;
		int view = -1;           // the view its radiograph matches least where it stands
		double correlation = 1;  // and by how much
	};
	// The views may not show a structure where the fit can bring it (it started too far off, or
	// they show something else there); left where the fit lost it, it would stand in the others'
	// radiographs where nothing is, and pull them off theirs. So such a structure is put back where
	// it started, and the others are fitted once more from their starts, with it standing there.
	std::map<std::string, Found> found;
	std::map<std::string, Found> keptAtStart;  // by the first attempt, as it found them
	std::set<std::string> settled;  // reported once, fitted or not, in the first sweep
	int fitted = 0;
	bool canceled = false;
	m_unplaced.clear();
	// Focuses the fit on the i-th structure of the output, at the pose and shape it was found in;
	// null when it was not fitted or cannot be set up.
	const auto restoreFound = [&](int i) -> Found* {
		const std::string identifier = m_output->anatomicalStructure(i)->identifier();
		const auto earlier = found.find(identifier);
		AnatomicalStructure* fixedStructure = m_fixed->anatomicalStructureByIdentifier(identifier);
		if (earlier == found.end() || !fixedStructure)
			return nullptr;
		m_fixed->setFocus(m_fixed->anatomicalStructureIndex(fixedStructure));
		if (!setup())
			return nullptr;
		Found& result = earlier->second;
		evaluator->currentDeformation.linearPart = result.pose;
		if (result.coefficients.size() == shapeCoefficients.size())
			shapeCoefficients = result.coefficients;
		return &result;
	};
	for (int attempt = 0; attempt < 2 && !canceled; ++attempt)
	{
	found.clear();
	fitted = 0;
	// What the first attempt could not bring to its pose stands where it started.
	for (int i = 0; m_output && m_fixed && i < m_output->numAnatomicalStructures(); ++i)
	{
		const std::string identifier = m_output->anatomicalStructure(i)->identifier();
		AnatomicalStructure* fixedStructure = m_fixed->anatomicalStructureByIdentifier(identifier);
		if (!keptAtStart.count(identifier) || !fixedStructure)
			continue;
		m_fixed->setFocus(m_fixed->anatomicalStructureIndex(fixedStructure));
		if (setup())
		{
			evaluator->currentDeformation.linearPart = keptAtStart[identifier].start;
			std::fill(shapeCoefficients.begin(), shapeCoefficients.end(), 0.0);
			cost();
		}
	}
	// The synthetic radiographs of one structure show the others where the fit has them: while
	// another stands off its place in the views, the structure's fit leans to make up for it. So
	// the structures are fitted in sweeps, each from where the last left it, until a sweep moves
	// none of them noticeably.
	for (int sweep = 0; sweep < maxSweeps && !canceled; ++sweep)
	{
		double largestMove = 0.0;
		for (int i = 0; m_output && m_fixed && i < m_output->numAnatomicalStructures(); ++i)
		{
			const std::string identifier = m_output->anatomicalStructure(i)->identifier();
			AnatomicalStructure* fixedStructure = m_fixed->anatomicalStructureByIdentifier(identifier);
			if (!fixedStructure || keptAtStart.count(identifier))
				continue;
			const auto earlier = found.find(identifier);
			if (sweep > 0 && earlier == found.end())
				continue;
			m_fixed->setFocus(m_fixed->anatomicalStructureIndex(fixedStructure));
			if (!setup())
			{
				if (!m_unpreparedCause.empty() && settled.insert(identifier).second)
					Log::warning(kASC2D3DRegistrationCategory, m_unpreparedCause);
				continue;
			}
			Mesh* mesh = firstMesh(*m_output->anatomicalStructureByIdentifier(identifier));
			// A structure that fewer than two views see has no pose in them: fitted, it would only
			// drift (and grow) towards whatever the views show.
			if (const std::vector<int> seeing = viewsSeeing(*mesh); seeing.size() < 2)
			{
				if (settled.insert(identifier).second)
					Log::warning(kASC2D3DRegistrationCategory,
						fmt::format("{} is not in the views ({} of the X-ray views {} it): it is left where it stands", identifier, seeing.size(), seeing.size() == 1 ? "sees" : "see"));
				continue;
			}
			const ScaledIso3 start = evaluator->currentDeformation.linearPart;
			if (earlier != found.end())
			{
				evaluator->currentDeformation.linearPart = earlier->second.pose;
				if (earlier->second.coefficients.size() == shapeCoefficients.size())
					shapeCoefficients = earlier->second.coefficients;
			}
			beforeOptimization();
			auto& xray = meshRegistration->xrayRegistration();
			xray.nestedIndex.setValue(xray.numberOfNestedRegistrations() - 1);
			optimizer->progress = progress();
			m_firstCost.reset();
			m_costVaried = false;
			optimizer->run(parameterOptimization->paramBuffer());
			xray.nestedIndex.setValue(0);
			optimizer->run(parameterOptimization->paramBuffer());
			afterOptimization();
			if (!m_costVaried)
			{
				if (settled.insert(identifier).second)
					Log::warning(kASC2D3DRegistrationCategory, "The fit of " + identifier + " moved nothing: the views show nothing of it");
				continue;
			}
			const ScaledIso3 pose = evaluator->currentDeformation.linearPart;
			if (earlier != found.end())
			{
				largestMove = std::max(largestMove, moveBetween(earlier->second.pose, pose));
			}
			else
			{
				largestMove = std::numeric_limits<double>::infinity();
				settled.insert(identifier);
				++fitted;
			}
			Found& result = found[identifier];
			if (earlier == found.end())
				result.start = start;
			result.pose = pose;
			result.coefficients = shapeCoefficients;
			std::tie(result.view, result.correlation) = poorestViewMatch(*mesh);
			if (progress() && progress()->wasCanceled())
			{
				canceled = true;
				break;
			}
		}
		// One structure alone stands in no other's radiographs: nothing is left to settle.
		if (!(largestMove > settledMove) || found.size() < 2)
			break;
	}
	// Turns about an axis along which the views look alike change the radiographs only to second
	// order, and such a turn trades against the structure's scale: while the others' error in
	// its radiographs leaves its scale a little off, a turn of a degree or two makes up for it
	// as well as the right one. The simplex of the sweeps, made for the first order, stalls
	// there. So each structure is polished on the finest level by a method that models the cost
	// as a quadratic about the point (BOBYQA), from a small trust region, and by a search of its
	// turn about each world axis; and as each polish changes the others' radiographs, in rounds
	// until no structure moves by more than polishedMove.
	if (!canceled && found.size() > 0)
	{
		auto polish = std::make_shared<Optimizer>(Optimizer::Method::Bobyqa);
		polish->logResult = optimizer->logResult;
		polish->maxEvaluations = optimizer->maxEvaluations;
		for (int round = 0; round < maxPolishRounds && !canceled; ++round)
		{
			double largestMove = 0.0;
			for (int i = 0; m_output && m_fixed && i < m_output->numAnatomicalStructures() && !canceled; ++i)
			{
				Found* restored = restoreFound(i);
				if (!restored)
					continue;
				Found& result = *restored;
				parameterOptimization->setupOptimizer(polish, polishStep, nullptr);
				beforeOptimization();
				auto& xray = meshRegistration->xrayRegistration();
				xray.nestedIndex.setValue(0);
				polish->progress = progress();
				polish->run(parameterOptimization->paramBuffer());
				settleTurns();
				afterOptimization();
				largestMove = std::max(largestMove, moveBetween(result.pose, evaluator->currentDeformation.linearPart));
				result.pose = evaluator->currentDeformation.linearPart;
				result.coefficients = shapeCoefficients;
				canceled = progress() && progress()->wasCanceled();
			}
			if (!(largestMove > polishedMove) || found.size() < 2)
				break;
		}
		optimizer = parameterOptimization->setupOptimizer(optimizer, 1.0, nullptr);
	}
	// Each structure judged where it ended, with the others where they ended: how well its
	// radiograph matches the views, and which of its turns the views do not fix.
	for (int i = 0; !canceled && m_output && m_fixed && i < m_output->numAnatomicalStructures(); ++i)
	{
		Found* restored = restoreFound(i);
		if (!restored)
			continue;
		Found& result = *restored;
		beforeOptimization();
		meshRegistration->xrayRegistration().nestedIndex.setValue(0);
		std::tie(result.loose, result.looseDegrees) = doubtfulTurns(result.start);
		afterOptimization();
		std::tie(result.view, result.correlation) = poorestViewMatch(*firstMesh(*m_output->anatomicalStructure(i)));
	}
	// A structure whose radiograph does not match the views where it stands was not brought to its
	// pose; the others are fitted again without it, unless there are none.
	std::map<std::string, Found> lost;
	for (const auto& [identifier, result] : found)
		if (result.view < 0 || !(result.correlation >= posedCorrelation))
			lost.insert({identifier, result});
	if (canceled || lost.empty() || lost.size() == found.size() || attempt > 0)
		break;
	keptAtStart.insert(lost.begin(), lost.end());
	for (const auto& [identifier, result] : lost)
		m_unplaced.insert(identifier);
	}
	m_unplaced.clear();

	// Where the views show a structure, its radiograph at the pose found matches them there
	// closely; one that matches less was not brought to its pose in the views. Such a pose is no
	// result: the structure is put back where it started, and said so. A run that brought no
	// structure to its pose fitted nothing.
	std::vector<std::string> kept;
	for (int i = 0; !canceled && m_output && m_fixed && i < m_output->numAnatomicalStructures(); ++i)
	{
		const std::string identifier = m_output->anatomicalStructure(i)->identifier();
		const bool keptBefore = keptAtStart.count(identifier) > 0;
		const auto at = keptBefore ? keptAtStart.find(identifier) : found.find(identifier);
		if (at == (keptBefore ? keptAtStart.end() : found.end()))
			continue;
		const Found result = at->second;
		// How far the fit took it from its start, every figure that changed.
		const Eigen::Vector3d centre = result.start.center.value_or(Eigen::Vector3d::Zero());
		const std::string moved = "shifted by " + String::figure((result.pose * centre - result.start * centre).norm(), 2) + " mm, turned by " +
			String::figure(turnDegrees(result.pose.rotation, result.start.rotation), 2) + " degrees and scaled by " + String::figure(result.pose.scale / result.start.scale, 4) +
			" from where it started";
		if (result.view < 0)
			Log::warning(kASC2D3DRegistrationCategory,
				fmt::format("The fit of {} matched nothing in the views: at its best pose its radiograph covers no pixel of the views it was fitted to "
							"(it was {}); it is kept where it started",
					identifier, moved));
		else if (!(result.correlation >= matchedCorrelation))
			Log::warning(kASC2D3DRegistrationCategory,
				fmt::format("The fit of {} matched nothing in the views: at its best pose its radiograph correlates with X-ray view {} by {:.3f} where it stands "
							"(below the {} of a match; it was {}); it is kept where it started",
					identifier, result.view, result.correlation, matchedCorrelation, moved));
		else if (result.correlation < posedCorrelation)
			Log::warning(kASC2D3DRegistrationCategory,
				fmt::format("{} could not be brought to its pose in the views: at the pose found its radiograph correlates with X-ray view {} by {:.3f} where it stands, "
							"below the {} of a structure at its pose (it was {}); it is kept where it started",
					identifier, result.view, result.correlation, posedCorrelation, moved));
		else
		{
			if (!result.loose.empty())
				Log::warning(kASC2D3DRegistrationCategory,
					fmt::format("{} may not be at its pose in the views: they barely show it turning about {}, so that its turn there is not fixed by them "
								"(the fit turned it by {}; in all it {}); that turn is not to be trusted",
						identifier, result.loose, result.looseDegrees, "was " + moved));
			continue;
		}
		kept.push_back(identifier);
		if (keptBefore)
			continue;
		if (Found* restored = restoreFound(i))
		{
			evaluator->currentDeformation.linearPart = restored->start;
			std::fill(shapeCoefficients.begin(), shapeCoefficients.end(), 0.0);
			restored->pose = restored->start;
			restored->coefficients = shapeCoefficients;
			cost();
		}
	}
	endRun();
	if (canceled)
		setStatus(Canceled);
	else if (fitted == 0)
	{
		Log::error(kASC2D3DRegistrationCategory, "No structure could be fitted");
		setStatus(Error);
	}
	else if (kept.size() == found.size() + keptAtStart.size())
	{
		std::string named;
		for (std::size_t i = 0; i < kept.size(); ++i)
			named += (i == 0 ? "" : i + 1 == kept.size() ? " and " : ", ") + kept[i];
		Log::error(kASC2D3DRegistrationCategory,
			fmt::format("No structure could be fitted: the views do not show {} where the fit could bring {}", named, kept.size() == 1 ? "it" : "them"));
		setStatus(Error);
	}
	else
		setStatus(Success);
}

std::optional<Algorithm::OutputForecast> ASC2D3DRegistration::outputForecast() const
{
	return OutputForecast{false, 0, m_ownedOutput ? 1 : 0};
}

OwningDataList ASC2D3DRegistration::takeOutput()
{
	OwningDataList list;
	if (m_ownedOutput)
		list.add(std::move(m_ownedOutput));
	return list;
}

}
