// The host side of an LV2 plug-in as lilv-based hosts keep it: the URI table, the features, and
// one running instance with every port connected. Shared by the LV2 host test and the real-time
// driver (tests/realtime/lv2_realtime.cpp).
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace krvlv2
{
// The host's URI table. Plug-ins may map from any thread; a deque keeps unmapped strings in place.
struct UridMap
{
    std::deque<std::string> uris;
    std::mutex lock;

    LV2_URID map(const char* uri)
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return (LV2_URID)(i + 1);
        uris.emplace_back(uri);
        return (LV2_URID)uris.size();
    }
    const char* unmap(LV2_URID urid)
    {
        const std::lock_guard<std::mutex> hold(lock);
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
    }

    LV2_URID_Map mapFeature{this, [](LV2_URID_Map_Handle h, const char* uri)
                            { return static_cast<UridMap*>(h)->map(uri); }};
    LV2_URID_Unmap unmapFeature{this, [](LV2_URID_Unmap_Handle h, LV2_URID urid)
                                { return static_cast<UridMap*>(h)->unmap(urid); }};
};

constexpr double sampleRate = 48000.0;
constexpr uint32_t blockSize = 512;
constexpr size_t atomCapacity = 16384;

struct Host
{
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    UridMap urids;
    std::string uri;

    int32_t maxBlock;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{LV2_URID__map, &urids.mapFeature};
    LV2_Feature unmapFeature{LV2_URID__unmap, &urids.unmapFeature};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    std::vector<const LV2_Feature*> features;

    // maxBlock: the largest block the host promises the plug-in (bufsz:maxBlockLength).
    explicit Host(int32_t maxBlockLength = (int32_t)blockSize) : maxBlock(maxBlockLength)
    {
        options = {{LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                    urids.map(LV2_ATOM__Int), &maxBlock},
                   {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        optionsFeature.data = options.data();
        features = {&mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr};
    }

    // Loads the installed LV2 vocabularies (from LV2_PATH) and the bundle, and looks up `pluginUri`
    // in it: `plugin` stays null when the bundle lacks it. Returns the bundle's own URI.
    std::string load(const std::string& bundlePath, const std::string& pluginUri)
    {
        uri = pluginUri;
        world = lilv_world_new();
        lilv_world_load_all(world);
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, (bundlePath + "/").c_str());
        const std::string bundleUri = lilv_node_as_uri(bundle);
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* node = lilv_new_uri(world, pluginUri.c_str());
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
        lilv_node_free(node);
        return bundleUri;
    }
};

// One running instance with every port connected, as a host keeps it.
struct Instance
{
    Host& host;
    LilvInstance* instance = nullptr;
    std::vector<std::vector<float>> audio;
    std::vector<float*> audioInputs, audioOutputs; // into audio, in port order
    std::map<std::string, float> controls; // control ports by symbol
    alignas(8) uint8_t input[atomCapacity]{};
    alignas(8) uint8_t output[atomCapacity]{};
    LV2_Atom_Forge forge{};

