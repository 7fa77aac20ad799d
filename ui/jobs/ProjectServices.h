#pragma once
// What the export run asks of the project's life cycle, a room above it.
namespace ProjectCommands {

// The export's landing: a quit waiting for it goes ahead when the export
// finished well and is dropped when it failed. Defined in
// ui/project/ProjectCommands.cpp.
void ExportLanded(bool succeeded);

} // namespace ProjectCommands
