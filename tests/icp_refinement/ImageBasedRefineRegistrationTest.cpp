// The refinement's registration: the weighted affine fit of a displacement field, the carry-over
// of a crop's motion to meshes and keypoints, the start transform alone, the weighted similarity
// measures of the host's parametric registration, and a small shifted phantom.
#include "icp_refinement/ASImageBasedRefine.h"
#include "icp_refinement/AffineFieldFit.h"
#include "tests/icp_refinement/ImageBasedRefineTestSupport.h"

#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/DISAFeaturesAlgorithm.h"
#include "host/registration/DemonsImageRegistration.h"
#include "host/registration/ImageRegistration.h"
#include "tests/support/LinearAlgebra.h"
#include "tests/support/TestMeshes.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Talvenor;
using namespace Talvenor::ImageBasedRefineTest;

namespace {

// Gives the rigid 4x4 matrix that takes p to R p + t, turning about the origin before translating.
// The axis is normalised here, so it may have any length but zero; with 0 degrees the result is a
// pure translation, whatever the axis.
Eigen::Matrix4d pose(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

// A field on a small, turned grid of 1.5 mm voxels, with u and w given per world position.
struct Field
{
	// The three side lengths differ, so a mix-up of x, y and z in the code under test changes the
	// result instead of passing unnoticed.
	std::shared_ptr<SharedImage> field = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 10, 9, 8, 3));
	std::shared_ptr<SharedImage> weights = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 10, 9, 8, 1));

	// Evaluates u and w at the world position of each voxel. Both images get the same spacing and
	// matrix, so voxel i of the weights belongs to vector i of the field.
	Field(const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& u, const std::function<double(const Eigen::Vector3d&)>& w)
	{
		for (auto* image : {field.get(), weights.get()})
		{
			image->setSpacing(Eigen::Vector3d::Constant(1.5), true);
			image->setMatrixToWorld(pose(20, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, -3, 2)));
		}
		// Taken only after the spacing and matrix are set; read earlier, it would give positions
		// on the unturned grid.
		const ImageDescriptorWorld grid = field->descriptorWorld();
		// Counts voxels with x running fastest, then y, then z, and the three components of a
		// vector lie next to each other. Voxel (1, 2, 3) has i = 1 + 10 * (2 + 9 * 3) = 291, so
		// its vector fills elements 873 to 875.
		std::int64_t i = 0;
		for (int z = 0; z < 8; ++z)
			for (int y = 0; y < 9; ++y)
				for (int x = 0; x < 10; ++x, ++i)
				{
					const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d value = u(p);
					for (int c = 0; c < 3; ++c)
						field->mem()->setElement(3 * i + c, value(c));
					weights->mem()->setElement(i, w(p));
				}
	}

	// Runs through the voxels in the constructor's order, so entry i is the point at which u and w
	// were evaluated for voxel i.
	std::vector<Eigen::Vector3d> positions() const
	{
		std::vector<Eigen::Vector3d> result;
		const ImageDescriptorWorld grid = field->descriptorWorld();
		for (int z = 0; z < 8; ++z)
			for (int y = 0; y < 9; ++y)
				for (int x = 0; x < 10; ++x)
					result.push_back(grid.pixelToWorld(Eigen::Vector3d(x, y, z)));
		return result;
	}
};

Eigen::Matrix<double, 3, 4> someAffine()
{
	Eigen::Matrix<double, 3, 4> a;
	// Filled row by row: the first three numbers of each row are linear, the fourth is the offset.
	// The matrix gives the displacement at p, not the place p moves to, so the first component is
	// 0.02 x - 0.03 y + 0.01 z + 1.5.
	a << 0.02, -0.03, 0.01, 1.5, 0.04, 0.01, -0.02, -0.7, -0.01, 0.05, 0.03, 0.4;
	return a;
}

