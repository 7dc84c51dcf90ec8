/*
 * Answers the host's questions about data objects by their dynamic type: what casts to GenericASC,
 * subclasses included, gets a description and a clone, and other data an empty string or null.
 * Annotation creation, compatible annotations and icons get empty answers whatever the data.
 */
#include "plugin/ASCDataAnnotationFactory.h"

#include "collections/GenericASC.h"

#include <fmt/format.h>

namespace Talvenor::AnatomyPlugin {

ASCDataAnnotationFactory::ASCDataAnnotationFactory()
	: DataAnnotationFactory("DataAnnotation", false)
{
}

ASCDataAnnotationFactory::~ASCDataAnnotationFactory() = default;

std::unique_ptr<Data> ASCDataAnnotationFactory::createDataAnnotation(const std::string&, Data*) const
{
	return nullptr;
}

std::vector<std::string> ASCDataAnnotationFactory::compatibleDataAnnotations(const Data*) const
{
	return {};
}

std::string ASCDataAnnotationFactory::dataDescription(const Data* data) const
{
	if (auto* collection = dynamic_cast<const GenericASC*>(data))
		return fmt::format("{} with {} anatomical structures", collection->describe(), collection->numAnatomicalStructures());
	return {};
}

std::string ASCDataAnnotationFactory::dataIconPath(const Data*) const
{
	return {};
}

std::unique_ptr<Data> ASCDataAnnotationFactory::cloneData(const Data* data) const
{
	// Casting a null pointer gives null, so null data takes the same way out as a foreign type.
	auto* collection = dynamic_cast<const GenericASC*>(data);
	if (!collection)
		return nullptr;
	return cloneCollection(*collection);
}

}
