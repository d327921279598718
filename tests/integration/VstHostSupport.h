#pragma once

// Shared by the tests of the built VST 2.4 library: running our test host
// (tools/vsthost) on it in the test's own folder and reading what it prints
// and writes, test signals, the embedded impulses decoded independently of
// the plug-in (libFLAC, Sonvo's rate conversion), a direct convolution to
// compare renders with, and the state chunk's frame.

#include "Buffer.h"
#include "HostileXml.h"
#include "PrivateDisplay.h"
#include "TestFolder.h"
#include "Wav.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace qor::test
{
using Lines = std::vector<std::pair<std::string, std::string>>;

struct HostRun
{
    int exitCode = -1;
    std::string output;

    // All key=value lines, in order.
    Lines lines() const
    {
        Lines result;
        std::istringstream in (output);
        std::string line;
        while (std::getline (in, line))
        {
            const auto eq = line.find ('=');
            if (eq != std::string::npos)
                result.emplace_back (line.substr (0, eq), line.substr (eq + 1));
        }
        return result;
    }

    // The last value printed for key ("<missing>" when there is none).
    std::string value (const std::string& key) const
    {
        std::string v = "<missing>";
        for (const auto& [k, val] : lines())
            if (k == key)
                v = val;
        return v;
    }
};

inline std::string shellQuote (const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

inline std::string currentTestName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string (info->test_suite_name()) + "_" + info->name();
    for (auto& c : name)
        if (c == '/')
            c = '_';
    return name;
}

// Files of the test, in the test process's own folder.
inline std::string workFile (const std::string& suffix)
{
    return qor::test::processFolder() + "/" + currentTestName() + "_" + suffix;
}

inline HostRun runCommand (const std::string& command)
{
    HostRun run;
    FILE* pipe = popen ((command + " 2>" + shellQuote (workFile ("stderr.txt"))).c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
        run.output.append (buffer, n);
    const int status = pclose (pipe);
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    return run;
}

inline HostRun runHost (const std::vector<std::string>& steps, const std::string& options = {}, const std::string& prefix = {})
{
    std::string command = prefix + shellQuote (KVO_VSTHOST) + " " + options + " " + shellQuote (KVO_PLUGIN_LIBRARY);
    for (const auto& s : steps)
        command += " " + shellQuote (s);
    return runCommand (command);
}

inline bool programExists (const std::string& name)
{
    return std::system (("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<unsigned char> readBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::vector<unsigned char> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

inline void writeBytes (const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write ((const char*) bytes.data(), (std::streamsize) bytes.size());
}

// Seeded stereo noise burst of `frames` samples (uniform in [-0.5, 0.5)).
inline wav::Audio noise (int frames, unsigned seed, int channels = 2, int rate = 44100)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    wav::Audio a;
    a.sampleRate = rate;
    a.channels.assign ((std::size_t) channels, std::vector<float> ((std::size_t) frames));
    for (auto& c : a.channels)
        for (auto& v : c)
            v = dist (rng);
    return a;
}

// The embedded impulse response, decoded with libFLAC itself (independently
// of the plug-in's JUCE reader): 24-bit integers scaled by 2^-23.
struct Decoded
{
    unsigned sampleRate = 0;
    unsigned bits = 0;
    bool failed = false;
    std::vector<std::vector<float>> channels;
};

inline Decoded decodeFlac (const std::string& path)
{
    Decoded d;
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* client)
    {
        auto& dec = *static_cast<Decoded*> (client);
        dec.channels.resize (frame->header.channels);
        const double scale = 1.0 / (double) (1u << (frame->header.bits_per_sample - 1));
        for (unsigned c = 0; c < frame->header.channels; ++c)
            for (unsigned i = 0; i < frame->header.blocksize; ++i)
                dec.channels[c].push_back ((float) (buffer[c][i] * scale));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [] (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client)
    {
        auto& dec = *static_cast<Decoded*> (client);
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            dec.sampleRate = m->data.stream_info.sample_rate;
            dec.bits = m->data.stream_info.bits_per_sample;
        }
    };
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
    {
        static_cast<Decoded*> (client)->failed = true;
    };

    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (FLAC__stream_decoder_init_file (decoder, path.c_str(), write, metadata, error, &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK || ! FLAC__stream_decoder_process_until_end_of_stream (decoder))
        d.failed = true;
    FLAC__stream_decoder_delete (decoder);
    return d;
}

// The impulse the plug-in must apply at `rate`: the decoded stream itself at
// 44100 Hz, otherwise converted by the engine's rate converter and scaled by
// 44100 / rate, as the convolver's prepare does.
inline std::vector<std::vector<float>> impulseAtRate (const Decoded& d, int rate)
{
    if (rate == 44100)
        return d.channels;

    sonvo::Buffer source (2, (int) d.channels[0].size(), 44100);
    for (int c = 0; c < 2; ++c)
        std::copy (d.channels[(std::size_t) c].begin(), d.channels[(std::size_t) c].end(), source.samples.getWritePointer (c));
    sonvo::Buffer converted = sonvo::Buffer::resampledCopy (source, rate);
    converted.scale (static_cast<float> (44100.0 / rate));

    std::vector<std::vector<float>> h (2);
    for (int c = 0; c < 2; ++c)
        h[(std::size_t) c].assign (converted.samples.getReadPointer (c),
                                   converted.samples.getReadPointer (c) + converted.samples.getNumSamples());
    return h;
}

// Direct linear convolution in double.
inline std::vector<double> convolve (const std::vector<float>& x, const std::vector<float>& h, std::size_t length)
{
    std::vector<double> y (length, 0.0);
    for (std::size_t k = 0; k < x.size(); ++k)
    {
        const double xk = x[k];
        const std::size_t end = std::min (h.size(), length > k ? length - k : 0);
        for (std::size_t j = 0; j < end; ++j)
            y[k + j] += xk * (double) h[j];
    }
    return y;
}

inline double norm2 (const std::vector<float>& v)
{
    double s = 0.0;
    for (float x : v)
        s += (double) x * x;
    return std::sqrt (s);
}

// Checks frames [from, to) of one output channel against the direct
// convolution of x with h, x being the input from frame `from` on: what an
// engine that starts clean at `from` must give there.
inline void expectConvolution (const std::vector<float>& output, std::size_t from, std::size_t to, const std::vector<float>& x,
                               const std::vector<float>& h, const std::string& what)
{
    ASSERT_LE (to, output.size()) << what;
    const std::vector<double> reference = convolve (x, h, to - from);

    // Single-precision partitioned FFT convolution: the error vector's norm
    // is bounded by about eps * log2(N) * ||x|| * ||h|| (eps = 2^-24, N <= 2^20
    // for the largest stage), 1.2e-6 * ||x|| * ||h||; 2e-6 allows for the
    // bound's constant (measured: about 1e-8). A wrong impulse, scale, rate,
    // a one-sample shift or a quieted block is off by far more.
    const double tolerance = 2e-6 * norm2 (x) * norm2 (h);
    double maxError = 0.0, maxReference = 0.0;
    std::size_t worst = from;
    for (std::size_t i = from; i < to; ++i)
    {
        const double error = std::abs ((double) output[i] - reference[i - from]);
        if (error > maxError)
        {
            maxError = error;
            worst = i;
        }
        maxReference = std::max (maxReference, std::abs (reference[i - from]));
    }
    EXPECT_LE (maxError, tolerance) << what << ": worst at frame " << worst << ", largest reference sample " << maxReference;
    EXPECT_GT (maxReference, 100.0 * tolerance) << what << ": the reference is too small to tell";
}

// The embedded impulse response of a type at a host rate, decoded with libFLAC.
inline std::vector<std::vector<float>> embeddedImpulse (int type, int rate)
{
    const Decoded decoded = decodeFlac (std::string (KVO_RESOURCE_DIR) + "/impulse" + std::to_string (type) + ".flac");
    EXPECT_FALSE (decoded.failed);
    EXPECT_EQ (decoded.channels.size(), 2u);
    if (decoded.failed || decoded.channels.size() != 2)
        return { {}, {} };
    return impulseAtRate (decoded, rate);
}

// A host state chunk as the plug-in writes it: magic, length, text, a zero.
inline std::vector<unsigned char> stateChunk (const std::string& text)
{
    const auto length = (std::uint32_t) text.size() + 1;
    std::vector<unsigned char> bytes = { 0x56, 0x43, 0x32, 0x21 };
    for (int i = 0; i < 4; ++i)
        bytes.push_back ((unsigned char) (length >> (8 * i)));
    bytes.insert (bytes.end(), text.begin(), text.end());
    bytes.push_back (0);
    return bytes;
}

inline const std::string kName = "QuarnelKVOstravelundReverb";

} // namespace qor::test
