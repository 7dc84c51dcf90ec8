// An object drawn over an X-ray image: it draws its one child (not owned) into the view and
// reports the child's box. The stand-in projects with the view's own camera; the X-ray set it is
// made for is not kept. The child's visibility decides what is drawn. The owner of the child
// destroys this object first.
#pragma once

#include "host/gl/GlObject.h"

#include <string>

namespace Talvenor {

class GlProjectiveObject : public GlObject
{
public:
	// typeName: the factory's type name this object was made under.
	GlProjectiveObject(std::string typeName, GlObject& child);
	~GlProjectiveObject() override;

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return m_typeName; }

	GlObject& child() const { return m_child; }

private:
	std::string m_typeName;
	GlObject& m_child;
};

}
