// The step that moves the whole moving collection by one translation towards the fixed one: the
// per-axis median of one difference vector per uniquely paired structure, so that a single badly
// placed structure does not pull the rest. A pair's vector is the mean difference of the centres
// of the first content kind (keypoints, graphs, splines, point clouds, meshes, images) whose keys
// both structures hold, else the difference of the structures' centres. Moving structures whose
// "_contributesToRegistration" is false give no vector; frozen ones stay where they are.
#pragma once

#include "registration_interfaces/ASCRegistrationMethod.h"

#include <Eigen/Core>

#include <vector>

namespace Talvenor::ASCRegistrationMethods {

class AlignStructuresByTranslation : public ASCRegistrationMethod
{
public:
	// False, with "No structures to align" (level 4) and the collection unchanged, when neither a
	// pair nor the two collections' centres give a vector; before it, each structure that offers
	// no position is named at level 3 with its side and why (an image set without mass, as a label
	// map without a label; a mesh without vertices; no content). False too when the collection
	// cannot be moved by the translation found (one too large to apply).
	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override;
	std::string identifier() const override { return "AlignStructuresByTranslation"; }
	std::string name() const override { return "Align Structures by Translation"; }

	// Per axis, the value at index n / 2 of the sorted values: the median for odd n, the upper of
	// the two middle values for even n. Zero for no vector.
	static Eigen::Vector3d upperMedian(const std::vector<Eigen::Vector3d>& vectors);
};

}
