// krv-render end to end: the built binary runs as a user would run it; what it writes is read back
// and checked against lm::Processor itself and against libebur128.
#include "Picture.h"
#include "TargetSearch.h"
#include "processor/Processor.h"
#include "widgets/Look.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the command-line renderer as a child process in a folder made for each test, then judges
// its exit code, captured streams, folder contents and decoded output. Input comes from generators
// such as programme, sine and gridAudio, or from byte-level writers such as wavFile, aiffFile and
// asRf64 when a header must be unusual. Expected samples come from processorOutput, measure or the
// input itself, so a test writes its files, calls run, and only then reads back. The RenderPicture
// and TargetSearch tests call the library code in this process and start no child.
extern char** environ;

namespace
{
namespace fs = std::filesystem;

// What one launch of the tool left behind. The two streams are kept apart because many tests rely
// on the split: reports belong on one, errors and the progress bar on the other.
struct ToolRun
{
    // Stays -1 when the child could not be started or no pseudo-terminal was available. Otherwise
    // it is the exit status, or 128 plus the signal number when a signal ended the tool, so a
    // SIGTERM (15) would read as 143.
    int code = -1;
    std::string out, err;

    // Splits stderr at line breaks and drops empty lines, so the newline that ends a message does
    // not count as a line of its own. That is what lets tests demand exactly one line per error.
    std::vector<std::string> errLines() const
    {
        std::vector<std::string> lines;
        juce::StringArray parts;
        parts.addLines(err);
        for (const auto& p : parts)
            if (p.isNotEmpty())
                lines.push_back(p.toStdString());
        return lines;
    }
};

// One parameter in two spellings that must mean the same: option and text go to the command line,
// id and value go straight to the processor in processorOutput. For example "--colour tape" pairs
// with lm_color at 2.0; a mismatch would show up as a sample difference, not as a table error.
struct Setting
{
    const char* option;
    const char* text;
    const char* id;
    // In the parameter's own units (dB, ms or a choice index), not the 0 to 1 range;
    // processorOutput converts it.
    float value;
};

// One manager shared by the readers and writers of this test program. The count check registers
// the formats on the first call and keeps later calls from adding them again.
juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager manager;
    if (manager.getNumKnownFormats() == 0)
        manager.registerBasicFormats();
    return manager;
}

// A decoded file: its samples as float whatever the depth on disk, with the rate, depth and format
// name the reader reported, so tests can check the container separately from the audio.
struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0;
    int bits = 0;
    bool isFloat = false;
    juce::String format;
};

// Decodes a whole file into memory. A file that cannot be opened records a failure and gives an
// empty Audio with rate 0, because a fatal ASSERT cannot be used in a function that returns a
// value; the calling test carries on, and its size checks then stop it.
Audio readAudio(const juce::File& file)
{
    std::unique_ptr<juce::AudioFormatReader> reader(formats().createReaderFor(file));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
        return {};
    }
    Audio a;
    // The length is narrowed to int, so this is for files under 2^31 samples, far more than the
    // few seconds used here.
    a.samples.setSize((int)reader->numChannels, (int)reader->lengthInSamples);
    reader->read(&a.samples, 0, (int)reader->lengthInSamples, 0, true, true);
    a.rate = reader->sampleRate;
    a.bits = (int)reader->bitsPerSample;
    a.isFloat = reader->usesFloatingPointData;
    a.format = reader->getFormatName();
    return a;
}

// Encodes samples into a file whose format follows the extension. The ASSERTs leave just this
// helper when they fail: the test is marked failed but goes on with its next line.
void writeAudio(const juce::File& file, const juce::AudioBuffer<float>& samples, double rate, int bits)
{
    auto* format = formats().findFormatForFileExtension(file.getFileExtension());
    ASSERT_NE(format, nullptr);
    // The output stream opens an existing file at its end, so without this a second case reusing
    // the same name would append a new file to the old bytes.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    // The last argument is a quality index, which FLAC takes as its compression level. The writer
    // takes over the stream only if it is created, so the unique_ptr keeps the stream until that
    // is known.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format->createWriterFor(stream.get(), rate, (unsigned int)samples.getNumChannels(), bits, {}, 5));
    ASSERT_NE(writer, nullptr);
    // From here the writer owns the stream. Releasing before the null check would leak it on
    // failure; not releasing at all would delete it twice.
    stream.release();
    // The writer fills in the header's final sizes when it is destroyed at the end of this
    // function, so the file is complete once writeAudio has returned and not before.
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(samples, 0, samples.getNumSamples()));
}

// Tones, drum-like noise bursts and sections that alternate between loud and quiet every 4 s
// (so the loudness range is not zero). The length is deliberately no multiple of a block.
juce::AudioBuffer<float> programme(int channels, double rate, double seconds, float peak, int seed)
{
    // A seeded generator, so the same arguments give the same samples in each run and in each call
    // within a run.
    juce::Random random(seed);
    // 2.5 s at 48 kHz gives 120000 + 137 = 120137 samples.
    const int n = (int)(seconds * rate) + 137;
    juce::AudioBuffer<float> b(channels, n);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        // Seconds 0 to 4 play at full level, 4 to 8 at 0.2 (about 14 dB lower), 8 to 12 at full
        // level again. A clip shorter than 4 s therefore has no quiet section, which is why the
        // loudness range test asks for 12 s.
        const double level = ((int)(t / 4.0)) % 2 == 0 ? 1.0 : 0.2;
        // An envelope that restarts at 1 every quarter second and decays with a 30 ms time
        // constant; just before the next hit it is down to exp(-8.3), about 0.0002.
        const double hit = std::exp(-std::fmod(t, 0.25) / 0.03);
        for (int c = 0; c < channels; ++c)
        {
            // The channel number is added to the phase, so the second channel runs one radian
            // ahead. Together with noise drawn per channel this makes swapped or duplicated
            // channels visible in a comparison.
            const double tone = std::sin(6.283185307 * 110.0 * t + c) + 0.5 * std::sin(6.283185307 * 440.7 * t);
            b.setSample(c, i, (float)(level * (0.5 * tone + 0.8 * hit * (random.nextDouble() * 2.0 - 1.0))));
        }
    }
    // Scales by the largest sample over all channels, so `peak` is the level of the loudest
    // channel and the balance between channels is kept.
    b.applyGain(peak / b.getMagnitude(0, n));
    return b;
}

// The reference: the same samples through the processor in one host call (which the processor
// splits into its own blocks), followed by silence for the latency, cut back to the input's span.
juce::AudioBuffer<float> processorOutput(const juce::AudioBuffer<float>& input, double rate, const char* preset,
                                         const std::vector<Setting>& settings)
{
    // Order matters in this function: the preset goes first so that single settings can override
    // it, and layout, rate and preparation come before the latency is read, because the latency
    // depends on the rate.
    lm::Processor p;
    if (preset != nullptr)
        p.applyPreset(lm::findPresetIndex(preset));
    for (const auto& s : settings)
    {
        auto* param = p.apvts.getParameter(s.id);
        // The host-facing setter takes a normalised 0 to 1 value, so the plain value goes through
        // the parameter's own range first.
        param->setValueNotifyingHost(param->convertTo0to1(s.value));
    }
    const int channels = input.getNumChannels();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    EXPECT_TRUE(p.setBusesLayout(layout));
    p.setRateAndBufferSizeDetails(rate, 512);
    p.prepareToPlay(rate, 512);

    // Valid only after prepareToPlay. At 48 kHz it is 218 samples, the figure the JSON report test
    // expects.
    const int latency = p.getLatencySamples();
    const int n = input.getNumSamples();
    // The extra `latency` samples of silence push the end of the input out of the delay. With
    // 120137 input samples and a latency of 218 the buffer holds 120355, and without the tail the
    // last 218 output samples would be lost.
    juce::AudioBuffer<float> work(channels, n + latency);
    work.clear();
    for (int c = 0; c < channels; ++c)
        work.copyFrom(c, 0, input, c, 0, n);
    juce::MidiBuffer midi;
    p.processBlock(work, midi);

    juce::AudioBuffer<float> out(channels, n);
    // Output sample i is taken from i + latency in the processed buffer, which puts it back at the
    // position of the input sample it came from.
    for (int c = 0; c < channels; ++c)
        out.copyFrom(c, 0, work, c, latency, n);
    return out;
}

// Largest absolute sample difference over the channels and length of `a`. `b` must be at least as
// large in both, so callers assert the sizes first. A result of 0.0f is used as the test for
// identical audio.
float maxDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float worst = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max(worst, std::abs(a.getSample(c, i) - b.getSample(c, i)));
    return worst;
}

// libebur128's figures for a file, fed in 100 ms steps so the short-term maximum is seen the way
// the plug-in's meter publishes it (from the first full 3 s on).
struct Reference
{
    // The short-term maximum starts at minus infinity so that any real reading replaces it; audio
    // shorter than 3 s leaves it there.
    double integrated = 0, maxShortTerm = -HUGE_VAL, range = 0, samplePeakDb = 0, truePeakDb = 0;
};

// Runs a whole buffer through a fresh libebur128 state with the modes for all five figures
// requested up front, since the library gathers only what its mode flags ask for.
Reference measure(const juce::AudioBuffer<float>& audio, double rate)
{
    const int channels = audio.getNumChannels();
    auto* st = ebur128_init((unsigned int)channels, (unsigned long)rate,
                            EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                                EBUR128_MODE_TRUE_PEAK);
    Reference r;
    // 100 ms in samples: 4800 at 48 kHz, 4410 at 44.1 kHz.
    const int step = (int)std::lround(rate / 10);
    std::vector<float> frames;
    for (int start = 0, blocks = 0; start < audio.getNumSamples(); start += step)
    {
        const int n = std::min(step, audio.getNumSamples() - start);
        // JUCE keeps one array per channel while libebur128 wants interleaved frames, so sample i
        // of channel c goes to i * channels + c.
        frames.resize((size_t)(n * channels));
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                frames[(size_t)(i * channels + c)] = audio.getSample(c, start + i);
        ebur128_add_frames_float(st, frames.data(), (size_t)n);
        double s = 0;
        // Thirty full steps make the 3 s a short-term window needs. The size test comes first, so
        // a shorter last step neither counts nor is read. For 12 s plus 137 samples at 48 kHz
        // there are 120 full steps and the window is read after steps 30 to 120.
        if (n == step && ++blocks >= 30 && ebur128_loudness_shortterm(st, &s) == EBUR128_SUCCESS)
            r.maxShortTerm = std::max(r.maxShortTerm, s);
    }
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.range);
    double sp = 0, tp = 0;
    // The library gives peaks per channel as linear amplitudes. The file's peak is that of its
    // loudest channel, converted to dB afterwards; digital silence comes out as minus infinity.
    for (int c = 0; c < channels; ++c)
    {
        double v = 0;
        ebur128_sample_peak(st, (unsigned int)c, &v);
        sp = std::max(sp, v);
        ebur128_true_peak(st, (unsigned int)c, &v);
        tp = std::max(tp, v);
    }
    r.samplePeakDb = 20 * std::log10(sp);
    r.truePeakDb = 20 * std::log10(tp);
    ebur128_destroy(&st);
    return r;
}

// A sine at `dbfs`, quantised to `bits` as a file of that depth holds it.
juce::AudioBuffer<float> sine(int channels, double rate, double seconds, double dbfs, double hz = 997.0)
{
    const int n = (int)(seconds * rate);
    juce::AudioBuffer<float> b(channels, n);
    // dBFS to linear amplitude: -20 gives 0.1, -3 gives about 0.708. As in programme, each further
    // channel is shifted by one radian.
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, (float)(amplitude * std::sin(6.283185307179586 * hz * i / rate + c)));
    return b;
}

// Root mean square of the difference over all channels, relative to full scale. The dither test
// multiplies it by 32768 to read it in steps of a 16-bit file. `b` must be at least as large as
// `a`.
double rmsDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double sum = 0.0;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            sum += std::pow((double)a.getSample(c, i) - b.getSample(c, i), 2);
    return std::sqrt(sum / (a.getNumChannels() * a.getNumSamples()));
}