// Where the deformation takes a point of the mesh entry or keypoint: L(p + r).
Eigen::Vector3d mapped(const AnatomicalStructureDeformation& d, const Eigen::Vector3d& p, const Eigen::Vector3d& r)
{
	// The displacement is added before the linear part acts, so it is measured in the moving
	// structure's frame and is turned and scaled along with the point. With a linear part that
	// only scales by 2, an r of 1 mm moves the result by 2 mm.
	return d.linearPart * Eigen::Vector3d(p + r);
}

std::vector<Eigen::Vector3d> worldVertices(const AnatomicalStructure& s, const std::string& key)
{
	const Mesh& mesh = *std::as_const(s.meshes())[key].value();
	std::vector<Eigen::Vector3d> result;
	// Vertices are taken through the mesh's own matrix, since a mesh may store them in a local
	// frame. They keep their index, which lets the tests pair vertex j with displacement j.
	for (int j = 0; j < mesh.numberOfVertices(); ++j)
		result.push_back((mesh.matrixToWorld() * mesh.vertex(j).homogeneous()).head<3>());
	return result;
}

const std::vector<Eigen::Vector3d>& displacements(const AnatomicalStructureDeformation& d, const std::string& key)
{
	// The reference points into d, so d must outlive its use. A key without a deformation throws
	// at the lookup.
	return *d.meshDeformations.at(key).displacements;
}

// n^3 voxels of 1 mm centred on the origin: smooth blobs plus a finer texture.
std::unique_ptr<SharedImageSet> phantom(int n, const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, n, n, n), true);
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				// The half voxel puts the voxel centres symmetrically about zero: for n = 40 they
				// run from -19.5 to 19.5. The intensity depends on this local position alone, so a
				// placement carries the whole pattern along in the world without changing a voxel
				// value.
				const Eigen::Vector3d p(x - n / 2.0 + 0.5, y - n / 2.0 + 0.5, z - n / 2.0 + 0.5);
				const double blobs = std::exp(-(p - Eigen::Vector3d(4, -3, 2)).squaredNorm() / 60.0) + 0.7 * std::exp(-(p - Eigen::Vector3d(-6, 5, -1)).squaredNorm() / 40.0) +
									 0.5 * std::exp(-(p - Eigen::Vector3d(1, 7, 6)).squaredNorm() / 25.0);
				image->mem()->setElement(index++, blobs + 0.15 * std::sin(0.9 * p.x() + 0.3 * p.y()) * std::cos(0.7 * p.z() - 0.2 * p.x()));
			}
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

}

