/*
 * Takes items out of their pose links for a while and later rebuilds those links from snapshots.
 * suspend copies the member lists before unlinking, then notes which link objects survived;
 * restore refills a survivor or makes a new link. In between, deletion signals keep the snapshots
 * free of dead members.
 */
#include "registration/ui/SuspendedPoseLinks.h"

#include "host/core/Data.h"
#include "host/core/DataModel.h"
#include "host/core/LinkPose.h"

#include <algorithm>
#include <memory>

namespace Talvenor {

SuspendedPoseLinks::~SuspendedPoseLinks() = default;

bool SuspendedPoseLinks::suspend(DataModel& model, const DataList& items)
{
	m_model = &model;
	// Asked before unlinking, which would destroy the answer.
	const bool shared = model.hasLink<LinkPose>(items);
	for (DataLink* link : model.links())
		if (dynamic_cast<LinkPose*>(link) && std::any_of(items.begin(), items.end(), [&](Data* item) { return link->contains(item); }))
			m_suspended.push_back({link->members(), link});
	model.unlinkData<LinkPose>(items);
	// With a link A, B, C, suspending A leaves the link with B and C, so its pointer is kept;
	// suspending A and B removes the link, so the pointer is nulled.
	const std::vector<DataLink*> left = model.links();
	for (Suspended& suspended : m_suspended)
	{
		if (std::find(left.begin(), left.end(), suspended.link) == left.end())
			suspended.link = nullptr;
		for (Data* member : suspended.members)
			member->signalDataDeleted.connect(this, [this](const Data* gone) {
				for (Suspended& s : m_suspended)
					s.members.remove(gone);
			});
	}
	return shared;
}

void SuspendedPoseLinks::restore()
{
	if (!m_model)
		return;
	for (const Suspended& suspended : m_suspended)
	{
		// Read anew for each snapshot, since addLink below changes the model's links. The stored
		// pointer is only compared; access goes through the entry found here.
		const std::vector<DataLink*> links = m_model->links();
		auto kept = std::find(links.begin(), links.end(), suspended.link);
		// A link made later at the same address is another link: the one kept still holds one of
		// its old members.
		const auto holdsOldMember = [&](const DataLink* link) {
			return std::any_of(suspended.members.begin(), suspended.members.end(), [&](Data* member) { return link->contains(member); });
		};
		if (suspended.link && kept != links.end() && holdsOldMember(*kept))
		{
			for (Data* member : suspended.members)
				(*kept)->add(member);
		}
		else if (suspended.members.size() >= 2 && !m_model->hasLink<LinkPose>(suspended.members))
			m_model->addLink(std::make_unique<LinkPose>(suspended.members));
	}
	// Forgetting the model makes a second restore do nothing, and disconnecting drops the deletion
	// handlers.
	m_suspended.clear();
	m_model = nullptr;
	disconnectAllSignals();
}

std::vector<DataList> SuspendedPoseLinks::memberLists() const
{
	std::vector<DataList> lists;
	for (const Suspended& suspended : m_suspended)
		lists.push_back(suspended.members);
	return lists;
}

}
