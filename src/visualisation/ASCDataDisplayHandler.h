// The collection display handler for one collection type and one visualiser type; instantiated
// for GenericASC with ASCVisualiser in ASCDataDisplayHandler.cpp, the handler the plug-in
// registers.
#pragma once

#include "visualisation/ASCDataDisplayHandlerBase.h"

namespace Talvenor {

template <class TASC, class TVisualiser>
class ASCDataDisplayHandler : public ASCDataDisplayHandlerBase
{
public:
	ASCDataDisplayHandler();
	~ASCDataDisplayHandler() override;

	// Collections of type TASC only.
	bool handlesType(const Data* data) const override;
};

class GenericASC;
extern template class ASCDataDisplayHandler<GenericASC, ASCVisualiser>;

}
