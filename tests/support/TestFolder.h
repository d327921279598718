#pragma once

// Every test process works in a folder of its own (tests/support/TestMain.cpp
// makes it before the first test): HOME, the XDG folders and TMPDIR point
// into it and it is the working directory, so that test processes running in
// parallel never share a file, and nothing reaches the real user's folders.
// DISPLAY names no X server.
// It is removed when every test passed, and kept (its path printed) otherwise.

#include <string>

namespace qor::test
{
// The process's own folder (absolute path, no trailing slash).
const std::string& processFolder();

// A new, empty folder inside the process's folder, named after `hint`.
std::string freshFolder (const std::string& hint);

// The working directory the process was started in.
const std::string& startDirectory();
} // namespace qor::test
