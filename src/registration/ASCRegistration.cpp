#include "registration/ASCRegistration.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ApplyASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/AverageDeformations.h"
#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "model/SimilarityFitting.h"
#include "registration/AlignStructuresByTranslation.h"
#include "registration/AutomaticRegistration.h"
#include "registration/ModifyBehavior.h"
#include "registration/PerAnatomy.h"
#include "toolbox/Centres.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/String.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/LU>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

namespace Talvenor {

namespace {

const char* const kASCRegistrationCategory = "AnatomyPlugin.ASCRegistration";
const char* const kNullStep = "nullptr passed as registration method";

std::unique_ptr<ASCRegistrationMethod> orErrorStep(std::unique_ptr<ASCRegistrationMethod> step)
{
	if (step)
		return step;
	return std::make_unique<ASCRegistrationMethods::ReturnError>(kNullStep);
}

// Removes the moving store's keys that the fixed store lacks.
template <class Store>
void filterStore(const Store& fixed, Store& moving)
{
	std::vector<std::string> missing;
	for (const auto& entry : moving)
		if (!fixed.has(entry.first))
			missing.push_back(entry.first);
	for (const std::string& key : missing)
		moving.take(key);
}

// Leaves the moving structure only the objects the fixed structure also has; stored deformations
// are not filtered.
void filterAS(const AnatomicalStructure& fixed, AnatomicalStructure& moving)
{
	filterStore(fixed.keypoints(), moving.keypoints());
	filterStore(fixed.planes(), moving.planes());
	filterStore(fixed.splines(), moving.splines());
	filterStore(fixed.meshes(), moving.meshes());
	filterStore(fixed.images(), moving.images());
	filterStore(fixed.pointClouds(), moving.pointClouds());
	filterStore(fixed.graphs(), moving.graphs());
}

bool isFinite(const ScaledIso3& t)
{
	return t.rotation.allFinite() && t.translation.allFinite() && std::isfinite(t.scale) && (!t.center || t.center->allFinite());
}

// What the steps that register structures one by one found, over a run: every structure one of
// them registered, with the turn that all of its registrations left open (a turn one of them
// determines stays determined: later steps start from where it put the structure).
void gatherRegistered(const ASCRegistrationMethod& step, std::optional<ASCDeformation::OpenTurns>& registered)
{
	if (!step.registeredStructures)
		return;
	if (!registered)
		registered.emplace();
	for (const auto& [id, open] : *step.registeredStructures)
	{
		const auto [place, inserted] = registered->emplace(id, open);
		if (!inserted)
			place->second = AnatomyPluginUtils::openInBoth(place->second, open);
	}
}

std::string listed(const std::vector<std::string>& names)
{
	std::string text;
	for (const std::string& name : names)
		text += (text.empty() ? "" : ", ") + name;
	return text;
}

// The names, once each in their first order, but those in `leftOut`.
std::vector<std::string> distinct(const std::vector<std::string>& names, const std::vector<std::string>& leftOut = {})
{
	std::vector<std::string> unique;
	for (const std::string& name : names)
		if (std::find(unique.begin(), unique.end(), name) == unique.end() && std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end())
			unique.push_back(name);
	return unique;
}

// Names, once each, the structures whose own open turn left the common part's turn undecided.
void logUndecidedTurn(const std::vector<std::string>& names)
{
	const std::vector<std::string> unique = distinct(names);
	if (unique.empty())
		return;
	Log::warning(kASCRegistrationCategory, "The common linear part takes the smallest turn the structures allow: their centres leave part of the turn open, and the registration leaves the own turn of " +
		listed(unique) + " open.");
}

// Names, once each, the structures on the line whose common turn about it was kept arbitrarily:
// their centres leave the turn about the line open, every turn about it leaves the collection
// turned as far, and their own turns favour none of them.
void logArbitraryTurn(const std::vector<std::string>& names)
{
	const std::vector<std::string> unique = distinct(names);
	if (unique.empty())
		return;
	Log::warning(kASCRegistrationCategory, "The common linear part's turn about the line through the centres of " + listed(unique) +
		" is arbitrary: their centres leave it open and are reversed along the line, so that every turn about it turns the collection as far, and their own turns favour none of them; "
		"the turn kept may be any of them.");
}

// A scale within a thousandth of 1 is what fits of a motion without one give (the structures' own
// registrations estimate their scales within a few parts in ten thousand): dropping it is no news.
constexpr double kUnitScaleTolerance = 1e-3;

// Names, once each, the structures whose own open turn took their say on the turn of the common
// linear part that the centres leave open, where the result keeps that part and no part of the
// structures' own: each ends turned by the common part alone, which their open turn shaped, and
// the types that keep own parts say it of each structure. Those `named` already (the turn left
// undecided) are left out.
void logOpenWithoutSay(const std::vector<std::string>& names, const std::vector<std::string>& named)
{
	const std::vector<std::string> unique = distinct(names, named);
	if (unique.empty())
		return;
	Log::warning(kASCRegistrationCategory, "The registration leaves the own turn of " + listed(unique) +
		" open: the turn of the common linear part that the structures' centres leave open is taken from the turns their contents fix, and " +
		(unique.size() == 1 ? "its open turn has" : "their open turns have") + " no say there.");
}

// Says that the collection's scale is dropped from a result that keeps one transform for the whole
// collection and no part of the structures' own to move it into, with the figure.
void logDroppedScale(const ScaledIso3& common)
{
	if (!common.center || !(std::abs(common.scale - 1.0) >= kUnitScaleTolerance))
		return;
	char figure[64];
	std::snprintf(figure, sizeof figure, "%.4f", common.scale);
	Log::warning(kASCRegistrationCategory, std::string("The registration type keeps one transform for the whole collection and no part of the structures' own: "
		"globalUnitScaling drops its scale of ") + figure + "; globalUnitScaling=false keeps it.");
}

// Says which of the names that "identifiers" lists no structure of the moving collection carries:
// only the structures it names take part in the registration, and a name that matches nothing
// leaves out what the user meant to register.
void logUnmatchedIdentifiers(const std::vector<std::string>& names, const AnatomicalStructureCollection& moving)
{
	if (names.empty())
	{
		Log::warning(kASCRegistrationCategory, "identifiers lists no name: the registration takes no structure.");
		return;
	}
	std::vector<std::string> unmatched, matched;
	for (const std::string& name : names)
	{
		std::vector<std::string>& into = moving.anatomicalStructureByIdentifier(name) ? matched : unmatched;
		if (std::find(into.begin(), into.end(), "\"" + name + "\"") == into.end())
			into.push_back("\"" + name + "\"");
	}
	if (unmatched.empty())
		return;
	Log::warning(kASCRegistrationCategory, "identifiers lists names that no structure of the moving collection carries: " + listed(unmatched) + "; the registration takes " +
		(matched.empty() ? std::string("no structure.") : "only " + listed(matched) + "."));
}

// Names each registered structure whose content leaves its own turn open (a sphere, a surface of
// revolution about its axis), where the result keeps the structures' own turns: what it keeps
// there is the smallest turn, not a measurement; for the structures in `unreduced`, whatever
// their registration reported. Where the result keeps the common part too (`whole`), the smallest
// is that of the whole turn the structure ends with, from where it was; else that of its own part.
void logOpenOwnTurns(const ASCDeformation::OpenTurns& registered, const std::set<std::string>& unreduced, const std::set<std::string>& otherEndSmaller, bool whole)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	for (const auto& [id, open] : registered)
	{
		if (open.kind == Kind::None)
			continue;
		const std::string about = "about the axis (" + String::figure(open.axis.x(), 2) + ", " + String::figure(open.axis.y(), 2) + ", " + String::figure(open.axis.z(), 2) + ")";
		const std::string looks = "its content looks the same turned " + (open.kind == Kind::Whole ? std::string("about any axis") : about);
		// Content that matches itself end over end as well, on the end its registration chose,
		// where the other end lies nearer: the smallest turn is that of the end kept.
		const std::string ends = otherEndSmaller.count(id)
			? " about that axis on the end its registration chose, not a measurement; its content looks the same turned end over end too, and a smaller turn reaches "
			  "the other end."
			: ", not a measurement.";
		if (unreduced.count(id))
			Log::warning(kASCRegistrationCategory, "The registration leaves the own turn of " + id + " open: " + looks + ", so the turn it keeps there is the one its registration reported, not a measurement.");
		else if (whole)
			Log::warning(kASCRegistrationCategory, (open.kind == Kind::Whole ? "The registration leaves every turn of " + id : "The registration leaves the turn of " + id + " about its own axis") +
				" open: " + looks + ", so the turn it ends with there, from where it was, is the smallest" + ends);
		else
			Log::warning(kASCRegistrationCategory, "The registration leaves the own turn of " + id + " open: " + looks + ", so the turn it keeps there is the smallest" + ends);
	}
}

// Puts the common part the deformation was derived with back into the structures' parts. That
// part was divided out before the run knew which structures leave their own turn open, so the
// turns of those took part in it, and a structure whose part it then left as nothing (the only
// one registered, or one moved as all others were) dropped its part, and with it its say, or its
// lack of one, on the common part made again.
void restoreStructureParts(ASCDeformation& deformation, const AnatomicalStructureCollection& result, const AnatomicalStructureCollection& reference, const ASCDeformation::OpenTurns& registered)
{
	for (const ASCDeformation::ASCorrespondence& pair : ASCDeformation::getCorrespondingStructures(result, reference, false))
	{
		const AnatomicalStructure* structure = pair.unique ? structureAt(reference, pair.targetIndex) : nullptr;
		if (!structure)
			continue;
		const std::string id = structure->identifier();
		const auto entry = deformation.structureDeformations.find(id);
		if (entry != deformation.structureDeformations.end())
			entry->second = deformation.linearPart * entry->second;
		else if (registered.count(id))
			deformation.structureDeformations.emplace(id, AnatomicalStructureDeformation(deformation.linearPart));
	}
	deformation.setLinearPartIdentity();
}

// The centre of each structure's part, by identifier.
std::map<std::string, std::optional<Eigen::Vector3d>> partCentres(const ASCDeformation& deformation)
{
	std::map<std::string, std::optional<Eigen::Vector3d>> centres;
	for (const auto& [id, d] : deformation.structureDeformations)
		centres.emplace(id, d.linearPart.center);
	return centres;
}

// Gives each structure whose part a factoring found to be nothing, and dropped, that part again
// (no motion about the centre it had): the structure is moved by the kept linear part alone, and
// so says that the common part made again keeps that part's turn. Without its say the structures
// left decide that turn alone, and where they leave it open (structures moved alike, all but one
// matching the common part) it goes to the smallest turn, away from the pose the dropped ones
// fixed.
void restoreDroppedParts(ASCDeformation& deformation, const std::map<std::string, std::optional<Eigen::Vector3d>>& centres)
{
	for (const auto& [id, centre] : centres)
		deformation.structureDeformations.try_emplace(id, AnatomicalStructureDeformation(ScaledIso3(centre)));
}

bool anyOpenTurn(const ASCDeformation::OpenTurns& registered)
{
	return std::any_of(registered.begin(), registered.end(), [](const auto& item) { return item.second.kind != AnatomyPluginUtils::OpenRotation::Kind::None; });
}

// Whether a step registered any structure by its images.
bool anyOfImages(const ASCDeformation::OpenTurns& registered)
{
	return std::any_of(registered.begin(), registered.end(), [](const auto& item) { return item.second.ofImages; });
}

// The point a structure's open turn keeps, where the structure stands before its part: the centre
// of mass of its images where its registration judged the turn on them (a label drawn on a lattice
// from a mesh matches itself turned about its own centre, a part of a voxel off the mesh's), else
// the structure's centre.
std::optional<Eigen::Vector3d> openTurnCentre(const AnatomicalStructure& structure, const AnatomyPluginUtils::OpenRotation& open)
{
	if (open.ofImages)
	{
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		int count = 0;
		for (const auto& [key, entry] : structure.images())
			if (entry.isValid() && entry.value())
				if (const std::optional<Eigen::Vector3d> centre = AnatomyPluginUtils::approximateCenter(*entry.value()); centre && centre->allFinite())
				{
					sum += *centre;
					++count;
				}
		if (count)
			return sum / count;
	}
	return AnatomyPluginUtils::approximateCenter(structure);
}

// Takes the part of each structure that its registration judged on its images about their
// content's centre of mass: an image registration's result turns about that point, which is where
// the common part samples the structure, and where a scale the result drops is dropped about. Its
// turn left open or not: a judgement of the turn left open from a few voxels may go either way, and
// a structure sampled at its mesh's centre where that judgement said determined, at its images'
// where it said open, lands a share of the distance between the two elsewhere (the share the
// dropped scale differs from 1). Where the turn is open, a sample off the open axis (the mesh's
// centre) would also land wherever the turn its registration happened to end on takes it, and the
// common part with it. The part's entries are taken about it too: the part is made again from
// them, about their centre, each time a common part is divided out. None of it changes where
// anything is moved.
void centrePartsOnImages(ASCDeformation& deformation, const AnatomicalStructureCollection& reference, const ASCDeformation::OpenTurns& registered)
{
	for (const auto& [id, open] : registered)
	{
		const auto entry = deformation.structureDeformations.find(id);
		const AnatomicalStructure* structure = reference.anatomicalStructureByIdentifier(id);
		if (!open.ofImages || !structure || entry == deformation.structureDeformations.end() ||
			!entry->second.linearPart.center)
			continue;
		if (const std::optional<Eigen::Vector3d> centre = openTurnCentre(*structure, open))
		{
			entry->second.linearPart.recenter(*centre);
			for (auto* map : {&entry->second.meshDeformations, &entry->second.pointCloudDeformations, &entry->second.graphDeformations, &entry->second.splineDeformations})
				for (auto& [key, pointwise] : *map)
					pointwise.linearPart.recenter(*centre);
		}
	}
}

// Where a part takes the centre of the structure's meshes that it deforms: the mean of the mesh
// centres, each moved by the mesh's entry (the mean of its displacements included) and the part's
// linear part. Those meshes are what a surface registration judged the open turn on. Nothing
// without such a mesh, or with an entry that does not fit its mesh.
std::optional<Eigen::Vector3d> landedMeshCentre(const AnatomicalStructure& structure, const AnatomicalStructureDeformation& part)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	for (const auto& [key, entry] : part.meshDeformations)
	{
		if (!structure.meshes().has(key) || !structure.meshes()[key].isValid() || !structure.meshes()[key].value())
			continue;
		const Mesh& mesh = *structure.meshes()[key].value();
		std::optional<Eigen::Vector3d> centre = AnatomyPluginUtils::approximateCenter(mesh);
		if (!centre)
			continue;
		if (entry.displacements)
		{
			if (entry.displacements->size() != static_cast<std::size_t>(mesh.numberOfVertices()))
				return std::nullopt;
			Eigen::Vector3d shift = Eigen::Vector3d::Zero();
			for (const Eigen::Vector3d& d : *entry.displacements)
				shift += d;
			*centre += shift / static_cast<double>(entry.displacements->size());
		}
		sum += part.linearPart * (entry.linearPart * *centre);
		++count;
	}
	if (!count)
		return std::nullopt;
	return sum / count;
}

