// The whole engine through lm::Processor: wiring and latency, block-size invariance, non-finite
// input, the ceiling matrix (with libebur128 true peak) and the real-time rules (no allocation,
// no lock in processBlock), and the whole chain against the JUCE-based path it replaced.
//
// This executable replaces the global operator new/delete, malloc and the pthread locking calls
// with counting versions (only when no sanitizer is active), so it must stay its own test binary.
#include "engine/colour/ColourStage.h"
#include "engine/limiter/TruePeakLimiter.h"
#include "processor/Processor.h"

#include "support/Ebur128TruePeak.h"
#include "support/EngineSignals.h"
#include "support/ProcessorDriver.h"
#include "support/JuceOversampler.h"
#include "support/KernelSets.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

//==============================================================================
// Counting allocator and lock interposition.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define KRV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang reports its sanitizers through __has_feature, not through the __SANITIZE_ macros tested
// first. The test is nested because a preprocessor without __has_feature could not parse the call,
// even behind a defined() in the same condition.
#define KRV_SANITIZED 1
#endif
#endif
#ifndef KRV_SANITIZED
// Defined as 0 and not left undefined, because the value is also used as an ordinary C++
// expression: CeilingMatrixNoSampleAboveTheCeiling tests it with a plain if and in a printf
// argument.
#define KRV_SANITIZED 0
#endif
// The sanitizers bring their own allocator and lock interceptors.
#define KRV_COUNTING (!KRV_SANITIZED)

namespace counting
{
// Only the thread that opened a Scope counts, so nothing a helper thread does can interfere.
thread_local bool active = false;
// One set per thread, like active. A Scope zeroes them, so a value means something only between
// opening that Scope and the next one on the same thread.
thread_local long news = 0, deletes = 0, mallocs = 0, frees = 0, locks = 0;

// A plain copy of the counters. It stays valid after counting has ended, so a test can compare and
// print it while gtest allocates freely.
struct Totals
{
    long news, deletes, mallocs, frees, locks;
};

// Counts what the current thread does between construction and stop(). Scopes do not nest: an
// inner one would zero the outer one's counts and, on ending, switch counting off for both.
struct Scope
{
    Scope()
    {
        news = deletes = mallocs = frees = locks = 0;
        active = true;
    }
    // Covers a region left without stop(), for example by a failed ASSERT. After stop() it changes
    // nothing.
    ~Scope() { active = false; }
    // Ends the counted region before reading the counters. Call it ahead of any EXPECT, since
    // building a failure message allocates and would be counted too.
    Totals stop()
    {
        active = false;
        return {news, deletes, mallocs, frees, locks};
    }
};

// Runs inside malloc and the locking calls, so it must not allocate or lock itself: that would
// recurse. The argument is thread-local, so the reference is to the calling thread's own counter
// and needs no atomics.
inline void count(long& counter)
{
    if (active)
        ++counter;
}
} // namespace counting

#if KRV_COUNTING
// Definitions in the executable come first in dynamic symbol lookup, so calls from shared
// libraries land here as well. The work is passed on to glibc's __libc_ entry points and not to
// functions found with dlsym, because dlsym may allocate and would come back into malloc.
extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);

    void* malloc(size_t n)
    {
        counting::count(counting::mallocs);
        return __libc_malloc(n);
    }
    void* calloc(size_t a, size_t b)
    {
        counting::count(counting::mallocs);
        return __libc_calloc(a, b);
    }
    // Counted as one allocation and no free, even when the block has to move. For the real-time
    // test a single count is enough to fail.
    void* realloc(void* p, size_t n)
    {
        counting::count(counting::mallocs);
        return __libc_realloc(p, n);
    }
    void* memalign(size_t alignment, size_t n)
    {
        counting::count(counting::mallocs);
        return __libc_memalign(alignment, n);
    }
    // Shares __libc_memalign with memalign and posix_memalign, so blocks from all three can be
    // given back through the free below.
    void* aligned_alloc(size_t alignment, size_t n)
    {
        counting::count(counting::mallocs);
        return __libc_memalign(alignment, n);
    }
    // Reports failure through its return value, as POSIX has it, and leaves *out untouched then.
    // The aligned operator new relies on the 0 for success.
    int posix_memalign(void** out, size_t alignment, size_t n)
    {
        counting::count(counting::mallocs);
        void* p = __libc_memalign(alignment, n);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        if (p != nullptr) // free(nullptr) does nothing: an empty juce::HeapBlock going out of scope
            counting::count(counting::frees);
        __libc_free(p);
    }
}

namespace
{
// RTLD_NEXT finds the next definition after this executable in the search order, which is the
// library's own function. A lookup by name from the start would return the wrapper here, and it
// would call itself without end.
template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
using SpinFn = int (*)(pthread_spinlock_t*);
using SemFn = int (*)(sem_t*);
} // namespace

extern "C"
{
    // The real function is looked up on the first call and kept in the static. Counting comes
    // before the call, so a lock is on record however long the thread then waits for it.
    int pthread_mutex_lock(pthread_mutex_t* m)
    {
        static const auto real = next<MutexFn>("pthread_mutex_lock");
        counting::count(counting::locks);
        return real(m);
    }
    // An attempt counts whether or not it gets the mutex, so a ScopedTryLock in processBlock would
    // also show up as a lock.
    int pthread_mutex_trylock(pthread_mutex_t* m)
    {
        static const auto real = next<MutexFn>("pthread_mutex_trylock");
        counting::count(counting::locks);
        return real(m);
    }
    int pthread_rwlock_rdlock(pthread_rwlock_t* l)
    {
        static const auto real = next<RwFn>("pthread_rwlock_rdlock");
        counting::count(counting::locks);
        return real(l);
    }
    int pthread_rwlock_wrlock(pthread_rwlock_t* l)
    {
        static const auto real = next<RwFn>("pthread_rwlock_wrlock");
        counting::count(counting::locks);
        return real(l);
    }
    int pthread_spin_lock(pthread_spinlock_t* l)
    {
        static const auto real = next<SpinFn>("pthread_spin_lock");
        counting::count(counting::locks);
        return real(l);
    }
    // Not a mutex, but it can block the thread in the same way, so it goes into the same counter.
    int sem_wait(sem_t* s)
    {
        static const auto real = next<SemFn>("sem_wait");
        counting::count(counting::locks);
        return real(s);
    }
}

