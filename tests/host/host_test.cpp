// Loads "KRV Limiter.vst3" through JUCE's VST3 hosting and checks what a DAW sees.
// Usage: krv_host_test <path to KRV Limiter.vst3> [--dump-output FILE]
//        krv_host_test <path to KRV Limiter.vst3> --realtime [--inject-allocation]   (Linux; see
//        tests/realtime/vst3_realtime.cpp)
//        krv_host_test <path to KRV Limiter.vst3> --parameter-info   (Linux; see
//        vst3_parameter_info.cpp)
// Exit code 0 only when every check passed. Built for Linux and, cross-compiled, for Windows.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>

namespace
{
// Shared tally behind the exit code: check adds to it, run turns it into 0 or 1, and main prints
// it. A failed check doesn't stop the run, so one pass reports as many problems as it can; run
// returns early only where later steps would have nothing to work on.
int failures = 0;

// Prints one line per check, passed or failed, and shows the detail in both cases, so a passing
// log still records the measured values.
void check(bool ok, const juce::String& what, const juce::String& detail = {})
{
    // The joined detail string is a temporary, but it lives until the whole printf call has ended,
    // so the pointer taken from it stays valid while it is printed.
    std::printf("%s %s%s\n", ok ? "  ok  " : "  FAIL", what.toRawUTF8(),
                detail.isEmpty() ? "" : (" (" + detail + ")").toRawUTF8());
    if (!ok)
        ++failures;
}

// Compares the exact text, so units, signs and decimals count: "100 ms" and "100.0 ms" differ. The
// actual text goes into the detail.
void checkEqual(const juce::String& actual, const juce::String& expected, const juce::String& what)
{
    check(actual == expected, what + " == \"" + expected + "\"", "got \"" + actual + "\"");
}

// A fixed, hot programme: a 997 Hz sine at +6 dBFS on the left, a decaying 55 Hz kick on the right.
void fillInput(juce::AudioBuffer<float>& buffer, int offset, double rate)
{
    // Needs a buffer with at least two channels. offset is the position of the buffer's first
    // sample in the whole programme, so consecutive blocks join without a phase jump.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        // rate is a double, so this is no integer division: sample 24000 at 48000 Hz gives t =
        // 0.5.
        const double t = (offset + i) / rate;
        buffer.setSample(0, i, (float)(2.0 * std::sin(2.0 * juce::MathConstants<double>::pi * 997.0 * t)));
        // Time since the last kick, which restarts every half second. The envelope has fallen to
        // exp(-6), about 0.0025, by then, and the sine starts again from zero, so the restart
        // makes hardly any click.
        const double beat = std::fmod(t, 0.5);
        buffer.setSample(1, i, (float)(1.5 * std::exp(-beat * 12.0) *
                                       std::sin(2.0 * juce::MathConstants<double>::pi * 55.0 * beat)));
    }
}

// Looks a parameter up by its displayed name and returns the first match, or null when there is
// none. The plug-in keeps ownership, so the pointer must not be used after the instance is gone.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName(64) == name)
            return p;
    return nullptr;
}

