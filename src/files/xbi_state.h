#pragma once

// The XBI reader's module state, shared by its two halves (xbi.cpp, xbi_data.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/format.h"
#include "files/xbi.h"
#include "files/xbi_data.h"

namespace torv::xbi_detail {

struct ReaderState {
    std::string error_text;
    XbiTraceHook trace_hook = nullptr;
    XbiFileInfo info;
    uint32_t consumed = 0;      // data bytes delivered in this pass, from data_start
    uint16_t last_percent = 0;  // the last whole percentage handed to the progress function
};

ReaderState& state();

inline void set_error(std::string text) {
    state().error_text = std::move(text);
}

template <typename... Args>
void trace(uint16_t id, const char* format, uint16_t level, const Args&... values) {
    const XbiTraceHook hook = state().trace_hook;
    if (hook == nullptr) {
        return;
    }
    if constexpr (sizeof...(Args) == 0) {
        hook(id, format, level, {});
    } else {
        const FmtArg list[] = {FmtArg(values)...};
        hook(id, format, level, std::span<const FmtArg>(list));
    }
}

// The size of a file that can be opened, or nothing.
std::optional<int64_t> file_size(std::string_view file_name);

}  // namespace torv::xbi_detail
