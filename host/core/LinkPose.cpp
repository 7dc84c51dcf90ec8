/*
 * Carries a pose change of one member over to the others. A member's move signal leads to
 * onMoved(), which measures the change against the matrix stored for that member and writes to the
 * rest; m_applying stops the signals this raises from spreading further.
 */
#include "host/core/LinkPose.h"

#include "host/core/Data.h"

#include <Eigen/LU>

namespace Talvenor {

LinkPose::LinkPose(const DataList& data)
{
	for (Data* item : data)
		add(item);
}

LinkPose::~LinkPose()
{
	for (auto& [data, tracked] : m_tracked)
	{
		tracked.moved->disconnect();
		tracked.deleted->disconnect();
	}
}

void LinkPose::memberAdded(Data* data)
{
	Tracked tracked;
	tracked.matrix = data->matrixToWorld();
	tracked.moved = data->signalMatrixToWorldChanged.connect(this, [this](const Data* moved) { onMoved(moved); });
	// A member destroyed outside the data model must not be written to again.
	tracked.deleted = data->signalDataDeleted.connect(this, [this](const Data* gone) {
		for (Data* member : members())
			if (member == gone)
			{
				remove(member);
				// Leaves the loop at once, as the removal may have changed the list being walked.
				return;
			}
	});
	m_tracked[data] = std::move(tracked);
}

void LinkPose::memberRemoved(Data* data)
{
	auto it = m_tracked.find(data);
	if (it == m_tracked.end())
		return;
	it->second.moved->disconnect();
	it->second.deleted->disconnect();
	m_tracked.erase(it);
}

void LinkPose::onMoved(const Data* data)
{
	auto it = m_tracked.find(data);
	if (it == m_tracked.end())
		return;
	const Eigen::Matrix4d now = data->matrixToWorld();
	const Eigen::Matrix4d before = it->second.matrix;
	// Stored before the early returns, so the next change is measured from this pose even when
	// this one is not passed on.
	it->second.matrix = now;
	if (m_applying || now == before)
		return;
	Eigen::Matrix4d inverse;
	bool invertible = false;
	before.computeInverseWithCheck(inverse, invertible);
	if (!invertible || !inverse.allFinite())
		return;
	// With pure shifts, a move from x = 2 to x = 5 gives a change of +3, and a member at 10 goes
	// to 13.
	const Eigen::Matrix4d change = now * inverse;
	m_applying = true;
	for (Data* member : members())
	{
		if (member == data)
			continue;
		member->setMatrixToWorld(change * member->matrixToWorld());
		// Whatever the member made of it (it may refuse a matrix) is its new reference.
		if (auto other = m_tracked.find(member); other != m_tracked.end())
			other->second.matrix = member->matrixToWorld();
	}
	m_applying = false;
}

}