TEST(AffineFieldFit, RecoversAnAffineFieldUnderPositiveWeights)
{
	const Eigen::Matrix<double, 3, 4> a = someAffine();
	// The weights stay between 0.1 and 0.9. An exactly affine field leaves no residual, so uneven
	// positive weights must not change the answer; the tolerance leaves room for the field being
	// stored as floats.
	const Field f([&](const Eigen::Vector3d& p) { return Eigen::Vector3d(a * p.homogeneous()); }, [](const Eigen::Vector3d& p) { return 0.5 + 0.4 * std::sin(p.x()); });
	const std::optional<Eigen::Matrix4d> fit = RefinementFormulas::fitMatrix(*f.field, *f.weights);
	ASSERT_TRUE(fit);
	EXPECT_LE((fit->topRows<3>() - a).norm(), 1e-6 * a.norm()) << *fit;
	EXPECT_EQ(fit->row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(AffineFieldFit, ZeroWeightRegionDoesNotMatter)
{
	const Eigen::Matrix<double, 3, 4> a = someAffine();
	// A throwaway field on the same grid, built only to read a position. With 90 voxels to a
	// slice, entry 450 is voxel (0, 0, 5).
	const Eigen::Vector3d cut = Field([](const Eigen::Vector3d&) { return Eigen::Vector3d::Zero(); }, [](const Eigen::Vector3d&) { return 1.0; }).positions()[450];
	// Beyond a plane through the grid the field is garbage, and weighs nothing.
	auto beyond = [&](const Eigen::Vector3d& p) { return (p - cut).x() > 0.0; };
	// The plane is perpendicular to the world's x axis while the grid is turned, so it cuts
	// obliquely through the voxel rows. The garbage is far larger than the true displacements, so
	// even a small leftover weight would spoil the fit.
	const Field f([&](const Eigen::Vector3d& p) { return beyond(p) ? Eigen::Vector3d(50, -80, 13) : Eigen::Vector3d(a * p.homogeneous()); },
				  [&](const Eigen::Vector3d& p) { return beyond(p) ? 0.0 : 1.0; });
	const std::optional<Eigen::Matrix4d> fit = RefinementFormulas::fitMatrix(*f.field, *f.weights);
	ASSERT_TRUE(fit);
	EXPECT_LE((fit->topRows<3>() - a).norm(), 1e-6 * a.norm()) << *fit;
}

TEST(AffineFieldFit, ConstantWeightsGiveThePlainLeastSquaresFit)
{
	// Deliberately not affine: the residual is not zero, so the fit depends on how the voxels are
	// weighted. A constant weight of 3 multiplies both sides of the normal equations and cancels,
	// leaving the unweighted solution.
	auto u = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(std::sin(0.3 * p.x()), 0.01 * p.y() * p.z(), std::cos(0.2 * p.z()) + 0.1 * p.x()); };
	const Field f(u, [](const Eigen::Vector3d&) { return 3.0; });
	const std::vector<Eigen::Vector3d> points = f.positions();
	Eigen::MatrixX4d design(static_cast<Eigen::Index>(points.size()), 4);
	Eigen::MatrixX3d values(static_cast<Eigen::Index>(points.size()), 3);
	for (std::size_t i = 0; i < points.size(); ++i)
	{
		design.row(static_cast<Eigen::Index>(i)) = points[i].homogeneous().transpose();
		// The field holds floats.
		values.row(static_cast<Eigen::Index>(i)) = u(points[i]).cast<float>().cast<double>().transpose();
	}
	// Each column holds the four coefficients of one displacement component, whereas the fit holds
	// them in rows, hence the transpose in the comparison.
	const Eigen::Matrix<double, 4, 3> expected = TestSupport::leastSquares(design, values);
	const std::optional<Eigen::Matrix4d> fit = RefinementFormulas::fitMatrix(*f.field, *f.weights);
	ASSERT_TRUE(fit);
	EXPECT_LE((fit->topRows<3>() - expected.transpose()).norm(), 1e-6 * expected.norm()) << *fit << "\n" << expected.transpose();
}

TEST(AffineFieldFit, WeightsThatPinNothingDownGiveNoFit)
{
	for (const auto& weight : std::vector<std::function<double(const Eigen::Vector3d&)>>{[](const Eigen::Vector3d&) { return 0.0; }})
	{
		// The field itself is affine, so only the zero weights, which make every weighted sum
		// vanish, can be the reason for having no fit.
		const Field f([](const Eigen::Vector3d& p) { return p; }, weight);
		Log::CaptureSink log;
		EXPECT_FALSE(RefinementFormulas::fitMatrix(*f.field, *f.weights));
		EXPECT_TRUE(log.contains(4, kCategory, "The displacement field's weights do not determine an affine map"));
	}
}

TEST(ImageBasedRefineCarryOver, SeveralMeshesUnderAShearLandOnTheirTargets)
{
	GenericAnatomicalStructure moving("A");
	moving.meshes()["a"] = TestSupport::sphere(Eigen::Vector3d(5, 0, 0), 4.0, 6, 8);
	moving.meshes()["b"] = TestSupport::sphere(Eigen::Vector3d(-8, 3, 2), 6.0, 6, 8);
	// This mesh keeps its vertices in a local frame, so the carry-over is right only if it works
	// on world positions.
	std::as_const(moving.meshes())["b"].value()->setMatrixToWorld(pose(10, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 2, 0)));
	moving.keypoints()["tip"] = Eigen::Vector3d(2, -1, 4);
	Eigen::Matrix4d sheared = pose(7, Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(2, -1, 3));
	// The two changed entries make the matrix more than a rotation, a translation and one common
	// scale. Whatever the linear part does not hold must then turn up in the displacements of the
	// single vertices.
	sheared(0, 1) += 0.2;
	sheared(2, 0) -= 0.1;
	for (const bool rigid : {false, true})
	{
		SCOPED_TRACE(rigid);
		const AnatomicalStructureDeformation d = ASImageBasedRefine::carryOver(moving, sheared, rigid);
		ASSERT_EQ(d.meshDeformations.size(), 2u);
		if (rigid)
		{
			// A rigid result must have a scale of exactly 1; the loop below still demands the same
			// targets, so the remainder has to sit in the displacements.
			EXPECT_EQ(d.linearPart.scale, 1.0);
		}
		for (const std::string key : {"a", "b"})
		{
			const std::vector<Eigen::Vector3d> s = worldVertices(moving, key);
			// With linear part L and motion M this asks for L(s + r) = M s, that is r = L^-1 M s -
			// s, at each vertex rather than on average.
			for (std::size_t j = 0; j < s.size(); ++j)
				ASSERT_LE((mapped(d, s[j], displacements(d, key)[j]) - (sheared * s[j].homogeneous()).head<3>()).norm(), 1e-6) << key << " " << j;
		}
		// A keypoint's entry pairs its unchanged original position with its displacement, and the
		// displacement obeys the same rule as a vertex's.
		const auto& [p, e] = d.keypointDeformations.at("tip");
		EXPECT_EQ(p, Eigen::Vector3d(2, -1, 4));
		EXPECT_LE((mapped(d, p, e) - (sheared * p.homogeneous()).head<3>()).norm(), 1e-6);
	}
}

