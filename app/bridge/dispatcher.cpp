/*
 * Turns command results into JSON answers and routes each call to its registered body.
 * handle_invoke runs InPlace commands at once and answers them. It sends every other command to
 * the worker pool, where the task holds the shared Services and answers when it ends.
 */
#include "app/bridge/dispatcher.hpp"

#include "app/bridge/commands.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread_pool.hpp"

namespace tn::app::bridge {

std::string valid_json_string(std::string_view bytes) {
  // Dumping a JSON string gives a quoted, escaped literal; invalid UTF-8 bytes are replaced
  // instead of throwing.
  return nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer reply(const nlohmann::json& value) {
  return Success{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt, nullptr};
}
Answer reply(const nlohmann::ordered_json& value) {
  return Success{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), std::nullopt, nullptr};
}
Answer reply_null() { return Success{}; }
// A refusal's payload is itself JSON text: the UiError's object, or, through refuse_text, a quoted
// string.
Answer refuse(const UiError& error) { return std::unexpected(Rejection{error.to_json().dump()}); }
Answer refuse_text(std::string_view text) { return std::unexpected(Rejection{valid_json_string(text)}); }
Answer refuse_args(const ArgsRefusal& why) {
  if (const auto* text = std::get_if<std::string>(&why)) return refuse_text(*text);
  return refuse(std::get<UiError>(why));
}

// ---- dispatch ----

Dispatcher::Dispatcher(Services services, Bodies bodies)
    : shared_services_(std::make_shared<Services>(std::move(services))),
      services_(*shared_services_),
      bodies_(std::move(bodies)) {}

bool Dispatcher::handle_invoke(Call call) {
  auto command = find_command(call.command);
  // False means the call was not handled here: either the name is unknown, or the command is known
  // but has no body registered.
  if (!command) return false;
  auto body = bodies_.find(call.command);
  if (body == bodies_.end()) return false;
  if (command->runs == Runs::InPlace) {
    Answer answer = body->second(call, services_);
    call.respond(std::move(answer));
    return true;
  }
  // Tasks answer when they end; a task that fails unexpectedly still answers, so that the page's
  // promise never waits for ever.
  runtime::worker_pool().submit([services = shared_services_, run = body->second, call = std::move(call)]() mutable {
    std::optional<Answer> answer;
    // If the body fails unexpectedly, answer stays empty and the generic refusal below is used.
    runtime::run_guarded([&] { answer = run(call, *services); });
    if (!answer) answer = refuse(UiError{"error", "Something went wrong. Please try again."});
    call.respond(std::move(*answer));
  });
  return true;
}

}  // namespace tn::app::bridge
