// A set's deformation slot, the dense field and the resampler's convention: the deformed set
// shows at p what its image shows at p + u(p); its images made into memory through the field.
#include "host/core/Log.h"
#include "host/image/DeformedSampling.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <atomic>
#include <random>
#include <set>
#include <vector>

using namespace Talvenor;

namespace {

// A 10x8x6 float image of 2 mm voxels whose value is a linear function of the world position.
std::unique_ptr<SharedImageSet> linearImage(const Eigen::Matrix4d& toWorld)
{
	ImageDescriptor d(PixelFloat, 10, 8, 6);
	d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(toWorld);
	auto* values = static_cast<float*>(image->mem()->data());
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (int z = 0; z < 6; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 10; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				values[d.index(x, y, z)] = static_cast<float>(p.x() + 2.0 * p.y() - 0.5 * p.z());
			}
	return std::make_unique<SharedImageSet>(image);
}

double linear(const Eigen::Vector3d& p)
{
	return p.x() + 2.0 * p.y() - 0.5 * p.z();
}

TEST(DeformedSampling, TheSetShowsItsImageAtTheDisplacedPoint)
{
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	toWorld.col(3).head<3>() << 1, 2, 3;
	auto set = linearImage(toWorld);
	const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(1.0, -0.5, 0.25, 1.0)).head<3>();
	ASSERT_TRUE(sampleDeformed(*set, p));
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p), 1e-4);

	// A field of constant displacement u on a grid around the image.
	ImageDescriptor grid(PixelFloat, 4, 4, 4, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(10.0), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	ASSERT_TRUE(field->hasField());
	field->displacementField().setMatrixToWorld(toWorld);
	auto* u = static_cast<float*>(field->displacementField().mem()->data());
	const Eigen::Vector3d shift(1.5, -1.0, 0.5);
	for (std::int64_t i = 0; i < 64; ++i)
		for (int c = 0; c < 3; ++c)
			u[3 * i + c] = static_cast<float>(shift[c]);
	field->displacementField().setDirtyMem();
	ASSERT_TRUE(set->setDeformation(field));
	EXPECT_EQ(set->deformation(), field);
	EXPECT_LT((field->displacement(p) - shift).norm(), 1e-6);
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p + shift), 1e-4);
	// A copy of the set shares the deformation.
	EXPECT_EQ(SharedImageSet(*set).deformation(), field);

	// Outside the image's pixel centres there is nothing to show.
	EXPECT_FALSE(sampleDeformed(*set, (toWorld * Eigen::Vector4d(30.0, 0, 0, 1)).head<3>()));

	// Only index -1 exists; null detaches.
	Log::CaptureSink log;
	EXPECT_FALSE(set->setDeformation(field, 0));
	EXPECT_EQ(log.count(4), 1);
	EXPECT_EQ(set->deformation(0), nullptr);
	EXPECT_TRUE(set->setDeformation(nullptr));
	EXPECT_EQ(set->deformation(), nullptr);
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p), 1e-4);
}

TEST(DeformedSampling, FieldIsTrilinearAndTextureCoordinatesAreTexelCentres)
{
	ImageDescriptor grid(PixelFloat, 3, 2, 2, 3);
	grid.setSpacing(Eigen::Vector3d(1.0, 2.0, 4.0), true);
	GlDenseDeformation field(grid);
	SharedImage& image = field.displacementField();
	EXPECT_EQ(image.descriptor().channels, 3);
	EXPECT_EQ(image.descriptor().pixelType, PixelFloat);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.col(3).head<3>() << 10, 0, 0;
	image.setMatrixToWorld(toWorld);
	// u_x = world x of the voxel centre: a linear field, reproduced exactly between centres and
	// held constant beyond them.
	const ImageDescriptorWorld world = image.descriptorWorld();
	auto* u = static_cast<float*>(image.mem()->data());
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 2; ++y)
			for (int x = 0; x < 3; ++x)
				u[grid.index(x, y, z)] = static_cast<float>(world.pixelToWorld(Eigen::Vector3d(x, y, z)).x());
	image.setDirtyMem();
	EXPECT_NEAR(field.displacement({10.3, 0.2, -1.0}).x(), 10.3, 1e-6);
	EXPECT_NEAR(field.displacement({50.0, 0.2, -1.0}).x(), 11.0, 1e-6);

	const Eigen::Matrix4d textureToWorld = image.textureToWorldMatrix();
	for (int x = 0; x < 3; ++x)
	{
		const Eigen::Vector4d t((x + 0.5) / 3.0, 0.25, 0.75, 1.0);
		EXPECT_LT(((textureToWorld * t).head<3>() - world.pixelToWorld(Eigen::Vector3d(x, 0, 1))).norm(), 1e-12);
	}
}