    // frames: the largest block this instance will be run with.
    explicit Instance(Host& h, double rate = sampleRate, uint32_t frames = blockSize) : host(h)
    {
        instance = lilv_plugin_instantiate(host.plugin, rate, host.features.data());
        if (instance == nullptr)
            return;
        lv2_atom_forge_init(&forge, &host.urids.mapFeature);
        LilvNode* audioClass = lilv_new_uri(host.world, LV2_CORE__AudioPort);
        LilvNode* controlClass = lilv_new_uri(host.world, LV2_CORE__ControlPort);
        LilvNode* inputClass = lilv_new_uri(host.world, LV2_CORE__InputPort);
        const auto numPorts = lilv_plugin_get_num_ports(host.plugin);
        audio.reserve(numPorts);
        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, i);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(host.plugin, port));
            if (lilv_port_is_a(host.plugin, port, audioClass))
            {
                audio.emplace_back(frames, 0.0f);
                lilv_instance_connect_port(instance, i, audio.back().data());
                (lilv_port_is_a(host.plugin, port, inputClass) ? audioInputs : audioOutputs).push_back(audio.back().data());
            }
            else if (lilv_port_is_a(host.plugin, port, controlClass))
            {
                LilvNode* value = nullptr;
                lilv_port_get_range(host.plugin, port, &value, nullptr, nullptr);
                controls[symbol] = value != nullptr ? lilv_node_as_float(value) : 0.0f;
                lilv_node_free(value);
            }
        }
        // Connected once the map no longer moves.
        for (auto& [symbol, value] : controls)
        {
            const LilvPort* port = portBySymbol(symbol);
            lilv_instance_connect_port(instance, lilv_port_get_index(host.plugin, port), &value);
        }
        lilv_instance_connect_port(instance, lilv_port_get_index(host.plugin, portBySymbol("in")), input);
        lilv_instance_connect_port(instance, lilv_port_get_index(host.plugin, portBySymbol("out")), output);
        clearInput();
        lilv_instance_activate(instance);
        lilv_node_free(audioClass);
        lilv_node_free(controlClass);
        lilv_node_free(inputClass);
    }

    ~Instance()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
    }

    const LilvPort* portBySymbol(const std::string& symbol) const
    {
        LilvNode* node = lilv_new_string(host.world, symbol.c_str());
        const LilvPort* port = lilv_plugin_get_port_by_symbol(host.plugin, node);
        lilv_node_free(node);
        return port;
    }

    void clearInput()
    {
        lv2_atom_forge_set_buffer(&forge, input, sizeof input);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        lv2_atom_forge_pop(&forge, &frame);
    }

    // Queues a patch:Set (value given) or a patch:Get (no property, or no value) for the next run,
    // at the given frame of the block (no earlier than what is queued already).
    void sendPatch(const char* property, const float* value, uint32_t frame = 0)
    {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(input);
        const uint32_t queued = sequence->atom.size;
        lv2_atom_forge_set_buffer(&forge, input, sizeof input);
        LV2_Atom_Forge_Frame sequenceFrame;
        lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0);
        forge.offset = sizeof(LV2_Atom) + queued; // append to what is queued
        LV2_Atom_Forge_Frame objectFrame;
        lv2_atom_forge_frame_time(&forge, frame);
        lv2_atom_forge_object(&forge, &objectFrame, 0,
                              host.urids.map(value != nullptr ? LV2_PATCH__Set : LV2_PATCH__Get));
        if (property != nullptr)
        {
            lv2_atom_forge_key(&forge, host.urids.map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, host.urids.map(property));
        }
        if (value != nullptr)
        {
            lv2_atom_forge_key(&forge, host.urids.map(LV2_PATCH__value));
            lv2_atom_forge_float(&forge, *value);
        }
        lv2_atom_forge_pop(&forge, &objectFrame);
        lv2_atom_forge_pop(&forge, &sequenceFrame);
        sequence->atom.size = (uint32_t)(forge.offset - sizeof(LV2_Atom));
    }

    // The output port as a host hands it over before each run: an empty chunk with room to write.
    void prepareOutput()
    {
        auto* out = reinterpret_cast<LV2_Atom_Sequence*>(output);
        out->atom.size = (uint32_t)(sizeof output - sizeof(LV2_Atom));
        out->atom.type = host.urids.map(LV2_ATOM__Chunk);
    }

    // Runs one block and returns the values the plug-in reported with patch:Set, by property URI.
    std::map<std::string, float> run()
    {
        auto* out = reinterpret_cast<LV2_Atom_Sequence*>(output);
        prepareOutput();
        lilv_instance_run(instance, blockSize);
        clearInput();

        std::map<std::string, float> reported;
        if (out->atom.type != host.urids.map(LV2_ATOM__Sequence))
            return reported;
        LV2_ATOM_SEQUENCE_FOREACH(out, event)
        {
            if (event->body.type != host.urids.map(LV2_ATOM__Object))
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            if (object->body.otype != host.urids.map(LV2_PATCH__Set))
                continue;
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get(object, host.urids.map(LV2_PATCH__property), &property,
                                host.urids.map(LV2_PATCH__value), &value, 0);
            if (property != nullptr && property->type == host.urids.map(LV2_ATOM__URID) && value != nullptr &&
                value->type == host.urids.map(LV2_ATOM__Float))
                reported[host.urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body)] =
                    reinterpret_cast<const LV2_Atom_Float*>(value)->body;
        }
        return reported;
    }
};
} // namespace krvlv2
