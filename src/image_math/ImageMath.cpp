// The per-tree work of the engine (descriptors, checks, naming of the library's twins); the
// per-voxel work is inline in the node templates.
#include "image_math/ImageMath.h"

#include "host/core/Log.h"
#include "host/gl/Program.h"

#include <fmt/format.h>

namespace Talvenor::ImageMath::internal {

namespace {

constexpr const char* kImageMathCategory = "";

}

// Logs the message as an error and returns false, so a check can report and fail in one statement:
// `return refuse(...)`. A false result from the checks below has therefore already been logged.
bool refuse(const std::string& message)
{
	Log::error(kImageMathCategory, message);
	return false;
}

// Formats an image's size for the messages of the checks, for example "256x256x40 with 3 channels
// of pixel type N", where N is the integer value of the PixelType enumerator.
std::string describe(const ImageDescriptor& d)
{
	return fmt::format("{}x{}x{} with {} channels of pixel type {}", d.width, d.height, d.slices, d.channels, static_cast<int>(d.pixelType));
}

bool refuseMemory()
{
	return refuse("Image math: the target image has no CPU memory");
}

bool refusePixelType(PixelType type)
{
	return refuse(fmt::format("Image math: no evaluation for pixel type {}", static_cast<int>(type)));
}

// The conditional applies to the whole `&&` expression. A float image of 4 channels gives 2; the
// same image with 5 channels, or a double image of any channel count, gives 0.
DeviceStrategy arrayStrategy(const ImageDescriptor& d)
{
	const bool gpuType = d.pixelType != PixelInt && d.pixelType != PixelUInt && d.pixelType != PixelDouble;
	return d.channels <= 4 && gpuType ? 2 : 0;
}

// Half floats map to float and every other type to itself, so checkLeaf accepts a half float
// operand for a float target and the reverse.
PixelType cpuElementType(PixelType type)
{
	return type == PixelHalfFloat ? PixelFloat : type;
}

// Tests one operand image against the target in the context. Sizes must match exactly, while pixel
// types are compared only if context.elementType is set.
bool checkLeaf(const ImageDescriptor& d, bool hasElements, const CheckContext& context)
{
	const ImageDescriptor& t = context.target;
	if (!hasElements)
		return refuse("Image math: an operand image has no memory of the target's element type");
	// With byPosition the operand may have more channels than needed; without it the counts must
	// be equal. For context.channels of 3, a 4-channel operand passes only by position, and a
	// 2-channel one is refused either way.
	if ((context.elementType && cpuElementType(d.pixelType) != cpuElementType(t.pixelType)) || d.width != t.width || d.height != t.height ||
		d.slices != t.slices || (context.byPosition ? d.channels < context.channels : d.channels != context.channels))
		return refuse(fmt::format("Image math: an operand of {} does not fit {} channels of a target of {}", describe(d), context.channels,
								  describe(t)));
	return true;
}

// Ties three things together: the operand image must have the size of the operand grid, and the
// result grid that of the target. The two grids may differ from each other. Only the first
// descriptor of each list is compared.
bool checkResample(const std::vector<ImageDescriptorWorld>& operandDescs, const std::vector<ImageDescriptorWorld>& resultDescs,
				   const ImageDescriptor& operand, bool operandHasElements, const CheckContext& context)
{
	// Must come before the front() calls, which are undefined on an empty vector. A non-empty
	// result list and at least as many operand grids mean that both lists have a first entry.
	if (resultDescs.empty() || operandDescs.size() < resultDescs.size())
		return refuse(fmt::format("Image math: resampling has {} operand grids for {} result grids", operandDescs.size(), resultDescs.size()));
	const ImageDescriptor& grid = operandDescs.front();
	const ImageDescriptor& result = resultDescs.front();
	const ImageDescriptor& t = context.target;
	if (!operandHasElements || operand.width <= 0 || operand.height <= 0 || operand.slices <= 0)
		return refuse("Image math: the image to resample is empty or has no memory");
	if (operand.width != grid.width || operand.height != grid.height || operand.slices != grid.slices || operand.channels < context.channels)
		return refuse(fmt::format("Image math: the image to resample ({}) does not match its grid ({})", describe(operand), describe(grid)));
	if (result.width != t.width || result.height != t.height || result.slices != t.slices)
		return refuse(fmt::format("Image math: the resampling grid ({}) is not the target's ({})", describe(result), describe(t)));
	return true;
}

// ---- descriptors -------------------------------------------------------------------------------

ImageDescriptor BinaryOpBase::imgDesc() const
{
	ImageDescriptor d = combineImageDescriptors({lhs().exprInterface().imgDesc(), rhs().exprInterface().imgDesc()}, false);
	// Replaces whatever pixel type the combination settled on, since the operator decides the type
	// of its result.
	d.pixelType = m_resultType;
	return d;
}

ImageDescriptor UnaryOpBase::imgDesc() const
{
	ImageDescriptor d = operand().exprInterface().imgDesc();
	d.pixelType = m_resultType;
	return d;
}

ImageDescriptor SelectBase::imgDesc() const
{
	const ImageDescriptor l = lhs().exprInterface().imgDesc();
	const ImageDescriptor r = rhs().exprInterface().imgDesc();
	ImageDescriptor c = condition().exprInterface().imgDesc();
	// The condition takes the larger channel count of the two branches before the three are
	// combined. A 1-channel condition choosing between 3-channel images thus enters the
	// combination with 3 channels.
	c.channels = std::max(l.channels, r.channels);
	return combineImageDescriptors({l, r, c}, false);
}

ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
{
	ImageDescriptor d = operand().exprInterface().imgDesc();
	// The map's length sets the channel count, whatever the operand has: a map of 3 entries on a
	// 1-channel image describes 3 channels.
	d.channels = static_cast<int>(m_map.size());
	return d;
}

// ---- library twins -----------------------------------------------------------------------------

const UnaryOpBase& UnaryOpGl::node() const
{
	// The complete object must also be a UnaryOpBase; as a cast to a reference, this throws
	// std::bad_cast otherwise.
	return dynamic_cast<const UnaryOpBase&>(*this);
}

// Names are assigned once, from the node where evaluation starts: with tag set, the whole subtree
// is named first, and the operand is then evaluated with false so that it does not start naming
// again.
std::string UnaryOpGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return node().op().evalString(node().operand().evalString(false));
}

