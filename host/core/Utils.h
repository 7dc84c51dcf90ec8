// Small host utilities.
#pragma once

namespace Talvenor::Utils {

// Base of classes that must be neither copied nor moved.
class NotCopyable
{
public:
	NotCopyable() = default;
	NotCopyable(const NotCopyable&) = delete;
	NotCopyable& operator=(const NotCopyable&) = delete;

protected:
	~NotCopyable() = default;
};

}
