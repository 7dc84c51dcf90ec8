// Combined and scalar parameter wrappers: concatenation, names, live lengths and refusal of
// non-finite values without partial writes.
#include "host/core/CombinedParameterWrapper.h"
#include "host/core/ScalarParameterWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvenor;

// The wrapper works on the caller's vector itself, so length, names and writes all refer to what
// that vector holds at the moment of the call.
TEST(ParameterWrapper, ScalarWrapperFollowsItsVectorAndNamesItsValues)
{
	std::vector<double> values{1.0, 2.0};
	ScalarParameterWrapper<std::vector<double>> w(values, "Shape Model");
	EXPECT_EQ(w.dim(), 2);
	// The wrapper was built over two values, so a length stored at construction would still give 2
	// after this.
	values.push_back(3.0);
	EXPECT_EQ(w.dim(), 3);
	EXPECT_EQ(w.name(0), "Shape Model 0");
	EXPECT_EQ(w.name(2), "Shape Model 2");
	// Valid indices are now 0 to 2; one past the end and a negative index both give the
	// placeholder name.
	EXPECT_EQ(w.name(3), "Invalid Parameter(!)");
	EXPECT_EQ(w.name(-1), "Invalid Parameter(!)");

	const double in[] = {4.0, 5.0, 6.0};
	EXPECT_TRUE(w.clone()->deserialize(in));
	EXPECT_EQ(values, (std::vector<double>{4.0, 5.0, 6.0}));
	// The NaN comes second, so the 7.0 before it must not stay behind in the vector when the call
	// is refused.
	const double bad[] = {7.0, std::numeric_limits<double>::quiet_NaN(), 8.0};
	EXPECT_FALSE(w.deserialize(bad));
	EXPECT_EQ(values, (std::vector<double>{4.0, 5.0, 6.0}));
}

TEST(ParameterWrapper, CombinedWrapperConcatenatesAndRestoresOnRefusal)
{
	std::vector<double> a{1.0, 2.0};
	std::vector<double> b{3.0};
	CombinedParameterWrapper combined;
	combined.add(std::make_unique<ScalarParameterWrapper<std::vector<double>>>(a, "A"));
	combined.add(std::make_unique<ScalarParameterWrapper<std::vector<double>>>(b, "B"));
	ASSERT_EQ(combined.dim(), 3);
	EXPECT_EQ(combined.name(1), "A 1");
	// Index 2 lies past A's two values and becomes B's own index 2 - 2 = 0.
	EXPECT_EQ(combined.name(2), "B 0");
	EXPECT_EQ(combined.name(3), "Invalid Parameter(!)");
	EXPECT_EQ(combined.name(-1), "Invalid Parameter(!)");

	double out[3] = {};
	combined.serialize(out);
	EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1.0, 2.0, 3.0}));

	// The first part accepts, the second refuses: the first part gets its old values back.
	const double bad[] = {10.0, 20.0, std::numeric_limits<double>::infinity()};
	EXPECT_FALSE(combined.deserialize(bad));
	EXPECT_EQ(a, (std::vector<double>{1.0, 2.0}));
	EXPECT_EQ(b, (std::vector<double>{3.0}));

	// The copy still writes to a and b, splitting the three inputs two and one.
	const auto copy = combined.clone();
	const double good[] = {10.0, 20.0, 30.0};
	EXPECT_TRUE(copy->deserialize(good));
	EXPECT_EQ(a, (std::vector<double>{10.0, 20.0}));
	EXPECT_EQ(b, (std::vector<double>{30.0}));
}
