#include "registration/ImageRegistration.h"

#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/MemImage.h"
#include "host/registration/LinearImageRegistration.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor::AnatomicalStructureRegistrations {

namespace {

// Puts every image of the set back on its saved placement when the key is done, however it ends.
class RestorePlacement
{
public:
	explicit RestorePlacement(SharedImageSet& set)
		: m_set(set)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			m_saved.push_back(set.get(i)->matrixFromWorld());
			m_savedToWorld.push_back(set.get(i)->matrixToWorld());
		}
	}
	~RestorePlacement()
	{
		for (int i = 0; i < m_set.size() && i < static_cast<int>(m_saved.size()); ++i)
			m_set.get(i)->setMatrixToWorld(m_savedToWorld[static_cast<std::size_t>(i)]);
		m_set.signalMatrixToWorldChanged.emitSignal(&m_set);
	}
	RestorePlacement(const RestorePlacement&) = delete;
	RestorePlacement& operator=(const RestorePlacement&) = delete;
	const Eigen::Matrix4d& saved(int i) const { return m_saved[static_cast<std::size_t>(i)]; }
	const Eigen::Matrix4d& savedToWorld(int i) const { return m_savedToWorld[static_cast<std::size_t>(i)]; }

private:
	SharedImageSet& m_set;
	std::vector<Eigen::Matrix4d> m_saved;
	// Restored as stored, so that the placement comes back bit for bit.
	std::vector<Eigen::Matrix4d> m_savedToWorld;
};

}

bool ImageRegistration::canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const
{
	for (const auto& entry : fixed.images())
		if (moving.images().has(entry.first))
			return true;
	return false;
}

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
	std::string text;
	for (const std::string& part : parts)
		text += (text.empty() ? "" : separator) + part;
	return text;
}

// The image keys of a structure in words, for messages.
std::string imageKeys(const AnatomicalStructure& structure)
{
	std::vector<std::string> keys;
	for (const auto& entry : structure.images())
		keys.push_back("\"" + entry.first + "\"");
	return keys.empty() ? "none" : joined(keys, ", ");
}

}

std::string ImageRegistration::whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const
{
	return "the method needs an image set under a key common to both structures; the fixed structure holds " + imageKeys(fixed) + ", the moving one " +
		imageKeys(moving);
}

namespace {

// The value of an image's first channel at a world point, trilinear between its voxel centres;
// `outside` beyond them.
class Sampler
{
public:
	explicit Sampler(const SharedImage& image)
		: m_mem(image.hasMem() ? image.mem() : nullptr)
		, m_descriptor(image.descriptor())
		, m_fromWorld(image.descriptorWorld().worldToPixelMatrix())
	{
	}
	bool valid() const { return m_mem != nullptr && m_fromWorld.allFinite(); }
	double raw(int x, int y, int z) const
	{
		const double v = m_mem->element(m_descriptor.index(x, y, z, 0));
		return std::isfinite(v) ? v : 0.0;
	}
	double at(const Eigen::Vector3d& world, double outside) const
	{
		const Eigen::Vector3d p = (m_fromWorld * world.homogeneous()).head<3>();
		const Eigen::Vector3i size = m_descriptor.dimensions();
		int low[3];
		double t[3];
		for (int a = 0; a < 3; ++a)
		{
			if (!(p[a] >= 0.0) || !(p[a] <= size[a] - 1))
				return outside;
			low[a] = std::min(int(std::floor(p[a])), std::max(size[a] - 2, 0));
			t[a] = p[a] - low[a];
		}
		double sum = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
			const double w = (dx ? t[0] : 1 - t[0]) * (dy ? t[1] : 1 - t[1]) * (dz ? t[2] : 1 - t[2]);
			if (w > 0.0)
				sum += w * raw(std::min(low[0] + dx, size[0] - 1), std::min(low[1] + dy, size[1] - 1), std::min(low[2] + dz, size[2] - 1));
		}
		return sum;
	}

private:
	const MemImage* m_mem;
	ImageDescriptor m_descriptor;
	Eigen::Matrix4d m_fromWorld;
};

