/*
 * Checks how ZeroLatencyConvolver::buildStages splits an impulse into a direct stage and a chain
 * of FFT stages, and when each FFT stage runs its forward transforms as input arrives. shapeOf
 * reduces each built stage to offset, FFT size, tap count and partition count, so whole schedules
 * compare with ==. blockTiming drives pushInput, renderOutput and consumeOutput in blocks of 16,
 * recording each stage's stagger and the calls in which its forwardTransforms counter moves. The
 * tests compare these against tables of expected schedules.
 */
#include "ConvolutionReference.h"
#include "ZeroLatencyConvolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;

namespace
{
// One stage as the tables list it; partitions is derived, not read from the stage.
struct StageShape
{
    int offset;
    int fftSize;
    int taps;
    int partitions;
};

std::vector<StageShape> shapeOf (const ZeroLatencyConvolver& engine)
{
    std::vector<StageShape> shapes;
    for (int i = 0; i < engine.stages.count(); ++i)
    {
        const ConvolutionStage* stage = engine.stages.at (i);
        // Half the FFT size is the partition length; e.g. 576 taps at fftSize 128 give (576 + 63)
        // / 64 = 9. The direct stage has fftSize 0 and so 0 partitions.
        const int L = stage->fftSize / 2;
        shapes.push_back ({ stage->stageOffset, stage->fftSize, stage->impulseLength,
                            L > 0 ? (stage->impulseLength + L - 1) / L : 0 });
    }
    return shapes;
}

bool operator== (const StageShape& a, const StageShape& b)
{
    return a.offset == b.offset && a.fftSize == b.fftSize && a.taps == b.taps && a.partitions == b.partitions;
}

std::ostream& operator<< (std::ostream& stream, const StageShape& s)
{
    return stream << "{" << s.offset << ", " << s.fftSize << ", " << s.taps << ", " << s.partitions << "}";
}

struct BlockTiming
{
    std::vector<int> staggers;                 // per stage, once primed
    std::vector<std::vector<int>> completions; // per stage
};

// Runs `input` in blocks of 16 samples and notes each stage's stagger after
// the first push and, per stage, the calls in which it transforms an input
// block (as the input sample count before the call). A stage computes a block
// lazily, in the call whose output needs it, which starts exactly when the
// block's input is complete. Also checks that no two FFT stages transform in
// the same call.
BlockTiming blockTiming (ZeroLatencyConvolver& engine, const Channels& input)
{
    const int count = engine.stages.count();
    const int numChannels = static_cast<int> (input.size());
    BlockTiming timing;
    timing.completions.resize (static_cast<std::size_t> (count));
    // Last seen forwardTransforms per stage; a change between calls marks a transform in that
    // call.
    std::vector<std::int64_t> before (static_cast<std::size_t> (count), 0);
    // Whole blocks of 16 only; leftover input samples are never pushed.
    const int calls = static_cast<int> (input[0].size() / 16);
    for (int call = 0; call < calls; ++call)
    {
        const float* pointers[2] = { nullptr, nullptr };
        for (int c = 0; c < numChannels; ++c)
            pointers[c] = input[static_cast<std::size_t> (c)].data() + call * 16;
        engine.pushInput (pointers, 16, numChannels);
        if (call == 0)
            for (int i = 0; i < count; ++i)
                timing.staggers.push_back (engine.stages.at (i)->staggerSamples);
        EXPECT_EQ (engine.renderOutput (16), 16);
        engine.consumeOutput (16);
        int stagesTransforming = 0;
        // Starts at 1: stage 0, the direct stage with fftSize 0, is left out, so completions[0]
        // stays empty.
        for (int i = 1; i < count; ++i)
        {
            const std::int64_t now = engine.stages.at (i)->forwardTransforms;
            if (now != before[static_cast<std::size_t> (i)])
            {
                // Recorded as call * 16, the input count before this call; call 3 records 48.
                timing.completions[static_cast<std::size_t> (i)].push_back (call * 16);
                ++stagesTransforming;
            }
            before[static_cast<std::size_t> (i)] = now;
        }
        EXPECT_LE (stagesTransforming, 1) << "input sample " << (call + 1) * 16;
    }
    return timing;
}
} // namespace

TEST (StageSchedule, BoundariesOfTheTable)
{
    struct Case
    {
        int length;
        std::vector<StageShape> stages;
    };
    // Read off the table: up to 128 taps the direct stage takes all. Beyond that it keeps 64, and
    // FFT stages of 128, 512, 2048, 8192 and 32768 follow, each starting where the earlier taps
    // end. A middle stage holds 3 partitions; the last holds up to 9 before another stage is added
    // (640 = 64 + 9 x 64 fits, 641 does not). The 32768 stage takes all the rest: 340317 - 16384 =
    // 323933 taps in 20 partitions.
    const std::vector<Case> cases = {
        { 0, { { 0, 0, 0, 0 } } },
        { 1, { { 0, 0, 1, 0 } } },
        { 64, { { 0, 0, 64, 0 } } },
        { 128, { { 0, 0, 128, 0 } } },
        { 129, { { 0, 0, 64, 0 }, { 64, 128, 65, 2 } } },
        { 640, { { 0, 0, 64, 0 }, { 64, 128, 576, 9 } } },
        { 641, { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 385, 2 } } },
        { 2560, { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 2304, 9 } } },
        { 2561, { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 1537, 2 } } },
        { 10240, { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 9216, 9 } } },
        { 10241,
          { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 3072, 3 }, { 4096, 8192, 6145, 2 } } },
        { 40960,
          { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 3072, 3 }, { 4096, 8192, 36864, 9 } } },
        { 40961,
          { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 3072, 3 }, { 4096, 8192, 12288, 3 }, { 16384, 32768, 24577, 2 } } },
        { 340317,
          { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 3072, 3 }, { 4096, 8192, 12288, 3 }, { 16384, 32768, 323933, 20 } } },
        { 370413,
          { { 0, 0, 64, 0 }, { 64, 128, 192, 3 }, { 256, 512, 768, 3 }, { 1024, 2048, 3072, 3 }, { 4096, 8192, 12288, 3 }, { 16384, 32768, 354029, 22 } } },
    };
    for (const Case& c : cases)
    {
        ImpulseData impulse;
        // Constant taps, so only the length shapes the schedule.
        fillImpulse (impulse, { std::vector<float> (static_cast<std::size_t> (c.length), 0.5f) });
        ZeroLatencyConvolver engine;
        EXPECT_EQ (engine.buildStages (impulse), 0);
        EXPECT_EQ (shapeOf (engine), c.stages) << "length " << c.length;
    }
}

