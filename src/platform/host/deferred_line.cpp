#include "platform/host/deferred_line.h"

#include <utility>

namespace platform {

DeferredLine::DeferredLine(std::string name, Opener opener)
    : m_name(std::move(name)), m_opener(std::move(opener)) {}

DeferredLine::~DeferredLine() = default;

SerialLine::Acquired DeferredLine::acquire(std::string& why) {
    if (m_users > 0) {
        ++m_users;
        return Acquired::Held;
    }
    m_line = m_opener(why);
    if (!m_line) {
        return Acquired::Failed;
    }
    m_users = 1;
    return Acquired::Opened;
}

void DeferredLine::release() {
    if (m_users > 0 && --m_users == 0) {
        m_config = m_line->config();
        m_line.reset();
    }
}

bool DeferredLine::configure(const LineConfig& config) {
    if (!m_line) {
        m_config = config;
        return true;
    }
    return m_line->configure(config);
}

LineConfig DeferredLine::config() const {
    return m_line ? m_line->config() : m_config;
}

void DeferredLine::transmit(uint8_t byte) {
    if (m_line) {
        m_line->transmit(byte);
    }
}

bool DeferredLine::tx_idle() {
    return !m_line || m_line->tx_idle();
}

bool DeferredLine::tx_drained() {
    return !m_line || m_line->tx_drained();
}

std::optional<uint64_t> DeferredLine::tx_wait_ns() {
    return m_line ? m_line->tx_wait_ns() : std::nullopt;
}

std::optional<uint8_t> DeferredLine::receive() {
    return m_line ? m_line->receive() : std::nullopt;
}

std::optional<ReceivedByte> DeferredLine::receive_frame() {
    return m_line ? m_line->receive_frame() : std::nullopt;
}

void DeferredLine::discard_input() {
    if (m_line) {
        m_line->discard_input();
    }
}

void DeferredLine::set_dtr(bool on) {
    if (m_line) {
        m_line->set_dtr(on);
    }
}

void DeferredLine::set_rts(bool on) {
    if (m_line) {
        m_line->set_rts(on);
    }
}

ModemInputs DeferredLine::modem_inputs() {
    return m_line ? m_line->modem_inputs() : ModemInputs{};
}

bool DeferredLine::has_modem_lines() const {
    return m_line && m_line->has_modem_lines();
}

int DeferredLine::wait_descriptor() const {
    return m_line ? m_line->wait_descriptor() : -1;
}

void DeferredLine::flush_output() {
    if (m_line) {
        m_line->flush_output();
    }
}

}  // namespace platform
