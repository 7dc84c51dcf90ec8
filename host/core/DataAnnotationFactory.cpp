/*
 * Gives derived factories a neutral answer to each query, ignoring the arguments, so that a
 * factory overrides just the ones it can serve.
 */
#include "host/core/DataAnnotationFactory.h"

#include "host/core/Data.h"

namespace Talvenor {

DataAnnotationFactory::DataAnnotationFactory(std::string name, bool preferred)
	: FactoryBase(std::move(name), preferred)
{
}

DataAnnotationFactory::~DataAnnotationFactory() = default;

std::unique_ptr<Data> DataAnnotationFactory::createDataAnnotation(const std::string&, Data*) const
{
	return nullptr;
}

std::vector<std::string> DataAnnotationFactory::compatibleDataAnnotations(const Data*) const
{
	return {};
}

std::string DataAnnotationFactory::dataDescription(const Data*) const
{
	return {};
}

std::string DataAnnotationFactory::dataIconPath(const Data*) const
{
	return {};
}

std::vector<std::pair<std::string, std::string>> DataAnnotationFactory::dataAttributes(const Data*) const
{
	return {};
}

// Null means that this factory offers no copy, so a caller must check the result before using it.
std::unique_ptr<Data> DataAnnotationFactory::cloneData(const Data*) const
{
	return nullptr;
}

}
