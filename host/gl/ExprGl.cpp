/*
 * Turns a tree of image-math nodes into GLSL text and binds the values that text needs. Naming has
 * to come first, because the expression, the uniforms, the functions and the binding all use the
 * names stored in the leaves by the naming pass. Operators, casts and channel nodes nest the texts
 * of their children, while array, resample and coordinate nodes give a call of their own generated
 * function at p. Two thread-wide settings choose the vector type and the kind of array leaf, so
 * the same scope must hold from the declarations through to the binding.
 */
#include "host/gl/ExprGl.h"

#include "host/gl/Context.h"
#include "host/gl/Program.h"
#include "host/gl/Texture.h"
#include "host/image/CoordinatesImpl.h"
#include "host/image/SharedImage.h"

#include <fmt/format.h>

#include <typeindex>

namespace Talvenor::ImageMath::internal {

namespace {

// Both settings are kept per thread, so a pass on one thread does not change the texts that
// another is building.
thread_local bool t_doubles = false;
thread_local bool t_imageLeaves = false;

const std::string kVec4 = "vec4";
const std::string kDVec4 = "dvec4";

const char* vec3Type()
{
	return t_doubles ? "dvec3" : "vec3";
}

const char* mat4Type()
{
	return t_doubles ? "dmat4" : "mat4";
}

const char* scalarType()
{
	return t_doubles ? "double" : "float";
}

// Name n of leaf type T under prefix, counted per leaf type in one naming pass.
std::string nextName(NameCounters& counters, std::type_index type, const std::string& prefix, const char* word)
{
	// The reference updates the stored count, so array1 follows array0 within one pass.
	int& counter = counters[type];
	return prefix + word + std::to_string(counter++);
}

const char* component(std::uint64_t c)
{
	// A channel index of 4 or more gives null, and each caller picks its own replacement text.
	static const char* names[] = {"x", "y", "z", "w"};
	return c < 4 ? names[c] : nullptr;
}

}

const std::string& glslVec()
{
	return t_doubles ? kDVec4 : kVec4;
}

bool glslDoubles()
{
	return t_doubles;
}

bool glslImageLeaves()
{
	return t_imageLeaves;
}

// Saves both settings before replacing them, so scopes can nest; they must end in reverse order,
// on the thread that opened them.
GlslScope::GlslScope(bool doubles, bool imageLeaves)
	: m_previous(t_doubles)
	, m_previousImageLeaves(t_imageLeaves)
{
	t_doubles = doubles;
	t_imageLeaves = imageLeaves;
}

GlslScope::~GlslScope()
{
	t_doubles = m_previous;
	t_imageLeaves = m_previousImageLeaves;
}

// ---------------------------------------------------------------------------------------------

void ForwardingGl::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	for (const GlExprInterface* child : children())
		child->tagAndAssignNames(tagged, counters, prefix);
}

void ForwardingGl::getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	for (const GlExprInterface* child : children())
		child->getUniformDefinitionList(text, indices, prefix);
}

void ForwardingGl::getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	for (const GlExprInterface* child : children())
		child->getVariableDefinitionList(text, indices, prefix);
}

bool ForwardingGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
{
	bool bound = false;
	// The child is called before the test of bound; with the operands swapped, the first child
	// that binds something would stop the later ones from being bound.
	for (const GlExprInterface* child : children())
		bound = child->setArguments(program, indices, prefix) || bound;
	return bound;
}

std::string ForwardingGl::childText(std::size_t i) const
{
	// Passing false keeps the names already given, which the declarations rely on too. The
	// constructor spreads a scalar over the channels: 2.0 becomes vec4(2.0), that is (2, 2, 2, 2).
	return glslVec() + "(" + children().at(i)->evalString(false) + ")";
}

// ---------------------------------------------------------------------------------------------

std::string ArrayGlBase::evalString(bool tag) const
{
	// The text contains the leaf's name, so naming must run before it is built.
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return m_glName + "_at(p)";
}

namespace {
// Leaves over one image that read it with the same value mapping read the same values: they share
// one name, so that the pass reads each voxel of the image once.
struct MappedValues
{
};
struct RawValues
{
};
}

