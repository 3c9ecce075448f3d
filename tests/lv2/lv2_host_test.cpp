// Loads "KRV Limiter.lv2" through lilv the way an LV2 host does, and checks what the host reads
// from the bundle and what the running plug-in does with the control ports the host owns.
// Usage: krv_lv2_host_test <bundle folder> <plug-in URI>
// Exit code 0 only when every check passed. LV2_PATH should name only the LV2 vocabulary bundles (lv2-dev),
// so that no installed copy of the plug-in is found instead of the one under test.
#include "Lv2Host.h"

#include <lilv/lilv.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = {})
{
    std::printf("%s %s%s\n", ok ? "  ok  " : "  FAIL", what.c_str(),
                detail.empty() ? "" : (" (" + detail + ")").c_str());
    if (!ok)
        ++failures;
}

std::string str(float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

using namespace krvlv2;

constexpr double pi = 3.14159265358979323846;

// Plays a full-scale 997 Hz sine into every input of an instance and reads its output's peak.
struct Sine
{
    Instance& instance;
    uint64_t position = 0;

    // One block; the output's peak in dBFS.
    double run()
    {
        for (uint32_t i = 0; i < blockSize; ++i)
        {
            const auto sample = (float)std::sin(2.0 * pi * 997.0 * (double)(position + i) / sampleRate);
            for (float* channel : instance.audioInputs)
                channel[i] = sample;
        }
        position += blockSize;
        instance.run();
        float peak = 0.0f;
        for (const float* channel : instance.audioOutputs)
            for (uint32_t i = 0; i < blockSize; ++i)
                peak = std::max(peak, std::abs(channel[i]));
        return 20.0 * std::log10(std::max(peak, 1e-9f));
    }

    // The output's peak once the limiter has settled: the last quarter of half a second.
    double settledPeak()
    {
        constexpr int blocks = 48;
        double peak = -200.0;
        for (int i = 0; i < blocks; ++i)
        {
            const double blockPeak = run();
            if (i >= blocks * 3 / 4)
                peak = std::max(peak, blockPeak);
        }
        return peak;
    }
};

// The parameters' control ports, as a host reads them from the bundle.
struct ParameterPort
{
    const char* symbol;
    const char* name;
    float defaultValue, minimum, maximum;
};
const ParameterPort parameterPorts[] = {
    {"lm_input", "Input", 0.0f, 0.0f, 24.0f},
    {"lm_ceiling", "Ceiling", -1.0f, -6.0f, -0.1f},
    {"lm_release", "Release", 100.0f, 10.0f, 1000.0f},
    {"lm_color", "Colour", 0.0f, 0.0f, 2.0f},
};

// A full-scale sine comes out at the ceiling in force: its true peak at most the ceiling, and the
// samples of a 997 Hz sine within hundredths of a dB of their true peak.
void checkCeiling(double peak, float ceiling, const std::string& when)
{
    check(peak <= ceiling + 0.01 && peak > ceiling - 0.3,
          when + ": output peak at the " + str(ceiling) + " dB ceiling", str((float)peak) + " dBFS");
}

const LilvPort* portBySymbol(Host& host, const char* symbol)
{
    LilvNode* node = lilv_new_string(host.world, symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(host.plugin, node);
    lilv_node_free(node);
    return port;
}

void checkBundle(Host& host)
{
    // Class: a limiter, filed under dynamics.
    const LilvPluginClass* pluginClass = lilv_plugin_get_class(host.plugin);
    const std::string classUri = lilv_node_as_uri(lilv_plugin_class_get_uri(pluginClass));
    check(classUri == LV2_CORE__LimiterPlugin, "class is lv2:LimiterPlugin", classUri);
    const std::string parent = lilv_node_as_uri(lilv_plugin_class_get_parent_uri(pluginClass));
    check(parent == LV2_CORE__DynamicsPlugin, "its parent class is lv2:DynamicsPlugin", parent);

    // Each parameter: an input control port with a short symbol (hosts name it by that), in its
    // plain units.
    LilvNode* inputClass = lilv_new_uri(host.world, LV2_CORE__InputPort);
    LilvNode* controlClass = lilv_new_uri(host.world, LV2_CORE__ControlPort);
    for (const auto& p : parameterPorts)
    {
        const LilvPort* port = portBySymbol(host, p.symbol);
        check(port != nullptr && lilv_port_is_a(host.plugin, port, inputClass) &&
                  lilv_port_is_a(host.plugin, port, controlClass),
              std::string(p.symbol) + ": an input control port");
        if (port == nullptr)
            continue;
        LilvNode* name = lilv_port_get_name(host.plugin, port);
        const std::string portName = name != nullptr ? lilv_node_as_string(name) : "";
        lilv_node_free(name);
        check(portName == p.name, std::string(p.symbol) + " is named " + p.name, portName);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(host.plugin, port, &def, &min, &max);
        const auto near = [](const LilvNode* node, float want)
        { return node != nullptr && std::abs(lilv_node_as_float(node) - want) < 1e-4f; };
        const auto text = [](const LilvNode* node) { return node != nullptr ? str(lilv_node_as_float(node)) : "none"; };
        check(near(def, p.defaultValue) && near(min, p.minimum) && near(max, p.maximum),
              std::string(p.symbol) + ": default " + str(p.defaultValue) + ", " + str(p.minimum) + " to " +
                  str(p.maximum),
              text(def) + ", " + text(min) + " to " + text(max));
        for (auto* node : {def, min, max})
            lilv_node_free(node);
    }

    // Colour: an integer enumeration, its scale points in its own 0...2 units, each with its name.
    if (const LilvPort* colour = portBySymbol(host, "lm_color"))
    {
        for (const char* property : {LV2_CORE__integer, LV2_CORE__enumeration})
        {
            LilvNode* node = lilv_new_uri(host.world, property);
            check(lilv_port_has_property(host.plugin, colour, node), std::string("Colour port is ") + property);
            lilv_node_free(node);
        }
        std::map<float, std::string> points;
        LilvScalePoints* scalePoints = lilv_port_get_scale_points(host.plugin, colour);
        LILV_FOREACH(scale_points, i, scalePoints)
        {
            const LilvScalePoint* point = lilv_scale_points_get(scalePoints, i);
            points[lilv_node_as_float(lilv_scale_point_get_value(point))] =
                lilv_node_as_string(lilv_scale_point_get_label(point));
        }
        lilv_scale_points_free(scalePoints);
        const std::map<float, std::string> expected{{0.0f, "Clean"}, {1.0f, "Warm"}, {2.0f, "Tape"}};
        std::string found;
        for (const auto& [v, name] : points)
            found += str(v) + "=" + name + " ";
        check(points == expected, "Colour scale points 0=Clean 1=Warm 2=Tape", found);
    }

    // A parameter that were a patch:writable property as well would appear twice in a host.
    LilvNode* writable = lilv_new_uri(host.world, LV2_PATCH__writable);
    LilvNodes* properties = lilv_world_find_nodes(host.world, lilv_plugin_get_uri(host.plugin), writable, nullptr);
    check(lilv_nodes_size(properties) == 0, "no patch:writable properties",
          std::to_string(lilv_nodes_size(properties)) + " declared");
    lilv_nodes_free(properties);
    for (auto* node : {writable, inputClass, controlClass})
        lilv_node_free(node);
}

// lilv reads and writes the host's port values through these, as a host saves and restores them
// with the plug-in's state.
const void* readPortValue(const char* symbol, void* userData, uint32_t* size, uint32_t* type)
{
    auto& instance = *static_cast<Instance*>(userData);
    const auto it = instance.controls.find(symbol);
    *size = it != instance.controls.end() ? sizeof(float) : 0;
    *type = it != instance.controls.end() ? instance.host.urids.map(LV2_ATOM__Float) : 0;
    return it != instance.controls.end() ? &it->second : nullptr;
}
void writePortValue(const char* symbol, void* userData, const void* value, uint32_t size, uint32_t)
{
    auto& instance = *static_cast<Instance*>(userData);
    if (size == sizeof(float) && instance.controls.count(symbol) != 0)
        std::memcpy(&instance.controls[symbol], value, sizeof(float));
}
// A state with no port values: what a host saved when the parameters were properties, not ports.
const void* noPortValue(const char*, void*, uint32_t* size, uint32_t* type)
{
    *size = 0;
    *type = 0;
    return nullptr;
}
void ignorePortValue(const char*, void*, const void*, uint32_t, uint32_t) {}

int run(const std::string& bundlePath, const std::string& uri)
{
    Host host;
    const std::string bundleUri = host.load(bundlePath, uri);
    check(host.plugin != nullptr, "plug-in found in " + bundlePath);
    if (host.plugin == nullptr)
        return 1;
    const std::string loadedFrom = lilv_node_as_uri(lilv_plugin_get_bundle_uri(host.plugin));
    check(loadedFrom == bundleUri, "loaded from the bundle under test", loadedFrom);

    checkBundle(host);

    // The ports' values reach the processor: the defaults from the first block, and each value
    // the host moves a port to (down, and back up after the release).
    {
        Instance fresh(host);
        check(fresh.instance != nullptr, "instantiated at 48 kHz");
        if (fresh.instance == nullptr)
            return 1;
        Sine freshSine{fresh};
        checkCeiling(freshSine.settledPeak(), -1.0f, "ports at their defaults");
        check(std::lround(fresh.controls["latency"]) == 218, "latency at 48 kHz is 218",
              str(fresh.controls["latency"]));
        for (const float ceiling : {-3.0f, -0.5f})
        {
            fresh.controls["lm_ceiling"] = ceiling;
            checkCeiling(freshSine.settledPeak(), ceiling, "the host moves the Ceiling port to " + str(ceiling));
        }
    }

    // A session: the host sets the ports and saves the state, with the port values as hosts keep
    // them and without (as saved when the parameters were properties), and reopens it.
    constexpr float storedCeiling = -2.0f;
    std::string withPorts, withoutPorts;
    {
        Instance edited(host);
        edited.run();
        edited.controls["lm_ceiling"] = storedCeiling;
        edited.controls["lm_release"] = 250.0f;
        edited.run();
        for (auto* text : {&withPorts, &withoutPorts})
        {
            LilvState* state = lilv_state_new_from_instance(
                host.plugin, edited.instance, &host.urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
                text == &withPorts ? readPortValue : noPortValue, &edited, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                host.features.data());
            check(state != nullptr, "state saved");
            if (state == nullptr)
                return 1;
            char* saved = lilv_state_to_string(host.world, &host.urids.mapFeature, &host.urids.unmapFeature, state,
                                               "urn:krv:session", nullptr);
            *text = saved != nullptr ? saved : "";
            lilv_free(saved);
            lilv_state_free(state);
        }
    }

    struct Reload
    {
        const char* when;
        const std::string& state;
        bool runBeforeRestore;
    };
    const Reload reloads[] = {
        {"restored with port values into a fresh instance, as a session reopens", withPorts, false},
        {"restored with port values into a running instance", withPorts, true},
        {"restored without port values into a fresh instance (ports at their defaults)", withoutPorts, false},
        {"restored without port values into a running instance", withoutPorts, true},
    };
    for (const auto& reload : reloads)
    {
        LilvState* state = lilv_state_new_from_string(host.world, &host.urids.mapFeature, reload.state.c_str());
        check(state != nullptr, std::string(reload.when) + ": state read back from text");
        if (state == nullptr)
            continue;
        Instance reopened(host);
        Sine reopenedSine{reopened};
        if (reload.runBeforeRestore)
            reopenedSine.run();
        const bool hasPorts = &reload.state == &withPorts;
        lilv_state_restore(state, reopened.instance, hasPorts ? writePortValue : ignorePortValue, &reopened, 0,
                           host.features.data());
        if (hasPorts)
            check(reopened.controls["lm_ceiling"] == storedCeiling && reopened.controls["lm_release"] == 250.0f,
                  std::string(reload.when) + ": the host's ports hold the saved values");
        checkCeiling(reopenedSine.settledPeak(), storedCeiling, reload.when);
        // The host still wins when it moves a port afterwards.
        reopened.controls["lm_ceiling"] = -4.0f;
        checkCeiling(reopenedSine.settledPeak(), -4.0f, std::string(reload.when) + ", then the port moved");
        lilv_state_free(state);
    }

    lilv_world_free(host.world);
    return failures == 0 ? 0 : 1;
}
} // namespace

// The UI on an X display, as a host opens it with ui:scaleFactor: the size it asks the host
// for through ui:resize is the design size times the factor.
int runUi(const std::string& bundlePath, const std::string& uri, float scale)
{
    Host host;
    host.load(bundlePath, uri);
    check(host.plugin != nullptr, "plug-in found in " + bundlePath);

    Display* display = XOpenDisplay(nullptr);
    check(display != nullptr, "an X display for the UI (run under xvfb-run)");
    if (host.plugin == nullptr || display == nullptr)
        return 1;
    // The framework looks its window atoms up without creating them; a fresh Xvfb has none until a
    // window manager (or some client) makes them.
    for (const char* atom : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
        XInternAtom(display, atom, False);
    const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XFlush(display);

    {
        Instance plugin(host);
        check(plugin.instance != nullptr, "instantiated");
        char* libraryPath = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(host.plugin)), nullptr);
        void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
        lilv_free(libraryPath);
        const auto descriptorOf = library != nullptr ? (LV2UI_DescriptorFunction)dlsym(library, "lv2ui_descriptor") : nullptr;
        const LV2UI_Descriptor* ui = descriptorOf != nullptr ? descriptorOf(0) : nullptr;
        check(ui != nullptr, "the binary has a UI descriptor");

        if (plugin.instance != nullptr && ui != nullptr)
        {
            struct Requested
            {
                int width = 0, height = 0;
            } requested;
            LV2UI_Resize resize{&requested, [](LV2UI_Feature_Handle h, int w, int height)
                                {
                                    static_cast<Requested*>(h)->width = w;
                                    static_cast<Requested*>(h)->height = height;
                                    return 0;
                                }};
            float scaleFactor = scale;
            LV2_Options_Option options[] = {{LV2_OPTIONS_INSTANCE, 0, host.urids.map(LV2_UI__scaleFactor), sizeof(float),
                                             host.urids.map(LV2_ATOM__Float), &scaleFactor},
                                            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
            LV2_Feature parentFeature{LV2_UI__parent, (void*)(uintptr_t)parent};
            LV2_Feature resizeFeature{LV2_UI__resize, &resize};
            LV2_Feature idleFeature{LV2_UI__idleInterface, nullptr};
            LV2_Feature accessFeature{LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(plugin.instance)};
            LV2_Feature optionsFeature{LV2_OPTIONS__options, options};
            const LV2_Feature* features[] = {&host.mapFeature, &host.unmapFeature, &parentFeature, &resizeFeature,
                                             &idleFeature,     &accessFeature,       &optionsFeature, nullptr};
            LV2UI_Widget widget = nullptr;
            LV2UI_Handle handle = ui->instantiate(
                ui, uri.c_str(), bundlePath.c_str(), [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {},
                nullptr, &widget, features);
            check(handle != nullptr && widget != nullptr, "UI instantiated");
            const auto size = std::to_string(requested.width) + " x " + std::to_string(requested.height);
            const auto expected =
                std::to_string((int)std::lround(880 * scale)) + " x " + std::to_string((int)std::lround(450 * scale));
            check(size == expected, "UI asks for " + expected + " at ui:scaleFactor " + std::to_string(scale), "got " + size);
            if (handle != nullptr)
                ui->cleanup(handle);
        }
        if (library != nullptr)
            dlclose(library);
    }
    XDestroyWindow(display, parent);
    XCloseDisplay(display);
    lilv_world_free(host.world);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char* argv[])
{
    const bool uiMode = argc == 5 && std::string(argv[3]) == "--ui-scale";
    if (argc != 3 && !uiMode)
    {
        std::fprintf(stderr, "usage: krv_lv2_host_test <KRV Limiter.lv2 folder> <plug-in URI> [--ui-scale F]\n");
        return 2;
    }
    char resolved[4096];
    const std::string bundle = realpath(argv[1], resolved) != nullptr ? resolved : argv[1];
    const int result = uiMode ? runUi(bundle, argv[2], std::strtof(argv[4], nullptr)) : run(bundle, argv[2]);
    std::printf("%s: %d check(s) failed\n", result == 0 ? "PASS" : "FAIL", failures);
    return result;
}