// Gives each registered structure whose content leaves its own turn open the smallest own turn
// its content allows: a registration that cannot tell those turns apart reports any of them (a
// ball's image registration keeps whatever turn its optimiser ends in), and the run says the
// turn kept there is the smallest. The own part is followed by a turn its landed content matches
// itself after, about that content's centre, so that every point lands where it did up to that
// turn; pointwise displacements come before the part's linear part and so turn with it. Returns
// the structures whose part could not be turned so (no finite centre or axis, displacements but
// no deformed mesh to take the centre of): what they keep is not the smallest.
// `dropped` is the turn of the common part the kept kinds left out: the open axes are listed
// where the registration put the structures, which is that much further than the result.
// Where the result keeps the common part (`whole`), a structure ends turned by the common part
// and its own part together, and the turn about its open axis is chosen so that this whole turn is
// the smallest: the common part's turn comes from where the centres went, and a structure that
// nothing turned is not to follow it about an axis its content cannot tell. Otherwise the
// structure ends short of the common part, and its own part alone turns the least.
// A structure whose content matches itself turned end over end as well keeps the end its
// registration put it on: a registration that can tell the ends apart by a small feature (a knob)
// chooses right where this judgement of the content cannot. Those whose other end is reached by a
// turn smaller by more than a degree are listed in `otherEndSmaller`, so that the run says so.
std::set<std::string> keepSmallestOwnTurns(ASCDeformation& deformation, const AnatomicalStructureCollection& reference, const ASCDeformation::OpenTurns& registered,
	const Eigen::Matrix3d& dropped, bool whole, std::set<std::string>& otherEndSmaller)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	const Eigen::Matrix3d outer = dropped * (deformation.linearPart.center ? deformation.linearPart.rotation : Eigen::Matrix3d::Identity());
	std::set<std::string> kept;
	for (const auto& [id, open] : registered)
	{
		auto entry = deformation.structureDeformations.find(id);
		const AnatomicalStructure* structure = reference.anatomicalStructureByIdentifier(id);
		if (open.kind == Kind::None || !structure)
			continue;
		// A structure without a part of its own (moved as all others were) is moved by the common
		// part alone, and ends turned by it: where that turn is kept, it is given a part, no motion
		// about its centre, to take the turn about its open axis back.
		const bool commonTurns = whole && deformation.linearPart.center;
		const bool partless = entry == deformation.structureDeformations.end() || (entry->second.isLinear() && !entry->second.linearPart.center);
		if (partless && !commonTurns)
			continue;
		if (partless)
		{
			const std::optional<Eigen::Vector3d> centre = openTurnCentre(*structure, open);
			if (!centre || !centre->allFinite())
			{
				kept.insert(id);
				continue;
			}
			entry = deformation.structureDeformations.insert_or_assign(id, AnatomicalStructureDeformation(ScaledIso3(*centre))).first;
		}
		ScaledIso3& own = entry->second.linearPart;
		if (!own.center)
			continue;
		// Images move by the part's linear part alone.
		std::optional<Eigen::Vector3d> landing;
		if (entry->second.isLinear() || open.ofImages)
		{
			if (const std::optional<Eigen::Vector3d> centre = openTurnCentre(*structure, open))
				landing = own * *centre;
		}
		else
			landing = landedMeshCentre(*structure, entry->second);
		// The turn `turn` is put between the own part and the common part: the structure ends
		// turned by C * turn * R, whose trace is that of turn * (R * C).
		const Eigen::Matrix3d after = commonTurns ? deformation.linearPart.rotation : Eigen::Matrix3d::Identity();
		const Eigen::Matrix3d r = own.rotation * after;
		Eigen::Matrix3d turn = r.transpose();
		if (open.kind == Kind::AboutAxis)
		{
			// The listed axis is where the structure ends; the part turns it by the common part's inverse.
			const Eigen::Vector3d a = (outer.transpose() * open.axis).normalized();
			// The angle about a that maximises trace(turn * r).
			Eigen::Matrix3d across;
			across << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
			turn = Eigen::AngleAxisd(std::atan2((across * r).trace(), r.trace() - a.dot(r * a)), a).toRotationMatrix();
			if (open.flips)
			{
				// The largest trace of (a turn about a) * m is that of the smallest turn on that
				// circle; the other end's circle is that of h * r, h a half turn across a.
				const auto mostTrace = [&](const Eigen::Matrix3d& m) { return a.dot(m * a) + std::hypot(m.trace() - a.dot(m * a), (across * m).trace()); };
				const Eigen::Vector3d w = a.unitOrthogonal();
				const Eigen::Matrix3d h = 2.0 * w * w.transpose() - Eigen::Matrix3d::Identity();
				const auto degrees = [](double trace) { return std::acos(std::clamp(0.5 * (trace - 1.0), -1.0, 1.0)) * 180.0 / M_PI; };
				if (degrees(mostTrace(h * r)) < degrees(mostTrace(r)) - 1.0)
					otherEndSmaller.insert(id);
			}
		}
		if (!landing || !landing->allFinite() || !turn.allFinite())
		{
			kept.insert(id);
			continue;
		}
		own = ScaledIso3(*landing, turn, Eigen::Vector3d::Zero(), 1.0) * own;
	}
	return kept;
}

