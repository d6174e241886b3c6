#pragma once
// The default-device watcher. Placeholder: the real type replaces it.

namespace kelvra::audio {

struct DeviceMonitor {};

}  // namespace kelvra::audio