// Runs the checks in sequence on one instance, and the order matters: default texts are read
// before anything moves the parameters, the state is saved while they still hold their defaults,
// and the audio part relies on the last restore having put Ceiling back to -1 dBTP. Returns 0 only
// if the shared tally is still zero.
int run(const juce::String& bundlePath, const juce::String& dumpPath)
{
    const juce::File bundle(bundlePath);
    check(bundle.exists(), "bundle exists", bundlePath);
    if (!bundle.exists())
        return 1;

    juce::VST3PluginFormat format;
    // Owns the descriptions; desc below refers into it, so it has to outlive each use of desc.
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    check(types.size() == 1, "factory publishes one effect", juce::String(types.size()) + " found");
    if (types.isEmpty())
        return 1;

    const auto& desc = *types[0];
    checkEqual(desc.name, "KRV Limiter", "name");
    checkEqual(desc.manufacturerName, "Korvane", "vendor");
    checkEqual(desc.version, "1.0.0", "version");
    check(desc.category.contains("Fx") && desc.category.contains("Dynamics"), "category Fx|Dynamics",
          desc.category);
    check(!desc.isInstrument, "is an effect, not an instrument");
    check(desc.numInputChannels == 2 && desc.numOutputChannels == 2, "stereo in and out by default");

    juce::String error;
    auto plugin = format.createInstanceFromDescription(desc, 48000.0, 512, error);
    // Everything from here on dereferences the instance, so a null one ends the run after the
    // check has recorded the host's error text.
    check(plugin != nullptr, "instance created", error);
    if (plugin == nullptr)
        return 1;

    check(!plugin->acceptsMidi() && !plugin->producesMidi(), "no MIDI in or out");
    check(plugin->hasEditor(), "has an editor");

    // The host's content scale reaches the editor through the wrapper; the view grows with it.
    // Not under wine: with no display adapter behind its DXGI, JUCE's host side crashes once a
    // view has been opened (a null read right after the checks below), which says nothing of
    // the plug-in.
#if !JUCE_WINDOWS
    if (plugin->hasEditor())
    {
        // The caller owns the editor it gets here. The unique_ptr deletes it at the end of this
        // block, well before the plug-in itself is destroyed.
        std::unique_ptr<juce::AudioProcessorEditor> view(plugin->createEditorIfNeeded());
        check(view != nullptr, "editor view created");
        if (view != nullptr)
        {
            // A lambda rather than a stored string, because the size has to be read afresh after
            // each change of scale.
            const auto size = [&]
            { return juce::String(view->getWidth()) + " x " + juce::String(view->getHeight()); };
            checkEqual(size(), "880 x 450", "view at content scale 1");
            // Doubling both sides turns 880 x 450 into 1760 x 900. Going back to 1 afterwards
            // shows that scaling starts from the base size and doesn't accumulate.
            view->setScaleFactor(2.0f);
            checkEqual(size(), "1760 x 900", "view at content scale 2");
            view->setScaleFactor(1.0f);
            checkEqual(size(), "880 x 450", "view back at content scale 1");
        }
    }
#endif
    checkEqual(plugin->getName(), "KRV Limiter", "instance name");

    // Parameters: the four, in order, then the wrapper's bypass.
    const auto& params = plugin->getParameters();
    check(params.size() == 5, "five host parameters", juce::String(params.size()));
    // The three tables run parallel to the parameter order; a new or moved parameter needs the
    // same change in each of them, in the count above and in the loops that stop at 4.
    const char* names[] = {"Input", "Ceiling", "Release", "Colour"};
    const char* defaults[] = {"+0.0 dB", "-1.0 dBTP", "100 ms", "Clean"};
    const char* halfway[] = {"+12.0 dB", "-3.0 dBTP", "120 ms", "Warm"};
    // The second bound keeps the loop inside the list when the count check above has already
    // failed.
    for (int i = 0; i < 4 && i < params.size(); ++i)
    {
        auto* p = params[i];
        checkEqual(p->getName(64), names[i], "parameter " + juce::String(i) + " name");
        checkEqual(p->getCurrentValueAsText(), defaults[i], juce::String(names[i]) + " default text");
        // getText only formats the given normalised value and leaves the parameter where it is, so
        // the defaults are still in place when the state is saved further down.
        checkEqual(p->getText(0.5f, 64), halfway[i], juce::String(names[i]) + " text at 0.5");
    }
    if (params.size() == 5)
    {
        // Compares pointers, not names, so the wrapper may call its bypass what it likes.
        check(params[4] == plugin->getBypassParameter(), "fifth parameter is the bypass",
              params[4]->getName(64));
    }

    check(plugin->getNumPrograms() <= 1, "at most one program", juce::String(plugin->getNumPrograms()));
    if (plugin->getNumPrograms() == 1)
        checkEqual(plugin->getProgramName(0), "Default", "program name");

    // Bus layouts.
    struct LayoutCase
    {
        juce::AudioChannelSet in, out;
        bool accepted;
        const char* label;
    };
    const LayoutCase layouts[] = {
        {juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true, "mono/mono"},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true, "stereo/stereo"},
        {juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false, "mono/stereo"},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false, "stereo/mono"},
        {juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false, "5.1/5.1"},
    };
    for (const auto& l : layouts)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(l.in);
        layout.outputBuses.add(l.out);
        // Only asks whether the layout would be taken; the current layout stays as it is. A
        // rejected layout is a pass when the table expects it.
        check(plugin->checkBusesLayoutSupported(layout) == l.accepted,
              juce::String(l.label) + (l.accepted ? " accepted" : " rejected"));
    }
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add(juce::AudioChannelSet::stereo());
    stereo.outputBuses.add(juce::AudioChannelSet::stereo());
    // Sets stereo explicitly, since the audio part below hands over buffers of two channels.
    plugin->setBusesLayout(stereo);

    // Latency as reported after preparing.
    const struct
    {
        double rate;
        int latency;
    } latencies[] = {{44100.0, 211}, {48000.0, 218}};
    for (const auto& l : latencies)
    {
        // The host side is told rate and block size before prepareToPlay, in the same order as in
        // the audio part below.
        plugin->setRateAndBufferSizeDetails(l.rate, 512);
        plugin->prepareToPlay(l.rate, 512);
        // The module announces a latency change asynchronously, as VST3 hosts expect.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
        check(plugin->getLatencySamples() == l.latency,
              "latency at " + juce::String(l.rate) + " Hz is " + juce::String(l.latency),
              juce::String(plugin->getLatencySamples()));
        // Pairs with prepareToPlay in each round, so the next rate starts from a released
        // instance.
        plugin->releaseResources();
    }

    // Saved state through the host: save, change everything, restore, read back.
    juce::MemoryBlock saved;
    // Taken before any parameter was moved, which is why the restored texts can be compared with
    // the defaults table.
    plugin->getStateInformation(saved);
    check(saved.getSize() > 0, "state saved", juce::String(saved.getSize()) + " bytes");
    // Moves the parameters first; otherwise a restore that did nothing would pass as well.
    for (int i = 0; i < 4 && i < params.size(); ++i)
        params[i]->setValueNotifyingHost(0.9f);
    plugin->setStateInformation(saved.getData(), (int)saved.getSize());
    for (int i = 0; i < 4 && i < params.size(); ++i)
        checkEqual(params[i]->getCurrentValueAsText(), defaults[i],
                   juce::String(names[i]) + " restored from saved state");

    // Damaged projects through the host: refused quickly, without touching the instance, and the
    // good block still loads afterwards. The deep one overflowed the stack before it was refused.
    {
        // The plug-in's block around the text, handed to the module as its component state. JUCE's
        // hosting keeps that state base64-encoded in an XML document of its own, so the host's
        // reader never sees the damaged text; the module's does.
        const auto header = [](const juce::String& xml)
        {
            // Layout of the inner block: two 32-bit little-endian integers, the second being the
            // text length in bytes, then the text and a zero byte that the length doesn't count. A
            // text of 10 bytes makes a block of 8 + 10 + 1 = 19 bytes.
            juce::MemoryOutputStream block;
            const auto utf8 = xml.toStdString();
            block.writeInt(0x21324356);
            block.writeInt((int)utf8.size());
            block.write(utf8.data(), utf8.size());
            block.writeByte(0);
            juce::XmlElement hostState("VST3PluginState");
            hostState.createNewChildElement("IComponent")
                ->addTextElement(block.getMemoryBlock().toBase64Encoding());
            juce::MemoryBlock forHost;
            // Wraps the outer document in the framework's own binary form, so the host side
            // accepts it and passes the decoded inner block on.
            juce::AudioProcessor::copyXmlToBinary(hostState, forHost);
            return forHost;
        };
        struct Damaged
        {
            const char* what;
            juce::MemoryBlock block;
        };
        // Each text is well-formed XML, so it is the shape that has to be refused, not a syntax
        // error. The first holds 12 + 90,000 + 120,000 + 13 = 210,025 characters, the last 11 +
        // 200,000 + 2 = 200,013.
        const Damaged damaged[] = {
            {"nested 30,000 levels deep",
             header("<KRVLimiter>" + juce::String::repeatedString("<a>", 30000) +
                    juce::String::repeatedString("</a>", 30000) + "</KRVLimiter>")},
            {"nested 20,000 levels deep",
             header("<KRVLimiter>" + juce::String::repeatedString("<a>", 20000) +
                    juce::String::repeatedString("</a>", 20000) + "</KRVLimiter>")},
            {"40,000 attributes on the root",
             header("<KRVLimiter" + juce::String::repeatedString(" a=\"\"", 40000) + "/>")},
        };
        for (int i = 0; i < 4 && i < params.size(); ++i)
            params[i]->setValueNotifyingHost(0.9f);
        // The texts at the moved position, not the defaults, are the reference: a refusal that
        // reset the parameters would show up as a change.
        juce::StringArray moved;
        for (int i = 0; i < 4 && i < params.size(); ++i)
            moved.add(params[i]->getCurrentValueAsText());
        for (const auto& d : damaged)
        {
            // The measured time covers the host's own decoding of the outer document too, so the
            // limit applies to the whole call.
            const auto start = juce::Time::getMillisecondCounterHiRes();
            plugin->setStateInformation(d.block.getData(), (int)d.block.getSize());
            const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
            check(ms <= 100.0, juce::String(d.what) + " refused within 0.1 s", juce::String(ms, 1) + " ms");
            // Folds the four comparisons into one result, so each damaged block prints one line
            // here.
            bool unchanged = true;
            for (int i = 0; i < 4 && i < params.size(); ++i)
                unchanged = unchanged && params[i]->getCurrentValueAsText() == moved[i];
            check(unchanged, juce::String(d.what) + " leaves the parameters alone");
        }
        plugin->setStateInformation(saved.getData(), (int)saved.getSize());
        for (int i = 0; i < 4 && i < params.size(); ++i)
            checkEqual(params[i]->getCurrentValueAsText(), defaults[i],
                       juce::String(names[i]) + " restored from saved state after the damaged ones");
    }

    // Audio through the loaded module: finite, under the ceiling, latency-shifted.
    if (auto* input = findParameter(*plugin, "Input"))
        input->setValueNotifyingHost(input->getValueForText("+6 dB"));
    // 200 blocks of 480 samples are 96,000 frames, or two seconds and four kicks. With Input at +6
    // dB the left sine, already peaking at 2.0, reaches about 4.0, some 12 dB over full scale, so
    // the limiter has real work to do.
    const double rate = 48000.0;
    const int block = 480;
    plugin->setRateAndBufferSizeDetails(rate, block);
    plugin->prepareToPlay(rate, block);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    juce::Array<float> output;
    bool finite = true;
    float peak = 0.0f;
    for (int b = 0; b < 200; ++b)
    {
        // processBlock overwrites the buffer with its output, so the input has to be written again
        // for each block.
        fillInput(buffer, b * block, rate);
        plugin->processBlock(buffer, midi);
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
            {
                const float s = buffer.getSample(c, i);
                // Needed beside the peak: std::max(peak, NaN) returns peak, so a NaN would pass
                // the ceiling check unnoticed.
                finite = finite && std::isfinite(s);
                peak = std::max(peak, std::abs(s));
                // The inner loop runs over the channels, so samples are stored interleaved, left
                // then right: 192,000 floats in all.
                output.add(s);
            }
    }
    plugin->releaseResources();
    check(finite, "processed audio is finite");
    // -1 dB as a linear gain, about 0.891. The check compares sample values, not an oversampled
    // true peak; the lower bound of 0.5 catches a silent or nearly silent output.
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    check(peak > 0.5f && peak <= ceiling, "output peak under the -1 dBTP ceiling and not silent",
          juce::String(peak, 6));

    if (dumpPath.isNotEmpty())
    {
        juce::File dump(dumpPath);
        dump.deleteFile();
        // Raw 32-bit floats in the machine's byte order without any header; whoever reads the file
        // must know the rate and channel count.
        const bool written =
            dump.replaceWithData(output.getRawDataPointer(), (size_t)output.size() * sizeof(float));
        check(written, "output written to " + dumpPath);
    }

    // Destroys the instance while the format object still exists. params refers into the plug-in
    // and must not be used after this.
    plugin.reset();
    return failures == 0 ? 0 : 1;
}
} // namespace

