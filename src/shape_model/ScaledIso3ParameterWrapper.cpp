/*
 * Maps a pose to and from seven plain numbers. Both directions use the same slots, 0 for scale, 1
 * to 3 for translation and 4 to 6 for angles, and name labels them in that order.
 */
#include "shape_model/ScaledIso3ParameterWrapper.h"

#include "model/ScaledIso3.h"

#include "host/geometry/Pose.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Talvenor {

ScaledIso3ParameterWrapper::ScaledIso3ParameterWrapper(std::string prefix, ScaledIso3* target)
	: m_prefix(std::move(prefix))
	, m_target(target)
{
}

bool ScaledIso3ParameterWrapper::deserialize(const double* v)
{
	// All seven numbers are checked before the first write, so a refusal never leaves a
	// half-updated pose.
	if (!m_target || !std::all_of(v, v + 7, [](double x) { return std::isfinite(x); }))
		return false;
	// Undoes the logarithm in serialize: 0 gives scale 1, and 6.93 gives exp(0.693), about 2.
	const double scale = std::exp(v[0] / 10.0);
	// exp of a large finite number overflows, and of a very negative one gives 0: both degenerate.
	if (!std::isfinite(scale) || scale <= 0.0)
		return false;
	m_target->scale = scale;
	m_target->translation = Eigen::Vector3d(v[1], v[2], v[3]);
	m_target->rotation = Pose::eulerToMat(Eigen::Vector3d(10.0 * v[4], 10.0 * v[5], 10.0 * v[6]));
	return true;
}

void ScaledIso3ParameterWrapper::serialize(double* v) const
{
	if (!m_target)
	{
		// Zeros read back as scale 1 with no translation and zero angles.
		std::fill(v, v + 7, 0.0);
		return;
	}
	v[0] = 10.0 * std::log(m_target->scale);
	v[1] = m_target->translation.x();
	v[2] = m_target->translation.y();
	v[3] = m_target->translation.z();
	const Eigen::Vector3d angles = Pose::matToEuler(m_target->rotation);
	v[4] = angles.x() / 10.0;
	v[5] = angles.y() / 10.0;
	v[6] = angles.z() / 10.0;
}

std::string ScaledIso3ParameterWrapper::name(int index) const
{
	static constexpr std::array<const char*, 7> suffixes{
		" scale", " translation X", " translation Y", " translation Z", " rotation X", " rotation Y", " rotation Z"};
	if (index < 0 || index >= 7)
		return invalidName;
	return m_prefix + suffixes[static_cast<std::size_t>(index)];
}

std::unique_ptr<ParameterWrapperBase> ScaledIso3ParameterWrapper::clone() const
{
	// The clone shares the target, so deserialize on either one changes the same pose.
	return std::make_unique<ScaledIso3ParameterWrapper>(m_prefix, m_target);
}

}
