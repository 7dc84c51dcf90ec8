// The collection step that refines every moving structure against the image data with the
// image-based refinement, one structure at a time: each structure is refined from the state it
// has in the initial moving collection (the driver's copy taken with its copy of the moving
// images), with the deformation carrying that state onto the working structure as first guess,
// and its refined state is written into the working structure straight away.
//
// Only a registration given both image sets offers it; its persisted parameters are exactly the
// refinement's.
#pragma once

#include "icp_refinement/ASImageBasedRefine.h"
#include "registration/PerAnatomy.h"

namespace Talvenor::ASCRegistrationMethods {

class PerAnatomyImageBasedRefine : public PerAnatomy<ASImageBasedRefine>
{
public:
	// The images and the initial collection must outlive the step.
	PerAnatomyImageBasedRefine(SharedImageSet& fixedImages, SharedImageSet& movingImages, AnatomicalStructureCollection& initialMoving);
	~PerAnatomyImageBasedRefine() override;

	// True when some structure was refined and no working structure lacked its initial state; a
	// cancelled run keeps what it refined so far.
	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override;

private:
	AnatomicalStructureCollection& m_initialMoving;
};

}