// The turns that carry a lattice of axes `axes` (columns) onto itself, the identity left out: the
// 23 others of a cube's.
std::vector<Eigen::Matrix3d> latticeTurns(const Eigen::Matrix3d& axes)
{
	std::vector<Eigen::Matrix3d> turns;
	const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	for (const auto& order : orders)
		for (int signs = 0; signs < 8; ++signs)
		{
			Eigen::Matrix3d q = Eigen::Matrix3d::Zero();
			for (int r = 0; r < 3; ++r)
				q(r, order[r]) = (signs >> r) & 1 ? -1.0 : 1.0;
			if (q.determinant() > 0.0 && !q.isIdentity())
				turns.push_back(axes * q * axes.transpose());
		}
	return turns;
}

// How many times the misfit of the placement kept the turns tried must each leave, at the least,
// for the placement to count as measured. Misfits grow with the square of how far a placement is
// off: a million times the misfit kept is what a placement off by a thousandth of the distance
// those turns carry the surface gives, far below a voxel; a result short of fitting exactly
// (content that fits as well turned, where the search stopped on its flat floor) leaves far more.
constexpr double kMeasuredMisfitRatio = 1e6;
// How near its own line (one less the cosine between them) a turn of the lattice carries the axis
// judged open, for the turn to be one about that axis or across it: an axis a degree off lies
// 1.5e-4 from it. A half turn's trace is -1, a quarter turn's 1.
constexpr double kAxisKept = 1e-3;
// How far below its misfit after an eighth turn about the axis judged open the content's misfit
// after a sixteenth of a half turn must stay for the content's own shape, not its voxels' steps,
// to set the turns about the axis apart. A square section, however few voxels across, misfits its
// turned self by what its corners carry off the section, which grows with the turn up to the
// eighth turn: by one less the cosine of four times it (0.15 as much after the smaller turn) while
// the corners move less than the values blur, by the turn itself (0.25) beyond. The steps of a
// round section misfit as much as soon as the turn carries them off each other, whatever the turn:
// ellipsoids of revolution and tori 8 voxels across or more gave 0.65 and more.
constexpr double kShapeGrowth = 0.4;
// The most voxels of the fixed content's border that the misfits are summed over.
constexpr std::size_t kMostBorderVoxels = 1 << 15;

