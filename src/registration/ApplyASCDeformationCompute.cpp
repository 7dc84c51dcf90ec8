// The image warp's own run needs the collection registration, which in turn warps image sets
// with ApplyASCDeformation: the run lives here, beside the registration, so that the warp itself
// stays below it.
#include "deformation/ApplyASCDeformation.h"

#include "registration/ASCRegistration.h"

#include "host/core/Log.h"

namespace Talvenor {

void ApplyASCDeformation::compute()
{
	constexpr const char* kApplyASCDeformationComputeCategory = "AnatomyPlugin.ApplyASCDeformation";
	setStatus(Error);
	if (!m_imageSet || !m_fixedCollection || !m_movingCollection)
	{
		Log::error(kApplyASCDeformationComputeCategory, "Missing input data");
		return;
	}
	// Before the registration that the warp follows, rather than after it.
	if (const std::string refusal = parameterRefusal(); !refusal.empty())
	{
		Log::error(kApplyASCDeformationComputeCategory, refusal);
		return;
	}
	ASCRegistration registration(*m_fixedCollection, *m_movingCollection);
	registration.setProgress(progress());
	registration.p_registrationMethod = ASCRegistration::Automatic;
	registration.compute();
	if (registration.status() != Success || !registration.deformation)
	{
		Log::error(kApplyASCDeformationComputeCategory, "ASCASCRegistration failed");
		setStatus(registration.status() != Success ? registration.status() : Error);
		return;
	}
	setStatus(applyDeformation(*m_imageSet, *m_movingCollection, *registration.deformation, nullptr, true, nullptr));
}

}