// A field of smooth, uneven displacement of a few voxels on a grid of 2 mm about the image,
// turned against the image's axes; u is a different function on every axis.
std::shared_ptr<GlDenseDeformation> smoothField()
{
	ImageDescriptor grid(PixelFloat, 20, 18, 16, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(2.0), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	toWorld.col(3).head<3>() << 0.5, -0.3, 0.2;
	SharedImage& image = field->displacementField();
	image.setMatrixToWorld(toWorld);
	const ImageDescriptorWorld world = image.descriptorWorld();
	auto* u = static_cast<float*>(image.mem()->data());
	for (int z = 0; z < 16; ++z)
		for (int y = 0; y < 18; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				const Eigen::Vector3d d(1.7 * std::sin(p.y() / 5.0) + 0.37, -1.3 * std::cos(p.z() / 4.0), 0.05 * p.x() + 0.21);
				for (int c = 0; c < 3; ++c)
					u[grid.index(x, y, z, c)] = static_cast<float>(d[c]);
			}
	image.setDirtyMem();
	return field;
}

// Nearest neighbour keeps an image's elements as they are (label values stay label values),
// trilinear mixes them as the set shows them (sampleDeformed) wherever that shows something; a
// point beyond the image's voxels takes 0, and the image's own memory is left alone.
TEST(DeformedSampling, ImagesAreResampledThroughTheFieldOnTheirOwnGrid)
{
	const struct
	{
		PixelType type;
		int channels;
		double shift, scale;
		Resampling resampling;
	} cases[] = {
		{PixelUByte, 1, 0.0, 1.0, Resampling::Nearest},
		{PixelFloat, 2, 0.0, 1.0, Resampling::Nearest},
		{PixelFloat, 1, 0.0, 1.0, Resampling::Trilinear},
		{PixelShort, 1, 1024.0, 0.5, Resampling::Trilinear},
		{PixelUByte, 2, 0.0, 1.0, Resampling::Trilinear},
	};
	const auto field = smoothField();
	for (const auto& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "pixel type " << c.type << ", " << c.channels << " channels, "
										  << (c.resampling == Resampling::Nearest ? "nearest" : "trilinear"));
		ImageDescriptor d(c.type, 12, 10, 8, c.channels);
		d.setSpacing(Eigen::Vector3d(1.5, 1.0, 2.0), true);
		d.shift = c.shift;
		d.scale = c.scale;
		auto image = std::make_shared<SharedImage>(d);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		toWorld.col(3).head<3>() << 1.0, 2.0, -1.0;
		image->setMatrixToWorld(toWorld);
		// Blocks of three label values, and a ramp in the second channel.
		for (int z = 0; z < 8; ++z)
			for (int y = 0; y < 10; ++y)
				for (int x = 0; x < 12; ++x)
					for (int channel = 0; channel < c.channels; ++channel)
						image->mem()->setElement(d.index(x, y, z, channel), channel == 0 ? (x / 4 + y / 5 + z / 4) % 3 * 40 + 10 : x + 10 * y + 7 * z);
		const auto before = image->mem()->clone();
		SharedImageSet set(image);
		ASSERT_TRUE(set.setDeformation(field));

		const auto resampled = resampleDeformed(set, 0, c.resampling);
		ASSERT_TRUE(resampled);
		ASSERT_TRUE(resampled->descriptor() == d);
		EXPECT_EQ(std::memcmp(before->data(), image->mem()->data(), static_cast<std::size_t>(d.byteSize())), 0);
		const ImageDescriptorWorld placed = image->descriptorWorld();
		int shown = 0, beyond = 0;
		for (int z = 0; z < 8; ++z)
			for (int y = 0; y < 10; ++y)
				for (int x = 0; x < 12; ++x)
				{
					const Eigen::Vector3d p = placed.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d q = placed.worldToPixel(p + field->displacement(p));
					const bool within = (q.array() >= -0.5).all() && (q.array() <= Eigen::Array3d(11.5, 9.5, 7.5)).all();
					beyond += !within;
					for (int channel = 0; channel < c.channels; ++channel)
					{
						const double got = resampled->element(d.index(x, y, z, channel));
						if (!within)
						{
							EXPECT_EQ(got, 0.0) << x << " " << y << " " << z;
							continue;
						}
						if (c.resampling == Resampling::Nearest)
						{
							const Eigen::Vector3i n = (q.array() + 0.5).floor().cast<int>().cwiseMax(0).cwiseMin(Eigen::Array3i(11, 9, 7)).matrix();
							EXPECT_EQ(got, before->element(d.index(n.x(), n.y(), n.z(), channel))) << x << " " << y << " " << z;
							continue;
						}
						const auto value = sampleDeformed(set, p, 0, channel);
						if (!value)
							continue;
						++shown;
						const double stored = d.valueToStored(*value);
						// Integer types round to the nearest element.
						EXPECT_NEAR(got, d.pixelType == PixelFloat ? stored : std::round(stored), d.pixelType == PixelFloat ? 1e-4 : 0.5 + 1e-9)
							<< x << " " << y << " " << z;
					}
				}
		// The field moves part of the image off its grid and leaves most of it on.
		EXPECT_GT(beyond, 50);
		EXPECT_LT(beyond, 12 * 10 * 8 / 2);
		if (c.resampling == Resampling::Trilinear)
		{
			EXPECT_GT(shown, 12 * 10 * 8 / 3);
		}
	}
}

