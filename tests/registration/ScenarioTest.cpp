// End-to-end runs of the registration on generated anatomy with known answers.
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "deformation/ApplyASCDeformation.h"
#include "tests/support/Similarity.h"
#include "tests/deformation/DeformationTestSupport.h"
#include "model/SimilarityFitting.h"
#include "plugin/RegistrationMethods.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace Talvenor;
using namespace RegistrationTest;

class RegistrationScenario : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory()); }
};

namespace {

using TestSupport::Similarity;

double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Two structures of four keypoints and a small sphere, 40 mm apart; the moving side has each moved
// its own way, so the result is more than a similarity of the whole collection.
void twoStructuresMovedApart(GenericASC& fixed, GenericASC& moving)
{
	const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {6, 1, 0}, {1, 7, 1}, {0, 1, 8}};
	const Eigen::Vector3d centres[] = {{-20, 0, 0}, {20, 0, 0}};
	const Eigen::Vector3d moves[] = {{-3, 0, 0}, {2, 1, 0}};
	for (int i = 0; i < 2; ++i)
	{
		AnatomicalStructure& f = addStructure(fixed, "S" + std::to_string(i));
		AnatomicalStructure& m = addStructure(moving, "S" + std::to_string(i));
		for (std::size_t k = 0; k < points.size(); ++k)
		{
			f.keypoints()["k" + std::to_string(k)] = centres[i] + points[k];
			m.keypoints()["k" + std::to_string(k)] = centres[i] + points[k] + moves[i];
		}
		f.meshes().set("mesh", DeformationTest::sphereMesh(3, 5, 4.0, centres[i]));
		m.meshes().set("mesh", DeformationTest::sphereMesh(3, 5, 4.0, centres[i] + moves[i]));
	}
}

// An octahedron of the given half-widths around a centre, faces wound outwards.
std::unique_ptr<Mesh> octahedron(const Eigen::Vector3d& halfWidths, const Eigen::Vector3d& centre)
{
	auto mesh = std::make_unique<Mesh>();
	for (int axis = 0; axis < 3; ++axis)
		for (double sign : {1.0, -1.0})
		{
			Eigen::Vector3d vertex = centre;
			vertex[axis] += sign * halfWidths[axis];
			mesh->addVertex(vertex);
		}
	for (const Eigen::Vector3i& face : {Eigen::Vector3i(0, 2, 4), Eigen::Vector3i(2, 1, 4), Eigen::Vector3i(1, 3, 4), Eigen::Vector3i(3, 0, 4),
			 Eigen::Vector3i(2, 0, 5), Eigen::Vector3i(1, 2, 5), Eigen::Vector3i(3, 1, 5), Eigen::Vector3i(0, 3, 5)})
		mesh->addFace(face);
	return mesh;
}

int singularWarnings(const Log::CaptureSink& capture)
{
	int count = 0;
	for (const Log::Entry& entry : capture.entries())
		if (entry.message.find("singular transformation") != std::string::npos)
			++count;
	return count;
}

std::unique_ptr<SharedImageSet> imageAt(const Eigen::Matrix4d& toWorld)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 8, 8, 8), true);
	image->setMatrixToWorld(toWorld);
	return std::make_unique<SharedImageSet>(image);
}

std::shared_ptr<GlDenseDeformation> fieldOf(const SharedImageSet& set)
{
	return std::dynamic_pointer_cast<GlDenseDeformation>(set.deformation());
}

// The same grid, placement and values.
void expectSameField(const GlDenseDeformation& a, const GlDenseDeformation& b)
{
	const SharedImage& fa = a.displacementField();
	const SharedImage& fb = b.displacementField();
	EXPECT_EQ(fa.descriptor().dimensions(), fb.descriptor().dimensions());
	EXPECT_EQ(fa.descriptor().spacing, fb.descriptor().spacing);
	EXPECT_EQ(fa.matrixToWorld(), fb.matrixToWorld());
	const auto ma = fa.sharedMem();
	const auto mb = fb.sharedMem();
	ASSERT_TRUE(ma && mb);
	ASSERT_EQ(ma->byteSize(), mb->byteSize());
	EXPECT_EQ(std::memcmp(ma->data(), mb->data(), static_cast<std::size_t>(ma->byteSize())), 0);
}

