// Shared pieces of the registration panel tests: the one QApplication of the binary, pixels and
// pictures for a person to look at.
#pragma once

#include "tests/support/Pictures.h"

#include "tests/support/QtApplication.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <string>

namespace RegistrationUiTest {

using TestSupport::application;

inline void saveForPerson(const QImage& image, const std::string& name)
{
	TestSupport::savePicture(image, name);
}

}
