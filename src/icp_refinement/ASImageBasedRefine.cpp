/*
 * Aligns a moving structure's image crop with its fixed counterpart and turns the crop's movement
 * into a structure deformation. computeRegistration first lets computeCropsAndDISA fill or reuse
 * the entries in both structures' image stores, then works on deep copies of them. Each measure
 * leaves its outcome in one place, the pose of the copied moving crop. Comparing that pose with
 * the one before the start transform gives a single world map, which carryOver applies to meshes
 * and keypoints. The crops are stored last, so their presence, which canRegister tests, marks a
 * completed fill.
 */
#include "icp_refinement/ASImageBasedRefine.h"

#include "collections/AnatomicalKeys.h"
#include "deformation/ApplyDeformation.h"
#include "icp_refinement/AffineFieldFit.h"
#include "icp_refinement/RefinementFormulas.h"
#include "model/AnatomicalStructure.h"
#include "model/SimilarityFitting.h"
#include "toolbox/BoundingGrids.h"
#include "toolbox/MaskAnatomicalStructure.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/SplitChannelsAlgorithm.h"
#include "host/registration/DISAFeaturesAlgorithm.h"
#include "host/registration/DemonsImageRegistration.h"
#include "host/registration/ImageRegistration.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <sstream>

namespace Talvenor {

namespace {

const char* const kASImageBasedRefineCategory = "AnatomyPlugin.ASImageBasedRefine";
const char* const combinedAttribute = "combinedWithDistanceVolume";
// The sources a cached pair was made from: which image sets (and their content and placement)
// and which start transform. Kept as an attribute of the moving crop entry.
const char* const sourcesAttribute = "sources";

// An entry counts when it is valid and its pointer is set, even if the mesh has no vertices;
// carryOver therefore tests the vertex count itself.
bool holdsMesh(const AnatomicalStructure& structure)
{
	for (const auto& entry : structure.meshes())
		if (entry.second.isValid() && entry.second.value())
			return true;
	return false;
}

// Only meshes count towards the box, so keypoints and the crops stored on the structure do not
// widen the grid. Callers must handle an empty result.
std::optional<ImageDescriptorWorld> meshGrid(const AnatomicalStructure& structure, double spacing, double margin)
{
	return AnatomyPluginUtils::boundingImageDescriptorWorld(structure, spacing, margin, std::nullopt, {AnatomyPlugin::ContentType::Meshes});
}

// Identifies each image by address, memory version and pose, so that replacing, editing or moving
// an image changes the text. The pose is written row by row: i = 6 gives row 1, column 2.
void describeSet(std::ostringstream& out, const SharedImageSet& set)
{
	out << &set << ':' << set.size();
	for (const auto& image : set.images())
	{
		out << ';' << image.get() << '@' << image->memVersion();
		const Eigen::Matrix4d& m = image->matrixToWorld();
		for (int i = 0; i < 16; ++i)
			out << ',' << m(i / 4, i % 4);
	}
}

std::string sourcesText(const SharedImageSet& fixedImages, const SharedImageSet& movingImages, const ScaledIso3& start)
{
	std::ostringstream out;
	// Seventeen significant digits reproduce a double exactly. With the stream's default of six, a
	// small shift of an image or of the start transform could leave the text, and so the cache,
	// unchanged.
	out.precision(17);
	out << "fixed ";
	describeSet(out, fixedImages);
	out << " moving ";
	describeSet(out, movingImages);
	out << " start";
	const Eigen::Matrix4d t = start.toMatrix();
	for (int i = 0; i < 16; ++i)
		out << ',' << t(i / 4, i % 4);
	return out.str();
}

std::unique_ptr<SharedImageSet> computeDISA(SharedImageSet& crop)
{
	DISAFeaturesAlgorithm features(&crop);
	features.compute();
	OwningDataList output = features.takeOutput();
	std::unique_ptr<Data> first = output.extractFirstImage(0, 0);
	if (features.status() != Algorithm::Success)
		return nullptr;
	auto* set = dynamic_cast<SharedImageSet*>(first.get());
	if (!set)
		return nullptr;
	// Ownership moves to the returned pointer only once the cast has succeeded; on the earlier
	// returns `first` still frees the data.
	first.release();
	return std::unique_ptr<SharedImageSet>(set);
}

// One single-channel image per descriptor channel, in channel order, followed by the distance
// channel of the structure when combining.
std::unique_ptr<SharedImageSet> descriptorImage(const SharedImageSet& descriptor, const AnatomicalStructure& structure, bool combine)
{
	SplitChannelsAlgorithm split(&descriptor);
	split.compute();
	OwningDataList output = split.takeOutput();
	std::vector<std::unique_ptr<Data>> channels = output.extractAllImages(0, 0);
	if (channels.empty())
		return nullptr;
	auto* first = dynamic_cast<SharedImageSet*>(channels.front().get());
	if (!first)
		return nullptr;
	// The channels go into an emptied clone of the first set in their output order, which keeps
	// channel n of the fixed descriptor opposite channel n of the moving one.
	std::unique_ptr<SharedImageSet> result = first->clone(SharedImageSet::CloneWithoutImages);
	for (const auto& channel : channels)
		if (auto* set = dynamic_cast<SharedImageSet*>(channel.get()); set && !set->empty())
			result->add(set->getShared(-1));
	if (result->empty())
		return nullptr;
	if (combine && holdsMesh(structure))
	{
		// The distance image takes grid and pose from the first descriptor channel, so it lines up
		// with the others voxel by voxel. This needs a descriptor that already lies in the
		// structure's own world space. A failure gives up the whole set, because a set lacking
		// this channel would not match the other structure's channel count.
		std::unique_ptr<SharedImage> distance = AnatomyPluginUtils::distanceImage(structure, result->get(0)->descriptorWorld());
		if (!distance || !RefinementFormulas::assignDistanceChannel(*distance))
		{
			Log::error(kASImageBasedRefineCategory, "Failed to compute distance image for combining with DISA descriptor");
			return nullptr;
		}
		result->add(std::shared_ptr<SharedImage>(std::move(distance)));
	}
	return result;
}

// The flag belongs to the store entry, so this is called after the descriptor has been stored.
void setCombined(KeyValueStore<std::unique_ptr<SharedImageSet>>& store, bool combine)
{
	store[std::string(Keys::DISADescriptor::key)].modify(std::function<void(Properties&)>([combine](Properties& attributes) { attributes.setParam(combinedAttribute, combine); }));
}

// An entry without the attribute counts as a mismatch for either value of `combine`, which leads
// to a recomputation.
bool recordsCombined(const KeyValueStore<std::unique_ptr<SharedImageSet>>& store, bool combine)
{
	bool recorded = false;
	return store[std::string(Keys::DISADescriptor::key)].attributes().param(combinedAttribute, recorded) && recorded == combine;
}

}

ASImageBasedRefine::ASImageBasedRefine(SharedImageSet& fixedImages, SharedImageSet& movingImages)
	: m_fixedImages(fixedImages)
	, m_movingImages(movingImages)
{
	p_similarityMeasure.setType(8);
	// The names stand in the order of the AlignmentMethod values 0 to 4; a new measure has to take
	// the same position in both.
	p_similarityMeasure.setAttribute("values", "DISA,LNCC,NONE,LC2,NCC");
	p_cropResolution.setAttribute("suffix", " mm");
	p_cropMargin.setAttribute("suffix", " mm");
}

ASImageBasedRefine::~ASImageBasedRefine() = default;

// Tests only that the keys are present, not that the entries hold images, so computeRegistration
// checks for null and empty sets again. The rigid flag and the initial deformation play no part.
bool ASImageBasedRefine::canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const
{
	const std::string crop = std::string(Keys::Crop::key);
	const std::string descriptor = std::string(Keys::DISADescriptor::key);
	if (!fixed.images().has(crop) || !moving.images().has(crop))
		return false;
	return p_similarityMeasure.value() != DISA || (fixed.images().has(descriptor) && moving.images().has(descriptor));
}

bool ASImageBasedRefine::computeCropsAndDISA(AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation* initial) const
{
	const double resolution = p_cropResolution.value();
	const double margin = p_cropMargin.value();
	// NaN would pass the comparison with zero, hence the separate finiteness tests. A negative
	// margin is accepted.
	if (!std::isfinite(resolution) || resolution <= 0.0 || !std::isfinite(margin))
	{
		Log::error(kASImageBasedRefineCategory, "The crop resolution must be positive and the crop margin finite");
		return false;
	}
	const AlignmentMethod measure = p_similarityMeasure.value();
	if (measure != DISA && measure != LNCC && measure != NONE && measure != LC2 && measure != NCC)
	{
		Log::error(kASImageBasedRefineCategory, "Unknown similarity measure " + std::to_string(static_cast<int>(measure)));
		return false;
	}
	const ScaledIso3 start = initial ? initial->linearPart : ScaledIso3();
	// Both structures need a mesh, since a distance channel on one side only would give the two
	// descriptors different channel counts.
	const bool combine = p_useDistanceVolumesAsTargetChannel.value() && holdsMesh(fixed) && holdsMesh(moving);

	std::optional<ImageDescriptorWorld> grid;
	// The moving meshes take precedence in defining the crop grid; the fixed meshes are consulted
	// only when the moving ones yield no grid.
	if (holdsMesh(moving))
		grid = meshGrid(moving, resolution, margin);
	if (!grid && holdsMesh(fixed))
	{
		if (auto fixedGrid = meshGrid(fixed, resolution, margin))
		{
			ImageDescriptorWorld moved = *fixedGrid;
			if (applyScaledIso3(*fixedGrid, start, moved, false))
				grid = moved;
		}
	}
	if (!grid)
	{
		Log::error(kASImageBasedRefineCategory, "Failed to estimate the domain of the moving image");
		return false;
	}

	auto& fixedStore = fixed.images();
	auto& movingStore = moving.images();
	const std::string cropKey = std::string(Keys::Crop::key);
	const std::string descriptorKey = std::string(Keys::DISADescriptor::key);
	const std::string sources = sourcesText(m_fixedImages, m_movingImages, start);
	if (movingStore.has(cropKey))
	{
		const auto& movingCropEntry = std::as_const(movingStore)[cropKey];
		const SharedImageSet* cached = movingCropEntry.value().get();
		std::string cachedSources;
		// The order of the tests matters: the pointer is checked before its first image is read,
		// and the keys are checked before recordsCombined looks the entries up. Grid, combine flag
		// and source text must all agree, so a changed resolution, margin, image or start
		// transform is noticed.
		const bool valid = cached && !cached->empty() && cached->get(0)->descriptorWorld().isApprox(*grid, ImageDescriptorWorld::CompareGrid) && movingStore.hasAll(descriptorKey, cropKey) &&
						   fixedStore.hasAll(descriptorKey, cropKey) && recordsCombined(movingStore, combine) && recordsCombined(fixedStore, combine) &&
						   movingCropEntry.attributes().param(sourcesAttribute, cachedSources) && cachedSources == sources;
		if (valid)
		{
			Log::info(kASImageBasedRefineCategory, "Re-using old crops and descriptors");
			return true;
		}
		Log::info(kASImageBasedRefineCategory, "Recomputing crops and descriptors since settings changed");
		// The old entries of both structures go together. If a later step fails, no crop is left
		// behind, canRegister says no, and old images cannot be paired with new ones.
		for (auto* store : {&movingStore, &fixedStore})
			for (const std::string& key : {cropKey, descriptorKey})
				if (store->has(key))
					store->take(key);
	}

	// The distance image itself is dropped. The call only establishes that one can be computed on
	// this grid before any image is resampled.
	if (holdsMesh(moving) && !AnatomyPluginUtils::distanceImage(moving, *grid))
	{
		// The old entries are gone already: say why nothing replaces them.
		Log::error(kASImageBasedRefineCategory, "Failed to compute the distance image of the moving structure on the crop grid");
		return false;
	}

	std::unique_ptr<SharedImageSet> movingCrop = AnatomyPluginUtils::resampleTo(m_movingImages, *grid);
	std::unique_ptr<SharedImageSet> fixedCrop;
	if (!m_fixedImages.empty())
	{
		// The fixed images are moved back by the start transform so that both crops can be sampled
		// on the one grid around the moving structure. With a start of +5 mm in x, fixed content
		// at x = 105 is sampled at x = 100, and the crop is later put back at 105. The deep copy
		// is needed because the transform is written in place and the member set must stay as it
		// is.
		std::unique_ptr<SharedImageSet> fixedCopy = m_fixedImages.clone(SharedImageSet::CloneDeep);
		if (applyScaledIso3(*fixedCopy, start.inverse(), *fixedCopy, nullptr))
			fixedCrop = AnatomyPluginUtils::resampleTo(*fixedCopy, *grid);
	}
	if (!fixedCrop || fixedCrop->empty())
	{
		Log::error(kASImageBasedRefineCategory, "Failed to resample fixed image");
		return false;
	}
	if (m_movingImages.empty() || !movingCrop || movingCrop->empty())
	{
		Log::error(kASImageBasedRefineCategory, "Failed to resample moving image");
		return false;
	}

	Progress::Task task(progress, 2, "Computing descriptors");
	if (measure == DISA)
	{
		// Both descriptors are computed while the two crops still share one grid and pose. The
		// moving one is skipped if the fixed one fails.
		std::unique_ptr<SharedImageSet> fixedDescriptor = computeDISA(*fixedCrop);
		std::unique_ptr<SharedImageSet> movingDescriptor = fixedDescriptor ? computeDISA(*movingCrop) : nullptr;
		if (!fixedDescriptor || !movingDescriptor)
		{
			Log::error(kASImageBasedRefineCategory, "Failed to compute descriptors");
			return false;
		}
		task.incrementStep(1);
		// The fixed descriptor returns to its own world position before descriptorImage runs,
		// because the distance channel is computed from the fixed meshes, which were never moved
		// back.
		applyScaledIso3(*fixedDescriptor, start, *fixedDescriptor, nullptr);
		// Both sets are built and stored before either result is tested. If one is missing the
		// function ends here, before the crops are stored, so a lone descriptor is not taken for a
		// usable pair.
		const bool fixedStored = fixedStore.set(descriptorKey, descriptorImage(*fixedDescriptor, fixed, combine)) != nullptr;
		const bool movingStored = movingStore.set(descriptorKey, descriptorImage(*movingDescriptor, moving, combine)) != nullptr;
		if (!fixedStored || !movingStored)
		{
			Log::error(kASImageBasedRefineCategory, "Failed to compute distance volumes");
			return false;
		}
		setCombined(fixedStore, combine);
		setCombined(movingStore, combine);
		task.incrementStep(1);
	}

	// Undoes the inverse start transform applied before resampling, so that the stored crop lies
	// where the fixed images lie.
	applyScaledIso3(*fixedCrop, start, *fixedCrop, nullptr);
	fixedStore[cropKey] = std::move(fixedCrop);
	movingStore[cropKey] = std::move(movingCrop);
	// Set after the crop has been moved into the store, since the attribute is kept on the entry
	// and not in the image set.
	movingStore[cropKey].modify(std::function<void(Properties&)>([&sources](Properties& attributes) { attributes.setParam(sourcesAttribute, sources); }));
	return true;
}

// Uses the structure's own mesh grid with the crop settings, so the weights of the fixed structure
// lie on a different grid from those of the moving one. Null means no weights: the DISA branch
// cannot go on without moving weights, while the parametric branch can run unweighted.
std::unique_ptr<SharedImageSet> ASImageBasedRefine::weightImage(const AnatomicalStructure& structure) const
{
	if (!holdsMesh(structure))
		return nullptr;
	const std::optional<ImageDescriptorWorld> grid = meshGrid(structure, p_cropResolution.value(), p_cropMargin.value());
	if (!grid)
		return nullptr;
	std::unique_ptr<SharedImage> distance = AnatomyPluginUtils::distanceImage(structure, *grid);
	if (!distance || !RefinementFormulas::assignDistanceWeight(*distance, p_weightMargin.value(), p_weightDecay.value()))
		return nullptr;
	return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(distance)));
}

