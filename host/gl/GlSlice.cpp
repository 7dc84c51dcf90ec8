/*
 * Keeps the slice's image list and counts every replacement, even by an equal list.
 */
#include "host/gl/GlSlice.h"

namespace Talvenor {

void GlSlice::setData(DataList data)
{
	m_data = std::move(data);
	++m_dataChanges;
}

}
