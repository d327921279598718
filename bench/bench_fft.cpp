// Forward + inverse transform pair: the engine's split-radix FFT (every kernel
// set this processor runs, the scalar one included) next to FFTW single
// precision (complex, in place, FFTW_MEASURE). Each iteration restores the input first (the same copy on
// every side), so the data never grows by the unscaled factor N per pair.
// After the run a table gives the time per pair and the ratio ours / FFTW.
//
// Run pinned to one core, e.g.
//   taskset -c 2 ./bench_fft --benchmark_repetitions=5
// and on a busy machine add --benchmark_enable_random_interleaving=true, which
// mixes the repetitions of all contenders in time.

#include "kernels/Kernels.h"
#include "SplitRadixFft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;

namespace
{

const std::vector<int> kSizes = { 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768 };

std::vector<Complex> randomInput (int n)
{
    std::mt19937 rng (12345u + static_cast<unsigned> (n));
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<Complex> x (static_cast<size_t> (n));
    for (Complex& c : x)
        c = { dist (rng), dist (rng) };
    return x;
}

// Aligned working buffer from FFTW's allocator, used by every contender.
struct Buffer
{
    explicit Buffer (int n)
        : size (n)
        , data (static_cast<fftwf_complex*> (fftwf_malloc (sizeof (fftwf_complex) * static_cast<size_t> (n))))
    {
    }
    ~Buffer() { fftwf_free (data); }
    Buffer (const Buffer&) = delete;
    Buffer& operator= (const Buffer&) = delete;

    Complex* asComplex() { return reinterpret_cast<Complex*> (data); }

    int size;
    fftwf_complex* data;
};

void pairOfOurs (benchmark::State& state, const Kernels* kernels)
{
    SplitRadixFft::initialiseTables();
    const int n = static_cast<int> (state.range (0));
    int log2n = 0;
    while ((1 << log2n) < n)
        ++log2n;
    const std::vector<Complex> input = randomInput (n);
    Buffer buffer (n);
    for (auto _ : state)
    {
        std::memcpy (buffer.data, input.data(), input.size() * sizeof (Complex));
        kernels->forward[log2n](buffer.asComplex());
        kernels->inverse[log2n](buffer.asComplex());
        benchmark::DoNotOptimize (buffer.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations());
}

std::vector<const Kernels*> kernelSets()
{
    const Kernels* sets[8];
    const int count = runnableKernels (sets, 8);
    return std::vector<const Kernels*> (sets, sets + count);
}

void BM_Fftw (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    const std::vector<Complex> input = randomInput (n);
    Buffer buffer (n);
    // Planning with FFTW_MEASURE overwrites the buffer; the input is copied in
    // on every iteration anyway.
    fftwf_plan forward = fftwf_plan_dft_1d (n, buffer.data, buffer.data, FFTW_FORWARD, FFTW_MEASURE);
    fftwf_plan backward = fftwf_plan_dft_1d (n, buffer.data, buffer.data, FFTW_BACKWARD, FFTW_MEASURE);
    for (auto _ : state)
    {
        std::memcpy (buffer.data, input.data(), input.size() * sizeof (Complex));
        fftwf_execute (forward);
        fftwf_execute (backward);
        benchmark::DoNotOptimize (buffer.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations());
    fftwf_destroy_plan (forward);
    fftwf_destroy_plan (backward);
}

// Size by size, the contenders next to each other, so that a change in the
// load of a shared machine hits both sides of a ratio alike.
void registerBenchmarks()
{
    for (int n : kSizes)
    {
        for (const Kernels* set : kernelSets())
            benchmark::RegisterBenchmark ((std::string ("BM_SplitRadixFft/") + set->name).c_str(), pairOfOurs, set)
                ->Arg (n)
                ->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark ("BM_Fftw", BM_Fftw)->Arg (n)->Unit (benchmark::kMicrosecond);
    }
}

// Console output as usual, plus the real time per pair for the summary: the
// fastest repetition of each benchmark (--benchmark_repetitions=N), which is
// the one least disturbed by other work on a shared machine. With
// --benchmark_report_aggregates_only=true no single repetition is reported,
// so the median aggregate stands in.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.iterations <= 0 || run.run_name.args.empty())
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && ! median)
                continue;
            // Aggregates hold the statistic of the accumulated times with the
            // per-repetition iteration count, so this division fits both.
            const double perPair = run.real_accumulated_time / static_cast<double> (run.iterations);
            auto& bySize = (median ? medians : fastest)[run.run_name.function_name];
            const int size = std::stoi (run.run_name.args);
            const auto found = bySize.find (size);
            if (found == bySize.end() || perPair < found->second)
                bySize[size] = perPair;
        }
        ConsoleReporter::ReportRuns (runs);
    }

    // Seconds per pair, or 0 when the benchmark did not run.
    double secondsPerPair (const std::string& name, int size) const
    {
        for (const auto* source : { &fastest, &medians })
        {
            const auto byName = source->find (name);
            if (byName == source->end())
                continue;
            const auto bySize = byName->second.find (size);
            if (bySize != byName->second.end())
                return bySize->second;
        }
        return 0.0;
    }

private:
    std::map<std::string, std::map<int, double>> fastest;
    std::map<std::string, std::map<int, double>> medians;
};

} // namespace

int main (int argc, char** argv)
{
    registerBenchmarks();
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    const std::vector<const Kernels*> sets = kernelSets();
    std::printf ("\nforward+inverse pair, microseconds, and ratio to FFTW; in use: %s\n", activeKernels().name);
    std::printf ("%8s %10s", "size", "FFTW");
    for (const Kernels* set : sets)
        std::printf (" %10s %6s", set->name, "ratio");
    std::printf ("\n");
    for (int n : kSizes)
    {
        const double fftw = reporter.secondsPerPair ("BM_Fftw", n);
        std::printf ("%8d %10.3f", n, fftw * 1e6);
        for (const Kernels* set : sets)
        {
            const double ours = reporter.secondsPerPair (std::string ("BM_SplitRadixFft/") + set->name, n);
            std::printf (" %10.3f %6.2f", ours * 1e6, fftw > 0 ? ours / fftw : 0.0);
        }
        std::printf ("\n");
    }
    benchmark::Shutdown();
    return 0;
}
