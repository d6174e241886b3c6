#pragma once
// Blocking work of a job, awaited so that a task that does not complete (its body threw)
// becomes a value the job can word, while a stop of the worker itself still ends the job's
// task at once.

#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/error.hpp>

#include "core/error.hpp"
#include "core/tasks.hpp"

namespace kelvra::jobs {

// The work's value, or the text of what went wrong when it did not complete.
template <class F>
core::Task<core::TextResult<std::invoke_result_t<F&>>> join_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await core::blocking(std::move(work));
      co_return core::TextResult<R>{};
    } else {
      R value = co_await core::blocking(std::move(work));
      co_return core::TextResult<R>(std::move(value));
    }
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace kelvra::jobs
