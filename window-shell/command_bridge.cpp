/*
 * Carries a page's call to the command handler and sends one answer back. dispatch_invocation
 * copies the resolver before giving the invocation away, so it can still reject a call that is
 * declined or fails. Copies share one State, whose mutex and answered flag let a single answer
 * through; if the last copy goes unanswered, State's destructor rejects the call.
 */
#include "window-shell/command_bridge.hpp"

#include <fmt/format.h>

#include "core/json_string.hpp"
#include "core/log.hpp"

namespace kelvra::shell {

Resolver::Resolver(Reply reply, std::string command) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  state_->command = std::move(command);
}

// Runs when the last share goes, so no other thread can be using the state and no lock is taken.
// Exceptions are caught because one leaving a destructor would terminate the program.
Resolver::State::~State() {
  if (answered || !reply) return;
  try {
    reply(false, core::json_string(dropped_answer_text(command)));
  } catch (...) {
    core::log_error("nuvrel_kelvra::shell", "answering the dropped call {} failed", command);
  }
}

std::string dropped_answer_text(std::string_view command) {
  if (command.empty()) return "command ended without an answer";
  return fmt::format("command {} ended without an answer", command);
}

bool Resolver::answer(bool ok, std::string json) const {
  if (!state_) return false;
  Reply reply;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
    reply = std::move(state_->reply);
    state_->reply = nullptr;
  }
  // Called after the lock is released, so a reply may call back into this resolver without
  // deadlocking.
  if (reply) reply(ok, std::move(json));
  return true;
}

bool Resolver::resolve(std::string json_value) const { return answer(true, std::move(json_value)); }
bool Resolver::reject(std::string json_value) const { return answer(false, std::move(json_value)); }
bool Resolver::reject_text(std::string_view text) const { return answer(false, core::json_string(text)); }

bool Resolver::answered() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mutex);
  return state_->answered;
}

bool is_own_page_uri(std::string_view uri) { return uri.starts_with(kOwnPagesOrigin); }

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

void dispatch_invocation(const InvokeHandler& handler, Invocation invocation) {
  Resolver resolver = invocation.resolver;
  std::string command = invocation.command;
  bool handled = false;
  if (handler) {
    try {
      handled = handler(std::move(invocation));
    } catch (...) {
      // A handler must not throw; a call it broke on still gets an answer.
      core::log_error("nuvrel_kelvra::shell", "command handler failed on {}", command);
      // Has no effect if the handler had already answered before it threw.
      resolver.reject_text(fmt::format("command {} failed", command));
      return;
    }
  }
  if (!handled) resolver.reject_text(command_not_found_text(command));
}

}  // namespace kelvra::shell