TEST(ImageBasedRefineCarryOver, WithoutMeshesKeypointsTakeTheWholeMotion)
{
	GenericAnatomicalStructure moving("A");
	moving.keypoints()["tip"] = Eigen::Vector3d(2, -1, 4);
	const Eigen::Matrix4d change = pose(5, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 1, 1));
	const AnatomicalStructureDeformation d = ASImageBasedRefine::carryOver(moving, change, false);
	EXPECT_TRUE(d.meshDeformations.empty());
	// Compared with zero tolerance: the linear part must be the identity itself, which is why the
	// check below can add the displacement to p without applying it.
	EXPECT_TRUE(d.linearPart.toMatrix().isIdentity(0.0));
	const auto& [p, e] = d.keypointDeformations.at("tip");
	EXPECT_LE((p + e - (change * p.homogeneous()).head<3>()).norm(), 1e-12);
}

TEST(ImageBasedRefineRegistration, NoneReproducesTheStartTransform)
{
	auto fixedImages = phantom(40, Eigen::Matrix4d::Identity());
	auto movingImages = phantom(40, Eigen::Matrix4d::Identity());
	GenericAnatomicalStructure fixed("A"), moving("A");
	fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(0, 0, 0), 6.0, 8, 12);
	moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(1, 0, 0), 6.0, 8, 12);
	moving.keypoints()["tip"] = Eigen::Vector3d(1, 6, 0);
	ASImageBasedRefine refine(*fixedImages, *movingImages);
	refine.p_similarityMeasure = ASImageBasedRefine::NONE;
	const ScaledIso3 startScaled(Eigen::Vector3d(1, 0, 0), Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(-1, 0.5, 0.2), 1.1);
	const AnatomicalStructureDeformation start(startScaled);
	for (const bool rigid : {false, true})
	{
		SCOPED_TRACE(rigid);
		const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, moving, rigid, &start);
		ASSERT_TRUE(d);
		if (rigid)
		{
			// The start's scale stays in the displacements.
			EXPECT_EQ(d->linearPart.scale, 1.0);
			// The remaining checks hold only when the linear part may take the start's scale of
			// 1.1. In the rigid case it differs from the start and the displacements are not zero.
			continue;
		}
		EXPECT_LE((d->linearPart.toMatrix() - startScaled.toMatrix()).norm(), 1e-9);
		for (const Eigen::Vector3d& r : displacements(*d, "surface"))
			ASSERT_LE(r.norm(), 1e-9);
		EXPECT_LE(d->keypointDeformations.at("tip").second.norm(), 1e-9);
	}
	// Without meshes on the moving side the crop comes from the fixed side; the keypoint takes the start.
	moving.meshes().clear();
	const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, moving, false, &start);
	ASSERT_TRUE(d);
	EXPECT_TRUE(d->meshDeformations.empty());
	const auto& [p, e] = d->keypointDeformations.at("tip");
	// The linear part is left out because, as in the carry-over without meshes, the keypoint's
	// displacement holds the whole motion.
	EXPECT_LE((p + e - startScaled * p).norm(), 1e-9);
}

