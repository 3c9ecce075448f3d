#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <optional>

namespace lm
{
// The user's zoom choices, in percent of the window's design size.
inline constexpr std::array<int, 5> zoomSteps{100, 125, 150, 175, 200};

// The nearest of zoomSteps to a stored value; 100 for anything unreadable.
int nearestZoomStep(int percent);

// Whether the window, drawn at `scale` desktop units per design pixel, fits inside `userArea`
// (a display's usable area in desktop units). 100 % is always offered by the caller.
bool zoomFits(juce::Rectangle<int> userArea, float scale);

// The per-user settings file: $KRV_SETTINGS_DIR/KRV Limiter.settings when that variable is set
// (tests point it at a scratch folder), otherwise "Korvane/KRV Limiter.settings" in the
// platform's per-user application data folder (~/.config on Linux, AppData\Roaming on Windows,
// ~/Library/Application Support on macOS). Any thread.
juce::File userSettingsFile();

// Message thread. The zoom stored for this user, or 100 when none is stored.
int loadUserZoom();
// Message thread. Stores the zoom for this user; false when the file cannot be written.
bool saveUserZoom(int percent);

// The desktop scale factor the user set, as X11 desktops publish it: the Xft.dpi resource
// divided by 96 (fractional factors land here), else the GDK_SCALE variable. Empty where neither
// is set, and always empty off Linux, where the framework follows the system's scale itself.
// Message thread.
std::optional<float> requestedDesktopScale();

// What the editor must add to the framework's own scaling so that the desktop's factor is met:
// the requested factor over the one the framework applied (on Linux it rounds to a whole number,
// and plug-ins get 1). 1 when nothing was requested.
float desktopScaleResidual(std::optional<float> requested, float appliedByFramework);
} // namespace lm
