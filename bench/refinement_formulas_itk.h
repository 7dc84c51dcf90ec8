// ITK's nearest-neighbour resampling as the reference of the refinement-formula benchmark,
// behind a plain interface: ITK brings its own copy of Eigen, which must not meet ours in one
// translation unit.
#pragma once

#include <memory>

class ItkNearestResample
{
public:
	// Views side^3 floats (not copied, not owned) with spacing and the world position of the
	// first voxel; the output grid is the same one moved by shift.
	ItkNearestResample(float* elements, int side, const double* spacing, const double* origin, const double* shift);
	~ItkNearestResample();

	// Resamples with the given number of threads; returns the output's first element, to keep
	// the work.
	float run(int threads);

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};
