// The host's image-math core as the plug-in's expression engine sees it: the two interfaces of
// every expression node (the CPU side, ExprInterface, and the GPU twin, GlExprInterface), the
// naming maps of a shader pass, the descriptor combiner and the tree walks the evaluators use.
// No GL here: the twins that produce GLSL and the evaluator live in host/gl.
#pragma once

#include "host/image/ImageDescriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Talvenor {

class SharedImage;

namespace GL {
class Program;
}

namespace ImageMath {

// 0: CPU only; 2: the GPU evaluator may take the tree; 1: an image-set assignment runs the tree
// at once on the calling thread, GPU first. Nodes report the minimum over their parts.
using DeviceStrategy = std::int32_t;
// OpenGL enumerants: 9728 GL_NEAREST, 9729 GL_LINEAR; 33071 GL_CLAMP_TO_EDGE.
using MagFilter = std::int32_t;
using Wrap = std::int32_t;
constexpr MagFilter Nearest = 9728;
constexpr MagFilter Linear = 9729;
constexpr Wrap ClampToEdge = 33071;

// What a coordinates leaf yields per voxel: 0 world, 1 image, 2 texture, 3 pixel index.
enum CoordinateType : std::int32_t
{
	WorldCoordinates = 0,
	ImageCoordinates = 1,
	TextureCoordinates = 2,
	PixelCoordinates = 3
};

// CPU side of every node but the reduction.
class ExprInterface
{
public:
	virtual ~ExprInterface() = default;
	virtual ImageDescriptor imgDesc() const = 0;
	virtual int numImgs() const = 0;
	virtual DeviceStrategy deviceStrategy() const = 0;
};

namespace ImgOps {

// Shader side of a functor: its GLSL text from the operand texts.
class BinaryImgOpGl
{
public:
	virtual ~BinaryImgOpGl() = default;
	virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
};

class UnaryImgOpGl
{
public:
	virtual ~UnaryImgOpGl() = default;
	virtual std::string evalString(const std::string& a) const = 0;
};

}

namespace internal {

// Key of one naming entry: an address and, optionally, a type.
struct TaggingIndex
{
	const void* key = nullptr;
	std::optional<std::type_index> type;

	bool operator==(const TaggingIndex& other) const { return key == other.key && type == other.type; }
};

struct TaggingIndexHash
{
	std::size_t operator()(const TaggingIndex& index) const;
};

using TaggedNames = std::unordered_map<TaggingIndex, const std::string*, TaggingIndexHash>;
using NameCounters = std::unordered_map<std::type_index, int>;

// GPU twin of every node. The naming operations are const because naming changes only the
// twins' shader names, never what the tree computes.
class GlExprInterface
{
public:
	virtual ~GlExprInterface() = default;

	// The node's GLSL expression; with tag, the whole tree below is named first (empty prefix).
	virtual std::string evalString(bool tag) const = 0;
	virtual void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const = 0;
	virtual void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const = 0;
	virtual void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const = 0;
	virtual bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const = 0;
	virtual std::vector<GlExprInterface*> children() = 0;
	virtual std::vector<const GlExprInterface*> children() const = 0;
	virtual bool setMagFilter(MagFilter) { return false; }
	virtual bool setWrap(Wrap) { return false; }

	// The CPU side of the same node.
	const ExprInterface& exprInterface() const;

	// The image of a leaf whose element type is known only at run time; null for other nodes.
	virtual SharedImage* voidArrayImage() const { return nullptr; }
};

// Names the whole tree below twin under prefix, with fresh maps.
void tagAndAssignNamesHelper(const GlExprInterface& twin, const std::string& prefix);

// The runtime-typed image leaves below twin (twin included), in tree order.
std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& twin);

// One descriptor covering every operand: width, height, slices, spacing and value mapping of the
// first operand that is not a single voxel (scalars report 1x1x1), else of the first; the
// largest channel count; the pixel type given, else that of the chosen operand. withChannels
// marks a channel combiner, which sets the channel count itself afterwards.
ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool withChannels,
										std::optional<PixelType> pixelType = std::nullopt);

}

}

}
