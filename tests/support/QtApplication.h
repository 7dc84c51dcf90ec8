// The one QApplication of a test binary, made on first use: every test file of the binary must
// take it from here, since a second QApplication in one process aborts.
#pragma once

#include <QApplication>

namespace TestSupport {

inline QApplication& application()
{
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication app(argc, argv);
	return app;
}

}
