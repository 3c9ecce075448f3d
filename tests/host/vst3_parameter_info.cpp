// krv_host_test <bundle> --parameter-info: what the module's edit controller itself declares for
// each parameter, read through the plain VST3 interfaces with no host library in between. JUCE's
// hosting keeps only the step count of what a controller declares, so the list flag, which lets a
// host offer Colour by its names, can only be seen this way. Linux: the module is opened with
// dlopen, as hosts there do.
#include <juce_audio_processors/juce_audio_processors.h>

// Must come before the include below: it limits that header to declarations. Without it the SDK's
// implementation sources would be compiled into this file too.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace
{
using namespace Steinberg;

// Separate from the counter of the same name in host_test.cpp, as both sit in unnamed namespaces;
// runParameterInfo therefore prints its own total.
int failures = 0;

void check(bool ok, const juce::String& what)
{
    std::printf("%s %s\n", ok ? "  ok  " : "  FAIL", what.toRawUTF8());
    failures += ok ? 0 : 1;
}

// Copies a zero-terminated UTF-16 text out of the fixed array. The cast only changes the character
// type's name, not its width.
juce::String fromVst(const Vst::String128 text)
{
    return juce::String(
        juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// Holds one counted reference and gives it back when the scope ends. It must not be copied, since
// both copies would release the same reference.
template <typename Interface> struct Released
{
    Interface* p = nullptr;
    ~Released()
    {
        if (p != nullptr)
            p->release();
    }
    Interface* operator->() const { return p; }
    // For calls that return an object through a void**, with the reference already counted for the
    // caller. Use it only on an empty holder: a pointer already held would be overwritten without
    // being released.
    void** out() { return reinterpret_cast<void**>(&p); }
};

struct Declared
{
    Vst::ParameterInfo info;
    juce::StringArray texts; // at 0, 0.5 and 1
};

// Creates component and controller the way a host does, reads the declarations, and takes
// everything down in reverse. Failure to get that far returns 1 at once, without touching the
// counter.
int inspect(IPluginFactory& factory)
{
    TUID componentId{};
    bool found = false;
    // Stops at the first audio effect class; classes of other categories, such as the edit
    // controller's, are passed over.
    for (int32 i = 0; i < factory.countClasses() && !found; ++i)
    {
        PClassInfo classInfo{};
        if (factory.getClassInfo(i, &classInfo) == kResultOk &&
            juce::String(classInfo.category) == kVstAudioEffectClass)
        {
            std::memcpy(componentId, classInfo.cid, sizeof(TUID));
            found = true;
        }
    }
    if (!found)
    {
        std::printf("FAIL: the factory lists no audio effect\n");
        return 1;
    }

    // Declared before the controller and the connection points, so it is released after them.
    Released<Vst::IComponent> component;
    TUID controllerId{};
    // The order within the condition matters: || stops at the first failure, so initialize isn't
    // called through a null pointer, and the controller's class is asked for only after initialize
    // has succeeded.
    if (factory.createInstance(componentId, Vst::IComponent::iid, component.out()) != kResultOk ||
        component->initialize(nullptr) != kResultOk ||
        component->getControllerClassId(controllerId) != kResultOk)
    {
        std::printf("FAIL: no component\n");
        return 1;
    }
    Released<Vst::IEditController> controller;
    Released<Vst::IConnectionPoint> componentPoint, controllerPoint;
    if (factory.createInstance(controllerId, Vst::IEditController::iid, controller.out()) != kResultOk ||
        controller->initialize(nullptr) != kResultOk ||
        component->queryInterface(Vst::IConnectionPoint::iid, componentPoint.out()) != kResultOk ||
        controller->queryInterface(Vst::IConnectionPoint::iid, controllerPoint.out()) != kResultOk)
    {
        std::printf("FAIL: no edit controller\n");
        return 1;
    }
    // The controller learns the parameters from the component it is connected to.
    controllerPoint->connect(componentPoint.p);
    // Each connect call informs only the side it is called on, so both directions are needed.
    componentPoint->connect(controllerPoint.p);

    // Keyed by title, so the checks below don't depend on the parameters' order. Should two share
    // a title, the later one replaces the earlier.
    std::map<juce::String, Declared> byTitle;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Declared d{};
        // A parameter that can't be read is left out of the map, and the lookup by title then
        // fails its check.
        if (controller->getParameterInfo(i, d.info) != kResultOk)
            continue;
        // With a step count of 2 the entry is min(2, floor(v * 3)), so 0, 0.5 and 1 give entries
        // 0, 1 and 2: each of Colour's names once.
        for (const double v : {0.0, 0.5, 1.0})
        {
            Vst::String128 text{};
            // The placeholder keeps three texts per parameter, so a failed conversion shows up at
            // its own position in the joined string.
            d.texts.add(controller->getParamStringByValue(d.info.id, v, text) == kResultOk ? fromVst(text)
                                                                                           : "?");
        }
        byTitle[fromVst(d.info.title)] = d;
    }

    for (const char* title : {"Input", "Ceiling", "Release"})
    {
        const auto it = byTitle.find(title);
        // The test against end() comes first and shields the dereferences after it. A step count
        // of 0 is how VST3 declares a continuous value.
        check(it != byTitle.end() && (it->second.info.flags & Vst::ParameterInfo::kIsList) == 0 &&
                  it->second.info.stepCount == 0 &&
                  (it->second.info.flags & Vst::ParameterInfo::kCanAutomate) != 0,
              juce::String(title) + " is a continuous, automatable value");
    }
    const auto colour = byTitle.find("Colour");
    check(colour != byTitle.end(), "Colour is declared");
    if (colour != byTitle.end())
    {
        const auto& d = colour->second;
        check((d.info.flags & Vst::ParameterInfo::kIsList) != 0, "Colour carries the list flag");
        // Steps count the moves between entries, one fewer than the entries themselves.
        check(d.info.stepCount == 2,
              "Colour has 2 steps (three entries), has " + juce::String(d.info.stepCount));
        check(d.texts.joinIntoString("/") == "Clean/Warm/Tape",
              "Colour's entries read Clean/Warm/Tape, read " + d.texts.joinIntoString("/"));
        check((d.info.flags & Vst::ParameterInfo::kCanAutomate) != 0, "Colour is automatable");
    }

    // Mirrors the setup: disconnect, then terminate, and only then do the holders release their
    // references on return.
    componentPoint->disconnect(controllerPoint.p);
    controllerPoint->disconnect(componentPoint.p);
    controller->terminate();
    component->terminate();
    return failures == 0 ? 0 : 1;
}
} // namespace

int runParameterInfo(const juce::String& bundlePath)
{
    // For a bundle named "KRV Limiter.vst3" this gives "Contents/x86_64-linux/KRV Limiter.so"
    // inside it; the binary has to carry the bundle's name.
    const auto module = juce::File(bundlePath)
                            .getChildFile("Contents/x86_64-linux")
                            .getChildFile(juce::File(bundlePath).getFileNameWithoutExtension() + ".so");
    // RTLD_NOW resolves the functions up front, so a missing one fails here with a message instead
    // of in the middle of a call. RTLD_LOCAL keeps the module's symbols from being used to resolve
    // libraries loaded later.
    void* handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::printf("FAIL: cannot open %s: %s\n", module.getFullPathName().toRawUTF8(), dlerror());
        return 1;
    }
    using Entry = bool (*)(void*);
    using Exit = bool (*)();
    using GetFactory = IPluginFactory* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "ModuleEntry"));
    // Inside this function the name hides the C library's exit, so the call below leaves the
    // module, not the process.
    auto exit = reinterpret_cast<Exit>(dlsym(handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetFactory>(dlsym(handle, "GetPluginFactory"));
    // Stays 1 unless inspect runs, which covers both missing entry points and a missing factory.
    int result = 1;
    // The module is entered only once all three functions have been found, and ModuleExit is
    // called only after a successful entry.
    if (entry == nullptr || exit == nullptr || getFactory == nullptr || !entry(handle))
        std::printf("FAIL: the module lacks its VST3 entry points\n");
    else
    {
        if (auto* factory = getFactory())
        {
            // Its objects are released by the time it returns. The order after that is fixed:
            // factory, ModuleExit, dlclose, since a release after dlclose would call code that may
            // no longer be mapped.
            result = inspect(*factory);
            factory->release();
        }
        else
            std::printf("FAIL: the module gives no factory\n");
        exit();
    }
    dlclose(handle);
    // The word follows result, not the counter, because a setup failure returns 1 without counting
    // as a check.
    std::printf("%s: %d check(s) failed\n", result == 0 ? "PASS" : "FAIL", failures);
    return result;
}
