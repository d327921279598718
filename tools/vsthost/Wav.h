/*
 * Audio keeps one float vector per channel and takes its frame count from channel 0. read walks
 * the RIFF chunks for the last fmt and data chunks, then converts the interleaved samples; write
 * builds a fixed 44-byte header and interleaves every channel back. The detail helpers encode and
 * decode little-endian integers. A float32 round trip keeps the bits unchanged, while PCM writing
 * rounds.
 */
#pragma once

// Minimal RIFF/WAVE reading and writing for the test host and its tests.
// Reads 16-, 24- or 32-bit PCM and 32-bit float (plain or extensible format),
// any channel count, into float channels scaled to [-1, 1). Writes 32-bit
// float or 16/24-bit PCM (rounded, clipped). No resampling; the sample rate
// is carried as given.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace wav
{
struct Audio
{
    int sampleRate = 44100;
    std::vector<std::vector<float>> channels; // channels[c][i]

    int numChannels() const { return (int) channels.size(); }
    // write reads numFrames samples from every channel, so each channel must be at least as long
    // as channel 0.
    std::size_t numFrames() const { return channels.empty() ? 0 : channels[0].size(); }
};

enum class Format
{
    float32,
    pcm16,
    pcm24
};

namespace detail
{
// p[3] is widened before the shift so that bit 31 does not overflow an int.
inline std::uint32_t u32 (const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((std::uint32_t) p[3] << 24); }
inline std::uint16_t u16 (const unsigned char* p) { return (std::uint16_t) (p[0] | (p[1] << 8)); }

inline void put32 (std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back ((char) ((v >> (8 * i)) & 0xff));
}

inline void put16 (std::string& s, std::uint16_t v)
{
    s.push_back ((char) (v & 0xff));
    s.push_back ((char) (v >> 8));
}
} // namespace detail

inline Audio read (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        throw std::runtime_error ("cannot open " + path);
    std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error (path + ": not a RIFF/WAVE file");

    int formatTag = 0, numChannels = 0, bits = 0, sampleRate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;

    // The loop stops once fewer than 8 bytes remain, the size of a chunk header.
    for (std::size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const unsigned char* chunk = bytes.data() + pos;
        std::size_t size = detail::u32 (chunk + 4);
        std::size_t avail = bytes.size() - pos - 8;
        // A size larger than the bytes left is cut to what remains, so a truncated file yields
        // what it has.
        if (size > avail)
            size = avail;

        // The basic fmt fields take 16 bytes; the bit depth sits at offset 14 of the body. A later
        // fmt or data chunk replaces an earlier one.
        if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 16)
        {
            formatTag = detail::u16 (chunk + 8);
            numChannels = detail::u16 (chunk + 10);
            sampleRate = (int) detail::u32 (chunk + 12);
            bits = detail::u16 (chunk + 22);
            if (formatTag == 0xfffe && size >= 40)
                formatTag = detail::u16 (chunk + 8 + 24); // sub-format GUID starts with the tag
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            dataSize = size;
        }

        // Odd-sized chunks are followed by a pad byte: a chunk of size 3 advances pos by 12.
        pos += 8 + size + (size & 1);
    }

    // A missing fmt chunk leaves numChannels at 0, so this test catches it.
    if (data == nullptr || numChannels < 1)
        throw std::runtime_error (path + ": no fmt or data chunk");

    // Only 32-bit float and 16-, 24- or 32-bit integer PCM pass, so 8-bit PCM and 64-bit float are
    // rejected.
    const bool isFloat = formatTag == 3 && bits == 32;
    const bool isPcm = formatTag == 1 && (bits == 16 || bits == 24 || bits == 32);
    if (! isFloat && ! isPcm)
        throw std::runtime_error (path + ": unsupported sample format");

    const std::size_t bytesPerSample = (std::size_t) bits / 8;
    // A trailing partial frame is dropped: 10 data bytes of 16-bit stereo give 2 frames and 2
    // unused bytes.
    const std::size_t frames = dataSize / (bytesPerSample * (std::size_t) numChannels);

    Audio audio;
    audio.sampleRate = sampleRate;
    audio.channels.assign ((std::size_t) numChannels, std::vector<float> (frames));

    for (std::size_t i = 0; i < frames; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const unsigned char* p = data + (i * (std::size_t) numChannels + (std::size_t) c) * bytesPerSample;
            float v = 0.0f;
            if (isFloat)
            {
                std::uint32_t u = detail::u32 (p);
                std::memcpy (&v, &u, 4);
            }
            else if (bits == 16)
                v = (float) (std::int16_t) detail::u16 (p) / 32768.0f;
            else if (bits == 24)
            {
                // The three bytes fill the top of a 32-bit word, and the shift right by 8
                // sign-extends them: 00 00 80 gives -8388608, which is -1.0.
                std::int32_t s = (std::int32_t) ((std::uint32_t) p[0] << 8 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 24) >> 8;
                v = (float) s / 8388608.0f;
            }
            else
                v = (float) ((double) (std::int32_t) detail::u32 (p) / 2147483648.0);
            audio.channels[(std::size_t) c][i] = v;
        }
    }

    return audio;
}