Eigen::Matrix4d initialPose()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
	return m;
}

// Sets the voxel limit of displacement fields for one scope.
class FieldVoxelLimit
{
public:
	explicit FieldVoxelLimit(std::int64_t voxels)
		: m_before(GlDenseDeformation::maxVoxels())
	{
		GlDenseDeformation::setMaxVoxels(voxels);
	}
	~FieldVoxelLimit() { GlDenseDeformation::setMaxVoxels(m_before); }

private:
	std::int64_t m_before;
};

}

TEST_F(RegistrationScenario, PointsAndPlanesCopyRecoversEachStructure)
{
	for (const bool rigid : {false, true})
	{
		std::mt19937 random(7);
		std::uniform_real_distribution<double> unit(-1.0, 1.0);
		GenericASC fixed, moving;
		std::vector<Similarity> truths;
		for (int i = 0; i < 5; ++i)
		{
			Similarity s;
			s.r = Eigen::AngleAxisd(unit(random) * M_PI / 6.0, Eigen::Vector3d(unit(random), unit(random), 1.0).normalized()).toRotationMatrix();
			s.s = rigid ? 1.0 : 1.0 + 0.1 * unit(random);
			s.t = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 20.0 / std::sqrt(3.0);
			const Eigen::Vector3d base(40.0 * i, 0, 0);
			AnatomicalStructure& f = addStructure(fixed, "V" + std::to_string(i));
			AnatomicalStructure& m = addStructure(moving, "V" + std::to_string(i));
			// The moving structure is the fixed one carried by the inverse of s about its base.
			const Similarity about{s.r, s.s, base + s.t - s.s * s.r * base};
			const Similarity back = about.inverse();
			const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {8, 1, 2}, {1, 9, -3}, {2, 2, 7}};
			for (std::size_t k = 0; k < points.size(); ++k)
			{
				f.keypoints()["k" + std::to_string(k)] = base + points[k];
				m.keypoints()["k" + std::to_string(k)] = back(base + points[k]);
			}
			const std::vector<Eigen::Vector4d> planes = {{0, 0, 1, -3}, {1, 0.5, 0, 2}};
			for (std::size_t k = 0; k < planes.size(); ++k)
			{
				Eigen::Vector4d p = planes[k];
				p[3] -= p.head<3>().dot(base);
				f.planes()["p" + std::to_string(k)] = p;
				m.planes()["p" + std::to_string(k)] = back.plane(p);
			}
			truths.push_back(about);
		}

		ASCRegistration r(fixed, moving);
		r.p_registrationMethod = ASCRegistration::PointsPlanes;
		r.p_registrationMode = ASCRegistration::CreateCopy;
		r.p_rigid = rigid;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out);
		for (int i = 0; i < 5; ++i)
		{
			const AnatomicalStructure& f = *fixed.anatomicalStructure(i);
			const AnatomicalStructure& o = *out->anatomicalStructure(i);
			for (const auto& [key, entry] : f.keypoints())
				EXPECT_LT((o.keypoints()[key].value() - entry.value()).norm(), 1e-6) << i << key;
			for (const auto& [key, entry] : f.planes())
				EXPECT_LT(angleBetween(o.planes()[key].value().head<3>(), entry.value().head<3>()), 1e-9) << i << key;
			if (rigid)
			{
				// The structure's own deformation carries no scale.
				const auto& d = r.deformation->structureDeformations;
				if (auto it = d.find(f.identifier()); it != d.end())
				{
					EXPECT_EQ(it->second.linearPart.scale, 1.0);
				}
			}
		}
		EXPECT_TRUE(moving.anatomicalStructure(0)->keypoints()["k0"].value() != fixed.anatomicalStructure(0)->keypoints()["k0"].value());
	}
}

