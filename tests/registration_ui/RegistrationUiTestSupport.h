// Shared pieces of the registration panel tests: the one QApplication of the binary, pixels and
// pictures for a person to look at.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QString>

#include <string>

namespace RegistrationUiTest {

inline QApplication& application()
{
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication app(argc, argv);
	return app;
}

inline void saveForPerson(const QImage& image, const std::string& name)
{
	image.save(QString::fromStdString(std::string(TALVENOR_BINARY_DIR) + "/" + name));
}

}