// stdout of a shell command, and its exit status.
std::pair<int, std::string> shell(const std::string& command)
{
    // Only stdout is captured; a command that reports on stderr has to redirect it itself. The
    // status is -1 when the shell could not be started or did not exit normally.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, out};
    char buffer[4096];
    // Reads until end of file before pclose waits for the child, so a command with more output
    // than a pipe holds does not stall.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Wraps a string in single quotes for the shell, where nothing but the single quote itself is
// special. An inner quote closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shellQuoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Gives each test its own empty work folder and ways to start the tool in it. The captured streams
// go to a second folder next to it, so that listing() shows what the test and the tool put into
// the work folder and nothing of the fixture's own.
class RenderCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Canonical, because the tool reports paths with links resolved.
        const juce::File base(fs::canonical(fs::temp_directory_path()).string());
        dir = base.getNonexistentChildFile("krv-render-test", "");
        logs = base.getNonexistentChildFile("krv-render-logs", "");
        ASSERT_TRUE(dir.createDirectory());
        ASSERT_TRUE(logs.createDirectory());
    }
    // Also runs after a failed assertion, so a failing test does not leave its folders in the
    // temporary directory.
    void TearDown() override
    {
        dir.deleteRecursively();
        logs.deleteRecursively();
    }

    std::string path(const char* name) const { return dir.getChildFile(name).getFullPathName().toStdString(); }
    // Byte for byte, for names that are not UTF-8 (juce::String would re-encode them).
    std::string rawPath(const std::string& name) const { return dir.getFullPathName().toStdString() + "/" + name; }
    juce::File file(const char* name) const { return dir.getChildFile(name); }

    // The usual way to start the tool: stderr goes to a file, so the tool finds no terminal there
    // and draws no progress bar.
    ToolRun run(const std::vector<std::string>& args) const { return launch(args, false); }

    // stderr on a pseudo-terminal, as in an interactive shell; what the tool drew there is `err`.
    ToolRun runOnTerminal(const std::vector<std::string>& args, unsigned short columns = 80) const
    {
        return launch(args, true, columns);
    }

    // Starts the tool, waits for it and collects both streams. Stdout always goes to a log file;
    // stderr goes to a second one or to a pseudo-terminal. Log files are truncated at each launch,
    // so a result never contains text of an earlier run.
    ToolRun launch(const std::vector<std::string>& args, bool terminal, unsigned short columns = 80) const
    {
        const auto outFile = logs.getChildFile("stdout").getFullPathName().toStdString();
        const auto errFile = logs.getChildFile("stderr").getFullPathName().toStdString();
        int master = -1, slave = -1;
        if (terminal)
        {
            // O_NOCTTY keeps the test process from taking this terminal as its controlling one. A
            // machine without pseudo-terminals gives a recorded failure and a result whose code is
            // -1.
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            {
                ADD_FAILURE() << "no pseudo-terminal";
                return {};
            }
            // Held open here too, so reading the master never fails before the child has opened it.
            slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
            // The size is set before the child starts, so the tool sees the requested width from
            // its first drawing on.
            winsize size{};
            size.ws_row = 24;
            size.ws_col = columns;
            ::ioctl(slave, TIOCSWINSZ, &size);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty, so a run that reads it meets end of file instead of waiting for
        // the keyboard of whoever started the tests.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (terminal)
            posix_spawn_file_actions_adddup2(&actions, slave, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // KRV_RENDER_UNDER runs the tool under another program (valgrind: tests/render/CMakeLists.txt).
        std::vector<std::string> all;
        // The value is split at white space and put in front of the tool: "valgrind -q" gives the
        // command valgrind, -q, the binary, then the arguments. Quotes are not interpreted, so an
        // argument containing a space cannot be passed this way.
        if (const char* under = std::getenv("KRV_RENDER_UNDER"))
            for (const auto& word : juce::StringArray::fromTokens(under, false))
                all.push_back(word.toStdString());
        all.push_back(KRV_RENDER_BINARY);
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings held by `all`, so that vector must not change between
        // here and the spawn. The closing null pointer marks the end of the list for the child.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        ToolRun r;
        pid_t pid = 0;
        // The variant that searches PATH, needed when the first word is a bare program name from
        // KRV_RENDER_UNDER. The test's own environment is handed on unchanged.
        const int spawned = posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
        // The action list is needed only for the spawn call, and is freed here before the result
        // is looked at so that both outcomes release it.
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
        {
            ADD_FAILURE() << "cannot start " << KRV_RENDER_BINARY;
            return r;
        }
        int status = 0;
        if (terminal)
        {
            // Drained while the tool runs: a full terminal buffer would stall it.
            char buffer[4096];
            // The exit is checked before the terminal is drained, not after. Text written just
            // before the exit is therefore still picked up by the last pass, which polls with a
            // zero timeout; while the tool runs, each pass waits up to 50 ms for more.
            for (bool exited = false; !exited;)
            {
                exited = waitpid(pid, &status, WNOHANG) == pid;
                pollfd p{master, POLLIN, 0};
                while (poll(&p, 1, exited ? 0 : 50) > 0)
                {
                    const auto n = ::read(master, buffer, sizeof(buffer));
                    if (n <= 0)
                        break;
                    r.err.append(buffer, (size_t)n);
                }
            }
            ::close(slave);
            ::close(master);
        }
        else
        {
            // The log is read only after the child has ended, when everything it wrote is in the
            // file.
            waitpid(pid, &status, 0);
            r.err = logs.getChildFile("stderr").loadFileAsString().toStdString();
        }
        // The same convention a shell uses, so a crash cannot be mistaken for one of the tool's
        // own exit codes 1 and 2.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = logs.getChildFile("stdout").loadFileAsString().toStdString();
        return r;
    }

    // Every entry of the work folder, hidden ones included: temporary files must not survive.
    std::set<std::string> listing() const
    {
        // Paths relative to the work folder, subfolders included, in a set so that two listings
        // compare equal whatever order the file system returns them in.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.getFullPathName().toStdString()))
            names.insert(fs::relative(e.path(), dir.getFullPathName().toStdString()).string());
        return names;
    }

    // Text that does not parse records a failure with the text itself and yields a void value.
    // Looking up keys in that is harmless, so the test goes on and reports its other expectations
    // too.
    static juce::var parseJson(const std::string& text)
    {
        juce::var parsed;
        const auto result = juce::JSON::parse(juce::String(text), parsed);
        EXPECT_TRUE(result.wasOk()) << result.getErrorMessage() << "\n" << text;
        return parsed;
    }

    juce::File dir, logs;
};

TEST_F(RenderCli, RenderedFileEqualsTheProcessorOutputSampleForSample)
{
    struct Case
    {
        const char* name;
        int channels;
        double rate;
        const char* preset;
        std::vector<Setting> settings;
    };
    // From plain to combined: no options at all, a preset alone in mono, and a preset with all
    // four parameters overridden, the last showing that single options win over the preset.
    const Case cases[] = {
        {"stereo 48 kHz, defaults", 2, 48000, nullptr, {}},
        {"mono 44.1 kHz, Loud club", 1, 44100, "Loud club", {}},
        {"stereo 96 kHz, Podcast with overrides", 2, 96000, "Podcast",
         {{"--ceiling", "-2.5", "lm_ceiling", -2.5f},
          {"--release", "300", "lm_release", 300.0f},
          {"--colour", "tape", "lm_color", 2.0f},
          {"--input", "11.3", "lm_input", 11.3f}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Peaks at 0.99, just under full scale and so above the ceiling, which makes the limiter
        // work. Without that the exact comparison below would also pass for a tool that merely
        // copied its input.
        const auto input = programme(c.channels, c.rate, 2.5, 0.99f, 7);
        writeAudio(file("in.wav"), input, c.rate, 32);

        std::vector<std::string> args{path("in.wav"), "-o", path("out.wav"), "--quiet"};
        if (c.preset != nullptr)
            args.insert(args.end(), {"--preset", c.preset});
        for (const auto& s : c.settings)
            args.insert(args.end(), {s.option, s.text});
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;

        const auto output = readAudio(file("out.wav"));
        ASSERT_EQ(output.samples.getNumChannels(), c.channels);
        ASSERT_EQ(output.samples.getNumSamples(), input.getNumSamples());
        EXPECT_EQ(output.rate, c.rate);
        EXPECT_TRUE(output.isFloat) << "a float input keeps float samples by default";
        const auto expected = processorOutput(input, c.rate, c.preset, c.settings);
        // Exact equality is possible because a 32-bit float file holds the processor's output
        // without rounding. Any difference means other settings, other block handling or a shift
        // in time.
        EXPECT_EQ(maxDifference(output.samples, expected), 0.0f);
        EXPECT_GT(maxDifference(output.samples, input), 0.01f) << "the limiter did not act on a hot input";
    }
}

// Below the ceiling, with no gain and the clean colour, the plug-in is a pure delay: once the latency
// is removed each output sample must be its input sample, at every rate (the latency differs).
TEST_F(RenderCli, QuietAudioComesOutUnchangedAndInPlace)
{
    const std::pair<int, double> cases[] = {{2, 48000}, {1, 44100}, {2, 96000}};
    for (const auto& [channels, rate] : cases)
    {
        SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate));
        // A peak of 0.1 is -20 dBFS, well below the default ceiling, so the limiter has nothing to
        // do.
        auto input = programme(channels, rate, 1.0, 0.1f, 3);
        input.setSample(0, 0, 0.09f); // the very first and last samples must survive too
        input.setSample(channels - 1, input.getNumSamples() - 1, -0.09f);
        writeAudio(file("quiet.wav"), input, rate, 32);

        const auto r = run({path("quiet.wav"), "-o", path("quiet-out.wav")});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto output = readAudio(file("quiet-out.wav"));
        ASSERT_EQ(output.samples.getNumSamples(), input.getNumSamples());
        // Compared with the input itself, not with processorOutput: a latency that was wrong in
        // both places would cancel out there, but not here.
        EXPECT_EQ(maxDifference(output.samples, input), 0.0f);
    }
}

TEST_F(RenderCli, JsonReportAgreesWithLibebur128AndTheTextReport)
{
    const double rate = 48000;
    // Twelve seconds give one quiet section between two loud ones, enough for a loudness range
    // above 1 LU and for many 3 s short-term windows.
    const auto input = programme(2, rate, 12.0, 0.9f, 11);
    writeAudio(file("mix.wav"), input, rate, 32);

    const auto r = run({path("mix.wav"), "-o", path("master.wav"), "--preset", "Streaming safe", "--input", "9",
                        "--report", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing but errors belongs on stderr when it is not a terminal";
    const auto report = parseJson(r.out);

    const char* numbers[] = {"sample_rate", "channels", "samples", "duration_seconds", "latency_samples",
                             "input_integrated_lufs", "input_max_short_term_lufs", "input_loudness_range_lu",
                             "input_sample_peak_dbfs", "input_true_peak_dbtp", "output_integrated_lufs",
                             "output_max_short_term_lufs", "output_sample_peak_dbfs", "output_true_peak_dbtp",
                             "output_loudness_range_lu", "max_gain_reduction_db", "render_seconds",
                             "realtime_factor"};
    // A whole number such as 48000 is parsed as an integer and others as doubles, so each numeric
    // type is accepted. A missing key gives a void value and fails here by name.
    for (const char* key : numbers)
        EXPECT_TRUE(report[key].isDouble() || report[key].isInt() || report[key].isInt64()) << key;
    EXPECT_EQ(report["input"].toString(), file("mix.wav").getFullPathName());
    EXPECT_EQ(report["output"].toString(), file("master.wav").getFullPathName());
    EXPECT_EQ((int)report["samples"], input.getNumSamples());
    EXPECT_EQ((int)report["channels"], 2);
    EXPECT_EQ((int)report["latency_samples"], 218);
    EXPECT_EQ(report["preset"].toString(), "Streaming safe");
    // The gain is the one given on the command line; the -1 dBTP ceiling and the 120 ms release
    // below come from the preset, so an override leaves the preset's other values alone.
    EXPECT_DOUBLE_EQ((double)report["settings"]["input_db"], 9.0);
    EXPECT_DOUBLE_EQ((double)report["settings"]["ceiling_dbtp"], -1.0);
    EXPECT_DOUBLE_EQ((double)report["settings"]["release_ms"], 120.0);
    EXPECT_EQ(report["settings"]["colour"].toString(), "Clean");
    EXPECT_EQ(report["format"].toString(), "32-bit float WAV");

    const auto output = readAudio(file("master.wav"));
    // The output is measured from the file as written, the input from the buffer it was written
    // from; at 32-bit float both hold the same samples as the files.
    const auto out = measure(output.samples, rate);
    const auto in = measure(input, rate);
    // Measured on the same samples with the same library: equal up to the report's rounding.
    EXPECT_NEAR((double)report["output_sample_peak_dbfs"], out.samplePeakDb, 0.001);
    EXPECT_NEAR((double)report["output_true_peak_dbtp"], out.truePeakDb, 0.001);
    EXPECT_NEAR((double)report["output_loudness_range_lu"], out.range, 0.001);
    // Before and after, side by side.
    EXPECT_NEAR((double)report["input_sample_peak_dbfs"], in.samplePeakDb, 0.001);
    EXPECT_NEAR((double)report["input_true_peak_dbtp"], in.truePeakDb, 0.001);
    EXPECT_NEAR((double)report["input_loudness_range_lu"], in.range, 0.001);
    // The plug-in's meter against the reference: the same BS.1770 figures within a tenth of a LU.
    EXPECT_NEAR((double)report["output_integrated_lufs"], out.integrated, 0.1);
    EXPECT_NEAR((double)report["output_max_short_term_lufs"], out.maxShortTerm, 0.1);
    EXPECT_NEAR((double)report["input_integrated_lufs"], in.integrated, 0.1);
    EXPECT_NEAR((double)report["input_max_short_term_lufs"], in.maxShortTerm, 0.1);
    EXPECT_GT(out.range, 1.0) << "the test programme should have loud and quiet sections";

    // Gain reduction is reported as a negative number of dB, so more limiting means a smaller
    // value.
    const double reduction = report["max_gain_reduction_db"];
    EXPECT_LT(reduction, -3.0) << "9 dB into a -1 dBTP ceiling must be limited";
    EXPECT_LE(out.samplePeakDb, -1.0 + 1e-4) << "every output sample is clamped to the ceiling";

    // The text report rounds the same figures for reading.
    const auto text = run({path("mix.wav"), "-o", path("master.wav"), "--preset", "Streaming safe", "--input", "9"});
    ASSERT_EQ(text.code, 0) << text.err;
    // Each pattern captures one figure from the text report. The allowed difference is half a unit
    // of its last printed digit: 0.05 for one decimal, 0.005 for two.
    const struct
    {
        const char* pattern;
        const char* key;
        double rounding;
    } figures[] = {
        {R"(output loudness +(-?[0-9.]+) LUFS integrated)", "output_integrated_lufs", 0.05},
        {R"(output peaks .*, (-?[0-9.]+) dBTP true peak)", "output_true_peak_dbtp", 0.005},
        {R"(gain reduction +(-?[0-9.]+) dB)", "max_gain_reduction_db", 0.05},
        {R"(input loudness .*, (-?[0-9.]+) LU range)", "input_loudness_range_lu", 0.05},
        {R"(input peaks .*, (-?[0-9.]+) dBTP true peak)", "input_true_peak_dbtp", 0.005},
    };
    for (const auto& f : figures)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text.out, match, std::regex(f.pattern))) << f.pattern << "\n" << text.out;
        // The extra 1e-9 absorbs the binary error of decimal numbers when a value lies exactly on
        // a rounding boundary.
        EXPECT_NEAR(std::stod(match[1].str()), (double)report[f.key], f.rounding + 1e-9) << f.key;
    }
}

