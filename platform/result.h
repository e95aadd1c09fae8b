// What an operation at a store, port or system-call interface gives back: its value, or the errno
// it failed with and, where the layer that failed knows more than the errno says, a text for the
// operator's log. One form for every such interface, so that a caller never has to know whether
// this one answers with a bool, a string or an exception.
#pragma once
#include <string>
#include <utility>

namespace platform {

template <typename T>
struct TSys_Result {
    T Value{};
    int Error = 0;
    // What failed, in the words of the layer that knows (empty: the errno says it all).
    std::string Message{};
    bool Ok() const { return Error == 0; }
};

template <>
struct TSys_Result<void> {
    int Error = 0;
    std::string Message{};
    bool Ok() const { return Error == 0; }
};

// The outcome of an operation that gives no value.
using TStatus = TSys_Result<void>;

inline TStatus Status_Ok() { return {}; }
inline TStatus Status_Failed(int error, std::string message = {}) { return {error, std::move(message)}; }

// The failure of result as the outcome of the caller (its value dropped).
template <typename T>
TStatus Status_Of(const TSys_Result<T> &result) {
    return {result.Error, result.Message};
}

} // namespace platform

// Returns the failure of expr (a TSys_Result or TStatus) from the enclosing function, which
// returns TStatus; goes on when it succeeded.
#define KORVEL_TRY(expr)                                                                        \
    do {                                                                                        \
        auto &&korvel_try_result_ = (expr);                                                     \
        if (!korvel_try_result_.Ok())                                                           \
            return ::platform::TStatus{korvel_try_result_.Error, std::move(korvel_try_result_.Message)}; \
    } while (0)
