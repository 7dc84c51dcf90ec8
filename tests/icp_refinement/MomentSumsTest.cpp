// The weighted-moment sums: an affine field recovered through the weighted normal equations,
// the plain sum on one thread, and refusals.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "tests/image_math/ImageMathTestSupport.h"
#include "tests/support/LinearAlgebra.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <omp.h>

#include <cmath>

namespace Talvenor::ImageMathTest {
namespace {

using namespace Talvenor::RefinementFormulas;

Eigen::Matrix<double, 3, 4> knownAffine()
{
	Eigen::Matrix<double, 3, 4> a;
	a << 0.02, -0.01, 0.03, 1.5, //
		0.015, 0.04, -0.02, -0.75, //
		-0.03, 0.01, 0.025, 0.4;
	return a;
}

// A field u = A (x, 1) over world positions x of a grid with rotation, translation and
// anisotropic spacing, and positive random weights on the same grid.
struct AffineField
{
	AffineField(PixelType type, int n, std::uint32_t seed = 7)
	{
		field = makeImage(type, n, n, n, 3);
		weights = makeImage(type, n, n, n, 1);
		Eigen::Affine3d pose = Eigen::Translation3d(2.0, -1.0, 3.0) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized());
		for (auto* image : {field.get(), weights.get()})
		{
			image->setSpacing(Eigen::Vector3d(0.5, 0.75, 1.0), true);
			image->setMatrixToWorld(pose.matrix());
		}
		const Eigen::Matrix4d toWorld = field->descriptorWorld().pixelToWorldMatrix();
		const Eigen::Matrix<double, 3, 4> a = knownAffine();
		std::mt19937 random(seed);
		std::uniform_real_distribution<double> weight(0.1, 2.0);
		std::int64_t v = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x, ++v)
				{
					const Eigen::Vector4d world = toWorld * Eigen::Vector4d(x, y, z, 1);
					const Eigen::Vector3d u = a * world;
					for (int c = 0; c < 3; ++c)
						field->mem()->setElement(3 * v + c, u[c]);
					weights->mem()->setElement(v, weight(random));
				}
	}
	std::shared_ptr<SharedImage> field;
	std::shared_ptr<SharedImage> weights;
};

// The weighted least-squares affine map from the sums: N = sum of w x~ x~^T, row k = N^-1 b_k.
Eigen::Matrix<double, 3, 4> solve(const WeightedMoments& m)
{
	Eigen::Matrix4d n;
	n(0, 0) = m.squares[0];
	n(1, 1) = m.squares[1];
	n(2, 2) = m.squares[2];
	n(0, 1) = n(1, 0) = m.crossProducts[0];
	n(1, 2) = n(2, 1) = m.crossProducts[1];
	n(2, 0) = n(0, 2) = m.crossProducts[2];
	for (int i = 0; i < 4; ++i)
		n(i, 3) = n(3, i) = m.homogeneous[i];
	Eigen::Matrix<double, 3, 4> a;
	for (int k = 0; k < 3; ++k)
		a.row(k) = TestSupport::solveFullPivLu(n, m.field[static_cast<std::size_t>(k)]).transpose();
	return a;
}

TEST(WeightedMoments, RecoverAnAffineField)
{
	struct Case
	{
		PixelType type;
		double tolerance;
	};
	for (const Case c : {Case{PixelDouble, 1e-9}, Case{PixelFloat, 1e-5}})
	{
		GpuSwitch cpu(false);
		const AffineField data(c.type, 40);
		const auto moments = weightedMoments(*data.field, *data.weights);
		ASSERT_TRUE(moments);
		const Eigen::Matrix<double, 3, 4> a = solve(*moments);
		const Eigen::Matrix<double, 3, 4> expected = knownAffine();
		EXPECT_LE((a - expected).cwiseAbs().maxCoeff(), c.tolerance * expected.cwiseAbs().maxCoeff()) << c.type << "\n" << a;
	}
}

