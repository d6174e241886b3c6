#pragma once
// The history store (history.json and its items). Placeholder: the real store replaces it.

namespace kelvra::state {

struct HistoryStore {};

}  // namespace kelvra::state
