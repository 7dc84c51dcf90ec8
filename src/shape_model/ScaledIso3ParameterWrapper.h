// The optimiser's view of a similarity transform: 10 * ln(scale), the translation, then the
// host's Euler angles (degrees) divided by 10. The logarithm keeps the scale positive and the
// factors bring the seven numbers to comparable step sizes. Only rotation, translation and scale
// are read and written; the optional centre is left alone.
#pragma once

#include "host/core/ParameterWrapperBase.h"

#include <string>

namespace Talvenor {

class ScaledIso3;

class ScaledIso3ParameterWrapper : public ParameterWrapperBase
{
public:
	// `target` is not owned and must outlive the wrapper and its clones.
	ScaledIso3ParameterWrapper(std::string prefix, ScaledIso3* target);

	int dim() const override { return 7; }
	// A non-finite number would give a degenerate pose: it is refused and the pose kept.
	bool deserialize(const double* values) override;
	void serialize(double* values) const override;
	// prefix + " scale", " translation X" .. " rotation Z" for 0 .. 6.
	std::string name(int index) const override;
	std::unique_ptr<ParameterWrapperBase> clone() const override;

private:
	std::string m_prefix;
	ScaledIso3* m_target;
};

}
