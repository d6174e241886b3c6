/*
 * Runs a function on a new thread with the stack size asked for, and returns once it has ended.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace kelvra::platform {

namespace {
void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return std::unexpected(std::string(std::strerror(e)));
  int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // The thread gets a pointer to the caller's work, not a copy; the join below keeps that valid
  // until the thread ends.
  if (e == 0) e = ::pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace kelvra::platform
