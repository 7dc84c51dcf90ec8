// Linear registration of a moving image onto a fixed one by maximising a voxel-weighted similarity
// over the fixed image's voxels: normalised cross-correlation (NCC), its local form under a
// Gaussian window of two voxels (LNCC), or the linear correlation of linear combinations (LC2:
// per window, the part of the fixed intensities' variance explained by a linear fit of the
// moving intensity and its gradient magnitude, averaged with the windows' variance as weight).
// The transform is rigid (6 parameters) or affine (12: rotation, translation, per-axis scale and
// shear) about the fixed image's centre, optimised without gradients by BOBYQA.
//
// The weight of a fixed voxel is the product of the fixed image's mask (when the set has one),
// the fixed weight image and the moving weight image, which moves with the moving image; each
// weight image is read trilinearly at the voxel's world position, 0 outside its grid. Moving
// samples outside the moving grid do not count.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace Talvenor {

class SharedImage;
class SharedImageSet;

class ParametricImageRegistration
{
public:
	// The measure codes of the similarity-measure factory that this registration knows.
	enum Measure : int
	{
		NCC = 2,
		LNCC = 3,
		LC2 = 4
	};

	void setAffine(bool affine) { m_affine = affine; }
	bool affine() const { return m_affine; }
	// Refuses codes other than 2, 3 and 4 (level 4, "Registration.Parametric"), keeping the measure.
	bool setSimilarityMeasure(int mode);
	int similarityMeasure() const { return m_measure; }
	// Either may be null; both must outlive the registration's runs.
	void setWeights(const SharedImage* fixedWeights, const SharedImage* movingWeights);

	// The similarity (higher is better, at most 1) of the moving image moved by the world map
	// `movingMotion`; empty when no voxel has positive weight.
	std::optional<double> similarity(const SharedImageSet& fixed, const SharedImageSet& moving, const Eigen::Matrix4d& movingMotion) const;
	// The world map that moves the moving image onto the fixed one, started from the identity;
	// empty (level 4) when the images cannot be compared.
	std::optional<Eigen::Matrix4d> optimise(const SharedImageSet& fixed, const SharedImageSet& moving) const;

private:
	bool m_affine = false;
	int m_measure = NCC;
	const SharedImage* m_fixedWeights = nullptr;
	const SharedImage* m_movingWeights = nullptr;
};

}
