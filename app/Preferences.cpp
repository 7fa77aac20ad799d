#include "app/Preferences.h"

bool SavePrefs()
{
    return true;
}
