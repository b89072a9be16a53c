#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// An event handed to a framework event queue. The queue calls OnEventFire once
// on its thread and then OnDestorySelf, which by default deletes the event: an
// event handed to a queue must come from new.
class VANTREL_API IRtEvent {
public:
    IRtEvent() = default;
    IRtEvent(const IRtEvent& other);             // copies nothing
    IRtEvent& operator=(const IRtEvent& other);  // copies nothing

    virtual int OnEventFire() = 0;  // slot 0; 0 on success
    virtual void OnDestorySelf();   // slot 1; deletes the event

protected:
    virtual ~IRtEvent();  // slot 2
};

// Asks the thread whose queue fires it to stop: firing sets its signalled flag,
// which that thread's loop reads with IsSignalled. Any thread may read it.
class VANTREL_API CRtSignalStop : public IRtEvent {
public:
    CRtSignalStop() = default;
    // Copies the signalled flag.
    CRtSignalStop(const CRtSignalStop& other);
    CRtSignalStop& operator=(const CRtSignalStop& other);
    ~CRtSignalStop() override;

    int OnEventFire() override;     // sets the flag; returns 0
    void OnDestorySelf() override;  // deletes the event

    bool IsSignalled() const;

private:
    std::uint32_t m_bSignalled = 0;  // written by interlocked exchange
};
