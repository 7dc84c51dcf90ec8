// The frame the host puts around a controller's panel. The default frame can let the user resize
// the panel; the stand-in only records the choice.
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

private:
	bool m_resizable = false;
};

}
