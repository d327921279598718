#pragma once

// What a fuzz target of ours provides besides libFuzzer's entry point, and
// what the targets share: a process-wide scratch folder that HOME points to
// (so no real user's folder is touched), the framework's message manager, a
// check that stops the run, and the counts printed at the end.
//
// Every target checks, for each input, that it neither crashes nor hangs
// (the driver or libFuzzer watch for that) and that an input the reader
// refuses leaves every parameter exactly as it was.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

// Inputs the seeded driver starts from (libFuzzer: written as a corpus by
// the driver's --write-corpus).
std::vector<std::string> kvoFuzzSeeds();
// True when the last input was accepted by the reader (the driver keeps
// some of those as new starting points).
bool kvoFuzzLastAccepted();

namespace fuzz
{

struct Counts
{
    long accepted = 0;
    long rejected = 0;
    long rejectedWithParametersUnchanged = 0;
};

inline Counts& counts()
{
    static Counts c;
    return c;
}

inline void printCounts (const char* target)
{
    const auto& c = counts();
    std::printf ("%s: accepted=%ld rejected=%ld rejected_with_parameters_unchanged=%ld\n", target, c.accepted,
                 c.rejected, c.rejectedWithParametersUnchanged);
    std::fflush (stdout);
}

[[noreturn]] inline void fail (const char* what)
{
    std::fprintf (stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check (bool condition, const char* what)
{
    if (! condition)
        fail (what);
}

// A scratch folder of this process's own, removed at exit; HOME points at
// it. DISPLAY names no server: the processor needs none, and the framework
// would otherwise reach for whatever X server runs on display 0.
struct Environment
{
    Environment()
    {
        const auto* tmp = std::getenv ("TMPDIR");
        auto path = std::string (tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kvo_fuzz_XXXXXX";

        if (mkdtemp (path.data()) == nullptr)
            fail ("no scratch folder");

        folder = juce::File (juce::String (path));
        ::setenv ("HOME", path.c_str(), 1);
        ::setenv ("DISPLAY", "none", 1); // Xlib cannot parse it: no display at all
    }

    ~Environment() { folder.deleteRecursively(); }

    juce::File folder;
    juce::ScopedJuceInitialiser_GUI juce;
};

inline std::vector<float> values (const juce::AudioProcessor& p)
{
    std::vector<float> v;
    for (auto* param : p.getParameters())
        v.push_back (param->getValue());
    return v;
}

inline void setValues (juce::AudioProcessor& p, const std::vector<float>& v)
{
    for (std::size_t i = 0; i < v.size(); ++i)
        p.getParameters()[(int) i]->setValue (v[i]);
}

inline bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

} // namespace fuzz
