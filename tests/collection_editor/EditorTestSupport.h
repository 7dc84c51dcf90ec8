// Shared pieces of the editor tests: the one QApplication of the binary, small collections and
// menu lookups.
#pragma once

#include "tests/support/Pictures.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/gui/QtHelpers.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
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

// The application object of the binary, made on first use. It goes when the tests end, before
// static objects are destroyed, as in a host whose application lives in main(): widgets that the
// library keeps for the whole process are released while Qt still runs.
class ApplicationEnvironment : public ::testing::Environment
{
public:
	static QApplication& get()
	{
		static int argc = 1;
		static char name[] = "test";
		static char* argv[] = {name, nullptr};
		if (!instance())
			instance() = std::make_unique<QApplication>(argc, argv);
		return *instance();
	}

	void TearDown() override { instance().reset(); }

private:
	static std::unique_ptr<QApplication>& instance()
	{
		static std::unique_ptr<QApplication> application;
		return application;
	}
};

inline ::testing::Environment* const applicationEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

inline QApplication& application()
{
	return ApplicationEnvironment::get();
}

// Structures named by their identifiers, empty.
inline std::unique_ptr<Talvenor::GenericASC> collectionOf(const std::vector<std::string>& identifiers)
{
	auto collection = std::make_unique<Talvenor::GenericASC>();
	for (const std::string& identifier : identifiers)
		collection->addAnatomicalStructure(identifier, std::make_unique<Talvenor::GenericAnatomicalStructure>());
	return collection;
}

// A small volume of floats under the name.
inline std::unique_ptr<Talvenor::SharedImageSet> volume(const std::string& name)
{
	const Talvenor::ImageDescriptor descriptor(Talvenor::PixelFloat, 2, 2, 2);
	auto set = std::make_unique<Talvenor::SharedImageSet>(std::make_shared<Talvenor::SharedImage>(descriptor, true));
	set->setName(name);
	return set;
}

inline bool sameColour(const QImage& image, const QPoint& at, const QColor& colour)
{
	return image.valid(at) && QColor(image.pixel(at)).rgb() == colour.rgb();
}

inline void saveForPerson(const QImage& image, const std::string& name)
{
	TestSupport::savePicture(image, name);
}

// The texts of a menu's actions, in order.
inline QStringList texts(const QMenu& menu)
{
	QStringList out;
	for (QAction* action : menu.actions())
		out << action->text();
	return out;
}

// The menu's action with that text, or null.
inline QAction* action(const QMenu& menu, const QString& text)
{
	for (QAction* candidate : menu.actions())
		if (candidate->text() == text)
			return candidate;
	return nullptr;
}

}
