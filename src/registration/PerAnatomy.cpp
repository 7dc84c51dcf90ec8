#include "registration/PerAnatomy.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructure.h"
#include "registration/ModifyBehavior.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"

namespace Talvenor::ASCRegistrationMethods::PerAnatomyDetail {

bool registerPairs(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving, bool rigid, Progress* progress, const std::string& displayName, const Compute& compute)
{
	const std::vector<ASCDeformation::ASCorrespondence> pairs = ASCDeformation::getCorrespondingStructures(moving, fixed, false);
	Progress::Task task(progress, static_cast<int>(pairs.size()), "Registering individual structures");
	std::optional<ASCDeformation> result;
	int counter = 0;
	for (const ASCDeformation::ASCorrespondence& pair : pairs)
	{
		task.setCurrentStep(counter++);
		if (task.wasCanceled())
			return false;
		if (!pair.unique)
			continue;
		AnatomicalStructure* m = moving.anatomicalStructure(pair.sourceIndex);
		if (!m || !contributesToRegistration(*m))
			continue;
		const std::string id = m->identifier();
		const AnatomicalStructure* f = fixed.anatomicalStructure(pair.targetIndex);
		if (!f)
			continue;
		const AnatomicalStructureDeformation initial{ScaledIso3()};
		std::optional<AnatomicalStructureDeformation> d = compute(*f, *m, initial);
		if (!d)
		{
			Log::info("", "Registering " + id + " with method " + displayName + " failed.");
			continue;
		}
		if (!result)
			result.emplace(ScaledIso3());
		result->structureDeformations.emplace(id, std::move(*d));
	}
	if (!result)
		return false;
	result->factorOutCommonLinearPart(true, rigid, &moving);
	applyDeformation(moving, *result, moving, false, false);
	return true;
}

}
