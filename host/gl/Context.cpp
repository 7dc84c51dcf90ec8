/*
 * Creates headless OpenGL contexts through EGL, caches compute programs by source text and
 * recycles textures through a pool. create() returns a context that is not yet current;
 * makeCurrent() has to succeed on the calling thread before programs or textures are requested.
 * Texture handles refer to the pool only weakly, so they may outlive the context, and their
 * deleter decides whether a texture is pooled, deleted or abandoned.
 */
#include "host/gl/Context.h"

#include "host/core/Log.h"
#include "host/gl/Program.h"
#include "host/gl/Texture.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <tuple>
#include <unordered_map>

namespace Talvenor::GL {

namespace {

constexpr const char* kContextCategory = "GL";
constexpr const char* kEvaluatorCategory = "GL.ImageMath";
// Free textures kept for reuse, in bytes.
constexpr std::int64_t kPoolLimit = std::int64_t(1) << 30;

// EGL knows only raw handles, so this records which Context object belongs to the one bound on
// this thread.
thread_local Context* t_current = nullptr;

}

// Free textures of one context; outlives the context's handles only as a weak reference.
struct TexturePool
{
	// Guards the members below, because the last handle to a texture may be dropped on another
	// thread.
	std::mutex mutex;
	std::vector<std::unique_ptr<Texture>> free;
	std::int64_t freeBytes = 0;
	// Null once the context is being destroyed; a deleter then must not pool its texture.
	Context* owner = nullptr;
};

struct Context::Impl
{
	EGLDisplay display = EGL_NO_DISPLAY;
	EGLContext context = EGL_NO_CONTEXT;
	std::unordered_map<std::string, std::shared_ptr<Program>> programs;
	// Sources that did not compile, kept so that they are neither compiled nor logged again.
	std::unordered_set<std::string> failed;
	std::shared_ptr<TexturePool> pool = std::make_shared<TexturePool>();
};

namespace {

// The software renderer does not check every allocation it makes while it builds a context:
// below an address-space limit (ulimit -v) with too little left it crashes instead of failing.
// A context is therefore made only when this much address space could still be taken; the image
// math then runs on the CPU, as without a GPU.
constexpr std::size_t kContextAddressSpace = std::size_t(512) << 20;

bool addressSpaceLeftForAContext()
{
	rlimit limit{};
	if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return true;
	// Reserves 512 MiB without access rights or backing memory and releases it at once. Such a
	// mapping still counts against the address-space limit, so its failure shows that too little
	// is left.
	void* probe = ::mmap(nullptr, kContextAddressSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (probe == MAP_FAILED)
		return false;
	::munmap(probe, kContextAddressSpace);
	return true;
}

}

std::unique_ptr<Context> Context::create()
{
	if (!addressSpaceLeftForAContext())
	{
		Log::warning(kContextCategory, "Not enough memory below the process's address-space limit for an OpenGL context");
		return nullptr;
	}
	auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
	if (!getPlatformDisplay)
	{
		Log::warning(kContextCategory, "EGL offers no platform displays");
		return nullptr;
	}
	EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
	EGLint major = 0, minor = 0;
	if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
	{
		Log::warning(kContextCategory, "Cannot initialise the surfaceless EGL display");
		return nullptr;
	}
	if (!eglBindAPI(EGL_OPENGL_API))
	{
		Log::warning(kContextCategory, "EGL offers no desktop OpenGL");
		return nullptr;
	}
	const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
								 4,
								 EGL_CONTEXT_MINOR_VERSION,
								 5,
								 EGL_CONTEXT_OPENGL_PROFILE_MASK,
								 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
								 EGL_NONE};
	// No config is given because the context is never bound to a surface.
	EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
	if (context == EGL_NO_CONTEXT)
	{
		Log::warning(kContextCategory, fmt::format("Cannot create an OpenGL 4.5 core context (EGL error {:#x})", eglGetError()));
		return nullptr;
	}
	auto result = std::unique_ptr<Context>(new Context());
	result->m_impl = std::make_unique<Impl>();
	result->m_impl->display = display;
	result->m_impl->context = context;
	result->m_impl->pool->owner = result.get();
	return result;
}

Context::~Context()
{
	const bool wasCurrent = t_current == this;
	// Deleting programs and textures needs their own context bound, so it is bound here if it was
	// not already.
	if (!wasCurrent)
		eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_impl->context);
	m_impl->programs.clear();
	{
		std::lock_guard lock(m_impl->pool->mutex);
		m_impl->pool->free.clear();
		// Cleared under the lock, so a handle released from now on abandons its texture instead of
		// adding it to a dying pool.
		m_impl->pool->owner = nullptr;
	}
	eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
	if (t_current == this)
		t_current = nullptr;
	eglDestroyContext(m_impl->display, m_impl->context);
}

