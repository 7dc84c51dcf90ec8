/*
 * Runs a parametric optimisation between two image sets and applies the resulting motion to the
 * pose of every moving image, leaving status Error unless it gets that far.
 */
#include "host/registration/ImageRegistration.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor {

ImageRegistration::ImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, int transformationModel, bool)
	: m_fixed(fixed)
	, m_moving(moving)
	, m_model(transformationModel)
{
}

ImageRegistration::~ImageRegistration() = default;

void ImageRegistration::compute()
{
	setStatus(Error);
	if (m_model != 0)
	{
		Log::error("Registration.Parametric", "Unknown transformation model " + std::to_string(m_model));
		return;
	}
	if (!m_fixed || !m_moving || m_fixed->empty() || m_moving->empty())
	{
		Log::error("Registration.Parametric", "The registration needs a fixed and a moving image");
		return;
	}
	const std::optional<Eigen::Matrix4d> motion = m_parametric.optimise(*m_fixed, *m_moving);
	if (!motion)
		return;
	// Multiplied from the left, the motion acts in world space; sharing it keeps the images'
	// relative placement. The signal follows once all have moved.
	for (const auto& image : m_moving->images())
		image->setMatrixToWorld(*motion * image->matrixToWorld());
	m_moving->signalMatrixToWorldChanged.emitSignal(m_moving);
	setStatus(Success);
}

}
