// A seeded mutation driver for our fuzz targets, for builds without clang's
// libFuzzer (the normal CI build runs a short fixed-seed session of each):
//
//   fuzz_<target> [--seed=N] [--runs=N] [--max-len=N] [--timeout=S]
//                 [--write-corpus=DIR] [FILE...]
//
// It starts from the target's seeds (and the files given), mutates a copy of
// one of them per run (byte changes, insertions, deletions, repeats, XML
// tokens, splices) and feeds it to the target; one in eight inputs that the
// target's reader accepted joins the starting points (up to 4096 of them). A run that takes
// longer than the timeout (10 s) counts as a hang; a hang or a crash (a
// signal, the target's own checks included) writes the input to
// fuzz-failure-<seed>.bin in the current folder and stops with a non-zero
// status. --write-corpus writes the seeds as files (a corpus for libFuzzer)
// and exits.

#include "FuzzTarget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace
{

const std::string_view tokens[] = {
    "<!DOCTYPE PRESETS [<!ENTITY a \"x&a;\">]>",
    "<!ENTITY a SYSTEM \"file:///etc/passwd\">",
    "&a;",
    "%a;",
    "&amp;",
    "&lt;",
    "&#x10FFFF;",
    "&#0;",
    "&#xD800;",
    "&#1114112;",
    "&#233;",
    "<![CDATA[",
    "]]>",
    "<!--",
    "-->",
    "<?",
    "?>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "</",
    "/>",
    "<a>",
    "</a>",
    "=\"",
    "\"",
    "'",
    "\xEF\xBB\xBF",
    "\xFF\xFE",
    "\xFE\xFF",
    "\xC3\xA9",
    "\xF0\x9F\x8E\xB9",
    "\xED\xA0\x80",
    "\xC0\xAF",
    "\r\n",
    "presetName=\"",
    "mixID=\"",
    "gainID=\"1e39\"",
    "revTypeID=\"nan\"",
    "PRESETS",
    "MYPLUGINSETTINGS",
    "preset1",
    "VC2!",
    std::string_view ("\0", 1),
};

std::vector<std::uint8_t> current;          // the input being run, for the failure file
std::atomic<long long> runStartedMs { -1 }; // -1 between runs
char failurePath[256] = "fuzz-failure.bin";

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

void writeFailure()
{
    const int fd = ::open (failurePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);

    if (fd >= 0)
    {
        [[maybe_unused]] const auto written = ::write (fd, current.data(), current.size());
        ::close (fd);
    }
}

void onSignal (int sig)
{
    writeFailure();
    static const char message[] = "fuzz: crash (signal); input written\n";
    [[maybe_unused]] const auto written = ::write (2, message, sizeof message - 1);
    std::signal (sig, SIG_DFL);
    std::raise (sig);
}

void installHandlers()
{
    // An own stack for the handler, so that a stack overflow is reported too.
    static std::vector<char> altStack (1 << 16);
    stack_t ss {};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    sigaltstack (&ss, nullptr);

    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;

    for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        sigaction (sig, &sa, nullptr);
}

class Mutator
{
public:
    explicit Mutator (unsigned seed)
        : rng (seed)
    {
    }

    std::size_t below (std::size_t n) { return n == 0 ? 0 : (std::size_t) (rng() % n); }

    std::string mutate (std::string s, const std::vector<std::string>& corpus, std::size_t maxLen)
    {
        for (std::size_t k = 0, n = 1 + below (8); k < n; ++k)
        {
            const auto at = below (s.size() + 1);

            switch (below (9))
            {
                case 0:
                    if (at < s.size())
                        s[at] = (char) (s[at] ^ (1 << below (8)));
                    break;
                case 1:
                    if (at < s.size())
                        s[at] = (char) rng();
                    break;
                case 2: s.insert (at, 1, (char) rng()); break;
                case 3: s.erase (at, 1 + below (16)); break;
                case 4: s.insert (at, tokens[below (std::size (tokens))]); break;
                case 5: // repeat a slice, up to a few hundred times
                {
                    const auto len = 1 + below (std::min<std::size_t> (s.size() - std::min (at, s.size()), 32));
                    const auto slice = s.substr (std::min (at, s.size()), len);
                    for (std::size_t r = 0, times = 1 + below (below (2) ? 4 : 300); r < times; ++r)
                        s.insert (at, slice);
                    break;
                }
                case 6: // splice in part of another input
                {
                    const auto& other = corpus[below (corpus.size())];
                    const auto from = below (other.size());
                    s.insert (at, other.substr (from, 1 + below (other.size() - from)));
                    break;
                }
                case 7: s.resize (at); break;
                default: // a digit or quote character where XML cares
                {
                    static const char special[] = "<>/=\"'&;#x!-[]?0123456789 \r\n\t";
                    if (at < s.size())
                        s[at] = special[below (sizeof special - 1)];
                    break;
                }
            }

            if (s.size() > maxLen)
                s.resize (maxLen);
        }

        return s;
    }

private:
    std::mt19937 rng;
};

std::string option (int argc, char** argv, const std::string& name, const std::string& fallback)
{
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]).rfind ("--" + name + "=", 0) == 0)
            return std::string (argv[i]).substr (name.size() + 3);

    return fallback;
}

} // namespace

