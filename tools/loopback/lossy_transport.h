#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

// The in-process stand-in for a conferencing session: it carries each engine
// message with its channel type from the sharing engine's sink to a receiver,
// on its own delivery thread (the one thread that feeds the viewing engine),
// and on request drops, duplicates, reorders or delays messages.
namespace vantrel::tools {

struct Impairments {
    double lossPercent = 0;       // each message dropped with this chance
    double duplicatePercent = 0;  // each message delivered twice with this chance
    double reorderPercent = 0;    // each message held back behind later ones
    int delayMs = 0;              // every message delivered this much later
    int jitterMs = 0;             // plus a random 0 .. jitterMs
};

class LossyTransport {
public:
    // Called on the delivery thread, one message at a time.
    using Receiver = std::function<void(int channelType, const std::string& message)>;

    LossyTransport(Receiver receiver, std::uint32_t seed);
    ~LossyTransport();
    LossyTransport(const LossyTransport&) = delete;
    LossyTransport& operator=(const LossyTransport&) = delete;

    // Any thread, any time; applies to messages sent afterwards.
    void SetImpairments(const Impairments& impairments);
    void Start();
    // Delivers what is still due within `drainMs` (0: nothing more), then
    // joins the delivery thread. The receiver is not called after Stop.
    void Stop(int drainMs);

    // Any thread (the engine's sink is called on two threads at once).
    void Send(int channelType, const char* data, std::uint32_t length);

    struct Counters {
        std::uint64_t sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0;
    };
    Counters GetCounters() const;
    // Nothing waits for delivery.
    bool Idle() const;

private:
    struct Item {
        int channelType;
        std::string message;
    };
    void Run();

    Receiver m_fnReceiver;
    mutable std::mutex m_csQueue;
    std::condition_variable m_cvWake;
    std::mt19937 m_Random;                       // Guarded by m_csQueue.
    Impairments m_Impairments;                   // Guarded by m_csQueue.
    std::multimap<std::uint64_t, Item> m_Queue;  // by due time; Guarded by m_csQueue.
    Counters m_Counters;                         // Guarded by m_csQueue.
    bool m_bStop = false;                        // Guarded by m_csQueue.
    bool m_bBusy = false;                        // a delivery in progress; Guarded by m_csQueue.
    std::uint64_t m_nDrainUntilUs = 0;           // Guarded by m_csQueue.
    std::thread m_Thread;
};

}  // namespace vantrel::tools
