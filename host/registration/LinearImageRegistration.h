// Linear registration of two image sets through their first images: normalised correlation on a
// pyramid of up to three levels, started from the images' moments, label maps through their
// smoothed images, affine or (without setAffine) a similarity. On success the moving set's
// image 0 carries the registered placement (its matrix from world); the set's other images keep
// their placement relative to it. compute() returns 0 on success and 1 on failure, leaving the
// moving placement as it was; error() says why, for the caller to report with what it knows of
// the images (it logs nothing itself). Nothing here throws.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvenor {

class SharedImageSet;

class LinearImageRegistration
{
public:
	LinearImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);

	void setAffine(bool affine) { m_affine = affine; }
	bool affine() const { return m_affine; }

	int compute();
	// Why the last compute() failed; empty after a success.
	const std::string& error() const { return m_error; }
	// After a success: content that matches itself after a turn fits as well in other placements,
	// which the images cannot tell from the one kept (the one turned least from the moving
	// placement as given). The world maps the moving images would have been moved by instead,
	// nearest no turn first; empty where the placement is the only one that fits.
	const std::vector<Eigen::Matrix4d>& alsoFitting() const { return m_alsoFitting; }

private:
	int fail(const std::string& message);

	SharedImageSet* m_fixed;
	SharedImageSet* m_moving;
	bool m_affine = true;
	std::string m_error;
	std::vector<Eigen::Matrix4d> m_alsoFitting;
};

}