bool Context::makeCurrent()
{
	if (!eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_impl->context))
	{
		Log::warning(kContextCategory, "Cannot make the OpenGL context current");
		return false;
	}
	t_current = this;
	return true;
}

void Context::doneCurrent()
{
	// Leaves a different context that is current on this thread untouched.
	if (t_current != this)
		return;
	eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
	t_current = nullptr;
}

Context* Context::current()
{
	// EGL's binding decides. Destroying one Context unbinds whatever the thread had current, which
	// can leave t_current naming another one that is no longer bound; it is dropped here.
	if (t_current && eglGetCurrentContext() != t_current->m_impl->context)
		t_current = nullptr;
	return t_current;
}

std::string Context::renderer() const
{
	// Needs a current context; a null answer from GL becomes an empty string.
	const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
	return text ? text : "";
}

std::shared_ptr<Program> Context::computeProgram(const std::string& source)
{
	// The whole source text is the key, so texts differing in one character are compiled
	// separately.
	if (auto it = m_impl->programs.find(source); it != m_impl->programs.end())
		return it->second;
	if (m_impl->failed.count(source))
		return nullptr;
	std::string log;
	std::shared_ptr<Program> program = Program::compute(source, log);
	if (!program)
	{
		m_impl->failed.insert(source);
		Log::warning(kEvaluatorCategory, fmt::format("Error with shader compilation, evaluating on the CPU: {}", log));
		return nullptr;
	}
	m_impl->programs.emplace(source, program);
	return program;
}

std::shared_ptr<Texture> Context::texture(int width, int height, int depth, int pixelType, int channels)
{
	std::shared_ptr<TexturePool> pool = m_impl->pool;
	std::unique_ptr<Texture> texture;
	{
		std::lock_guard lock(pool->mutex);
		for (auto it = pool->free.begin(); it != pool->free.end(); ++it)
		{
			Texture& t = **it;
			// Only an exact match in size and format is reused, and its old contents are not
			// cleared here.
			if (t.width() == width && t.height() == height && t.depth() == depth && t.pixelType() == pixelType &&
				t.channels() == channels)
			{
				texture = std::move(*it);
				// The size is subtracted before the emptied slot is erased; the loop then has to
				// stop, since erase invalidates the iterator.
				pool->freeBytes -= texture->byteSize();
				pool->free.erase(it);
				break;
			}
		}
	}
	if (!texture)
		texture = std::make_unique<Texture>(width, height, depth, pixelType, channels);
	// A strong reference here would let outstanding textures keep the pool alive after its
	// context.
	std::weak_ptr<TexturePool> weakPool = pool;
	return std::shared_ptr<Texture>(texture.release(), [weakPool](Texture* t) {
		// Ownership is taken first, so each early return below also destroys the Texture object.
		std::unique_ptr<Texture> owned(t);
		auto pool = weakPool.lock();
		if (!pool)
		{
			// The context is gone and took the GL object with it.
			owned->abandon();
			return;
		}
		std::lock_guard lock(pool->mutex);
		// The pool can still be reached while ~Context() runs, after the owner was cleared.
		if (!pool->owner)
		{
			owned->abandon();
			return;
		}
		// Textures are deleted only where their context is current; elsewhere they wait in the pool.
		if (pool->freeBytes + owned->byteSize() > kPoolLimit && t_current == pool->owner)
			return;
		// Reached within the limit, or above it when the owner is not current here. With 1000 MiB
		// free, a 100 MiB texture would pass the 1024 MiB limit: it is deleted on the owner's
		// thread but pooled on another.
		pool->freeBytes += owned->byteSize();
		pool->free.push_back(std::move(owned));
	});
}

Availability probe()
{
	Availability result;
	Context* previous = Context::current();
	// A context that is already current answers the question, so nothing is created and the
	// binding stays as it was.
	if (previous)
	{
		result.available = true;
		result.renderer = previous->renderer();
		return result;
	}
	// No result is cached: each call that gets here builds a temporary context and destroys it on
	// return. On failure the result keeps its defaults, unavailable with an empty renderer.
	auto context = Context::create();
	if (context && context->makeCurrent())
	{
		result.available = true;
		result.renderer = context->renderer();
		context->doneCurrent();
	}
	return result;
}

}