// Allocates through the malloc above, so one new adds one to news and one to mallocs. A request
// for 0 bytes becomes 1, because malloc(0) may return null while operator new has to return a
// distinct non-null pointer.
void* operator new(std::size_t n)
{
    counting::count(counting::news);
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// Forwarding keeps the count at one per array. Counting here as well would book the same
// allocation twice in news.
void* operator new[](std::size_t n)
{
    return operator new(n);
}
// Reports failure as null instead of throwing, so the result of malloc goes straight back to the
// caller.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    counting::count(counting::news);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept
{
    return operator new(n, tag);
}
// posix_memalign accepts no alignment below the size of a pointer, hence the max: with 8-byte
// pointers a request for 4 is raised to 8, while 64 stays 64.
void* operator new(std::size_t n, std::align_val_t alignment)
{
    counting::count(counting::news);
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), (std::size_t)alignment), n == 0 ? 1 : n) == 0)
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t alignment)
{
    return operator new(n, alignment);
}
// The other forms of delete end up here, so a block counts once however it is released. Deleting
// null is not counted. std::free also takes blocks from posix_memalign, which is why the aligned
// forms need no path of their own.
void operator delete(void* p) noexcept
{
    if (p != nullptr)
        counting::count(counting::deletes);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
// The alignment is dropped: the memory came from posix_memalign, and free needs only the pointer.
void operator delete(void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}
#endif

namespace
{
using krvtest::Stereo;

//==============================================================================
using krvtest::setParameter;

// One point in the parameter space. colour is 0 for Clean, 1 for Warm and 2 for Tape, the order in
// which the tables below print them.
struct Setting
{
    float inputDb, ceilingDb, releaseMs;
    int colour;
};

// Goes through the host-facing parameters, which may settle on a neighbouring grid value.
// Expectations therefore take their numbers from raw() afterwards and not from s.
void apply(lm::Processor& p, const Setting& s)
{
    setParameter(p, "lm_input", s.inputDb);
    setParameter(p, "lm_ceiling", s.ceilingDb);
    setParameter(p, "lm_release", s.releaseMs);
    setParameter(p, "lm_color", (float)s.colour);
}

// The value on the parameter's grid, as the host left it.
float raw(lm::Processor& p, const char* id)
{
    // The pointer leads to the atomic that holds the parameter's current value. It is used
    // unchecked, so id has to name an existing parameter.
    return p.apvts.getRawParameterValue(id)->load();
}
float rawCeilingDb(lm::Processor& p)
{
    return raw(p, "lm_ceiling");
}
// Computed in double and rounded once to float, the type of the samples held against it: -1 dB
// gives about 0.89125, -6 dB about 0.50119.
float ceilingAsFloat(float ceilingDb)
{
    return (float)std::pow(10.0, ceilingDb / 20.0);
}

// Feeds the signal to processBlock in host blocks of the given sizes; returns the output.
Stereo process(lm::Processor& p, const Stereo& in, const std::vector<int>& hostBlocks)
{
    // The engine works in place, so it gets a copy and the caller's input stays usable as the
    // reference.
    Stereo out = in;
    juce::MidiBuffer midi;
    int start = 0;
    for (int n : hostBlocks)
    {
        // The buffer refers to these two pointers and owns no samples, so processBlock writes
        // straight into out. The sizes in hostBlocks may add up to at most in.size(); samples past
        // their sum would come back unprocessed.
        float* channels[2] = {out.left.data() + start, out.right.data() + start};
        juce::AudioBuffer<float> buffer(channels, 2, n);
        p.processBlock(buffer, midi);
        start += n;
    }
    return out;
}

//==============================================================================
TEST(EngineProcessor, ReportedLatencyIsLookaheadPlusBothOversamplers)
{
    struct Case
    {
        double rate;
        int block, maxBlockSize, latency;
    };
    // The latency is the look-ahead, 2 ms rounded up to whole samples, plus 61 for each of two
    // oversamplers. At 44.1 kHz that is 88.2, so 89, plus 122 = 211; at 88.2 kHz 176.4, so 177,
    // plus 122 = 299. The block size has no part in it, and sizes of 8, 0 and -3 come out as the
    // minimum of 16.
    const Case cases[] = {
        {48000.0, 512, 512, 218}, {44100.0, 8, 16, 211},  {96000.0, 1024, 1024, 314},
        {44100.0, 0, 16, 211},    {48000.0, -3, 16, 218}, {88200.0, 256, 256, 299},
    };
    // The same processor goes through all the cases, so a prepareToPlay that kept anything from
    // the previous rate or block size would show.
    lm::Processor p;
    EXPECT_EQ(p.getLatencySamples(), 218); // prepared by the constructor
    EXPECT_EQ(p.maxBlockSize, 512);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        p.prepareToPlay(c.rate, c.block);
        EXPECT_EQ(p.maxBlockSize, c.maxBlockSize);
        EXPECT_EQ(p.getLatencySamples(), c.latency);
        EXPECT_EQ(p.colourStage.latency(), 61);
        EXPECT_EQ(p.limiter.latency() - p.limiter.lookahead(), 61);
        EXPECT_EQ(p.limiter.lookahead() + 122, c.latency);
    }
}

// Samples are compared for equality, not nearness: with the colour off, 0 dB of input gain and
// noise expected to stay under the ceiling, the chain has to be a pure delay. A gain off by one
// rounding step would fail. The first latency samples must be exactly zero.
TEST(EngineProcessor, CleanAtUnityGainIsThePureLatency)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        lm::Processor p;
        p.prepareToPlay(rate, 256);
        apply(p, {0.0f, -1.0f, 100.0f, 0});
        const int n = 3000, latency = p.getLatencySamples();
        Stereo in(n);
        // The channels get different seeds, so swapped or mixed channels cannot pass.
        in.left = krvtest::whiteNoise(n, -20.0, 1);
        in.right = krvtest::whiteNoise(n, -20.0, 2);
        const auto out = process(p, in, krvtest::equalBlocks(n, 256));
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(out.channel(c)[(size_t)j],
                          j >= latency ? in.channel(c)[(size_t)(j - latency)] : 0.0f)
                    << rate << " Hz, sample " << j;
    }
}

