// A label image of the moving anatomy carried by an in-place registration from the command line:
// each structure's label follows its mesh, turned as the mesh is.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/Icosphere.h"
#include "tests/support/LinearAlgebra.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <string>

using namespace PluginTest;

namespace {

using namespace Talvenor;

// Three clearly different lengths keep the principal axes apart. A solid ellipsoid has the
// variance a²/5 along a semi-axis a, here 80, 45 and 28.8; with two equal lengths the eigenvectors
// between them would be arbitrary.
const Eigen::Vector3d kMovedLabelsSemiAxes(20, 15, 12);

// Principal axes of a point distribution, longest first, each pointing along +x, +y, +z of the
// unturned frame.
Eigen::Matrix3d principalAxesOf(const Eigen::Matrix3d& second, const Eigen::Vector3d& mean, double count)
{
	// `second` is the plain sum of p * pᵀ and is divided only here, while `mean` arrives already
	// divided. The count must not be zero.
	const Eigen::Matrix3d covariance = second / count - mean * mean.transpose();
	const Eigen::Matrix3d eigenvectors = TestSupport::symmetricEigenvectors(covariance);
	Eigen::Matrix3d axes;
	for (int a = 0; a < 3; ++a)
	{
		// The eigenvectors are taken from the last column to the first, so that the axis of the
		// largest variance becomes column 0.
		Eigen::Vector3d axis = eigenvectors.col(2 - a);
		// The sign of an eigenvector is arbitrary. Making component a positive settles it as long
		// as the turns are small: at 11 degrees that component is still about 0.98, far from
		// changing sign.
		if (axis[a] < 0)
			axis = -axis;
		axes.col(a) = axis;
	}
	return axes;
}

double degreesBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
	// The rotation that leads from one frame to the other; it is the identity when both agree.
	Eigen::Matrix3d r = a.transpose() * b;
	// Axes from eigenvectors can form a left-handed frame, and a quaternion can represent only a
	// proper rotation, so one column is flipped to make the determinant positive.
	if (r.determinant() < 0)
		r.col(2) = -r.col(2);
	return Eigen::AngleAxisd(Eigen::Quaterniond(r).normalized()).angle() * 180.0 / M_PI;
}

// Takes the vertices alone, without weights for the triangles. Points on the surface have other
// variances than voxels filling the volume, but for an ellipsoid both give the same axes, and only
// these are compared.
Eigen::Matrix3d meshAxes(const Mesh& mesh)
{
	Eigen::Matrix3d second = Eigen::Matrix3d::Zero();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
	{
		// In world coordinates, so a turn counts whether it is held in the vertices or in the
		// mesh's matrix.
		const Eigen::Vector3d p = (mesh.matrixToWorld() * mesh.vertex(i).homogeneous()).head<3>();
		sum += p;
		second += p * p.transpose();
	}
	return principalAxesOf(second, sum / mesh.numberOfVertices(), mesh.numberOfVertices());
}

// Three structures, each an ellipsoid mesh about its centre; the moving ones turned each its own
// way and shifted.
struct MovedLabelsSpine
{
	GenericASC fixed, moving;
	std::array<Eigen::Matrix4d, 3> movingPoses;

	MovedLabelsSpine()
	{
		const Eigen::Vector3d axes[3] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d(1, 1, 0).normalized()};
		// In degrees. Each is at least 7 in size, well above the tolerance of 1 degree, so a label
		// that stayed unturned would fail.
		const double turns[3] = {9.0, -7.0, 11.0};
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			// The centres are 40 mm apart along z, where the semi-axis is 12 mm. This leaves about
			// 16 mm between neighbours, and the small turns do not close the gap.
			pose.topRightCorner<3, 1>() = Eigen::Vector3d(0, 0, 40.0 * i);
			auto f = std::make_unique<GenericAnatomicalStructure>(id);
			f->meshes().set("mesh", TestSupport::ellipsoid(kMovedLabelsSemiAxes, pose, 3));
			Eigen::Matrix4d moved = pose;
			// Only the rotation block is replaced, so the ellipsoid turns about its own centre;
			// the shift is then added to that centre.
			moved.topLeftCorner<3, 3>() = Eigen::AngleAxisd(turns[i] * M_PI / 180.0, axes[i]).toRotationMatrix();
			moved.topRightCorner<3, 1>() += Eigen::Vector3d(3, -2, 1.5);
			// Kept for labels(), which fills the ellipsoids from these poses and does not read the
			// meshes.
			movingPoses[static_cast<std::size_t>(i)] = moved;
			auto m = std::make_unique<GenericAnatomicalStructure>(id);
			m->meshes().set("mesh", TestSupport::ellipsoid(kMovedLabelsSemiAxes, moved, 3));
			fixed.addAnatomicalStructure(std::move(f));
			moving.addAnatomicalStructure(std::move(m));
		}
	}

	// A label map of 1 mm voxels: label i + 1 inside moving ellipsoid i.
	SharedImageSet labels() const
	{
		// The ellipsoids together reach about 104 mm along z, from the first centre less 12 mm to
		// the last plus 12 mm, which the 136 slices of 1 mm exceed.
		ImageDescriptor d(PixelUByte, 64, 56, 136);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		auto image = std::make_shared<SharedImage>(d);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.topRightCorner<3, 1>() = Eigen::Vector3d(2, -1, 41);
		image->setMatrixToWorld(toWorld);
		const ImageDescriptorWorld world = image->descriptorWorld();
		// Inverted once ahead of the loops, which visit 64 * 56 * 136 = 487424 voxels.
		std::array<Eigen::Matrix4d, 3> inverses;
		for (std::size_t i = 0; i < 3; ++i)
			inverses[i] = movingPoses[i].inverse();
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					int label = 0;
					for (int i = 0; i < 3; ++i)
					{
						const Eigen::Vector3d local = (inverses[static_cast<std::size_t>(i)] * p.homogeneous()).head<3>();
						// The ellipsoid equation in its own unturned frame. The point (10, 7.5, 6)
						// gives 0.25 + 0.25 + 0.25 = 0.75 and lies inside; a voxel outside all
						// three keeps label 0.
						if (local.cwiseQuotient(kMovedLabelsSemiAxes).squaredNorm() <= 1.0)
							label = i + 1;
					}
					image->mem()->setElement(d.index(x, y, z), label);
				}
		SharedImageSet set(image);
		set.setModality(Data::LabelMap);
		set.setName("labels");
		return set;
	}
};

}

