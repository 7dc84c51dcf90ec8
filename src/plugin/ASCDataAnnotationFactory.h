// The plug-in's data-annotation factory: describes and clones generic collections; neutral
// answers for everything else.
#pragma once

#include "host/core/DataAnnotationFactory.h"

namespace Talvenor::AnatomyPlugin {

class ASCDataAnnotationFactory : public DataAnnotationFactory
{
public:
	ASCDataAnnotationFactory();
	~ASCDataAnnotationFactory() override;

	std::unique_ptr<Data> createDataAnnotation(const std::string& name, Data* data) const override;
	std::vector<std::string> compatibleDataAnnotations(const Data* data) const override;
	// "<describe()> with <n> anatomical structures" for a generic collection.
	std::string dataDescription(const Data* data) const override;
	std::string dataIconPath(const Data* data) const override;
	// A deep copy of a generic collection; null otherwise.
	std::unique_ptr<Data> cloneData(const Data* data) const override;
};

}