TEST(ImageBasedRefineRegistration, RefusesBadWeightSettings)
{
	auto images = phantom(20, Eigen::Matrix4d::Identity());
	GenericAnatomicalStructure fixed("A"), moving("A");
	ASImageBasedRefine refine(*images, *images);
	// Covers a zero, a negative and an infinite decay and a margin that is not a number. Both
	// structures are empty, so the settings are judged without any mesh to crop around, and a
	// refusal must leave no image in the moving structure.
	for (const auto& [margin, decay] : std::vector<std::pair<double, double>>{{2.0, 0.0}, {2.0, -1.0}, {NAN, 2.0}, {2.0, INFINITY}})
	{
		refine.p_weightMargin = margin;
		refine.p_weightDecay = decay;
		Log::CaptureSink log;
		EXPECT_FALSE(refine.computeRegistration(fixed, moving, false, nullptr));
		EXPECT_TRUE(log.contains(4, kCategory, "The weight decay must be positive and the weight margin finite"));
		EXPECT_EQ(moving.images().size(), 0u);
	}
}

TEST(ParametricImageRegistration, MeasuresPeakAtTheTrueShift)
{
	// The moving image shows the fixed content 2 mm further along x.
	auto fixed = phantom(32, Eigen::Matrix4d::Identity());
	auto moving = phantom(32, pose(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(2, 0, 0)));
	auto weights = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 32, 32, 32), true);
	// The index divided by 32, modulo 32, is the voxel's y. Rows with y below 20 weigh 1 and the
	// others 0.2, so no voxel drops out: i = 700 gives y = 21 and weight 0.2.
	for (std::int64_t i = 0; i < 32 * 32 * 32; ++i)
		weights->mem()->setElement(i, 0.2 + 0.8 * ((i / 32) % 32 < 20));
	for (const int measure : {ParametricImageRegistration::NCC, ParametricImageRegistration::LNCC, ParametricImageRegistration::LC2})
	{
		SCOPED_TRACE(measure);
		ParametricImageRegistration registration;
		ASSERT_TRUE(registration.setSimilarityMeasure(measure));
		registration.setWeights(weights.get(), nullptr);
		double best = -2.0, bestShift = 0.0;
		// Steps of 0.5 are exact in binary, so the loop hits -2 exactly and the best shift can be
		// compared for equality. The sign is negative because the matrix moves the moving image
		// back onto the fixed one; there the voxel grids coincide and the measure reaches 1.
		for (double shift = -4.0; shift <= 4.0; shift += 0.5)
		{
			const std::optional<double> value = registration.similarity(*fixed, *moving, pose(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(shift, 0, 0)));
			ASSERT_TRUE(value);
			if (*value > best)
			{
				best = *value;
				bestShift = shift;
			}
		}
		EXPECT_EQ(bestShift, -2.0);
		EXPECT_NEAR(best, 1.0, 1e-6);
		const std::optional<Eigen::Matrix4d> found = registration.optimise(*fixed, *moving);
		ASSERT_TRUE(found);
		// Compares only where the origin lands, to within 0.1 mm, so a small rotation about the
		// origin in the found matrix is not noticed.
		EXPECT_LE(((*found) * Eigen::Vector4d(0, 0, 0, 1) - Eigen::Vector4d(-2, 0, 0, 1)).norm(), 0.1) << *found;
	}
}

