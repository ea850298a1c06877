// The Qt content of the file-transfer popover: title, subtitle, the
// scrolling list of transfer and offer rows, where files go, and "Decline"
// and "Save All". It draws the model and hands every click back to it.
#pragma once

#include <memory>

class QWidget;

namespace corvane::runner {

class QueuedFilesPopoverModel;

// 320 points wide. The widget holds the model weakly: the popover that
// shows it owns the model, and a widget whose model is gone draws nothing
// new and sends nothing.
QWidget* makeQueuedFilesPopoverWidget(const std::shared_ptr<QueuedFilesPopoverModel>& model,
                                      QWidget* parent = nullptr);

}  // namespace corvane::runner
