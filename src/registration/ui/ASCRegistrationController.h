// The panel of a collection registration: the step sequence editor, Compute, a slider that blends
// the computed result with the identity, one button per image set lying beside the fixed
// ("Pullback ") or the moving ("Pushforward ") collection that warps it, and Reset.
//
// While the panel is open, the moving collection and the moving image set are kept out of every
// pose link of the data model, so that the registration can move one without the other. The
// pose links broken on opening are remembered as they were and linked again on closing (members
// deleted meanwhile left out), whether or not the collection and the image set shared one.
//
// Image sets found at opening are followed: the button of a set that is deleted does nothing and
// goes away.
#pragma once

#include "registration/ui/SuspendedPoseLinks.h"

#include "host/core/DataList.h"
#include "host/gui/DefaultAlgorithmController.h"

#include <memory>
#include <vector>

class QGroupBox;
class QPushButton;
class QSlider;
class QWidget;

namespace Talvenor {

class ASCRegistration;
class SharedImageSet;

class ASCRegistrationController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	explicit ASCRegistrationController(ASCRegistration* registration);
	~ASCRegistrationController() override;

	// Builds the panel; once only.
	void init() override;

	// The pose links broken on opening, as they were; what closing links again.
	std::vector<DataList> suspendedPoseLinks() const { return m_suspended.memberLists(); }

	ASCRegistration* registration;
	// Whether the moving collection and the moving image set shared a pose link at opening.
	bool poseLinkSuspended = false;

private:
	struct ImageButton;

	void suspendPoseLinks();
	void addImageButtons(Data* collection, bool fixedSide);
	void blend(int value);

	QGroupBox* m_interpolation = nullptr;
	QSlider* m_slider = nullptr;
	QWidget* m_imageRow = nullptr;
	QPushButton* m_reset = nullptr;
	SuspendedPoseLinks m_suspended;
	std::vector<std::shared_ptr<ImageButton>> m_imageButtons;
};

}