// The report's true peaks are libebur128's reading of the very files, whatever the rate, the
// material or the way the renderer happens to split the audio into blocks (the latency cut leaves
// the first output block an odd length: 301 samples at 44.1 kHz). Tones are where an interpolator
// goes wrong first; 24-bit rows read the dithered file as written.
TEST_F(RenderCli, TruePeaksInTheReportAreLibebur128sOnTheWrittenFiles)
{
    // The order must match the array of names in the loop, which is indexed by the enum's value.
    enum class Material
    {
        tone,
        noise,
        programme
    };
    struct Case
    {
        double rate;
        int channels;
        Material material;
        // Used by the tone cases alone; noise and programme rows leave it at 0.
        double hz;
        const char* ceiling;
        const char* bits;
    };
    // Each of the three rates gets tone, noise and programme, with both ceilings and both output
    // depths spread over the rows.
    const Case cases[] = {
        {44100, 1, Material::tone, 1000, "-0.1", "32f"},  {44100, 1, Material::tone, 1000, "-1", "32f"},
        {44100, 2, Material::tone, 3000, "-0.1", "32f"},  {44100, 1, Material::tone, 9973, "-0.1", "24"},
        {44100, 2, Material::noise, 0, "-0.1", "32f"},    {44100, 2, Material::programme, 0, "-1", "24"},
        {48000, 1, Material::tone, 1000, "-0.1", "32f"},  {48000, 2, Material::tone, 3000, "-1", "24"},
        {48000, 1, Material::tone, 11025, "-0.1", "32f"}, {48000, 2, Material::noise, 0, "-1", "32f"},
        {48000, 1, Material::programme, 0, "-0.1", "32f"}, {96000, 1, Material::tone, 1000, "-0.1", "32f"},
        {96000, 2, Material::tone, 3000, "-0.1", "24"},   {96000, 1, Material::tone, 17000, "-1", "32f"},
        {96000, 2, Material::noise, 0, "-0.1", "32f"},    {96000, 2, Material::programme, 0, "-0.1", "32f"},
    };
    for (const auto& c : cases)
    {
        const char* names[] = {"tone", "noise", "programme"};
        SCOPED_TRACE(std::to_string((int)c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " +
                     names[(int)c.material] + " " + std::to_string((int)c.hz) + " Hz, ceiling " + c.ceiling +
                     ", " + c.bits + " bits");
        juce::AudioBuffer<float> input;
        if (c.material == Material::tone)
            input = sine(c.channels, c.rate, 3.0, -1.0, c.hz);
        else if (c.material == Material::programme)
            input = programme(c.channels, c.rate, 3.0, 0.89f, 5);
        else
        {
            juce::Random random(3);
            // 61 samples more than three seconds, so the length is no round number: at 44.1 kHz
            // 132361 samples.
            input.setSize(c.channels, (int)(3.0 * c.rate) + 61);
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < input.getNumSamples(); ++i)
                    input.setSample(ch, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));
        }
        // The input is stored at 24 bits, which rounds the generated samples. The reference is
        // therefore taken from the file read back, not from this buffer.
        writeAudio(file("in.wav"), input, c.rate, 24);

        // 12 dB of gain on material this loud drives it far over the ceiling, so the output's true
        // peaks are shaped by the limiter.
        const auto r = run({path("in.wav"), "-o", path("out.wav"), "--input", "12", "--ceiling", c.ceiling, "--bits",
                            c.bits, "--report", "json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto report = parseJson(r.out);
        const auto in = measure(readAudio(file("in.wav")).samples, c.rate);
        const auto out = measure(readAudio(file("out.wav")).samples, c.rate);
        EXPECT_NEAR((double)report["input_true_peak_dbtp"], in.truePeakDb, 0.001);
        EXPECT_NEAR((double)report["output_true_peak_dbtp"], out.truePeakDb, 0.001);
    }
}

// Builds one file for each way an input can be unusable, then runs a table of bad command lines.
// Each row must end with its exit code, one line on stderr that names the problem, an empty stdout
// and an unchanged folder.
TEST_F(RenderCli, BadInputGivesOneClearLineAndWritesNothing)
{
    const auto good = programme(2, 48000, 1.0, 0.5f, 5);
    writeAudio(file("good.wav"), good, 48000, 24);
    writeAudio(file("good.flac"), good, 48000, 24);
    writeAudio(file("three.wav"), programme(3, 48000, 0.2, 0.5f, 5), 48000, 16);
    file("text.wav").replaceWithText("not audio at all\n");
    file("folder.wav").createDirectory();
    file("regular-file").replaceWithText("x");
    fs::create_symlink(path("good.wav"), path("link.wav"));
    // The name contains the byte 0xE9, which is not valid UTF-8 on its own. It has to go through
    // rawPath, since path would re-encode it into a different name.
    fs::copy_file(path("good.wav"), rawPath("caf\xE9.wav"));

    juce::MemoryBlock bytes;
    file("good.wav").loadFileAsData(bytes);
    file("truncated.wav").replaceWithData(bytes.getData(), bytes.getSize() * 6 / 10);
    // Cut inside the header: right after the "data" tag (JUCE puts a JUNK chunk before it), and
    // inside its size field.
    const auto* raw = static_cast<const char*>(bytes.getData());
    // Position of the "data" tag from the start of the file. A failed search would give the file's
    // size, so the bound of 200 below also proves that the tag was found, and in the header.
    const auto dataTag = (size_t)(std::search(raw, raw + bytes.getSize(), "data", "data" + 4) - raw);
    ASSERT_LT(dataTag, 200u);
    // Keeps the tag but none of its size field; the next file keeps two of the four size bytes.
    // Both must be reported as truncated rather than taken as files without audio.
    file("cut-after-data-tag.wav").replaceWithData(bytes.getData(), dataTag + 4);
    file("cut-in-data-size.wav").replaceWithData(bytes.getData(), dataTag + 6);
    juce::MemoryBlock flac;
    file("good.flac").loadFileAsData(flac);
    file("truncated.flac").replaceWithData(flac.getData(), flac.getSize() * 6 / 10);
    // Flips some bits of one byte in the middle of the compressed audio. This changes the block in
    // memory, so it has to come after truncated.flac was written from the intact bytes.
    static_cast<char*>(flac.getData())[flac.getSize() / 2] ^= 0x5a;
    file("damaged.flac").replaceWithData(flac.getData(), flac.getSize());

    std::vector<std::string> presetNames;
    for (const auto& row : lm::getFactoryPresets())
        presetNames.push_back(row.name);
    // The refusal must quote the unknown name and list each factory preset. Taking the names from
    // the library keeps this row right when presets are added.
    std::vector<std::string> unknownPreset{"unknown preset 'Loudest'"};
    unknownPreset.insert(unknownPreset.end(), presetNames.begin(), presetNames.end());

    const auto out = path("out.wav");
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        // 1 when a file or folder cannot be used, 2 when the command line itself is refused. A
        // name that is not UTF-8 shows the difference: it gives 1 as an input and 2 as an output.
        int code;
        // Fragments that must all appear in the one error line; the wording around them is free.
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"missing file", {path("missing.wav"), "-o", out}, 1, {"missing.wav", "no such file"}},
        {"not audio", {path("text.wav"), "-o", out}, 1, {"text.wav", "not a WAV, AIFF or FLAC file"}},
        {"a folder as input", {path("folder.wav"), "-o", out}, 1, {"folder.wav", "is a folder"}},
        {"truncated WAV", {path("truncated.wav"), "-o", out}, 1, {"truncated.wav", "truncated"}},
        {"truncated FLAC", {path("truncated.flac"), "-o", out}, 1, {"truncated.flac", "truncated"}},
        {"WAV cut after its data tag", {path("cut-after-data-tag.wav"), "-o", out}, 1, {"cut-after-data-tag.wav", "truncated"}},
        {"WAV cut in its data size", {path("cut-in-data-size.wav"), "-o", out}, 1, {"cut-in-data-size.wav", "truncated"}},
        {"Latin-1 output name", {path("good.wav"), "-o", rawPath("caf\xE9.wav")}, 2, {"caf?.wav", "not valid UTF-8", "0xE9"}},
        {"Latin-1 input name", {rawPath("caf\xE9.wav"), "-o", out}, 1, {"caf?.wav", "not valid UTF-8"}},
        {"damaged FLAC", {path("damaged.flac"), "-o", out}, 1, {"damaged.flac", "damaged"}},
        {"three channels", {path("three.wav"), "-o", out}, 1, {"three.wav", "3 channels", "mono and stereo"}},
        {"unknown preset", {path("good.wav"), "-o", out, "--preset", "Loudest"}, 2, unknownPreset},
        {"ceiling above range", {path("good.wav"), "-o", out, "--ceiling", "0"}, 2, {"--ceiling 0", "-6.0 dBTP to -0.1 dBTP"}},
        {"ceiling below range", {path("good.wav"), "-o", out, "--ceiling", "-6.1"}, 2, {"--ceiling -6.1", "-6.0 dBTP to -0.1 dBTP"}},
        {"input below range", {path("good.wav"), "-o", out, "--input", "-1"}, 2, {"--input -1", "+0.0 dB to +24.0 dB"}},
        {"input above range", {path("good.wav"), "-o", out, "--input", "24.5"}, 2, {"--input 24.5", "+24.0 dB"}},
        {"release below range", {path("good.wav"), "-o", out, "--release", "5"}, 2, {"--release 5", "10 ms to 1000 ms"}},
        {"release above range", {path("good.wav"), "-o", out, "--release", "1001"}, 2, {"--release 1001", "1000 ms"}},
        {"not a number", {path("good.wav"), "-o", out, "--ceiling", "loud"}, 2, {"--ceiling", "'loud'", "not a number"}},
        {"infinite value", {path("good.wav"), "-o", out, "--input", "inf"}, 2, {"--input", "not a number"}},
        {"unknown colour", {path("good.wav"), "-o", out, "--colour", "purple"}, 2, {"'purple'", "clean, warm, tape"}},
        {"output folder missing", {path("good.wav"), "-o", path("nowhere/out.wav")}, 1, {"nowhere", "does not exist"}},
        {"output folder is a file", {path("good.wav"), "-o", path("regular-file/out.wav")}, 1, {"is not a folder"}},
        {"output folder not writable", {path("good.wav"), "-o", "/proc/krv-render-test.wav"}, 1, {"'/proc'"}},
        {"output is the input", {path("good.wav"), "-o", path("good.wav")}, 2, {"good.wav", "is an input file"}},
        {"output is the input, spelt differently", {path("good.wav"), "-o", path("folder.wav/../good.wav")}, 2, {"is an input file"}},
        {"output is the input through a link", {path("good.wav"), "-o", path("link.wav")}, 2, {"is an input file"}},
        {"output name without a known format", {path("good.wav"), "-o", path("out.mp3")}, 2, {"out.mp3", ".wav, .aiff, .aif or .flac"}},
        {"32-bit float into FLAC", {path("good.wav"), "-o", path("out.flac"), "--bits", "32f"}, 2, {"16 or 24 bits"}},
        {"bad bit depth", {path("good.wav"), "-o", out, "--bits", "20"}, 2, {"--bits", "16, 24, 32f"}},
        {"unknown dither", {path("good.wav"), "-o", out, "--dither", "rect"}, 2, {"--dither", "tpdf, none"}},
        {"no jobs", {path("good.wav"), "-o", out, "-j", "0"}, 2, {"-j", "'0'", "1 to"}},
        {"jobs not a whole number", {path("good.wav"), "-o", out, "--jobs=1.5"}, 2, {"--jobs", "'1.5'"}},
        {"screenshot scale between the offered ones", {"--screenshot", path("e.png"), "--screenshot-scale", "1.25"}, 2, {"'1.25'", "1, 1.5, 2"}},
        {"target and input gain", {path("good.wav"), "-o", out, "--target-lufs", "-14", "--input", "3"}, 2, {"drop --input"}},
        {"target above 0 LUFS", {path("good.wav"), "-o", out, "--target-lufs", "3"}, 2, {"--target-lufs 3", "-70 to 0"}},
        {"unknown option", {path("good.wav"), "-o", out, "--louder"}, 2, {"unknown option '--louder'"}},
        {"option without its value", {path("good.wav"), "-o", out, "--ceiling"}, 2, {"--ceiling needs a value"}},
        {"no output", {path("good.wav")}, 2, {"no output given"}},
        {"nothing to do", {}, 2, {"nothing to do"}},
        {"several inputs into a file", {path("good.wav"), path("good.flac"), "-o", path("regular-file")}, 2, {"must name a folder"}},
        {"two inputs of one name", {path("good.wav"), path("folder.wav/../good.wav"), "-o", path("folder.wav")}, 2, {"would both be written"}},
        {"demo with inputs", {"--demo", out, path("good.wav")}, 2, {"--demo", "no input files"}},
        {"picture not named .png", {"--screenshot", path("editor.jpg")}, 2, {"PNG"}},
    };

    // Taken once, after the input files are in place. Comparing each run with it catches partial
    // outputs and leftover temporary files, hidden ones too.
    const auto before = listing();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        const auto lines = r.errLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // rfind with position 0 matches only at the start, so this is a test for the prefix.
        EXPECT_EQ(lines[0].rfind("krv-render: ", 0), 0u) << lines[0];
        for (const auto& part : c.message)
            EXPECT_NE(lines[0].find(part), std::string::npos) << "'" << part << "' missing from: " << lines[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), before) << "a refused or failed run must leave the folder as it was";
        EXPECT_FALSE(juce::File("/proc/krv-render-test.wav").exists());
    }
    juce::MemoryBlock after;
    // Several rows name the input as the output, directly, by another spelling or through a link.
    // The bytes must still be those read before the runs.
    file("good.wav").loadFileAsData(after);
    EXPECT_EQ(after, bytes) << "the input must never be touched";
}

