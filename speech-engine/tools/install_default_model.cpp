// Lays out the engine's default English model in the data folder's models folder, so that
// the program finds one installed model without a download. Does nothing when it is there.

#include <cstdio>

#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"

int main() {
  auto installed = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
  if (!installed) {
    std::fprintf(stderr, "install-default-model: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("%s\n", installed->string().c_str());
  return 0;
}