// Whether the registration measured the turn about the axis the content was judged to leave open
// (`open`, about an axis in the fixed world): the moving content, placed by `placed`, fits the
// fixed content exactly, and turned from there about the fixed content's centre, about that axis
// or by any turn of the fixed lattice, it fits far worse. Content that a registration brings onto
// the fixed content voxel for voxel (the same content moved) tells every turn its voxels differ
// by, a pyramid's few sides or a knob the judgement of its content took for round among them: its
// turn is a measurement, and no other placement fits alike. Content that truly matches itself
// turned, or drawn afresh on either lattice, fits about as well turned, or the result fits short
// of exactly: the turn stays open. Content judged open every way (a ball) stays so: its voxels'
// steps alone would tell its turn, and a collection would follow that turn against what its other
// structures show.
bool turnMeasured(const SharedImage& fixed, const SharedImage& moving, const ScaledIso3& placed, const AnatomyPluginUtils::OpenRotation& open)
{
	const Sampler f(fixed), m(moving);
	const Eigen::Vector3i size = fixed.descriptor().dimensions();
	if (open.kind != AnatomyPluginUtils::OpenRotation::Kind::AboutAxis || !f.valid() || !m.valid() || (size.array() < 1).any())
		return false;
	// The content's values are taken between the lowest and the highest, within the box of the
	// voxels that differ from the first.
	const double outside = f.raw(0, 0, 0);
	double lowest = outside, highest = outside;
	Eigen::Vector3i first = size, last = Eigen::Vector3i::Constant(-1);
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				const double v = f.raw(x, y, z);
				lowest = std::min(lowest, v);
				highest = std::max(highest, v);
				if (v != outside)
				{
					first = first.cwiseMin(Eigen::Vector3i(x, y, z));
					last = last.cwiseMax(Eigen::Vector3i(x, y, z));
				}
			}
	if (!(highest > lowest) || (last.array() < 0).any())
		return false;
	first = (first - Eigen::Vector3i::Ones()).cwiseMax(Eigen::Vector3i::Zero());
	last = (last + Eigen::Vector3i::Ones()).cwiseMin(size - Eigen::Vector3i::Ones());
	// The voxels on the border of the fixed content (those with a neighbour of another value): a
	// turn carries the surface off itself there first.
	const Eigen::Matrix4d toWorld = fixed.descriptorWorld().pixelToWorldMatrix();
	std::vector<Eigen::Vector3d> points;
	std::vector<double> values;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	double mass = 0.0;
	for (int z = first[2]; z <= last[2]; ++z)
		for (int y = first[1]; y <= last[1]; ++y)
			for (int x = first[0]; x <= last[0]; ++x)
			{
				const double v = f.raw(x, y, z);
				const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				centre += (v - lowest) * p;
				mass += v - lowest;
				bool border = false;
				for (int a = 0; a < 3 && !border; ++a)
					for (const int d : {-1, 1})
					{
						Eigen::Vector3i n(x, y, z);
						n[a] += d;
						if (n[a] >= 0 && n[a] < size[a] && f.raw(n[0], n[1], n[2]) != v)
						{
							border = true;
							break;
						}
					}
				if (border)
				{
					points.push_back(p);
					values.push_back((v - lowest) / (highest - lowest));
				}
			}
	if (!(mass > 0.0) || points.empty())
		return false;
	centre /= mass;
	const std::size_t stride = (points.size() + kMostBorderVoxels - 1) / kMostBorderVoxels;
	const ScaledIso3 back = placed.inverse();
	// The mean squared difference of the values where the moving content, placed and then turned
	// by `turn` about the centre, lands.
	const auto misfit = [&](const Eigen::Matrix3d& turn) {
		double sum = 0.0;
		std::size_t count = 0;
		for (std::size_t i = 0; i < points.size(); i += stride, ++count)
		{
			const Eigen::Vector3d q = back * Eigen::Vector3d(centre + turn.transpose() * (points[i] - centre));
			const double d = values[i] - (m.at(q, outside) - lowest) / (highest - lowest);
			sum += d * d;
		}
		return sum / double(count);
	};
	const double kept = misfit(Eigen::Matrix3d::Identity());
	if (!std::isfinite(kept))
		return false;
	std::vector<Eigen::Matrix3d> turns;
	for (const double angle : {0.3, 0.65, 1.1, 1.9, 2.7})
		turns.push_back(Eigen::AngleAxisd(angle, open.axis.normalized()).toRotationMatrix());
	// Content that the same moved content fits exactly after another placement too matches itself
	// voxel for voxel after a turn of the lattice. A half turn that carries the axis onto its own
	// line (about it, or end over end) is no sign that the axis is open: content of any section
	// matches itself so, a box of three different sides as well, and the registration finds the
	// placements that fit as well and says so, as of any content that matches itself turned. A
	// quarter turn about the axis leaves its section alike across it, as round as its moments
	// tell, where the turns between misfit it by its voxels' steps alone; where they misfit it by
	// its section's corners, which a small turn carries off far less than the eighth turn between
	// the quarter turns (kShapeGrowth), the quarter turns are placements that fit as well too. One
	// that tilts the axis shows the content alike about other axes than the one judged.
	const Eigen::Matrix3d lattice = toWorld.topLeftCorner<3, 3>();
	if (!(std::abs(lattice.determinant()) > 0.0))
		return false;
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(lattice, Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Vector3d axis = open.axis.normalized();
	// Asked only where a quarter turn about the axis is among the lattice's turns.
	std::optional<bool> shapeShows;
	const auto shapeSetsTurnsApart = [&] {
		if (!shapeShows)
			shapeShows = misfit(Eigen::AngleAxisd(M_PI / 16.0, axis).toRotationMatrix()) < kShapeGrowth * misfit(Eigen::AngleAxisd(M_PI / 4.0, axis).toRotationMatrix());
		return *shapeShows;
	};
	for (const Eigen::Matrix3d& q : latticeTurns(svd.matrixU() * svd.matrixV().transpose()))
		if (std::abs((q * axis).dot(axis)) < 1.0 - kAxisKept || (q.trace() > -1.0 + kAxisKept && !shapeSetsTurnsApart()))
			turns.push_back(q);
	for (const Eigen::Matrix3d& turn : turns)
	{
		const double off = misfit(turn);
		if (!(off > kMeasuredMisfitRatio * kept) || !(off > 0.0))
			return false;
	}
	return true;
}

}