// Tools writing a WAV to a pipe cannot go back to fill in its sizes; the audio runs to the end of
// the file. A header that is finished and promises more than the file holds stays an error (above).
TEST_F(RenderCli, StreamedWavIsReadToTheEndOfTheFile)
{
    const double rate = 44100;
    // A sine at -20 dBFS passes the processor unchanged, so the output can be compared with the
    // plain file sample for sample.
    writeAudio(file("plain.wav"), sine(2, rate, 0.5, -20.0), rate, 16);
    const auto expected = readAudio(file("plain.wav")).samples;
    juce::MemoryBlock plain;
    file("plain.wav").loadFileAsData(plain);
    const auto* raw = static_cast<const char*>(plain.getData());
    // Despite its name this is an offset: the position of the data chunk's 32-bit size field,
    // right behind the four-byte tag.
    const auto dataSize = (size_t)(std::search(raw, raw + plain.getSize(), "data", "data" + 4) - raw) + 4;
    ASSERT_LT(dataSize, 200u);

    // Writing to `-` goes through ffmpeg's pipe output, which cannot seek back. The sizes
    // therefore stay open even though the shell then sends the bytes to a regular file.
    const auto [piped, ignored] = shell("ffmpeg -v error -i " + shellQuoted(path("plain.wav")) + " -f wav - > " +
                                        shellQuoted(path("piped.wav")));
    ASSERT_EQ(piped, 0) << "ffmpeg is needed (scripts/deps.sh installs it)";
    juce::MemoryBlock pipedBytes;
    file("piped.wav").loadFileAsData(pipedBytes);
    // Byte 4 is the first byte of the RIFF size. The mask is needed because char may be signed,
    // where 0xFF would compare as -1.
    ASSERT_EQ(pipedBytes[4] & 0xff, 0xff) << "ffmpeg no longer leaves the RIFF size open on a pipe";

    const struct
    {
        const char* name;
        // The two size fields to write over the finished header. In the last row the data size
        // ends in 0xDB, which leaves 3 bytes over a multiple of the 4-byte stereo frame, so the
        // reader cannot rely on it being whole frames.
        juce::uint32 riffSize, dataSize;
    } cases[] = {
        {"all ones", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"zero", 0, 0},
        {"larger than the file, RIFF size open", 0xFFFFFFFFu, 0x7FFFF000u},
        {"larger than the file, not whole frames", 0x7FFFFFFFu, 0x7FFFFFDBu},
    };
    std::vector<std::pair<std::string, std::string>> inputs{{"ffmpeg through a pipe", "piped.wav"}};
    for (const auto& c : cases)
    {
        // Each row starts from a fresh copy of the finished file, so the sizes of one row do not
        // leak into the next.
        auto bytes = plain;
        auto put = [&](size_t at, juce::uint32 v) {
            for (int k = 0; k < 4; ++k)
                static_cast<unsigned char*>(bytes.getData())[at + (size_t)k] = (unsigned char)(v >> (8 * k));
        };
        put(4, c.riffSize);
        put(dataSize, c.dataSize);
        // The list already holds the ffmpeg file, so the names run from streamed-1.wav to
        // streamed-4.wav.
        const auto name = std::string("streamed-") + std::to_string(inputs.size()) + ".wav";
        file(name.c_str()).replaceWithData(bytes.getData(), bytes.getSize());
        inputs.push_back({c.name, name});
    }

    for (const auto& [label, name] : inputs)
    {
        SCOPED_TRACE(label);
        const auto r = run({path(name.c_str()), "-o", path("out.wav")});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto out = readAudio(file("out.wav"));
        // The length is what shows that the reader ran to the end of the file: with the sizes
        // taken at their word, zero would give no audio and the large ones a truncated file.
        ASSERT_EQ(out.samples.getNumSamples(), expected.getNumSamples());
        EXPECT_EQ(maxDifference(out.samples, expected), 0.0f);
    }
}

// Header fields written by hand, for the forms and faults JUCE's writers never make.
struct RawWav
{
    // The tests fill these fields by position, as in {1, 2, 48000, 12, 0, 1, 3}, so their order is
    // part of how the struct is used; a new field belongs at the end.
    unsigned tag = 1; // 1 PCM, 3 float, 0xFFFE extensible
    unsigned channels = 2;
    juce::uint32 rate = 48000;
    unsigned bits = 16;            // as the header states them
    unsigned containerBits = 0;    // 0: the whole bytes that hold `bits`
    unsigned subFormat = 1;        // extensible only: 1 PCM, 3 float
    // When not set, wavFile computes it from channels and container, 4 bytes for stereo in 16
    // bits. Setting it, to 3 for example, makes a header that contradicts itself.
    std::optional<unsigned> blockAlign;
};

// The AIFF counterpart of RawWav. Left at its defaults it describes a well-formed stereo 16-bit
// file; tests change single fields to bend it.
struct RawAiff
{
    const char* compression = nullptr; // AIFF-C with this type; nullptr: plain AIFF
    unsigned channels = 2;
    std::optional<juce::uint32> frames; // none: as many as the data holds
    unsigned bits = 16;
    double rate = 48000;
    // When not set, aiffFile uses 18, or 22 with a compression type. Setting it to 0 writes a COMM
    // chunk with a header and no contents.
    std::optional<juce::uint32> commSize;
    // Puts the sound chunk first, so a reader going through the file in order meets the audio
    // before it knows its format.
    bool commAfterSound = false;
};

// Quiet audio on the grid of `bits` valid bits (on the 24-bit grid for floats), so that it comes
// back exactly from a 24-bit render that leaves it unchanged.
juce::AudioBuffer<float> gridAudio(int channels, int bits, int frames = 4837)
{
    auto b = sine(channels, 48000, frames / 48000.0, -20.0);
    // Steps per unit of amplitude: 2048 for 12 bits, 8 for 4 bits. On the 4-bit grid the 0.1 sine
    // reaches 0.8 of a step and is rounded to -1, 0 or 1 step, so its samples are 0 or ±0.125.
    // Depths above 24 use the 24-bit grid.
    const double scale = std::ldexp(1.0, std::min(bits, 24) - 1);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample(c, i, (float)(std::round(b.getSample(c, i) * scale) / scale));
    return b;
}

// The samples as a container of `containerBits` holds them, left-aligned; 8 bits are unsigned in WAV.
juce::MemoryBlock sampleBytes(const juce::AudioBuffer<float>& audio, int containerBits, bool isFloat, bool bigEndian,
                              bool unsigned8)
{
    // Writes frame by frame with the channels interleaved, the order both WAV and AIFF use.
    juce::MemoryOutputStream out;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < audio.getNumChannels(); ++c)
        {
            const double v = audio.getSample(c, i);
            // Holds one sample's bit pattern in its low bytes. An integer is scaled to the
            // container, not to the valid bits: one step of 12-bit audio is 1/2048, which becomes
            // 16 in a 16-bit container and leaves the low four bits zero. There is no clipping, so
            // the audio must stay below full scale.
            std::uint64_t word;
            if (isFloat && containerBits == 64)
                std::memcpy(&word, &v, 8);
            else if (isFloat)
            {
                const float f = (float)v;
                std::uint32_t w;
                std::memcpy(&w, &f, 4);
                word = w;
            }
            else
                word = (std::uint64_t)(std::int64_t)std::llround(v * std::ldexp(1.0, containerBits - 1)) +
                       (unsigned8 && containerBits == 8 ? 128 : 0);
            const int bytes = containerBits / 8;
            // Little-endian output starts with the low byte, big-endian with the high one: for 24
            // bits the shifts are 0, 8, 16 or 16, 8, 0. Negative values come out in two's
            // complement because the unused upper bytes are simply not written.
            for (int k = 0; k < bytes; ++k)
                out.writeByte((char)(word >> (8 * (bigEndian ? bytes - 1 - k : k))));
        }
    return out.getMemoryBlock();
}

juce::MemoryBlock wavFile(const RawWav& w, const juce::MemoryBlock& data)
{
    // Rounds the valid bits up to whole bytes: 4 gives 8, 12 gives 16, 20 gives 24.
    const unsigned container = w.containerBits != 0 ? w.containerBits : (w.bits + 7) / 8 * 8;
    const unsigned align = w.blockAlign.value_or(w.channels * container / 8);
    juce::MemoryOutputStream out;
    const bool extensible = w.tag == 0xFFFE;
    const int fmtSize = extensible ? 40 : 16;
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: the 4-byte form type, the format chunk with its 8-byte
    // header, and the data chunk with its own.
    out.writeInt(4 + 8 + fmtSize + 8 + (int)data.getSize());
    out.write("WAVEfmt ", 8);
    out.writeInt(fmtSize);
    out.writeShort((short)w.tag);
    out.writeShort((short)w.channels);
    out.writeInt((int)w.rate);
    out.writeInt((int)(w.rate * align));
    out.writeShort((short)align);
    // A plain header states the valid bits here. The extensible form states the container size
    // instead and gives the valid bits in a field of its own further down.
    out.writeShort((short)(extensible ? container : w.bits));
    if (extensible)
    {
        const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // Counts the bytes that follow this field: 2 for the valid bits, 4 for the channel mask, 2
        // for the sub-format and 14 for the rest of its identifier. With these 22 and the field
        // itself the format chunk grows from 16 to 40 bytes.
        out.writeShort(22);
        out.writeShort((short)w.bits);
        out.writeInt(w.channels == 1 ? 4 : 3);
        out.writeShort((short)w.subFormat);
        out.write(tail, sizeof(tail));
    }
    out.write("data", 4);
    out.writeInt((int)data.getSize());
    out << data;
    return out.getMemoryBlock();
}

juce::MemoryBlock aiffFile(const RawAiff& a, const juce::MemoryBlock& data)
{
    // Bytes per frame with the sample size rounded up to whole bytes. A sample size of 0 makes
    // this 0, which the next line guards against before dividing.
    const unsigned frameBytes = a.channels * ((a.bits + 7) / 8);
    const auto frames = a.frames.value_or(frameBytes > 0 ? (juce::uint32)(data.getSize() / frameBytes) : 0u);
    juce::MemoryOutputStream comm, sound, out;
    // 18 is 2 bytes for channels, 4 for frames, 2 for the sample size and 10 for the rate; a
    // compression type adds 4.
    const juce::uint32 commSize = a.commSize.value_or(a.compression != nullptr ? 22u : 18u);
    comm.write("COMM", 4);
    comm.writeIntBigEndian((int)commSize);
    if (commSize > 0)
    {
        comm.writeShortBigEndian((short)a.channels);
        comm.writeIntBigEndian((int)frames);
        comm.writeShortBigEndian((short)a.bits);
        // The rate as an 80-bit extended number.
        auto mantissa = (std::uint64_t)a.rate;
        int shift = 0;
        // Shifts the rate up until its top bit is set, as the extended format stores it. 48000 has
        // its highest bit at position 15, so the shift is 48 and the exponent becomes 16383 + 63 -
        // 48 = 16398. The rate must be at least 1, or there is no bit to bring up and the loop
        // does not end.
        while ((mantissa & (std::uint64_t)1 << 63) == 0)
            mantissa <<= 1, ++shift;
        comm.writeShortBigEndian((short)(16383 + 63 - shift));
        comm.writeInt64BigEndian((juce::int64)mantissa);
        if (a.compression != nullptr)
            comm.write(a.compression, 4);
    }
    sound.write("SSND", 4);
    // The chunk size includes the 8 bytes of offset and block size that precede the samples.
    sound.writeIntBigEndian((int)data.getSize() + 8);
    sound.writeInt64(0); // offset and block size
    sound << data;
    // The chunks are built separately and joined only here, so their order can be swapped without
    // touching their contents.
    const auto* first = a.commAfterSound ? &sound : &comm;
    const auto* second = a.commAfterSound ? &comm : &sound;
    out.write("FORM", 4);
    out.writeIntBigEndian((int)(4 + comm.getDataSize() + sound.getDataSize()));
    out.write(a.compression != nullptr ? "AIFC" : "AIFF", 4);
    out << first->getMemoryBlock() << second->getMemoryBlock();
    return out.getMemoryBlock();
}

// A second format chunk after the audio, which JUCE's reader would take over the first.
// The same file as RF64, as recorders write it past 4 GB: the RIFF and data sizes move to a ds64
// chunk, and their 32-bit fields hold 0xFFFFFFFF. With `negativeDataSize`, ds64's data size has
// its top bit set and the data chunk keeps its own size: readers that take the 64-bit size as
// signed then go by the chunk's.
juce::MemoryBlock asRf64(const juce::MemoryBlock& wav, bool negativeDataSize = false)
{
    const auto* bytes = static_cast<const char*>(wav.getData());
    juce::int64 dataSize = 0;
    // Everything behind the 12 bytes of "RIFF", size and "WAVE", which are written anew below.
    std::vector<char> chunks(bytes + 12, bytes + wav.getSize());
    for (size_t at = 0; at + 8 <= chunks.size();)
    {
        juce::uint32 size;
        // The size is copied out before the field may be overwritten with 0xFF. The step to the
        // next chunk uses the copy; the field itself would send the walk past the end.
        std::memcpy(&size, chunks.data() + at + 4, 4);
        if (std::memcmp(chunks.data() + at, "data", 4) == 0)
        {
            dataSize = size;
            if (!negativeDataSize)
                std::memset(chunks.data() + at + 4, 0xff, 4);
        }
        // Chunks start at even offsets, so one of odd size is followed by a padding byte that its
        // size does not include.
        at += 8 + size + (size & 1);
    }
    juce::MemoryOutputStream out;
    out.write("RF64", 4);
    out.writeInt(-1);
    out.write("WAVE", 4);
    out.write("ds64", 4);
    out.writeInt(28);
    // The 64-bit RIFF size: 4 bytes of form type, 36 for the ds64 chunk (8 of header and 28 of
    // contents) and the copied chunks.
    out.writeInt64((juce::int64)(4 + 36 + chunks.size()));
    out.writeInt64(negativeDataSize ? (juce::int64)((juce::uint64)dataSize | (1ull << 63)) : dataSize);
    // Sample frames, counted at 4 bytes each, so the input has to be 16-bit stereo; the callers
    // pass nothing else.
    out.writeInt64(dataSize / 4);
    out.writeInt(0);
    out.write(chunks.data(), chunks.size());
    return out.getMemoryBlock();
}

