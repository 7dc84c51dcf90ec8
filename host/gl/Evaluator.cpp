// The GPU evaluator: one compute shader per tree text, run over the target's voxels (an
// assignment) or over rows of voxels summed in double (a reduction).
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/gl/Program.h"
#include "host/gl/Texture.h"
#include "host/image/SharedImage.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace Talvenor::ImageMath::internal {

namespace {

std::atomic<bool> g_enabled{true};
std::atomic<std::int64_t> g_attempts{0};

bool fitsTexture(const ImageDescriptor& d)
{
	return d.width > 0 && d.height > 0 && d.slices > 0 && GL::Texture::supports(d.pixelType, d.channels);
}

// Gives every runtime-typed leaf image a current GPU copy; false when one cannot have it.
bool uploadLeaves(GL::Context& context, const GlExprInterface& tree)
{
	for (const GlExprInterface* leaf : getVoidArrays(tree))
	{
		SharedImage* image = leaf->voidArrayImage();
		if (image->glIsCurrent())
			continue;
		const ImageDescriptor d = image->descriptor();
		if (!fitsTexture(d))
			return false;
		const auto mem = image->sharedMem();
		if (!mem || mem->descriptor().pixelType != d.pixelType)
			return false;
		auto texture = context.texture(d.width, d.height, d.slices, d.pixelType, d.channels);
		texture->upload(mem->data());
		image->setGlCopy(std::make_shared<GL::TextureCopy>(std::move(texture)), false);
	}
	return true;
}

// Whether every leaf of the tree can be read as an image beside the image the pass writes.
bool imageUnitsSuffice(const GlExprInterface& tree)
{
	GLint uniforms = 0, units = 0;
	glGetIntegerv(GL_MAX_COMPUTE_IMAGE_UNIFORMS, &uniforms);
	glGetIntegerv(GL_MAX_IMAGE_UNITS, &units);
	const auto needed = static_cast<GLint>(getVoidArrays(tree).size()) + 1;
	return needed <= uniforms && needed <= units;
}

// The tree's declarations, in the order the GLSL compiler needs them.
std::string declarations(const GlExprInterface& tree)
{
	std::string text;
	tree.getUniformDefinitionList(text, {}, "");
	tree.getVariableDefinitionList(text, {}, "");
	return text;
}

// Whether the tree has one value at every voxel: it reads no image and no coordinates.
bool sameAtEveryVoxel(const GlExprInterface& node)
{
	if (dynamic_cast<const ArrayGlBase*>(&node) || dynamic_cast<const CoordinatesGl*>(&node) || dynamic_cast<const ResampleGl*>(&node))
		return false;
	for (const GlExprInterface* child : node.children())
		if (!sameAtEveryVoxel(*child))
			return false;
	return true;
}

// The texture of the tree's image when the tree is one image leaf whose stored elements go into
// the target unchanged: same pixel type, size and channels, and values read and written without
// shift or scale. Null otherwise.
const GL::Texture* unchangedLeafTexture(const GlExprInterface& tree, const ImageDescriptor& target, bool targetRaw)
{
	const auto* leaf = dynamic_cast<const ArrayGlBase*>(&tree);
	const SharedImage* image = leaf ? leaf->voidArrayImage() : nullptr;
	if (!image)
		return nullptr;
	const ImageDescriptor& source = image->descriptor();
	const auto plain = [](const ImageDescriptor& d, bool raw) { return raw || (d.shift == 0.0 && d.scale == 1.0); };
	if (source.pixelType != target.pixelType || source.channels != target.channels || source.dimensions() != target.dimensions() ||
		!plain(source, leaf->glRawValues()) || !plain(target, targetRaw))
		return nullptr;
	const auto* copy = dynamic_cast<const GL::TextureCopy*>(image->glCopy().get());
	return copy ? copy->texture().get() : nullptr;
}

const char* integerRange(int pixelType)
{
	switch (pixelType)
	{
	case PixelByte:
		return "vec4(-128.0), vec4(127.0)";
	case PixelUByte:
		return "vec4(0.0), vec4(255.0)";
	case PixelShort:
		return "vec4(-32768.0), vec4(32767.0)";
	case PixelUShort:
		return "vec4(0.0), vec4(65535.0)";
	default:
		return nullptr;
	}
}

}

