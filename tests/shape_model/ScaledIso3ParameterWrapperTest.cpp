// The optimiser's view of a similarity transform.
#include "shape_model/ScaledIso3ParameterWrapper.h"

#include "model/ScaledIso3.h"

#include "host/geometry/Pose.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using namespace Talvenor;

TEST(ScaledIso3ParameterWrapper, LayoutNamesAndDimension)
{
	ScaledIso3 pose;
	ScaledIso3ParameterWrapper w("ScaledIso3", &pose);
	EXPECT_EQ(w.dim(), 7);
	// The dimension is a constant of the parameterisation, so it has to be answered without
	// touching the pose, which is null here.
	EXPECT_EQ(ScaledIso3ParameterWrapper("other", nullptr).dim(), 7);
	const char* expected[] = {"ScaledIso3 scale", "ScaledIso3 translation X", "ScaledIso3 translation Y", "ScaledIso3 translation Z",
		"ScaledIso3 rotation X", "ScaledIso3 rotation Y", "ScaledIso3 rotation Z"};
	for (int i = 0; i < 7; ++i)
		EXPECT_EQ(w.name(i), expected[i]);
	EXPECT_EQ(w.name(7), "Invalid Parameter(!)");
	EXPECT_EQ(w.name(-1), "Invalid Parameter(!)");

	pose.translation = {1, 2, 3};
	pose.rotation = Pose::eulerToMat({20, -10, 30});
	double v[7];
	w.serialize(v);
	EXPECT_EQ(v[0], 0.0);  // scale 1
	EXPECT_DOUBLE_EQ(v[3], 3.0);
	// The rotation slots hold a tenth of the Euler angles given to eulerToMat: 20, -10 and 30 come
	// out as 2, -1 and 3.
	EXPECT_NEAR(v[4], 2.0, 1e-12);
	EXPECT_NEAR(v[5], -1.0, 1e-12);
	EXPECT_NEAR(v[6], 3.0, 1e-12);
}

TEST(ScaledIso3ParameterWrapper, RoundTripKeepsThePoseAndLeavesTheCentre)
{
	const Eigen::Vector3d centre(7, 8, 9);
	ScaledIso3 source(centre, Pose::eulerToMat({5, -3, 8}), {3, -2, 4}, 1.05);
	double v[7];
	ScaledIso3ParameterWrapper("p", &source).serialize(v);

	ScaledIso3 target;
	// The source's centre (7, 8, 9) is not among the seven values. Clearing the target's centre
	// lets the last check show that deserialize does not write one.
	target.center = std::nullopt;
	// The clone has to stay bound to the same pose, because the checks below read what it wrote
	// into target.
	const auto w = ScaledIso3ParameterWrapper("p", &target).clone();
	ASSERT_TRUE(w->deserialize(v));
	EXPECT_NEAR(target.scale, 1.05, 1e-12);
	EXPECT_TRUE(target.translation.isApprox(source.translation, 1e-12));
	EXPECT_TRUE(target.rotation.isApprox(source.rotation, 1e-12));
	EXPECT_FALSE(target.center.has_value());
}

TEST(ScaledIso3ParameterWrapper, DegenerateValuesAreRefusedAndThePoseKept)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// The third row is bad only in its last slot, so writing value by value would already have
	// changed scale and translation. The last two rows are finite, yet their scale parameter is
	// refused in either direction.
	const std::vector<std::array<double, 7>> cases = {
		{nan, 0, 0, 0, 0, 0, 0}, {0, 0, inf, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, nan}, {1e6, 0, 0, 0, 0, 0, 0}, {-1e6, 0, 0, 0, 0, 0, 0}};
	for (const auto& v : cases)
	{
		ScaledIso3 pose(Eigen::Vector3d::Zero(), Pose::eulerToMat({1, 2, 3}), {4, 5, 6}, 2.0);
		const ScaledIso3 before = pose;
		EXPECT_FALSE(ScaledIso3ParameterWrapper("p", &pose).deserialize(v.data()));
		EXPECT_EQ(pose.scale, before.scale);
		EXPECT_EQ(pose.translation, before.translation);
		EXPECT_EQ(pose.rotation, before.rotation);
	}
}