void ArrayGlBase::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	// The key is the image plus the kind of value mapping. Two mapped leaves over one image share
	// a name, but a raw leaf over it gets its own, as its scale and shift differ. A leaf without
	// an image is keyed by its own address and shares with no other leaf.
	const SharedImage* image = voidArrayImage();
	const TaggingIndex index{image ? static_cast<const void*>(image) : this,
							 glRawValues() ? std::type_index(typeid(RawValues)) : std::type_index(typeid(MappedValues))};
	if (auto it = tagged.find(index); it != tagged.end())
	{
		// A later leaf copies the first one's name and gives up declaring and binding; otherwise
		// the program would define the same uniforms and function twice.
		m_glName = *it->second;
		m_glNamed = false;
		return;
	}
	m_glName = nextName(counters, std::type_index(typeid(ArrayGlBase)), prefix, "array");
	m_glNamed = true;
	// The table holds a pointer to this leaf's string, so the leaf must stay alive and keep its
	// name while the table is in use.
	tagged.emplace(index, &m_glName);
}

void ArrayGlBase::getUniformDefinitionList(std::string& text, const std::vector<int>&, const std::string&) const
{
	const SharedImage* image = voidArrayImage();
	if (!m_glNamed || !image)
		return;
	const ImageDescriptor& d = image->descriptor();
	// The image layout has to state the element format, whereas a sampler needs just the prefix
	// for the pixel type.
	if (glslImageLeaves())
		text += fmt::format("layout({}) uniform readonly {}image3D {};\n", GL::Texture::imageFormat(d.pixelType, d.channels),
							GL::Texture::glslPrefix(d.pixelType), m_glName);
	else
		text += fmt::format("uniform {}sampler3D {};\n", GL::Texture::glslPrefix(d.pixelType), m_glName);
	text += fmt::format("uniform float {0}_scale;\nuniform float {0}_shift;\n", m_glName);
}

void ArrayGlBase::getVariableDefinitionList(std::string& text, const std::vector<int>&, const std::string&) const
{
	if (!m_glNamed || !voidArrayImage())
		return;
	const std::string& v = glslVec();
	const std::string read = glslImageLeaves() ? fmt::format("imageLoad({}, q)", m_glName) : fmt::format("texelFetch({}, q, 0)", m_glName);
	// The stored element is divided by the scale and then reduced by the shift: with scale 2 and
	// shift 10, a stored 100 reads as 100 / 2 - 10 = 40.
	text += fmt::format("{0} {1}_at(ivec3 q) {{ return {0}({3}) / {2}({1}_scale) - {2}({1}_shift); }}\n", v, m_glName, scalarType(), read);
}

bool ArrayGlBase::setArguments(GL::Program& program, const std::vector<int>&, const std::string&) const
{
	SharedImage* image = voidArrayImage();
	if (!m_glNamed || !image)
		return false;
	// The leaf binds only when the image's GPU copy is a texture, so the copy must exist before
	// the arguments are set.
	const auto* copy = dynamic_cast<const GL::TextureCopy*>(image->glCopy().get());
	if (!copy)
		return false;
	const ImageDescriptor& d = image->descriptor();
	// Raw leaves use scale 1 and shift 0, which makes the generated formula return the stored
	// element unchanged.
	const bool raw = glRawValues();
	program.setArgument<double>(m_glName + "_scale", raw ? 1.0 : d.scale);
	program.setArgument<double>(m_glName + "_shift", raw ? 0.0 : d.shift);
	// This must match the declaration: an image uniform and a sampler uniform are bound in
	// different ways.
	return glslImageLeaves() ? program.setImage(m_glName, *copy->texture()) : program.setTexture(m_glName, *copy->texture());
}

// ---------------------------------------------------------------------------------------------

std::string BinaryOpGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return op().evalString(childText(0), childText(1));
}

std::string SelectGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	const std::string& v = glslVec();
	// With a boolean selector mix picks and does not blend: it takes its second argument where the
	// selector is true. A condition of (1, 0, 2, 0) therefore gives lhs, rhs, lhs, rhs, channel by
	// channel.
	return "mix(" + childText(2) + ", " + childText(1) + ", notEqual(" + childText(0) + ", " + v + "(0)))";
}