AnatomyPluginUtils::OpenRotation ImageRegistration::openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const
{
	using AnatomyPluginUtils::OpenRotation;
	const Eigen::Matrix3d toFixed = result.linearPart.center ? result.linearPart.rotation : Eigen::Matrix3d::Identity();
	// A turn is open when every key the registration could use leaves it open.
	std::optional<OpenRotation> open;
	for (const auto& [key, entry] : moving.images())
	{
		const SharedImageSet* mv = entry.value().get();
		if (!mv || mv->empty() || !fixed.images().has(key))
			continue;
		const SharedImageSet* fx = fixed.images()[key].value().get();
		if (!fx || fx->empty())
			continue;
		OpenRotation image = AnatomyPluginUtils::openInEither(AnatomyPluginUtils::openTurnOfImage(*fx->get(0)),
			AnatomyPluginUtils::turned(AnatomyPluginUtils::openTurnOfImage(*mv->get(0)), toFixed));
		// The registration may have measured what the content was judged to leave open.
		if (image.kind != AnatomyPluginUtils::OpenRotation::Kind::None && turnMeasured(*fx->get(0), *mv->get(0), result.linearPart, image))
			image = AnatomyPluginUtils::OpenRotation{};
		open = open ? AnatomyPluginUtils::openInBoth(*open, image) : image;
	}
	if (!open)
		return OpenRotation{};
	open->ofImages = true;
	return *open;
}

namespace {

// The turn nearest a linear part (its scale and any shear left out), never a reflection.
Eigen::Matrix3d nearestTurn(const Eigen::Matrix3d& linear)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
	if (r.determinant() < 0.0)
	{
		Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
		flip(2, 2) = -1.0;
		r = svd.matrixU() * flip * svd.matrixV().transpose();
	}
	return r;
}

double degreesOf(const Eigen::Matrix3d& turn)
{
	return Eigen::AngleAxisd(turn).angle() * 180.0 / M_PI;
}

// Whether the content of both images fixes their turn, or the registration, placing the moving
// content by `placed`, measured the turn the content was judged to leave open (turnMeasured): a
// ball, or content alike about an axis, leaves it open however the registration turns it, which
// the collection's registration says itself.
bool fixesItsTurn(const SharedImage& fixed, const SharedImage& moving, const ScaledIso3& placed)
{
	const AnatomyPluginUtils::OpenRotation open = AnatomyPluginUtils::openInEither(AnatomyPluginUtils::openTurnOfImage(fixed),
		AnatomyPluginUtils::turned(AnatomyPluginUtils::openTurnOfImage(moving), placed.center ? placed.rotation : Eigen::Matrix3d::Identity()));
	return open.kind == AnatomyPluginUtils::OpenRotation::Kind::None || turnMeasured(fixed, moving, placed, open);
}

// What the run says of content that fits as well after another turn than the one kept.
std::string fitsAsWellAfterAnotherTurn(const std::string& identifier, const std::string& key, double kept, double other)
{
	const std::string turns = std::abs(other - kept) < 0.05
		? "after another turn of the same " + String::figure(kept, 1) + " degrees, about another axis, as after the turn kept"
		: "after a turn of " + String::figure(other, 1) + " degrees as after the turn of " + String::figure(kept, 1) + " degrees kept";
	return "Image registration of \"" + identifier + "\" with the image \"" + key + "\": its content fits the fixed one as well " + turns +
		", the one turned least from its own pose; its content matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one";
}

}

