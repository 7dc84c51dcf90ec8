// The OpenGL context of a test process.
#pragma once

#include "host/gl/Context.h"

#include <gtest/gtest.h>

#include <memory>

namespace TestSupport {

// The process's GL context, current on the test thread. Created once: a missing context is a
// failure, never a skip.
inline Talvenor::GL::Context& glContext()
{
	static std::unique_ptr<Talvenor::GL::Context> context = [] {
		auto c = Talvenor::GL::Context::create();
		if (c)
			c->makeCurrent();
		return c;
	}();
	if (!context)
		ADD_FAILURE() << "no OpenGL 4.5 context";
	else if (Talvenor::GL::Context::current() != context.get())
		context->makeCurrent();
	return *context;
}

}
