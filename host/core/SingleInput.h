// The compatibility test and creator shared by algorithms made from exactly one input object.
#pragma once

#include "host/core/DataList.h"

namespace Talvenor {

class Algorithm;

// True when `data` holds exactly one object, and it is a T; then, when `out` is given, stores
// make(object) there.
template <class T, class Make>
bool createFromSingleInput(const DataList& data, Algorithm** out, Make&& make)
{
	if (data.size() != 1)
		return false;
	auto* input = dynamic_cast<T*>(data[0]);
	if (!input)
		return false;
	if (out)
		*out = make(*input);
	return true;
}

}
