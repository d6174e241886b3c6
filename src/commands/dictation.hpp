#pragma once
// The command bodies of dictation that are not the mode itself: the end-of-turn detector,
// made once per run on the blocking pool.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"

namespace kelvra::recognizers {
struct TurnDetector;
}

namespace kelvra::commands {

inline constexpr std::string_view kAlreadyInitialized = "Already initialized";
inline constexpr std::string_view kTurnDetectorInitialized = "Turn Detector initialized successfully";

// Makes the detector (fetching its model files first when they are missing); blocks.
using TurnDetectorFactory = std::function<core::Result<std::shared_ptr<recognizers::TurnDetector>>(core::EventSink&)>;

// Fills the slot once: "Already initialized" when it holds a detector, else the detector
// is made on the blocking pool (status events before and after) and stored. Without a
// factory, the real model download.
core::Task<core::TextResult<std::string>> init_turn_detector(
    std::shared_ptr<core::EventSink> events, core::SharedSlot<std::shared_ptr<recognizers::TurnDetector>> slot,
    TurnDetectorFactory factory = {});

}  // namespace kelvra::commands
