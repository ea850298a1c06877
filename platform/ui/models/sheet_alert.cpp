/*
 * Turns a callback-style sheet into something a coroutine can await: the coroutine's handler moves
 * into the completion given to `present`, and the first answer posts it to its executor.
 */
#include "platform/ui/models/sheet_alert.h"

#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::ui {

asio::awaitable<ModalResponse> runSheetAlert(Alert alert, SheetPresenter present) {
    auto initiate = [alert = std::move(alert), present = std::move(present)](auto handler) {
        // The handler can only be moved, while std::function needs a copyable callable, so the
        // completion holds shared pointers.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resumed = std::make_shared<bool>(false);
        present(alert, [shared, resumed](ModalResponse response) {
            if (*resumed) return;
            *resumed = true;
            auto executor = asio::get_associated_executor(*shared);
            // Posted, not called, so an answer given inside `present` doesn't resume the coroutine
            // from within that call.
            asio::post(executor, [shared, response]() mutable { (*shared)(response); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ModalResponse)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace corvane::ui