std::optional<AnatomicalStructureDeformation> ASImageBasedRefine::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	const double weightMargin = p_weightMargin.value();
	const double weightDecay = p_weightDecay.value();
	// Checked before any image work and for every measure, even for NONE, which uses no weights.
	if (!std::isfinite(weightMargin) || !std::isfinite(weightDecay) || weightDecay <= 0.0)
	{
		Log::error(kASImageBasedRefineCategory, "The weight decay must be positive and the weight margin finite");
		return std::nullopt;
	}
	const ScaledIso3 start = initial ? initial->linearPart : ScaledIso3();
	// The cache lives in the structures' image stores; filling it is the one change a
	// registration makes to the pair.
	computeCropsAndDISA(const_cast<AnatomicalStructure&>(fixed), moving, initial);
	if (!canRegister(fixed, moving, rigid, initial))
		return std::nullopt;

	const std::string cropKey = std::string(Keys::Crop::key);
	const SharedImageSet* fixedCropEntry = fixed.images()[cropKey].value().get();
	const SharedImageSet* movingCropEntry = std::as_const(moving.images())[cropKey].value().get();
	// canRegister has only shown that the keys exist; the entries may still be null or empty.
	if (!fixedCropEntry || !movingCropEntry || fixedCropEntry->empty() || movingCropEntry->empty())
		return std::nullopt;
	// Masking and pose changes below act on these deep copies. Working on the stored crops would
	// spoil them for the next call that reuses the cache.
	std::unique_ptr<SharedImageSet> fixedCrop = fixedCropEntry->clone(SharedImageSet::CloneDeep);
	std::unique_ptr<SharedImageSet> movingCrop = movingCropEntry->clone(SharedImageSet::CloneDeep);
	// Taken before the start transform is applied, so the final change contains the start
	// transform as well as the refinement.
	const Eigen::Matrix4d before = movingCrop->get(0)->matrixToWorld();
	if (!applyScaledIso3(*movingCrop, start, *movingCrop, nullptr))
		return std::nullopt;

	// The moving weights follow the moving crop by the start transform, while the fixed weights
	// need no move. Weights that cannot be moved are dropped, as they would lie beside the crop.
	std::unique_ptr<SharedImageSet> movingWeights = weightImage(moving);
	if (movingWeights && !applyScaledIso3(*movingWeights, start, *movingWeights, nullptr))
		movingWeights.reset();
	std::unique_ptr<SharedImageSet> fixedWeights = weightImage(fixed);

	const AlignmentMethod measure = p_similarityMeasure.value();
	if (measure == DISA)
	{
		// Both the demons run and the affine fit read the moving weights, and the fixed weights do
		// not stand in for them here.
		if (!movingWeights)
			return std::nullopt;
		const std::string descriptorKey = std::string(Keys::DISADescriptor::key);
		const SharedImageSet* fixedDescriptorEntry = fixed.images()[descriptorKey].value().get();
		const SharedImageSet* movingDescriptorEntry = std::as_const(moving.images())[descriptorKey].value().get();
		if (!fixedDescriptorEntry || !movingDescriptorEntry || fixedDescriptorEntry->empty() || movingDescriptorEntry->empty())
			return std::nullopt;
		std::unique_ptr<SharedImageSet> fixedDescriptor = fixedDescriptorEntry->clone(SharedImageSet::CloneDeep);
		std::unique_ptr<SharedImageSet> movingDescriptor = movingDescriptorEntry->clone(SharedImageSet::CloneDeep);
		if (!applyScaledIso3(*movingDescriptor, start, *movingDescriptor, nullptr))
			return std::nullopt;
		std::optional<Eigen::Matrix4d> affine = registerDescriptors(*fixedDescriptor, *movingDescriptor, *movingWeights->get(0));
		if (!affine)
			return std::nullopt;
		// The fit describes displacements, so the identity is added to turn it into a map of
		// positions. A uniform shift of 3 mm in x gives the row (0, 0, 0, 3), which becomes (1, 0,
		// 0, 3) and sends x = 10 to 13. Row 3 is already (0, 0, 0, 1) and must not be touched.
		for (int a = 0; a < 3; ++a)
			(*affine)(a, a) += 1.0;
		for (const auto& image : movingCrop->images())
			image->setMatrixToWorld(*affine * image->matrixToWorld());
	}
	// NONE enters neither branch, so its crop keeps the pose given by the start transform.
	if (measure == LNCC || measure == LC2 || measure == NCC)
	{
		ImageRegistration registration(fixedCrop.get(), movingCrop.get(), 0, true);
		registration.setProgress(progress);
		ParametricImageRegistration& parametric = registration.parametric();
		// The registration runs twice on the same crops, with the fixed crop masked anew in
		// between. Nothing resets the moving crop's pose after the first run, and both runs must
		// succeed.
		AnatomicalStructureProcessing::MaskAnatomicalStructure::mask(*fixedCrop, fixed, 10.0);
		parametric.setAffine(!rigid);
		parametric.setSimilarityMeasure(measure == LNCC ? ParametricImageRegistration::LNCC : measure == LC2 ? ParametricImageRegistration::LC2 : ParametricImageRegistration::NCC);
		// Weights are given for one side only, and the moving ones take precedence. Both weight
		// sets are declared outside this branch and so outlive the registration object.
		if (movingWeights)
			parametric.setWeights(nullptr, movingWeights->get(0));
		else if (fixedWeights)
			parametric.setWeights(fixedWeights->get(0), nullptr);
		registration.compute();
		if (registration.status() != Algorithm::Success)
			return std::nullopt;
		AnatomicalStructureProcessing::MaskAnatomicalStructure::mask(*fixedCrop, fixed, -2.0);
		registration.compute();
		if (registration.status() != Algorithm::Success)
			return std::nullopt;
	}

	// The world map from the original moving pose to the final one. For NONE, with start S and
	// original pose M, this is S * M * inverse(M) = S. Only the first image of the crop is read.
	const Eigen::Matrix4d change = movingCrop->get(0)->matrixToWorld() * before.inverse();
	// A singular pose would put infinities or NaN into the inverse; stopping here keeps them out
	// of the meshes and keypoints.
	if (!change.allFinite())
	{
		Log::error(kASImageBasedRefineCategory, "The registration reached no finite pose");
		return std::nullopt;
	}
	return carryOver(moving, change, rigid);
}

