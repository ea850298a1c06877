// The clone sheet as the program's assembly hands it to a VM's page, without
// Qt headers.
#pragma once

class QWidget;

namespace corvane::app {

class VMLibrary;
struct LibraryRecord;

// Opens the sheet for a full clone of `source` on `window`, as the VM list's
// "Clone" does.
void presentCloneSheetOf(VMLibrary& library, const LibraryRecord& source, QWidget* window);

}  // namespace corvane::app
