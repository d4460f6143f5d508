#pragma once

// Small XBI images built in the tests: identifier, framed header records, data records, and the
// tail of an appended image.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "files/xbi.h"
#include "support/sim_pc.h"

namespace torv::test {

using Bytes = std::vector<uint8_t>;

inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A header record framed as the reader expects it: FFh FFh FEh, L, tag, payload, check byte.
inline Bytes header_record(uint8_t tag, const Bytes& payload) {
    const auto length = static_cast<uint8_t>(payload.size() + 1);
    Bytes out = {0xFF, 0xFF, 0xFE, length, tag};
    uint8_t check = 0xFE ^ length ^ tag;
    for (const uint8_t b : payload) {
        out.push_back(b);
        check ^= b;
    }
    out.push_back(check);
    return out;
}

// A data record: address (24 bits), count, data, XOR check byte.
inline Bytes data_record(uint32_t address, const Bytes& data) {
    Bytes out(data.size() + 5);
    out[0] = uint8_t(address >> 16);
    out[1] = uint8_t(address >> 8);
    out[2] = uint8_t(address);
    out[3] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 4);
    uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        check ^= out[i];
    }
    out.back() = check;
    return out;
}

// `image` behind `carrier`, followed by its length and the marker.
inline Bytes appended(const Bytes& carrier, const Bytes& image) {
    return cat({carrier, image, be32(static_cast<uint32_t>(image.size())), bytes_of(kXbiMarker)});
}

class ImageBuilder {
public:
    explicit ImageBuilder(XbiKey key) : m_key(key) {
        m_bytes.assign(kXbiIdentifier.begin(), kXbiIdentifier.end());
        m_bytes.push_back(kXbiIdentifierEnd);
    }

    ImageBuilder& record(uint8_t tag, const Bytes& payload) {
        return raw(header_record(tag, payload));
    }
    // A text scrambled the way the reader descrambles it.
    ImageBuilder& text(uint8_t tag, const Bytes& text, Scrambling scrambling) {
        Bytes t = text;
        descramble(t, m_key, scrambling);
        return record(tag, t);
    }
    ImageBuilder& text(uint8_t tag, std::string_view text, Scrambling scrambling) {
        return this->text(tag, bytes_of(text), scrambling);
    }
    // Tags 18, 19, 59, 60: two texts of 8 around a blank, 17 bytes.
    ImageBuilder& date_time(uint8_t tag, std::string_view a, std::string_view b,
                            Scrambling scrambling) {
        Bytes t(kXbiDateTimePayload, 0);
        std::copy(a.begin(), a.end(), t.begin());
        t[8] = ' ';
        std::copy(b.begin(), b.end(), t.begin() + 9);
        return text(tag, t, scrambling);
    }
    ImageBuilder& end() { return record(kTagEnd, {}); }
    ImageBuilder& data(uint32_t address, const Bytes& data) {
        return raw(data_record(address, data));
    }
    ImageBuilder& raw(const Bytes& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    [[nodiscard]] const Bytes& bytes() const { return m_bytes; }
    [[nodiscard]] Bytes appended_to(const Bytes& carrier) const {
        return appended(carrier, m_bytes);
    }

private:
    XbiKey m_key;
    Bytes m_bytes;
};

// A virtual PC whose working directory is a fresh temporary directory.
class XbiFileTest : public SimPcTest {
protected:
    XbiFileTest() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() /
              ("torv_xbi_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        host.set_working_dir(dir.string());
    }
    ~XbiFileTest() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    [[nodiscard]] static XbiKey key() { return *xbi_key(); }
    [[nodiscard]] static ImageBuilder image() { return ImageBuilder(key()); }

    std::filesystem::path dir;
};

}  // namespace torv::test