// processBlock equals the colour stage followed by the limiter, with the parameters read once per
// block, and publishes the limiter's reduction and the output peak.
TEST(EngineProcessor, ProcessBlockIsColourThenLimiterWithTheRawParameters)
{
    const Setting settings[] = {{6.0f, -1.0f, 100.0f, 0},
                                {12.0f, -0.3f, 60.0f, 1},
                                {4.0f, -2.0f, 180.0f, 2},
                                {24.0f, -6.0f, 10.0f, 1}};
    for (const auto& s : settings)
        for (double rate : {44100.0, 48000.0, 96000.0})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, colour " << s.colour << ", in " << s.inputDb);
            // 480 divides the signal evenly at 48 and 96 kHz (19200 and 38400 samples) but not at
            // 44.1 kHz: 17640 is 36 blocks and a last one of 360, which covers a block shorter
            // than prepared.
            const int n = (int)(0.4 * rate), block = 480;
            const auto in = krvtest::programme(rate, n, 3);
            lm::Processor p;
            apply(p, s);
            p.prepareToPlay(rate, block);

            // Separate instances, prepared like the processor and given the same blocks. Their
            // filter and gain states advance in step with its own, so the two can be compared
            // after every block.
            lm::ColourStage colour;
            lm::TruePeakLimiter limiter;
            colour.prepare(rate, block);
            limiter.prepare(rate, block);
            Stereo expected = in;
            // Read back from the processor so that both sides work with the same floats, even
            // where the parameter grid has moved the value from s.
            const lm::LimiterSettings limiterSettings{raw(p, "lm_input"), raw(p, "lm_ceiling"),
                                                      raw(p, "lm_release")};
            const float ceiling = ceilingAsFloat(limiterSettings.ceilingDb);
            Stereo out = in;
            juce::MidiBuffer midi;
            for (int start = 0; start < n; start += block)
            {
                const int len = std::min(block, n - start);
                {
                    // Denormals are flushed for the direct calls, because the outputs are compared
                    // exactly and a decaying tail must not differ by tiny values. The inner braces
                    // end this before the peak is worked out.
                    juce::ScopedNoDenormals noDenormals;
                    float* channels[2] = {expected.left.data() + start, expected.right.data() + start};
                    // Colour first: its curve changes the peaks, so the limiter has to come after
                    // it for the ceiling to hold at the output.
                    colour.process(channels, 2, len, s.colour, 3.0f);
                    limiter.process(channels, 2, len, limiterSettings);
                }
                float* channels[2] = {out.left.data() + start, out.right.data() + start};
                juce::AudioBuffer<float> buffer(channels, 2, len);
                p.processBlock(buffer, midi);
                ASSERT_EQ(p.meters().gainReductionDb(), limiter.blockGainReductionDb());
                float peak = 0.0f;
                for (int c = 0; c < 2; ++c)
                    for (int j = start; j < start + len; ++j)
                        peak = std::max(peak, std::fabs(expected.channel(c)[(size_t)j]));
                // Silence maps to -120 because log10(0) is minus infinity. A peak of 0.5 gives
                // about -6.02.
                const float peakDb = peak > 0.0f ? (float)(20.0 * std::log10((double)peak)) : -120.0f;
                const float published = p.meters().takeOutputPeakDb(); // taken every block: this block's
                ASSERT_EQ(published, peakDb);
                // The small margin allows for rounding when the peak is turned into decibels; the
                // samples themselves are held to the linear ceiling below without any margin.
                ASSERT_LE(published, limiterSettings.ceilingDb + 1e-5f);
            }
            // firstDifference gives the index of the first sample that differs, or -1 when there
            // is none.
            EXPECT_EQ(krvtest::firstDifference(out.left, expected.left), -1);
            EXPECT_EQ(krvtest::firstDifference(out.right, expected.right), -1);
            for (int c = 0; c < 2; ++c)
                for (float v : out.channel(c))
                    ASSERT_LE(std::fabs(v), ceiling);
        }
}

