#include "registration/ImageRegistration.h"

#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/LinearImageRegistration.h"

#include <Eigen/LU>
#include <Eigen/SVD>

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
	return open.value_or(OpenRotation{});
}

std::optional<AnatomicalStructureDeformation> ImageRegistration::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	const std::string failed = "Image registration of \"" + moving.identifier() + "\" failed: ";
	if (!canRegister(fixed, moving, rigid, initial))
	{
		Log::warning("", failed + "it needs an image set under a key that both structures hold; the fixed structure holds " + imageKeys(fixed) +
			", the moving one " + imageKeys(moving));
		return std::nullopt;
	}
	// Why each key was skipped, for the message when none is left.
	std::vector<std::string> skipped;
	const auto skip = [&](int level, const std::string& key, const std::string& reason) {
		Log::write(level, "", "Skipping image with key " + key + " because " + reason);
		skipped.push_back("\"" + key + "\": " + reason);
	};
	std::vector<ScaledIso3> transforms;
	for (auto& [key, entry] : moving.images())
	{
		SharedImageSet* mv = entry.value().get();
		if (!mv || mv->empty())
		{
			skip(Log::Note, key, "moving image is empty");
			continue;
		}
		if (!fixed.images().has(key))
		{
			skip(Log::Note, key, "it is not in fixed image");
			continue;
		}
		SharedImageSet* fx = fixed.images()[key].value().get();
		if (!fx || fx->empty())
		{
			skip(Log::Note, key, "fixed image is empty");
			continue;
		}
		Log::note("", "Linear image registration of " + fixed.identifier());
		RestorePlacement restore(*mv);

		ScaledIso3 start;
		bool move = true;
		if (initial)
			start = initial->linearPart;
		else
		{
			const Eigen::Vector4d cf = AnatomyPluginUtils::centerOfMass(*fx->get(0));
			const Eigen::Vector4d cm = AnatomyPluginUtils::centerOfMass(*mv->get(0));
			if (cm[3] == 0.0)
				move = false;
			else if (!cm.allFinite() || !cf.allFinite())
			{
				skip(Log::Warning, key, "its centre of mass is not finite");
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

		LinearImageRegistration registration(fx, mv);
		registration.setAffine(true);
		if (registration.compute() != 0)
		{
			skip(Log::Warning, key, "its registration failed: " + registration.error());
			continue;
		}
		const Eigen::Matrix4d d = mv->get(0)->matrixFromWorld().inverse() * restore.saved(0);
		const Eigen::Matrix3d a = d.topLeftCorner<3, 3>();
		const double det = a.determinant();
		if (!d.allFinite() || !(det > 0.0))
		{
			skip(Log::Warning, key, "its registered placement is a reflection or not finite");
			continue;
		}
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
		Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
		if (r.determinant() < 0.0)
		{
			Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
			flip(2, 2) = -1.0;
			r = svd.matrixU() * flip * svd.matrixV().transpose();
		}
		const double s = rigid ? 1.0 : std::cbrt(det);
		const Eigen::Vector3d c = (initial && initial->linearPart.center) ? *initial->linearPart.center : Eigen::Vector3d::Zero();
		const Eigen::Vector3d t = d.topLeftCorner<3, 3>() * c + d.topRightCorner<3, 1>() - c;
		transforms.emplace_back(c, r, t, s);
	}
	if (transforms.empty())
	{
		Log::warning("", failed + "no image key could be registered (" + joined(skipped, "; ") + ")");
		return std::nullopt;
	}
	return AnatomicalStructureDeformation(averageScaledIso3(transforms, std::nullopt));
}

}
