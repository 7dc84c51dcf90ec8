/*
 * Runs the supplied callbacks over the paired structures, collects the usable results by
 * identifier and applies them to the moving collection in one go at the end. Until then results
 * wait in a local deformation, so cancelling drops them. What a registration leaves open of its
 * turn is asked before the deformation is applied, while the moving structure is still on its old
 * placement.
 */
#include "registration/PerAnatomy.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructure.h"
#include "registration/ModifyBehavior.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"

namespace Talvenor::ASCRegistrationMethods::PerAnatomyDetail {

void logUnregistered(const std::string& identifier, const std::string& displayName, const std::optional<AnatomicalStructureDeformation>& result, const std::string& noResult)
{
	// Coordinates near the limit of doubles (a keypoint at 1e308) overflow a fit into values that
	// would carry the whole collection away.
	const std::string cause = result ? "its result is not finite or cannot be inverted" : noResult;
	Log::warning("", "Registering " + identifier + " with method " + displayName + " failed: " + cause + ".");
}

bool registerPairs(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving, bool rigid, Progress* progress, const std::string& displayName,
	const Compute& compute, const CanRegister& canRegister, const WhyNot& whyNot, const OpenTurn& openTurn, const NamesItsFailures& namesItsFailures,
	Registered& registered)
{
	// Cleared before any early return, so entries of a previous run cannot survive; after a cancel
	// it holds the pairs finished so far.
	registered.clear();
	// Moving is passed as the source, so sourceIndex below refers to moving and targetIndex to
	// fixed.
	const std::vector<ASCDeformation::ASCorrespondence> pairs = ASCDeformation::getCorrespondingStructures(moving, fixed, false);
	Progress::Task task(progress, static_cast<int>(pairs.size()), "Registering individual structures");
	std::optional<ASCDeformation> result;
	int counter = 0;
	for (const ASCDeformation::ASCorrespondence& pair : pairs)
	{
		task.setCurrentStep(counter++);
		if (task.wasCanceled())
			return false;
		// An identifier without a unique partner is ambiguous, so it is skipped without a message.
		if (!pair.unique)
			continue;
		AnatomicalStructure* m = moving.anatomicalStructure(pair.sourceIndex);
		if (!m || !contributesToRegistration(*m))
			continue;
		const std::string id = m->identifier();
		const AnatomicalStructure* f = fixed.anatomicalStructure(pair.targetIndex);
		if (!f)
			continue;
		// Each pair starts from the identity, not from the result of an earlier pair.
		const AnatomicalStructureDeformation initial{ScaledIso3()};
		std::optional<AnatomicalStructureDeformation> d = compute(*f, *m, initial);
		if (!d || !d->isUsable())
		{
			// Asked after the failure, to tell a pair the method refuses from one it tried in
			// vain.
			const bool registrable = canRegister(*f, *m, initial);
			if (!d && registrable && namesItsFailures(*f, *m))
				Log::write(Log::Info, "", "Registering " + id + " with method " + displayName + " failed.");
			else
				logUnregistered(id, displayName, d, registrable ? std::string("the method found no result") : whyNot(*f, *m));
			continue;
		}
		// Created with the first usable result, so an empty optional after the loop means that
		// nothing was registered.
		if (!result)
			result.emplace(ScaledIso3());
		// The first result of an identifier stays, and so does what its registration left open.
		if (!result->structureDeformations.count(id))
			registered.emplace(id, openTurn(*f, *m, *d));
		result->structureDeformations.emplace(id, std::move(*d));
	}
	// Each pair's step is set as it starts: the last one's end is the bar's end.
	task.setCurrentStep(task.steps());
	if (!result)
		return false;
	// Must run before the application: it needs all results together, and the open turns gathered
	// in the loop.
	result->factorOutCommonLinearPart(true, rigid, &moving, &registered);
	return applyDeformation(moving, *result, moving, false, false);
}

}
