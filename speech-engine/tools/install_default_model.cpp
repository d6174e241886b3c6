// Lays out the engine's default English model in the data folder's models folder, so that
// the program finds one installed model without a download. Does nothing when it is there.

#include <cstdio>
#include <cstring>

#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"

int main(int argc, char** argv) {
  const auto models_dir = kelvra::paths::app_paths().models_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: kelvra-install-default-model\n"
          "Installs the built-in English speech model into the program's models folder:\n"
          "  %s\n"
          "(the data folder follows XDG_DATA_HOME). Does nothing when the model is there.\n",
          models_dir.string().c_str());
      return 0;
    }
    std::fprintf(stderr, "kelvra-install-default-model: unknown option '%s' (see --help)\n", argv[i]);
    return 2;
  }
  auto installed = kelvra::speech_engine::install_default_model(models_dir);
  if (!installed) {
    std::fprintf(stderr, "install-default-model: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("%s\n", installed->string().c_str());
  return 0;
}
