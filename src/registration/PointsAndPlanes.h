// Registers a moving structure onto a fixed one from their common keypoints and, in one mode, their
// common planes. The result is one similarity, the linear part of a structure deformation holding
// nothing else, expressed about the centroid of the moving keypoints:
// - OnlyTranslation: the translation of the centroids;
// - RotationWithoutPlanes: the least-squares similarity of the keypoints;
// - RotationWithPlanes: the translation from the keypoints, the rotation from the common plane
//   normals and the scale from the plane offsets; without common planes as RotationWithoutPlanes.
// rigid suppresses every scale estimate.
#pragma once

#include "registration_interfaces/AnatomicalStructureRegistration.h"

#include "host/core/Parameter.h"

namespace Talvenor::AnatomicalStructureRegistrations {

class PointsAndPlanes : public AnatomicalStructureRegistration
{
public:
	enum Mode : int
	{
		OnlyTranslation = 0,
		RotationWithoutPlanes = 1,
		RotationWithPlanes = 2
	};

	explicit PointsAndPlanes(Mode mode = RotationWithPlanes);

	// Empty without a common keypoint key, and (level 4) for a stored mode outside the three.
	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	// Whether the two structures share a keypoint key.
	bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	std::string whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const override;
	RegistrationType registrationType() const override { return LocalLinear; }
	// What the keypoints (one, or all on a line) leave open of the turn, or with common planes in
	// RotationWithPlanes what their normals leave open (all parallel: the turn about them); all
	// of it in OnlyTranslation, which turns nothing.
	AnatomyPluginUtils::OpenRotation openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const override;

	Parameter<Mode> p_mode{"mode", RotationWithPlanes, this};
};

}