// Per axis, the median of the finite points; none without one.
std::optional<Eigen::Vector3d> medianOf(std::vector<Eigen::Vector3d> points)
{
	std::erase_if(points, [](const Eigen::Vector3d& p) { return !p.allFinite(); });
	if (points.empty())
		return std::nullopt;
	Eigen::Vector3d median;
	std::vector<double> values(points.size());
	const std::size_t half = values.size() / 2;
	for (int axis = 0; axis < 3; ++axis)
	{
		for (std::size_t i = 0; i < points.size(); ++i)
			values[i] = points[i][axis];
		std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
		median[axis] = values[half];
		// An even count: halfway between the two middle values, each halved first so that the
		// sum cannot overflow.
		if (values.size() % 2 == 0)
			median[axis] = 0.5 * median[axis] + 0.5 * *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
	}
	return median;
}

// The centre a message gives a structure's motion at: per axis, the median of the points of the
// first kind that has any (keypoints, splines, graphs, point clouds, meshes, in world
// coordinates), so that a stray point far out (a keypoint at 1e308) does not carry it away from
// the rest; else the centre of mass of its images, else its frame's origin.
Eigen::Vector3d messageCentre(const AnatomicalStructure& structure)
{
	const auto world = [](const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return Eigen::Vector3d(m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>()); };
	std::vector<Eigen::Vector3d> points;
	for (const auto& [key, entry] : structure.keypoints())
		if (entry.isValid())
			points.push_back(entry.value());
	if (auto centre = medianOf(points))
		return *centre;
	for (const auto& [key, entry] : structure.splines())
		if (entry.isValid() && entry.value())
			points.insert(points.end(), entry.value()->points().begin(), entry.value()->points().end());
	if (auto centre = medianOf(std::exchange(points, {})))
		return *centre;
	for (const auto& [key, entry] : structure.graphs())
		if (entry.isValid() && entry.value())
			entry.value()->forEachNode([&, m = entry.value()->matrixToWorld()](const Graph::NodeInfo& node) { points.push_back(world(m, node.position)); });
	if (auto centre = medianOf(std::exchange(points, {})))
		return *centre;
	for (const auto& [key, entry] : structure.pointClouds())
		if (entry.isValid() && entry.value())
			for (const Eigen::Vector3d& p : entry.value()->points())
				points.push_back(world(entry.value()->matrixToWorld(), p));
	if (auto centre = medianOf(std::exchange(points, {})))
		return *centre;
	for (const auto& [key, entry] : structure.meshes())
		if (entry.isValid() && entry.value())
			for (int i = 0; i < entry.value()->numberOfVertices(); ++i)
				points.push_back(world(entry.value()->matrixToWorld(), entry.value()->vertex(i)));
	if (auto centre = medianOf(std::exchange(points, {})))
		return *centre;
	if (auto centre = AnatomyPluginUtils::approximateCenter(structure); centre && centre->allFinite())
		return *centre;
	return structure.matrixToWorld().topRightCorner<3, 1>();
}