//==============================================================================
// The JUCE-based path the engine replaced, as the reference for the whole chain: the colour
// stage and the limiter's detection through juce::dsp::Oversampling (4x, half-band equiripple,
// maximum quality, integer latency), the curves from std::tanh and std::atan, the gain from
// std::pow, the limiter's sliding maximum and average re-scanned for every sample; the guard
// is the engine's, fed as the limiter feeds it. The whole signal in one pass.
Stereo juceReferenceChain(double rate, const Stereo& in, const Setting& s)
{
    using OS = juce::dsp::Oversampling<float>;
    const int n = in.size(), latency = 61;
    // Colour.
    const float d = (float)std::pow(10.0, lm::Processor::driveDb / 20.0);
    // The slope of tanh at the bias point: tanh(0.25) is about 0.2449, so 1 - 0.2449² is about
    // 0.940. Dividing by d * slope gives quiet signals unity gain. The arctangent curve is scaled
    // by pi/2 inside and 2/pi outside, so its slope at zero is already 1.
    const float tanhBias = std::tanh(0.25f);
    const float slope = s.colour == 2 ? 1.0f : 1.0f - tanhBias * tanhBias;
    Stereo wet = in;
    {
        OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
        // The oversampler sets up its buffers for the largest block it will be given, which here
        // is the whole signal.
        os.initProcessing((size_t)n);
        float* channels[2] = {wet.left.data(), wet.right.data()};
        juce::dsp::AudioBlock<float> block(channels, 2, (size_t)n);
        auto up = os.processSamplesUp(block);
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < up.getNumSamples(); ++i)
            {
                float& v = up.getChannelPointer(c)[i];
                // Subtracting tanhBias brings silence back to exactly zero. The biased curve still
                // treats the two half-waves differently and so adds a constant offset to loud
                // signals, which the high-pass below removes. The arctangent is symmetric and
                // needs no such filter. For colour 0 this result is computed but not used.
                v = (s.colour == 2 ? std::atan(d * v * 1.5707964f) * 0.63661975f : std::tanh(d * v + 0.25f) - tanhBias) /
                    (d * slope);
            }
        os.processSamplesDown(block);
    }
    // A second-order 10 Hz high-pass with a Q of sqrt(0.5). Its third feed-forward coefficient
    // equals b0, so the three add up to b0 + b1 + b0 = 0 and a constant input settles to zero.
    const double fc = 10.0, w = fc * 2.0 * juce::MathConstants<double>::pi / rate;
    const double alpha = std::sin(w) / (2.0 * std::sqrt(0.5)), cw = std::cos(w), a0 = 1.0 + alpha;
    const double b0 = (1.0 + cw) * 0.5 / a0, b1 = -(1.0 + cw) / a0, a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
    Stereo coloured = in;
    for (int c = 0; c < 2; ++c)
    {
        // The two state variables of the transposed direct form, fresh for each channel. The order
        // matters: s1 needs the old s2, so it is updated first.
        double s1 = 0.0, s2 = 0.0;
        for (int j = 0; j < n; ++j)
        {
            const double x = wet.channel(c)[(size_t)j];
            const double y = x * b0 + s1;
            s1 = x * b1 - y * a1 + s2;
            s2 = x * b0 - y * a2;
            // The dry signal is delayed by the oversampler's 61 samples, so the three modes line
            // up in time and the limiter's timing does not depend on the colour.
            const float dry = j >= latency ? in.channel(c)[(size_t)(j - latency)] : 0.0f;
            // Warm takes the high-passed signal, Tape the oversampler's output directly and Clean
            // the delayed input.
            coloured.channel(c)[(size_t)j] = s.colour == 0 ? dry : s.colour == 1 ? (float)y : wet.channel(c)[(size_t)j];
        }
    }

    // Limiter detection.
    std::vector<float> detect((size_t)n, 0.0f);
    {
        Stereo copy = coloured;
        OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
        os.initProcessing((size_t)n);
        float* channels[2] = {copy.left.data(), copy.right.data()};
        juce::dsp::AudioBlock<float> block(channels, 2, (size_t)n);
        const auto up = os.processSamplesUp(block);
        // One detector value for both channels: the largest of 8 magnitudes, 4 oversampled points
        // from each of the 2 channels. Sharing it gives left and right the same gain, so limiting
        // does not shift the stereo image.
        for (int i = 0; i < n; ++i)
            for (size_t c = 0; c < 2; ++c)
                for (int k = 0; k < 4; ++k)
                    detect[(size_t)i] = std::max(detect[(size_t)i], std::fabs(up.getSample((int)c, 4 * i + k)));
    }

    // Gain curve, delayed audio, guard.
    const int lookahead = (int)std::max(1.0, std::ceil(rate * 0.002));
    // The limiter as a whole delays by lookahead + 61. The guard adds its own latency at the end,
    // so that part is taken off the delay in front of it.
    const int delay = lookahead + latency - lm::TruePeakGuard::latency;
    // How far the guard may look ahead. Delayed sample j + predicted is input sample j + predicted
    // - delay, so with predicted no larger than delay it needs no input that has not yet arrived
    // at time j.
    const int predicted = std::min(lm::TruePeakGuard::aheadTaps, delay);
    const double inputGain = std::pow(10.0, s.inputDb / 20.0), ceilingGain = std::pow(10.0, s.ceilingDb / 20.0);
    // The per-sample factor for a 5 ms time constant: at 48 kHz exp(-1/240), about 0.9958.
    const double smoothing = std::exp(-1.0 / (rate * 0.005));
    // The reduction falls by 6 dB per release time, linearly in decibels. 60 ms at 48 kHz is 2880
    // samples, or about 0.0021 dB per sample. The max keeps the divisor at one sample or more.
    const double releaseStep = 6.0 / std::max(s.releaseMs * 0.001 * rate, 1.0);
    lm::TruePeakGuard guard;
    guard.prepare(rate);
    std::vector<double> held((size_t)n), windowMax((size_t)n);
    // Starts at the target and not at zero, so there is no fade-in; with a constant setting the
    // smoothing below then leaves it where it is.
    double sg = inputGain, previousHeld = 0.0;
    Stereo out = in;
    std::vector<double> gains((size_t)n);
    for (int j = 0; j < n; ++j)
    {
        sg += (inputGain - sg) * (1.0 - smoothing);
        const double level = detect[(size_t)j] * sg;
        // Decibels above the ceiling: a level of twice the ceiling gives about 6.02. At or below
        // it the value is 0, which also keeps log10 away from zero.
        const double over = level > ceilingGain ? 20.0 * std::log10(level / ceilingGain) : 0.0;
        // Rises at once and falls by releaseStep per sample. Since over is at least 0, the held
        // value cannot go negative.
        held[(size_t)j] = std::max(previousHeld - releaseStep, over);
        previousHeld = held[(size_t)j];
        double m = 0.0, sum = 0.0;
        // The maximum over the last lookahead + 1 values and then the average over as many maxima
        // make a smooth ramp that is still on time. A peak at j0 is inside all the maxima from j0
        // to j0 + lookahead, so at j0 + lookahead the average has reached at least its full
        // reduction.
        for (int t = std::max(0, j - lookahead); t <= j; ++t)
            m = std::max(m, held[(size_t)t]);
        // Stored before the averaging loop, which reads up to and including index j.
        windowMax[(size_t)j] = m;
        for (int t = std::max(0, j - lookahead); t <= j; ++t)
            sum += windowMax[(size_t)t];
        // The divisor stays lookahead + 1 even near the start, where fewer maxima exist, so the
        // missing ones count as 0 dB. The input gain is folded in here, so the delayed audio is
        // multiplied just once: an average of 6 dB gives about 0.501 * sg.
        gains[(size_t)j] = std::pow(10.0, -std::max(sum / (lookahead + 1), 0.0) / 20.0) * sg;
    }
    // The delayed audio, which is also where the guard's predictions come from.
    std::vector<float> delayed[2];
    for (int c = 0; c < 2; ++c)
    {
        // Longer than the signal because the guard reads predicted samples ahead, plus a margin.
        // Whatever is not filled below stays zero, including the first delay samples.
        delayed[c].assign((size_t)(n + predicted + lm::TruePeakGuard::readableMargin), 0.0f);
        // The source index stays below n: its largest value is n + predicted - delay - 1, and
        // predicted is at most delay.
        for (int j = delay; j < n + predicted; ++j)
            delayed[c][(size_t)j] = coloured.channel(c)[(size_t)(j - delay)];
        // Clamped before the guard sees it, in double, and converted to float afterwards.
        for (int j = 0; j < n; ++j)
            out.channel(c)[(size_t)j] =
                (float)std::clamp(delayed[c][(size_t)j] * gains[(size_t)j], -ceilingGain, ceilingGain);
    }
    float* y[2] = {out.left.data(), out.right.data()};
    const float* ahead[2] = {delayed[0].data(), delayed[1].data()};
    std::vector<double> guardDb((size_t)n);
    // Works in place on out. It receives the unscaled delayed audio together with the gains, both
    // indexed from the start of the signal.
    guard.process(y, 2, n, {ahead, predicted, gains.data()}, ceilingGain, guardDb.data());
    return out;
}

