// The layer's exception class: what the application's default handler shows in a message box.
#pragma once
#include <stdexcept>
#include <string>

namespace platform {
class Exception : public std::runtime_error {
    using runtime_error::runtime_error;
};
} // namespace platform