// A label map of 1 mm voxels on a lattice turned against the world: a line and a plane one voxel
// thick and a block, each its own label.
std::unique_ptr<SharedImageSet> thinLabels(const Eigen::Matrix4d& toWorld)
{
	ImageDescriptor d(PixelUByte, 14, 12, 10);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(toWorld);
	for (int z = 0; z < 10; ++z)
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 14; ++x)
			{
				int label = 0;
				if (y == 3 && z == 2 && x >= 2 && x < 12)
					label = 1;
				else if (z == 6 && x >= 1 && x < 13 && y >= 1 && y < 11)
					label = 2;
				else if (x >= 4 && x < 9 && y >= 5 && y < 9 && z >= 1 && z < 5)
					label = 3;
				image->mem()->setElement(d.index(x, y, z), label);
			}
	return std::make_unique<SharedImageSet>(image);
}

// A field of constant displacement u on a 10-voxel grid about the world's origin.
std::shared_ptr<GlDenseDeformation> constantField(const Eigen::Vector3d& u)
{
	ImageDescriptor grid(PixelFloat, 10, 10, 10, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(4.0), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	auto* values = static_cast<float*>(field->displacementField().mem()->data());
	for (std::int64_t i = 0; i < 1000; ++i)
		for (int c = 0; c < 3; ++c)
			values[3 * i + c] = static_cast<float>(u[c]);
	field->displacementField().setDirtyMem();
	return field;
}

// World centres of the voxels of each label (1 to 3).
std::vector<std::vector<Eigen::Vector3d>> labelCentres(const MemImage& labels, const ImageDescriptorWorld& grid)
{
	std::vector<std::vector<Eigen::Vector3d>> centres(4);
	const ImageDescriptor& d = labels.descriptor();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				if (const int label = static_cast<int>(labels.element(d.index(x, y, z))); label > 0 && label < 4)
					centres[static_cast<std::size_t>(label)].push_back(grid.pixelToWorld(Eigen::Vector3d(x, y, z)));
	return centres;
}

// A label map keeps its lattice through the field: under a field of zeros it comes back voxel for
// voxel on its own grid; under a field that shifts it, by less than a voxel or by several voxels
// out of its box, the grid (of the image's orientation, spacing and size) is carried by the shift,
// so that every label (a line and a plane one voxel thick included) comes back voxel for voxel,
// lying where the field sends it.
TEST(DeformedSampling, ALabelMapKeepsItsLatticeThroughTheField)
{
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.35, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	toWorld.col(3).head<3>() << 0.3, -0.2, 0.1;
	const struct
	{
		const char* name;
		Eigen::Vector3d displacement;  // in voxels of the image, along its axes
	} cases[] = {
		{"zero", {0, 0, 0}},
		{"less than a voxel", {0.45, -0.49, 0.3}},
		{"out of the box", {6.6, -2.4, 5.3}},
		{"far out of the box", {-640.3, 12.2, 301.7}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = thinLabels(toWorld);
		const SharedImage& image = *set->get(0);
		const auto before = image.mem()->clone();
		const Eigen::Vector3d u = toWorld.topLeftCorner<3, 3>() * c.displacement;
		ASSERT_TRUE(set->setDeformation(constantField(u)));

		const auto grid = deformedLatticeGrid(*set, 0, 1 << 20);
		ASSERT_TRUE(grid);
		bool moved = true;
		const auto warped = resampleDeformed(*set, 0, Resampling::Nearest, *grid, &moved);
		ASSERT_TRUE(warped);
		EXPECT_EQ(moved, c.displacement.norm() > 0);
		// The image's orientation, spacing and size, placed where the field shows it.
		EXPECT_LT((grid->matrixToWorld().topLeftCorner<3, 3>() - toWorld.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-9);
		EXPECT_EQ(grid->spacing, image.descriptor().spacing);
		EXPECT_EQ(grid->dimensions(), image.descriptor().dimensions());
		const Eigen::Vector3d expectedFirst = image.descriptorWorld().pixelToWorld(Eigen::Vector3d::Zero()) - u;
		EXPECT_LT((grid->pixelToWorld(Eigen::Vector3d::Zero()) - expectedFirst).norm(), 1e-4 * std::max(1.0, u.norm())) << grid->pixelToWorld(Eigen::Vector3d::Zero()).transpose();
		EXPECT_EQ(std::memcmp(warped->data(), before->data(), static_cast<std::size_t>(before->byteSize())), 0);
		if (c.displacement.isZero())
		{
			ASSERT_TRUE(grid->isApprox(image.descriptorWorld()));
		}
		const auto was = labelCentres(*before, image.descriptorWorld());
		const auto now = labelCentres(*warped, *grid);
		for (std::size_t label = 1; label < 4; ++label)
		{
			SCOPED_TRACE(::testing::Message() << "label " << label);
			ASSERT_EQ(now[label].size(), was[label].size());
			// Each voxel shows its label from within half a voxel of where the field sends it.
			for (const Eigen::Vector3d& p : now[label])
			{
				const Eigen::Vector3d q = image.descriptorWorld().worldToPixel(p + u);
				const Eigen::Vector3i n = (q.array() + 0.5).floor().cast<int>().matrix();
				EXPECT_EQ(before->element(image.descriptor().index(n.x(), n.y(), n.z())), static_cast<double>(label));
			}
		}
	}
}

// A field that turns the content rigidly (by 2 degrees, less than half a voxel at the image's
// edge) carries the label map's lattice with it: the labels come back voxel for voxel on a grid
// turned as the field turns them, where the image's own grid would lose the turn.
TEST(DeformedSampling, ALabelMapTurnedByTheFieldTurnsItsLattice)
{
	const Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	auto set = thinLabels(toWorld);
	const SharedImage& image = *set->get(0);
	// The set shows at p the image at A(p) = R p + t: the content is turned by R⁻¹.
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d(0.3, 1, 0.2).normalized()).toRotationMatrix();
	const Eigen::Vector3d shift(0.2, -0.3, 0.1);
	ImageDescriptor grid(PixelFloat, 10, 10, 10, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(4.0), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	const ImageDescriptorWorld fieldWorld = field->displacementField().descriptorWorld();
	auto* values = static_cast<float*>(field->displacementField().mem()->data());
	for (int z = 0; z < 10; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 10; ++x)
			{
				const Eigen::Vector3d p = fieldWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
				const Eigen::Vector3d u = turn * p + shift - p;
				for (int c = 0; c < 3; ++c)
					values[grid.index(x, y, z, c)] = static_cast<float>(u[c]);
			}
	field->displacementField().setDirtyMem();
	ASSERT_TRUE(set->setDeformation(field));

	const auto lattice = deformedLatticeGrid(*set, 0, 1 << 20);
	ASSERT_TRUE(lattice);
	const auto warped = resampleDeformed(*set, 0, Resampling::Nearest, *lattice);
	ASSERT_TRUE(warped);
	ASSERT_EQ(lattice->dimensions(), image.descriptor().dimensions());
	EXPECT_EQ(std::memcmp(warped->data(), image.mem()->data(), static_cast<std::size_t>(warped->byteSize())), 0);
	EXPECT_LT((lattice->matrixToWorld().topLeftCorner<3, 3>() - turn.transpose()).cwiseAbs().maxCoeff(), 1e-5);
	// On the image's own grid the nearest voxel loses the turn: the same voxels, unturned.
	const auto own = resampleDeformed(*set, 0, Resampling::Nearest);
	ASSERT_TRUE(own);
	EXPECT_EQ(std::memcmp(own->data(), image.mem()->data(), static_cast<std::size_t>(own->byteSize())), 0);
}

// A field evaluated from a map that knows where it ends: half a cell beyond its outermost nodes
// it moves nothing, so points out there show only the content that lies on them. Within, its
// trilinear values.
class EndingField : public GlDenseDeformation
{
public:
	using GlDenseDeformation::GlDenseDeformation;

	bool refinesItsValues() const override { return true; }
	double reachBeyondNodes() const override { return 0.5; }
	Eigen::Vector3d displacement(const Eigen::Vector3d& world) const override
	{
		++evaluations;
		const SharedImage& field = displacementField();
		const Eigen::Vector3d pixel = field.descriptorWorld().worldToPixel(world);
		const ImageDescriptor& d = field.descriptor();
		const int size[3] = {d.width, d.height, d.slices};
		for (int a = 0; a < 3; ++a)
			if (!(pixel[a] >= -0.5 && pixel[a] <= size[a] - 0.5))
				return Eigen::Vector3d::Zero();
		return displacementAtPixel(*field.mem(), pixel);
	}

	mutable std::atomic<std::int64_t> evaluations{0};
};

// The label map of thinLabels() turned about its centre by R⁻¹ (the set shows at p the image at
// R (p - c) + c), through a field of nodes³ nodes 2 mm apart about c that ends half a cell beyond
// its outermost nodes. `scatter` pushes the outermost nodes outwards by 0 to that many mm, as a
// field may be pushed where the map it was evaluated from parts around structures near its edge.
struct TurnedLabels
{
	std::unique_ptr<SharedImageSet> set;
	std::shared_ptr<EndingField> field;
	Eigen::Vector3d centre;
};

TurnedLabels turnedLabels(const Eigen::Matrix3d& turn, int nodes, double scatter, std::mt19937& random)
{
	TurnedLabels made;
	made.set = thinLabels(Eigen::Matrix4d::Identity());
	made.centre = made.set->get(0)->descriptorWorld().pixelToWorld(Eigen::Vector3d(6.5, 5.5, 4.5));
	ImageDescriptor grid(PixelFloat, nodes, nodes, nodes, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(2.0), true);
	made.field = std::make_shared<EndingField>(grid);
	Eigen::Matrix4d fieldToWorld = Eigen::Matrix4d::Identity();
	fieldToWorld.col(3).head<3>() = made.centre;
	made.field->displacementField().setMatrixToWorld(fieldToWorld);
	const ImageDescriptorWorld fieldWorld = made.field->displacementField().descriptorWorld();
	auto* values = static_cast<float*>(made.field->displacementField().mem()->data());
	std::uniform_real_distribution<double> part(0.0, 1.0);
	for (int z = 0; z < nodes; ++z)
		for (int y = 0; y < nodes; ++y)
			for (int x = 0; x < nodes; ++x)
			{
				const Eigen::Vector3d p = fieldWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
				Eigen::Vector3d u = turn * (p - made.centre) + made.centre - p;
				if (scatter > 0.0 && (std::min({x, y, z}) == 0 || std::max({x, y, z}) == nodes - 1))
					u += scatter * part(random) * (p - made.centre).normalized();
				for (int c = 0; c < 3; ++c)
					values[grid.index(x, y, z, c)] = static_cast<float>(u[c]);
			}
	made.field->displacementField().setDirtyMem();
	made.set->setDeformation(made.field);
	return made;
}

// A field that turns the label map nearly or more than half way round shows each label once,
// voxel for voxel, on a lattice no larger than the image's, however far its grid reaches: beyond
// its reach it moves nothing, and the points out there show nothing of the content. Turns drawn
// from a seed.
TEST(DeformedSampling, ALargeTurnShowsTheContentOnceWhereTheFieldEnds)
{
	std::mt19937 random(4711);
	std::uniform_real_distribution<double> degrees(120.0, 179.0), unit(-1.0, 1.0);
	for (int draw = 0; draw < 4; ++draw)
	{
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized();
		const double angle = degrees(random);
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle * M_PI / 180.0, axis).toRotationMatrix();
		for (const int nodes : {11, 41})
		{
			SCOPED_TRACE(::testing::Message() << angle << " degrees about " << axis.transpose() << ", " << nodes << " nodes a side");
			const TurnedLabels made = turnedLabels(turn, nodes, 0.0, random);
			const SharedImage& image = *made.set->get(0);
			const auto lattice = deformedLatticeGrid(*made.set, 0, 1 << 20);
			ASSERT_TRUE(lattice);
			EXPECT_LE(lattice->numberOfPixels(), image.descriptor().numberOfPixels()) << lattice->dimensions().transpose();
			const auto warped = resampleDeformed(*made.set, 0, Resampling::Nearest, *lattice);
			ASSERT_TRUE(warped);
			const auto was = labelCentres(*image.mem(), image.descriptorWorld());
			const auto now = labelCentres(*warped, *lattice);
			for (std::size_t label = 1; label < 4; ++label)
			{
				SCOPED_TRACE(::testing::Message() << "label " << label);
				EXPECT_EQ(now[label].size(), was[label].size());
				for (const Eigen::Vector3d& p : now[label])
				{
					const Eigen::Vector3d q = image.descriptorWorld().worldToPixel(turn * (p - made.centre) + made.centre);
					const Eigen::Vector3i n = (q.array() + 0.5).floor().cast<int>().matrix();
					ASSERT_TRUE((n.array() >= 0).all() && n.x() < 14 && n.y() < 12 && n.z() < 10) << p.transpose();
					EXPECT_EQ(image.mem()->element(image.descriptor().index(n.x(), n.y(), n.z())), static_cast<double>(label));
				}
			}
		}
	}
}

// Where the outermost nodes of such a field scatter, the points beyond them that their values
// would carry onto the content are many, but the field does not reach them: the lattice that shows
// the content is found without visiting each (once, over a warp's larger grid and image, the
// search ran past its budget and the set could not be written), and every label voxel is shown.
TEST(DeformedSampling, ALatticeIsFoundWhereTheFieldsOutermostNodesScatter)
{
	std::mt19937 random(815);
	std::uniform_real_distribution<double> degrees(120.0, 179.0), unit(-1.0, 1.0);
	for (int draw = 0; draw < 3; ++draw)
	{
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized();
		const double angle = degrees(random);
		SCOPED_TRACE(::testing::Message() << angle << " degrees about " << axis.transpose());
		const TurnedLabels made = turnedLabels(Eigen::AngleAxisd(angle * M_PI / 180.0, axis).toRotationMatrix(), 41, 40.0, random);
		const SharedImage& image = *made.set->get(0);
		const auto lattice = deformedLatticeGrid(*made.set, 0, 64 * image.descriptor().numberOfPixels());
		ASSERT_TRUE(lattice);
		// The rigid fit's Newton steps take about ten evaluations per voxel of the content; the
		// search for the lattice a few per voxel of the region that shows it.
		EXPECT_LE(made.field->evaluations, 32 * image.descriptor().numberOfPixels());
		const auto warped = resampleDeformed(*made.set, 0, Resampling::Nearest, *lattice);
		ASSERT_TRUE(warped);
		const auto was = labelCentres(*image.mem(), image.descriptorWorld());
		const auto now = labelCentres(*warped, *lattice);
		for (std::size_t label = 1; label < 4; ++label)
			EXPECT_GE(now[label].size(), was[label].size()) << "label " << label;
	}
}

// Nearest neighbour gives only the label values the image holds; trilinear, at the labels'
// borders, values between them: a label map must not be resampled trilinearly.
TEST(DeformedSampling, OnlyNearestNeighbourKeepsLabelValues)
{
	ImageDescriptor d(PixelUByte, 12, 10, 8);
	auto image = std::make_shared<SharedImage>(d);
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 12; ++x)
				image->mem()->setElement(d.index(x, y, z), x < 6 ? 3 : 7);
	SharedImageSet set(image);
	ASSERT_TRUE(set.setDeformation(smoothField()));
	for (Resampling resampling : {Resampling::Nearest, Resampling::Trilinear})
	{
		const auto resampled = resampleDeformed(set, 0, resampling);
		ASSERT_TRUE(resampled);
		std::set<double> values;
		for (std::int64_t i = 0; i < d.numberOfElements(); ++i)
			values.insert(resampled->element(i));
		values.erase(0.0);
		if (resampling != Resampling::Trilinear)
			EXPECT_EQ(values, (std::set<double>{3.0, 7.0}));
		else
			EXPECT_GT(values.size(), 2u);
	}
}

// Without a deformation the resampling is a copy; a field that has no values displaces nothing;
// an image without memory gives nothing.
TEST(DeformedSampling, ResamplingWithoutADisplacement)
{
	ImageDescriptor d(PixelShort, 5, 4, 3);
	auto image = std::make_shared<SharedImage>(d);
	for (std::int64_t i = 0; i < d.numberOfElements(); ++i)
		image->mem()->setElement(i, static_cast<double>(i * 7 - 20));
	SharedImageSet set(image);
	for (bool emptyField : {false, true})
	{
		if (emptyField)
		{
			auto field = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, 2, 2, 2, 3));
			field->displacementField().setMem(nullptr);
			ASSERT_TRUE(set.setDeformation(field));
		}
		for (Resampling resampling : {Resampling::Nearest, Resampling::Trilinear})
		{
			const auto copy = resampleDeformed(set, 0, resampling);
			ASSERT_TRUE(copy);
			EXPECT_NE(copy.get(), image->mem());
			EXPECT_EQ(std::memcmp(copy->data(), image->mem()->data(), static_cast<std::size_t>(d.byteSize())), 0);
		}
	}
	SharedImageSet withoutMemory(std::make_shared<SharedImage>(d, false));
	EXPECT_FALSE(resampleDeformed(withoutMemory, 0, Resampling::Nearest));
}

}
