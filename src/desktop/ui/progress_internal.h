// The progress window, for the module and its tests: its private messages, the percentage it
// shows, and the window on another window system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/ui/progress.h"
#include "platform/ui.h"

namespace desktop {

// Private messages of the progress window (without the k prefix: the product's shared design
// names).
inline constexpr unsigned wmProgressSet = platform::kAppMessageFirst + 1;    // wParam: percent, 0 to 100
inline constexpr unsigned wmProgressClose = platform::kAppMessageFirst + 2;  // destroys the window
// wParam: the ProgressPhase; lParam: the percentage shown so far, -1 for none (the bar then moves
// to and fro).
inline constexpr unsigned wmProgressPhase = platform::kAppMessageFirst + 3;

// downloaded × 100 / total truncated toward zero, raised to 0 and lowered to 100; 0 when total is 0
// or less. Exact for every pair of counts (the product is taken in 128 bits).
int ProgressPercent(std::int64_t downloaded, std::int64_t total);

// The same on another window system, which must outlive the window thread (tests). The native one
// is never destroyed.
std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, ProgressPhase phase,
                                                     std::function<void()> onUserClose, platform::WindowSystem& system);

}  // namespace desktop