// The operator brings no names of its own, so the operand receives the prefix and counters
// unchanged. The definition lists and setArguments forward in the same way, which keeps all of
// them in agreement on names.
void UnaryOpGl::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	node().operand().tagAndAssignNames(tagged, counters, prefix);
}

void UnaryOpGl::getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	node().operand().getUniformDefinitionList(text, indices, prefix);
}

void UnaryOpGl::getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	node().operand().getVariableDefinitionList(text, indices, prefix);
}

bool UnaryOpGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
{
	return node().operand().setArguments(program, indices, prefix);
}

std::vector<GlExprInterface*> UnaryOpGl::children()
{
	// node() is const and so yields a const operand; the cast gives callers of the non-const
	// overload a mutable pointer. The pointer does not own the operand.
	return {&const_cast<GlExprInterface&>(node().operand())};
}

std::vector<const GlExprInterface*> UnaryOpGl::children() const
{
	return {&node().operand()};
}

const UnaryWrapperBase& DeviceStrategyWrapperGl::node() const
{
	return dynamic_cast<const UnaryWrapperBase&>(*this);
}

// Returns the operand's text unchanged, so the wrapper leaves no trace in the generated
// expression.
std::string DeviceStrategyWrapperGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return node().operand().evalString(false);
}

void DeviceStrategyWrapperGl::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	node().operand().tagAndAssignNames(tagged, counters, prefix);
}

void DeviceStrategyWrapperGl::getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	node().operand().getUniformDefinitionList(text, indices, prefix);
}

void DeviceStrategyWrapperGl::getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	node().operand().getVariableDefinitionList(text, indices, prefix);
}

bool DeviceStrategyWrapperGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
{
	return node().operand().setArguments(program, indices, prefix);
}

std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children()
{
	return {&const_cast<GlExprInterface&>(node().operand())};
}

std::vector<const GlExprInterface*> DeviceStrategyWrapperGl::children() const
{
	return {&node().operand()};
}

// Exchanges a leading tagPrefix for prefix. With tagPrefix "a_" and prefix "b_", "a_x" becomes
// "b_x", while "c_x" is returned as it is. An empty tagPrefix puts prefix in front of any name.
std::string boundScalarName(const std::string& name, const std::string& tagPrefix, const std::string& prefix)
{
	if (tagPrefix.empty())
		return prefix + name;
	if (name.compare(0, tagPrefix.size(), tagPrefix) == 0)
		return prefix + name.substr(tagPrefix.size());
	return name;
}

// The overloads differ only in the type they name for setArgument, so the scalar is passed on in
// its own type. All return true, whatever setArgument does.
bool bindScalar(GL::Program& program, const std::string& name, double value)
{
	program.setArgument<double>(name, value);
	return true;
}

bool bindScalar(GL::Program& program, const std::string& name, float value)
{
	program.setArgument<float>(name, value);
	return true;
}

bool bindScalar(GL::Program& program, const std::string& name, int value)
{
	program.setArgument<int>(name, value);
	return true;
}

}