std::string CastWrapperGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	const std::string& v = glslVec();
	// The integer cast drops the fraction, so 2.7 gives 2 and -2.7 gives -2. The float cast
	// matters in a pass with doubles, where going through vec4 rounds to single precision. A cast
	// to double leaves the operand's text as it is.
	switch (m_castType)
	{
	case CastInt:
		return v + "(ivec4(" + childText(0) + "))";
	case CastFloat:
		return v + "(vec4(" + childText(0) + "))";
	case CastDouble:
	default:
		return childText(0);
	}
}

// ---------------------------------------------------------------------------------------------

std::string ResampleGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return m_glName + "_at(p)";
}

void ResampleGl::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	// The node takes a fresh name without looking in the table, then lets the operand below it be
	// named in the same pass.
	m_glName = nextName(counters, std::type_index(typeid(ResampleGl)), prefix, "resample");
	ForwardingGl::tagAndAssignNames(tagged, counters, prefix);
}

void ResampleGl::getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	ForwardingGl::getUniformDefinitionList(text, indices, prefix);
	text += fmt::format("uniform {} {}_m;\nuniform ivec3 {}_n;\n", mat4Type(), m_glName, m_glName);
}

void ResampleGl::getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const
{
	// The operand's functions go first, since the source function calls them and GLSL wants a
	// function declared before its use.
	ForwardingGl::getVariableDefinitionList(text, indices, prefix);
	const std::string& v = glslVec();
	const char* v3 = vec3Type();
	// The operand's text reads at `p`: the source function rebinds p to the operand voxel.
	text += fmt::format("{0} {1}_src(ivec3 p) {{ return {2}; }}\n", v, m_glName, childText(0));
	// Positions far outside are clamped first, so that the conversion to int stays defined.
	text += fmt::format("{0} {1}_at(ivec3 p) {{\n  ivec3 hi = {1}_n - 1;\n  {2} f = clamp(({3} * {0}({2}(p), 1.0)).xyz, {2}(-1.0), {2}({1}_n));\n",
						v, m_glName, v3, m_glName + "_m");
	// In trilinear mode, a position of 1.25 along an axis gives b = 1 and t = 0.25, so voxels 1
	// and 2 weigh 0.75 and 0.25. With size 4, a position of 3.25 clamps both neighbours to voxel
	// 3, which repeats the edge value.
	if (glFilter() == Linear)
	{
		text += fmt::format("  {2} b = floor(f);\n  {2} t = f - b;\n  ivec3 a = clamp(ivec3(b), ivec3(0), hi);\n"
							"  ivec3 c = clamp(ivec3(b) + 1, ivec3(0), hi);\n"
							"  {0} v00 = mix({1}_src(ivec3(a.x, a.y, a.z)), {1}_src(ivec3(c.x, a.y, a.z)), t.x);\n"
							"  {0} v10 = mix({1}_src(ivec3(a.x, c.y, a.z)), {1}_src(ivec3(c.x, c.y, a.z)), t.x);\n"
							"  {0} v01 = mix({1}_src(ivec3(a.x, a.y, c.z)), {1}_src(ivec3(c.x, a.y, c.z)), t.x);\n"
							"  {0} v11 = mix({1}_src(ivec3(a.x, c.y, c.z)), {1}_src(ivec3(c.x, c.y, c.z)), t.x);\n"
							"  return mix(mix(v00, v10, t.y), mix(v01, v11, t.y), t.z);\n}}\n",
							v, m_glName, v3);
	}
	else
	{
		// Rounding works on the magnitude and puts the sign back: 2.5 goes to 3, and -0.5 goes to
		// -1, which the clamp then moves to 0.
		text += fmt::format("  ivec3 q = clamp(ivec3(sign(f) * floor(abs(f) + 0.5)), ivec3(0), hi);\n  return {}_src(q);\n}}\n", m_glName);
	}
}

bool ResampleGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
{
	// The three results are stored before they are combined, so that a success in one cannot skip
	// the others.
	const bool bound = ForwardingGl::setArguments(program, indices, prefix);
	const bool m = program.setArgument(m_glName + "_m", glIndexMatrix());
	const bool n = program.setArgument(m_glName + "_n", glOperandSize());
	return bound || m || n;
}

// ---------------------------------------------------------------------------------------------

namespace {

const CoordinatesImpl& tables(const CoordinatesGl& twin)
{
	// Casting to a reference throws std::bad_cast when the node does not derive from
	// CoordinatesImpl as well.
	return dynamic_cast<const CoordinatesImpl&>(twin);
}

}

