// ITK's standard rigid registration pipeline, the peer of the linear image registration, behind a
// plain interface: ITK brings its own copy of Eigen, which must not meet ours in one translation
// unit.
#pragma once

#include "host/registration/CorrelationRegistration.h"

#include <array>
#include <string>

namespace BenchItk {

// The number of work units ITK gives a filter or metric that is not told otherwise; the host's
// registrations run on that default.
void setDefaultThreads(int threads);
int defaultThreads();

// The moments initialiser (CenteredTransformInitializer, MomentsOn), a versor rigid transform,
// regular-step gradient descent with scales from physical shifts and mean squares on every voxel,
// in three levels (shrink 4/2/1, smoothing 2/1/0 voxels), on `threads` work units. `transform`
// receives the 4x4 row-major matrix taking fixed world points to moving world points, as the
// host's registration gives it.
bool rigidRegistration(const Talvenor::CorrelationRegistration::Volume& fixed, const Talvenor::CorrelationRegistration::Volume& moving, int threads,
					   std::array<double, 16>& transform, std::string& error);

}
