#pragma once
// The routes whose bodies are the program's own (src/app): the exit and the system
// information.

#include <span>

#include "commands/route.hpp"

namespace kelvra::app {

std::span<const commands::Route> app_routes();

}  // namespace kelvra::app
