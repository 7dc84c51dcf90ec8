// The host's own demons against ITK's filters on the same truncated distance volumes: both forces
// give the same field, also on grid sizes the pyramid does not halve evenly; and volumes that do
// not fit their grid are refused.
#include "host/registration/DemonsField.h"
#include "host/registration/ItkRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// The truncated signed distance to an ellipsoid with radii r around c (scaled to the smallest
// radius, exact enough for a smooth test volume), on every voxel of the grid.
std::vector<float> ellipsoidDistance(const ItkRegistration::Grid& grid, const double (&c)[3], const double (&r)[3], double cutoff)
{
	std::vector<float> v;
	const double smallest = std::min({r[0], r[1], r[2]});
	for (int z = 0; z < grid.size[2]; ++z)
		for (int y = 0; y < grid.size[1]; ++y)
			for (int x = 0; x < grid.size[0]; ++x)
			{
				const int index[3] = {x, y, z};
				double q = 0.0;
				for (int a = 0; a < 3; ++a)
				{
					const double p = (grid.origin[static_cast<std::size_t>(a)] + index[a] * grid.spacing - c[a]) / r[a];
					q += p * p;
				}
				v.push_back(static_cast<float>(std::clamp((std::sqrt(q) - 1.0) * smallest, -cutoff, cutoff)));
			}
	return v;
}

struct FieldCase
{
	const char* name;
	bool diffeomorphic;
	std::array<int, 3> size;
	// The largest difference near the moving surface and the mean difference, in voxels.
	double nearSurface, mean;
};

}

TEST(DemonsField, AgreesWithItkFilters)
{
	const FieldCase cases[] = {
		{"diffeomorphic", true, {40, 36, 32}, 1e-3, 1e-3},
		{"diffeomorphic, odd sizes", true, {41, 37, 31}, 1e-3, 1e-3},
		{"plain", false, {40, 36, 32}, 0.02, 5e-3},
		{"plain, odd sizes", false, {41, 37, 31}, 0.02, 5e-3},
	};
	for (const FieldCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		ItkRegistration::Grid grid;
		grid.size = c.size;
		grid.spacing = 0.8;
		grid.origin = {-16.0, -14.0, -12.5};
		const double cutoff = 8.0 * grid.spacing;
		const std::vector<float> fixed = ellipsoidDistance(grid, {0.0, 0.0, 0.0}, {9.0, 7.0, 6.0}, cutoff);
		const std::vector<float> moving = ellipsoidDistance(grid, {1.5, -1.0, 0.8}, {7.0, 7.0, 7.0}, cutoff);

		std::vector<float> own, itk;
		std::string error;
		ASSERT_TRUE(DemonsField::compute(grid, fixed, moving, c.diffeomorphic, own, error)) << error;
		ASSERT_TRUE(ItkRegistration::demonsField(grid, fixed, moving, c.diffeomorphic, itk, error)) << error;
		ASSERT_EQ(own.size(), itk.size());

		// Where the moving surface is, which the mesh registration reads, the fields agree closely.
		// Far from it, in the flat saturated volume, a force of rounding noise (a speed at the
		// intensity threshold over a vanishing gradient) may set a voxel apart in either
		// implementation: there only the mean difference is compared. The plain demons, whose
		// updates add up without the exponential's damping, carry such differences further.
		double largest = 0.0, nearSurface = 0.0, sum = 0.0;
		for (std::size_t i = 0; i < own.size(); ++i)
		{
			const double difference = std::abs(own[i] - itk[i]);
			largest = std::max(largest, static_cast<double>(std::abs(itk[i])));
			sum += difference;
			if (std::abs(moving[i / 3]) < 0.5 * cutoff)
				nearSurface = std::max(nearSurface, difference);
		}
		EXPECT_GT(largest, grid.spacing);
		EXPECT_LT(nearSurface, c.nearSurface * grid.spacing);
		EXPECT_LT(sum / static_cast<double>(own.size()), c.mean * grid.spacing);
	}
}

TEST(DemonsField, RefusesVolumesThatDoNotFitTheGrid)
{
	ItkRegistration::Grid grid;
	grid.size = {4, 4, 4};
	const std::vector<float> volume(64, 1.0f);
	const std::vector<float> short_(63, 1.0f);
	std::vector<float> field{1.0f};
	std::string error;
	EXPECT_FALSE(DemonsField::compute(grid, volume, short_, true, field, error));
	EXPECT_EQ(error, "volumes do not match their grid");
	EXPECT_EQ(field, std::vector<float>{1.0f});
	grid.size = {0, 4, 4};
	EXPECT_FALSE(DemonsField::compute(grid, {}, {}, false, field, error));
}

// Grids thinner than the pyramid's blocks still give a finite field of their size.
TEST(DemonsField, ThinGridsGiveAFiniteField)
{
	for (const std::array<int, 3> size : {std::array<int, 3>{1, 1, 1}, std::array<int, 3>{3, 1, 2}, std::array<int, 3>{9, 2, 5}})
	{
		ItkRegistration::Grid grid;
		grid.size = size;
		grid.spacing = 1.0;
		const double centre[3] = {1.0, 0.5, 1.0}, radii[3] = {2.0, 2.0, 2.0}, shifted[3] = {1.5, 0.5, 1.0};
		const std::vector<float> fixed = ellipsoidDistance(grid, centre, radii, 3.0);
		const std::vector<float> moving = ellipsoidDistance(grid, shifted, radii, 3.0);
		for (const bool diffeomorphic : {true, false})
		{
			std::vector<float> field;
			std::string error;
			ASSERT_TRUE(DemonsField::compute(grid, fixed, moving, diffeomorphic, field, error)) << error;
			ASSERT_EQ(field.size(), 3u * static_cast<std::size_t>(size[0] * size[1] * size[2]));
			for (float v : field)
				EXPECT_TRUE(std::isfinite(v));
		}
	}
}