int main (int argc, char** argv)
{
    const auto seed = (unsigned) std::stoul (option (argc, argv, "seed", "1"));
    const auto runs = std::stoll (option (argc, argv, "runs", "10000"));
    const auto maxLen = (std::size_t) std::stoull (option (argc, argv, "max-len", "65536"));
    const auto timeoutMs = std::stoll (option (argc, argv, "timeout", "10")) * 1000;
    const auto corpusOut = option (argc, argv, "write-corpus", "");

    LLVMFuzzerInitialize (&argc, &argv);
    auto corpus = kvoFuzzSeeds();

    if (! corpusOut.empty())
    {
        for (std::size_t i = 0; i < corpus.size(); ++i)
            std::ofstream (corpusOut + "/seed" + std::to_string (i), std::ios::binary) << corpus[i];

        return 0;
    }

    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]).rfind ("--", 0) != 0)
        {
            std::ifstream in (argv[i], std::ios::binary);
            corpus.emplace_back (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        }

    const auto seedCount = (long long) corpus.size();
    std::snprintf (failurePath, sizeof failurePath, "fuzz-failure-%u.bin", seed);
    installHandlers();

    // The watchdog: a run that goes on past the timeout is a hang.
    std::atomic<bool> finished { false };
    std::thread watchdog ([&]
                          {
        while (! finished)
        {
            const auto started = runStartedMs.load();

            if (started >= 0 && nowMs() - started > timeoutMs)
            {
                writeFailure();
                std::fprintf (stderr, "fuzz: hang (a run took more than %lld s); input written to %s\n",
                              timeoutMs / 1000, failurePath);
                std::_Exit (3);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        } });

    Mutator mutator (seed);
    long long slowestMs = 0;
    const auto started = nowMs();

    for (long long run = 0; run < runs; ++run)
    {
        // Every seed and file once as it is, then mutations.
        const auto input = run < seedCount ? corpus[(std::size_t) run]
                                           : mutator.mutate (corpus[mutator.below (corpus.size())], corpus, maxLen);
        current.assign (input.begin(), input.end());

        const auto t0 = nowMs();
        runStartedMs = t0;
        LLVMFuzzerTestOneInput (current.data(), current.size());
        runStartedMs = -1;
        slowestMs = std::max (slowestMs, nowMs() - t0);

        // Some of the accepted inputs become starting points: mutations of
        // those reach deeper into the reader than mutations of noise.
        if (kvoFuzzLastAccepted() && corpus.size() < 4096 && mutator.below (8) == 0)
            corpus.push_back (input);
    }

    finished = true;
    watchdog.join();

    std::printf ("fuzz: seed=%u executions=%lld crashes=0 hangs=0 slowest_run_ms=%lld total_s=%.1f corpus=%zu\n", seed,
                 runs, slowestMs, (double) (nowMs() - started) / 1000.0, corpus.size());
    return 0;
}
