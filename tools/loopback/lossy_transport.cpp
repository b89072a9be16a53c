#include "tools/loopback/lossy_transport.h"

#include "tools/common/clock.h"

namespace vantrel::tools {

namespace {
// A reordered message is held back this long (plus the delay), so the ones
// sent just after it overtake it.
constexpr std::uint64_t kReorderHoldUs = 30000;
}  // namespace

LossyTransport::LossyTransport(Receiver receiver, std::uint32_t seed)
    : m_receiver(std::move(receiver)), m_random(seed) {}

LossyTransport::~LossyTransport() {
    Stop(0);
}

void LossyTransport::SetImpairments(const Impairments& impairments) {
    std::lock_guard lock(m_mutex);
    m_impairments = impairments;
}

void LossyTransport::Start() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void LossyTransport::Stop(int drainMs) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_drainUntilUs = NowUs() + static_cast<std::uint64_t>(drainMs) * 1000;
    }
    m_wake.notify_all();
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_queue.clear();
}

void LossyTransport::Send(int channelType, const char* data, std::uint32_t length) {
    const std::uint64_t now = NowUs();
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.sent;
        std::uniform_real_distribution<double> percent(0.0, 100.0);
        if (percent(m_random) < m_impairments.lossPercent) {
            ++m_counters.dropped;
            return;
        }
        std::uint64_t due = now + static_cast<std::uint64_t>(m_impairments.delayMs) * 1000;
        if (m_impairments.jitterMs > 0)
            due += std::uniform_int_distribution<std::uint64_t>(
                0, static_cast<std::uint64_t>(m_impairments.jitterMs) * 1000)(m_random);
        if (percent(m_random) < m_impairments.reorderPercent) {
            ++m_counters.reordered;
            due += kReorderHoldUs;
        }
        const bool twice = percent(m_random) < m_impairments.duplicatePercent;
        m_queue.emplace(due, Item{channelType, std::string(data, length)});
        if (twice) {
            ++m_counters.duplicated;
            m_queue.emplace(due + 1, Item{channelType, std::string(data, length)});
        }
    }
    m_wake.notify_all();
}

void LossyTransport::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        const std::uint64_t now = NowUs();
        if (m_stop && (m_queue.empty() || now >= m_drainUntilUs)) return;
        if (m_queue.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto first = m_queue.begin();
        if (first->first > now) {
            std::uint64_t until = first->first;
            if (m_stop && m_drainUntilUs < until) until = m_drainUntilUs;
            m_wake.wait_for(lock, std::chrono::microseconds(until - now));
            continue;
        }
        Item item = std::move(first->second);
        m_queue.erase(first);
        m_busy = true;
        lock.unlock();
        m_receiver(item.channelType, item.message);
        lock.lock();
        m_busy = false;
        ++m_counters.delivered;
    }
}

LossyTransport::Counters LossyTransport::GetCounters() const {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

bool LossyTransport::Idle() const {
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_busy;
}

}  // namespace vantrel::tools