// Appends a format chunk that describes the audio differently from the first, as float instead of
// PCM. A reader that lets the last one win would turn the samples into noise.
juce::MemoryBlock withSecondFormat(juce::MemoryBlock wav)
{
    juce::MemoryOutputStream out;
    out << wav;
    out.write("fmt ", 4);
    out.writeInt(16);
    out.writeShort(3); // float
    out.writeShort(2);
    out.writeInt(48000);
    out.writeInt(192000);
    out.writeShort(4);
    out.writeShort(16);
    auto bytes = out.getMemoryBlock();
    // The appended 24 bytes are included in the RIFF size. Otherwise they would lie outside the
    // RIFF form and a reader could rightly ignore them.
    const auto riff = (juce::uint32)bytes.getSize() - 8;
    std::memcpy(static_cast<char*>(bytes.getData()) + 4, &riff, 4);
    return bytes;
}

// The FORM size as given, whatever the chunks inside hold.
juce::MemoryBlock withFormSize(juce::MemoryBlock aiff, juce::uint32 size)
{
    // AIFF sizes are big-endian, so the highest byte goes first: 8 is stored as 0, 0, 0, 8. The
    // argument is a copy, and the caller's block stays as it was.
    for (int k = 0; k < 4; ++k)
        static_cast<unsigned char*>(aiff.getData())[4 + k] = (unsigned char)(size >> (24 - 8 * k));
    return aiff;
}

// Container forms the readers do not take as they stand: a depth that is not a whole number of
// bytes, and doubles. Each is read sample for sample, alone and after a loud file in a batch.
TEST_F(RenderCli, LegalContainerFormsAreReadExactly)
{
    struct Case
    {
        const char* name;
        // For the cases stored as doubles `bits` is 24, the grid of the test audio, not the 64
        // bits of the container.
        int channels, bits;
        // Turns the expected audio into the bytes of a complete file in the form under test.
        std::function<juce::MemoryBlock(const juce::AudioBuffer<float>&)> make;
    };
    const Case cases[] = {
        {"pcm12.wav", 2, 12, [](const auto& a) { return wavFile({1, 2, 48000, 12}, sampleBytes(a, 16, false, false, true)); }},
        {"pcm20.wav", 1, 20, [](const auto& a) { return wavFile({1, 1, 48000, 20}, sampleBytes(a, 24, false, false, true)); }},
        {"pcm4.wav", 1, 4, [](const auto& a) { return wavFile({1, 1, 48000, 4}, sampleBytes(a, 8, false, false, true)); }},
        {"float64.wav", 2, 24, [](const auto& a) { return wavFile({3, 2, 48000, 64}, sampleBytes(a, 64, true, false, false)); }},
        {"float64-extensible.wav", 1, 24, [](const auto& a) { return wavFile({0xFFFE, 1, 48000, 64, 64, 3}, sampleBytes(a, 64, true, false, false)); }},
        {"pcm7.aiff", 1, 7, [](const auto& a) { RawAiff f; f.channels = 1; f.bits = 7; return aiffFile(f, sampleBytes(a, 8, false, true, false)); }},
        {"pcm12.aiff", 2, 12, [](const auto& a) { RawAiff f; f.bits = 12; return aiffFile(f, sampleBytes(a, 16, false, true, false)); }},
        {"pcm20-sowt.aifc", 2, 20, [](const auto& a) { RawAiff f; f.compression = "sowt"; f.bits = 20; return aiffFile(f, sampleBytes(a, 24, false, false, false)); }},
    };
    // A loud file of another form goes first in the batch, so anything a job kept from it, be it
    // limiter state or read settings, would disturb the quiet files behind it.
    writeAudio(file("loud.wav"), programme(2, 48000, 0.5, 0.99f, 4), 48000, 24);
    file("alone").createDirectory();
    file("batch").createDirectory();
    std::vector<std::string> batch{path("loud.wav")};
    std::map<std::string, juce::AudioBuffer<float>> expected;
    for (const auto& c : cases)
    {
        expected[c.name] = gridAudio(c.channels, c.bits);
        const auto bytes = c.make(expected[c.name]);
        file(c.name).replaceWithData(bytes.getData(), bytes.getSize());
        batch.push_back(path(c.name));
        const auto r = run({path(c.name), "-o", path("alone"), "--bits", "24"});
        // A plain EXPECT, so one refused form does not hide the results of the others.
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    }
    // A single job renders the files one after another, which puts the quiet files behind the loud
    // one in the same worker.
    batch.insert(batch.end(), {"-o", path("batch"), "--bits", "24", "-j", "1"});
    const auto r = run(batch);
    EXPECT_EQ(r.code, 0) << r.err;

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The tool writes .aifc inputs as .aiff and keeps other extensions, so the expected name
        // is derived the same way.
        const auto outName = juce::File(c.name).getFileNameWithoutExtension() +
                             (juce::String(c.name).endsWith(".aifc") ? ".aiff" : juce::File(c.name).getFileExtension());
        for (const char* folder : {"alone", "batch"})
        {
            SCOPED_TRACE(folder);
            const auto out = file(folder).getChildFile(outName);
            ASSERT_TRUE(out.existsAsFile());
            const auto audio = readAudio(out);
            ASSERT_EQ(audio.samples.getNumChannels(), c.channels);
            ASSERT_EQ(audio.samples.getNumSamples(), expected[c.name].getNumSamples());
            // Both the test audio and the 24-bit output lie on grids where each value fits
            // exactly, so even one wrong low bit shows.
            EXPECT_EQ(maxDifference(audio.samples, expected[c.name]), 0.0f);
        }
    }
}