// Every set of inner loops (the environment is read at prepareToPlay). The reference keeps the
// guard, prepared with the CPU's own variant; TruePeakGuard.FollowsTheNaiveReference holds every
// variant of the guard to a reference of its own.
TEST(EngineProcessor, FollowsTheJuceBasedPathWithinAMillionth)
{
    for (const auto& kernels : krvtest::kernelSets)
        for (double rate : {44100.0, 48000.0, 96000.0})
            for (int colour : {0, 1, 2})
            {
                SCOPED_TRACE(testing::Message() << rate << " Hz, colour " << colour << ", " << kernels.name);
                const int n = (int)(0.6 * rate);
                auto in = krvtest::programme(rate, n, 300 + colour);
                const Setting setting{8.0f, -1.0f, 60.0f, colour};
                lm::Processor p;
                apply(p, setting);
                {
                    // The override lives just for this inner block. Processing further down then
                    // runs on whatever set of loops prepareToPlay chose.
                    const krvtest::ForcedKernels forced(kernels);
                    p.prepareToPlay(rate, 512);
                }
                if (!kernels.baseline && p.limiter.kernelName() != std::string(kernels.kernels))
                    continue; // this CPU has no such variant: an earlier set ran it already
                // The engine gets irregular block sizes, some above the prepared 512, while the
                // reference takes the signal in one pass. Splitting is therefore covered by the
                // same comparison.
                const auto out = process(p, in, krvtest::randomSplits(n, 1500, 40 + colour));
                const auto ref = juceReferenceChain(rate, in, setting);
                double worst = 0.0, limited = 0.0;
                for (int c = 0; c < 2; ++c)
                    for (int j = 0; j < n; ++j)
                    {
                        worst = std::max(
                            worst, std::fabs((double)out.channel(c)[(size_t)j] - ref.channel(c)[(size_t)j]));
                        // Taken from the reference, so the check on limited below speaks for the
                        // signal and the setting and not for the engine under test.
                        limited = std::max(limited, (double)std::fabs(ref.channel(c)[(size_t)j]));
                    }
                // An absolute difference of 1e-6 is 120 dB below full scale. Exact equality is out
                // of reach because the two paths order and round their arithmetic differently.
                EXPECT_LE(worst, 1e-6);
                EXPECT_GT(limited, 0.85); // the limiter and the guard really worked on it
            }
}

//==============================================================================
TEST(EngineProcessor, HostBlockSizeDoesNotChangeTheResult)
{
    for (int colour : {0, 1, 2})
        for (double rate : {44100.0, 48000.0, 96000.0})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, colour " << colour);
            const int n = (int)(0.5 * rate);
            const auto in = krvtest::programme(rate, n, 100 + colour);
            struct Result
            {
                Stereo out;
                float shortTerm, integrated;
            };
            // A new processor for every run, so no state carries over and the block sizes are the
            // one thing that differs.
            auto run = [&](int prepared, const std::vector<int>& blocks)
            {
                lm::Processor p;
                apply(p, {10.0f, -0.5f, 50.0f, colour});
                p.prepareToPlay(rate, prepared);
                auto out = process(p, in, blocks);
                return Result{out, p.meters().shortTermLufs(), p.meters().integratedLufs()};
            };
            // The yardstick: prepared for the full length and called once, so no block is split.
            const auto whole = run(n, {n});
            const Result others[] = {
                run(1, std::vector<int>((size_t)n, 1)), // one sample per call (prepared for 16)
                run(512,
                    krvtest::randomSplits(n, 2000, 7 + colour)), // random, many larger than prepared: split
                run(64, krvtest::equalBlocks(n, 4096)),                   // every host block split into 64s
            };
            for (const auto& other : others)
            {
                EXPECT_EQ(krvtest::firstDifference(whole.out.left, other.out.left), -1);
                EXPECT_EQ(krvtest::firstDifference(whole.out.right, other.out.right), -1);
                // Compared as bit patterns, which also works for values without ordinary equality:
                // a NaN differs from itself under ==. Short-term loudness is still minus infinity
                // here, since half a second does not fill its 3 s window.
                EXPECT_EQ(krvtest::bitsOf(whole.shortTerm), krvtest::bitsOf(other.shortTerm));
                EXPECT_EQ(krvtest::bitsOf(whole.integrated), krvtest::bitsOf(other.integrated));
            }
            // Half a second holds at least one 400 ms gating block, so integrated loudness must
            // already have a value. Without this check two runs with no reading at all would agree
            // as well.
            EXPECT_TRUE(std::isfinite(whole.integrated));
        }
}

//==============================================================================
// Non-finite input.

struct Burst
{
    // The label used in the printed table and in failure messages; start and length are in
    // samples.
    const char* name;
    int start, length;
};

