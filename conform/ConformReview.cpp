#include "conform/ConformReview.h"

void ConformStep(int direction) { (void)direction; }
