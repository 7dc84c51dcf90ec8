// What the host's stream buffers return from a seek they cannot make.
#pragma once

#include <streambuf>

namespace Talvenor {

inline const std::streambuf::pos_type invalidStreamPosition = std::streambuf::pos_type(std::streambuf::off_type(-1));

}