// For NaN, +Inf, -Inf and +-1e30 bursts in the left channel, in every colour mode: every output
// sample is finite and inside the ceiling, and the output equals, bit for bit, the output for the
// same signal with the burst samples replaced by silence, so the engine is back on the finite-input
// result 0 samples after the burst. How long the silenced stretch itself keeps the output from
// being bit-identical to the uninterrupted signal's output is measured and printed.
TEST(EngineProcessor, NonFiniteBurstsBehaveExactlyLikeSilence)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The last two values are finite but absurd, and the engine is expected to silence them too.
    // Squared in float they would already overflow to infinity.
    const struct
    {
        const char* name;
        float value;
    } values[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
                  {"+Inf", inf},
                  {"-Inf", -inf},
                  {"1e30", 1.0e30f},
                  {"-1e30", -1.0e30f}};
    struct RateCase
    {
        double rate;
        int hostBlock, prepared;
    };
    const RateCase rates[] = {{48000.0, 512, 512},
                              {44100.0, 1500, 256}}; // the second splits every host block
    std::printf(
        "[ nonfinite ] | rate | colour | burst (left channel) | output bit-identical to the uninterrupted "
        "signal's again after the burst's end | largest difference after 100 ms | after 1 s |\n");
    for (const auto& rc : rates)
        for (int colour : {0, 1, 2})
        {
            const double rate = rc.rate;
            // Five seconds for the silenced run, to see how long its after-effects last. One
            // second is enough for the bad values, which are held to an exact match.
            const int longRun = (int)(5.0 * rate), shortRun = (int)(1.0 * rate);
            // At 48 kHz with blocks of 512 the 100 samples start at 24460 and stay inside one host
            // block, while the 3000 start at 24000, in mid-block, and cover five whole blocks
            // before ending in another.
            const Burst bursts[] = {{"1 sample", (int)(0.5 * rate) + 3, 1},
                                    {"100 samples", (int)(0.5 * rate) + 460, 100},
                                    {"3000 samples", (int)(0.5 * rate), 3000}};
            const auto clean = krvtest::programme(rate, longRun, 200);
            const Setting s{6.0f, -1.0f, 100.0f, colour};
            // Returns the output and, through ceiling, the linear limit read back from the
            // parameter. The meters are checked in here, so they are covered for clean, silenced
            // and broken input alike.
            auto run = [&](const Stereo& in, float& ceiling)
            {
                lm::Processor p;
                apply(p, s);
                p.prepareToPlay(rate, rc.prepared);
                ceiling = ceilingAsFloat(rawCeilingDb(p));
                auto out = process(p, in, krvtest::equalBlocks(in.size(), rc.hostBlock));
                auto& meters = p.meters();
                EXPECT_TRUE(std::isfinite(meters.gainReductionDb()));
                EXPECT_LE(meters.takeOutputPeakDb(), rawCeilingDb(p) + 1e-5f);
                // Minus infinity before the first 3 s is "no value yet"; NaN or +inf would be poison.
                EXPECT_FALSE(std::isnan(meters.shortTermLufs()));
                // Plus infinity fails this comparison, while minus infinity, which stands for no
                // value yet, passes.
                EXPECT_LT(meters.shortTermLufs(), 0.0f);
                EXPECT_FALSE(std::isnan(meters.integratedLufs()));
                EXPECT_LT(meters.integratedLufs(), 0.0f);
                return out;
            };
            float ceiling = 0.0f;
            const auto uninterrupted = run(clean, ceiling);
            for (const auto& burst : bursts)
            {
                Stereo silenced = clean;
                std::fill_n(silenced.left.begin() + burst.start, burst.length, 0.0f);
                // What the broken input must produce: the same processing with zeros where the bad
                // samples will be. The right channel keeps playing through the burst.
                const auto expected = run(silenced, ceiling);

                // Index of the last output sample that still differs from the uninterrupted run; j
                // only rises, so the final assignment is the latest one.
                int last = -1;
                double after100ms = 0.0, after1s = 0.0;
                // The end of the burst at the input. Output samples are compared by the same
                // index, so the recovery time printed below includes the latency.
                const int end = burst.start + burst.length;
                for (int j = 0; j < longRun; ++j)
                    for (int c = 0; c < 2; ++c)
                    {
                        const float a = expected.channel(c)[(size_t)j],
                                    b = uninterrupted.channel(c)[(size_t)j];
                        if (krvtest::bitsOf(a) == krvtest::bitsOf(b))
                            continue;
                        last = j;
                        if (j >= end + (int)(0.1 * rate))
                            after100ms = std::max(after100ms, (double)std::fabs(a - b));
                        if (j >= end + (int)rate)
                            after1s = std::max(after1s, (double)std::fabs(a - b));
                    }
                char when[96];
                // A difference within the last 0.2 s means the run ended before the signals had
                // clearly met again. At 48 kHz that is any last difference from sample 230399 on,
                // out of 240000.
                if (last + 1 >= longRun - (int)(0.2 * rate))
                    std::snprintf(when, sizeof when, "not within the %.1f s after it",
                                  (longRun - end) / rate);
                else
                    std::snprintf(when, sizeof when, "%d samples (%.1f ms)", last + 1 - end,
                                  (last + 1 - end) * 1000.0 / rate);
                std::printf("[ nonfinite ] | %.1f kHz | %s | %s | %s | %.2g | %.2g |\n", rate / 1000.0,
                            colour == 0   ? "Clean"
                            : colour == 1 ? "Warm"
                                          : "Tape",
                            burst.name, when, after100ms, after1s);

                for (const auto& v : values)
                {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, colour " << colour << ", " << burst.name
                                                    << " of " << v.name);
                    // The first second of the clean signal with the bad value in place of the
                    // burst. Comparing it with the start of the longer expected run is valid
                    // because output does not depend on input that comes later, and both use the
                    // same host block size.
                    Stereo broken(shortRun);
                    std::copy_n(clean.left.begin(), shortRun, broken.left.begin());
                    std::copy_n(clean.right.begin(), shortRun, broken.right.begin());
                    std::fill_n(broken.left.begin() + burst.start, burst.length, v.value);
                    const auto out = run(broken, ceiling);
                    for (int c = 0; c < 2; ++c)
                        for (int j = 0; j < shortRun; ++j)
                        {
                            const float y = out.channel(c)[(size_t)j];
                            ASSERT_TRUE(std::isfinite(y) && std::fabs(y) <= ceiling) << y;
                            // Bits and not values, so even a zero with the other sign counts as a
                            // difference.
                            ASSERT_EQ(krvtest::bitsOf(y), krvtest::bitsOf(expected.channel(c)[(size_t)j]))
                                << "channel " << c << ", sample " << j;
                        }
                }
            }
        }
}