// Names every structure of `source` that no step registered and that the result moves all the
// same, by the linear part the registered ones share: by how much it turns, and how far it
// shifts the structure's centre (messageCentre).
void logFollowers(const AnatomicalStructureCollection& source, const ASCDeformation& deformation, const ASCDeformation::OpenTurns& registered)
{
	for (const AnatomicalStructure* structure : source.anatomicalStructures())
	{
		const std::string id = structure->identifier();
		if (registered.count(id) || isFrozen(*structure))
			continue;
		const auto entry = deformation.structureDeformations.find(id);
		const ScaledIso3 motion = entry == deformation.structureDeformations.end() ? deformation.linearPart : deformation.linearPart * entry->second.linearPart;
		const Eigen::Vector3d centre = messageCentre(*structure);
		const double degrees = motion.center ? Eigen::AngleAxisd(motion.rotation).angle() * 180.0 / M_PI : 0.0;
		// The shift's length without squaring its parts, which overflow far out.
		const double shift = (motion * centre - centre).stableNorm();
		const std::string said = id + " was not registered itself: it follows the common linear part of the other structures, which ";
		if (!std::isfinite(shift))
		{
			Log::warning(kASCRegistrationCategory, said + "turns it by " + String::figure(degrees, 2) + " degrees; its centre lies too far out to say how far it shifts it.");
			continue;
		}
		if (String::figure(degrees, 2) == "0.00" && String::figure(shift, 2) == "0.00")
		{
			Log::warning(kASCRegistrationCategory, said + "leaves it where it is.");
			continue;
		}
		Log::warning(kASCRegistrationCategory, said + "turns it by " + String::figure(degrees, 2) + " degrees and shifts its centre by " + String::figure(shift, 2) + " mm.");
	}
}

}

