#include "registration/ImageRegistration.h"

#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/LinearImageRegistration.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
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
		const OpenRotation image = AnatomyPluginUtils::openInEither(AnatomyPluginUtils::openTurnOfImage(*fx->get(0)),
			AnatomyPluginUtils::turned(AnatomyPluginUtils::openTurnOfImage(*mv->get(0)), toFixed));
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

// Whether the content of both images fixes their turn: a ball, or content alike about an axis,
// leaves it open however the registration turns it, which the collection's registration says
// itself.
bool fixesItsTurn(const SharedImage& fixed, const SharedImage& moving)
{
	return AnatomyPluginUtils::openInEither(AnatomyPluginUtils::openTurnOfImage(fixed), AnatomyPluginUtils::openTurnOfImage(moving)).kind ==
		AnatomyPluginUtils::OpenRotation::Kind::None;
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
		if (!registration.alsoFitting().empty() && fixesItsTurn(*fx->get(0), *mv->get(0)))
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
