// The Qt content of the USB popover: "USB Passthrough" over one checkbox row
// per device, or "No USB devices detected". A flip goes to the model; the
// checkbox shows what the owner's next rows say.
#pragma once

#include <memory>

class QWidget;

namespace corvane::runner {

class USBPopoverModel;

// 320 × 80 at least. Holds the model weakly, as the file-transfer
// popover's content does; shows the model's rows at once (reloadRows).
QWidget* makeUSBPopoverWidget(const std::shared_ptr<USBPopoverModel>& model, QWidget* parent = nullptr);

}  // namespace corvane::runner
