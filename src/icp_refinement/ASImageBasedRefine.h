// Refines one moving structure against its fixed counterpart by registering small image crops
// around the structure. The crops (and, for the descriptor measure, the descriptor images with an
// optional distance channel) are cached in both structures' image stores under "Talvenor.Crop" and
// "Talvenor.DISADescriptor", so that a repeated call for the same pair with unchanged settings,
// sources and start transform does no image work.
//
// The registration moves the moving crop by the start transform and then, by the measure: DISA
// runs demons on the descriptor images and fits a weighted affine map to its field (weights 1 up
// to "weightMargin" from the moving meshes, exp(-d / "weightDecay") beyond); LNCC, LC2 and NCC
// run the host's parametric registration (affine unless rigid), masked around the fixed meshes;
// NONE keeps the start transform. The crop's motion is carried over to the moving meshes and
// keypoints. A failed host step, a fit that the weights do not determine, or a pose that is not
// finite gives an empty result (level 4).
#pragma once

#include "registration_interfaces/AnatomicalStructureRegistration.h"

#include "host/core/Parameter.h"

#include <memory>
#include <optional>

namespace Talvenor {

class Progress;
class SharedImage;
class SharedImageSet;

class ASImageBasedRefine : public AnatomicalStructureRegistration
{
public:
	enum AlignmentMethod : int
	{
		DISA = 0,
		LNCC = 1,
		NONE = 2,
		LC2 = 3,
		NCC = 4
	};

	// Both sets must outlive the refinement.
	ASImageBasedRefine(SharedImageSet& fixedImages, SharedImageSet& movingImages);
	~ASImageBasedRefine() override;

	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	// Both structures hold their crop and, for the descriptor measure, their descriptor images.
	bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	RegistrationType registrationType() const override { return Deformable; }

	// Fills or reuses the cache on both structures; true when both crops (and, for DISA, both
	// descriptor images) are in place. Only the linear part of `initial` (which may be null) is
	// used: the fixed crop is taken in the fixed image set moved back by it, then moved by it.
	// Failures are logged at level 4 in "AnatomyPlugin.ASImageBasedRefine" and give false; the
	// image sets are never changed.
	bool computeCropsAndDISA(AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation* initial) const;

	Parameter<AlignmentMethod> p_similarityMeasure{"similarityMeasure", DISA, this};
	Parameter<double> p_cropResolution{"cropResolution", 1.0, this};
	Parameter<double> p_cropMargin{"cropMargin", 10.0, this};
	Parameter<double> p_weightMargin{"weightMargin", 2.0, this};
	Parameter<double> p_weightDecay{"weightDecay", 2.0, this};
	Parameter<bool> p_useDistanceVolumesAsTargetChannel{"useDistanceVolumesAsTargetChannel", true, this};

	// The structure deformation that carries the moving structure's meshes and keypoints along by
	// the world map `change`: per mesh the similarity fit of its vertices' motion (scale 1 when
	// rigid), their average as the linear part L, and per vertex and keypoint the displacement
	// that L maps onto the carried point.
	static AnatomicalStructureDeformation carryOver(const AnatomicalStructure& moving, const Eigen::Matrix4d& change, bool rigid);

	// Demons pyramid depth for descriptors whose smallest sides are these: 2 below 64 voxels on
	// either side, else 3.
	static int pyramidLevels(int fixedSide, int movingSide);

	// Set by the owner before use; may stay null.
	Progress* progress = nullptr;

private:
	// The weight image of a structure's meshes on their crop grid, or null without one.
	std::unique_ptr<SharedImageSet> weightImage(const AnatomicalStructure& structure) const;
	// Demons on the descriptor copies and the weighted affine fit of its field; the fixed copy's
	// deformation slot is used during the call and emptied again.
	std::optional<Eigen::Matrix4d> registerDescriptors(SharedImageSet& fixedDescriptor, SharedImageSet& movingDescriptor, const SharedImage& movingWeights) const;

	SharedImageSet& m_fixedImages;
	SharedImageSet& m_movingImages;
};

}