TEST_F(RegistrationScenario, MoveMovingCarriesTheImagesAndResetUndoesIt)
{
	const Eigen::Vector3d t(12.5, -7, 3.25);
	GenericASC fixed, moving;
	for (int i = 0; i < 3; ++i)
	{
		const Eigen::Vector3d p(10.0 * i, 2.0 * i * i, 1.0 - i);
		addKeypoints(fixed, "S" + std::to_string(i), {{"p", p}});
		addKeypoints(moving, "S" + std::to_string(i), {{"p", p - t}});
	}
	SharedImageSet images;
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4), true);
	Eigen::Matrix4d initial = Eigen::Matrix4d::Identity();
	initial.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	initial.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
	image->setMatrixToWorld(initial);
	images.add(image);
	const Eigen::Vector3d before = moving.anatomicalStructure(1)->keypoints()["p"].value();

	ASCRegistration r(fixed, moving, nullptr, &images);
	r.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	r.p_registrationMode = ASCRegistration::MoveMoving;
	r.compute();
	ASSERT_EQ(r.status(), 0);
	ASSERT_TRUE(r.deformation);
	EXPECT_LT((images.get(0)->matrixToWorld() - r.deformation->linearPart.toMatrix() * initial).norm(), 1e-12);
	EXPECT_TRUE(moving.anatomicalStructure(1)->keypoints()["p"].value().isApprox(before + t, 1e-12));

	// Blending starts from the unmoved copy each time.
	for (const double blend : {1.0, 0.0, 0.5})
	{
		r.interpolate(blend, true);
		EXPECT_LT((moving.anatomicalStructure(1)->keypoints()["p"].value() - (before + blend * t)).norm(), 1e-12) << blend;
	}

	r.reset();
	EXPECT_EQ(images.get(0)->matrixToWorld(), initial);
	EXPECT_EQ(moving.anatomicalStructure(1)->keypoints()["p"].value(), before);
	EXPECT_FALSE(r.deformation);
	r.reset();
	EXPECT_EQ(images.get(0)->matrixToWorld(), initial);
	EXPECT_EQ(r.mapForward(images), 1);
	EXPECT_EQ(images.get(0)->matrixToWorld(), initial);

	// Forward then backward restores an image set's placement.
	r.compute();
	SharedImageSet other;
	auto otherImage = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), true);
	otherImage->setMatrixToWorld(initial);
	other.add(otherImage);
	EXPECT_EQ(r.mapForward(other), 0);
	EXPECT_LT((other.get(0)->matrixToWorld() - r.deformation->linearPart.toMatrix() * initial).norm(), 1e-12);
	EXPECT_EQ(r.mapBackward(other), 0);
	EXPECT_LT((other.get(0)->matrixToWorld() - initial).norm(), 1e-9);
}

TEST_F(RegistrationScenario, InPlaceRunWithoutImagesSaysItCannotBeUndone)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "S", {{"p", Eigen::Vector3d(3, 0, 0)}});
	addKeypoints(moving, "S", {{"p", Eigen::Vector3d(0, 0, 0)}});
	ASCRegistration r(fixed, moving);
	r.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	r.p_registrationMode = ASCRegistration::MoveMoving;
	r.refine();
	ASSERT_EQ(r.status(), 0);
	Log::CaptureSink log;
	r.interpolate(0.5, true);
	EXPECT_EQ(log.count(3), 1);
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(3, 0, 0));
	r.reset();
	EXPECT_EQ(log.count(3), 2);
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(3, 0, 0));
}

TEST_F(RegistrationScenario, InterpolationOfACopyWritesTheOutput)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "S", {{"p", Eigen::Vector3d(4, 0, 0)}});
	addKeypoints(moving, "S", {{"p", Eigen::Vector3d(0, 0, 0)}});
	ASCRegistration r(fixed, moving);
	r.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	r.compute();
	ASSERT_EQ(r.status(), 0);
	auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(out);
	r.interpolate(0.25, true);
	EXPECT_TRUE(out->anatomicalStructure(0)->keypoints()["p"].value().isApprox(Eigen::Vector3d(1, 0, 0)));
	r.interpolate(0.25, false);  // without the collection-wide part the structure stays put
	EXPECT_TRUE(out->anatomicalStructure(0)->keypoints()["p"].value().isApprox(Eigen::Vector3d(0, 0, 0), 1e-12));
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(0, 0, 0));

	r.p_registrationMode = ASCRegistration::RawResult;
	r.compute();
	auto raw = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	r.interpolate(0.5, true, raw.get());
	EXPECT_EQ(raw->anatomicalStructure(0)->keypoints()["p"].value(), Eigen::Vector3d(4, 0, 0));
}

