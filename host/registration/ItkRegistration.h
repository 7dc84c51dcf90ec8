// The ITK side of the host's deformable image registration, behind an interface of plain arrays so
// that ITK's own Eigen never meets the one the rest of the host includes. Every function catches
// what ITK throws and reports it as false with a message.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace Talvenor::ItkRegistration {

struct Grid
{
	std::array<int, 3> size{};        // voxels per axis, x fastest in memory
	double spacing = 1.0;             // cubic voxels
	std::array<double, 3> origin{};   // world position of voxel 0
};

// Demons on a three-level pyramid registering `moving` onto `fixed` (both on `grid`): `field`
// receives, per voxel, the displacement u (3 floats) such that fixed(x) ~ moving(x + u(x)).
bool demonsField(const Grid& grid, const std::vector<float>& fixed, const std::vector<float>& moving, bool diffeomorphic, std::vector<float>& field, std::string& error);

}
