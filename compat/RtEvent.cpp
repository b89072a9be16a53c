/*
 * Implements an event base whose copies transfer nothing, and a stop event that turns its firing
 * into a flag readable from other threads.
 */
#include "compat/RtEvent.h"

#include <atomic>

#include "platform/interlocked.h"

IRtEvent::IRtEvent(const IRtEvent& /*other*/) {}

IRtEvent& IRtEvent::operator=(const IRtEvent& /*other*/) {
    return *this;
}

IRtEvent::~IRtEvent() = default;

void IRtEvent::OnDestorySelf() {
    // The destructor is virtual, so the whole derived object goes; nothing may touch the event
    // afterwards.
    delete this;
}

CRtSignalStop::CRtSignalStop(const CRtSignalStop& other)
    : IRtEvent(other), m_bSignalled(other.IsSignalled() ? 1 : 0) {}

CRtSignalStop& CRtSignalStop::operator=(const CRtSignalStop& other) {
    vantrel::platform::InterlockedExchange(&m_bSignalled, other.IsSignalled() ? 1u : 0u);
    return *this;
}

CRtSignalStop::~CRtSignalStop() = default;

int CRtSignalStop::OnEventFire() {
    vantrel::platform::InterlockedExchange(&m_bSignalled, 1u);
    return 0;
}

void CRtSignalStop::OnDestorySelf() {
    delete this;
}

bool CRtSignalStop::IsSignalled() const {
    // std::atomic_ref takes a non-const reference, hence the cast; the load changes nothing.
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(m_bSignalled)).load() != 0;
}