// The burst as a whole host block, in both channels, in the very first block after prepare.
TEST(EngineProcessor, NonFiniteFirstBlockInBothChannels)
{
    for (int colour : {0, 1, 2})
        for (float bad :
             {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0e30f})
        {
            // One second at 48 kHz. The 512 bad samples fill exactly the first host block, so the
            // engine meets them before it has any good history.
            const int n = 48000;
            auto in = krvtest::programme(48000.0, n, 300);
            Stereo zeroed = in;
            for (int j = 0; j < 512; ++j)
            {
                in.left[(size_t)j] = in.right[(size_t)j] = bad;
                zeroed.left[(size_t)j] = zeroed.right[(size_t)j] = 0.0f;
            }
            auto run = [&](const Stereo& signal)
            {
                // There is no prepareToPlay here: the constructor has already prepared the
                // processor, for blocks of up to 512. The 1000 ms release makes a reduction
                // wrongly triggered by the bad block fade slowly enough to show in the samples
                // after it.
                lm::Processor p;
                apply(p, {18.0f, -0.1f, 1000.0f, colour});
                return process(p, signal, krvtest::equalBlocks(n, 512));
            };
            const auto out = run(in);
            const auto expected = run(zeroed);
            EXPECT_EQ(krvtest::firstDifference(out.left, expected.left), -1) << colour;
            EXPECT_EQ(krvtest::firstDifference(out.right, expected.right), -1) << colour;
        }
}

//==============================================================================
// Ceiling matrix.

struct HardSignal
{
    const char* name;
    // A plain function pointer, so the generators below need no captures; rate and n are passed at
    // the call.
    Stereo (*make)(double rate, int n);
};

// Two frequencies, so the channels peak at different moments and the shared detection has to
// follow both.
Stereo squareSignal(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::fullScaleSquare(rate, n, 997.0);
    s.right = krvtest::fullScaleSquare(rate, n, 1499.0);
    return s;
}
// At a quarter of the sample rate and 45 degrees the samples all sit at about 0.707 of the sine's
// amplitude. The true peak is 3 dB above the sample peak, which a detector without oversampling
// would miss.
Stereo quarterSine(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::quarterRateSine(rate, n);
    s.right = s.left;
    return s;
}
Stereo kickSub(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::kickPlusSub(rate, n, 0.1);
    s.right = s.left;
    return s;
}
// Already 12 dB up before the input gain is applied, with independent noise in the two channels.
Stereo noisePlus12(double rate, int n)
{
    (void)rate;
    Stereo s(n);
    s.left = krvtest::whiteNoise(n, 12.0, 401);
    s.right = krvtest::whiteNoise(n, 12.0, 402);
    return s;
}


