// ITK's v4 correlation metric behind a plain interface, to cross-check the parametric
// registration's NCC: ITK brings its own copy of Eigen, which must not meet ours in one
// translation unit.
#pragma once

namespace ItkCheck {

// A 3-D float image as ITK places it: elements x fastest (not copied), the physical position of
// the first voxel, spacing and the direction cosines (row-major 3x3).
struct ImageView
{
	const float* elements = nullptr;
	int size[3] = {0, 0, 0};
	double origin[3] = {0, 0, 0};
	double spacing[3] = {1, 1, 1};
	double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The metric's value, -NCC^2 over the fixed voxels whose mapped positions fall inside the moving
// image, with the moving transform p -> A p + b (A row-major, the map from fixed to moving
// physical points). NaN when ITK refuses.
double correlationMetric(const ImageView& fixed, const ImageView& moving, const double (&a)[9], const double (&b)[3]);

}
