/*
 * Binds the general collection handler to one collection type and one visualiser type, through the
 * factory given to the base and a narrower handlesType().
 */
#include "visualisation/ASCDataDisplayHandler.h"

#include "collections/GenericASC.h"
#include "visualisation/ASCVisualiser.h"

namespace Talvenor {

template <class TASC, class TVisualiser>
ASCDataDisplayHandler<TASC, TVisualiser>::ASCDataDisplayHandler()
	: ASCDataDisplayHandlerBase([](AnatomicalStructureCollection& collection) -> std::unique_ptr<ASCVisualiser> {
		// The unchecked cast relies on show() calling the factory only after handlesType() has
		// confirmed the type.
		return std::make_unique<TVisualiser>(static_cast<TASC&>(collection));
	})
{
}

template <class TASC, class TVisualiser>
ASCDataDisplayHandler<TASC, TVisualiser>::~ASCDataDisplayHandler() = default;

template <class TASC, class TVisualiser>
bool ASCDataDisplayHandler<TASC, TVisualiser>::handlesType(const Data* data) const
{
	return dynamic_cast<const TASC*>(data) && ASCDataDisplayHandlerBase::handlesType(data);
}

template class ASCDataDisplayHandler<GenericASC, ASCVisualiser>;

}