TEST(EngineProcessor, CeilingMatrixNoSampleAboveTheCeiling)
{
    const auto start = std::chrono::steady_clock::now();
    const HardSignal signals[] = {{"full-scale square", squareSignal},
                                  {"sine fs/4 at 45 deg", quarterSine},
                                  {"kick + sub", kickSub},
                                  {"white noise +12 dB", noisePlus12}};
    std::vector<Setting> settings;
    // Gives 4 x 3 x 3 x 3 = 108 settings before the presets are added. Each setting then runs with
    // 4 signals at 3 rates, so the grid alone makes 1296 runs.
    for (float inputDb : {0.0f, 8.0f, 16.0f, 24.0f})
        for (float ceilingDb : {-6.0f, -1.0f, -0.1f})
            for (float releaseMs : {10.0f, 100.0f, 1000.0f})
                for (int colour : {0, 1, 2})
                    settings.push_back({inputDb, ceilingDb, releaseMs, colour});
    for (const auto& preset : lm::getFactoryPresets())
        settings.push_back({preset.inputDb, preset.ceilingDb, preset.releaseMs, (int)preset.colour});
    if (KRV_SANITIZED)
    {
        // Instrumented builds look for memory errors, not for the worst setting: every 7th will do.
        std::vector<Setting> sparse;
        // 7 has no factor in common with the loop lengths 3 and 4, so the picks do not stick to
        // one value of a parameter: indices 0, 7 and 14 are Clean, Warm and Tape.
        for (size_t i = 0; i < settings.size(); i += 7)
            sparse.push_back(settings[i]);
        settings = sparse;
    }

    // The largest overshoots of one table row with the settings that caused them. Starting at -1e9
    // lets the first run with any sound replace the initial value.
    struct Worst
    {
        double sampleOver = -1e9, truePeakOver = -1e9;
        Setting sampleAt{}, truePeakAt{};
        int runs = 0;
    };
    // Printed in key order. The rate is padded to a fixed width in the key, so the rows sort by
    // rate, then signal, then colour name.
    std::map<std::string, Worst> table;
    int runs = 0;
    long samplesChecked = 0;
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        // One processor serves every run at this rate, so each prepareToPlay also has to clear
        // what the previous, possibly much louder, run left behind.
        lm::Processor p;
        const int n = (int)(0.25 * rate);
        for (const auto& signal : signals)
        {
            const auto in = signal.make(rate, n);
            for (const auto& s : settings)
            {
                apply(p, s);
                p.prepareToPlay(rate, 512);
                const float ceilingDb = rawCeilingDb(p);
                const float ceiling = ceilingAsFloat(ceilingDb);
                const auto out = process(p, in, krvtest::equalBlocks(n, 512));
                float peak = 0.0f;
                for (int c = 0; c < 2; ++c)
                    for (float y : out.channel(c))
                    {
                        // Compared in linear float without a tolerance. A NaN fails too, since no
                        // comparison with it holds.
                        ASSERT_LE(std::fabs(y), ceiling)
                            << rate << " Hz, " << signal.name << ", in " << s.inputDb << ", ceiling "
                            << s.ceilingDb << ", release " << s.releaseMs << ", colour " << s.colour;
                        peak = std::max(peak, std::fabs(y));
                    }
                samplesChecked += 2L * n;
                ++runs;
                char key[96];
                std::snprintf(key, sizeof key, "| %5.1f kHz | %-19s | %-5s |", rate / 1000.0, signal.name,
                              s.colour == 0   ? "Clean"
                              : s.colour == 1 ? "Warm"
                                              : "Tape");
                auto& w = table[key];
                ++w.runs;
                // Relative to the ceiling, so rows with different ceilings can be ranked: -0.2
                // means the peak stayed 0.2 dB below it.
                const double sampleOver = 20.0 * std::log10((double)peak) - ceilingDb;
                const double truePeakOver = krvtest::ebur128TruePeakDb(out, rate) - ceilingDb;
                if (sampleOver > w.sampleOver)
                    w.sampleOver = sampleOver, w.sampleAt = s;
                if (truePeakOver > w.truePeakOver)
                    w.truePeakOver = truePeakOver, w.truePeakAt = s;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("\nCeiling matrix: %d runs of 0.25 s, %ld output samples checked, %.1f s. Settings: input "
                "0/8/16/24 dB x ceiling -6/-1/-0.1 dBTP x release 10/100/1000 ms x Clean/Warm/Tape, plus the "
                "%zu factory presets%s; x 4 signals x 44.1/48/96 kHz.\n",
                runs, samplesChecked, seconds, lm::getFactoryPresets().size(),
                KRV_SANITIZED ? " (sanitizer build: every 7th setting)" : "");
    std::printf("No output sample above the ceiling. Worst case per row, in dB relative to the ceiling; true "
                "peak by libebur128 ebur128_true_peak (4x oversampling below 96 kHz, 2x at 96 kHz):\n\n");
    std::printf(
        "| rate | signal | colour | runs | sample peak | at (in / ceiling / release) | true peak | at (in / "
        "ceiling / release) |\n|---|---|---|---|---|---|---|---|\n");
    double worstTruePeak = -1e9;
    for (const auto& [key, w] : table)
    {
        std::printf("%s %d | %+.3f | %g / %g / %g | %+.3f | %g / %g / %g |\n", key.c_str(), w.runs,
                    w.sampleOver, w.sampleAt.inputDb, w.sampleAt.ceilingDb, w.sampleAt.releaseMs,
                    w.truePeakOver, w.truePeakAt.inputDb, w.truePeakAt.ceilingDb, w.truePeakAt.releaseMs);
        worstTruePeak = std::max(worstTruePeak, w.truePeakOver);
        // The margin is for rounding in the logarithm. The strict test has already been made on
        // the samples.
        EXPECT_LE(w.sampleOver, 1e-6);
    }
    std::printf("\nWorst true peak over the ceiling in the whole matrix: %+.3f dB\n\n", worstTruePeak);
    // Not a promise of the design (the clamp works on samples), a guard against regressions.
    EXPECT_LE(worstTruePeak, 1.0);
}

//==============================================================================
// Real time: nothing in processBlock allocates or locks.

#if KRV_COUNTING
TEST(RealTime, CountersSeeAllocationsAndLocks)
{
    counting::Scope scope;
    auto* i = new int(3);
    delete i;
    void* m = std::malloc(10);
    std::free(m);
    {
        juce::HeapBlock<float> heap(64);
    }
    std::mutex mutex;
    mutex.lock();
    mutex.unlock();
    juce::CriticalSection section;
    section.enter();
    section.exit();
    const auto t = scope.stop();
    // Lower bounds, because a library may do more inside. The new, the malloc and the HeapBlock
    // make three allocations and three frees; the mutex and the critical section make two locks.
    EXPECT_GE(t.news, 1);
    EXPECT_GE(t.deletes, 1);
    EXPECT_GE(t.mallocs, 3);
    EXPECT_GE(t.frees, 3);
    EXPECT_GE(t.locks, 2);
}

TEST(RealTime, ProcessBlockNeitherAllocatesNorLocks)
{
    struct Case
    {
        double rate;
        int prepared;
    };
    for (const Case c : {Case{48000.0, 512}, Case{44100.0, 64}, Case{96000.0, 2048}})
    {
        SCOPED_TRACE(c.rate);
        lm::Processor p;
        apply(p, {12.0f, -1.0f, 50.0f, 1});
        p.prepareToPlay(c.rate, c.prepared);
        // Just over three prepared blocks: with 512 this is 1541, which splits into 512, 512, 512
        // and 5.
        const int n = 3 * c.prepared + 5;
        // Eight times the longest block, so the moving read position below can start anywhere in
        // the first seven eighths and still find n samples.
        auto material = krvtest::programme(c.rate, 8 * n, 500);
        // The handling of bad input must be free of allocation as well. With 512 prepared, the
        // very first block already contains both the NaN run and the infinity.
        for (int j = 100; j < 140; ++j)
            material.left[(size_t)j] = std::numeric_limits<float>::quiet_NaN();
        material.right[200] = std::numeric_limits<float>::infinity();
        juce::AudioBuffer<float> buffer(2, n);
        juce::MidiBuffer midi;
        const int sizes[] = {c.prepared, 1, n /* split into four sub-blocks */, c.prepared / 2, 16, n};

        counting::Totals total{0, 0, 0, 0, 0};
        int block = 0;
        float deepestReduction = 0.0f;
        // Ends on the mode it began with, so the run includes switching into each colour while the
        // engine is going. With six sizes per mode this makes 24 calls.
        for (int mode : {1, 2, 0, 1})
        {
            setParameter(p, "lm_color", (float)mode); // parameter changes happen outside the counted region
            // Gives 8, 16, 0 and 8 dB, so the gain also moves between loud and neutral.
            setParameter(p, "lm_input", mode * 8.0f);
            for (int size : sizes)
            {
                // The position moves on by 97 samples per call and wraps at 7 * n. Copying happens
                // before the Scope opens and is not part of what is measured.
                for (int ch = 0; ch < 2; ++ch)
                    std::copy_n(material.channel(ch).data() + (block * 97) % (7 * n), size,
                                buffer.getWritePointer(ch));
                // Refers to the storage of buffer with a shorter length, and is built outside the
                // counted region.
                juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, size);
                // Block 7 is the second call in the second mode. The request is made before
                // counting starts, so the work of carrying it out in processBlock is measured.
                if (block == 7)
                    p.meters().requestLoudnessReset();
                counting::Scope scope;
                p.processBlock(view, midi);
                // Taken before anything else is called. The totals are summed by hand because the
                // next Scope sets the counters back to zero.
                const auto t = scope.stop();
                total.news += t.news;
                total.deletes += t.deletes;
                total.mallocs += t.mallocs;
                total.frees += t.frees;
                total.locks += t.locks;
                ++block;
                deepestReduction = std::min(deepestReduction, p.meters().gainReductionDb());
            }
        }
        EXPECT_EQ(total.news, 0);
        EXPECT_EQ(total.deletes, 0);
        EXPECT_EQ(total.mallocs, 0);
        EXPECT_EQ(total.frees, 0);
        EXPECT_EQ(total.locks, 0);
        EXPECT_LT(deepestReduction, 0.0f); // the limiter really worked
    }
}
#else
// Keeps the test's name in sanitizer builds, where it is reported as skipped instead of silently
// disappearing from the list.
TEST(RealTime, ProcessBlockNeitherAllocatesNorLocks)
{
    GTEST_SKIP() << "allocation and lock counting is off under sanitizers";
}
#endif
} // namespace
