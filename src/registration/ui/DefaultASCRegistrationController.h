// A ready-made panel for any collection registration (ASCRegistrationInterface), for other
// plug-ins: the host's standard panel, plus the hand-over of collections the algorithm announces.
// A fixed or moving collection announced by the algorithm (at opening too, when it already holds
// one) goes into the data model, next to the single fixed or moving data item when there is
// exactly one, and the fixed and moving data become the display's visible data. A moving
// collection placed next to its moving data item is kept out of pose links while the panel is
// open; the pose links broken for it are put back as they were on closing.
#pragma once

#include "registration/ui/SuspendedPoseLinks.h"

#include "host/gui/DefaultAlgorithmController.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class ASCRegistrationInterface;

class DefaultASCRegistrationController : public DefaultAlgorithmController
{
public:
	explicit DefaultASCRegistrationController(ASCRegistrationInterface& algorithm);
	~DefaultASCRegistrationController() override;

	// The standard panel; then takes over the collections the algorithm announces from now on,
	// and announces those it already holds.
	void init() override;
	// Remembers the first collection among the outputs; hands them all on.
	OwningDataList postprocessOutput(OwningDataList outputs) override;
	// Forgets the last output collection, then computes.
	int onCompute() override;

	ASCRegistrationInterface* registration;
	// The first collection among the outputs of the last computation, or null; not owned, and null
	// again once it is deleted.
	AnatomicalStructureCollection* lastOutput = nullptr;
	// Whether the moving collection and its moving data item shared a pose link when the collection
	// was placed.
	bool poseLinkSuspended = false;

private:
	void takeFixed();
	void takeMoving();
	// Adds the collection to the data model, next to the single item of `beside` when there is one;
	// null when there is no application to take it (logged, level 3).
	Data* place(std::unique_ptr<AnatomicalStructureCollection> collection, const DataList& beside);
	void showData(const DataList& first, const DataList& second);

	SuspendedPoseLinks m_suspended;
	std::shared_ptr<SignalConnection> m_lastOutputDeleted;
};

}
