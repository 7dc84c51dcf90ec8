// A factory the host asks, for any data object of its data model, which annotations can be
// attached to it, how it is described, which icon it shows and how it is cloned. Every default
// is the neutral answer: nothing, an empty text or an empty list.
#pragma once

#include "host/core/FactoryBase.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

class Data;

class DataAnnotationFactory : public FactoryBase
{
public:
	explicit DataAnnotationFactory(std::string name, bool preferred = false);
	~DataAnnotationFactory() override;

	// A new annotation (a data object whose isAnnotationType() is true) of that name for the data.
	virtual std::unique_ptr<Data> createDataAnnotation(const std::string& name, Data* data) const;
	// Names of the annotations createDataAnnotation() makes for the data.
	virtual std::vector<std::string> compatibleDataAnnotations(const Data* data) const;
	virtual std::string dataDescription(const Data* data) const;
	virtual std::string dataIconPath(const Data* data) const;
	// (name, value) pairs shown beside the data.
	virtual std::vector<std::pair<std::string, std::string>> dataAttributes(const Data* data) const;
	// A new, independent copy of the data, owned by the caller.
	virtual std::unique_ptr<Data> cloneData(const Data* data) const;
};

}
