#pragma once
// The application state's view for the language-model file download (models/llm_download.hpp):
// its slots `llm_download_abort_handle` and `llm_download_path`.

#include <memory>

#include "models/llm_download.hpp"

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::commands {

std::shared_ptr<models::LlmDownloadSlots> llm_download_slots(std::shared_ptr<app_state::AppState> state);

}  // namespace kelvra::commands