inline void write (const std::string& path, const Audio& audio, Format format = Format::float32)
{
    const int numChannels = audio.numChannels();
    const std::size_t frames = audio.numFrames();
    // The header's bit depth and the bytes per sample both follow the format: 32, 24 or 16 bits.
    const int bits = format == Format::float32 ? 32 : (format == Format::pcm24 ? 24 : 16);
    const std::size_t bytesPerSample = (std::size_t) bits / 8;
    const std::size_t dataSize = frames * (std::size_t) numChannels * bytesPerSample;

    std::string s;
    s.reserve (44 + dataSize);
    s += "RIFF";
    // The RIFF size counts everything after its first 8 bytes: the remaining 36 header bytes plus
    // the data.
    detail::put32 (s, (std::uint32_t) (36 + dataSize));
    s += "WAVEfmt ";
    detail::put32 (s, 16);
    detail::put16 (s, format == Format::float32 ? 3 : 1);
    detail::put16 (s, (std::uint16_t) numChannels);
    detail::put32 (s, (std::uint32_t) audio.sampleRate);
    // The byte rate and block align follow: 44100 Hz stereo 16-bit gives 176400 and 4.
    detail::put32 (s, (std::uint32_t) ((std::size_t) audio.sampleRate * (std::size_t) numChannels * bytesPerSample));
    detail::put16 (s, (std::uint16_t) ((std::size_t) numChannels * bytesPerSample));
    detail::put16 (s, (std::uint16_t) bits);
    s += "data";
    detail::put32 (s, (std::uint32_t) dataSize);

    for (std::size_t i = 0; i < frames; ++i)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float v = audio.channels[(std::size_t) c][i];
            if (format == Format::float32)
            {
                std::uint32_t u;
                std::memcpy (&u, &v, 4);
                detail::put32 (s, u);
                continue;
            }
            const double scale = format == Format::pcm24 ? 8388608.0 : 32768.0;
            // Rounds half up, then clips to the integer range: 1.0 in pcm16 becomes 32768 and is
            // clipped to 32767, while -1.0 stays -32768.
            double q = std::floor ((double) v * scale + 0.5);
            if (q > scale - 1.0)
                q = scale - 1.0;
            if (q < -scale)
                q = -scale;
            const auto iv = (std::int32_t) q;
            // These are the low 2 or 3 bytes of the two's-complement value, least significant
            // first.
            s.push_back ((char) (iv & 0xff));
            s.push_back ((char) ((iv >> 8) & 0xff));
            if (format == Format::pcm24)
                s.push_back ((char) ((iv >> 16) & 0xff));
        }
    }

    std::ofstream out (path, std::ios::binary);
    // The whole file goes out in a single write; the check after it covers both a failed open and
    // a failed write.
    out.write (s.data(), (std::streamsize) s.size());
    if (! out)
        throw std::runtime_error ("cannot write " + path);
}
} // namespace wav
