#include "export/DeliveryPreview.h"

DeliveryPreviewPlan g_deliveryPreviewPlan;
std::atomic<uint64_t> g_deliveryMonitorStamp{0};
double g_deliveryPreviewHoldUntil = 0.0;

bool RefreshDeliveryPreview()
{
    return g_deliveryPreviewPlan.valid;
}
