/*
 * Collects the objects that paired structures share as point classes, runs a templated ICP engine
 * on them, and moves the collection by the result. The engine gets the moving classes by mutable
 * reference, so a copy taken before the run keeps their starting positions. The deformation comes
 * from a fresh fit of those starting points to their final ones, not from the engine's own
 * matrices. Fixed class k, moving class k and copy k belong together throughout, so the lists must
 * be filled in step.
 */
#include "icp_refinement/ICP.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "icp_refinement/ICPFitPolicies.h"
#include "icp_refinement/MulticlassICP.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/RandomSampling.h"
#include "toolbox/StructurePoints.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/core/Random.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/processing/ConnectedComponents.h"
#include "host/processing/MeshToPointCloudAlgorithm.h"

#include <Eigen/Geometry>

#include <cmath>
#include <sstream>

namespace Talvenor::ASCRegistrationMethods {

using AnatomyPlugin::ContentType;
using ICPUtils::DeformationModel;
using ICPUtils::PointsWithMetadata;

namespace {

constexpr int maxIterationsCap = 10000;

// Streams the number because std::to_string has six fixed decimals and would hide small values:
// -1e-07 prints as -1e-07 here but as -0.000000 there.
std::string text(double value)
{
	std::ostringstream s;
	s << value;
	return s.str();
}

bool contributes(const AnatomicalStructure& structure)
{
	// A structure takes part unless the lookup succeeds and yields false, so a missing attribute
	// counts as yes.
	bool contributing = true;
	return !structure.attributes().param("_contributesToRegistration", contributing) || contributing;
}

// Samples each connected component separately, so a small loose piece still adds points beside a
// large one. One component without a cloud discards the points of all the others too.
std::vector<Eigen::Vector3d> sampleMesh(const Mesh& mesh)
{
	const auto [labels, components] = MeshProcessing::ConnectedComponents::labelConnectedComponents(mesh);
	const std::vector<std::unique_ptr<Mesh>> parts = MeshProcessing::ConnectedComponents::splitConnectedComponents(mesh, labels, components);
	// One generator for all components of this mesh, so each extraction starts afresh.
	Random::Generator generator(10101);
	std::vector<Eigen::Vector3d> points;
	for (std::size_t i = 0; i < parts.size(); ++i)
	{
		MeshToPointCloudAlgorithm sampler(parts[i].get());
		sampler.p_samplesPerVertex = 1;
		sampler.p_minimumFaceArea = 0.0005;
		sampler.compute();
		OwningDataList output = sampler.takeOutput();
		const std::unique_ptr<PointCloud> cloud = output.extractFirst<PointCloud>();
		if (!cloud)
			return {};
		const Eigen::Matrix4d cloudToWorld = cloud->matrixToWorld();
		for (const Eigen::Vector3d& p : cloud->takeData())
			points.push_back((cloudToWorld * p.homogeneous()).head<3>());
		// A hundredth of the component's size, rounded up, and at least one: size 40 gives 0.4 and
		// so 1 vertex, size 250 gives 2.5 and so 3.
		const double x = 0.01 * static_cast<double>(components[i].size);
		const int m = x < 1.0 ? 1 : static_cast<int>(std::ceil(x));
		const Eigen::Matrix4d toWorld = parts[i]->matrixToWorld();
		for (int v : AnatomyPluginUtils::getRandomIndices(parts[i]->numberOfVertices(), m, generator))
			points.push_back((toWorld * parts[i]->vertex(v).homogeneous()).head<3>());
	}
	return points;
}

// Uses only the upper three rows of m and never divides by w, so m must be affine. Result i
// belongs to input i.
std::vector<Eigen::Vector3d> mapped(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector3d> out;
	out.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		out.push_back(m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>());
	return out;
}

template <DeformationModel M>
bool runEngine(bool perObject, const std::vector<PointsWithMetadata>& fixed, std::vector<PointsWithMetadata>& moving, int maxIterations,
			   ICPUtils::CorrespondenceDirection direction, double interdependence, Progress* progress, ICPRunReport& report)
{
	// The class count comes from the fixed side, so both lists must have the same length and
	// order.
	const int n = static_cast<int>(fixed.size());
	const std::vector<double> weights(fixed.size(), 1.0);
	if (perObject)
		return configureAndRunICP<M, true>(fixed, moving, n, maxIterations, direction, weights, interdependence, progress, &report);
	return configureAndRunICP<M, false>(fixed, moving, n, maxIterations, direction, weights, 1.0, progress, &report);
}

}

ICP::ICP()
{
	const auto enumeration = [](ParameterBase& p, const char* values) {
		p.setType(8);
		p.setAttribute("values", values);
	};
	enumeration(p_pointsetMode, "SinglePointSetPerStructure, Everything");
	enumeration(p_deformationModel, "Translation,Rigid,RigidScaling,VolumePreserving,FullAffine");
	enumeration(p_correspondenceDirection, "ProjectOntoFixed, ProjectOntoMoving,Symmetric");
}

ICP::~ICP() = default;

std::map<std::string, ContentType> ICP::getPointsetObjects(const AnatomicalStructure& structure, bool single)
{
	std::map<std::string, ContentType> objects;
	// The array order is the priority between stores. The key sets are sorted, so begin() below is
	// the smallest key in string order, not the first one added.
	const std::pair<std::set<std::string>, ContentType> stores[] = {{structure.graphs().keys(), ContentType::Graphs},
																	 {structure.pointClouds().keys(), ContentType::PointClouds},
																	 {structure.meshes().keys(), ContentType::Meshes}};
	for (const auto& [keys, type] : stores)
	{
		if (single && !keys.empty())
		{
			objects.emplace(*keys.begin(), type);
			return objects;
		}
		// emplace leaves an existing entry alone, so a key held by both graphs and meshes stays
		// listed as graphs.
		for (const std::string& key : keys)
			objects.emplace(key, type);
	}
	return objects;
}

std::vector<Eigen::Vector3d> ICP::extractPoints(const AnatomicalStructure& structure, const std::string& key, ContentType type)
{
	std::vector<Eigen::Vector3d> points;
	if (type == ContentType::Meshes)
	{
		if (structure.meshes().has(key))
			if (const Mesh* mesh = structure.meshes()[key].value().get())
				points = sampleMesh(*mesh);
	}
	else
		points = AnatomyPluginUtils::getObjectAsVector(structure, key, type);
	// A single NaN or infinite coordinate could spread to a whole fitted matrix, so such points go
	// before a class is formed.
	const std::size_t before = points.size();
	std::erase_if(points, [](const Eigen::Vector3d& p) { return !p.allFinite(); });
	if (points.size() != before)
		Log::write(Log::Warning, "",
				   "Left out " + std::to_string(before - points.size()) + " points with non-finite coordinates of " + structure.identifier() + " " + key);
	return points;
}

bool ICP::computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving)
{
	const auto refuse = [](const std::string& message) {
		Log::write(Log::Error, "", message);
		return false;
	};
	const int mode = static_cast<int>(p_pointsetMode.value());
	const int model = static_cast<int>(p_deformationModel.value());
	const int direction = static_cast<int>(p_correspondenceDirection.value());
	const double interdependence = p_minObjectInterdependence;
	if (mode < 0 || mode > 1)
		return refuse("ICP: unknown pointsetMode " + std::to_string(mode));
	if (model < 0 || model > 4)
		return refuse("ICP: unknown deformationModel " + std::to_string(model));
	if (direction < 0 || direction > 2)
		return refuse("ICP: unknown correspondenceDirection " + std::to_string(direction));
	// Written as a negated range test so that NaN, which fails both comparisons, is refused as
	// well.
	if (!(interdependence >= 0.0 && interdependence <= 1.0))
		return refuse("ICP: minObjectInterdependence must lie in [0, 1], not " + text(interdependence));
	int maxIterations = p_maxIterations;
	if (maxIterations > maxIterationsCap)
	{
		Log::write(Log::Warning, "", "ICP: maxIterations " + std::to_string(maxIterations) + " capped at " + std::to_string(maxIterationsCap));
		maxIterations = maxIterationsCap;
	}

	std::vector<PointsWithMetadata> fixedClasses;
	std::vector<PointsWithMetadata> movingClasses;
	std::size_t total = 0;
	// Moving is passed as the source and fixed as the target, so sourceIndex counts in the moving
	// collection and targetIndex in the fixed one.
	for (const ASCDeformation::ASCorrespondence& pair : ASCDeformation::getCorrespondingStructures(moving, fixed, false))
	{
		if (!pair.unique || pair.sourceIndex < 0 || pair.targetIndex < 0)
			continue;
		const AnatomicalStructure* movingStructure = moving.anatomicalStructure(pair.sourceIndex);
		const AnatomicalStructure* fixedStructure = fixed.anatomicalStructure(pair.targetIndex);
		if (!movingStructure || !fixedStructure || !contributes(*movingStructure))
			continue;
		const std::string& identifier = movingStructure->identifier();
		const bool single = mode == static_cast<int>(SelectionMode::SinglePointSetPerStructure);
		const auto movingObjects = getPointsetObjects(*movingStructure, single);
		const auto fixedObjects = getPointsetObjects(*fixedStructure, single);
		for (const auto& [key, movingType] : movingObjects)
		{
			// Objects match by key alone, so a moving graph may meet a fixed mesh. In single mode
			// each side has already chosen its own key: if moving chose a and fixed chose b, the
			// pair adds no class.
			const auto fixedObject = fixedObjects.find(key);
			if (fixedObject == fixedObjects.end())
				continue;
			std::vector<Eigen::Vector3d> movingPoints = extractPoints(*movingStructure, key, movingType);
			std::vector<Eigen::Vector3d> fixedPoints = extractPoints(*fixedStructure, key, fixedObject->second);
			if (movingPoints.empty() || fixedPoints.empty())
			{
				Log::write(Log::Warning, "", "Skipping empty point set for " + identifier + " " + key);
				continue;
			}
			total += movingPoints.size();
			// Both lists grow together or not at all, which keeps index k the same class on both
			// sides. Both entries carry the moving type, the one used to look the object up again
			// when the deformation is built.
			movingClasses.emplace_back(movingType, identifier, key, std::move(movingPoints));
			fixedClasses.emplace_back(movingType, identifier, key, std::move(fixedPoints));
		}
	}
	// A class is added only with points on both sides, so a total of 0 means that there is no
	// class at all.
	if (total == 0)
		return refuse("No suitable point sets found for computing ICP correspondences.");

	// Must be copied before the run, because afterwards movingClasses holds the targets of the fit
	// and no longer its sources.
	const std::vector<PointsWithMetadata> original = movingClasses;
	// The comparison is exact: 0.999 already gives one matrix per class.
	const bool perObject = interdependence != 1.0;
	ICPRunReport report;
	bool ran = false;
	switch (static_cast<DeformationModel>(model))
	{
	case DeformationModel::Translation:
		ran = runEngine<DeformationModel::Translation>(perObject, fixedClasses, movingClasses, maxIterations, p_correspondenceDirection, interdependence,
														progress, report);
		break;
	case DeformationModel::Rigid:
		ran = runEngine<DeformationModel::Rigid>(perObject, fixedClasses, movingClasses, maxIterations, p_correspondenceDirection, interdependence, progress,
												  report);
		break;
	case DeformationModel::RigidScaling:
		ran = runEngine<DeformationModel::RigidScaling>(perObject, fixedClasses, movingClasses, maxIterations, p_correspondenceDirection, interdependence,
														 progress, report);
		break;
	case DeformationModel::VolumePreserving:
		ran = runEngine<DeformationModel::VolumePreserving>(perObject, fixedClasses, movingClasses, maxIterations, p_correspondenceDirection,
															 interdependence, progress, report);
		break;
	case DeformationModel::FullAffine:
		ran = runEngine<DeformationModel::FullAffine>(perObject, fixedClasses, movingClasses, maxIterations, p_correspondenceDirection, interdependence,
													   progress, report);
		break;
	}
	if (!ran)
	{
		if (report.canceled)
			Log::write(Log::Warning, "", "ICP was cancelled");
		return false;
	}

	// One weight of 1 per point, in the same nested shape as the classes. Point j of class k is
	// paired with its own final position, so the engine must keep the order and number of points.
	std::vector<std::vector<double>> weights;
	weights.reserve(original.size());
	for (const PointsWithMetadata& c : original)
		weights.emplace_back(c.points.size(), 1.0);
	const ICPUtils::PairedPointsWithMetadataVector pairs(original, movingClasses, weights);

	std::optional<ASCDeformation> deformation;
	if (perObject)
	{
		// Fits a full affine matrix whatever model the engine used, since an affine matrix can
		// express each of the five. With outside influence 0, each class is fitted from its own
		// pairs alone.
		ICPUtils::PerObjectAffineLinearFit<DeformationModel::FullAffine> fit(static_cast<int>(original.size()));
		fit.p_robust = false;
		fit.p_outsideInfluence = 0.0;
		deformation = ICPUtils::fitDeformation(fit, moving, pairs);
	}
	else
	{
		ICPUtils::Correspondences correspondences;
		correspondences.reserve(static_cast<std::size_t>(pairs.classOffsets.back()));
		for (std::size_t k = 0; k < original.size(); ++k)
			for (std::size_t j = 0; j < original[k].points.size(); ++j)
				correspondences.emplace_back(static_cast<int>(k), static_cast<int>(j));
		Eigen::Matrix4d a;
		const bool fitted = ICPUtils::fitMatrixToPoints<DeformationModel::FullAffine>(pairs, Eigen::Matrix4d::Identity(), correspondences, a,
																					  std::vector<double>(original.size(), 1.0), false);
		// The inverse serves only as a test here. A singular or non-finite matrix leaves
		// deformation empty, which the refusal below reports.
		if (fitted && ICPUtils::affineInverse(a))
		{
			// Grouped because the result holds one deformation per identifier: storing class by
			// class would replace the earlier classes of the same structure.
			std::map<std::string, std::vector<std::size_t>> classesByIdentifier;
			for (std::size_t k = 0; k < original.size(); ++k)
				classesByIdentifier[original[k].identifier].push_back(k);
			deformation.emplace(ScaledIso3(std::optional<Eigen::Vector3d>()));
			for (const auto& [identifier, classes] : classesByIdentifier)
			{
				const AnatomicalStructure* structure = moving.anatomicalStructureByIdentifier(identifier);
				if (!structure)
					continue;
				AnatomicalStructureDeformation s{ScaledIso3(std::optional<Eigen::Vector3d>())};
				// Reads the object from the collection again, so a mesh is moved by its own points
				// and not by the sample that served the fit.
				const auto emplace = [&](const std::string& key, ContentType type) {
					const std::vector<Eigen::Vector3d> p = AnatomyPluginUtils::getObjectAsVector(*structure, key, type);
					if (!p.empty())
						s.emplacePointwiseDeformation(key, type, p, mapped(a, p));
				};
				// With a single class, everything the structure holds under its key moves along,
				// for example keypoints beside a mesh. With several, each class moves only the
				// object of its own type.
				if (classes.size() == 1)
					for (ContentType type : {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints, ContentType::Splines, ContentType::Graphs})
						emplace(original[classes.front()].key, type);
				else
					for (std::size_t k : classes)
						emplace(original[k].key, original[k].contentType);
				s.factorOutCommonLinearPart(false);
				deformation->structureDeformations[identifier] = s;
			}
			deformation->factorOutCommonLinearPart(true, false, nullptr);
			deformation->clean(1e-6);
		}
	}
	if (!deformation)
		return refuse("ICP found no finite, invertible transform for the moving structures");
	return applyDeformation(moving, *deformation, moving, false, false);
}

}