// Staggers go to the middle stages only: a schedule of one or two stages has
// none, and the last stage completes its blocks at multiples of its block
// length whatever the schedule's size.
TEST (StageSchedule, ShorterSchedulesStaggerOnlyTheirMiddleStages)
{
    struct Case
    {
        int length;
        std::vector<int> staggers;
        std::vector<std::vector<int>> firstCompletions; // per FFT stage
    };
    // A middle stage's stagger is a quarter of its offset (64 / 4 = 16, 256 / 4 = 64, 1024 / 4 =
    // 256), and its completions come that much earlier. The 128 stage, block 64, completes at 48,
    // 112, 176 instead of 64, 128, 192.
    const std::vector<Case> cases = {
        { 129, { 0, 0 }, { { 64, 128, 192 } } },
        { 640, { 0, 0 }, { { 64, 128, 192 } } },
        { 641, { 0, 16, 0 }, { { 48, 112, 176 }, { 256, 512, 768 } } },
        { 2561, { 0, 16, 64, 0 }, { { 48, 112 }, { 192, 448 }, { 1024, 2048 } } },
        { 10241, { 0, 16, 64, 256, 0 }, { { 48, 112 }, { 192, 448 }, { 768, 1792 }, { 4096, 8192 } } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.length);
        ImpulseData impulse;
        fillImpulse (impulse, { noise (static_cast<std::size_t> (c.length), 15u) });
        ZeroLatencyConvolver engine;
        engine.buildStages (impulse);
        ASSERT_EQ (engine.stages.count(), static_cast<int> (c.staggers.size()));
        // 8192 + 16 samples give 513 calls, so the call starting at input count 8192 runs and the
        // 8192 stage's second completion is seen.
        const BlockTiming timing = blockTiming (engine, { noise (8192 + 16, 16u) });
        EXPECT_EQ (timing.staggers, c.staggers);
        for (std::size_t i = 0; i < c.firstCompletions.size(); ++i)
        {
            // i + 1 because completions[0] belongs to the direct stage and stays empty.
            const std::vector<int>& all = timing.completions[i + 1];
            const std::size_t n = c.firstCompletions[i].size();
            ASSERT_GE (all.size(), n) << "stage " << i + 1;
            EXPECT_EQ (std::vector<int> (all.begin(), all.begin() + static_cast<long> (n)), c.firstCompletions[i])
                << "stage " << i + 1;
        }
    }
}

TEST (StageSchedule, WorkedExampleStaggersAndBlockCompletions)
{
    ImpulseData impulse;
    // Two different noise channels, so every stage keeps two impulse channels.
    fillImpulse (impulse, { noise (340317, 7u), noise (340317, 8u) });
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    ASSERT_EQ (engine.stages.count(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (engine.stages.at (i)->impulseChannels, 2);

    // Stereo noise in blocks of 16.
    const BlockTiming timing = blockTiming (engine, { noise (16 * 2100, 9u), noise (16 * 2100, 10u) });
    EXPECT_EQ (timing.staggers, (std::vector<int> { 0, 16, 64, 256, 1024, 0 }));
    const int expectedOffset[] = { 0, 64, 256, 1024, 4096, 16384 };
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (engine.stages.at (i)->stageOffset, expectedOffset[i]) << i;
        // Read after the run, every staggerSamples is back at 0; the nonzero staggers show only
        // right after the first push.
        EXPECT_EQ (engine.stages.at (i)->staggerSamples, 0);
    }
    const std::vector<std::vector<int>>& completions = timing.completions;
    EXPECT_EQ (std::vector<int> (completions[1].begin(), completions[1].begin() + 3), (std::vector<int> { 48, 112, 176 }));
    EXPECT_EQ (std::vector<int> (completions[2].begin(), completions[2].begin() + 2), (std::vector<int> { 192, 448 }));
    EXPECT_EQ (std::vector<int> (completions[3].begin(), completions[3].begin() + 2), (std::vector<int> { 768, 1792 }));
    // The 8192 stage, block 4096 with stagger 1024, completes first at 4096 - 1024 = 3072 and then
    // every 4096. Eight completions fit before the 2100th call at 33584; the next would be 35840.
    EXPECT_EQ (completions[4], (std::vector<int> { 3072, 7168, 11264, 15360, 19456, 23552, 27648, 31744 }));
    // The last stage, block 16384 with no stagger, completes at 16384 and 32768; 49152 lies past
    // the input.
    EXPECT_EQ (completions[5], (std::vector<int> { 16384, 32768 }));
}
