/*
 * Adds a registration step that refines moving structures one by one against the images, and
 * offers it to registrations when the library loads. A run pairs moving with fixed structures,
 * derives a first guess from the initial and working states of each eligible one, lets the shared
 * refinement method prepare its image data and fit, and applies the fit to the initial state to
 * overwrite the working structure. Failures within a structure mostly skip just that one, while a
 * missing initial state ends the run.
 */
#include "icp_refinement/PerAnatomyImageBasedRefine.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructure.h"
#include "registration/ModifyBehavior.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"

namespace Talvenor::ASCRegistrationMethods {

namespace {
// A registration given both image sets offers the step, however the library came to be loaded:
// the step is known as soon as the library is.
[[maybe_unused]] const bool g_offeredToRegistrations = [] {
	ASCRegistrationMethod::imageStepCreators().push_back(
		[](SharedImageSet& fixedImages, SharedImageSet& movingImages, AnatomicalStructureCollection& initialMoving) -> std::unique_ptr<ASCRegistrationMethod> {
			return std::make_unique<PerAnatomyImageBasedRefine>(fixedImages, movingImages, initialMoving);
		});
	return true;
}();
}

PerAnatomyImageBasedRefine::PerAnatomyImageBasedRefine(SharedImageSet& fixedImages, SharedImageSet& movingImages, AnatomicalStructureCollection& initialMoving)
	: PerAnatomy<ASImageBasedRefine>("ImageBasedRefine", "Image-based refine", fixedImages, movingImages)
	, m_initialMoving(initialMoving)
{
}

PerAnatomyImageBasedRefine::~PerAnatomyImageBasedRefine() = default;

bool PerAnatomyImageBasedRefine::computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving)
{
	// Moving is passed first, so sourceIndex refers to the moving collection and targetIndex to
	// the fixed one.
	const std::vector<ASCDeformation::ASCorrespondence> pairs = ASCDeformation::getCorrespondingStructures(moving, fixed, false);
	Progress::Task task(progress, static_cast<int>(pairs.size()), "Image-based registration");
	method.progress = progress;
	bool result = false, stopped = false;
	int counter = 0;
	for (const ASCDeformation::ASCorrespondence& pair : pairs)
	{
		// Counts skipped pairs too: with four pairs the steps run 0 to 3, and the line after the
		// loop sets 4.
		task.setCurrentStep(counter++);
		if (task.wasCanceled())
		{
			stopped = true;
			break;
		}
		if (!pair.unique)
			continue;
		AnatomicalStructure* working = moving.anatomicalStructure(pair.sourceIndex);
		if (!working || !contributesToRegistration(*working) || isFrozen(*working))
			continue;
		const std::string id = working->identifier();
		AnatomicalStructure* initial = m_initialMoving.anatomicalStructureByIdentifier(id);
		if (!initial)
		{
			Log::error("", "Failed to find corresponding initial structure for " + id);
			// Discards successes of earlier pairs, though their working structures stay modified,
			// so false does not mean that moving is unchanged.
			result = false;
			stopped = true;
			break;
		}
		AnatomicalStructure* fixedStructure = fixed.anatomicalStructure(pair.targetIndex);
		if (!fixedStructure)
			continue;
		const std::optional<AnatomicalStructureDeformation> guess = AnatomicalStructureDeformation::create(*working, *initial, rigid);
		if (!guess)
		{
			Log::error("", "Failed to extract first guess transformation for " + id);
			continue;
		}
		if (!method.computeCropsAndDISA(*fixedStructure, *initial, &*guess))
		{
			Log::error("", "Failed to compute crops/DISA features for structure " + id);
			continue;
		}
		const std::optional<AnatomicalStructureDeformation> refined = method.computeRegistration(*fixedStructure, *initial, rigid, &*guess);
		if (!refined || !refined->isUsable())
		{
			PerAnatomyDetail::logUnregistered(id, name(), refined, "the method found no result");
			continue;
		}
		// The fit starts from the initial state and already includes the guess, so it is applied
		// to that state rather than to the working one.
		if (applyDeformation(*initial, *refined, *working, true))
			result = true;
	}
	// Each pair's step is set as it starts: the last one's end is the bar's end.
	if (!stopped)
		task.setCurrentStep(task.steps());
	// Both early exits break out of the loop instead of returning, so the member never keeps this
	// run's pointer.
	method.progress = nullptr;
	return result;
}

}
