/*
 * Keeps a link's members distinct and non-null, and runs both hooks while the member concerned is
 * listed.
 */
#include "host/core/DataLink.h"

namespace Talvenor {

DataLink::~DataLink() = default;

bool DataLink::add(Data* data)
{
	if (!data || m_members.contains(data))
		return false;
	m_members.add(data);
	memberAdded(data);
	return true;
}

bool DataLink::remove(Data* data)
{
	if (!data || !m_members.contains(data))
		return false;
	memberRemoved(data);
	m_members.remove(data);
	return true;
}

}
