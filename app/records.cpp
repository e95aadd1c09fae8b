#include "app/records.h"

#include <cstring>
#include <thread>

namespace {

// Odd while the main thread writes a shared u32 settings field.
std::atomic<uint32_t> Shared_Field_Sequence{0};

} // namespace

uint32_t Shared_Load_U32(const void *field) {
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(field));
    for (;;) {
        const uint32_t before = Shared_Field_Sequence.load(std::memory_order_acquire);
        uint8_t copy[sizeof(uint32_t)];
        // Acquire on each byte keeps the second look at the count after them.
        for (size_t i = 0; i < sizeof copy; ++i) copy[i] = std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_acquire);
        if ((before & 1) == 0 && Shared_Field_Sequence.load(std::memory_order_relaxed) == before) {
            uint32_t value;
            std::memcpy(&value, copy, sizeof value);
            return value;
        }
        std::this_thread::yield();
    }
}

void Shared_Store_U32(void *field, uint32_t value) {
    auto *bytes = static_cast<uint8_t *>(field);
    uint8_t copy[sizeof value];
    std::memcpy(copy, &value, sizeof value);
    Shared_Field_Sequence.fetch_add(1, std::memory_order_relaxed);
    // Release on each byte keeps the odd count before them.
    for (size_t i = 0; i < sizeof value; ++i) std::atomic_ref<uint8_t>(bytes[i]).store(copy[i], std::memory_order_release);
    Shared_Field_Sequence.fetch_add(1, std::memory_order_release);
}
