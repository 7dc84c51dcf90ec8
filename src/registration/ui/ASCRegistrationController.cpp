/*
 * Adds its own Compute, blend slider, warp buttons and Reset to the host's standard panel and
 * turns each into calls on one registration object. init checks that pointer once, before any
 * handler that uses it is connected, so the handlers go without a check. The blend group stays
 * disabled until Compute is clicked and is disabled again by Reset. After a blend, a reset or a
 * warp the display is updated. Pose links are broken during init and restored by the destructor.
 */
#include "registration/ui/ASCRegistrationController.h"

#include "registration/ASCRegistration.h"
#include "registration/ui/RegistrationSequenceWidget.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace Talvenor {

namespace {

const char* const kASCRegistrationControllerCategory = "AnatomyPlugin.ASCRegistration";

}

// A set found at opening; `set` becomes null when the set is deleted.
struct ASCRegistrationController::ImageButton
{
	SharedImageSet* set = nullptr;
	// A child of the image row; set to null when the set is deleted, while the widget itself lives
	// until the event loop deletes it.
	QPushButton* button = nullptr;
	// Copied at opening, so that the warning about a deleted set can still name it.
	std::string name;
};

ASCRegistrationController::ASCRegistrationController(ASCRegistration* registration)
	: DefaultAlgorithmController(registration, {}, true, false)
	, registration(registration)
{
}

ASCRegistrationController::~ASCRegistrationController()
{
	m_suspended.restore();
}

void ASCRegistrationController::init()
{
	// A second run would add every widget and connection again.
	if (isInitialized())
		return;
	DefaultAlgorithmController::init();
	if (!registration)
	{
		Log::error(kASCRegistrationControllerCategory, "The registration panel has no registration to show");
		return;
	}
	// The panel's own Compute also enables the blending; the standard one would not.
	computeButton()->hide();

	suspendPoseLinks();

	auto* sequence = new detail::RegistrationSequenceWidget(*registration, this);
	sequence->setObjectName("sequence");
	layout()->addWidget(sequence);

	auto* compute = new QPushButton("Compute", this);
	compute->setObjectName("compute");
	layout()->addWidget(compute);

	m_slider = new QSlider(Qt::Horizontal, this);
	m_slider->setObjectName("interpolationSlider");
	m_slider->setVisible(true);
	// The range is still Qt's default of 0 to 99 here, so 100 is clamped to 99, the right end.
	// valueChanged is connected only below, so setting the start position blends nothing.
	m_slider->setValue(100);
	m_slider->setRange(0, 99);
	connect(m_slider, &QSlider::valueChanged, this, [this](int value) { blend(value); });
	auto* scale = new QHBoxLayout;
	scale->addWidget(new QLabel("0%", this));
	scale->addStretch();
	scale->addWidget(new QLabel("100%", this));
	m_interpolation = new QGroupBox("Interpolate Result", this);
	m_interpolation->setObjectName("interpolation");
	auto* box = new QVBoxLayout(m_interpolation);
	box->addWidget(m_slider);
	box->addLayout(scale);
	layout()->addWidget(m_interpolation);
	m_interpolation->setEnabled(false);

	m_imageRow = new QWidget(this);
	m_imageRow->setObjectName("imageButtons");
	new QHBoxLayout(m_imageRow);
	layout()->addWidget(m_imageRow);

	m_reset = new QPushButton("Reset", this);
	m_reset->setObjectName("reset");
	layout()->addWidget(m_reset);

	connect(compute, &QPushButton::clicked, this, [this] {
		m_interpolation->setEnabled(true);
		m_reset->setEnabled(true);
		// The qualified call runs the host's own computation directly, without virtual dispatch.
		DefaultAlgorithmController::onCompute();
	});
	registration->p_registrationMode.signalValueChanged.connect(this, [this] {
		m_interpolation->setHidden(registration->p_registrationMode == ASCRegistration::RawResult);
	});
	connect(m_reset, &QPushButton::clicked, this, [this] {
		registration->reset();
		m_interpolation->setEnabled(false);
		m_reset->setEnabled(false);
		updateDisplay();
	});

	addImageButtons(registration->fixedASC(), true);
	addImageButtons(registration->movingASC(), false);
}

void ASCRegistrationController::blend(int value)
{
	// The slider ends at 99, so dividing by 99.0 reaches both ends exactly: 0 gives 0.0 and 99
	// gives 1.0, while 33 gives a third. An integer divisor would leave only 0 and 1.
	registration->interpolate(value / 99.0, true);
	updateDisplay();
}

void ASCRegistrationController::suspendPoseLinks()
{
	Data* movingImage = registration->movingData().getFirst();
	AnatomicalStructureCollection* moving = registration->movingASC();
	// Without both partners or a data model nothing is broken and poseLinkSuspended stays false.
	if (!movingImage || !moving || !application())
		return;
	poseLinkSuspended = m_suspended.suspend(application()->dataModel(), DataList{moving, movingImage});
}

void ASCRegistrationController::addImageButtons(Data* collection, bool fixedSide)
{
	if (!collection || !application())
		return;
	DataModel& model = application()->dataModel();
	DataGroup* group = model.getParent(collection);
	// Only a real group says which images lie beside the collection; directly under the root no
	// buttons are made.
	if (!group || group == &model.root())
		return;
	for (Data* data : group->children().getImages(0, 0))
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set)
			continue;
		// Shared by both handlers below and m_imageButtons, so whichever handler runs last still
		// finds a valid entry.
		auto entry = std::make_shared<ImageButton>();
		entry->set = set;
		entry->name = set->name();
		entry->button = new QPushButton(QString(fixedSide ? "Pullback " : "Pushforward ") + QString::fromStdString(set->name()), m_imageRow);
		m_imageRow->layout()->addWidget(entry->button);
		m_imageButtons.push_back(entry);
		set->signalDataDeleted.connect(this, [entry](const Data*) {
			// Cleared first, so that a click arriving before the button is really deleted ends in
			// the warning below instead of using the deleted set.
			entry->set = nullptr;
			// Not deleted here: the set may go inside the button's own click.
			entry->button->hide();
			entry->button->deleteLater();
			entry->button = nullptr;
		});
		connect(entry->button, &QPushButton::clicked, this, [this, entry, fixedSide] {
			if (!entry->set)
			{
				Log::warning(kASCRegistrationControllerCategory, "The image set '" + entry->name + "' is gone; nothing to warp");
				return;
			}
			if (fixedSide)
				registration->mapBackward(*entry->set);
			else
				registration->mapForward(*entry->set);
			updateDisplay();
		});
	}
}

}
