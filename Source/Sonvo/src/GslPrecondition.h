#pragma once

// Precondition checks that throw, as the Guidelines Support Library did before
// version 4 (GSL 4 terminates instead, and its <gsl/assert> already owns the
// name `Expects`, hence SONVO_EXPECTS).
//
// SONVO_EXPECTS(cond): when cond is false, throws gsl::fail_fast whose what()
// is "GSL: Precondition failure at " SONVO_SOURCE_PATH ": " <line of the check>.
// Each source file that uses it defines SONVO_SOURCE_PATH (a string literal,
// __FILE__ if nothing better) before its first check. Callers see that text,
// so a file whose texts are fixed keeps its checks on fixed lines:
// SONVO_EXPECTS_ON_LINE(cond, line) is the same check, and the build stops
// when it moves off that line.
//
// Value-keeping narrowing casts use gsl::narrow from <gsl/narrow>, which
// throws gsl::narrowing_error.

#include <stdexcept>

namespace gsl
{
struct fail_fast : public std::logic_error
{
    explicit fail_fast (const char* message)
        : std::logic_error (message)
    {
    }
};
} // namespace gsl

namespace sonvo::detail
{
[[noreturn]] inline void failPrecondition (const char* message)
{
    throw gsl::fail_fast (message);
}
} // namespace sonvo::detail

#define SONVO_PRECONDITION_STRINGIFY_DETAIL(x) #x
#define SONVO_PRECONDITION_STRINGIFY(x) SONVO_PRECONDITION_STRINGIFY_DETAIL (x)

#define SONVO_EXPECTS(cond)                                                                     \
 ((cond) ? static_cast<void> (0)                                                                \
         : ::sonvo::detail::failPrecondition ("GSL: Precondition failure at " SONVO_SOURCE_PATH \
                                              ": " SONVO_PRECONDITION_STRINGIFY (__LINE__)))

#define SONVO_EXPECTS_ON_LINE(cond, line)                                  \
 static_assert (__LINE__ == (line), "the failure text names line " #line); \
 SONVO_EXPECTS (cond)
