#include "files/memory.h"

#include <memory>
#include <new>

#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kModule = "memman\\memory_c";

constexpr int kExitTswFileMissing = 1;
constexpr int kExitTswNoMemory = 19;
constexpr int kExitMswDoubleAlloc = 40;
constexpr int kExitTswDoubleAlloc = 41;
constexpr int kExitMswDoubleFree = 42;
constexpr int kExitTswDoubleFree = 43;
constexpr int kExitTswTooLarge = 70;

// Slot states.
constexpr uint16_t kSlotUninitialised = 0;
constexpr uint16_t kSlotFree = 1;
constexpr uint16_t kSlotInUse = 2;

// Sizes are 16-bit quantities.
constexpr uint32_t kLargestBuffer = 0xFFFF;

struct Slot {
    uint16_t state = kSlotUninitialised;
    std::unique_ptr<uint8_t[]> buffer;
};

struct MemoryState {
    Slot msw;
    Slot tsw;
};

MemoryState& state() {
    static MemoryState s;
    return s;
}

// Gives null instead of throwing when memory runs out, so the callers decide what follows; the
// trailing parentheses zero the bytes.
std::unique_ptr<uint8_t[]> allocate(uint32_t size) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

}  // namespace

uint32_t free_memory() {
    // DOS refuses FFFFh paragraphs and answers with the largest block it has.
    platform::Regs regs;
    regs.set_ah(0x48);
    regs.bx = 0xFFFF;
    platform::int86(0x21, regs);
    // Carry set means DOS refused and left its largest block in BX: 1000h paragraphs give 65,536
    // bytes. Without carry the requested FFFFh counts.
    const uint32_t paragraphs = regs.carry ? regs.bx : 0xFFFFu;
    return paragraphs * 16u;
}

void MemInit() {
    state().msw.state = kSlotFree;
    state().tsw.state = kSlotFree;
}

uint8_t* MswAlloc(uint16_t& usable_size) {
    Slot& slot = state().msw;
    if (slot.state == kSlotInUse) {
        report_exit<Msg::msw_double_malloc>(kModule, kInternalError, kExitMswDoubleAlloc);
    }
    usable_size = 0;
    const uint32_t free = free_memory();
    const uint32_t size = free <= kFreeMemoryThreshold ? free : kMswBufferSize;
    // A buffer smaller than the reserve would give a negative usable size: no buffer.
    if (size < kBufferReserve) {
        return nullptr;
    }
    slot.buffer = allocate(size);
    if (!slot.buffer) {
        return nullptr;
    }
    usable_size = static_cast<uint16_t>(size - kBufferReserve);
    slot.state = kSlotInUse;
    trace_write(trc::kMswBuffer, size);
    return slot.buffer.get();
}

uint8_t* TswAlloc(std::string_view file_name, uint16_t& buffer_size) {
    Slot& slot = state().tsw;
    if (slot.state == kSlotInUse) {
        report_exit<Msg::tsw_double_malloc>(kModule, kInternalError, kExitTswDoubleAlloc);
    }
    int64_t file_size = -1;
    {
        const platform::File file = platform::File::open_read(file_name);
        if (file.is_open()) {
            file_size = file.size();
        }
        note_open_failure(file);
    }
    if (file_size < 0) {
        report_exit<Msg::file_not_found>(kModule, kOperatorError, kExitTswFileMissing,
                                         HostText{file_name});
    }
    const int64_t needed = file_size + kBufferReserve;
    // The buffer size is a 16-bit quantity: a file that needs more is too large as well.
    if (needed > free_memory() || needed > kLargestBuffer) {
        report_exit<Msg::tsw_file_too_large>(kModule, kOperatorError, kExitTswTooLarge,
                                             HostText{file_name});
    }
    slot.buffer = allocate(static_cast<uint32_t>(needed));
    if (!slot.buffer) {
        report_exit<Msg::tsw_no_memory>(kModule, kOperatorError, kExitTswNoMemory);
    }
    slot.state = kSlotInUse;
    trace_write(trc::kTswBuffer, static_cast<uint16_t>(needed));
    buffer_size = static_cast<uint16_t>(needed);
    return slot.buffer.get();
}

void MswFree(const uint8_t* /*buffer*/) {
    Slot& slot = state().msw;
    if (slot.state != kSlotInUse) {
        report_exit<Msg::msw_double_free>(kModule, kInternalError, kExitMswDoubleFree);
    }
    slot.buffer.reset();
    slot.state = kSlotFree;
    trace_write(trc::kMswFreed);
}

void TswFree(const uint8_t* /*buffer*/) {
    Slot& slot = state().tsw;
    if (slot.state != kSlotInUse) {
        report_exit<Msg::tsw_double_free>(kModule, kInternalError, kExitTswDoubleFree);
    }
    slot.buffer.reset();
    slot.state = kSlotFree;
    trace_write(trc::kTswFreed);
}

void MemReleaseAll() {
    MemoryState& s = state();
    for (Slot* slot : {&s.msw, &s.tsw}) {
        if (slot->state == kSlotInUse && slot->buffer) {
            trace_write(trc::kBufferReleased, s.msw.state);
            slot->buffer.reset();
        }
    }
}

bool software_buffers_held() {
    const MemoryState& s = state();
    // Asks the buffers, not the states, because MemReleaseAll frees the memory but leaves a slot
    // marked in use.
    return s.msw.buffer != nullptr || s.tsw.buffer != nullptr;
}

void reset_memory() {
    state() = {};
}

}  // namespace torv
