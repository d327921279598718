// The main of every test executable: gives the process a folder of its own
// (see TestFolder.h) before any test runs.

#include "TestFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::string folder;
std::string started;
int freshCount = 0;

// The child of a death test ("threadsafe" style re-executes the binary) runs
// in its parent's folder, which the parent removes.
const char* const folderVariable = "KVO_TEST_PROCESS_FOLDER";

std::string makeProcessFolder (const char* argv0)
{
    std::string base = "/tmp";
    if (const char* tmp = std::getenv ("TMPDIR"); tmp != nullptr && *tmp == '/')
        base = tmp;

    std::string name = std::filesystem::path (argv0).filename().string();
    std::string pattern = base + "/kvo-" + (name.empty() ? std::string ("test") : name) + "-XXXXXX";
    if (mkdtemp (pattern.data()) == nullptr)
    {
        std::fprintf (stderr, "test main: cannot create a folder from %s: %s\n", pattern.c_str(), std::strerror (errno));
        std::exit (2);
    }
    return pattern;
}

void pointEnvironmentAt (const std::string& dir)
{
    const std::pair<const char*, std::string> variables[] = {
        { "HOME", dir },
        { "XDG_CONFIG_HOME", dir + "/.config" },
        { "XDG_DATA_HOME", dir + "/.local/share" },
        { "XDG_CACHE_HOME", dir + "/.cache" },
        { "TMPDIR", dir + "/tmp" },
        { folderVariable, dir },
    };
    for (const auto& [name, value] : variables)
    {
        if (name != std::string ("HOME") && name != std::string (folderVariable))
            std::filesystem::create_directories (value);
        ::setenv (name, value.c_str(), 1);
    }

    // No display: the GUI tests render headless, and JUCE would take :0 for
    // an empty DISPLAY, any X server that happens to run there (another
    // user's, another test's). Xlib cannot parse "none" and connects to
    // nothing. A test that needs a server starts its own and names it.
    ::setenv ("DISPLAY", "none", 1);
}
// Waits (at most the timeout) until every process this one started, and
// every process those left running, has ended: the framework's query of the
// desktop theme (gsettings) outlives a busy test process and would write into
// the folder after it is removed.
void waitForDescendants (std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const pid_t pid = ::waitpid (-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        if (pid < 0 || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}
} // namespace

namespace qor::test
{
const std::string& processFolder()
{
    return folder;
}

const std::string& startDirectory()
{
    return started;
}

std::string freshFolder (const std::string& hint)
{
    for (;;)
    {
        const std::string dir = folder + "/" + hint + "-" + std::to_string (++freshCount);
        if (::mkdir (dir.c_str(), 0755) == 0)
            return dir;
        if (errno != EEXIST)
        {
            ADD_FAILURE() << "cannot create " << dir << ": " << std::strerror (errno);
            return dir;
        }
    }
}
} // namespace qor::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    started = std::filesystem::current_path().string();
    const bool deathTestChild = ! GTEST_FLAG_GET (internal_run_death_test).empty();
    const char* inherited = std::getenv (folderVariable);
    folder = deathTestChild && inherited != nullptr ? std::string (inherited) : makeProcessFolder (argv[0]);
    pointEnvironmentAt (folder);
    if (::chdir (folder.c_str()) != 0)
    {
        std::fprintf (stderr, "test main: cannot enter %s\n", folder.c_str());
        return 2;
    }

    // Orphans of the processes the tests start become this process's children.
    ::prctl (PR_SET_CHILD_SUBREAPER, 1);

    const int result = RUN_ALL_TESTS();

    if (! deathTestChild)
    {
        waitForDescendants (std::chrono::seconds (60));
        if (::chdir (started.c_str()) != 0)
            std::fprintf (stderr, "test main: cannot return to %s\n", started.c_str());
        if (result == 0)
        {
            std::error_code ignored;
            std::filesystem::remove_all (folder, ignored);
        }
        else
        {
            std::fprintf (stderr, "test folder kept: %s\n", folder.c_str());
        }
    }
    return result;
}
