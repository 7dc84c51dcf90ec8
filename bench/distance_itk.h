// ITK's signed distance transform for the distance benchmark's reference, behind a plain
// interface: ITK brings its own copy of Eigen, which must not meet ours in one translation unit.
#pragma once

// SignedMaurerDistanceMapImageFilter on the spacing, inside negative, of a 0/1 mask of
// size[0] · size[1] · size[2] bytes (x fastest), into as many floats.
void maurerDistance(const unsigned char* mask, const int size[3], const double spacing[3], float* out);