TEST(ParametricImageRegistration, LinearCombinationOfAnAffineFunctionIsOne)
{
	auto fixed = phantom(24, Eigen::Matrix4d::Identity());
	auto moving = phantom(24, Eigen::Matrix4d::Identity());
	for (std::int64_t i = 0; i < 24 * 24 * 24; ++i)
		moving->mem(0)->setElement(i, 3.0 - 2.5 * fixed->mem(0)->element(i));
	ParametricImageRegistration registration;
	registration.setSimilarityMeasure(ParametricImageRegistration::LC2);
	// The moving contrast is inverted, which plain correlation would score as -1. A measure that
	// fits one image linearly to the other must still give 1.
	EXPECT_NEAR(*registration.similarity(*fixed, *moving, Eigen::Matrix4d::Identity()), 1.0, 1e-9);
	// Unknown measures are refused, the measure kept.
	Log::CaptureSink log;
	EXPECT_FALSE(registration.setSimilarityMeasure(7));
	EXPECT_EQ(registration.similarityMeasure(), ParametricImageRegistration::LC2);
	EXPECT_TRUE(log.contains(4, "Registration.Parametric", "Unknown similarity measure mode 7"));
}

TEST(ImageBasedRefineRegistration, ParametricMeasuresRefineAShiftedStructure)
{
	const Eigen::Vector3d shift(2, -1, 1);
	auto fixedImages = phantom(48, Eigen::Matrix4d::Identity());
	auto movingImages = phantom(48, pose(0, Eigen::Vector3d::UnitZ(), shift));
	GenericAnatomicalStructure fixed("A"), moving("A");
	fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(2, -1, 1), 8.0, 8, 12);
	moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(2, -1, 1) + shift, 8.0, 8, 12);
	moving.keypoints()["tip"] = Eigen::Vector3d(2, 7, 1) + shift;
	for (const auto measure : {ASImageBasedRefine::NCC, ASImageBasedRefine::LNCC})
	{
		SCOPED_TRACE(measure);
		ASImageBasedRefine refine(*fixedImages, *movingImages);
		refine.p_similarityMeasure = measure;
		const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, moving, true, nullptr);
		ASSERT_TRUE(d);
		const std::vector<Eigen::Vector3d> s = worldVertices(moving, "surface");
		// Averages the distance of the vertices from their true targets. Without any motion it
		// would be the length of the shift, about 2.45 mm, so the 0.5 mm limit cannot be met by
		// leaving the structure in place.
		double error = 0.0;
		for (std::size_t j = 0; j < s.size(); ++j)
			error += (mapped(*d, s[j], displacements(*d, "surface")[j]) - (s[j] - shift)).norm();
		EXPECT_LE(error / static_cast<double>(s.size()), 0.5);
		const auto& [p, e] = d->keypointDeformations.at("tip");
		EXPECT_LE((mapped(*d, p, e) - (p - shift)).norm(), 0.5);
	}
}

