// A pose link: its members move together. When one member's pose changes, the same change (the new
// data-to-world matrix times the inverse of the one it had before) is applied to every other
// member. Changes made while the link is applying one are not passed on again, so a member never
// moves twice for one change. A member whose matrix cannot be inverted passes nothing on.
#pragma once

#include "host/core/DataLink.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <map>
#include <memory>

namespace Talvenor {

class LinkPose
	: public DataLink
	, public SignalReceiver
{
public:
	LinkPose() = default;
	// Links the items of the list (null and repeated items are skipped).
	explicit LinkPose(const DataList& data);
	~LinkPose() override;

protected:
	void memberAdded(Data* data) override;
	void memberRemoved(Data* data) override;

private:
	struct Tracked
	{
		Eigen::Matrix4d matrix;
		std::shared_ptr<SignalConnection> moved;
		std::shared_ptr<SignalConnection> deleted;
	};

	void onMoved(const Data* data);

	std::map<const Data*, Tracked> m_tracked;
	bool m_applying = false;
};

}
