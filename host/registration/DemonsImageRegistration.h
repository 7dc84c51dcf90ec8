// Dense deformable registration of two multi-channel image sets (one single-channel image per
// channel, in the same order on both sides) by symmetric demons: per iteration the forces of all
// channels are summed, the field is updated and smoothed by a Gaussian; a pyramid of "numLevels"
// levels (each halving the grid) runs coarse to fine, "iterations" iterations per level.
//
// The result goes into the dense deformation attached to the fixed set (image index -1), which
// the caller makes and attaches beforehand; its field is written in place. Sign: the field u moves
// moving content onto the fixed content, moving(x) belonging at x + u(x) (equivalently
// fixed(x) ~ moving(x - u(x)) for a smooth field), so that the map x -> x + u(x), applied to the
// moving set's pose, moves the moving images onto the fixed ones.
//
// Settings: "forces" picks the gradient that drives the update (0 symmetric: the mean of the
// fixed and the warped moving gradient; 1 the fixed image's; 2 the warped moving image's);
// "minimumLevelSide" keeps every axis of the coarsest pyramid grids at least that many voxels
// long (or the image's length when shorter), so that small crops are not halved into nothing;
// "fluid" false smooths the whole field after each iteration (an elastic-like regulariser), true
// smooths only each iteration's update; "smoothing" is the Gaussian sigma of that smoothing in
// voxels.
//
// The optional weight image scales the forces: where it is 0 the field only follows its
// neighbours. compute() ends with status Error (level 4, "Registration.Demons") and the field
// untouched when the sets are empty, differ in image count, lack memory, no dense deformation
// with a field is attached to the fixed set, or "forces" is not 0, 1 or 2.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>

namespace Talvenor {

class Deformation;
class SharedImage;
class SharedImageSet;

class DemonsImageRegistration : public Algorithm
{
public:
	// Both sets must outlive the algorithm. The last argument is accepted for compatibility.
	DemonsImageRegistration(SharedImageSet* moving, SharedImageSet* fixed, bool multiChannel);
	~DemonsImageRegistration() override;

	// May be null; must outlive the computation.
	void setWeights(const SharedImage* weights) { m_weights = weights; }

	void compute() override;
	// The dense deformation the computation writes: the fixed set's.
	std::shared_ptr<Deformation> deformation() const;

	enum Forces : int
	{
		SymmetricForces = 0,
		FixedGradientForces = 1,
		MovingGradientForces = 2
	};

	Parameter<int> p_forces{"forces", SymmetricForces, this};
	Parameter<int> p_minimumLevelSide{"minimumLevelSide", 2, this};
	Parameter<bool> p_fluid{"fluid", false, this};
	Parameter<int> p_numLevels{"numLevels", 3, this};
	Parameter<int> p_iterations{"iterations", 40, this};
	Parameter<double> p_smoothing{"smoothing", 1.5, this};  // Gaussian sigma, in voxels

private:
	SharedImageSet* m_moving;
	SharedImageSet* m_fixed;
	const SharedImage* m_weights = nullptr;
};

}
