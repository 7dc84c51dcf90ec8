// Shared pieces of the editor tests: the one QApplication of the binary and small collections.
#pragma once

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/gui/QtHelpers.h"

#include <QApplication>
#include <QImage>
#include <QString>
#include <QVariant>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

// Readable failures for QVariant comparisons.
inline void PrintTo(const QVariant& value, std::ostream* out)
{
	*out << (value.isValid() ? "\"" + value.toString().toStdString() + "\" (" + value.typeName() + ")" : std::string("invalid"));
}

namespace EditorTest {

inline QApplication& application()
{
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication app(argc, argv);
	return app;
}

// Structures named by their identifiers, empty.
inline std::unique_ptr<Talvenor::GenericASC> collectionOf(const std::vector<std::string>& identifiers)
{
	auto collection = std::make_unique<Talvenor::GenericASC>();
	for (const std::string& identifier : identifiers)
		collection->addAnatomicalStructure(identifier, std::make_unique<Talvenor::GenericAnatomicalStructure>());
	return collection;
}

inline bool sameColour(const QImage& image, const QPoint& at, const QColor& colour)
{
	return image.valid(at) && QColor(image.pixel(at)).rgb() == colour.rgb();
}

inline void saveForPerson(const QImage& image, const std::string& name)
{
	image.save(QString::fromStdString(std::string(TALVENOR_BINARY_DIR) + "/" + name));
}

}