ASCRegistration::ASCRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving, SharedImageSet* fixedImage, SharedImageSet* movingImage)
	: methodFactory(ASCRegistrationMethod::factory())
	, m_fixed(&fixed)
	, m_moving(&moving)
	, m_movingImage(movingImage)
	, m_fixedImage(fixedImage)
{
	fixed.signalDataDeleted.connect(this, [this](const Data*) { m_fixed = nullptr; });
	moving.signalDataDeleted.connect(this, [this](const Data*) { m_moving = nullptr; });
	if (fixedImage)
		fixedImage->signalDataDeleted.connect(this, [this](const Data*) { m_fixedImage = nullptr; });
	if (movingImage)
		movingImage->signalDataDeleted.connect(this, [this](const Data*) { m_movingImage = nullptr; });

	for (ParameterBase* parameter : parameters())
		if (parameter != &p_identifiers)
			parameter->setRecordDefault(true);

	registrationSequence.push_back(std::make_unique<ASCRegistrationMethods::AlignStructuresByTranslation>());

	p_registrationMode.setType(8);
	p_registrationMode.setAttribute("values", "MoveMoving, CreateCopy, RawResult");
	p_registrationMethod.setType(8);
	p_registrationMethod.setAttribute("values", "Automatic, Points + Planes, Deformable Mesh, Rigid Images, Points Rigid Scaling, None, Sequence");
	p_registrationMethod.signalValueChanged.connect(this, [this] { applyPreset(); });
	applyPreset();
	p_registrationType.setType(8);
	p_registrationType.setAttribute("values", "None, Global Linear, Local Linear, Global Linear + Local Linear, Deformable, Global Linear + Deformable, Local Linear + Deformable, Everything");

	if (m_movingImage)
	{
		m_movingReference = cloneCollection(*m_moving);
		m_movingImageReference = m_movingImage->clone(SharedImageSet::CloneDeep);
		m_imageWarping = std::make_unique<ApplyASCDeformation>();
		m_imageWarping->resolution = p_deformationFieldResolution.value();
		p_deformationFieldResolution.signalValueChanged.connect(this, [this] { m_imageWarping->resolution = p_deformationFieldResolution.value(); });
	}
	if (m_fixedImage && m_movingReference && m_movingImageReference)
	{
		// The copies are read when a step is made; a fixed image set deleted since gives no step.
		for (const ASCRegistrationMethod::ImageStepCreator& creator : ASCRegistrationMethod::imageStepCreators())
			methodFactory.registerType([this, creator]() -> std::unique_ptr<ASCRegistrationMethod> {
				if (!m_fixedImage || !m_movingImageReference || !m_movingReference)
					return nullptr;
				return creator(*m_fixedImage, *m_movingImageReference, *m_movingReference);
			});
	}
	// The spacing of a grid: a run with a moving image set refuses any other.
	p_deformationFieldResolution.setAttribute("min", "0");
	p_deformationFieldResolution.setAttribute("minExclusive", "true");
	p_deformationFieldResolution.setAttribute("limit", fmt::format("where a moving image set is moved by a field (registrationMode MoveMoving, a registrationType "
																	  "with Local Linear or Deformable), the field over its box at most {} voxels, and at least 2 along its longest "
																	  "side (a resolution at most that side's length)",
														  GlDenseDeformation::maxVoxels()));
	if (!m_movingImageReference)
		p_deformationFieldResolution.setAttribute("hidden", "true");
	p_createMissingObjects.setAttribute("tooltip", "Create missing objects in moving structures (meshes, pointclouds, ...) present in the fixed structure.");
	p_identifiers.setAttribute("hidden", "true");
	p_identifiers.signalValueChanged.connect(this, [this] { applyIdentifiers(); });
}

ASCRegistration::~ASCRegistration()
{
	// Steps may refer to the copies kept here: they go first.
	registrationSequence.clear();
}

bool ASCRegistration::createCompatible(const DataList& data, Algorithm** out)
{
	std::vector<AnatomicalStructureCollection*> collections;
	std::vector<SharedImageSet*> images;
	for (int i = 0; i < data.size(); ++i)
	{
		if (auto* collection = dynamic_cast<AnatomicalStructureCollection*>(data[i]))
			collections.push_back(collection);
		else if (auto* set = dynamic_cast<SharedImageSet*>(data[i]))
			images.push_back(set);
		else
			return false;
	}
	if (collections.size() < 2 || images.size() > 2)
		return false;
	if (out)
		*out = new ASCRegistration(*collections[0], *collections[1], images.empty() ? nullptr : images[0], images.size() < 2 ? nullptr : images[1]);
	return true;
}

DataList ASCRegistration::fixedData() const
{
	DataList list;
	if (m_fixedImage)
		list.add(m_fixedImage);
	return list;
}

DataList ASCRegistration::movingData() const
{
	DataList list;
	if (m_movingImage)
		list.add(m_movingImage);
	return list;
}

void ASCRegistration::applyPreset()
{
	switch (p_registrationMethod.value())
	{
	case Automatic:
		replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyAutomatic"}, true);
		break;
	case PointsPlanes:
		replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyPointsAndPlanes"}, true);
		break;
	case DeformableMeshes:
		replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyDeformableMesh"}, true);
		break;
	case RigidImages:
		replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation", "PerAnatomyRigidImages"}, true);
		break;
	case PointsRigidScaling:
	{
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		steps.push_back(methodFactory.create("AlignStructuresByTranslation"));
		steps.push_back(methodFactory.create("PerAnatomyPointsAndPlanes"));
		if (steps[1])
		{
			Properties mode;
			mode.setParam<int>("mode", 1);
			steps[1]->configure(&mode);
		}
		replaceRegistrationSequence(std::move(steps), true);
		break;
	}
	case NoMethod:
		replaceRegistrationSequence(std::vector<std::unique_ptr<ASCRegistrationMethod>>{}, true);
		break;
	case Sequence:
		break;
	default:
		Log::error(kASCRegistrationCategory, "Unknown registration method " + std::to_string(static_cast<int>(p_registrationMethod.value())) + "; the sequence is left as it is");
		break;
	}
	applyIdentifiers();
}

namespace {

// The name under which "registrationMethod" lists its value, when the step is one its preset puts
// in the sequence; empty for a step of the user's own (a sequence built or replaced by hand).
std::string methodChoiceName(const Parameter<ASCRegistration::RegistrationMethod>& method, const std::string& step)
{
	const int chosen = static_cast<int>(method.value());
	const char* perAnatomy = nullptr;
	switch (chosen)
	{
	case ASCRegistration::Automatic: perAnatomy = "PerAnatomyAutomatic"; break;
	case ASCRegistration::PointsPlanes:
	case ASCRegistration::PointsRigidScaling: perAnatomy = "PerAnatomyPointsAndPlanes"; break;
	case ASCRegistration::DeformableMeshes: perAnatomy = "PerAnatomyDeformableMesh"; break;
	case ASCRegistration::RigidImages: perAnatomy = "PerAnatomyRigidImages"; break;
	default: return "";
	}
	if (step != perAnatomy && step != "AlignStructuresByTranslation")
		return "";
	std::string values = method.attribute("values").value_or("");
	for (int index = 0; !values.empty(); ++index)
	{
		const std::size_t comma = values.find(',');
		std::string name = values.substr(0, comma);
		values = comma == std::string::npos ? "" : values.substr(comma + 1);
		if (index == chosen)
		{
			const std::size_t first = name.find_first_not_of(' ');
			return first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(' ') - first + 1);
		}
	}
	return "";
}

}

