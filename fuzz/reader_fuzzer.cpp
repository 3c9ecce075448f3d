// krv-render's reading path on arbitrary bytes: the header checks, JUCE's readers as krv-render
// sets them up, the FLAC check, and every block a render would read, in the render's block size.
#include "Input.h"
#include "Render.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static juce::AudioFormatManager* formats = []
    {
        auto* f = new juce::AudioFormatManager;
        f->registerBasicFormats();
        return f;
    }();
    const juce::MemoryBlock bytes(data, size);
    try
    {
        krvrender::InputFile input(
            "'input'", [&] { return std::make_unique<juce::MemoryInputStream>(bytes, false); }, *formats);
        (void)input.naturalBits();
        // A header may promise more than the bytes hold only where the reader cannot tell (FLAC
        // is decoded whole first); the cap keeps a silent run from timing out.
        const juce::int64 length = std::min<juce::int64>(input.length(), 1 << 18);
        juce::AudioBuffer<float> block(input.numChannels(), krvrender::renderBlockSize);
        for (juce::int64 at = 0; at < length; at += krvrender::renderBlockSize)
        {
            const int n = (int)std::min<juce::int64>(krvrender::renderBlockSize, length - at);
            input.read(block.getArrayOfWritePointers(), at, n);
            // What the render takes for audio must be numbers the reader wrote; NaN from a float
            // file is data, so only the integer forms are held to this.
            if (input.naturalBits() != krvrender::Bits::float32)
                for (int c = 0; c < input.numChannels(); ++c)
                    for (int i = 0; i < n; ++i)
                        if (!(std::abs(block.getSample(c, i)) <= 1.0f))
                            __builtin_trap();
        }
    }
    catch (const krvrender::FileError&)
    {
    }
    return 0;
}
