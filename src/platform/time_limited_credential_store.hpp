#pragma once
// A credential store whose calls from the process's main thread give up after a time limit.
// The Secret Service may show a prompt to unlock the keyring and wait for the user; start-up
// and the window shell's loop must not wait with it. A call that runs out of time answers
// with kCredentialStoreNoAnswer and goes on by itself in the background; while it has not
// ended, further limited calls answer so at once instead of waiting again. Calls from other
// threads wait for the store as long as it takes.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/credential_store.hpp"

namespace kelvra::platform {

inline constexpr std::chrono::milliseconds kMainThreadCredentialLimit{2000};
inline constexpr std::string_view kCredentialStoreNoAnswer = "the credential store did not answer within 2 s";

// True on the thread that started the process.
bool on_process_main_thread();

// A limited store whose read of one name can be started ahead of need: it runs at once on a
// thread of its own, and the next read of that name takes its answer, waiting only for what
// is left of it (within the limit on the main thread). The Secret Service takes tens of
// milliseconds to open its session, which start-up then spends building the windows instead.
// A write or removal of the name drops an answer not yet taken, which could be out of date.
class TimeLimitedCredentialStore : public CredentialStore {
 public:
  virtual void read_ahead(std::string_view name) = 0;
};

// limited_here decides, at each call, whether that call is limited (empty: on the main thread).
std::shared_ptr<TimeLimitedCredentialStore> limit_on_main_thread(
    std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds limit = kMainThreadCredentialLimit,
    std::function<bool()> limited_here = {});

}  // namespace kelvra::platform
