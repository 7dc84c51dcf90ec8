// ITK's references for the image-math benchmark, behind a plain interface: ITK brings its own
// copy of Eigen, which must not meet ours in one translation unit.
#pragma once

#include <array>
#include <memory>

class ItkVolume
{
public:
	// Views side^3 floats (not copied, not owned) with the spacing.
	ItkVolume(float* elements, int side, const double* spacing);
	~ItkVolume();

	// BinaryThresholdImageFilter: 1 where the value is at most upper, else 0; returns the output's
	// first element, to keep the work.
	float threshold(float upper);
	// ImageMomentsCalculator's centre of gravity.
	std::array<double, 3> centreOfGravity();

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};