void ASCRegistration::applyIdentifiers()
{
	if (!p_identifiers.value())
		return;
	Log::error(kASCRegistrationCategory, "Using the p_identifiers member of the ASCRegistration class is deprecated. Use a ModifyBehavior registration operation directly.");
	ASCRegistrationMethods::ModifyBehavior* behavior = nullptr;
	if (m_identifiersBehaviorInserted && !registrationSequence.empty())
		behavior = dynamic_cast<ASCRegistrationMethods::ModifyBehavior*>(registrationSequence.front().get());
	if (!behavior)
	{
		auto step = std::make_unique<ASCRegistrationMethods::ModifyBehavior>();
		behavior = step.get();
		insertIntoRegistrationSequence(0, std::move(step), true);
	}
	behavior->p_contribute->p_default = false;
	behavior->p_contribute->p_selected = *p_identifiers.value();
	m_identifiersBehaviorInserted = true;
}

bool ASCRegistration::insertIntoRegistrationSequence(int index, std::unique_ptr<ASCRegistrationMethod> step, bool emit)
{
	const bool given = step != nullptr;
	if (index < 0 || index > static_cast<int>(registrationSequence.size()))
		return false;
	registrationSequence.insert(registrationSequence.begin() + index, orErrorStep(std::move(step)));
	if (emit)
		signalRegistrationSequenceChanged.emitSignal();
	return given;
}

bool ASCRegistration::insertIntoRegistrationSequence(int index, const std::string& identifier, bool emit)
{
	return insertIntoRegistrationSequence(index, methodFactory.create(identifier), emit);
}

void ASCRegistration::removeFromRegistrationSequence(int index, bool emit)
{
	if (index < 0 || index >= static_cast<int>(registrationSequence.size()))
	{
		Log::error(kASCRegistrationCategory, "No registration method at index " + std::to_string(index) + " to remove");
		return;
	}
	registrationSequence.erase(registrationSequence.begin() + index);
	if (emit)
		signalRegistrationSequenceChanged.emitSignal();
}

void ASCRegistration::replaceRegistrationSequence(std::vector<std::unique_ptr<ASCRegistrationMethod>> steps, bool emit)
{
	for (auto& step : steps)
		step = orErrorStep(std::move(step));
	registrationSequence = std::move(steps);
	if (emit)
		signalRegistrationSequenceChanged.emitSignal();
}

void ASCRegistration::replaceRegistrationSequence(const std::vector<std::string>& identifiers, bool emit)
{
	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	for (const std::string& identifier : identifiers)
		steps.push_back(methodFactory.create(identifier));
	// Automatic choices follow this registration's "registrationType".
	for (auto& step : steps)
		if (auto* automatic = dynamic_cast<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::AutomaticRegistration>*>(step.get()))
			automatic->method.setOwner(this);
	replaceRegistrationSequence(std::move(steps), emit);
}

void ASCRegistration::compute()
{
	reset();
	refine();
}

bool ASCRegistration::checkParameters() const
{
	const int type = static_cast<int>(p_registrationType.value());
	if (type < 0 || type > 7)
	{
		Log::error(kASCRegistrationCategory, "Unknown registration type " + std::to_string(type));
		return false;
	}
	const int mode = static_cast<int>(p_registrationMode.value());
	if (mode < 0 || mode > 3)
	{
		Log::error(kASCRegistrationCategory, "Unknown registration mode " + std::to_string(mode));
		return false;
	}
	const double resolution = p_deformationFieldResolution.value();
	if (m_movingImage && !(std::isfinite(resolution) && resolution > 0.0))
	{
		Log::error(kASCRegistrationCategory, "The deformation field resolution must be finite and positive, not " + std::to_string(resolution));
		return false;
	}
	// Before the steps run, rather than when their result is to be applied.
	if (const std::string refusal = parameterRefusal(); !refusal.empty())
	{
		Log::error(kASCRegistrationCategory, refusal);
		return false;
	}
	return true;
}

std::string ASCRegistration::parameterRefusal() const
{
	const int type = static_cast<int>(p_registrationType.value());
	const bool byField = (type & (AnatomicalStructureRegistration::LocalLinear | AnatomicalStructureRegistration::Deformable)) != 0;
	if (!byField || p_registrationMode.value() != MoveMoving || !m_movingImage || m_movingImage->empty() || !m_imageWarping)
		return {};
	return m_imageWarping->gridRefusal(*m_movingImage->get(-1), p_deformationFieldResolution.name());
}

void ASCRegistration::releaseResult()
{
	m_result.reset();
	m_lastResult = nullptr;
}

