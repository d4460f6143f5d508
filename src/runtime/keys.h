#pragma once

// The operator's answers, as keys.

namespace torv {

// A letter a to z as its capital; any other character (and -1, no key) as it is.
[[nodiscard]] constexpr int ascii_upper(int c) {
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Whether a key answers yes: J (ja) or Y, in either case.
[[nodiscard]] constexpr bool answer_is_yes(int key) {
    return ascii_upper(key) == 'J' || ascii_upper(key) == 'Y';
}

}  // namespace torv
