/*
 * Stores the user's zoom in a settings file, tests whether a zoomed window fits a display, and
 * works out how much desktop scaling is still to be applied. Loading and saving both pass through
 * nearestZoomStep, so neither a caller's odd value nor a hand-edited file yields a zoom outside
 * zoomSteps. requestedDesktopScale supplies the first argument of desktopScaleResidual.
 */
#include "editor/Zoom.h"

#include <cmath>
#include <cstdlib>

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#endif

namespace lm
{
int nearestZoomStep(int percent)
{
    // 137 gives 125 (12 away against 13); values beyond the ends give the end steps, so 0 becomes
    // 100 and 500 becomes 200.
    int best = zoomSteps.front();
    for (const int step : zoomSteps)
        if (std::abs(step - percent) < std::abs(best - percent))
            best = step;
    return best;
}

bool zoomFits(juce::Rectangle<int> userArea, float scale)
{
    // The design size is 880 by 450, so a scale of 1.5 needs 1320 by 675; an exact fit counts as
    // fitting.
    return 880.0f * scale <= (float)userArea.getWidth() && 450.0f * scale <= (float)userArea.getHeight();
}

juce::File userSettingsFile()
{
    const auto name = juce::String("KRV Limiter.settings");
    if (const auto dir = juce::SystemStats::getEnvironmentVariable("KRV_SETTINGS_DIR", {}); dir.isNotEmpty())
        return juce::File(dir).getChildFile(name);

    auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
#if JUCE_MAC
    // JUCE returns ~/Library here on macOS, one level above the usual folder.
    base = base.getChildFile("Application Support");
#endif
    return base.getChildFile("Korvane").getChildFile(name);
}

namespace
{
const juce::Identifier zoomKey{"zoomPercent"};

std::unique_ptr<juce::PropertiesFile> openSettings()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // Written only when the user picks a zoom, and then at once: the editor may close next.
    options.millisecondsBeforeSaving = -1;
    return std::make_unique<juce::PropertiesFile>(userSettingsFile(), options);
}
} // namespace

int loadUserZoom()
{
    const auto file = userSettingsFile();
    if (!file.existsAsFile())
        return 100;
    return nearestZoomStep(openSettings()->getIntValue(zoomKey.toString(), 100));
}

bool saveUserZoom(int percent)
{
    // The folder may not exist before the first save; an existing one counts as success.
    if (!userSettingsFile().getParentDirectory().createDirectory())
        return false;
    auto settings = openSettings();
    settings->setValue(zoomKey.toString(), nearestZoomStep(percent));
    // With a negative save delay no timer writes the file, so this call does it and reports the
    // outcome. An unchanged zoom needs no write and returns true.
    return settings->saveIfNeeded();
}

std::optional<float> requestedDesktopScale()
{
#if JUCE_LINUX || JUCE_BSD
    // Xft.dpi is what KDE, Xfce and GNOME on X11 set for a fractional factor. libX11 is loaded
    // the way the framework loads it, so the plug-in gains no link-time dependency.
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty())
    {
        if (auto* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL))
        {
            using Open = void* (*)(const char*);
            using Get = char* (*)(void*, const char*, const char*);
            using Close = int (*)(void*);
            const auto open = (Open)dlsym(x11, "XOpenDisplay");
            const auto get = (Get)dlsym(x11, "XGetDefault");
            const auto close = (Close)dlsym(x11, "XCloseDisplay");
            std::optional<float> fromDpi;
            if (open != nullptr && get != nullptr && close != nullptr)
                if (auto* display = open(nullptr))
                {
                    // The string belongs to Xlib, so it is parsed before the display closes. atof
                    // gives 0 for text that is no number, which the range test rejects; 144 gives
                    // 1.5.
                    if (const char* dpi = get(display, "Xft", "dpi"))
                        if (const double value = std::atof(dpi); value >= 48.0 && value <= 960.0)
                            fromDpi = (float)(value / 96.0);
                    close(display);
                }
            dlclose(x11);
            if (fromDpi)
                return fromDpi;
        }
    }

    // An unset or non-numeric variable reads as 0 and falls through to the empty result.
    if (const int gdk = juce::SystemStats::getEnvironmentVariable("GDK_SCALE", {}).getIntValue();
        gdk >= 1 && gdk <= 8)
        return (float)gdk;
#endif
    return std::nullopt;
}

float desktopScaleResidual(std::optional<float> requested, float appliedByFramework)
{
    // A request of 1.5 leaves 1.5 to add when the framework applied 1, and 0.75 when it applied 2.
    // Non-positive factors give 1, which also avoids dividing by zero.
    if (!requested || *requested <= 0.0f || appliedByFramework <= 0.0f)
        return 1.0f;
    return *requested / appliedByFramework;
}
} // namespace lm
