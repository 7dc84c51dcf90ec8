#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/TypedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayProjectionComponent.h"

#include <Eigen/LU>

namespace Talvenor::CT {

namespace {

// Empty when the renderer can project through the matrix, else why not. A matrix of rank 3 whose
// left 3x3 block is singular is a camera at infinity, which a path-length projector has no
// source point for.
std::string projectionProblem(const ProjectionMatrix& p)
{
	if (!p.allFinite())
		return "is not finite";
	if (p.isZero(0.0))
		return "is all zeros";
	const Eigen::Index rank = Eigen::FullPivLU<ProjectionMatrix>(p).rank();
	if (rank < 3)
		return "has rank " + std::to_string(rank) + ", below 3";
	if (!Eigen::FullPivLU<Eigen::Matrix3d>(p.leftCols<3>()).isInvertible())
		return "puts its source at infinity (its left 3x3 block is singular)";
	return {};
}

}

std::string Mesh2D3DRegistrationAlgorithm::checkViews(const SharedImageSet& views)
{
	if (views.modality() != Data::Xray)
		return "The views are not X-ray images";
	if (views.size() < 2)
		return "At least two X-ray views are needed";
	const auto* component = views.components().get<XRayProjectionComponent>();
	if (!component)
		return "The X-ray views carry no projection matrix per image";
	if (static_cast<int>(component->projections.size()) != views.size())
	{
		const std::size_t count = component->projections.size();
		return "The X-ray views carry " + std::to_string(count) + (count == 1 ? " projection matrix" : " projection matrices") + " for " + std::to_string(views.size()) + " images";
	}
	for (std::size_t i = 0; i < component->projections.size(); ++i)
		if (const std::string problem = projectionProblem(component->projections[i]); !problem.empty())
			return "X-ray view " + std::to_string(i) + ": its projection matrix " + problem;
	const ImageDescriptor& first = views.get(0)->descriptor();
	for (const auto& image : views.images())
	{
		if (!image->mem() || !image->mem()->typed<float>())
			return "The X-ray views must be float images";
		if (image->descriptor().width != first.width || image->descriptor().height != first.height || image->descriptor().slices != 1)
			return "The X-ray views must be 2-D images of one size";
	}
	return {};
}

Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& views, Mesh& mesh, int levels)
{
	const std::string problem = checkViews(views);
	if (!problem.empty())
	{
		Log::error("CT.Mesh2D3DRegistration", problem);
		setStatus(InvalidInput);
		SharedImageSet none;
		m_syntheticCT = std::make_unique<SyntheticCTFromMeshAlgorithm>(none, &mesh);
		m_xray = std::make_unique<XRay2D3DRegistrationAlgorithm>(none, *m_syntheticCT, levels);
		return;
	}
	m_syntheticCT = std::make_unique<SyntheticCTFromMeshAlgorithm>(views, &mesh);
	m_xray = std::make_unique<XRay2D3DRegistrationAlgorithm>(views, *m_syntheticCT, levels);
}

Mesh2D3DRegistrationAlgorithm::~Mesh2D3DRegistrationAlgorithm() = default;

void Mesh2D3DRegistrationAlgorithm::compute()
{
	m_syntheticCT->update();
	m_xray->compute();
	setStatus(m_xray->status());
}

}
