/*
 * Fits meshes of a moving structure onto the fixed meshes of the same keys and gathers their
 * motion into one deformation. For each key that passes the checks, computeRegistration derives a
 * grid spacing and a cut-off, runs the host's registration on a copy of the moving mesh, and
 * compares the copy's world vertices before and after. Keypoints are carried along by each run and
 * averaged at the end. canRegister promises only that one key is worth trying; the result is still
 * empty if no run succeeds.
 */
#include "registration/DeformableMesh.h"

#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/LU>

#include <cmath>
#include <sstream>

namespace Talvenor::AnatomicalStructureRegistrations {

namespace {

// Null is unusable too, so callers need no check of their own. A closed tetrahedron with its 4
// vertices is refused.
bool usable(const Mesh* mesh)
{
	return mesh && mesh->numberOfVertices() > 4 && mesh->isWatertight(false);
}

// What keeps a mesh from being registered, as " (not closed, 4 vertices)"; empty for a usable one.
std::string unusableBecause(const Mesh* mesh)
{
	if (!mesh)
		return " (no mesh)";
	if (usable(mesh))
		return "";
	const int n = mesh->numberOfVertices();
	if (n == 0)
		return " (empty)";
	std::string why = mesh->isWatertight(false) ? "" : "not closed";
	if (n <= 4)
		why += (why.empty() ? "" : ", ") + std::to_string(n) + (n == 1 ? " vertex" : " vertices");
	return " (" + why + ")";
}

// Column i is vertex i, which lets the columns taken before and after a registration be compared
// one by one.
Eigen::Matrix3Xd worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	Eigen::Matrix3Xd out(3, mesh.numberOfVertices());
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		out.col(i) = m.topLeftCorner<3, 3>() * mesh.vertex(i) + m.topRightCorner<3, 1>();
	return out;
}

}

DeformableMesh::DeformableMesh()
{
	// The initialisation modes are the host registration's: take its names, default and type.
	const VolumeBasedMeshRegistrationAlgorithm host;
	p_initMode.setAttributes(host.p_initMode.attributes());
	p_initMode.setDefaultValue(host.p_initMode.defaultValue());
	p_initMode.setType(host.p_initMode.type());
	p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
}

bool DeformableMesh::canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation*) const
{
	for (const auto& [key, entry] : fixed.meshes())
	{
		if (!moving.meshes().has(key))
			continue;
		if (usable(moving.meshes()[key].value().get()) && usable(entry.value().get()))
			return true;
	}
	return false;
}

std::string DeformableMesh::whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const
{
	const auto keys = [](const AnatomicalStructure& structure) {
		std::string text;
		for (const auto& [key, entry] : structure.meshes())
			text += (text.empty() ? "\"" : ", \"") + key + "\"" + unusableBecause(entry.value().get());
		return text.empty() ? std::string("none") : text;
	};
	return "the method needs a closed mesh of more than 4 vertices under a key common to both structures; the fixed structure holds the meshes " +
		keys(fixed) + ", the moving one " + keys(moving);
}

AnatomyPluginUtils::OpenRotation DeformableMesh::openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const
{
	using AnatomyPluginUtils::OpenRotation;
	// A turn is open when every registered mesh leaves it open; none registered, nothing is.
	std::optional<OpenRotation> open;
	for (const auto& [key, entry] : result.meshDeformations)
	{
		if (!fixed.meshes().has(key) || !moving.meshes().has(key))
			continue;
		const Mesh* fixedMesh = fixed.meshes()[key].value().get();
		const Mesh* movingMesh = moving.meshes()[key].value().get();
		if (!fixedMesh || !movingMesh)
			continue;
		// The moving surface's open axis where the result takes it.
		const Eigen::Matrix3d toFixed = (result.linearPart.center ? result.linearPart.rotation : Eigen::Matrix3d::Identity()) *
			(entry.linearPart.center ? entry.linearPart.rotation : Eigen::Matrix3d::Identity());
		// The mesh's own turn acts first and the common one second, as computeRegistration factors
		// the common part out of the result; a part without a centre counts as unturned.
		const OpenRotation mesh = AnatomyPluginUtils::openTurnOfSurfaces(*fixedMesh, *movingMesh, toFixed);
		open = open ? AnatomyPluginUtils::openInBoth(*open, mesh) : mesh;
	}
	return open.value_or(OpenRotation{});
}

double DeformableMesh::spacingFor(const Mesh& fixed, const Mesh& moving) const
{
	// Both extents are local, so a scale in a mesh's placement does not count. Extents of 120 and
	// 150 with a multiplier of 2 give 150 * 2 / 100 = 3, and cutoffFor then gives 30 if no cut-off
	// is set.
	const double extent = std::max(fixed.boundsLocal().extent().maxCoeff(), moving.boundsLocal().extent().maxCoeff());
	return extent * p_spacingMultiplier.value() / 100.0;
}

