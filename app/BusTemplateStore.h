#pragma once
// Reading the bus-template store at start-up, and the one-time migration of
// the older delivery-template store ("tw_delivery_templates.json", layouts as
// sections and a section-to-bus map) into bus templates. The older file is
// only read, never changed. UI thread, once, before the preferences file.
#include "documents/BusTemplates.h"

#include <string>

// Fills g_busTemplates, g_defaultBusTemplate and g_busTemplatesStoreVersion
// from the store; then, when the store was missing or older than version 1
// and the older store opens, migrates it and writes the store back.
void LoadBusTemplateStore();

// The two stages over text (tests and the fuzz harness): reading a store, and
// migrating an older store's text into g_busTemplates (returns how many).
void ReadBusTemplateStoreText(const std::string& text);
int MigrateDeliveryTemplatesText(const std::string& text);
