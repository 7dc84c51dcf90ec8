// Registers a moving structure onto a fixed one by deforming its meshes onto the fixed structure's
// closed meshes of the same key with the host's volume-based mesh registration. Each registered
// mesh gives a similarity fitted to its vertex motion plus per-vertex residuals; the moving
// keypoints travel with every registration and get the mean of where they arrived. The common
// linear part is factored out of the result.
//
// A pair is usable when some key holds a watertight mesh of more than four vertices on both sides;
// meshes of fewer than five vertices are skipped on either side.
#pragma once

#include "registration_interfaces/AnatomicalStructureRegistration.h"

#include "host/core/Parameter.h"
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include <optional>

namespace Talvenor::AnatomicalStructureRegistrations {

class DeformableMesh : public AnatomicalStructureRegistration
{
public:
	DeformableMesh();

	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	std::string whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const override;
	RegistrationType registrationType() const override { return Deformable; }
	// The turns that either surface of every registered mesh key leaves open (about a sphere's
	// centre, a surface of revolution's axis): the alignment leaves them where they start.
	AnatomyPluginUtils::OpenRotation openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const override;

	// The grid spacing of a mesh pair: the larger greatest local extent times "spacingMultiplier",
	// over 100; and the cut-off handed on: "distCutoff" when set, else ten cells.
	double spacingFor(const Mesh& fixed, const Mesh& moving) const;
	double cutoffFor(double spacing) const;

	Parameter<double> p_spacingMultiplier{"spacingMultiplier", 1.0, this};
	Parameter<unsigned long> p_memoryLimitMB{"memoryLimitMB", 300, this};
	Parameter<std::optional<double>> p_distCutoff{"distCutoff", std::nullopt, this};
	Parameter<VolumeBasedMeshRegistrationAlgorithm::InitializationMode> p_initMode{"initMode", VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment, this};
};

}
