#include "export/interchange/RPPSessionExtras.h"

RPPSessionExtras BuildRPPSessionExtras()
{
    return RPPSessionExtras{};
}
