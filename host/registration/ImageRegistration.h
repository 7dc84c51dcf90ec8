// The host's image registration algorithm: registers the moving image set onto the fixed one and
// moves the moving set's images (all by the same world map, announced once). Only the
// transformation model 0, the parametric (linear) registration, is offered.
//
// compute() ends with status Error, the moving set unchanged, when the model is unknown, a set is
// empty or without memory, or the optimisation finds nothing to compare; a further compute()
// continues from the pose the previous one reached.
#pragma once

#include "host/core/Algorithm.h"
#include "host/registration/ParametricImageRegistration.h"

namespace Talvenor {

class SharedImageSet;

class ImageRegistration : public Algorithm
{
public:
	// Both sets must outlive the algorithm. The last argument is accepted for compatibility.
	ImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, int transformationModel, bool ownsDefaults);
	~ImageRegistration() override;

	ParametricImageRegistration& parametric() { return m_parametric; }

	void compute() override;

private:
	SharedImageSet* m_fixed;
	SharedImageSet* m_moving;
	int m_model;
	ParametricImageRegistration m_parametric;
};

}