TEST_F(RegistrationScenario, MoveMovingWarpsTheImagesAlongANonlinearResult)
{
	GenericASC fixed, moving;
	twoStructuresMovedApart(fixed, moving);
	const Eigen::Matrix4d initial = initialPose();
	auto images = imageAt(initial);
	const Eigen::Vector3d before = moving.anatomicalStructure(0)->keypoints()["k1"].value();

	ASCRegistration r(fixed, moving, nullptr, images.get());
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	r.p_registrationMode = ASCRegistration::MoveMoving;
	// Changed after construction: the warp still follows it.
	r.p_deformationFieldResolution = 2.0;
	r.compute();
	ASSERT_EQ(r.status(), 0);
	ASSERT_TRUE(r.deformation);
	ASSERT_FALSE(r.deformation->isEqualToLinearPart(1e-6));
	EXPECT_LT((images->get(0)->matrixToWorld() - r.deformation->linearPart.toMatrix() * initial).norm(), 1e-12);
	const auto field = fieldOf(*images);
	ASSERT_TRUE(field);
	EXPECT_EQ(field->displacementField().descriptor().spacing, Eigen::Vector3d::Constant(2.0));

	// The set carries what a warp of the unmoved set along the result, from its placement at
	// construction, gives.
	auto expected = imageAt(initial);
	ApplyASCDeformation warp;
	warp.resolution = 2.0;
	ASSERT_EQ(warp.applyDeformation(*expected, *r.movingReference(), *r.deformation, &fixed, false, &initial), 0);
	EXPECT_EQ(images->get(0)->matrixToWorld(), expected->get(0)->matrixToWorld());
	ASSERT_TRUE(fieldOf(*expected));
	expectSameField(*field, *fieldOf(*expected));

	// Pushing another set forward starts from the unmoved structures too, not from the moved
	// collection, at the warp's own default spacing.
	auto other = imageAt(initial);
	auto otherExpected = imageAt(initial);
	ASSERT_EQ(r.mapForward(*other), 0);
	ApplyASCDeformation defaultWarp;
	ASSERT_EQ(defaultWarp.applyDeformation(*otherExpected, *r.movingReference(), *r.deformation, &fixed, false, nullptr), 0);
	ASSERT_TRUE(fieldOf(*other));
	expectSameField(*fieldOf(*other), *fieldOf(*otherExpected));
	// And pulling it back restores its placement.
	ASSERT_EQ(r.mapBackward(*other), 0);
	EXPECT_LT((other->get(0)->matrixToWorld() - initial).norm(), 1e-9);
	ASSERT_TRUE(fieldOf(*other));

	r.reset();
	EXPECT_EQ(images->get(0)->matrixToWorld(), initial);
	EXPECT_FALSE(images->deformation());
	EXPECT_EQ(moving.anatomicalStructure(0)->keypoints()["k1"].value(), before);
	EXPECT_EQ(r.mapForward(*other), 1);
}