void ASCRegistration::refine()
{
	if (!m_fixed || !m_moving)
	{
		Log::error(kASCRegistrationCategory, "The fixed or the moving collection no longer exists");
		setStatus(Error);
		return;
	}
	if (!checkParameters())
	{
		setStatus(Error);
		return;
	}
	AnatomicalStructureCollection& fixed = *m_fixed;
	AnatomicalStructureCollection& moving = *m_moving;
	// Steps and the derived deformation meet the same degenerate fit again and again.
	const AnatomyPluginUtils::SingularFitWarningsOnce warnOnce;
	const bool createObjects = p_createMissingObjects.value();
	const bool createStructures = p_createMissingAnatomicalStructures.value();
	const bool rigid = p_rigid.value();
	const RegistrationMode mode = p_registrationMode.value();

	std::unique_ptr<AnatomicalStructureCollection> working = cloneCollection(moving);
	if (!working)
	{
		Log::error(kASCRegistrationCategory, "The moving collection could not be copied");
		setStatus(Error);
		return;
	}
	for (AnatomicalStructure* structure : working->anatomicalStructures())
		structure->deformations().clear();
	if (!createObjects)
		filterAS(fixed, *working);
	if (!createStructures)
	{
		std::vector<std::string> unmatched;
		for (const AnatomicalStructure* structure : working->anatomicalStructures())
		{
			const AnatomicalStructure* counterpart = fixed.anatomicalStructureByIdentifier(structure->identifier());
			if (!counterpart || counterpart->empty())
				unmatched.push_back(structure->identifier());
		}
		for (const std::string& id : unmatched)
			if (AnatomicalStructure* structure = working->anatomicalStructureByIdentifier(id))
				working->takeAnatomicalStructure(structure);
	}
	if (!createObjects)
		for (AnatomicalStructure* structure : working->anatomicalStructures())
			if (const AnatomicalStructure* counterpart = fixed.anatomicalStructureByIdentifier(structure->identifier()); counterpart && !counterpart->empty())
				filterAS(*counterpart, *structure);

	m_result = std::move(working);
	m_lastResult = m_result.get();
	// The host may delete the output once it was handed out.
	m_result->signalDataDeleted.connect(this, [this](const Data* gone) {
		if (gone == m_lastResult)
			m_lastResult = nullptr;
	});
	const auto fail = [this] {
		// Nothing of a failed run is handed out.
		releaseResult();
		deformation.reset();
		setStatus(Error);
	};

	if (p_identifiers.value())
		logUnmatchedIdentifiers(*p_identifiers.value(), moving);

	Progress::Task task(progress(), static_cast<int>(registrationSequence.size()), "Running registrations...");
	std::optional<ASCDeformation::OpenTurns> registered;
	for (std::size_t i = 0; i < registrationSequence.size(); ++i)
	{
		task.setCurrentStep(static_cast<int>(i));
		if (task.wasCanceled())
		{
			Log::error(kASCRegistrationCategory, "Registration cancelled");
			return fail();
		}
		ASCRegistrationMethod& step = *registrationSequence[i];
		step.progress = progress();
		step.rigid = rigid;
		step.registeredStructures.reset();
		const bool ok = step.computeRegistration(fixed, *m_result);
		step.progress = nullptr;
		gatherRegistered(step, registered);
		if (!ok)
		{
			// The steps of a preset carry names of their own: the user chose the preset by its name.
			const std::string chosen = methodChoiceName(p_registrationMethod, step.identifier());
			Log::error(kASCRegistrationCategory, "Registration method " + step.name() + " failed, aborting." +
				(chosen.empty() ? std::string() : " It is a step of the registrationMethod \"" + chosen + "\"."));
			return fail();
		}
	}
	task.setCurrentStep(static_cast<int>(registrationSequence.size()));

	if (mode == RawResult)
	{
		deformation.reset();
		setStatus(Success);
		return;
	}

	const AnatomicalStructureCollection& unmoved = m_movingReference ? *m_movingReference : moving;
	const AnatomicalStructureCollection& reference = (mode == MoveMoving) ? unmoved : moving;
	deformation.emplace(*m_result, reference, rigid, false);
	// A structure no step registered was only carried along by a step's own common part: it has
	// no say on the collection's, and follows the one the registered structures share.
	if (registered && !registered->empty())
		std::erase_if(deformation->structureDeformations, [&](const auto& item) { return !registered->count(item.first); });
	if (registered && (anyOpenTurn(*registered) || anyOfImages(*registered)))
	{
		// The parts of the structures registered by their images are divided about the images'
		// centres, once the common part the deformation was derived with is back in them.
		restoreStructureParts(*deformation, *m_result, reference, *registered);
		centrePartsOnImages(*deformation, reference, *registered);
	}
	// Structures whose registration leaves their own turn open have no say on the common part's.
	const ASCDeformation::OpenTurns* openTurns = registered ? &*registered : nullptr;
	std::vector<std::string> undecidedBy, openBy, arbitraryBy;
	const int type = static_cast<int>(p_registrationType.value());
	const std::map<std::string, std::optional<Eigen::Vector3d>> centres = partCentres(*deformation);
	deformation->factorOutCommonLinearPart(true, rigid, &unmoved, openTurns, &undecidedBy, &openBy, &arbitraryBy);
	const Eigen::Matrix3d dropped = (type & AnatomicalStructureRegistration::GlobalLinear) || !deformation->linearPart.center ? Eigen::Matrix3d::Identity() : deformation->linearPart.rotation;
	filterDeformationKinds(type);
	// Where both the linear part and the structures' own parts are kept, a structure moved by the
	// linear part alone still is after the filtering.
	if ((type & AnatomicalStructureRegistration::GlobalLinear) && (type & AnatomicalStructureRegistration::LocalLinear))
		restoreDroppedParts(*deformation, centres);
	// The open axes are listed where the registration put the structures: where the type drops the
	// common part, the structures' parts end short of that by its turn, and are judged there.
	std::optional<ASCDeformation::OpenTurns> openWhereKept;
	if (registered)
	{
		openWhereKept.emplace();
		for (const auto& [id, open] : *registered)
			openWhereKept->emplace(id, AnatomyPluginUtils::turned(open, dropped.transpose()));
	}
	deformation->factorOutCommonLinearPart(true, rigid, &unmoved, openWhereKept ? &*openWhereKept : nullptr, &undecidedBy, &openBy, &arbitraryBy);
	if (p_globalUnitScaling.value())
	{
		// The collection's scale goes into the structures' own parts. Where the type keeps such
		// parts, a structure whose part the factoring found to be nothing gets one to carry the
		// scale. A type that keeps none is one transform for the whole collection: the scale is
		// dropped, and said to be.
		if (type & (AnatomicalStructureRegistration::LocalLinear | AnatomicalStructureRegistration::Deformable))
		{
			if (deformation->linearPart.scale != 1.0)
				for (int i = 0; i < reference.numAnatomicalStructures(); ++i)
					if (const AnatomicalStructure* structure = reference.anatomicalStructure(i))
						deformation->structureDeformations.try_emplace(structure->identifier());
		}
		else
			logDroppedScale(deformation->linearPart);
		deformation->moveScaleToChildren();
	}
	deformation->clean(1e-6);
	std::set<std::string> unreduced, otherEndSmaller;
	// A fit of keypoints already keeps the least of the turns its points leave open, about the line
	// or point they fix; turning its part about the structure's centre would move those points.
	const bool byKeypoints = p_registrationMethod.value() == PointsPlanes || p_registrationMethod.value() == PointsRigidScaling;
	if (registered && (type & AnatomicalStructureRegistration::LocalLinear) && !byKeypoints)
		unreduced = keepSmallestOwnTurns(*deformation, reference, *registered, dropped, type & AnatomicalStructureRegistration::GlobalLinear, otherEndSmaller);
	else if (registered && (type & AnatomicalStructureRegistration::LocalLinear))
		for (const auto& [id, open] : *registered)
			if (open.kind != AnatomyPluginUtils::OpenRotation::Kind::None)
				unreduced.insert(id);

	if (!isFinite(deformation->linearPart))
	{
		Log::error(kASCRegistrationCategory, "The derived deformation is not finite; nothing was moved");
		return fail();
	}
	// The common part's turn reaches the result through the global kind, and through the local
	// one, whose parts are what remains once it is divided out.
	if (type & (AnatomicalStructureRegistration::GlobalLinear | AnatomicalStructureRegistration::LocalLinear))
		logUndecidedTurn(undecidedBy);
	// Where both are kept, the common part's turn is taken back out of the structures' parts, and
	// the result keeps their own registrations whatever it was.
	const bool keepsBoth = (type & AnatomicalStructureRegistration::GlobalLinear) && (type & AnatomicalStructureRegistration::LocalLinear);
	if ((type & (AnatomicalStructureRegistration::GlobalLinear | AnatomicalStructureRegistration::LocalLinear)) && !keepsBoth)
		logArbitraryTurn(arbitraryBy);
	// Without parts of their own, the structures end turned by the common part alone: those whose
	// open turn had no say on it are named, as the types that keep own parts name every one.
	if ((type & AnatomicalStructureRegistration::GlobalLinear) && !(type & AnatomicalStructureRegistration::LocalLinear))
		logOpenWithoutSay(openBy, undecidedBy);
	if (registered && (type & AnatomicalStructureRegistration::LocalLinear))
		logOpenOwnTurns(*registered, unreduced, otherEndSmaller, type & AnatomicalStructureRegistration::GlobalLinear);
	if (registered)
		logFollowers(reference, *deformation, *registered);

	switch (mode)
	{
	case DeformationOnly:
		releaseResult();
		break;
	case MoveMoving:
		// The images start from their placement at construction, as the collection starts from
		// its copy; a warp that fails has left them as they were.
		if (m_movingImage && m_imageWarping && !m_movingImage->empty() && !m_movingImageReference->empty())
		{
			const Eigen::Matrix4d base = m_movingImageReference->get(0)->matrixToWorld();
			if (m_imageWarping->applyDeformation(*m_movingImage, reference, *deformation, &fixed, false, &base) != Success)
			{
				Log::error(kASCRegistrationCategory, "The moving image set could not be warped by the registration result");
				return fail();
			}
		}
		if (!applyDeformation(reference, *deformation, moving, createObjects, createStructures))
		{
			// With the copies taken at construction the collection and the images go back to
			// where they were; without them a result refused as a whole has moved nothing.
			Log::error(kASCRegistrationCategory, "The moving collection could not be moved by the registration result");
			restoreMoving();
			return fail();
		}
		releaseResult();
		break;
	case CreateCopy:
		if (!applyDeformation(moving, *deformation, *m_result, createObjects, createStructures))
		{
			Log::error(kASCRegistrationCategory, "The registered copy could not be made from the registration result");
			return fail();
		}
		break;
	default:
		break;
	}
	setStatus(Success);
}