#if KRV_HOST_REALTIME
// Declared outside the unnamed namespace, because the definition lives in another source file and
// needs external linkage.
int runRealtimeVst3(const juce::String& bundlePath, bool injectAllocation);
#endif
#if KRV_HOST_PARAMETER_INFO
int runParameterInfo(const juce::String& bundlePath);
#endif

int main(int argc, char* argv[])
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: krv_host_test <KRV Limiter.vst3> [--dump-output FILE]\n");
        // 2 stands for a wrong call or a mode this build lacks, which keeps it apart from 1, the
        // result of failed checks.
        return 2;
    }
    juce::String dumpPath;
    bool realtime = false, injectAllocation = false, parameterInfo = false;
    for (int i = 2; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        // The bound makes sure there is a next argument before ++i consumes it as the file name.
        if (arg == "--dump-output" && i + 1 < argc)
            dumpPath = juce::String::fromUTF8(argv[++i]);
        realtime = realtime || arg == "--realtime";
        injectAllocation = injectAllocation || arg == "--inject-allocation";
        parameterInfo = parameterInfo || arg == "--parameter-info";
    }

    // Sets up JUCE's message manager, which run needs for its dispatch loop, and must outlive the
    // plug-in and editor, hence its place in main. The variable's name doesn't hide the namespace:
    // lookup before :: ignores variables.
    juce::ScopedJuceInitialiser_GUI juce;
    // Tested first, so --realtime wins when both modes are given. Either mode replaces the checks
    // in run.
    if (realtime)
    {
#if KRV_HOST_REALTIME
        return runRealtimeVst3(juce::String::fromUTF8(argv[1]), injectAllocation);
#else
        std::fprintf(stderr, "--realtime is not built into this host\n");
        return 2;
#endif
    }
    if (parameterInfo)
    {
#if KRV_HOST_PARAMETER_INFO
        return runParameterInfo(juce::String::fromUTF8(argv[1]));
#else
        std::fprintf(stderr, "--parameter-info is not built into this host\n");
        return 2;
#endif
    }
    const int result = run(juce::String::fromUTF8(argv[1]), dumpPath);
    std::printf("%s: %d check(s) failed\n", result == 0 ? "PASS" : "FAIL", failures);
    return result;
}
