#pragma once
// The command bridge: a page calls invoke(command, args); the shell turns the call into an
// Invocation and hands it to the command handler that the core installed. The handler answers
// through the invocation's resolver, on any thread, exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::shell {

// The single-use answer channel of one pending page call. Copies share the channel: the first
// answer is delivered, later ones are dropped. When the last copy goes away unanswered, the
// call is rejected with dropped_answer_text, so that no page waits for ever.
class Resolver {
 public:
  // ok: the call is fulfilled with the JSON value; otherwise it is rejected with it.
  using Reply = std::function<void(bool ok, std::string json)>;

  Resolver() = default;
  // command: the name the dropped-call text gives.
  explicit Resolver(Reply reply, std::string command = {});

  // Fulfils the call with a JSON text (a command without a value answers "null").
  bool resolve(std::string json_value) const;
  // Rejects the call with a JSON value (in this system always a JSON string).
  bool reject(std::string json_value) const;
  // Rejects with an error text, sent as a JSON string.
  bool reject_text(std::string_view text) const;

  bool answered() const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  struct State {
    std::mutex mutex;
    Reply reply;
    bool answered = false;
    std::string command;
    ~State();
  };
  bool answer(bool ok, std::string json) const;
  std::shared_ptr<State> state_;
};

// Where the program's own embedded pages are served from; commands serve only them.
inline constexpr std::string_view kOwnPagesOrigin = "kelvra://localhost/";

struct Invocation {
  Invocation() = default;
  // Without the page's address the call counts as coming from an unknown page.
  Invocation(std::string label, std::string command_name, std::string args, Resolver answer,
             std::string page = {})
      : window_label(std::move(label)),
        command(std::move(command_name)),
        args_json(std::move(args)),
        resolver(std::move(answer)),
        page_uri(std::move(page)) {}

  std::string window_label;  // the calling window
  std::string command;       // exactly as the page sent it
  std::string args_json;     // the argument payload as JSON text ("{}" when the page gave none)
  Resolver resolver;
  std::string page_uri;      // the address of the calling page, as the web view reports it
};

// Whether an address is one of the program's own embedded pages (compared by its origin,
// "kelvra://localhost/", exactly).
bool is_own_page_uri(std::string_view uri);

// Returns true when it knows the command (the invocation is then its to answer), false to
// decline. Called on the main thread, one invocation at a time.
using InvokeHandler = std::function<bool(Invocation)>;

// "command <name> ended without an answer": the rejection of a call whose handler let go of
// every copy of its resolver without answering.
std::string dropped_answer_text(std::string_view command);

// "Command <name> not found": the answer to a call that no handler takes.
std::string command_not_found_text(std::string_view command);

// Hands an invocation to the handler; a missing handler or a declined call is rejected with
// the not-found text.
void dispatch_invocation(const InvokeHandler& handler, Invocation invocation);

}  // namespace kelvra::shell