TEST(WeightedMoments, OneThreadGivesThePlainSum)
{
	GpuSwitch cpu(false);
	const AffineField data(PixelDouble, 5);
	const int threads = omp_get_max_threads();
	omp_set_num_threads(1);
	const auto moments = weightedMoments(*data.field, *data.weights);
	omp_set_num_threads(threads);
	ASSERT_TRUE(moments);
	double w = 0.0, wf = 0.0;
	for (std::int64_t v = 0; v < 125; ++v)
	{
		w += data.weights->mem()->element(v);
		wf += data.field->mem()->element(3 * v + 1) * 1.0 * data.weights->mem()->element(v);
	}
	EXPECT_EQ(moments->homogeneous[3], w);
	EXPECT_EQ(moments->field[1][3], wf);
}

// The CPU sums the moments in two passes of many channels; each channel must equal the sum of
// its own small tree (the GPU's shape) to the bit, on a field that is not affine.
TEST(WeightedMoments, TwoPassSumsEqualTheSumsOfTheSmallTrees)
{
	using namespace ImageMath;
	GpuSwitch cpu(false);
	const AffineField data(PixelFloat, 9, 11);
	for (std::int64_t e = 0; e < data.field->descriptor().numberOfElements(); ++e)
		data.field->mem()->setElement(e, std::sin(0.7 * static_cast<double>(e)));
	const auto moments = weightedMoments(*data.field, *data.weights);
	ASSERT_TRUE(moments);
	const auto coordinates = makeCoordinates(*data.field, WorldCoordinates);
	const ConstImageArray f(*data.field), w(*data.weights);
	EXPECT_EQ(Eigen::VectorXd(moments->homogeneous), sum(homogeneousSumTree(coordinates, w)).eval());
	EXPECT_EQ(Eigen::VectorXd(moments->squares), sum(squareSumTree(coordinates, w)).eval());
	EXPECT_EQ(Eigen::VectorXd(moments->crossProducts), sum(crossProductSumTree(coordinates, w)).eval());
	for (std::uint64_t c = 0; c < 3; ++c)
		EXPECT_EQ(Eigen::VectorXd(moments->field[c]), sum(fieldSumTree(coordinates, f, c, w)).eval()) << c;
}

// Plain float and double elements take one pass over the voxels for all sums, elements with a
// value mapping or of an integer type the engine's two passes; on every path, any thread count
// and a field of more than three channels (read at a stride), each sum must equal its small
// tree's to the bit.
TEST(WeightedMoments, EveryPathEqualsTheSmallTrees)
{
	using namespace ImageMath;
	GpuSwitch cpu(false);
	struct Case
	{
		PixelType type;
		int channels;
		double shift, scale;
		int threads;
		Eigen::Vector3i size;
	};
	const std::vector<Case> cases = {
		{PixelFloat, 3, 0.0, 1.0, 0, {9, 7, 5}},
		{PixelFloat, 3, 0.0, 1.0, 1, {9, 7, 5}},
		{PixelDouble, 4, 0.0, 1.0, 3, {6, 5, 4}},
		{PixelFloat, 3, 0.5, 2.0, 0, {7, 6, 5}},
		{PixelUShort, 3, 0.0, 1.0, 5, {7, 6, 5}},
	};
	const int threads = omp_get_max_threads();
	for (const Case& c : cases)
	{
		const auto image = [&](int channels) {
			ImageDescriptor d(c.type, c.size.x(), c.size.y(), c.size.z(), channels);
			d.shift = c.shift;
			d.scale = c.scale;
			auto made = std::make_shared<SharedImage>(d);
			made->setSpacing(Eigen::Vector3d(0.5, 0.75, 1.0), true);
			Eigen::Affine3d pose = Eigen::Translation3d(2.0, -1.0, 3.0) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized());
			made->setMatrixToWorld(pose.matrix());
			return made;
		};
		const auto field = image(c.channels);
		const auto weights = image(1);
		fill(*field, [](std::int64_t e) { return 30.0 + 20.0 * std::sin(0.7 * static_cast<double>(e)); });
		fill(*weights, [](std::int64_t e) { return 2.0 + std::cos(0.3 * static_cast<double>(e)); });
		omp_set_num_threads(c.threads > 0 ? c.threads : threads);
		const auto moments = weightedMoments(*field, *weights);
		const auto coordinates = makeCoordinates(*field, WorldCoordinates);
		const ConstImageArray f(*field), w(*weights);
		ASSERT_TRUE(moments) << c.type;
		EXPECT_EQ(Eigen::VectorXd(moments->homogeneous), sum(homogeneousSumTree(coordinates, w)).eval()) << c.type;
		EXPECT_EQ(Eigen::VectorXd(moments->squares), sum(squareSumTree(coordinates, w)).eval()) << c.type;
		EXPECT_EQ(Eigen::VectorXd(moments->crossProducts), sum(crossProductSumTree(coordinates, w)).eval()) << c.type;
		for (std::uint64_t k = 0; k < 3; ++k)
			EXPECT_EQ(Eigen::VectorXd(moments->field[k]), sum(fieldSumTree(coordinates, f, k, w)).eval()) << c.type << " channel " << k;
		omp_set_num_threads(threads);
	}
}

