// The frame the host puts around a controller's panel. The default frame can let the user resize
// the panel and collapse it to its title; the stand-in only records the choices.
#pragma once

namespace Talvenor {

class ControllerDecorator
{
public:
	virtual ~ControllerDecorator();
};

class DefaultControllerDecorator : public ControllerDecorator
{
public:
	~DefaultControllerDecorator() override;

	void setResizable(bool resizable) { m_resizable = resizable; }
	bool isResizable() const { return m_resizable; }
	// Expanded by default.
	void setExpanded(bool expanded) { m_expanded = expanded; }
	bool isExpanded() const { return m_expanded; }

private:
	bool m_resizable = false;
	bool m_expanded = true;
};

}
