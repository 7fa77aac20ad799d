#include "ui/widgets/BusColor.h"

#include "model/TrackLayout.h"
#include "ui/timeline/EventOrder.h"

ImU32 BusColor(int colorIdx)
{
    return PackedFromRgb(Col::PickedBusColor(colorIdx));
}
