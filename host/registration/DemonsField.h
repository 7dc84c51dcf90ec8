// Demons registration of two scalar volumes sampled on one grid, the host's own: the algorithm of
// ITK's multi-resolution PDE registration with its diffeomorphic (ESM forces, exponential update
// of three squarings, maximum step 2 voxels) or its plain demons filter, as
// ItkRegistration::demonsField runs them (three-level pyramid of Gaussian-smoothed, halved
// volumes; 60, 30 and 8 iterations; the field smoothed with a Gaussian of one voxel), written for
// the volumes of the mesh registration: one pass per step over plain arrays, and the exponential
// and the composition only where the update moves anything (elsewhere they leave the field as it
// is). A test cross-checks its field against ITK's.
#pragma once

#include "host/registration/ItkRegistration.h"

#include <string>
#include <vector>

namespace Talvenor::DemonsField {

// Registers `moving` onto `fixed` (both on `grid`, x fastest): `field` receives, per voxel, the
// displacement u (3 floats, world units) such that fixed(x) ~ moving(x + u(x)). False with a
// reason in `error` when the volumes do not match the grid or memory runs out. The volumes are
// taken by value: handed over with std::move, their memory is given back once they are read.
bool compute(const ItkRegistration::Grid& grid, std::vector<float> fixed, std::vector<float> moving, bool diffeomorphic, std::vector<float>& field,
	std::string& error);

}