bool gpuEvaluationEnabled()
{
	return g_enabled.load();
}

void setGpuEvaluationEnabled(bool enabled)
{
	g_enabled.store(enabled);
}

std::int64_t ArrayGlBase::assignGlAttempts()
{
	return g_attempts.load();
}

bool ArrayGlBase::assignGl(const GlExprInterface& tree) const
{
	++g_attempts;
	GL::Context* context = GL::Context::current();
	SharedImage* target = voidArrayImage();
	if (!g_enabled.load() || !context || !target)
		return false;
	if (glDeviceStrategy() == 0 || tree.exprInterface().deviceStrategy() == 0)
		return false;
	const ImageDescriptor d = target->descriptor();
	if (!fitsTexture(d))
		return false;

	GlslScope scope(false, imageUnitsSuffice(tree));
	tagAndAssignNamesHelper(tree, "");
	const std::string expression = tree.evalString(false);
	const char* range = integerRange(d.pixelType);
	std::string store;
	if (range)
		store = fmt::format("  vec4 r = clamp(sign(v) * floor(abs(v) + 0.5), {});\n"
							"  r = mix(r, vec4(0.0), isnan(v));\n"
							"  imageStore(u_target, p, {}vec4(r));\n",
							range, GL::Texture::glslPrefix(d.pixelType));
	else
		store = "  imageStore(u_target, p, v);\n";
	// Work groups are runs of a row: software renderers run a group's invocations in SIMD lanes
	// along x, and a row's voxels lie side by side in memory.
	const std::string source = fmt::format(
		"#version 450\n"
		"layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;\n"
		"{}"
		"uniform ivec3 u_size;\n"
		"uniform float u_target_shift;\n"
		"uniform float u_target_scale;\n"
		"layout({}, binding = 0) uniform writeonly {}image3D u_target;\n"
		"void main() {{\n"
		"  ivec3 p = ivec3(gl_GlobalInvocationID);\n"
		"  if (any(greaterThanEqual(p, u_size))) return;\n"
		"  vec4 v = (vec4({}) + u_target_shift) * u_target_scale;\n"
		"{}"
		"}}\n",
		declarations(tree), GL::Texture::imageFormat(d.pixelType, d.channels), GL::Texture::glslPrefix(d.pixelType), expression, store);

	std::shared_ptr<GL::Program> program = context->computeProgram(source);
	if (!program || !uploadLeaves(*context, tree))
		return false;

	auto output = context->texture(d.width, d.height, d.slices, d.pixelType, d.channels);
	program->use();
	tree.setArguments(*program, {}, "");
	const bool raw = glRawValues();
	program->setArgument("u_size", Eigen::Vector3i(d.width, d.height, d.slices));
	program->setArgument<double>("u_target_shift", raw ? 0.0 : d.shift);
	program->setArgument<double>("u_target_scale", raw ? 1.0 : d.scale);
	const GLenum internal = output->internalFormat();
	// A pass over every voxel costs much on software renderers: a copy of an image is a texture
	// copy, and a tree with one value is computed at one voxel and cleared into the target.
	if (const GL::Texture* source = unchangedLeafTexture(tree, d, raw))
		glCopyImageSubData(source->id(), GL_TEXTURE_3D, 0, 0, 0, 0, output->id(), GL_TEXTURE_3D, 0, 0, 0, 0, d.width, d.height, d.slices);
	else if (sameAtEveryVoxel(tree))
	{
		auto one = context->texture(1, 1, 1, d.pixelType, d.channels);
		program->setArgument("u_size", Eigen::Vector3i(1, 1, 1));
		glBindImageTexture(0, one->id(), 0, GL_TRUE, 0, GL_WRITE_ONLY, internal);
		glDispatchCompute(1, 1, 1);
		glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
		double texel[4] = {0.0, 0.0, 0.0, 0.0};  // room for four elements of any pixel type
		one->download(texel);
		output->clear(texel);
	}
	else
	{
		glBindImageTexture(0, output->id(), 0, GL_TRUE, 0, GL_WRITE_ONLY, internal);
		glDispatchCompute(static_cast<GLuint>((d.width + 63) / 64), static_cast<GLuint>(d.height), static_cast<GLuint>(d.slices));
		glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
	}

	// The result goes back to CPU memory at once, so that the image is whole on both sides.
	auto copy = std::make_shared<GL::TextureCopy>(std::move(output));
	const auto mem = target->hasMem() ? target->sharedMem() : nullptr;
	const bool downloaded = mem && copy->download(*mem);
	target->setGlCopy(std::move(copy), !downloaded);
	return true;
}

