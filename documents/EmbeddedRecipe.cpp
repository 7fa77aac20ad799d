#include "model/RecipeServices.h"

#include "model/SyncEvent.h"

// Stand-in: recipes, manifests and the print ledger are not read yet; an event
// keeps the bounce source it has.
void TryAttachEmbeddedRecipe(SyncEvent& event, const std::string& path)
{
    if (!event.bounceSource.empty() || path.empty())
        return;
}