std::optional<AnatomicalStructureDeformation> ImageRegistration::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	// Without a common key there is nothing to register by: whoever asked says so, with
	// whyNotRegistrable.
	if (!canRegister(fixed, moving, rigid, initial))
		return std::nullopt;
	const std::string name = "Image registration of \"" + moving.identifier() + "\"";
	// Why each key was left out, for the one message that says so; those left out for a fault
	// of theirs are named even when another key is registered.
	std::vector<std::string> skipped, faulty;
	const auto skip = [&](const std::string& key, const std::string& reason, bool fault) {
		Log::note("", "Skipping image with key " + key + " because " + reason);
		skipped.push_back("\"" + key + "\": " + reason);
		if (fault)
			faulty.push_back("\"" + key + "\" (" + reason + ")");
	};
	std::vector<ScaledIso3> transforms;
	for (auto& [key, entry] : moving.images())
	{
		SharedImageSet* mv = entry.value().get();
		if (!mv || mv->empty())
		{
			skip(key, "moving image is empty", false);
			continue;
		}
		if (!fixed.images().has(key))
		{
			skip(key, "it is not in fixed image", false);
			continue;
		}
		SharedImageSet* fx = fixed.images()[key].value().get();
		if (!fx || fx->empty())
		{
			skip(key, "fixed image is empty", false);
			continue;
		}
		Log::note("", "Linear image registration of " + fixed.identifier());
		RestorePlacement restore(*mv);

		ScaledIso3 start;
		bool move = true;
		// The result turns about the moving content's centre: the collection's common part takes it
		// as the structure's sample point, and turns what the content leaves open about it.
		const Eigen::Vector4d cm = AnatomyPluginUtils::centerOfMass(*mv->get(0));
		std::optional<Eigen::Vector3d> centre;
		if (cm[3] != 0.0 && cm.allFinite())
			centre = cm.head<3>();
		if (initial)
			start = initial->linearPart;
		else
		{
			const Eigen::Vector4d cf = AnatomyPluginUtils::centerOfMass(*fx->get(0));
			if (cm[3] == 0.0)
				move = false;
			else if (!cm.allFinite() || !cf.allFinite())
			{
				skip(key, "its centre of mass is not finite", true);
				continue;
			}
			else
			{
				start = ScaledIso3(std::optional<Eigen::Vector3d>(cm.head<3>()));
				start.translation = cf.head<3>() - cm.head<3>();
			}
		}
		if (move)
		{
			const Eigen::Matrix4d p = start.toMatrix();
			for (int i = 0; i < mv->size(); ++i)
			{
				const Eigen::Matrix4d w = mv->get(i)->matrixToWorld();
				Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
				placed.topLeftCorner<3, 3>() = start.rotation * w.topLeftCorner<3, 3>();
				placed.topRightCorner<3, 1>() = p.topLeftCorner<3, 3>() * w.topRightCorner<3, 1>() + p.topRightCorner<3, 1>();
				mv->get(i)->setMatrixToWorld(placed);
			}
		}
		// Where the start put the moving world, from where the images were.
		const Eigen::Matrix4d started = mv->get(0)->matrixToWorld() * restore.saved(0);

		LinearImageRegistration registration(fx, mv);
		registration.setAffine(true);
		if (registration.compute() != 0)
		{
			skip(key, registration.error(), true);
			continue;
		}
		const Eigen::Matrix4d d = mv->get(0)->matrixFromWorld().inverse() * restore.saved(0);
		const Eigen::Matrix3d a = d.topLeftCorner<3, 3>();
		const double det = a.determinant();
		if (!d.allFinite() || !(det > 0.0))
		{
			skip(key, "its registered placement is a reflection or not finite", true);
			continue;
		}
		const Eigen::Matrix3d r = nearestTurn(a);
		const double s = rigid ? 1.0 : std::cbrt(det);
		const Eigen::Vector3d c = centre ? *centre : (initial && initial->linearPart.center) ? *initial->linearPart.center : Eigen::Vector3d::Zero();
		const Eigen::Vector3d t = d.topLeftCorner<3, 3>() * c + d.topRightCorner<3, 1>() - c;
		transforms.emplace_back(c, r, t, s);
		// Content that matches itself after a turn fits as well in other placements: the images
		// cannot say which of them the structure came from.
		// The turn counts as fixed where the registration measured it, judged on the moving content
		// where it was.
		const auto unmoved = [&] {
			auto image = std::make_shared<SharedImage>(mv->get(0)->sharedMem());
			image->setMatrixToWorld(restore.savedToWorld(0));
			return image;
		};
		if (!registration.alsoFitting().empty() && fixesItsTurn(*fx->get(0), *unmoved(), transforms.back()))
		{
			double nearest = 180.0;
			for (const Eigen::Matrix4d& other : registration.alsoFitting())
				nearest = std::min(nearest, degreesOf(nearestTurn((other * started).topLeftCorner<3, 3>())));
			Log::warning("", fitsAsWellAfterAnotherTurn(moving.identifier(), key, degreesOf(r), nearest));
		}
	}
	if (transforms.empty())
	{
		Log::warning("", name + " failed: no image key could be registered (" + joined(skipped, "; ") + ")");
		return std::nullopt;
	}
	if (!faulty.empty())
		Log::warning("", name + " left out " + joined(faulty, ", ") + " and stands on the other keys");
	return AnatomicalStructureDeformation(averageScaledIso3(transforms, std::nullopt));
}

}