bool ReductionWrapperGlBase::reduceGl(Eigen::VectorXd& result, const std::vector<Eigen::Vector4i>*) const
{
	// A declined sum leaves nothing a caller could mistake for sums.
	result.resize(0);
	GL::Context* context = GL::Context::current();
	const GlExprInterface& tree = glOperand();
	if (!g_enabled.load() || !context || tree.exprInterface().deviceStrategy() == 0)
		return false;
	const ImageDescriptor d = tree.exprInterface().imgDesc();
	if (d.width <= 0 || d.height <= 0 || d.slices <= 0 || d.channels < 1 || d.channels > 4)
		return false;
	const std::int64_t rows = static_cast<std::int64_t>(d.height) * d.slices;
	if ((rows + 63) / 64 > 65535)
		return false;

	GlslScope scope(true, imageUnitsSuffice(tree));
	tagAndAssignNamesHelper(tree, "");
	const std::string expression = tree.evalString(false);
	const std::string source = fmt::format(
		"#version 450\n"
		"layout(local_size_x = 64) in;\n"
		"{}"
		"uniform ivec3 u_size;\n"
		"layout(std430, binding = 0) buffer Sums {{ dvec4 u_rows[]; }};\n"
		"void main() {{\n"
		"  int row = int(gl_GlobalInvocationID.x);\n"
		"  if (row >= u_size.y * u_size.z) return;\n"
		"  ivec3 p = ivec3(0, row % u_size.y, row / u_size.y);\n"
		"  dvec4 sum = dvec4(0.0);\n"
		"  for (p.x = 0; p.x < u_size.x; ++p.x)\n"
		"    sum += dvec4({});\n"
		"  u_rows[row] = sum;\n"
		"}}\n",
		declarations(tree), expression);
	std::shared_ptr<GL::Program> program = context->computeProgram(source);
	if (!program || !uploadLeaves(*context, tree))
		return false;

	GLuint buffer = 0;
	glCreateBuffers(1, &buffer);
	glNamedBufferStorage(buffer, static_cast<GLsizeiptr>(rows * 4 * sizeof(double)), nullptr, GL_MAP_READ_BIT);
	program->use();
	tree.setArguments(*program, {}, "");
	program->setArgument("u_size", Eigen::Vector3i(d.width, d.height, d.slices));
	glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
	glDispatchCompute(static_cast<GLuint>((rows + 63) / 64), 1, 1);
	glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
	const auto* sums = static_cast<const double*>(glMapNamedBuffer(buffer, GL_READ_ONLY));
	if (!sums)
	{
		glDeleteBuffers(1, &buffer);
		return false;
	}
	Eigen::VectorXd total = Eigen::VectorXd::Zero(d.channels);
	for (std::int64_t r = 0; r < rows; ++r)
		for (int c = 0; c < d.channels; ++c)
			total[c] += sums[r * 4 + c];
	glUnmapNamedBuffer(buffer);
	glDeleteBuffers(1, &buffer);
	result = total;
	return true;
}

}