// A 10-voxel operand whose value at voxel v is t * 4^v, t the thread summing it: the sum holds
// each voxel's thread as a base-4 digit.
class ThreadDigits
	: public ImageMath::ExprInterface
	, public ImageMath::internal::GlExprInterface
{
public:
	static constexpr int kLeafLevel = 2;
	ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelDouble, 10, 1, 1, 1); }
	int numImgs() const override { return 1; }
	ImageMath::DeviceStrategy deviceStrategy() const override { return 0; }
	template <bool ByPosition>
	double value(const ImageMath::internal::Voxel& v) const
	{
		return omp_get_thread_num() * std::pow(4.0, v.x);
	}
	bool check(const ImageMath::internal::CheckContext&) const { return true; }

	std::string evalString(bool) const override { return {}; }
	void tagAndAssignNames(ImageMath::internal::TaggedNames&, ImageMath::internal::NameCounters&, const std::string&) const override {}
	void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
	void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
	bool setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return false; }
	std::vector<GlExprInterface*> children() override { return {}; }
	std::vector<const GlExprInterface*> children() const override { return {}; }
};

TEST(WeightedMoments, VoxelBlocksOfTheSums)
{
	const int threads = omp_get_max_threads();
	omp_set_num_threads(4);
	const ImageMath::internal::ReductionWrapperTpl<ImageMath::ImgOps::add, ThreadDigits> reduction{ThreadDigits()};
	const Eigen::VectorXd sums = reduction.evalImplTypedImage(nullptr);
	omp_set_num_threads(threads);
	ASSERT_EQ(sums.size(), 1);
	// 10 voxels on 4 threads: 0-2, 3-5, 6-7, 8-9.
	const std::vector<int> expected = {0, 0, 0, 1, 1, 1, 2, 2, 3, 3};
	auto digits = static_cast<std::int64_t>(sums[0]);
	for (int v = 0; v < 10; ++v, digits /= 4)
		EXPECT_EQ(digits % 4, expected[static_cast<std::size_t>(v)]) << "voxel " << v;
}

TEST(WeightedMoments, AllOrNone)
{
	GpuSwitch cpu(false);
	const AffineField data(PixelFloat, 4);
	auto otherGrid = makeImage(PixelFloat, 4, 4, 3, 1);
	auto twoChannels = makeImage(PixelFloat, 4, 4, 4, 2);
	auto otherType = makeImage(PixelDouble, 4, 4, 4, 1);
	const SharedImage noMemory(ImageDescriptor(PixelFloat, 4, 4, 4, 1), false);
	Log::CaptureSink log;
	EXPECT_FALSE(weightedMoments(*data.field, *otherGrid));
	EXPECT_FALSE(weightedMoments(*data.field, *twoChannels));
	EXPECT_FALSE(weightedMoments(*data.weights, *data.weights));
	// Every leaf is read as the first one's element type: another type is refused.
	EXPECT_FALSE(weightedMoments(*data.field, *otherType));
	EXPECT_FALSE(weightedMoments(*data.field, noMemory));
	EXPECT_GE(log.count(Log::Error), 5);
}

}
}
