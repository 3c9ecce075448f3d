// Loads "KRV Limiter.lv2" through lilv the way an LV2 host does, and checks what the host reads
// from the bundle and hears back from the running plug-in.
// Usage: krv_lv2_host_test <bundle folder> <plug-in URI>
// Exit code 0 only when every check passed. LV2_PATH should name only the LV2 vocabulary bundles (lv2-dev),
// so that no installed copy of the plug-in is found instead of the one under test.
#include "Lv2Host.h"

#include <lilv/lilv.h>
#include <lv2/state/state.h>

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

struct Parameter
{
    const char* id;
    float defaultValue;
    float storedValue;
};
const Parameter parameters[] = {
    {"lm_input", 0.0f, 12.0f},
    {"lm_ceiling", -1.0f, -2.0f},
    // Stored as its default: a restore notifies only the values that change, and the host must
    // still hear this one from an instance that already reported it.
    {"lm_release", 100.0f, 100.0f},
    {"lm_color", 0.0f, 2.0f},
};

void checkReported(const std::map<std::string, float>& reported, const std::string& uri, bool stored,
                   const std::string& when)
{
    check(reported.size() == 4, when + ": four values reported",
          std::to_string(reported.size()) + " reported");
    for (const auto& p : parameters)
    {
        const auto it = reported.find(uri + ":" + p.id);
        const float want = stored ? p.storedValue : p.defaultValue;
        check(it != reported.end() && std::abs(it->second - want) < 1e-4f,
              when + ": " + p.id + " reported as " + str(want),
              it == reported.end() ? "not reported" : "got " + str(it->second));
    }
}

void checkBundle(Host& host)
{
    // Class: a limiter, filed under dynamics.
    const LilvPluginClass* pluginClass = lilv_plugin_get_class(host.plugin);
    const std::string classUri = lilv_node_as_uri(lilv_plugin_class_get_uri(pluginClass));
    check(classUri == LV2_CORE__LimiterPlugin, "class is lv2:LimiterPlugin", classUri);
    const std::string parent = lilv_node_as_uri(lilv_plugin_class_get_parent_uri(pluginClass));
    check(parent == LV2_CORE__DynamicsPlugin, "its parent class is lv2:DynamicsPlugin", parent);

    // Colour: scale points in the parameter's own 0...2 units, each with its name.
    LilvNode* colour = lilv_new_uri(host.world, (host.uri + ":lm_color").c_str());
    LilvNode* scalePoint = lilv_new_uri(host.world, LV2_CORE__scalePoint);
    LilvNode* label = lilv_new_uri(host.world, LILV_NS_RDFS "label");
    LilvNode* value = lilv_new_uri(host.world, LILV_NS_RDF "value");
    std::map<float, std::string> points;
    LilvNodes* nodes = lilv_world_find_nodes(host.world, colour, scalePoint, nullptr);
    LILV_FOREACH(nodes, i, nodes)
    {
        const LilvNode* point = lilv_nodes_get(nodes, i);
        LilvNode* pointLabel = lilv_world_get(host.world, point, label, nullptr);
        LilvNode* pointValue = lilv_world_get(host.world, point, value, nullptr);
        if (pointLabel != nullptr && pointValue != nullptr)
            points[lilv_node_as_float(pointValue)] = lilv_node_as_string(pointLabel);
        lilv_node_free(pointLabel);
        lilv_node_free(pointValue);
    }
    lilv_nodes_free(nodes);
    const std::map<float, std::string> expected{{0.0f, "Clean"}, {1.0f, "Warm"}, {2.0f, "Tape"}};
    std::string found;
    for (const auto& [v, name] : points)
        found += str(v) + "=" + name + " ";
    check(points == expected, "Colour scale points 0=Clean 1=Warm 2=Tape", found);
    for (auto* node : {colour, scalePoint, label, value})
        lilv_node_free(node);
}

// lilv hands the state's port values back through this; the plug-in has no input control ports
// that state should carry.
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
    host.uri = uri;
    host.world = lilv_world_new();
    lilv_world_load_all(host.world); // the LV2 vocabularies, from LV2_PATH
    LilvNode* bundle = lilv_new_file_uri(host.world, nullptr, (bundlePath + "/").c_str());
    const std::string bundleUri = lilv_node_as_uri(bundle);
    lilv_world_load_bundle(host.world, bundle);
    lilv_node_free(bundle);

    LilvNode* pluginUri = lilv_new_uri(host.world, uri.c_str());
    host.plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(host.world), pluginUri);
    lilv_node_free(pluginUri);
    check(host.plugin != nullptr, "plug-in found in " + bundlePath);
    if (host.plugin == nullptr)
        return 1;
    const std::string loadedFrom = lilv_node_as_uri(lilv_plugin_get_bundle_uri(host.plugin));
    check(loadedFrom == bundleUri, "loaded from the bundle under test", loadedFrom);

    checkBundle(host);

    {
        Instance fresh(host);
        check(fresh.instance != nullptr, "instantiated at 48 kHz");
        if (fresh.instance == nullptr)
            return 1;
        checkReported(fresh.run(), uri, false, "first block after instantiation");
        check(std::lround(fresh.controls["latency"]) == 218, "latency at 48 kHz is 218",
              str(fresh.controls["latency"]));
        check(fresh.run().empty(), "second block: nothing reported while nothing changes");
        fresh.sendPatch(nullptr, nullptr);
        checkReported(fresh.run(), uri, false, "patch:Get without a property");
        fresh.sendPatch(LV2_PATCH__Get, nullptr); // not a parameter: answered with nothing
        check(fresh.run().empty(), "patch:Get for an unknown property: nothing reported");
    }

    // A session: the host sets the parameters, saves, writes the state out as text and reopens it.
    std::string saved;
    {
        Instance edited(host);
        edited.run();
        for (const auto& p : parameters)
            edited.sendPatch((uri + ":" + p.id).c_str(), &p.storedValue);
        edited.run();
        LilvState* state = lilv_state_new_from_instance(
            host.plugin, edited.instance, &host.urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
            noPortValue, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features.data());
        check(state != nullptr, "state saved");
        if (state == nullptr)
            return 1;
        char* text = lilv_state_to_string(host.world, &host.urids.mapFeature, &host.urids.unmapFeature, state,
                                          "urn:krv:session", nullptr);
        saved = text != nullptr ? text : "";
        lilv_free(text);
        lilv_state_free(state);
    }

    struct Reload
    {
        const char* when;
        bool runBeforeRestore;
    };
    const Reload reloads[] = {
        {"restored into a fresh instance, as a session reopens", false},
        {"restored into a running instance", true},
    };
    for (const auto& reload : reloads)
    {
        LilvState* state = lilv_state_new_from_string(host.world, &host.urids.mapFeature, saved.c_str());
        check(state != nullptr, std::string(reload.when) + ": state read back from text");
        if (state == nullptr)
            continue;
        Instance reopened(host);
        if (reload.runBeforeRestore)
            reopened.run();
        lilv_state_restore(state, reopened.instance, ignorePortValue, nullptr, 0, host.features.data());
        checkReported(reopened.run(), uri, true, reload.when);
        lilv_state_free(state);
    }

    lilv_world_free(host.world);
    return failures == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: krv_lv2_host_test <KRV Limiter.lv2 folder> <plug-in URI>\n");
        return 2;
    }
    char resolved[4096];
    const std::string bundle = realpath(argv[1], resolved) != nullptr ? resolved : argv[1];
    const int result = run(bundle, argv[2]);
    std::printf("%s: %d check(s) failed\n", result == 0 ? "PASS" : "FAIL", failures);
    return result;
}