TEST(ImageBasedRefineRegistration, PyramidDepthFollowsTheDescriptorSize)
{
	struct Case
	{
		int fixedSide, movingSide, levels;
	};
	// The smaller side decides: 64 gives three levels and 63 gives two, even beside a side of 128.
	// Tiny sides still get two levels, and 128 on both sides gets no more than three.
	for (const Case c : {Case{40, 40, 2}, Case{128, 128, 3}, Case{64, 64, 3}, Case{63, 128, 2}, Case{128, 40, 2}, Case{1, 1, 2}})
		EXPECT_EQ(ASImageBasedRefine::pyramidLevels(c.fixedSide, c.movingSide), c.levels) << c.fixedSide << " " << c.movingSide;
}

TEST(ImageBasedRefineRegistration, DescriptorsAndDemonsRefineAShiftedStructure)
{
	const Eigen::Vector3d shift(1.5, -1, 0.5);
	auto fixedImages = phantom(48, Eigen::Matrix4d::Identity());
	auto movingImages = phantom(48, pose(0, Eigen::Vector3d::UnitZ(), shift));
	GenericAnatomicalStructure fixed("A"), moving("A");
	fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(2, -1, 1), 8.0, 8, 12);
	moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(2, -1, 1) + shift, 8.0, 8, 12);
	// The similarity measure keeps its default here, unlike in the tests that choose one. The
	// shift has half-voxel parts, so the two voxel grids do not coincide at the right answer.
	ASImageBasedRefine refine(*fixedImages, *movingImages);
	const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, moving, true, nullptr);
	ASSERT_TRUE(d);
	const std::vector<Eigen::Vector3d> s = worldVertices(moving, "surface");
	double error = 0.0;
	for (std::size_t j = 0; j < s.size(); ++j)
		error += (mapped(*d, s[j], displacements(*d, "surface")[j]) - (s[j] - shift)).norm();
	EXPECT_LE(error / static_cast<double>(s.size()), 0.5);
}

TEST(ImageBasedRefineRegistration, FailedHostStepsGiveNoResult)
{
	{
		SCOPED_TRACE("demons without a field to write");
		auto fixed = phantom(8, Eigen::Matrix4d::Identity());
		auto moving = phantom(8, Eigen::Matrix4d::Identity());
		DemonsImageRegistration demons(moving.get(), fixed.get(), true);
		Log::CaptureSink log;
		demons.compute();
		// The failure is reported through the status after compute, not by a return value checked
		// here.
		EXPECT_NE(demons.status(), 0);
		EXPECT_TRUE(log.contains(4, "Registration.Demons", "The fixed image set carries no dense deformation to write"));
	}
	{
		SCOPED_TRACE("descriptors that cannot be made");
		auto images = phantom(32, Eigen::Matrix4d::Identity());
		GenericAnatomicalStructure fixed("A"), moving("A");
		fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 5.0, 6, 8);
		moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 5.0, 6, 8);
		ASImageBasedRefine refine(*images, *images);
		// The switch is static and outlasts this block, so it must be turned off again before
		// other registrations run. The check in between is an EXPECT, which carries on after a
		// failure and so still reaches the reset.
		DISAFeaturesAlgorithm::setForceFailure(true);
		Log::CaptureSink log;
		EXPECT_FALSE(refine.computeRegistration(fixed, moving, false, nullptr));
		DISAFeaturesAlgorithm::setForceFailure(false);
		EXPECT_TRUE(log.contains(4, kCategory, "Failed to compute descriptors"));
	}
	{
		SCOPED_TRACE("a descriptor registration without moving meshes has no weights");
		auto images = phantom(32, Eigen::Matrix4d::Identity());
		GenericAnatomicalStructure fixed("A"), moving("A");
		fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 5.0, 6, 8);
		moving.keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
		ASImageBasedRefine refine(*images, *images);
		// The fixed mesh can supply the crop, and with the measure NONE the same arrangement
		// succeeds. Here it must fail, because the weights are made from the moving meshes and
		// there are none.
		EXPECT_FALSE(refine.computeRegistration(fixed, moving, false, nullptr));
	}
}
