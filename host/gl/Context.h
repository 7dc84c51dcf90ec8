// A headless OpenGL 4.5 core context (EGL, surfaceless platform). On machines without a GPU
// Mesa renders it on the CPU (llvmpipe). A context is current on at most one thread; the GPU
// evaluator works only on the thread where one is current.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Talvenor::GL {

class Program;
class Texture;

class Context
{
public:
	// Null (logged, level 3, "GL") when no such context can be created.
	static std::unique_ptr<Context> create();
	~Context();
	Context(const Context&) = delete;
	Context& operator=(const Context&) = delete;

	// Makes this context current on the calling thread (and no other context of ours).
	bool makeCurrent();
	void doneCurrent();
	// The context current on the calling thread, null when none.
	static Context* current();

	std::string renderer() const;

	// Compiled compute programs by source text; null for a text that does not compile, whose
	// failure is logged once (level 3, "GL.ImageMath").
	std::shared_ptr<Program> computeProgram(const std::string& source);

	// A texture of this size and format, reused from earlier ones when possible: allocation
	// dominates on software renderers. Returned to the pool when the last reference goes.
	std::shared_ptr<Texture> texture(int width, int height, int depth, int pixelType, int channels);

	struct Impl;

private:
	Context() = default;
	std::unique_ptr<Impl> m_impl;
};

// Whether a context can be created on this machine, and its renderer (created once, on a
// temporary context, on the calling thread; the calling thread's current context is restored).
struct Availability
{
	bool available = false;
	std::string renderer;
};
Availability probe();

}
