#include "runner/window/alert_sheet.h"

#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::runner {

asio::awaitable<ui::ModalResponse> runSheetAlert(ui::Alert alert, SheetPresenter present) {
    auto initiate = [alert = std::move(alert), present = std::move(present)](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resumed = std::make_shared<bool>(false);
        present(alert, [shared, resumed](ui::ModalResponse response) {
            if (*resumed) return;
            *resumed = true;
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, response]() mutable { (*shared)(response); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ui::ModalResponse)>(
        std::move(initiate), asio::use_awaitable);
}

ui::Alert platformAlert(const RunnerAlert& alert) {
    ui::Alert result;
    switch (alert.style) {
    case RunnerAlert::Style::informational: result.style = ui::AlertStyle::informational; break;
    case RunnerAlert::Style::warning: result.style = ui::AlertStyle::warning; break;
    case RunnerAlert::Style::critical: result.style = ui::AlertStyle::critical; break;
    }
    result.messageText = alert.messageText;
    result.informativeText = alert.informativeText;
    result.buttonTitles = alert.buttons;
    return result;
}

std::size_t chosenButton(const ui::Alert& alert, ui::ModalResponse response) {
    const auto index = ui::buttonIndexForResponse(alert, response);
    return index ? *index : alert.buttonTitles.size();
}

}  // namespace corvane::runner
