#include "bridge/dialog_service.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace ternova {
namespace {

// Completes a waiting coroutine once, from whichever signal comes first.
template <typename Handler>
struct DialogWait {
  explicit DialogWait(Handler h) : handler(std::move(h)) {}

  void complete(int result) {
    if (!handler) return;
    QObject::disconnect(finished);
    QObject::disconnect(destroyed);
    Handler h = std::move(*handler);
    handler.reset();
    auto executor = asio::get_associated_executor(h);
    // Resume through the coroutine's executor, never inside the signal emission.
    asio::post(executor, [h = std::move(h), result]() mutable { std::move(h)(result); });
  }

  std::optional<Handler> handler;
  QMetaObject::Connection finished;
  QMetaObject::Connection destroyed;
};

}  // namespace

asio::awaitable<int> QtDialogService::show(QDialog& dialog) {
  QDialog* target = &dialog;
  // (Assigned first and returned after: GCC 12 mishandles temporaries in "co_return co_await".)
  int result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [target](auto handler) {
        using Handler = decltype(handler);
        auto wait = std::make_shared<DialogWait<Handler>>(std::move(handler));
        wait->finished = QObject::connect(target, &QDialog::finished, [wait](int code) {
          auto keep = wait;  // the connection goes away inside complete()
          keep->complete(code);
        });
        wait->destroyed = QObject::connect(target, &QObject::destroyed, [wait]() {
          auto keep = wait;
          keep->complete(QDialog::Rejected);
        });
        target->open();
      },
      asio::use_awaitable);
  co_return result;
}

asio::awaitable<int> ScriptedDialogService::show(QDialog& dialog) {
  askedTitles_.push_back(dialog.windowTitle());
  if (answers_.empty()) co_return QDialog::Rejected;
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  co_return answer(dialog);
}

}  // namespace ternova
