#pragma once
// The audio host the capture types use unless they are given one: the system's, made on
// first use (which opens nothing). Tests install a fake.

#include <memory>

#include "platform/audio_host.hpp"

namespace kelvra::audio {

std::shared_ptr<platform::AudioHost> audio_host();
// Installs a host for the whole process (nullptr: the system's, made again on next use);
// returns the previous one. Capture objects keep the host they were made with.
std::shared_ptr<platform::AudioHost> install_audio_host(std::shared_ptr<platform::AudioHost> host);

}  // namespace kelvra::audio
