/*
 * Queues messages by due time and hands them to one callback on a single delivery thread. Send
 * rolls the dice for each message and turns the outcome into a drop or a due time, with a second
 * entry for a duplicate. Run sleeps until the earliest entry is due, then delivers it. One mutex
 * covers the queue, settings, counters and random generator. Messages sent before Start wait in
 * the queue.
 */
#include "tools/loopback/lossy_transport.h"

#include "tools/common/clock.h"

namespace vantrel::tools {

namespace {
// A reordered message is held back this long (plus the delay), so the ones
// sent just after it overtake it.
constexpr std::uint64_t kReorderHoldUs = 30000;
}  // namespace

LossyTransport::LossyTransport(Receiver receiver, std::uint32_t seed)
    : m_fnReceiver(std::move(receiver)), m_Random(seed) {}

LossyTransport::~LossyTransport() {
    Stop(0);
}

void LossyTransport::SetImpairments(const Impairments& impairments) {
    std::lock_guard lock(m_csQueue);
    m_Impairments = impairments;
}

void LossyTransport::Start() {
    std::lock_guard lock(m_csQueue);
    if (m_Thread.joinable()) return;
    m_bStop = false;
    m_Thread = std::thread([this] { Run(); });
}

void LossyTransport::Stop(int drainMs) {
    {
        std::lock_guard lock(m_csQueue);
        // A repeated Stop, such as the destructor's after an explicit one, ends here.
        if (!m_Thread.joinable()) return;
        m_bStop = true;
        m_nDrainUntilUs = NowUs() + static_cast<std::uint64_t>(drainMs) * 1000;
    }
    m_cvWake.notify_all();
    m_Thread.join();
    std::lock_guard lock(m_csQueue);
    m_Queue.clear();
}

void LossyTransport::Send(int channelType, const char* data, std::uint32_t length) {
    const std::uint64_t now = NowUs();
    {
        std::lock_guard lock(m_csQueue);
        ++m_Counters.sent;
        std::uniform_real_distribution<double> percent(0.0, 100.0);
        // The draw lies in [0, 100), so 0 percent drops nothing and 100 drops everything.
        if (percent(m_Random) < m_Impairments.lossPercent) {
            ++m_Counters.dropped;
            return;
        }
        std::uint64_t due = now + static_cast<std::uint64_t>(m_Impairments.delayMs) * 1000;
        if (m_Impairments.jitterMs > 0)
            due += std::uniform_int_distribution<std::uint64_t>(
                0, static_cast<std::uint64_t>(m_Impairments.jitterMs) * 1000)(m_Random);
        if (percent(m_Random) < m_Impairments.reorderPercent) {
            ++m_Counters.reordered;
            // With delayMs 50 and no jitter, a held message is due 80 ms after Send instead of 50.
            due += kReorderHoldUs;
        }
        const bool twice = percent(m_Random) < m_Impairments.duplicatePercent;
        m_Queue.emplace(due, Item{channelType, std::string(data, length)});
        if (twice) {
            ++m_Counters.duplicated;
            // One microsecond more sorts the copy behind its original.
            m_Queue.emplace(due + 1, Item{channelType, std::string(data, length)});
        }
    }
    m_cvWake.notify_all();
}

void LossyTransport::Run() {
    std::unique_lock lock(m_csQueue);
    for (;;) {
        const std::uint64_t now = NowUs();
        // While stopping, an empty queue ends the thread at once; otherwise the deadline does, and
        // Stop clears what is left.
        if (m_bStop && (m_Queue.empty() || now >= m_nDrainUntilUs)) return;
        if (m_Queue.empty()) {
            m_cvWake.wait(lock);
            continue;
        }
        const auto first = m_Queue.begin();
        if (first->first > now) {
            std::uint64_t until = first->first;
            // Without this cap, a message due long after the deadline would keep Stop waiting in
            // join.
            if (m_bStop && m_nDrainUntilUs < until) until = m_nDrainUntilUs;
            m_cvWake.wait_for(lock, std::chrono::microseconds(until - now));
            continue;
        }
        Item item = std::move(first->second);
        m_Queue.erase(first);
        // Set before unlocking, so Idle stays false while the last message is with the receiver.
        m_bBusy = true;
        // The receiver runs unlocked, so it may call Send itself and does not hold up senders.
        lock.unlock();
        m_fnReceiver(item.channelType, item.message);
        lock.lock();
        m_bBusy = false;
        ++m_Counters.delivered;
    }
}

LossyTransport::Counters LossyTransport::GetCounters() const {
    std::lock_guard lock(m_csQueue);
    return m_Counters;
}

bool LossyTransport::Idle() const {
    std::lock_guard lock(m_csQueue);
    return m_Queue.empty() && !m_bBusy;
}

}  // namespace vantrel::tools