TEST_F(RegistrationScenario, FailedWarpOfTheImagesLeavesEverythingAsItWas)
{
	GenericASC fixed, moving;
	twoStructuresMovedApart(fixed, moving);
	const Eigen::Matrix4d initial = initialPose();
	auto images = imageAt(initial);
	ASCRegistration r(fixed, moving, nullptr, images.get());
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	r.p_registrationMode = ASCRegistration::MoveMoving;

	// What the set shows when the run starts stays: a field of its own and a moved placement.
	Eigen::Matrix4d moved = initial;
	moved(0, 3) += 5.0;
	images->get(0)->setMatrixToWorld(moved);
	auto sentinel = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, 2, 2, 2, 3));
	images->setDeformation(sentinel);
	const Eigen::Vector3d before = moving.anatomicalStructure(1)->keypoints()["k2"].value();

	// The image set's own box, 8 mm a side, just fits the field (8³ voxels of a hair over 1 mm),
	// so that the run goes on; the wider box that the result's field must cover does not.
	r.p_deformationFieldResolution = 8.0 / 7.999;
	const FieldVoxelLimit limit(512);
	EXPECT_EQ(r.parameterRefusal(), "");
	Log::CaptureSink log;
	r.refine();
	EXPECT_EQ(r.status(), 1);
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", "The moving image set could not be warped by the registration result"));
	EXPECT_EQ(images->get(0)->matrixToWorld(), moved);
	EXPECT_EQ(images->deformation(), sentinel);
	EXPECT_EQ(moving.anatomicalStructure(1)->keypoints()["k2"].value(), before);
	EXPECT_FALSE(r.deformation);
	EXPECT_TRUE(r.takeOutput().empty());
}

// A field resolution at which the moving image set's own box passes the field's voxel limit is
// refused before any step runs, naming the value; where the set is not moved by a field (a
// global linear type, or a mode that leaves it alone) there is nothing to refuse.
TEST_F(RegistrationScenario, AFieldTooFineForTheMovingImagesIsRefusedBeforeTheSteps)
{
	GenericASC fixed, moving;
	twoStructuresMovedApart(fixed, moving);
	auto images = imageAt(initialPose());
	ASCRegistration r(fixed, moving, nullptr, images.get());
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	r.p_registrationMode = ASCRegistration::MoveMoving;
	const Eigen::Vector3d before = moving.anatomicalStructure(1)->keypoints()["k2"].value();

	const FieldVoxelLimit limit(8);
	const std::string refusal = "deformationFieldResolution=4 asks for a deformation field of at least 27 voxels over the image set's box (8 x 8 x 8 mm), more "
								"than the 8 a field holds; deformationFieldResolution=4.01 or coarser is needed";
	EXPECT_EQ(r.parameterRefusal(), refusal);
	Log::CaptureSink log;
	r.refine();
	EXPECT_EQ(r.status(), 1);
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCRegistration", refusal));
	EXPECT_EQ(moving.anatomicalStructure(1)->keypoints()["k2"].value(), before);
	EXPECT_FALSE(r.deformation);

	r.p_deformationFieldResolution = 4.01;
	EXPECT_EQ(r.parameterRefusal(), "");
	r.p_deformationFieldResolution = 4.0;
	r.p_registrationType = AnatomicalStructureRegistration::GlobalLinear;
	EXPECT_EQ(r.parameterRefusal(), "");
	r.p_registrationType = AnatomicalStructureRegistration::Everything;
	r.p_registrationMode = ASCRegistration::CreateCopy;
	EXPECT_EQ(r.parameterRefusal(), "");
}

// Three vertebrae whose bodies share one centre (structures sharing their sample point) moved
// as a whole: the registration is exact and nothing in it is singular, so nothing says so.
TEST_F(RegistrationScenario, StructuresSharingACentreRegisterWithoutSingularWarnings)
{
	GenericASC fixed, moving;
	const Eigen::Vector3d shift(3.0, -2.0, 4.0);
	for (const char* id : {"L1", "L2", "L3"})
	{
		addStructure(fixed, id).meshes().set("body", octahedron({20.0, 15.0, 12.0}, Eigen::Vector3d::Zero()));
		addStructure(moving, id).meshes().set("body", octahedron({20.0, 15.0, 12.0}, -shift));
	}
	Log::CaptureSink capture;
	ASCRegistration r(fixed, moving);
	r.compute();
	ASSERT_EQ(r.status(), 0);
	EXPECT_EQ(singularWarnings(capture), 0);
	auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(out);
	for (int i = 0; i < 3; ++i)
	{
		const Mesh& f = *fixed.anatomicalStructure(i)->meshes()["body"].value();
		const Mesh& o = *out->anatomicalStructure(i)->meshes()["body"].value();
		ASSERT_EQ(o.numberOfVertices(), 6);
		for (int v = 0; v < 6; ++v)
			EXPECT_LT(((o.matrixToWorld() * o.vertex(v).homogeneous()).head<3>() - f.vertex(v)).norm(), 0.2) << i << " " << v;
	}
}