std::optional<Eigen::Matrix4d> ASImageBasedRefine::registerDescriptors(SharedImageSet& fixedDescriptor, SharedImageSet& movingDescriptor, const SharedImage& movingWeights) const
{
	// The field reaches five voxels beyond every face of the fixed descriptor's grid.
	const SharedImage& first = *fixedDescriptor.get(0);
	ImageDescriptor grid = first.descriptor();
	grid.setDimensions(first.descriptor().dimensions() + Eigen::Vector3i::Constant(10), 3);
	auto dense = std::make_shared<GlDenseDeformation>(grid);
	// The grid size depends on the crop settings, so the allocation is tested before the field is
	// used.
	if (!dense->hasField())
	{
		Log::error(kASImageBasedRefineCategory, "Failed to allocate the displacement field");
		return std::nullopt;
	}
	dense->displacementField().setMatrixToWorld(first.matrixToWorld());
	// The field is attached to the fixed descriptor, which is also why that descriptor is the
	// second argument of the demons run, the reverse of the order used for ImageRegistration.
	fixedDescriptor.setDeformation(dense, -1);
	const int numLevels = pyramidLevels(first.descriptor().dimensions().minCoeff(), movingDescriptor.get(0)->descriptor().dimensions().minCoeff());
	DemonsImageRegistration demons(&movingDescriptor, &fixedDescriptor, true);
	// The coarsest grids keep 10 voxels per axis, so that the smallest crops still have a pyramid;
	// smoothing the whole field (not only its updates) keeps it near the smooth motion that the
	// affine fit then summarises.
	demons.setWeights(&movingWeights);
	demons.p_forces.setValue(DemonsImageRegistration::SymmetricForces);
	demons.p_minimumLevelSide.setValue(10);
	demons.p_fluid.setValue(false);
	Properties settings;
	settings.setParam("numLevels", numLevels);
	demons.configure(&settings);
	demons.p_smoothing.setValue(2.0);
	demons.setProgress(progress);
	demons.compute();
	// Detached before the status is tested, so that the failure path clears the slot too. The
	// local shared pointer keeps the field alive for the fit below.
	fixedDescriptor.setDeformation(nullptr, -1);
	if (demons.status() != Algorithm::Success)
	{
		Log::error(kASImageBasedRefineCategory, "The descriptor registration failed");
		return std::nullopt;
	}
	return RefinementFormulas::fitMatrix(dense->displacementField(), movingWeights);
}