// Three ellipsoids of semi-axes 20, 15 and 12 mm, each turned (by 9, -7 and 11 degrees) and
// shifted, are registered in place by each registration type that deforms meshes (2, 3, 6 and 7),
// their label image going with them: each label's principal axes end within 1 degree of its mesh's.
TEST(MovedLabelsCommandLine, EachLabelTurnsWithItsMesh)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	MovedLabelsSpine spine;
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&spine.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&spine.moving}));
	SharedImageSet labels = spine.labels();
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "labels.tvf", nullptr, DataList{&labels}));
	// The command gets an image for the fixed side as well. The test sets no voxels in it and does
	// not measure it.
	SharedImageSet fixedImage(std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 8, 8, 8)));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixedimage.tvf", nullptr, DataList{&fixedImage}));

	// Every type starts from the same saved inputs, and moved.tvf is written anew by each run.
	for (int type : {2, 3, 6, 7})
	{
		SCOPED_TRACE(::testing::Message() << "registrationType " << type);
		const auto run = runShowingWarnings("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --input " + root +
											"fixedimage.tvf --input " + root + "labels.tvf --param registrationType=" + std::to_string(type) +
											" --param registrationMode=0 --output " + root + "moved.tvf");
		ASSERT_EQ(run.exitCode, 0) << run.output;
		auto contents = TalvenorFile::loadFromFile(root + "moved.tvf");
		ASSERT_TRUE(contents);
		const auto collections = contents->data.dataList().getAll<GenericASC>();
		const auto sets = contents->data.dataList().getAll<SharedImageSet>();
		ASSERT_EQ(collections.size(), 2u);
		ASSERT_EQ(sets.size(), 2u);
		// Index 1 is the label image, given after the fixed image on the command line. It is
		// measured after a round trip through NIfTI, so the result covers the exported voxels
		// together with their exported position.
		NiftiIoAlgorithm writer(sets[1]);
		writer.setLocation(root + "moved.nii");
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
		const auto warped = readNifti(root + "moved.nii");
		ASSERT_TRUE(warped);
		const SharedImage& image = *warped->get(0);
		const ImageDescriptor& d = image.descriptor();
		// Sums per label, set to zero explicitly because Eigen leaves fixed-size matrices
		// uninitialised.
		std::array<Eigen::Matrix3d, 3> second{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
		std::array<Eigen::Vector3d, 3> sum{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		std::array<int, 3> count{0, 0, 0};
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					if (const int label = static_cast<int>(image.mem()->element(d.index(x, y, z))); label > 0)
					{
						const Eigen::Vector3d p = image.descriptorWorld().pixelToWorld(Eigen::Vector3d(x, y, z));
						// Label 1 belongs to index 0. This relies on the registration bringing no
						// values above 3 into the image.
						const auto k = static_cast<std::size_t>(label - 1);
						sum[k] += p;
						second[k] += p * p.transpose();
						++count[k];
					}
		for (int i = 0; i < 3; ++i)
		{
			const auto k = static_cast<std::size_t>(i);
			const std::string id = "L" + std::to_string(i + 1);
			SCOPED_TRACE(id);
			const AnatomicalStructure* s = collections[1]->anatomicalStructureByIdentifier(id);
			ASSERT_TRUE(s);
			// A whole ellipsoid holds about 4/3 * π * 20 * 15 * 12 = 15080 voxels of 1 mm, so this
			// catches a label that was mostly lost. It also has to come before the divisions by
			// the count below.
			ASSERT_GT(count[k], 1000);
			const Eigen::Matrix3d labelAxes = principalAxesOf(second[k], sum[k] / count[k], count[k]);
			// Taken from the moved collection in the output, so label and mesh are compared after
			// the same run and not with the poses they started from.
			const Eigen::Matrix3d axes = meshAxes(*s->meshes()["mesh"].value());
			EXPECT_LT(degreesBetween(labelAxes, axes), 1.0);
		}
	}
}
