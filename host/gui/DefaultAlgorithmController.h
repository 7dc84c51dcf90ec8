// The host's standard algorithm panel: the algorithm's parameters in a property editor and a
// "Compute" button. Derived panels call init() first and append their own rows to layout().
//
// A parameter the user edits is written into the algorithm at once; a change of the algorithm's
// parameters made elsewhere is shown again. Compute runs the algorithm's "compute" action on the
// calling thread (the stand-in has no worker thread: computeInBackground() is only kept), hands
// the outputs of a successful run to postprocessOutput() and adds what that returns to the data
// model of the application, at the top level. With closeOnSuccess() the application closes the
// panel on the next turn of the event loop after a successful run.
#pragma once

#include "host/core/OwningDataList.h"
#include "host/gui/GuiAlgorithmController.h"

#include <QWidget>

#include <string>

class QPushButton;
class QVBoxLayout;

namespace Talvenor {

class PropertiesWidget;

class DefaultAlgorithmController
	: public QWidget
	, public GuiAlgorithmController
{
	Q_OBJECT

public:
	// An empty title means the algorithm's factory name. Builds no content: init() does.
	DefaultAlgorithmController(Algorithm* algorithm, std::string title = {}, bool computeInBackground = false,
							   bool closeOnSuccess = false);
	~DefaultAlgorithmController() override;

	std::string title() const;
	// Whether the host would compute on a worker thread.
	bool computeInBackground() const { return m_computeInBackground; }
	// Whether the panel closes after a successful compute.
	bool closeOnSuccess() const { return m_closeOnSuccess; }

	// Builds the default content (parameters, then "Compute"); once only.
	void init() override;
	// The panel's vertical box layout; rows appended here go below the default content.
	QVBoxLayout* layout() const { return m_layout; }
	// The default content, once init() ran; null before.
	PropertiesWidget* propertiesWidget() const { return m_properties; }
	QPushButton* computeButton() const { return m_compute; }

	// Runs the algorithm's "compute" action and returns its status; Error without an algorithm
	// (logged, level 4, "Core.AlgorithmController"). After a successful run the outputs go
	// through postprocessOutput() and what it returns into the data model (dropped, level 3, when
	// the panel has no application).
	virtual int onCompute();

	// The hook for the outputs of each successful computation: returns the outputs the host is to
	// add to the data model. The default returns them unchanged.
	virtual OwningDataList postprocessOutput(OwningDataList outputs);

private:
	void showParameters();
	void writeParameters();

	std::string m_title;
	bool m_computeInBackground;
	bool m_closeOnSuccess;
	QVBoxLayout* m_layout = nullptr;
	PropertiesWidget* m_properties = nullptr;
	QPushButton* m_compute = nullptr;
	// Set while the panel writes the user's edit into the algorithm, so that it does not show the
	// algorithm's echo again under the user's hands.
	bool m_writing = false;
};

}