// The smaller side decides: the floor of its base-2 logarithm minus 3, held between 2 and 3. Sides
// 200 and 40 give min(7, 5) - 3 = 2; sides 64 and 64 give 6 - 3 = 3; larger crops stay at 3.
// Raising a side to at least 2 keeps the logarithm finite for 0.
int ASImageBasedRefine::pyramidLevels(int fixedSide, int movingSide)
{
	auto level = [](int side) { return static_cast<int>(std::floor(std::log2(std::max(2, side)))); };
	return std::min(3, std::max(2, std::min(level(fixedSide), level(movingSide)) - 3));
}

// Works in two passes. The first collects each mesh's points and its similarity fit; the
// displacements have to wait for the second, because they are relative to the average of all fits.
AnatomicalStructureDeformation ASImageBasedRefine::carryOver(const AnatomicalStructure& moving, const Eigen::Matrix4d& change, bool rigid)
{
	auto apply = [&change](const Eigen::Vector3d& p) {
		const Eigen::Vector4d q = change * p.homogeneous();
		return Eigen::Vector3d(q.head<3>() / q(3));
	};
	struct MeshPoints
	{
		std::string key;
		Eigen::Matrix3Xd source, target;
	};
	std::vector<MeshPoints> meshes;
	std::vector<ScaledIso3> fits;
	for (const auto& [key, entry] : moving.meshes())
	{
		const Mesh* mesh = entry.isValid() ? entry.value().get() : nullptr;
		// Such meshes get no entry in the result and no say in the average.
		if (!mesh || mesh->numberOfVertices() == 0)
			continue;
		const Eigen::Matrix4d toWorld = mesh->matrixToWorld();
		MeshPoints points{key, Eigen::Matrix3Xd(3, mesh->numberOfVertices()), Eigen::Matrix3Xd(3, mesh->numberOfVertices())};
		for (int j = 0; j < mesh->numberOfVertices(); ++j)
		{
			// Points are compared in world space, since `change` is a world map; the mesh matrix
			// is taken to be affine, so there is no division by the fourth coordinate.
			points.source.col(j) = (toWorld * mesh->vertex(j).homogeneous()).head<3>();
			points.target.col(j) = apply(points.source.col(j));
		}
		const AnatomyPluginUtils::FitSubject subject("mesh '" + key + "' of '" + moving.identifier() + "'");
		ScaledIso3 fit = AnatomyPluginUtils::fitScaledIso3(points.source, points.target, true, true);
		// Resetting the scale does not lose motion: whatever the linear part leaves out ends up in
		// the displacements.
		if (rigid)
			fit.scale = 1.0;
		fits.push_back(fit);
		meshes.push_back(std::move(points));
	}
	ScaledIso3 linear = averageScaledIso3(fits, std::nullopt);
	if (rigid)
		linear.scale = 1.0;
	// Every entry is expressed relative to the common linear part, so that L(s + r) lands on the
	// carried point for each of several meshes, not only for one.
	const Eigen::Matrix4d back = linear.inverse().toMatrix();
	// Takes a carried point back through L. If L shifts x by 4 and a vertex goes from 10 to 16,
	// the point comes back as 12, the displacement is 2, and L(10 + 2) gives 16 again.
	auto unmap = [&back](const Eigen::Vector3d& p) {
		const Eigen::Vector4d q = back * p.homogeneous();
		return Eigen::Vector3d(q.head<3>() / q(3));
	};
	AnatomicalStructureDeformation result(linear);
	for (const MeshPoints& points : meshes)
	{
		// Displacements are stored in vertex order, so they fit only a mesh with the same vertices
		// in the same order.
		std::vector<Eigen::Vector3d> displacements(static_cast<std::size_t>(points.source.cols()));
		for (Eigen::Index j = 0; j < points.source.cols(); ++j)
			displacements[static_cast<std::size_t>(j)] = unmap(points.target.col(j)) - points.source.col(j);
		// The default transform adds no second linear part per mesh; the common one already covers
		// it.
		result.meshDeformations.insert_or_assign(points.key, AnatomicalStructurePointwiseDeformation(ScaledIso3(), std::move(displacements)));
	}
	for (const auto& [key, entry] : moving.keypoints())
	{
		// Invalid or non-finite keypoints are left out of the result instead of receiving a
		// displacement.
		if (!entry.isValid() || !entry.value().allFinite())
			continue;
		const Eigen::Vector3d& p = entry.value();
		result.keypointDeformations[key] = {p, unmap(apply(p)) - p};
	}
	return result;
}

}
