// The collection registration step "ICP": for every pair of structures of one identifier it forms
// one point class per object key both offer (meshes sampled to points, point clouds and graphs
// as they are), runs the multi-class ICP over all classes under one deformation model, and moves
// the moving collection in place: by one matrix for everything when "minObjectInterdependence" is
// 1.0, else by one matrix per class. Stored values outside their ranges are refused (level 4,
// false, moving collection unchanged); "maxIterations" above 10,000 is capped (level 3). Messages
// go to the empty log category. A run can be cancelled between passes through `progress`.
#pragma once

#include "icp_refinement/ICPPoints.h"
#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/Parameter.h"

#include <map>
#include <string>
#include <vector>

namespace Talvenor {
class AnatomicalStructure;
}

namespace Talvenor::ASCRegistrationMethods {

class ICP : public ASCRegistrationMethod
{
public:
	// Which objects a structure offers as point sets.
	enum class SelectionMode : int
	{
		// The first key of its first non-empty store among graphs, point clouds and meshes.
		SinglePointSetPerStructure = 0,
		// Every key of those stores; a key several of them hold counts for the first.
		Everything = 1
	};
	using CorrespondenceDirection = ICPUtils::CorrespondenceDirection;

	ICP();
	~ICP() override;

	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override;
	std::string identifier() const override { return "ICP"; }
	std::string name() const override { return "ICP"; }

	// The offered objects by key (graphs, point clouds or meshes only).
	static std::map<std::string, AnatomyPlugin::ContentType> getPointsetObjects(const AnatomicalStructure& structure, bool single);
	// The world points an object contributes: the points of a point cloud or graph; for a mesh,
	// per connected component a surface sample plus max(1, ceil(0.01 s)) vertices drawn with seed
	// 10101 (s the component's size). Points that are not finite are left out. Empty when a
	// component yields no sample.
	static std::vector<Eigen::Vector3d> extractPoints(const AnatomicalStructure& structure, const std::string& key, AnatomyPlugin::ContentType type);

	Parameter<SelectionMode> p_pointsetMode{"pointsetMode", SelectionMode::SinglePointSetPerStructure, this};
	Parameter<ICPUtils::DeformationModel> p_deformationModel{"deformationModel", ICPUtils::DeformationModel::Rigid, this};
	Parameter<CorrespondenceDirection> p_correspondenceDirection{"correspondenceDirection", CorrespondenceDirection::Symmetric, this};
	Parameter<int> p_maxIterations{"maxIterations", 500, this};
	Parameter<double> p_minObjectInterdependence{"minObjectInterdependence", 1.0, this};
};

}