std::string CoordinatesGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return m_glName + "_at(p)";
}

void CoordinatesGl::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	// The key is the node's own address: a node met twice in one pass is declared once, while two
	// separate nodes stay apart even with equal tables.
	const TaggingIndex index{this, std::type_index(typeid(CoordinatesGl))};
	if (auto it = tagged.find(index); it != tagged.end())
	{
		m_glName = *it->second;
		m_glNamed = false;
		return;
	}
	m_glName = nextName(counters, std::type_index(typeid(CoordinatesGl)), prefix, "coordinates");
	m_glNamed = true;
	tagged.emplace(index, &m_glName);
}

void CoordinatesGl::getUniformDefinitionList(std::string& text, const std::vector<int>&, const std::string&) const
{
	if (!m_glNamed)
		return;
	text += fmt::format("uniform {} {}_m;\nuniform {} {}_r;\n", mat4Type(), m_glName, glslVec(), m_glName);
}

void CoordinatesGl::getVariableDefinitionList(std::string& text, const std::vector<int>&, const std::string&) const
{
	if (!m_glNamed)
		return;
	const std::string& v = glslVec();
	// A projected node gives one number in all four channels: row (2, 3, 4, 5) at voxel (1, 1, 1)
	// gives (2 + 4) + (3 + 5) = 14. Otherwise the matrix maps the voxel to a position, with 1.0 as
	// the fourth channel.
	if (tables(*this).isProjected())
		text += fmt::format("{0} {1}_at(ivec3 q) {{ {2} r = {1}_r; return {0}((q.x * r.x + q.z * r.z) + (q.y * r.y + r.w)); }}\n", v,
							m_glName, v);
	else
		text += fmt::format("{0} {1}_at(ivec3 q) {{ {0} w = {1}_m * {0}({2}(q), 1.0); return {0}(w.xyz, 1.0); }}\n", v, m_glName,
							vec3Type());
}

bool CoordinatesGl::setArguments(GL::Program& program, const std::vector<int>&, const std::string&) const
{
	if (!m_glNamed)
		return false;
	const CoordinatesImpl& t = tables(*this);
	program.setArgument(m_glName + "_m", t.voxelToValue());
	// Both uniforms are declared in either mode, so both are set. Without projection rows the row
	// is zero; with several, the first is used.
	program.setArgument(m_glName + "_r", t.projectionRows().empty() ? Eigen::Vector4d::Zero().eval() : t.projectionRows().front());
	return true;
}

// ---------------------------------------------------------------------------------------------

std::string ChannelSwizzleViewGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	// The operand's text is repeated for each mapped channel. A map of {2, 1, 0} gives the
	// operand's z, y and x, then 0.0 for the unmapped fourth.
	const std::string operand = childText(0);
	std::string text = glslVec() + "(";
	const auto& map = glChannelMap();
	for (std::size_t k = 0; k < 4; ++k)
	{
		if (k > 0)
			text += ", ";
		const char* c = k < map.size() ? component(map[k]) : nullptr;
		// Entries beyond four channels give a text that does not compile: the evaluator then
		// declines and the CPU path decides.
		text += k < map.size() ? "(" + operand + ")." + (c ? c : "channel" + std::to_string(map[k])) : std::string("0.0");
	}
	return text + ")";
}

std::string CombineChannelsGl::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	const auto& parts = glPartIndices();
	const auto& channels = glPartChannels();
	const auto kids = children();
	std::string text = glslVec() + "(";
	for (std::size_t k = 0; k < 4; ++k)
	{
		if (k > 0)
			text += ", ";
		// A channel without a part, or whose part index is negative or past the last child,
		// becomes 0.0. Parts {1, 0} with channels {0, 2} give x of child 1, z of child 0, then two
		// zeros.
		if (k >= parts.size() || parts[k] < 0 || static_cast<std::size_t>(parts[k]) >= kids.size())
		{
			text += "0.0";
			continue;
		}
		const char* c = component(static_cast<std::uint64_t>(channels[k]));
		text += "(" + childText(static_cast<std::size_t>(parts[k])) + ")." + (c ? c : "x");
	}
	return text + ")";
}

}
