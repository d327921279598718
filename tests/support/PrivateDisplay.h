#pragma once

// An Xvfb server of the test's own. The server picks a free display number
// itself and reports it (-displayfd), so tests running in parallel (and other
// users of the machine) never race for one, as they do with xvfb-run -a.

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor::test
{
class PrivateDisplay
{
public:
    PrivateDisplay()
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return;

        pid = ::fork();
        if (pid == 0)
        {
            ::close (fds[0]);
            const int devnull = ::open ("/dev/null", O_RDWR);
            ::dup2 (devnull, 1);
            ::dup2 (devnull, 2);
            const std::string fd = std::to_string (fds[1]);
            ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                      (char*) nullptr);
            ::_exit (127);
        }
        ::close (fds[1]);
        if (pid < 0)
        {
            ::close (fds[0]);
            return;
        }

        // The number arrives once the server accepts connections; a server
        // that fails exits and closes the pipe.
        std::string number;
        for (;;)
        {
            pollfd p { fds[0], POLLIN, 0 };
            if (::poll (&p, 1, 60000) <= 0)
                break;
            char c = 0;
            const auto n = ::read (fds[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
        ::close (fds[0]);
        if (! number.empty())
            name = ":" + number;
    }

    ~PrivateDisplay()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    PrivateDisplay (const PrivateDisplay&) = delete;
    PrivateDisplay& operator= (const PrivateDisplay&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return name; }

private:
    pid_t pid = -1;
    std::string name;
};
} // namespace qor::test
