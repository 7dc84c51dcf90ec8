// Pose links that a registration panel breaks while it is open and puts back when it closes.
//
// suspend() takes the items out of every pose link of the data model that holds one of them (a
// link left with one member or none goes) and remembers each such link as it was. restore() puts
// exactly those back: a link that is still in the model gets its members again, one that went
// is made anew; members deleted in between are left out, and a link that would have fewer than
// two members is not made. Links the user made in between are left as they are.
#pragma once

#include "host/core/DataList.h"
#include "host/core/Signal.h"

#include <vector>

namespace Talvenor {

class DataLink;
class DataModel;

class SuspendedPoseLinks : public SignalReceiver
{
public:
	SuspendedPoseLinks() = default;
	SuspendedPoseLinks(const SuspendedPoseLinks&) = delete;
	SuspendedPoseLinks& operator=(const SuspendedPoseLinks&) = delete;
	~SuspendedPoseLinks() override;

	// Returns whether one pose link held every item (before breaking them).
	bool suspend(DataModel& model, const DataList& items);
	// Puts the links back into the model they were taken from; nothing when none was suspended.
	void restore();

	// The suspended links' members as they were (without members deleted since).
	std::vector<DataList> memberLists() const;

private:
	struct Suspended
	{
		DataList members;
		// The link object, when it stayed in the model with its other members; compared only.
		const DataLink* link = nullptr;
	};

	DataModel* m_model = nullptr;
	std::vector<Suspended> m_suspended;
};

}
