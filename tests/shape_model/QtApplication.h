// The one QApplication of the shape-model tests, made on first use.
#pragma once

#include <QApplication>

namespace ShapeModelTest {

inline QApplication& application()
{
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication app(argc, argv);
	return app;
}

}
