/*
 * Passes draw and bounds straight to the child, without testing its own visible flag or applying
 * its own matrix.
 */
#include "host/gl/GlProjectiveObject.h"

namespace Talvenor {

GlProjectiveObject::GlProjectiveObject(std::string typeName, GlObject& child)
	: m_typeName(std::move(typeName))
	, m_child(child)
{
}

GlProjectiveObject::~GlProjectiveObject() = default;

void GlProjectiveObject::draw(const GlView& view)
{
	m_child.draw(view);
}

Geometry::AlignedBox GlProjectiveObject::bounds() const
{
	return m_child.bounds();
}

}
