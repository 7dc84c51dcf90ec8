// An optimiser's view of some values: dim() numbers that serialize() writes to and deserialize()
// reads from a caller's array, each with a name. Wrappers refer to values they do not own.
#pragma once

#include <memory>
#include <string>

namespace Talvenor {

class ParameterWrapperBase
{
public:
	virtual ~ParameterWrapperBase() = default;

	virtual int dim() const = 0;
	// Reads dim() numbers. Values the target cannot take (non-finite ones) are refused: the target
	// keeps what it held and the answer is false.
	virtual bool deserialize(const double* values) = 0;
	// Writes dim() numbers.
	virtual void serialize(double* values) const = 0;
	virtual std::string name(int index) const = 0;
	virtual std::unique_ptr<ParameterWrapperBase> clone() const = 0;

	// What name() answers for an index outside 0 .. dim() - 1.
	static constexpr const char* invalidName = "Invalid Parameter(!)";
};

}
