// ITK's rigid registration with its v4 correlation metric and a fixed mask, the reference of the
// refinement's weighted NCC registration, behind a plain interface: ITK brings its own copy of
// Eigen, which must not meet ours in one translation unit.
#pragma once

#include <memory>

class ItkCorrelationRegistration
{
public:
	// Copies two side^3 float images of 1 mm voxels, axis-aligned with the first voxel at origin,
	// and a byte mask on the fixed grid (non-zero inside).
	ItkCorrelationRegistration(const float* fixed, const float* moving, const unsigned char* mask, int side, const double* origin);
	~ItkCorrelationRegistration();

	// One registration from the identity on that many threads (0: ITK's default); writes the
	// found map from fixed to moving physical points (rotation row-major, then translation) and
	// returns the optimiser's iterations.
	int run(int threads, double (&rotation)[9], double (&translation)[3]);

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};
