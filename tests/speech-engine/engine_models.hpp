/*
 * Gives the engine tests paths of model files to put in a recogniser's config. Each path is made
 * on the first call and kept in a function-local static, so later calls in the process reuse the
 * same files. One model comes from the default installer; the other two are written here as a JSGF
 * grammar plus a small manifest that names it. Both grammars are built from test_sentences(), so
 * they follow changes to that list.
 */
#pragma once
// The models of the engine tests: the default English model with its language model, and a
// grammar of exactly the test sentences on the same acoustic model.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"

namespace kelvra::testing {

inline std::filesystem::path language_model_file() {
  static const std::filesystem::path path = [] {
    auto installed = speech_engine::install_default_model(engine_test_folder() / "models");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a path. After a failure the empty path is kept and the install is not tried again.
    EXPECT_TRUE(installed.has_value()) << (installed ? "" : installed.error());
    return installed.value_or(std::filesystem::path());
  }();
  return path;
}

inline std::filesystem::path grammar_model_file() {
  static const std::filesystem::path path = [] {
    const auto folder = engine_test_folder() / "grammar";
    std::filesystem::create_directories(folder);
    {
      // The enclosing block closes the grammar file, so it is written out before the manifest that
      // refers to it.
      std::ofstream g(folder / "sentences.jsgf");
      g << "#JSGF V1.0;\ngrammar sentences;\npublic <sentence> = ";
      for (std::size_t i = 0; i < test_sentences().size(); ++i) g << (i ? " | " : "") << test_sentences()[i];
      g << ";\n";
    }
    const auto dir = speech_engine::pocketsphinx_model_dir();
    std::ofstream m(folder / "sentences.data");
    m << "format = kelvra-speech-model 1\nacoustic_model = " << (dir / "en-us").string()
      << "\ndictionary = " << (dir / "cmudict-en-us.dict").string() << "\ngrammar = sentences.jsgf\n";
    return folder / "sentences.data";
  }();
  return path;
}

// Any sequence of the sentences' words: a grammar under which speech may be cut anywhere.
inline std::filesystem::path word_loop_model_file() {
  static const std::filesystem::path path = [] {
    const auto folder = engine_test_folder() / "word-loop";
    std::filesystem::create_directories(folder);
    // The set drops words that several sentences share, so each is one alternative of the loop.
    std::set<std::string> words;
    for (const auto& s : test_sentences()) {
      std::istringstream in(s);
      for (std::string w; in >> w;) words.insert(w);
    }
    {
      std::ofstream g(folder / "words.jsgf");
      g << "#JSGF V1.0;\ngrammar words;\npublic <words> = <word>+;\n<word> = ";
      bool first = true;
      for (const auto& w : words) g << (std::exchange(first, false) ? "" : " | ") << w;
      g << ";\n";
    }
    const auto dir = speech_engine::pocketsphinx_model_dir();
    std::ofstream m(folder / "words.data");
    m << "format = kelvra-speech-model 1\nacoustic_model = " << (dir / "en-us").string()
      << "\ndictionary = " << (dir / "cmudict-en-us.dict").string() << "\ngrammar = words.jsgf\n";
    return folder / "words.data";
  }();
  return path;
}

}  // namespace kelvra::testing