// The turn about z that a rotation makes (the twist of its swing-twist decomposition), in degrees.
double turnAboutZ(const Eigen::Matrix3d& rotation)
{
	const Eigen::Quaterniond q(rotation);
	return std::abs(std::remainder(2.0 * std::atan2(q.z(), q.w()), 2.0 * M_PI)) * 180.0 / M_PI;
}

// Three vertebrae on one line, 30 mm apart, as in the shipped sample; the moving L1 stands 2.5 mm
// aside and turned by 4 degrees about x, L2 and L3 where the fixed ones are. The structures'
// centres leave the turn about the line open: no registration type turns any vertebra about it,
// and the types with both linear parts leave L2 and L3 where they are. (A local part without the
// global one is relative to the collection's common similarity, which leans after L1.)
TEST_F(RegistrationScenario, VertebraeOnALineAreNotTurnedAboutIt)
{
	GenericASC fixed, moving;
	for (int i = 0; i < 3; ++i)
	{
		const std::string id = "L" + std::to_string(i + 1);
		const Eigen::Vector3d centre(0, 0, 60.0 - 30.0 * i);
		addStructure(fixed, id).meshes().set("body", octahedron({20.0, 15.0, 12.0}, centre));
		auto body = octahedron({20.0, 15.0, 12.0}, centre);
		if (i == 0)
		{
			Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
			motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
			motion.topRightCorner<3, 1>() = centre + Eigen::Vector3d(2, -1.5, 1) - motion.topLeftCorner<3, 3>() * centre;
			body->setMatrixToWorld(motion);
		}
		addStructure(moving, id).meshes().set("body", std::move(body));
	}
	for (int type = 1; type <= 7; ++type)
	{
		SCOPED_TRACE("registrationType " + std::to_string(type));
		ASCRegistration r(fixed, moving);
		r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(type);
		r.compute();
		ASSERT_EQ(r.status(), 0);
		auto out = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out);
		for (int i = 0; i < 3; ++i)
		{
			const Eigen::Matrix3Xd f = worldVertices(*fixed.anatomicalStructure(i)->meshes()["body"].value());
			const Eigen::Matrix3Xd o = worldVertices(*out->anatomicalStructure(i)->meshes()["body"].value());
			ASSERT_EQ(o.cols(), f.cols());
			EXPECT_LT(turnAboutZ(AnatomyPluginUtils::fitScaledIso3(f, o, true, true).rotation), 0.5) << "L" << i + 1;
			if (i > 0 && (type & 3) == 3)
			{
				EXPECT_LT((o - f).colwise().norm().maxCoeff(), 0.1) << "L" << i + 1;
			}
		}
	}
}

// A moving structure whose keypoints all coincide cannot be scaled onto spread ones: the
// registration says so once, naming the structure, though the fit is met again by later runs.
TEST_F(RegistrationScenario, DegenerateKeypointsAreNamedOncePerRegistration)
{
	GenericASC fixed, moving;
	addKeypoints(fixed, "A", {{"a", {0, 0, 0}}, {"b", {10, 0, 0}}, {"c", {0, 10, 0}}});
	addKeypoints(moving, "A", {{"a", {5, 5, 5}}, {"b", {5, 5, 5}}, {"c", {5, 5, 5}}});
	addKeypoints(fixed, "B", {{"a", {40, 0, 0}}, {"b", {50, 0, 0}}, {"c", {40, 10, 0}}});
	addKeypoints(moving, "B", {{"a", {41, 0, 0}}, {"b", {51, 0, 0}}, {"c", {41, 10, 0}}});
	Log::CaptureSink capture;
	ASCRegistration r(fixed, moving);
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	for (int run = 0; run < 2; ++run)
	{
		capture.clear();
		r.compute();
		ASSERT_EQ(r.status(), 0);
		EXPECT_EQ(singularWarnings(capture), 1) << run;
		EXPECT_TRUE(capture.contains(Log::Warning, "", "Warning: singular transformation of the keypoints of 'A': its points coincide while their targets do not")) << run;
	}
}