double DeformableMesh::cutoffFor(double spacing) const
{
	return p_distCutoff.value() ? *p_distCutoff.value() : 10.0 * spacing;
}

std::optional<AnatomicalStructureDeformation> DeformableMesh::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	if (!canRegister(fixed, moving, rigid, initial))
		return std::nullopt;
	const double multiplier = p_spacingMultiplier.value();
	if (!(std::isfinite(multiplier) && multiplier > 0.0))
	{
		Log::error("", "Deformable registration needs a finite, positive spacingMultiplier, not " + std::to_string(multiplier));
		return std::nullopt;
	}
	if (p_distCutoff.value() && !(std::isfinite(*p_distCutoff.value()) && *p_distCutoff.value() > 0.0))
	{
		Log::error("", "Deformable registration needs a finite, positive distCutoff, not " + std::to_string(*p_distCutoff.value()));
		return std::nullopt;
	}

	const Eigen::Vector3d c0 = moving.matrixToWorld().topRightCorner<3, 1>();
	AnatomicalStructureDeformation d{ScaledIso3(std::optional<Eigen::Vector3d>(c0))};
	std::vector<Eigen::Vector3d> k;
	std::vector<std::string> keypointKeys;
	for (const auto& [key, entry] : moving.keypoints())
	{
		// Index i stands for the same keypoint in keypointKeys, k, sums and each mesh's cloud, so
		// the order must not change.
		keypointKeys.push_back(key);
		k.push_back(entry.value());
	}
	std::vector<Eigen::Vector3d> sums(k.size(), Eigen::Vector3d::Zero());
	int successes = 0;

	for (const auto& [key, entry] : moving.meshes())
	{
		const Mesh* movingMesh = entry.value().get();
		if (!fixed.meshes().has(key))
		{
			Log::note("", "Skipping mesh with key " + key + " because it is not in fixed image");
			continue;
		}
		const Mesh* fixedMesh = fixed.meshes()[key].value().get();
		// Checked again per key, because canRegister stops at the first usable pair and says
		// nothing of the others.
		if (!fixedMesh || !fixedMesh->isWatertight(false) || fixedMesh->numberOfVertices() < 5)
		{
			Log::note("", "Skipping mesh with key " + key + " because fixed mesh is not manifold");
			continue;
		}
		// A mesh of so few vertices has no centroid worth fitting.
		if (!movingMesh || movingMesh->numberOfVertices() < 5)
		{
			Log::note("", "Skipping mesh with key " + key + " because moving mesh is not manifold");
			continue;
		}
		const double spacing = spacingFor(*fixedMesh, *movingMesh);
		std::ostringstream spacingText;
		spacingText << spacing;
		Log::note("", "Deformable registration of " + fixed.identifier() + " with mesh " + key + " with spacing " + spacingText.str());

		Mesh working(*movingMesh);
		// Taken before the initial deformation is applied, so the fit and the residuals below
		// describe the whole motion from the mesh's own pose, the initial part included.
		const Eigen::Matrix3Xd b = worldVertices(working);
		const Eigen::Vector3d m = b.rowwise().mean();
		std::vector<Eigen::Vector3d> kk = k;
		if (initial)
		{
			const Eigen::Matrix4d t = initial->linearPart.toMatrix();
			const Eigen::Matrix4d toWorld = working.matrixToWorld();
			// The initial deformation acts in the world but vertices are set in mesh coordinates,
			// so it is wrapped in the placement. With a placement that shifts by 10 and a
			// deformation that doubles, local 1 is world 11, goes to 22 and is stored as 12.
			const Eigen::Matrix4d local = toWorld.inverse() * t * toWorld;
			working.beginUpdate();
			for (int i = 0; i < working.numberOfVertices(); ++i)
				working.setVertex(i, local.topLeftCorner<3, 3>() * working.vertex(i) + local.topRightCorner<3, 1>());
			working.endUpdate();
			for (auto& p : kk)
				p = t.topLeftCorner<3, 3>() * p + t.topRightCorner<3, 1>();
		}

		// Built from this key's own copy of the keypoints, so no mesh starts from where another
		// one took them. The registration is given its address, so the cloud has to outlive the
		// run.
		PointCloud cloud(kk);
		VolumeBasedMeshRegistrationAlgorithm registration;
		registration.additionalPointCloud = &cloud;
		registration.p_memoryLimitMB = std::optional<unsigned long>(p_memoryLimitMB.value());
		registration.p_spacing = spacing;
		registration.p_distCutoff = cutoffFor(spacing);
		registration.p_diffeomorphic = true;
		registration.p_initMode = p_initMode.value();
		registration.setFixed(*fixedMesh);
		registration.setMoving(working);
		// Leaving here or after compute() skips the sums and the count, so a failed key has no
		// share in the keypoints' mean.
		if (registration.initialize() != 0)
		{
			Log::error("", "Deformable registration init failed for key " + key);
			continue;
		}
		registration.compute();
		if (registration.status() != 0)
		{
			Log::error("", "Deformable registration failed for key " + key);
			continue;
		}
		// Surfaces that the alignment leaves this far apart (15 % of the fixed surface's radius,
		// root mean square; a sphere and an ellipsoid of axes 20 % apart stay 10 % apart) were
		// not matched: a turn beyond what it brings back, or shapes that differ more than the
		// demons can take up.
		const std::optional<double> apart = registration.alignedDistance();
		const std::optional<double> radius = registration.fixedRadius();
		// Written as a negation so that a distance that is not a number warns as well. With a
		// radius of 40 the limit is 6. The result is kept either way.
		if (apart && radius && !(*apart <= 0.15 * *radius))
		{
			Log::warning("", "Deformable registration of " + fixed.identifier() + " with mesh " + key + ": after the alignment its surfaces are still " +
								 String::figure(*apart, 2) + " mm apart (root mean square, fixed surface radius " + String::figure(*radius, 2) +
								 " mm): the shapes differ much, or the structure is turned further than the alignment brings back");
		}
		// A shape that matches itself after a turn fits as well in two poses: which one it came
		// from, its surface cannot say.
		// Two turns of one angle differ in their axes: each is given with its axis.
		if (const auto poses = registration.equallyFittingPoses())
		{
			const auto axis = [](const Eigen::Vector3d& a) {
				return "(" + String::figure(a.x(), 2) + ", " + String::figure(a.y(), 2) + ", " + String::figure(a.z(), 2) + ")";
			};
			Log::warning("", "Deformable registration of " + fixed.identifier() + " with mesh " + key + ": its surface fits the fixed one as well after a turn of " +
								 String::figure(poses->otherDegrees, 1) + " degrees about " + axis(poses->otherAxis) + " as after the turn of " +
								 String::figure(poses->keptDegrees, 1) + " degrees about " + axis(poses->keptAxis) +
								 " kept, the one nearest its own pose; its shape matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one");
		}

		const Eigen::Matrix3Xd a = worldVertices(working);
		const AnatomyPluginUtils::FitSubject subject("mesh '" + key + "' of '" + moving.identifier() + "'");
		ScaledIso3 f = AnatomyPluginUtils::fitScaledIso3(b, a, true, true);
		// Recentred on the original vertex mean before the scale is dropped, so that the mean
		// still lands where the fit puts it. With a fitted scale of 1.2, a vertex 10 from the mean
		// goes 12 away; in the rigid case the fit carries it 10 and the other 2 end up in its
		// residual.
		f.recenter(m);
		if (rigid)
			f.scale = 1.0;
		// Residuals are measured in the moving pose, by taking the registered vertices back
		// through the fit: adding a vertex's residual first and applying f after gives the
		// registered position again, with the scale dropped or not.
		const Eigen::Matrix4d g = f.inverse().toMatrix();
		std::vector<Eigen::Vector3d> displacements(static_cast<std::size_t>(a.cols()));
		for (Eigen::Index i = 0; i < a.cols(); ++i)
			displacements[static_cast<std::size_t>(i)] = g.topLeftCorner<3, 3>() * a.col(i) + g.topRightCorner<3, 1>() - b.col(i);
		d.meshDeformations.emplace(key, AnatomicalStructurePointwiseDeformation(f, std::move(displacements)));

		const Eigen::Matrix4d cloudToWorld = cloud.matrixToWorld();
		for (std::size_t i = 0; i < sums.size() && i < cloud.points().size(); ++i)
			sums[i] += cloudToWorld.topLeftCorner<3, 3>() * cloud.points()[i] + cloudToWorld.topRightCorner<3, 1>();
		++successes;
	}

	if (successes == 0)
	{
		Log::note("", "No successful deformable registrations");
		return std::nullopt;
	}
	// The return above keeps the divisor from being zero. A keypoint at 10 that two meshes carry
	// to 14 and 16 has the sum 30, the mean 15 and the displacement 5.
	for (std::size_t i = 0; i < keypointKeys.size(); ++i)
		d.keypointDeformations[keypointKeys[i]] = {k[i], sums[i] / successes - k[i]};
	// Comes last, when the mesh and keypoint entries are all in place, as the common part is taken
	// out of them.
	d.factorOutCommonLinearPart(false);
	return d;
}

}