// What the readers would misread is refused in one line, naming the header's values unsigned,
// as the file states them; in a batch the other files go on.
TEST_F(RenderCli, HeadersTheReadersWouldMisreadAreRefused)
{
    const auto stereo = gridAudio(2, 16, 480);
    const auto pcm16 = sampleBytes(stereo, 16, false, false, true);
    const auto pcm16be = sampleBytes(stereo, 16, false, true, false);
    const auto pcm24 = sampleBytes(stereo, 24, false, false, true);
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        std::vector<std::string> message;
    };
    // Builds a RawAiff from its defaults and one change, so each row in the table shows just what
    // is wrong with its file.
    auto aiff = [](auto change) {
        RawAiff a;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"float16.wav", wavFile({3, 2, 48000, 16}, pcm16), {"16-bit samples as floating point"}},
        {"extensible-float24.wav", wavFile({0xFFFE, 2, 48000, 24, 24, 3}, pcm24), {"24-bit samples as floating point"}},
        {"block-size.wav", wavFile({1, 2, 48000, 12, 0, 1, 3}, pcm16), {"block size of 3 bytes", "2 channels of 12-bit"}},
        {"many-channels.wav", wavFile({1, 65535, 48000, 16}, pcm16), {"65535 channels"}},
        {"high-rate.wav", wavFile({1, 2, 3000000000u, 16}, pcm16), {"3000000000 Hz"}},
        {"fl32-on-16.aifc", aiffFile(aiff([](auto& a) { a.compression = "fl32"; }), pcm16be), {"16-bit samples as 32-bit floating point"}},
        {"FL32-on-64.aifc", aiffFile(aiff([](auto& a) { a.compression = "FL32"; a.bits = 64; }), pcm16be), {"64-bit samples as 32-bit floating point"}},
        {"size0.aiff", aiffFile(aiff([](auto& a) { a.bits = 0; a.frames = 480; }), pcm16be), {"sample size of 0"}},
        {"comm0.aiff", aiffFile(aiff([](auto& a) { a.commSize = 0u; }), pcm16be), {"COMM chunk is too short (0 bytes)"}},
        {"comm-last.aiff", aiffFile(aiff([](auto& a) { a.commAfterSound = true; }), pcm16be), {"sound data comes before its COMM chunk"}},
        {"long.aiff", aiffFile(aiff([](auto& a) { a.frames = 3000000000u; }), pcm16be), {"promises 3000000000 samples", "holds 480"}},
        {"second-fmt.wav", withSecondFormat(wavFile({1, 2, 48000, 16}, pcm16)), {"second 'fmt ' chunk"}},
        {"second-fmt-rf64.wav", asRf64(withSecondFormat(wavFile({1, 2, 48000, 16}, pcm16))), {"second 'fmt ' chunk"}},
        {"second-fmt-rf64-signed-size.wav", asRf64(withSecondFormat(wavFile({1, 2, 48000, 16}, pcm16)), true),
         {"second 'fmt ' chunk"}},
        {"form-ends-in-comm.aiff", withFormSize(aiffFile({}, pcm16be), 8), {"no sound data"}},
    };
    // The one valid file goes first in the batch; it must still be rendered although the files
    // after it are refused.
    writeAudio(file("good.wav"), stereo, 48000, 16);
    file("batch").createDirectory();
    std::vector<std::string> batch{path("good.wav")};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        file(c.name).replaceWithData(c.bytes.getData(), c.bytes.getSize());
        batch.push_back(path(c.name));
        const auto r = run({path(c.name), "-o", path("out.wav")});
        // Alone, each file ends with code 1 and a single line that names the file and quotes the
        // header value at fault. A value such as 3000000000 does not fit a signed 32-bit number,
        // so a signed reading would print it as negative.
        EXPECT_EQ(r.code, 1);
        const auto lines = r.errLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        for (const auto& part : std::vector<std::string>{c.name}) // the file is named
            EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
        for (const auto& part : c.message)
            EXPECT_NE(lines[0].find(part), std::string::npos) << "'" << part << "' missing from: " << lines[0];
        EXPECT_FALSE(file("out.wav").exists());
    }

    // An input whose output name maps to no format fails on its own turn too.
    file("good.wav").copyFileTo(file("song.xyz"));
    // This file's contents are valid and its extension is not, so its failure has to come on its
    // own turn instead of stopping the batch before it starts.
    batch.push_back(path("song.xyz"));
    batch.insert(batch.end(), {"-o", path("batch")});
    const auto r = run(batch);
    EXPECT_EQ(r.code, 1);
    const auto lines = r.errLines();
    // One line for each table row, one for song.xyz and one for the summary. With 15 rows that
    // makes 17 lines, and the summary reads 16 of 17 files failed.
    EXPECT_EQ(lines.size(), std::size(cases) + 2) << r.err;
    EXPECT_NE(r.err.find("song.xyz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(std::size(cases) + 1) + " of " + std::to_string(std::size(cases) + 2) +
                         " files failed"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(file("batch/good.wav").existsAsFile());
}

// sox and ffmpeg users pipe audio: `-` reads a WAV from standard input (also the streamed form,
// with no sizes in its header) and `-o -` writes one to standard output, the report to standard
// error. The input is kept in a temporary file, which goes on every way out, an interrupt included.
TEST_F(RenderCli, StandardInputAndOutputCarryAWav)
{
    // 48000 frames are exactly one second, the length the report is checked for further down.
    const auto expected = gridAudio(2, 16, 48000);
    writeAudio(file("plain.wav"), expected, 48000, 16);
    juce::MemoryBlock bytes;
    file("plain.wav").loadFileAsData(bytes);
    const auto* raw = static_cast<const char*>(bytes.getData());
    const auto dataSize = (size_t)(std::search(raw, raw + bytes.getSize(), "data", "data" + 4) - raw) + 4;
    ASSERT_LT(dataSize, 200u);
    // Overwrites the RIFF size and the data size with 0xFF bytes, the header a program leaves when
    // it writes to a pipe.
    for (const size_t at : {(size_t)4, dataSize})
        std::memset(static_cast<char*>(bytes.getData()) + at, 0xFF, 4);
    file("streamed.wav").replaceWithData(bytes.getData(), bytes.getSize());
    // Temporary files are sent here through TMPDIR, so that anything left behind can be counted at
    // the end.
    file("tmp").createDirectory();
    file("out").createDirectory();

    const auto tool = "TMPDIR=" + shellQuoted(path("tmp")) + " " + shellQuoted(KRV_RENDER_BINARY);
    const auto in = shellQuoted(path("streamed.wav"));
    const auto out = [&](const char* name) { return shellQuoted(path("out") + "/" + name); };
    const struct
    {
        const char* name;
        std::string command;
        // False for the loudness target, which raises the gain; the other rows must return the
        // input exactly.
        bool unchanged;
    } cases[] = {
        {"stdin.wav", tool + " - -o " + out("stdin.wav") + " < " + in, true},
        {"stdout.wav", tool + " - -o - < " + in + " > " + out("stdout.wav") + " 2> " + shellQuoted(path("report")), true},
        {"dev-stdin.wav", "cat " + in + " | " + tool + " /dev/stdin -o " + out("dev-stdin.wav"), true},
        {"target.wav", tool + " - -o " + out("target.wav") + " --target-lufs -14 < " + in, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The braces group the whole command so that its stray output is discarded, and "ok" is
        // printed only when it exits with 0. In the row with a pipe that is the exit status of the
        // tool, the last command in it.
        const auto [code, text] = shell("{ " + c.command + "; } > /dev/null && echo ok");
        ASSERT_EQ(text, "ok\n") << text;
        const auto audio = readAudio(file("out").getChildFile(c.name));
        ASSERT_EQ(audio.samples.getNumSamples(), expected.getNumSamples());
        if (c.unchanged)
            EXPECT_EQ(maxDifference(audio.samples, expected), 0.0f);
        else
            EXPECT_GT(audio.samples.getMagnitude(0, audio.samples.getNumSamples()),
                      1.8f * expected.getMagnitude(0, expected.getNumSamples())); // +6 dB
    }
    const auto report = file("report").loadFileAsString();
    // With the audio on stdout the report has gone to stderr, which the shell wrote to this file.
    EXPECT_TRUE(report.startsWith("- -> -\n")) << report;
    EXPECT_TRUE(report.contains("48000 Hz, stereo, 1.00 s")) << report;

    // Killed while it still waits for the rest of its input.
    ::unlink(path("fifo").c_str());
    // A named pipe lets the test decide when the input ends, which a regular file cannot.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The shell keeps the writing end open as descriptor 3, so the tool receives 1000 bytes and
    // then waits instead of seeing the end of its input. The signal hits it in that state, and the
    // expected 143 is 128 + 15 for SIGTERM.
    const auto [code, status] = shell("(" + tool + " - -o " + out("killed.wav") + " < " + shellQuoted(path("fifo")) +
                                      " & pid=$!; exec 3> " + shellQuoted(path("fifo")) + "; head -c 1000 " + in +
                                      " >&3; sleep 1; kill -TERM $pid; wait $pid; echo $?)");
    EXPECT_EQ(status, "143\n");
    // Two counts, visible entries and names starting with a dot, so that a hidden temporary file
    // is noticed too.
    EXPECT_EQ(file("tmp").getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*") +
                  file("tmp").getNumberOfChildFiles(juce::File::findFilesAndDirectories, ".*"),
              0);
    EXPECT_FALSE(file("out/killed.wav").exists());
}

// No gain, no limiting, the clean colour: the plug-in is a pure delay, so the file must come back
// bit for bit at its own depth (and at a deeper one), with no dither.
TEST_F(RenderCli, UnchangedAudioComesBackBitForBit)
{
    const struct
    {
        const char* input;
        int inputBits;
        const char* output;
        const char* bitsOption;
        int expectedBits;
    } cases[] = {
        {"s16.wav", 16, "o16.wav", nullptr, 16},
        {"s24.wav", 24, "o24.wav", nullptr, 24},
        {"s24.flac", 24, "o24.flac", nullptr, 24},
        {"s16.aiff", 16, "o16.aiff", nullptr, 16},
        {"s8.wav", 8, "o8.wav", nullptr, 8},
        {"s16b.wav", 16, "o16-as-24.wav", "24", 24},
    };
    const double rate = 48000;
    // -3 dBFS: every positive sample from half scale up, where a writer scaling by 2^(n-1) - 1
    // comes out one step low; still under the -1 dBTP ceiling.
    const auto source = sine(2, rate, 0.5, -3.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.output);
        // Writing rounds the sine to the input's depth, so the output is compared with the file
        // read back and not with `source`.
        writeAudio(file(c.input), source, rate, c.inputBits);
        std::vector<std::string> args{path(c.input), "-o", path(c.output), "--report", "json"};
        if (c.bitsOption != nullptr)
            args.insert(args.end(), {"--bits", c.bitsOption});
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto in = readAudio(file(c.input));
        const auto out = readAudio(file(c.output));
        EXPECT_EQ(out.bits, c.expectedBits);
        ASSERT_EQ(out.samples.getNumSamples(), in.samples.getNumSamples());
        EXPECT_EQ(maxDifference(out.samples, in.samples), 0.0f);
        const auto report = parseJson(r.out);
        EXPECT_EQ(report["bits"].toString(), juce::String(c.expectedBits));
        // With audio that fits the output depth exactly, dither would only add noise, and the
        // comparison above would fail.
        EXPECT_FALSE((bool)report["dither_applied"]);
    }
}

// A quiet 24-bit tone raised 12 dB no longer fits 16 bits. Against the float render, TPDF dither of
// one LSB peak adds to the rounding error: sqrt(1/12 + 1/6) = 0.5 LSB RMS; rounding alone 0.29.
TEST_F(RenderCli, DitherWhereTheOutputCannotHoldTheAudio)
{
    const double rate = 48000;
    writeAudio(file("quiet.wav"), sine(2, rate, 1.0, -40.0, 1000.0), rate, 24);
    // The same gain rendered to float gives the signal before rounding to 16 bits. At -40 dBFS
    // plus 12 dB it stays far below the ceiling, so the two renders differ by rounding and dither
    // alone.
    ASSERT_EQ(run({path("quiet.wav"), "-o", path("float.wav"), "--input", "12", "--bits", "32f"}).code, 0);
    const auto reference = readAudio(file("float.wav")).samples;

    const struct
    {
        const char* dither; // nullptr: the default
        // Bounds around the figures above: 0.4 to 0.6 encloses 0.5 with dither, 0.24 to 0.33
        // encloses 0.29 without. The ranges do not overlap, so each proves which of the two was
        // done.
        double lowLsb, highLsb;
        bool applied;
    } cases[] = {{nullptr, 0.4, 0.6, true}, {"tpdf", 0.4, 0.6, true}, {"none", 0.24, 0.33, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.dither ? c.dither : "default");
        std::vector<std::string> args{path("quiet.wav"), "-o", path("16.wav"), "--input", "12", "--bits", "16",
                                      "--report", "json"};
        if (c.dither != nullptr)
            args.insert(args.end(), {"--dither", c.dither});
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto out = readAudio(file("16.wav"));
        ASSERT_EQ(out.bits, 16);
        // One step of a 16-bit file is 1/32768 of full scale, so this expresses the error in
        // steps.
        const double lsb = rmsDifference(out.samples, reference) * 32768.0;
        EXPECT_GE(lsb, c.lowLsb);
        EXPECT_LE(lsb, c.highLsb);
        EXPECT_EQ((bool)parseJson(r.out)["dither_applied"], c.applied);
    }
}

// SIGKILL leaves a render no chance to remove its temporary file; the next run into the folder does,
// once it is old and nobody holds its lock.
TEST_F(RenderCli, LeftoversOfAKilledRenderGoOnTheNextRunIntoTheFolder)
{
    writeAudio(file("mix.wav"), programme(2, 48000, 0.5, 0.5f, 2), 48000, 16);
    // A leftover is known by its leading dot, the output's name, a hexadecimal part and the ending
    // .part. The last three rows each miss a piece of that and must stay. The second row belongs
    // to a different output name and still goes.
    const struct
    {
        const char* name;
        // Ten minutes counts as old and one minute does not, so the limit the tool uses lies
        // between them.
        int minutesOld;
        bool locked; // as a render still writing holds it
        bool removed;
    } cases[] = {
        {".master.wav.1a2b3c4d.part", 30, false, true},
        {".mix.wav.ff.part", 10, false, true},
        {".master.wav.5e6f7a8b.part", 1, false, false},
        {".master.wav.0badf00d.part", 30, true, false},
        {"master.wav.1a2b3c4d.part", 30, false, false},
        {".notes.part", 30, false, false},
        {".master.wav.1a2b3c4d.partial", 30, false, false},
    };
    std::vector<int> locks;
    for (const auto& c : cases)
    {
        file(c.name).replaceWithText("half a render");
        // Set after the text is written, since writing would move the time back to now.
        fs::last_write_time(path(c.name), fs::file_time_type::clock::now() - std::chrono::minutes(c.minutesOld));
        if (c.locked)
        {
            // The lock lasts as long as the descriptor is open, so the descriptors are collected
            // and closed only after the run has been checked.
            locks.push_back(::open(path(c.name).c_str(), O_RDONLY));
            ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
        }
    }
    const auto r = run({path("mix.wav"), "-o", path("master.wav")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& c : cases)
        EXPECT_EQ(file(c.name).exists(), !c.removed) << c.name;
    for (int fd : locks)
        ::close(fd);
}

TEST_F(RenderCli, TargetLoudnessIsReachedThroughTheInputGain)
{
    const double rate = 48000;
    // Drum-like: noise bursts on every 8th over a bass tone, peaking at -20 dBFS (about -29 LUFS).
    writeAudio(file("loop.wav"), programme(2, rate, 5.0, 0.1f, 21), rate, 24);
    const struct
    {
        const char* name;
        const char* target;
        const char* ceiling;
        // Whether a gain between 0 and 24 dB can meet the target under the given ceiling. The two
        // rows with false miss it on opposite sides, too loud and too quiet.
        bool reached;
    } cases[] = {
        {"streaming", "-14", "-1", true},
        {"louder than 24 dB into -6 dBTP can make it", "-2", "-6", false},
        {"quieter than the input itself", "-60", "-1", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = run({path("loop.wav"), "-o", path("out.wav"), "--target-lufs", c.target, "--ceiling",
                            c.ceiling, "--report", "json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto report = parseJson(r.out);
        const double target = std::stod(c.target);
        const double output = report["output_integrated_lufs"];
        EXPECT_EQ((bool)report["target_reached"], c.reached);
        // The distance is signed: positive when the output is louder than the target, negative
        // when it falls short.
        EXPECT_NEAR((double)report["target_distance_lu"], output - target, 0.002);
        if (c.reached)
        {
            EXPECT_EQ(r.err, "");
            EXPECT_NEAR(output, target, 0.1);
            EXPECT_GT((double)report["settings"]["input_db"], 0.0);
            // Another meter on the written file.
            const auto [code, text] = shell("ffmpeg -nostats -hide_banner -i " + shellQuoted(path("out.wav")) +
                                            " -af ebur128 -f null - 2>&1");
            ASSERT_EQ(code, 0) << text;
            std::smatch match;
            // ffmpeg prints running values as it goes, with the same labels. Starting at the last
            // "Summary:" makes sure that the final figure is the one compared.
            const auto summary = text.substr(text.rfind("Summary:"));
            ASSERT_TRUE(std::regex_search(summary, match, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << text;
            EXPECT_NEAR(std::stod(match[1].str()), target, 0.1 + 1e-9);
        }
        else
        {
            // Missing the target is not an error: the exit code is 0, one warning goes to stderr
            // and the closest result is still written.
            const auto lines = r.errLines();
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_NE(lines[0].find("warning"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("out of reach"), std::string::npos) << lines[0];
            EXPECT_GT(std::abs(output - target), 0.1);
            EXPECT_TRUE(juce::File(path("out.wav")).existsAsFile()) << "the nearest is rendered";
        }
    }

    // Each file of a batch gets its own gain: a copy 6 dB quieter needs about 6 dB more (at -23 LUFS
    // the limiter hardly works, so the gains differ by the level).
    const auto loud = readAudio(file("loop.wav"));
    auto quiet = loud.samples;
    // Half the amplitude is 6.02 dB less, so the second file should need about that much more
    // gain.
    quiet.applyGain(0.5f);
    writeAudio(file("quiet-loop.wav"), quiet, rate, 24);
    file("batch").createDirectory();
    const auto r = run({path("loop.wav"), path("quiet-loop.wav"), "-o", path("batch"), "--target-lufs", "-23",
                        "--report", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto files = parseJson(r.out)["files"];
    ASSERT_EQ(files.size(), 2);
    // Entries follow the order of the arguments, so index 0 is the original and index 1 the
    // quieter copy.
    EXPECT_NEAR((double)files[1]["settings"]["input_db"] - (double)files[0]["settings"]["input_db"], 6.0, 0.25);
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR((double)files[i]["output_integrated_lufs"], -23.0, 0.1);
}

TEST_F(RenderCli, ParallelBatchGivesTheSameFilesAndOrderAsASerialOne)
{
    const char* names[] = {"a.wav", "b.wav", "c.wav", "d.flac"};
    // Length and seed differ from file to file, so results that were mixed up between jobs could
    // not pass as equal.
    for (int i = 0; i < 4; ++i)
        writeAudio(file(names[i]), programme(2, 44100, 1.0 + 0.3 * i, 0.9f, 30 + i), 44100, 24);
    juce::MemoryBlock bytes;
    file("a.wav").loadFileAsData(bytes);
    // Half a WAV is refused as truncated. Placed second, it tests that the order holds around a
    // failure.
    file("b.wav").replaceWithData(bytes.getData(), bytes.getSize() / 2); // fails in second place

    std::map<std::string, ToolRun> runs;
    for (const char* jobs : {"1", "3"})
    {
        // A folder for each run, so the two sets of files can be compared byte by byte afterwards.
        const auto folder = std::string("out-") + jobs;
        file(folder.c_str()).createDirectory();
        std::vector<std::string> args{"-j", jobs, "--preset", "Loud club", "--report", "json", "-o", path(folder.c_str())};
        for (const char* n : names)
            args.push_back(path(n));
        runs[jobs] = run(args);
        EXPECT_EQ(runs[jobs].code, 1);
    }
    // Messages have to come in the order of the arguments, not in the order in which the jobs end.
    EXPECT_EQ(runs["1"].err, runs["3"].err);
    const auto serial = parseJson(runs["1"].out), parallel = parseJson(runs["3"].out);
    ASSERT_EQ(parallel["files"].size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(parallel["files"][i]["input"].toString(), serial["files"][i]["input"].toString());
    // The failed file leaves no gap in the list: a.wav, c.wav and d.flac take indices 0 to 2, and
    // b.wav appears under the errors.
    EXPECT_EQ(parallel["files"][1]["input"].toString(), file("c.wav").getFullPathName());
    EXPECT_EQ(parallel["errors"][0]["input"].toString(), file("b.wav").getFullPathName());
    for (const char* n : {"a.wav", "c.wav", "d.flac"})
    {
        juce::MemoryBlock one, three;
        file((std::string("out-1/") + n).c_str()).loadFileAsData(one);
        file((std::string("out-3/") + n).c_str()).loadFileAsData(three);
        // A missing file loads as an empty block, and two empty blocks are equal, so the size is
        // checked first.
        EXPECT_GT(one.getSize(), 1000u);
        EXPECT_EQ(one, three) << n;
    }
}

TEST_F(RenderCli, FailedRenderKeepsThePreviousOutput)
{
    writeAudio(file("good.wav"), programme(2, 48000, 1.0, 0.5f, 5), 48000, 16);
    juce::MemoryBlock bytes;
    file("good.wav").loadFileAsData(bytes);
    file("cut.wav").replaceWithData(bytes.getData(), bytes.getSize() / 2);
    // Any content will do as the earlier output; text makes it plain that the file was not
    // touched.
    file("master.wav").replaceWithText("yesterday's master");
    const auto before = listing();

    const auto r = run({path("cut.wav"), "-o", path("master.wav")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(file("master.wav").loadFileAsString(), "yesterday's master");
    // Besides the old output this rules out a temporary file left next to it.
    EXPECT_EQ(listing(), before);
}

TEST_F(RenderCli, BatchGoesOnPastABadFileAndNamesItAtTheEnd)
{
    const auto a = programme(2, 48000, 1.2, 0.9f, 1);
    const auto c = programme(1, 44100, 0.8, 0.9f, 2);
    writeAudio(file("a.wav"), a, 48000, 24);
    writeAudio(file("c.flac"), c, 44100, 16);
    juce::MemoryBlock bytes;
    file("a.wav").loadFileAsData(bytes);
    file("b.wav").replaceWithData(bytes.getData(), bytes.getSize() / 3);
    file("masters").createDirectory();

    for (const bool json : {false, true})
    {
        SCOPED_TRACE(json ? "json" : "text");
        // The folder is emptied for the second round, so files from the first cannot stand in for
        // missing ones.
        file("masters").deleteRecursively();
        file("masters").createDirectory();
        std::vector<std::string> args{path("a.wav"), path("b.wav"), path("c.flac"), "-o", path("masters")};
        if (json)
            args.insert(args.end(), {"--report", "json"});
        const auto r = run(args);
        EXPECT_EQ(r.code, 1);

        const auto lines = r.errLines();
        // One line when the bad file fails and one at the end that names it again, in both report
        // modes.
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_NE(lines[0].find("b.wav"), std::string::npos);
        EXPECT_NE(lines[0].find("truncated"), std::string::npos);
        EXPECT_NE(lines[1].find("1 of 3 files failed"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("b.wav"), std::string::npos) << lines[1];

        std::set<std::string> written;
        for (const auto& e : fs::directory_iterator(path("masters")))
            written.insert(e.path().filename().string());
        EXPECT_EQ(written, (std::set<std::string>{"a.wav", "c.flac"}));
        const auto outA = readAudio(file("masters/a.wav"));
        const auto outC = readAudio(file("masters/c.flac"));
        EXPECT_EQ(outA.samples.getNumSamples(), a.getNumSamples());
        EXPECT_EQ(outC.samples.getNumSamples(), c.getNumSamples());
        EXPECT_EQ(outA.bits, 24);
        EXPECT_EQ(outC.bits, 16);
        EXPECT_EQ(outC.samples.getNumChannels(), 1);

        if (json)
        {
            const auto report = parseJson(r.out);
            // The rendered files and the failed one are in separate lists, so the second entry
            // under "files" is c.flac although it was the third argument.
            ASSERT_EQ(report["files"].size(), 2);
            ASSERT_EQ(report["errors"].size(), 1);
            EXPECT_EQ(report["files"][0]["output"].toString(), file("masters/a.wav").getFullPathName());
            EXPECT_EQ(report["files"][1]["output"].toString(), file("masters/c.flac").getFullPathName());
            EXPECT_EQ(report["errors"][0]["input"].toString(), file("b.wav").getFullPathName());
            EXPECT_TRUE(report["errors"][0]["error"].toString().contains("truncated"));
        }
        else
        {
            EXPECT_NE(r.out.find(path("a.wav") + " -> " + path("masters/a.wav")), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(path("c.flac") + " -> " + path("masters/c.flac")), std::string::npos) << r.out;
        }
    }
}

TEST_F(RenderCli, OutputFormatFollowsTheNameAndBitDepthTheInput)
{
    struct Case
    {
        const char* input;
        int inputBits;
        const char* output;
        const char* bitsOption; // nullptr: the default
        int expectedBits;
        bool expectedFloat;
    };
    // Rows without an option keep the input's depth, except where the output format cannot store
    // it; rows with one change it up and down.
    const Case cases[] = {
        {"in16.wav", 16, "out16.wav", nullptr, 16, false},
        {"in24.wav", 24, "out24.flac", nullptr, 24, false},
        {"in16.aiff", 16, "out16.aif", nullptr, 16, false},
        {"in32.wav", 32, "out-from-float.flac", nullptr, 24, false}, // FLAC cannot hold float: 24 bits
        {"in16b.wav", 16, "out32.wav", "32f", 32, true},
        {"in24b.flac", 24, "out16.aiff", "16", 16, false},
    };
    const double rate = 44100;
    const auto source = programme(2, rate, 1.0, 0.95f, 9);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.output);
        writeAudio(file(c.input), source, rate, c.inputBits);
        std::vector<std::string> args{path(c.input), "-o", path(c.output), "--preset", "Warm master"};
        if (c.bitsOption != nullptr)
            args.insert(args.end(), {"--bits", c.bitsOption});
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;

        const auto in = readAudio(file(c.input));
        const auto out = readAudio(file(c.output));
        EXPECT_EQ(out.bits, c.expectedBits);
        EXPECT_EQ(out.isFloat, c.expectedFloat);
        EXPECT_EQ(out.rate, rate);
        // Takes the first two letters behind the dot, "wa", "ai" or "fl", which also lets .aif
        // match the name of the AIFF format.
        EXPECT_TRUE(out.format.startsWithIgnoreCase(juce::File(c.output).getFileExtension().substring(1, 3)))
            << out.format;
        ASSERT_EQ(out.samples.getNumSamples(), in.samples.getNumSamples());
        // Within two steps of the output's quantisation of what the processor makes of the input.
        const auto expected = processorOutput(in.samples, rate, "Warm master", {});
        // For 16 bits this is 2/32768, and with the factor 2 below the limit is 4/32768, about
        // 0.00012. A float output has to agree within 2e-7.
        const float step = c.expectedFloat ? 1e-7f : 2.0f / (float)(1 << (c.expectedBits - 1));
        EXPECT_LE(maxDifference(out.samples, expected), 2.0f * step);
    }
}

TEST_F(RenderCli, DemoProgrammeIsTwentySecondsThatMakeTheLimiterWork)
{
    const auto loud = run({"--demo", path("demo.wav"), "--preset", "Demo loud", "--report", "json"});
    ASSERT_EQ(loud.code, 0) << loud.err;
    const auto report = parseJson(loud.out);
    // The demo has no input file, so the report has no path to give.
    EXPECT_TRUE(report["input"].isVoid());
    EXPECT_EQ(report["preset"].toString(), "Demo loud");
    EXPECT_LT((double)report["max_gain_reduction_db"], -6.0);
    EXPECT_LE((double)report["output_sample_peak_dbfs"], -0.5 + 1e-4);
    EXPECT_TRUE(std::isfinite((double)report["output_integrated_lufs"]));
    EXPECT_TRUE(std::isfinite((double)report["output_max_short_term_lufs"]));

    const auto demo = readAudio(file("demo.wav"));
    EXPECT_EQ(demo.rate, 48000.0);
    EXPECT_EQ(demo.samples.getNumChannels(), 2);
    // Exactly 960000 samples: the latency is cut from the demo as well and leaves neither a gap
    // nor a tail.
    EXPECT_EQ(demo.samples.getNumSamples(), 20 * 48000);
    EXPECT_EQ(demo.bits, 24);

    // Hot enough that even the default settings have peaks to catch.
    const auto plain = run({"--demo", path("demo-init.wav"), "--report", "json"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    // Any negative value will do; it shows that the limiter acted at least once.
    EXPECT_LT((double)parseJson(plain.out)["max_gain_reduction_db"], 0.0);

    // Synthesised, not recorded: every run gives the same file.
    ASSERT_EQ(run({"--demo", path("demo-again.wav"), "--preset", "Demo loud", "-q"}).code, 0);
    juce::MemoryBlock first, second;
    file("demo.wav").loadFileAsData(first);
    file("demo-again.wav").loadFileAsData(second);
    EXPECT_EQ(first, second);
}

TEST_F(RenderCli, ListsThePresetsWithTheirValues)
{
    const auto r = run({"--list-presets"});
    ASSERT_EQ(r.code, 0) << r.err;
    juce::StringArray lines;
    lines.addLines(r.out);
    for (const auto& row : lm::getFactoryPresets())
    {
        SCOPED_TRACE(row.name);
        int matches = 0;
        // The name must be followed by two spaces, so a preset whose name merely begins with
        // another's is not counted as that one.
        for (const auto& line : lines)
            if (line.trim().startsWith(juce::String(row.name) + "  "))
            {
                ++matches;
                // The colour's enum value picks the name, so this list has to keep the order of
                // the enum.
                const auto colour = juce::StringArray{"Clean", "Warm", "Tape"}[(int)row.colour];
                EXPECT_TRUE(line.contains(juce::String(row.ceilingDb, 1) + " dBTP")) << line;
                EXPECT_TRUE(line.trimEnd().endsWith(colour)) << line;
            }
        EXPECT_EQ(matches, 1);
    }
}

TEST_F(RenderCli, ProgressBarOnlyOnATerminalForLongFiles)
{
    writeAudio(file("long.wav"), programme(2, 48000, 6.0, 0.5f, 4), 48000, 16);
    writeAudio(file("short.wav"), programme(2, 48000, 2.0, 0.5f, 4), 48000, 16);
    const struct
    {
        const char* input;
        bool quiet;
        // The bar depends on the length of the audio as well as on the terminal: 6 s are enough
        // for one, 2 s are not, and --quiet suppresses it in any case.
        bool expectBar;
    } cases[] = {{"long.wav", false, true}, {"long.wav", true, false}, {"short.wav", false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.input) + (c.quiet ? " --quiet" : ""));
        std::vector<std::string> args{path(c.input), "-o", path("out.wav")};
        if (c.quiet)
            args.push_back("--quiet");
        const auto r = runOnTerminal(args);
        ASSERT_EQ(r.code, 0) << r.err;
        if (c.expectBar)
        {
            EXPECT_NE(r.err.find("long.wav ["), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
        }
        else
        {
            // Nothing at all may reach the terminal, not even control sequences for clearing a
            // line.
            EXPECT_EQ(r.err, "");
        }
        EXPECT_NE(r.out.find("output loudness"), std::string::npos) << "the report stays on stdout";
    }
}

// At 50 columns a long name would wrap the bar onto a new line at every redraw.
TEST_F(RenderCli, ProgressBarStaysOnOneLineOfANarrowTerminal)
{
    const std::string name = "final-mix-of-the-album-version-twelve-for-the-mastering-engineer-v12.wav";
    writeAudio(file(name.c_str()), programme(2, 48000, 6.0, 0.5f, 4), 48000, 16);
    for (const unsigned short columns : {50, 24})
    {
        SCOPED_TRACE(columns);
        const auto r = runOnTerminal({path(name.c_str()), "-o", path("out.wav")}, columns);
        ASSERT_EQ(r.code, 0) << r.err;
        // A line break would move the bar down the screen, so each redraw has to return to the
        // start of the line instead.
        EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
        juce::StringArray draws;
        // Removes the clear-line sequence and splits at the carriage returns, which leaves one
        // string for each drawing of the bar as it appeared on the screen.
        draws.addTokens(juce::String::fromUTF8(r.err.data(), (int)r.err.size()).replace("\x1b[2K", ""), "\r", "");
        draws.removeEmptyStrings();
        ASSERT_FALSE(draws.isEmpty());
        // Strictly shorter than the terminal, since many terminals move to the next line once the
        // last column is filled.
        for (const auto& d : draws)
            EXPECT_LT(d.length(), (int)columns) << d;
        EXPECT_TRUE(draws.joinIntoString("|").contains("100%")) << r.err;
        if (columns >= 50)
            EXPECT_TRUE(draws[0].contains("v12.wav")) << "the end of the name is kept: " << draws[0];
    }
}

TEST_F(RenderCli, ScreenshotIsWrittenOrClearlyUnavailable)
{
    writeAudio(file("mix.wav"), programme(2, 48000, 2.0, 0.9f, 8), 48000, 24);
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        // The complete contents of the folder after the run, so an unexpected audio file or
        // leftover fails as surely as a missing picture.
        std::set<std::string> files;
        float scale;
    } cases[] = {
        {"settings only", {"--screenshot", path("editor.png"), "--preset", "Tape master"}, {"mix.wav", "editor.png"}, 1},
        {"after a render",
         {path("mix.wav"), "-o", path("master.wav"), "--screenshot", path("editor.png")},
         {"mix.wav", "master.wav", "editor.png"}, 1},
        {"twice the size",
         {path("mix.wav"), "-o", path("master.wav"), "--screenshot", path("editor.png"), "--screenshot-scale", "2"},
         {"mix.wav", "master.wav", "editor.png"}, 2},
        {"one and a half times the size",
         {"--screenshot", path("editor.png"), "--screenshot-scale", "1.5"}, {"mix.wav", "editor.png"}, 1.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Outputs of the previous row are removed, so the picture examined below can only come
        // from this run.
        file("editor.png").deleteFile();
        file("master.wav").deleteFile();
        const auto r = run(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(listing(), c.files);
        const auto image = juce::ImageFileFormat::loadFrom(file("editor.png"));
        ASSERT_TRUE(image.isValid()) << "not a picture";
        // The editor is 880 by 450 at scale 1, which makes 1320 by 675 at 1.5 and 1760 by 900 at
        // 2.
        EXPECT_EQ(image.getWidth(), (int)(880 * c.scale));
        EXPECT_EQ(image.getHeight(), (int)(450 * c.scale));
    }
}
//==============================================================================
// The picture of a render (--plot).

bool near(juce::Colour a, juce::Colour b, int tolerance = 24)
{
    // Compares red, green and blue separately and ignores alpha. The tolerance allows for pixels
    // that smoothing or an overlay has shifted slightly.
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// Pixels of `colour` in the picture's column x between rows top and bottom (1600 x 900 units).
std::vector<int> rowsOf(const juce::Image& image, float x, float top, float bottom, juce::Colour colour, float scale = 1)
{
    // Arguments are in layout units and are scaled here, but the rows returned are pixels of the
    // image. The bottom row is not included.
    std::vector<int> rows;
    const int px = (int)(x * scale);
    for (int y = (int)(top * scale); y < (int)(bottom * scale); ++y)
        if (near(image.getPixelAt(px, y), colour))
            rows.push_back(y);
    return rows;
}

int redPixelsInTruePeakLane(const juce::Image& image, float fromX, float toX)
{
    // Reads the picture at scale 1, where units and pixels are the same.
    const auto& lane = krvrender::PictureLayout::truePeak;
    int count = 0;
    for (int x = (int)fromX; x < (int)toX; ++x)
        count += (int)rowsOf(image, (float)x, lane.getY(), lane.getBottom(), krvui::Palette::vuRed).size();
    return count;
}

TEST_F(RenderCli, PlotGivesOnePictureOfEachRenderAndNoneOfAFailure)
{
    writeAudio(file("a.wav"), programme(2, 48000, 2.0, 0.9f, 1), 48000, 24);
    writeAudio(file("b.wav"), programme(1, 44100, 2.0, 0.9f, 2), 44100, 24);
    file("bad.wav").replaceWithText("not audio");
    ASSERT_TRUE(file("out").createDirectory());
    ASSERT_TRUE(file("pictures").createDirectory());
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::map<std::string, int> pictures; // name: scale
    } cases[] = {
        {"one file", {path("a.wav"), "-o", path("out/a.flac"), "--plot", path("a.png")}, 0, {{"a.png", 1}}},
        {"twice the size",
         {path("b.wav"), "-o", path("out/b.wav"), "--plot", path("b.png"), "--screenshot-scale", "2"},
         0,
         {{"b.png", 2}}},
        {"a batch, named after the outputs",
         {path("a.wav"), path("bad.wav"), path("b.wav"), "-o", path("out"), "--plot", path("pictures") + "/"},
         1,
         {{"pictures/a.png", 1}, {"pictures/b.png", 1}}},
        {"a bad file", {path("bad.wav"), "-o", path("out/bad.wav"), "--plot", path("bad.png")}, 1, {}},
        {"one picture name for several files",
         {path("a.wav"), path("b.wav"), "-o", path("out"), "--plot", path("both.png")},
         2,
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removes each picture a row of the table might produce, so one left from an earlier row
        // cannot satisfy or spoil this one.
        for (const char* old : {"a.png", "b.png", "bad.png", "both.png", "pictures/a.png", "pictures/b.png"})
            file(old).deleteFile();
        const auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        std::set<std::string> pngs, expected;
        // Subfolders are listed with their path, as in pictures/a.png, which is how the table
        // names them.
        for (const auto& name : listing())
            if (juce::String(name).endsWith(".png"))
                pngs.insert(name);
        for (const auto& [name, scale] : c.pictures)
        {
            expected.insert(name);
            const auto image = juce::ImageFileFormat::loadFrom(file(name.c_str()));
            ASSERT_TRUE(image.isValid()) << name;
            EXPECT_EQ(image.getWidth(), krvrender::PictureLayout::width * scale) << name;
            EXPECT_EQ(image.getHeight(), krvrender::PictureLayout::height * scale) << name;
        }
        EXPECT_EQ(pngs, expected) << "no picture of a failed render, and nothing left half-written";
    }
}

// Silence, then a steady tone: the output's loudness line is absent over the silence and sits on the
// tone's integrated loudness over the tone; a hard render shows no window over the ceiling.
TEST_F(RenderCli, PlotDrawsTheLoudnessWhereItIsAndNoWindowOverTheCeiling)
{
    using krvrender::PictureLayout;
    const double rate = 48000;
    auto input = sine(1, rate, 10.0, -14.0);
    // The first 4 s become digital silence; the tone runs from there to 10 s.
    input.clear(0, 0, (int)(4.0 * rate));
    writeAudio(file("tone.wav"), input, rate, 24);
    const auto r = run({path("tone.wav"), "-o", path("tone-out.wav"), "--plot", path("tone.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto image = juce::ImageFileFormat::loadFrom(file("tone.png"));
    ASSERT_TRUE(image.isValid());
    // The gates of the integrated measurement leave the silence out, so this is the loudness of
    // the tone although the file is nearly half silent.
    const double integrated = measure(readAudio(file("tone-out.wav")).samples, rate).integrated;

    const auto& lane = PictureLayout::loudness;
    // Turns a time into a column of the lane: 10 s span its whole width, so 5 s lies in the
    // middle.
    const auto xAt = [&](double seconds) { return lane.getX() + (float)(seconds / 10.0) * lane.getWidth(); };
    // Each of these lies more than 3 s after the tone starts at 4 s, so a short-term window ending
    // there holds nothing but tone.
    for (double t : {7.5, 8.7, 9.8})
    {
        SCOPED_TRACE(t);
        const auto rows = rowsOf(image, xAt(t), lane.getY(), lane.getBottom(), krvui::Palette::amber);
        ASSERT_FALSE(rows.empty()) << "no output loudness line over the tone";
        // Allows for the thickness of the line and its soft edges; a wider spread would mean a
        // second line or a slope.
        EXPECT_LE(rows.back() - rows.front(), 3) << "one line, not several";
        // Row y spans y to y + 1.
        EXPECT_NEAR(0.5 * (rows.front() + rows.back()) + 0.5, PictureLayout::loudnessY(integrated), 1.0);
    }
    for (double t : {1.0, 3.0})
        EXPECT_TRUE(rowsOf(image, xAt(t), lane.getY(), lane.getBottom(), krvui::Palette::amber).empty())
            << "silence has no loudness to draw, at " << t << " s";

    // Nearly full-scale material with 18 dB of gain is about as hard as the limiter can be driven
    // here, yet no window may be marked.
    writeAudio(file("hot.wav"), programme(2, 44100, 6.0, 0.99f, 4), 44100, 24);
    const auto hot = run({path("hot.wav"), "-o", path("hot-out.wav"), "--input", "18", "--ceiling", "-0.1",
                          "--report", "json", "--plot", path("hot.png")});
    ASSERT_EQ(hot.code, 0) << hot.err;
    EXPECT_LT((double)parseJson(hot.out)["max_gain_reduction_db"], -10.0) << "the limiter should work hard";
    const auto hotImage = juce::ImageFileFormat::loadFrom(file("hot.png"));
    ASSERT_TRUE(hotImage.isValid());
    EXPECT_EQ(redPixelsInTruePeakLane(hotImage, 0.0f, (float)PictureLayout::width), 0);
}

// The red marking, on the drawing code alone: a real render never goes over the ceiling.
TEST(RenderPicture, MarksInRedOnlyTheWindowsOverTheCeiling)
{
    using krvrender::PictureLayout;
    // Drawing text and images needs JUCE's graphical side running, which nothing else in this test
    // starts.
    juce::ScopedJuceInitialiser_GUI gui;
    krvrender::FileReport report;
    report.output = "/masters/song.wav";
    report.sampleRate = 48000;
    report.numChannels = 2;
    // 480000 samples at 48 kHz are 10 s, the duration also given to the timeline below.
    report.measurements.samples = 480000;
    report.settings.values[1] = -1.0f; // the ceiling
    const struct
    {
        const char* name;
        // The comparison follows the two decimals of the report: -0.996 is printed as -1.00, level
        // with the ceiling, while -0.99 stays above it.
        float peakDb;
        bool red;
        float scale;
    } cases[] = {
        {"half a dB over", -0.5f, true, 1},
        {"a hundredth over, as the report would print it", -0.99f, true, 1},
        {"half a dB over, twice the size", -0.5f, true, 2},
        {"on the ceiling", -1.0f, false, 1},
        {"below the report's rounding", -0.996f, false, 1},
    };
    // Distance of the marked window from the left edge of the lane, in layout units.
    const int over = 700;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        krvrender::Timeline timeline(PictureLayout::columns(c.scale), 10.0);
        // All columns start with a peak 2 dB below the ceiling, so red can come from the one
        // column changed next.
        for (auto& span : timeline.outputTruePeak)
            span.add(-3.0f);
        // The timeline has a column for each pixel, so at twice the size unit 700 is column 1400.
        const int column = (int)((float)over * c.scale);
        // Adding a value widens the span, so it is emptied first to hold the tested peak and
        // nothing of the -3 dB.
        timeline.outputTruePeak[(size_t)column] = {};
        timeline.outputTruePeak[(size_t)column].add(c.peakDb);
        const auto image = krvrender::RenderPicture(timeline, report).draw(c.scale);
        ASSERT_EQ(image.getWidth(), (int)(PictureLayout::width * c.scale));

        const auto& lane = PictureLayout::truePeak;
        const float x = lane.getX() + (float)over;
        int here = 0, elsewhere = 0;
        // Advances by one pixel: a whole unit at scale 1, half a unit at scale 2.
        for (float px = lane.getX(); px < lane.getRight(); px += 1.0f / c.scale)
        {
            const int n = (int)rowsOf(image, px, lane.getY(), lane.getBottom(), krvui::Palette::vuRed, c.scale).size();
            (std::abs(px - x) <= 6.0f ? here : elsewhere) += n;
        }
        // Red within 6 units of the window counts as its mark, which may be drawn wider than one
        // column; red farther away is an error in any row.
        EXPECT_EQ(here > 0, c.red);
        EXPECT_EQ(elsewhere, 0);
    }
}

// Every value lands on the columns its stretch of samples covers: a short file spreads one value
// wide, a long one keeps the lowest and highest of many; no value leaves a column empty.
TEST(RenderPicture, TimelineKeepsEachColumnsLowestAndHighest)
{
    // 1000 samples over 100 columns are 10 samples each, so samples 100 to 200 cover columns 10 to
    // 19.
    krvrender::TimelineRecorder shortFile(100, 1000, 1000.0); // 1 s over 100 columns
    shortFile.add(&krvrender::Timeline::outputShortTerm, 100, 200, -9.0);
    // Minus infinity is the loudness of silence. It must leave columns 30 to 39 empty rather than
    // record a lowest value there.
    shortFile.add(&krvrender::Timeline::outputShortTerm, 300, 400, -std::numeric_limits<double>::infinity());
    const auto& a = shortFile.timeline().outputShortTerm;
    for (int c = 0; c < 100; ++c)
    {
        SCOPED_TRACE(c);
        EXPECT_EQ(!a[(size_t)c].empty(), c >= 10 && c < 20);
    }
    EXPECT_EQ(a[10].low, -9.0f);

    // Here a column spans 100000 samples. The thousand values of 100 samples each fill exactly the
    // first one and run through 0 to -6.
    krvrender::TimelineRecorder longFile(10, 1000000, 1000.0);
    for (int i = 0; i < 1000; ++i)
        longFile.add(&krvrender::Timeline::gainReduction, i * 100, (i + 1) * 100, -(i % 7));
    const auto& b = longFile.timeline().gainReduction;
    EXPECT_EQ(b[0].low, -6.0f);
    EXPECT_EQ(b[0].high, 0.0f);
    // The last value ends at sample 100000, where column 1 begins, so the end of a stretch does
    // not count as part of it.
    EXPECT_TRUE(b[1].empty());
}
} // namespace

// The loudness-target search on a model of a render: output loudness rising dB for dB with the
// gain up to the limiter's threshold, then ever flatter.
TEST(TargetSearch, FindsTheNearestGainOrSaysTheTargetIsOutOfReach)
{
    // Steps are tenths of a dB. Both branches give -12 at 8 dB, so the curve has no jump; at the
    // maximum of 24 dB it reaches about -6.5, which puts a target of -3 out of reach.
    const auto model = [](int step) {
        const double gain = step / 10.0;
        return gain < 8.0 ? -20.0 + gain : -12.0 + 3.0 * std::log1p((gain - 8.0) / 3.0);
    };
    const struct
    {
        double target;
        bool reached;
        std::optional<float> inputDb; // when known in advance
    } cases[] = {
        {-14.0, true, {}},   // below the threshold: the gain is the difference
        {-9.0, true, {}},    // on the flat part, where each step adds little
        {-3.0, false, 24.0f}, // out of reach: the most gain there is
        {-30.0, false, 0.0f}, // quieter than the input: no gain
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        // Counts how often each step is measured. In the tool a measurement is a whole render, so
        // a repeated one would be wasted time.
        std::map<int, int> calls;
        const auto result = krvrender::searchInputGain(
            c.target, [&](int step) { return ++calls[step], model(step); }, 240);
        EXPECT_EQ(result.reached, c.reached);
        EXPECT_EQ(result.passes, (int)calls.size());
        for (const auto& [step, n] : calls)
            EXPECT_EQ(n, 1) << "step " << step << " measured again";
        if (c.inputDb)
            EXPECT_EQ(result.inputDb, *c.inputDb);
        // Nothing on the 0.1 dB grid comes nearer by more than the search's aim of 0.02 LU.
        const int chosen = (int)std::lround(result.inputDb * 10.0f);
        // Tries all 241 steps of the model as a check on the few the search looked at.
        for (int step = 0; step <= 240; ++step)
            EXPECT_LE(std::abs(model(chosen) - c.target), std::abs(model(step) - c.target) + 0.02 + 1e-9) << step;
        // A bound on the cost: at most 12 renders where going through the grid would take 241.
        EXPECT_LE(result.passes, 12);
    }

    // Silence has no integrated loudness at any gain.
    const auto silent = krvrender::searchInputGain(-14.0, [](int) { return -HUGE_VAL; }, 240);
    // With minus infinity at each gain there is nothing to steer by; the search has to stop,
    // report failure and leave the gain at 0.
    EXPECT_FALSE(silent.reached);
    EXPECT_EQ(silent.inputDb, 0.0f);
}