void ASCRegistration::filterDeformationKinds(int type)
{
	const bool global = type & AnatomicalStructureRegistration::GlobalLinear;
	const bool local = type & AnatomicalStructureRegistration::LocalLinear;
	const bool deformable = type & AnatomicalStructureRegistration::Deformable;
	if (!global)
		deformation->setLinearPartIdentity();
	if (!local && !deformable)
	{
		deformation->structureDeformations.clear();
		return;
	}
	// Only mesh entries and keypoint displacements are filtered by kind: the entries of point
	// clouds, graphs and splines pass unchanged.
	for (auto& [id, d] : deformation->structureDeformations)
	{
		if (!local)
		{
			d.linearPart = ScaledIso3();
			for (auto& [key, mesh] : d.meshDeformations)
				mesh.linearPart = ScaledIso3();
		}
		if (!deformable)
		{
			for (auto& [key, mesh] : d.meshDeformations)
				mesh.displacements.reset();
			d.keypointDeformations.clear();
		}
	}
}

std::optional<Algorithm::OutputForecast> ASCRegistration::outputForecast() const
{
	switch (p_registrationMode.value())
	{
	case MoveMoving:
	case DeformationOnly:
		return OutputForecast{true, 0, 0};
	case CreateCopy:
	case RawResult:
		return OutputForecast{false, 0, 1};
	}
	return std::nullopt;
}

OwningDataList ASCRegistration::takeOutput()
{
	OwningDataList list;
	if (m_result)
		list.add(std::unique_ptr<Data>(m_result.release()));
	return list;
}

void ASCRegistration::interpolate(double t, bool keepLinearPart, AnatomicalStructureCollection* target)
{
	const RegistrationMode mode = p_registrationMode.value();
	if (!target)
		target = mode == MoveMoving ? m_moving : m_lastResult;
	if (!target || !m_moving || !deformation || (mode != MoveMoving && mode != CreateCopy))
		return;
	const AnatomicalStructureCollection* source = m_moving;
	if (mode == MoveMoving)
	{
		if (!m_movingReference)
		{
			Log::warning(kASCRegistrationCategory, "Interpolation of an in-place registration needs a moving image set: there is no unmoved copy to start from");
			return;
		}
		source = m_movingReference.get();
	}
	ASCDeformation d = *deformation;
	if (!keepLinearPart)
		d.setLinearPartIdentity();
	const ASCDeformation identity{ScaledIso3()};
	const ASCDeformation blend = averageDeformations(std::vector<const ASCDeformation*>{&identity, &d}, std::vector<double>{1.0 - t, t}, source);
	applyDeformation(*source, blend, *target, p_createMissingObjects.value(), p_createMissingAnatomicalStructures.value());
}

void ASCRegistration::perturb(double t, bool keepLinearPart)
{
	if (m_moving)
		interpolate(t, keepLinearPart, m_moving);
}

bool ASCRegistration::restoreMoving()
{
	if (!m_movingImageReference || !m_movingReference || !m_movingImage || !m_moving)
		return false;
	if (m_movingImage->size() == m_movingImageReference->size() && m_movingImage->size() > 0)
	{
		for (int i = 0; i < m_movingImage->size(); ++i)
			m_movingImage->get(i)->setMatrixToWorld(m_movingImageReference->get(i)->matrixToWorld());
		m_movingImage->signalMatrixToWorldChanged.emitSignal(m_movingImage);
	}
	m_movingImage->setDeformation(nullptr);
	applyDeformation(*m_movingReference, ASCDeformation(ScaledIso3()), *m_moving, true, true);
	return true;
}

void ASCRegistration::reset()
{
	if (!restoreMoving() && deformation && p_registrationMode.value() == MoveMoving)
		Log::warning(kASCRegistrationCategory, "An in-place registration without a moving image set cannot be undone");
	deformation.reset();
	releaseResult();
}

int ASCRegistration::mapForward(SharedImageSet& images)
{
	return mapImages(images, false);
}

int ASCRegistration::mapBackward(SharedImageSet& images)
{
	return mapImages(images, true);
}

int ASCRegistration::mapImages(SharedImageSet& images, bool inverse)
{
	if (!deformation || !m_moving)
		return 1;
	// The deformation starts from the unmoved structures: after an in-place run that is the copy
	// kept at construction, not the moving collection the run has moved.
	const AnatomicalStructureCollection& source = (p_registrationMode.value() == MoveMoving && m_movingReference) ? *m_movingReference : *m_moving;
	ApplyASCDeformation warping;
	return warping.applyDeformation(images, source, *deformation, m_fixed, inverse, nullptr) == Success ? 0 : 1;
}

void ASCRegistration::configureRegistrationMethodProperties(const Properties& properties)
{
	if (!registrationSequence.empty())
		registrationSequence.back()->configure(&properties);
}

}
