// The scalar build's engine output, bit for bit the values of the plain code
// (the vector build is held to the same values in engine_tests).

#include "engine_fingerprint.h"

#include <gtest/gtest.h>

using namespace qor::engine;

namespace
{
using namespace qor::test::fingerprint;

TEST (EngineFingerprintScalarBuild, ConvolverOutputBitsMatchThePlainCode)
{
    EXPECT_EQ (stereoImpulseStereoInput, convolverRun (2, 2));
    EXPECT_EQ (stereoImpulseMonoInput, convolverRun (2, 1));
    EXPECT_EQ (monoImpulseStereoInput, convolverRun (1, 2));
}

TEST (EngineFingerprintScalarBuild, RateConverterOutputBitsMatchThePlainCode)
{
    EXPECT_EQ (resampleUp, rateConverterRun (44100.0, 48000.0));
    EXPECT_EQ (resampleDown, rateConverterRun (48000.0, 22050.0));
}
} // namespace
